/*
 * Tests the JSON number formatter and the writer, using the reader to check that what is written
 * parses back to the same value. The number tests pin down where plain notation ends and exponent
 * notation begins, and check that numbers round-trip exactly. The writer tests cover string
 * escaping, commas, key order in maps and the depth and non-finite flags. The last test shows the
 * reader's depth limit refusing what the writer produced.
 */
#include "platform/json/number_text.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace json = zorvik_platform::json;

namespace {

// Parses one number with depth limit 127; v starts as NaN so a failed read cannot pass as a value,
// and finish rejects trailing text.
double read_double(const std::string& text) {
  json::Reader r(text, 127);
  double v = std::nan("");
  auto s = r.read_f64(v);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  EXPECT_TRUE(r.finish().has_value()) << text;
  return v;
}

}  // namespace

// Plain notation covers 1e-5 up to just below 1e16 and always keeps a fraction; outside that range
// the shortest digits go in exponent form, with no ".0" and a "+" on positive exponents;
// non-finite values become null.
TEST(JsonNumberLayout, PlainAndExponentForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {-3.0, "-3.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},                            // lower end of the plain range
      {1.5e-5, "0.000015"},
      {9.999999999999999e-6, "9.999999999999999e-6"},  // just below it
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {9999999999999998.0, "9999999999999998.0"},  // largest double below 1e16
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e21, "1e+21"},
      {-2.5e100, "-2.5e+100"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::f64_text(c.x), c.text) << c.x;
}

// Every finite double written reads back bit for bit and is written again with the same bytes.
TEST(JsonNumberLayout, RoundTripIsExactForAnyBitPattern) {
  // Xorshift (13, 7, 17) from a fixed seed: the same patterns every run, spread over all
  // exponents, signs and subnormals.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double x = std::bit_cast<double>(state);
    if (!std::isfinite(x)) continue;
    const std::string text = json::f64_text(x);
    const double back = read_double(text);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    ASSERT_EQ(json::f64_text(back), text);
    ++checked;
  }
  // About one pattern in 2048 has an all-ones exponent (infinity or NaN) and is skipped, so
  // roughly 199900 are checked.
  EXPECT_GT(checked, 190000);
  // Numbers on both edges of the layout switch and the subnormal range.
  for (double x : {1e-5, std::nextafter(1e-5, 0.0), 1e16, std::nextafter(1e16, 0.0), 4.9e-324, 2.2250738585072009e-308,
                   0.30000000000000004, 9007199254740993.0, 123e-310}) {
    EXPECT_EQ(read_double(json::f64_text(x)), x) << json::f64_text(x);
  }
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},                          // DEL unchanged
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 unchanged
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.out);
    // And the reader decodes it back to the same bytes.
    json::Reader r(w.text(), 127);
    std::string back;
    ASSERT_TRUE(r.read_string(back).has_value()) << w.text();
    EXPECT_EQ(back, c.in);
  }
}

TEST(JsonWriter, CompactStructureWithCommasAndSortedMaps) {
  json::Writer w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(18446744073709551615ULL);
  w.i64(-9223372036854775807LL - 1);
  w.f64(1.0);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.end_array();
  // Keys in byte order: upper case before lower case, a key before its extensions.
  std::unordered_map<std::string, double> dims{{"b", 1.0}, {"B", 2.0}, {"ab", 3.0}, {"a", 4.0}, {"\xc3\xa9", 5.0}};
  w.key("dims");
  // Orders keys by raw bytes, so "B" (0x42) comes before "a" and the UTF-8 key (lead byte 0xc3)
  // comes last.
  json::write_sorted_map(w, dims);
  // An empty optional is written as null; the std::map keys are already in order.
  json::write_field(w, "opt", std::optional<double>{});
  json::write_field(w, "map", std::map<std::string, std::vector<double>>{{"y", {0.5}}, {"x", {}}});
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"a\":[18446744073709551615,-9223372036854775808,1.0,true,false,null,[],{}],"
            "\"dims\":{\"B\":2.0,\"a\":4.0,\"ab\":3.0,\"b\":1.0,\"\xc3\xa9\":5.0},"
            "\"opt\":null,\"map\":{\"x\":[],\"y\":[0.5]}}");
}

// What a document writer needs to refuse a text its reader would refuse.
TEST(JsonWriter, ReportsDepthAndNonFiniteValues) {
  json::Writer w;
  w.begin_array();
  w.f64(1.0);
  EXPECT_FALSE(w.wrote_nonfinite());
  // The outer array is depth 1 and the 127 objects reach depth 128; each object gets key "a"
  // before its value.
  for (int i = 0; i < 127; ++i) w.begin_object(), w.key("a");
  w.f64(std::numeric_limits<double>::infinity());
  for (int i = 0; i < 127; ++i) w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  EXPECT_EQ(w.max_depth(), 128u);
  // Infinity is written as null, so the text alone does not show it; only this flag records it.
  EXPECT_TRUE(w.wrote_nonfinite());
  auto s = json::read_document(w.text(), 127, [](json::Reader& r) {
    auto v = r.read_any();
    if (!v) return json::Status(std::unexpected(std::move(v.error())));
    return json::ok();
  });
  ASSERT_FALSE(s.has_value());
  // Column 636 is where the 127th "{" starts: after "[1.0," comes one {"a": of 5 characters per
  // level, giving 6 + 126 × 5.
  EXPECT_EQ(s.error().message(), "recursion limit exceeded at line 1 column 636");
}
