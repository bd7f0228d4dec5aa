#include "platform/text/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tx = zorvik_platform::text;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fixed-seed generator of doubles spread over every exponent.
struct BitsGen {
  std::uint64_t s;
  std::uint64_t next() {
    s += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double finite() {
    for (;;) {
      const std::uint64_t b = next();
      double x;
      std::memcpy(&x, &b, sizeof x);
      if (std::isfinite(x)) return x;
    }
  }
};

// Significant digits and decimal exponent of the shortest %.Ne text that
// reads back exactly: an oracle independent of the code under test.
std::string shortest_digits_oracle(double x, int* exp10) {
  char buf[64];
  for (int p = 0; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  std::string s(buf);
  const auto e = s.find('e');
  *exp10 = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// Digits of a positional text with the point and leading/trailing zeros removed,
// and the decimal exponent of its first significant digit.
std::string digits_of_positional(const std::string& t, int* exp10) {
  std::string body = t[0] == '-' ? t.substr(1) : t;
  const auto point = body.find('.');
  const std::string int_part = body.substr(0, point);
  const std::string frac = point == std::string::npos ? "" : body.substr(point + 1);
  std::string all = int_part + frac;
  std::size_t lead = all.find_first_not_of('0');
  if (lead == std::string::npos) {
    *exp10 = 0;
    return "0";
  }
  *exp10 = static_cast<int>(int_part.size()) - 1 - static_cast<int>(lead);
  std::string d = all.substr(lead);
  while (d.size() > 1 && d.back() == '0') d.pop_back();
  return d;
}

}  // namespace

TEST(FormatShortest, MessageExamples) {
  struct Case {
    double x;
    std::string text;
  };
  const Case cases[] = {
      {1e-7, "0.0000001"},
      {2.0, "2"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {1e21, "1000000000000000000000"},
      {1e16, "10000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {25000000.0, "25000000"},
      {1.5e-7, "0.00000015"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, std::string("0.") + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx::format_shortest(c.x), c.text) << c.text;
  }
  // The largest double prints all 309 integer digits.
  const std::string max = tx::format_shortest(std::numeric_limits<double>::max());
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
}

TEST(FormatShortest, RoundTripsWithFewestDigitsAcrossExponents) {
  BitsGen gen{12345};
  for (int i = 0; i < 20000; ++i) {
    const double x = gen.finite();
    const std::string t = tx::format_shortest(x);
    ASSERT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    ASSERT_EQ(std::strtod(t.c_str(), nullptr), x) << t;
    ASSERT_EQ(std::signbit(x), t[0] == '-') << t;
    int e_oracle = 0, e_text = 0;
    const std::string want = shortest_digits_oracle(x, &e_oracle);
    const std::string got = digits_of_positional(t, &e_text);
    // The same number of significant digits as the shortest exponent form;
    // when several shortest texts round-trip, either is acceptable.
    ASSERT_EQ(got.size(), want.size()) << t << " vs " << want;
    if (x != 0.0) {
      ASSERT_EQ(e_text, e_oracle) << t;
    }
  }
}

TEST(FormatShortest, WithPointMarksWholeValuesOnly) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      {kNaN, "NaN"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx::format_shortest_with_point(c.x), c.text) << c.text;
  }
  std::string s = "[";
  tx::append_shortest_with_point(s, 1.0);
  s += ", ";
  tx::append_shortest_with_point(s, -0.3);
  s += "]";
  EXPECT_EQ(s, "[1.0, -0.3]");
}

TEST(FormatShortest, AppendsWithoutDisturbingPrefix) {
  std::string s = "value ";
  tx::append_shortest(s, 0.25);
  s += ", ";
  tx::append_shortest(s, -kInf);
  EXPECT_EQ(s, "value 0.25, -inf");
}

TEST(FormatFixed, TableExamples) {
  struct Case {
    double x;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {1.0, 4, "1.0000"},
      {-0.0, 4, "-0.0000"},
      {0.0, 2, "0.00"},
      {-0.00001, 4, "-0.0000"},  // a negative value keeps its sign at zero
      {kNaN, 4, "NaN"},
      {kInf, 2, "inf"},
      {-kInf, 6, "-inf"},
      {1234.5678, 0, "1235"},
      {399.5, 0, "400"},
      {59.6, 0, "60"},
      {1e21, 2, "1000000000000000000000.00"},
      {1e-7, 4, "0.0000"},
      {1e-7, 7, "0.0000001"},
      {0.999999, 4, "1.0000"},
      {-1.23456789, 6, "-1.234568"},
      {3.0, -1, "3"},
      // Exact binary ties go to the even digit.
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-0.5, 0, "-0"},
      // 2.675 is stored slightly below the tie, so it rounds down.
      {2.675, 2, "2.67"},
      // 1.0000500000000001 is stored above the tie: up.
      {1.00005, 4, "1.0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx::format_fixed(c.x, c.decimals), c.text) << c.text;
  }
}

TEST(FormatFixed, MatchesExactPrintfRounding) {
  // glibc's printf rounds the exact binary value with ties to even in the
  // default rounding mode, so it serves as an independent reference.
  BitsGen gen{777};
  std::vector<char> buf(2048);
  for (int i = 0; i < 5000; ++i) {
    double x = gen.finite();
    // Keep most values in a range where decimals matter.
    int e = 0;
    if (i % 4 != 0) x = std::ldexp(std::frexp(x, &e), static_cast<int>(gen.next() % 60) - 30);
    const int decimals = static_cast<int>(gen.next() % 12);
    std::snprintf(buf.data(), buf.size(), "%.*f", decimals, x);
    ASSERT_EQ(tx::format_fixed(x, decimals), std::string(buf.data())) << x << " " << decimals;
  }
  // Halves at many magnitudes are exact ties.
  for (int k = -20; k <= 20; ++k) {
    const double x = k + 0.5;
    std::snprintf(buf.data(), buf.size(), "%.0f", x);
    EXPECT_EQ(tx::format_fixed(x, 0), std::string(buf.data()));
  }
}

TEST(FormatFixed, LongPrecisionsAndExtremes) {
  // Exact expansion of 0.1 to 60 places.
  EXPECT_EQ(tx::format_fixed(0.1, 60),
            "0.100000000000000005551115123125782702118158340454101562500000");
  const std::string tiny = tx::format_fixed(5e-324, 1100);
  EXPECT_EQ(tiny.size(), 2u + 1100u);
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.substr(2 + 323, 5), "49406");
  const std::string big = tx::format_fixed(-std::numeric_limits<double>::max(), 3);
  EXPECT_EQ(big.size(), 1u + 309u + 4u);
  EXPECT_EQ(big.substr(big.size() - 4), ".000");
  std::string s = "mean=";
  tx::append_fixed(s, 0.12345, 4);
  EXPECT_EQ(s, "mean=0.1235");
}
