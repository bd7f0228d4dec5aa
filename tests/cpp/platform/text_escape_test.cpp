#include "platform/text/escape.hpp"
#include "platform/text/unicode_properties.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

namespace tx = zorvik_platform::text;
namespace uc = zorvik_platform::text::unicode;

namespace {

// Encodes a code point as 1 to 4 UTF-8 bytes, chosen by range, with no checks, so surrogates come
// out in the three-byte form. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) =
// 0xA9.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four-byte form: U+1F600 gives F0 9F 98 80, its top bits (0), then 0x1F, 0x18 and 0x00, each
    // under a lead or continuation marker.
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Concatenation without operator+(const char*, string&&), which trips a false
// -Wrestrict warning in g++ 12.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

struct Case {
  std::string input;
  std::string escaped;
};

// On failure, the wanted escaped text is printed, since the input may hold bytes a terminal would
// not show.
void expect_cases(const std::initializer_list<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(tx::escape_debug(c.input), c.escaped) << "escaped form expected: " << c.escaped;
  }
}

}  // namespace

TEST(EscapeDebug, QuotesBackslashesAndNamedControls) {
  expect_cases({
      {"", ""},
      {"y_lik", "y_lik"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"it's", "it's"},  // single quotes stay
      {"\t\r\n", "\\t\\r\\n"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x07", "\\u{7}"},
      {"\x08\x0c", "\\u{8}\\u{c}"},  // no \b or \f here
      {"\x1b[K", "\\u{1b}[K"},
      {"\x7f", "\\u{7f}"},
      {"\\u{41}", "\\\\u{41}"},  // a literal escape text stays distinguishable
  });
  // quote_debug adds surrounding double quotes to the escaped text. append_quoted_debug does the
  // same onto an existing string and keeps its prefix.
  EXPECT_EQ(tx::quote_debug("y_lik"), "\"y_lik\"");
  EXPECT_EQ(tx::quote_debug("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  std::string out = "Observation { likelihood: ";
  tx::append_quoted_debug(out, "a\tb");
  out += " }";
  EXPECT_EQ(out, "Observation { likelihood: \"a\\tb\" }");
}

TEST(EscapeDebug, NonAsciiPrintableStaysAndInvisibleIsEscaped) {
  expect_cases({
      // Printable letters, symbols and emoji pass through.
      {utf8(0xE9), utf8(0xE9)},
      {"\xCE\xBC_\xE6\x97\xA5\xE6\x9C\xAC", "\xCE\xBC_\xE6\x97\xA5\xE6\x9C\xAC"},
      {utf8(0x1F600), utf8(0x1F600)},
      {utf8(0x2500) + utf8(0xD7), utf8(0x2500) + utf8(0xD7)},
      // A spacing combining mark is not a grapheme extender.
      {utf8(0x903), utf8(0x903)},
      // Grapheme extenders: combining marks, enclosing marks, a modifier letter,
      // variation selectors, joiners, tags.
      {cat("e", utf8(0x301)), "e\\u{301}"},
      {utf8(0x301) + "x", "\\u{301}x"},
      {utf8(0x20DD), "\\u{20dd}"},
      {utf8(0xFF9E), "\\u{ff9e}"},
      {utf8(0x2764) + utf8(0xFE0F), utf8(0x2764) + "\\u{fe0f}"},
      {utf8(0x200C) + utf8(0x200D), "\\u{200c}\\u{200d}"},
      {utf8(0xE0100), "\\u{e0100}"},
      // Not printable: C1 controls, separators other than space, format
      // characters, private use, unassigned and noncharacters.
      {utf8(0x85), "\\u{85}"},
      {cat("a", utf8(0xA0), "b"), "a\\u{a0}b"},
      {utf8(0x3000), "\\u{3000}"},
      {utf8(0x2028) + utf8(0x2029), "\\u{2028}\\u{2029}"},
      {utf8(0xAD), "\\u{ad}"},
      {utf8(0x200B) + utf8(0xFEFF), "\\u{200b}\\u{feff}"},
      {utf8(0xE0001), "\\u{e0001}"},
      {utf8(0xE000), "\\u{e000}"},
      {utf8(0x378), "\\u{378}"},
      {utf8(0xFFFF), "\\u{ffff}"},
      {utf8(0x10FFFF), "\\u{10ffff}"},
  });
}

TEST(EscapeDebug, InvalidUtf8IsShownBytewiseAndNeverSkipped) {
  expect_cases({
      {"\xFF", "\\xff"},
      {"\x80", "\\x80"},
      {"a\xC3", "a\\xc3"},                            // truncated at the end
      {"a\xC3(", "a\\xc3("},                          // continuation missing
      {"\xE2\x82z", "\\xe2\\x82z"},                   // truncated three-byte form
      {"\xC0\xAF", "\\xc0\\xaf"},                     // overlong '/'
      {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},            // overlong, three bytes
      {"\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},   // overlong, four bytes
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},            // surrogate U+D800
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},   // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
      // Decoding resumes right after a bad byte, so a valid character that
      // follows is kept.
      {cat("\xE2", utf8(0xE9)), cat("\\xe2", utf8(0xE9))},
      {cat("\xF0\x9F\x98", utf8(0x301)), "\\xf0\\x9f\\x98\\u{301}"},
  });
  // The boundaries of each length decode.
  for (char32_t c : {0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0x10000u, 0x10FFFDu}) {
    const std::string s = utf8(c);
    const std::string got = tx::escape_debug(s);
    EXPECT_EQ(got.find("\\x"), std::string::npos) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(EscapeDebug, EveryCodePointDecodesToItselfOrItsEscape) {
  std::string in;
  std::string out;
  std::string want;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    in = utf8(c);
    // append_escape_debug appends, so out is cleared before each code point.
    out.clear();
    tx::append_escape_debug(out, in);
    if (uc::is_printable(c) && !uc::is_grapheme_extend(c)) {
      ASSERT_EQ(out, in) << std::hex << static_cast<unsigned>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      ASSERT_EQ(out, buf);
    }
  }
}

TEST(UnicodeTables, RangesAreSortedDisjointAndSearchedExactlyAtTheirEdges) {
  EXPECT_STREQ(uc::kUnicodeVersion, "15.0.0");
  struct Table {
    const char* name;
    std::span<const uc::CodePointRange> ranges;
    bool (*member)(char32_t);
  };
  const Table tables[] = {
      {"non-printable", uc::non_printable_ranges(), [](char32_t c) { return !uc::is_printable(c); }},
      {"grapheme-extend", uc::grapheme_extend_ranges(), uc::is_grapheme_extend},
  };
  for (const auto& t : tables) {
    ASSERT_GT(t.ranges.size(), 10u) << t.name;
    for (std::size_t i = 0; i < t.ranges.size(); ++i) {
      const auto r = t.ranges[i];
      ASSERT_LE(r.first, r.last) << t.name;
      ASSERT_LE(r.last, 0x10FFFFu) << t.name;
      if (i > 0) {
        // Needs a gap of at least one code point: after a range ending at 0x10, the next must
        // start at 0x12 or later, so touching ranges count as an error.
        ASSERT_GT(r.first, t.ranges[i - 1].last + 1) << t.name;  // not adjacent
      }
      // Membership must hold at both ends and fail just outside them, which catches a search that
      // is off by one at either edge.
      EXPECT_TRUE(t.member(r.first)) << t.name << " " << std::hex << static_cast<unsigned>(r.first);
      EXPECT_TRUE(t.member(r.last)) << t.name << " " << std::hex << static_cast<unsigned>(r.last);
      if (r.first > 0) {
        EXPECT_FALSE(t.member(r.first - 1)) << t.name;
      }
      if (r.last < 0x10FFFF) {
        EXPECT_FALSE(t.member(r.last + 1)) << t.name;
      }
    }
  }
  // Printable ASCII is exactly U+0020..U+007E.
  for (char32_t c = 0; c < 0x80; ++c) {
    // Among ASCII, only 0x20 to 0x7E count as printable; C0 controls and DEL do not.
    EXPECT_EQ(uc::is_printable(c), c >= 0x20 && c < 0x7F) << static_cast<unsigned>(c);
  }
  // 0x110000 is past the Unicode range and must not be printable.
  EXPECT_FALSE(uc::is_printable(0x110000));
}
