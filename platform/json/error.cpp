#include "platform/json/error.hpp"

#include <charconv>

#include "platform/json/number_text.hpp"

namespace zorvik_platform::json {

namespace {

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_hex(std::string& out, std::uint32_t v) {
  char buf[12];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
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

std::string found_string(std::string_view text) { return "string " + quoted_debug(text); }

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string quoted_debug(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  s += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': s += "\\\""; continue;
      case '\\': s += "\\\\"; continue;
      case '\t': s += "\\t"; continue;
      case '\r': s += "\\r"; continue;
      case '\n': s += "\\n"; continue;
      case '\0': s += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      s += "\\u{";
      append_hex(s, c);
      s += '}';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
      s += "\\u{";
      append_hex(s, static_cast<unsigned char>(text[i + 1]));
      s += '}';
      ++i;
    } else {
      s += static_cast<char>(c);
    }
  }
  s += '"';
  return s;
}

}  // namespace zorvik_platform::json
