// Declarative record and choice readers over Reader. A record reader is a table of fields:
//
//   constexpr json::Field<DataSlot> slot_fields[] = {
//       {"key", json::member<&DataSlot::key>},
//       {"kind", [](json::Reader& r, DataSlot& s) { return read_slot_kind(r, s.kind); }},
//       {"dim", json::member<&DataSlot::dim>},
//   };
//   constexpr json::Record<DataSlot> slot_record{"struct DataSlot", slot_fields};
//   ... json::read_record(reader, slot_record, slot);
//
// and a choice is a table of variants, each with its shape and the function that reads its content
// (for a unit variant, the function only stores the value). read_value gives the default reader of a
// member's type: strings, doubles, booleans, u64 ("u64"), u32 ("u32"), vectors, optionals (null or
// absent) and string-keyed std::map (a repeated key keeps its last value); a record type joins in by
// declaring read_value(Reader&, T&) in its own namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.hpp"

namespace zorvik_platform::json {

template <class T>
struct Field {
  std::string_view name;
  Status (*read)(Reader&, T&);
  bool optional = false;
};

template <class T>
struct Record {
  std::string_view expected;  // the invalid-type text, e.g. "struct DataSlot"
  std::span<const Field<T>> fields;
};

template <class T>
struct Variant {
  std::string_view name;
  VariantShape shape;
  Status (*read)(Reader&, T&);
};

template <class T>
Status read_record(Reader& r, const Record<T>& record, T& out) {
  return r.read_record(
      record.expected, record.fields.size(),
      [&](std::size_t i) { return FieldInfo{record.fields[i].name, record.fields[i].optional}; },
      [&](Reader& rr, std::size_t i) { return record.fields[i].read(rr, out); });
}

template <class T>
Status read_variant(Reader& r, std::span<const Variant<T>> variants, T& out) {
  return r.read_variant(
      variants.size(), [&](std::size_t i) { return VariantInfo{variants[i].name, variants[i].shape}; },
      [&](Reader& rr, std::size_t i) { return variants[i].read(rr, out); });
}

template <class T, std::size_t N>
Status read_variant(Reader& r, const Variant<T> (&variants)[N], T& out) {
  return read_variant(r, std::span<const Variant<T>>(variants), out);
}

// ---- default readers by type
inline Status read_value(Reader& r, std::string& out) { return r.read_string(out); }
inline Status read_value(Reader& r, double& out) { return r.read_f64(out); }
inline Status read_value(Reader& r, bool& out) { return r.read_bool(out); }
inline Status read_value(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
inline Status read_value(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
template <class T>
Status read_value(Reader& r, std::vector<T>& out);
template <class T>
Status read_value(Reader& r, std::optional<T>& out);
template <class T>
Status read_value(Reader& r, std::map<std::string, T>& out);

template <class T>
Status read_value(Reader& r, std::vector<T>& out) {
  out.clear();
  return r.read_seq([&](Reader& rr) {
    out.emplace_back();
    return read_value(rr, out.back());
  });
}

template <class T>
Status read_value(Reader& r, std::optional<T>& out) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return ok();
  }
  return read_value(r, out.emplace());
}

template <class T>
Status read_value(Reader& r, std::map<std::string, T>& out) {
  out.clear();
  return r.read_map([&](Reader& rr, std::string&& key) { return read_value(rr, out.insert_or_assign(std::move(key), T{}).first->second); });
}

template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using record_type = C;
  using value_type = V;
};

// The field reader of a data member, by the member's type.
template <auto Member>
Status member(Reader& r, typename member_traits<decltype(Member)>::record_type& out) {
  return read_value(r, out.*Member);
}

// Reads a whole text holding one T: the outermost value, then only whitespace.
template <class T, class ReadFn>
Result<T> read_text(std::string_view text, std::uint32_t max_depth, ReadFn&& read) {
  T value{};
  auto s = read_document(text, max_depth, [&](Reader& r) { return read(r, value); });
  if (!s) return std::unexpected(std::move(s.error()));
  return value;
}

}  // namespace zorvik_platform::json
