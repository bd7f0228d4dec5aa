/*
 * Tests the JSON reader through read_document, which runs a callback over one document under a
 * nesting limit and reports each failure as a message ending in a line and column. Small helpers
 * wrap typed reads as callbacks, and outcome turns any result into its message or into ok, so
 * every case compares plain text. Typed reads and collection reads come from the records header,
 * and the raw Reader is also used directly for single strings and numbers.
 */
#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace json = zorvik_platform::json;

namespace {

// The full message of reading text with read, or "ok".
template <class ReadFn>
std::string outcome(const std::string& text, ReadFn read, std::uint32_t max_depth = 127) {
  // The callback reads a single value, and read_document also refuses anything left after it, as
  // the trailing characters cases show.
  auto s = json::read_document(text, max_depth, [&](json::Reader& r) { return read(r); });
  return s ? "ok" : s.error().message();
}

json::Status read_any(json::Reader& r) {
  // Reads and discards any value, so only the syntax is checked.
  auto v = r.read_any();
  if (!v) return std::unexpected(std::move(v.error()));
  return json::ok();
}

json::Status read_string_map(json::Reader& r) {
  std::map<std::string, std::string> m;
  // Reading into a string map requires an object whose values are all strings.
  return json::read_value(r, m);
}

json::Status read_f64_list(json::Reader& r) {
  std::vector<double> v;
  // Reading into a list of f64 requires an array of numbers; an empty array is accepted.
  return json::read_value(r, v);
}

// Concatenation by append: g++ 12 warns falsely (-Wrestrict) on operator+ with a literal first.
template <class... S>
std::string cat(const S&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

}  // namespace

// The reader's own syntax messages, each with the place where reading stopped: the offending byte
// for a byte that was looked at, the last byte taken for a value or token that was read.
TEST(JsonReaderSyntax, MessagesAndPositions) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"(["ab)", "EOF while parsing a string at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[-", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1.", "EOF while parsing a value at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e+", "EOF while parsing a value at line 1 column 4"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[-1e999]", "number out of range at line 1 column 7"},
      {"\n{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 4 column 7"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"\r\n\t [1 2]", "expected `,` or `]` at line 2 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_any), c.message) << c.text;
}

// Strings must be well-formed: no raw control characters, valid escapes, surrogate pairs complete,
// valid UTF-8.
TEST(JsonReaderSyntax, StringFaults) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {R"(["a\qb"])", "invalid escape at line 1 column 5"},
      {R"(["\u12G4"])", "invalid escape at line 1 column 8"},
      {R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9"},
      {R"(["\ud800\n"])", "unexpected end of hex escape at line 1 column 10"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"a\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"[\"\xc3\"]", "invalid unicode code point at line 1 column 3"},        // truncated sequence
      {"[\"\xc0\xaf\"]", "invalid unicode code point at line 1 column 3"},    // overlong
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 3"},  // encoded surrogate
      {"[\"\xf4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 3"},  // above U+10FFFF
      {"[1,\xff]", "expected value at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_any), c.message) << c.text;

  // Escapes decode to UTF-8, surrogate pairs to one code point, and \u0000 to a NUL byte.
  json::Reader r(R"("\u00e9\ud83d\ude00\u0000\/\"x")", 127);
  std::string s;
  ASSERT_TRUE(r.read_string(s).has_value());
  EXPECT_EQ(s, std::string("\xc3\xa9\xf0\x9f\x98\x80\x00/\"x", 10));
}

// Numbers go through the JSON grammar first and are then rounded correctly; underflow gives zero or a
// subnormal of the right sign, overflow fails.
TEST(JsonReaderNumbers, CorrectRoundingAndRange) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"1", 1.0},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"0.1", 0.1},
      {"1e23", 1e23},
      {"9007199254740993", 9007199254740992.0},        // ties to even
      {"9007199254740995", 9007199254740996.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", 18446744073709551616.0},  // beyond u64: read as a double
      {"-9223372036854775808", -9223372036854775808.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0.0},                      // just below: rounds to zero
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000000000000000000000000000000001e-300", 0.0},
      {"0e999999999999999999999", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},  // rounds down to the largest double
  };
  for (const auto& c : cases) {
    json::Reader r(c.text, 127);
    // v starts at 42 so a read that left it unchanged would be caught, and comparing bit patterns
    // tells -0.0 apart from 0.0.
    double v = 42.0;
    auto s = r.read_f64(v);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
  const std::string too_big = cat("[", std::string(400, '9'), "]");
  // 400 nines overflow, and the reported column is that of the last digit, 401 after the bracket.
  EXPECT_EQ(outcome(too_big, read_f64_list), "number out of range at line 1 column 401");
  EXPECT_EQ(outcome("[1.7976931348623159e308]", read_f64_list), "number out of range at line 1 column 23");
  EXPECT_EQ(outcome("[1e99999999999999999999999]", read_f64_list), "number out of range at line 1 column 26");
  const std::string many_digits = cat("[0.", std::string(5000, '0'), "1]");
  // A run of 5000 zeros before the digit is read without error, so the length of a number is not
  // refused in itself.
  EXPECT_EQ(outcome(many_digits, read_f64_list), "ok");
}

// What each typed read refuses, and how the value found is described.
TEST(JsonReaderScalars, InvalidTypeAndValueDescriptions) {
  const auto str = [](json::Reader& r) {
    std::string s;
    return r.read_string(s);
  };
  const auto u64 = [](json::Reader& r) {
    std::uint64_t v = 0;
    // read_u64 takes the name of the expected type, which is then used in its message.
    return r.read_u64(v, "usize");
  };
  const auto u32 = [](json::Reader& r) {
    std::uint32_t v = 0;
    return r.read_u32(v);
  };
  const auto f64 = [](json::Reader& r) {
    double v = 0;
    return r.read_f64(v);
  };
  const auto boolean = [](json::Reader& r) {
    bool v = false;
    return r.read_bool(v);
  };
  EXPECT_EQ(outcome("null", str), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(outcome("true", str), "invalid type: boolean `true`, expected a string at line 1 column 4");
  EXPECT_EQ(outcome(" false", str), "invalid type: boolean `false`, expected a string at line 1 column 6");
  EXPECT_EQ(outcome("5", str), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(outcome("-5", str), "invalid type: integer `-5`, expected a string at line 1 column 2");
  EXPECT_EQ(outcome("1.5", str), "invalid type: floating point `1.5`, expected a string at line 1 column 3");
  // The value found is described in its parsed form, so 1e20 shows as 1e+20 and 1e3 as 1000.0, not
  // as written.
  EXPECT_EQ(outcome("1e20", str), "invalid type: floating point `1e+20`, expected a string at line 1 column 4");
  // Column 0 for [1] and column 2 for "  {}" show that a sequence or map is reported before its
  // opening bracket is taken.
  EXPECT_EQ(outcome("[1]", str), "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(outcome("  {}", str), "invalid type: map, expected a string at line 1 column 2");
  EXPECT_EQ(outcome("nul", str), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(outcome("}", str), "expected value at line 1 column 1");

  EXPECT_EQ(outcome("18446744073709551615", u64), "ok");
  EXPECT_EQ(outcome("0", u64), "ok");
  EXPECT_EQ(outcome("18446744073709551616", u64),
            "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 20");
  EXPECT_EQ(outcome("-1", u64), "invalid value: integer `-1`, expected usize at line 1 column 2");
  // -0 is read as a float, so an unsigned read gives an invalid type, while -1 is an integer and
  // only its value is wrong.
  EXPECT_EQ(outcome("-0", u64), "invalid type: floating point `-0.0`, expected usize at line 1 column 2");
  EXPECT_EQ(outcome("3.0", u64), "invalid type: floating point `3.0`, expected usize at line 1 column 3");
  EXPECT_EQ(outcome("1e3", u64), "invalid type: floating point `1000.0`, expected usize at line 1 column 3");
  EXPECT_EQ(outcome("\"3\"", u64), "invalid type: string \"3\", expected usize at line 1 column 3");
  EXPECT_EQ(outcome("4294967295", u32), "ok");
  EXPECT_EQ(outcome("4294967296", u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(outcome("-9223372036854775808", u32),
            "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20");

  EXPECT_EQ(outcome("7", f64), "ok");
  EXPECT_EQ(outcome("null", f64), "invalid type: null, expected f64 at line 1 column 4");
  EXPECT_EQ(outcome("\"nan\"", f64), "invalid type: string \"nan\", expected f64 at line 1 column 5");
  EXPECT_EQ(outcome("1", boolean), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(outcome("[]", read_f64_list), "ok");
  EXPECT_EQ(outcome("{}", read_f64_list), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(outcome("[]", read_string_map), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReaderScalars, FoundStringsAreQuotedWithEscapes) {
  const auto f64 = [](json::Reader& r) {
    double v = 0;
    return r.read_f64(v);
  };
  EXPECT_EQ(outcome(R"("a\"b\\c\td\n\u0001\u007f\u0085é")", f64),
            "invalid type: string \"a\\\"b\\\\c\\td\\n\\u{1}\\u{7f}\\u{85}é\", expected f64 at line 1 column 34");
  // Combining marks and invisible characters are shown by code point too.
  EXPECT_EQ(outcome(R"("e\u0301\u200b")", f64),
            "invalid type: string \"e\\u{301}\\u{200b}\", expected f64 at line 1 column 15");
}

TEST(JsonReaderCollections, MapsKeepTheLastValueOfARepeatedKey) {
  std::map<std::string, std::string> m;
  auto s = json::read_document(R"({"y":"obs","x":"a","y":"time"})", 127,
                               [&](json::Reader& r) { return json::read_value(r, m); });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The later value of y replaces the earlier one, and no error is raised for the repeat.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"x", "a"}, {"y", "time"}}));
  // A map of strings refuses a value of any other type.
  EXPECT_EQ(outcome(R"({"x":1})", read_string_map), "invalid type: integer `1`, expected a string at line 1 column 6");
}

// max_depth nested arrays and objects are accepted; opening one more fails at its bracket.
TEST(JsonReaderNesting, LimitIsAParameter) {
  // nested(n) gives n opening brackets followed by n closing ones.
  const auto nested = [](int depth) { return cat(std::string(depth, '['), std::string(depth, ']')); };
  EXPECT_EQ(outcome(nested(127), read_any), "ok");
  // Under the default limit of 127, the 128th bracket fails at column 128.
  EXPECT_EQ(outcome(nested(128), read_any), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome(nested(3), read_any, 3), "ok");
  EXPECT_EQ(outcome(nested(4), read_any, 3), "recursion limit exceeded at line 1 column 4");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(128, '}');
  // Each {"a": opener is 5 bytes, so the 128th object opens at column 127 * 5 + 1 = 636.
  EXPECT_EQ(outcome(objects, read_any), "recursion limit exceeded at line 1 column 636");
  // Levels are counted from the outermost value; closed levels are given back.
  EXPECT_EQ(outcome(cat("[", nested(126), ",", nested(126), "]"), read_any), "ok");
  // A hostile depth fails with the message, whatever the limit asked for.
  EXPECT_EQ(outcome(std::string(1000000, '['), read_any, 4000000000U),
            "recursion limit exceeded at line 1 column 1025");
}

// No text crashes the reader: every prefix of a valid document fails cleanly, and so does every
// single-byte corruption of it.
TEST(JsonReaderHostile, PrefixesAndCorruptionsFailCleanly) {
  const std::string doc =
      R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{"c":[[],{}],"d":18446744073709551616}})";
  ASSERT_EQ(outcome(doc, read_any), "ok");
  // Every proper prefix, the empty one included, must fail with an EOF message.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    const std::string msg = outcome(doc.substr(0, n), read_any);
    EXPECT_NE(msg, "ok") << n;
    EXPECT_NE(msg.find("EOF while parsing"), std::string::npos) << n << ": " << msg;
  }
  // Each byte in turn is replaced by a structural character, a digit, NUL or a byte invalid in
  // UTF-8; the result may still parse, but any failure must carry a position.
  const unsigned char replacements[] = {'\0', '"', '\\', '[', ']', '{', '}', ',', ':', '0', 'e', '-', 0x80, 0xff};
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (unsigned char b : replacements) {
      std::string bad = doc;
      bad[i] = static_cast<char>(b);
      const std::string msg = outcome(bad, read_any);
      EXPECT_TRUE(msg == "ok" || msg.find(" at line ") != std::string::npos) << msg;
    }
  }
}
