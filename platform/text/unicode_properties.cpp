#include "platform/text/unicode_properties.hpp"

#include <algorithm>

namespace zorvik_platform::text::unicode {

namespace {

bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  // First range whose last code point is not below c.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                                   [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return it != ranges.end() && it->first <= c;
}

}  // namespace

bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;  // printable ASCII, the common case
  if (c > 0x10FFFF) return false;
  return !in_ranges(non_printable_ranges(), c);
}

bool is_grapheme_extend(char32_t c) {
  if (c < 0x300) return false;  // nothing below the combining diacriticals
  return in_ranges(grapheme_extend_ranges(), c);
}

}  // namespace zorvik_platform::text::unicode
