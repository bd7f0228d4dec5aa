#include "platform/text/escape.hpp"

#include <cstddef>

#include "platform/text/unicode_properties.hpp"

namespace zorvik_platform::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0 when the bytes at the position are not well-formed UTF-8
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence (no overlong forms, no surrogates,
// nothing above U+10FFFF) starting at s[i], i < s.size(), s[i] >= 0x80.
Decoded decode_multibyte(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  const std::size_t left = s.size() - i;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0};  // continuation byte, C0/C1 or F5..FF as a lead byte
  }
  if (left < len) return {0, 0};
  if (byte(1) < lo || byte(1) > hi) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(byte(k))) return {0, 0};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return {cp, len};
}

void append_unicode_escape(std::string& out, char32_t cp) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

void append_escape_debug(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy a run of printable ASCII in one step.
    std::size_t j = i;
    while (j < s.size() && plain_ascii(static_cast<unsigned char>(s[j]))) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    i = j;

    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default: append_unicode_escape(out, b); break;  // other controls and DEL
      }
      ++i;
      continue;
    }

    const Decoded d = decode_multibyte(s, i);
    if (d.length == 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (unicode::is_grapheme_extend(d.code_point) || !unicode::is_printable(d.code_point)) {
      append_unicode_escape(out, d.code_point);
    } else {
      out.append(s.data() + i, d.length);
    }
    i += d.length;
  }
}

std::string escape_debug(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  append_escape_debug(out, utf8);
  return out;
}

void append_quoted_debug(std::string& out, std::string_view utf8) {
  out += '"';
  append_escape_debug(out, utf8);
  out += '"';
}

std::string quote_debug(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted_debug(out, utf8);
  return out;
}

}  // namespace zorvik_platform::text
