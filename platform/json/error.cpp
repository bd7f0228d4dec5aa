#include "platform/json/error.hpp"

#include <charconv>

#include "platform/json/number_text.hpp"
#include "platform/text/escape.hpp"

namespace zorvik_platform::json {

namespace {

void append_u64(std::string& out, std::uint64_t v) {
  // 24 bytes exceed the 20 digits of the largest 64-bit value, so to_chars cannot run out of room
  // and r.ptr marks the end of the text.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Error make(std::string reason) { return Error{std::move(reason), 0, 0, false}; }

}  // namespace

std::string Error::message() const {
  std::string s = reason;
  s += " at line ";
  append_u64(s, line);
  s += " column ";
  append_u64(s, column);
  return s;
}

// The wording depends on the count. Example: {"a", "b", "c"} gives "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  std::string s;
  if (names.empty()) return s;
  if (names.size() == 1) {
    s += '`';
    s += names[0];
    s += '`';
    return s;
  }
  if (names.size() == 2) {
    s += '`';
    s += names[0];
    s += "` or `";
    s += names[1];
    s += '`';
    return s;
  }
  s += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

Error custom_error(std::string reason) { return make(std::move(reason)); }

Error invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return make(std::move(s));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return make(std::move(s));
}

Error invalid_length(std::size_t found, std::string_view expected) {
  std::string s = "invalid length ";
  append_u64(s, found);
  s += ", expected ";
  s += expected;
  return make(std::move(s));
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  std::string s = "unknown field `";
  s += field;
  // An empty expected list would make expected_list return "", so this case gets its own wording.
  if (expected.empty()) {
    s += "`, there are no fields";
  } else {
    s += "`, expected ";
    s += expected_list(expected);
  }
  return make(std::move(s));
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string s = "unknown variant `";
  s += variant;
  if (expected.empty()) {
    s += "`, there are no variants";
  } else {
    s += "`, expected ";
    s += expected_list(expected);
  }
  return make(std::move(s));
}

Error missing_field(std::string_view field) {
  std::string s = "missing field `";
  s += field;
  s += '`';
  return make(std::move(s));
}

Error duplicate_field(std::string_view field) {
  std::string s = "duplicate field `";
  s += field;
  s += '`';
  return make(std::move(s));
}

Error untagged_mismatch(std::string_view enum_name) {
  std::string s = "data did not match any variant of untagged enum ";
  s += enum_name;
  return make(std::move(s));
}

std::string found_integer(std::uint64_t value) {
  std::string s = "integer `";
  append_u64(s, value);
  s += '`';
  return s;
}

std::string found_negative_integer(std::int64_t value) {
  std::string s = "integer `";
  // The buffer also fits the minus sign and the 19 digits of the most negative 64-bit value.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  s.append(buf, r.ptr);
  s += '`';
  return s;
}

std::string found_float(double value) {
  std::string s = "floating point `";
  append_f64(s, value);
  s += '`';
  return s;
}

std::string found_string(std::string_view text) {
  return "string " + zorvik_platform::text::quote_debug(text);
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

}  // namespace zorvik_platform::json
