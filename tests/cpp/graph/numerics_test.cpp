/*
 * Tests three numeric helpers whose results must stay exact or correctly signed when their
 * intermediate values leave the double range. split_exponent splits a double into a signed
 * mantissa of magnitude in [0.5, 1) and a binary exponent, with subnormals included. scaled_ratio
 * multiplies one list of factors and divides by the product of a second list.
 * scaled_power_product(a, b, c, d) gives a * b * c^d. Both scaled helpers return an empty optional
 * for arguments they refuse.
 */
#include "core/graph/numerics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using zorvik_core::numerics::scaled_power_product;
using zorvik_core::numerics::scaled_ratio;
using zorvik_core::numerics::split_exponent;
using zorvik_core::numerics::SplitDouble;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each case must also rebuild exactly through ldexp. For example, -3.0 = -0.75 * 2^2, and the
// smallest subnormal splits into 0.5 * 2^-1073.
TEST(SplitExponent, NormalNegativeAndSubnormalValues) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double x;
    SplitDouble expected;
  } cases[] = {
      {1.0, {1, 0.5}},
      {-3.0, {2, -0.75}},
      {0.75, {0, 0.75}},
      {tiny, {-1073, 0.5}},
      {3.0 * tiny, {-1072, 0.75}},
      {std::numeric_limits<double>::max(), {1024, std::nextafter(1.0, 0.0)}},
      {std::numeric_limits<double>::min(), {-1021, 0.5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_exponent(c.x), c.expected) << c.x;
    EXPECT_EQ(std::ldexp(c.expected.mantissa, c.expected.exponent), c.x);
  }
}

// 1e300 * 1e300 / 1e300 gives 1e300 even though 1e600 overflows. A quotient far below the
// subnormal range gives zero, with the sign of the product.
TEST(ScaledRatio, SurvivesIntermediateOverflowAndUnderflow) {
  const double r = *scaled_ratio({1e300, 1e300}, {1e300});
  EXPECT_NEAR(r / 1e300, 1.0, 1e-15);
  EXPECT_EQ(*scaled_ratio({1e-300, 1e-300}, {1e300}), 0.0);
  EXPECT_FALSE(std::signbit(*scaled_ratio({1e-300, 1e-300}, {1e300})));
  EXPECT_TRUE(std::signbit(*scaled_ratio({-1e-300, 1e-300}, {1e300})));
  // Rounded once into the subnormal range.
  EXPECT_EQ(*scaled_ratio({std::ldexp(1.0, -1070)}, {4.0}), std::ldexp(1.0, -1072));
  EXPECT_EQ(*scaled_ratio({6.0, -7.0}, {3.0}), -14.0);
  // An empty denominator list divides by nothing, so 1e600 overflows to inf.
  EXPECT_EQ(*scaled_ratio({1e300, 1e300}, {}), inf);
  EXPECT_EQ(*scaled_ratio({-1e300, 1e300}, {1e-300}), -inf);
  // The largest finite value is reached through the T == 1024 branch.
  const double big = std::numeric_limits<double>::max();
  // max * 4 / 4 must come back as max itself, not inf.
  EXPECT_EQ(*scaled_ratio({big, 4.0}, {4.0}), big);
}

// A zero, NaN or infinite factor in either list refuses the whole ratio. This includes a
// denominator factor, where zero would otherwise divide by zero.
TEST(ScaledRatio, UnusableFactorsGiveNoValue) {
  for (double bad : {0.0, -0.0, nan, inf, -inf}) {
    EXPECT_FALSE(scaled_ratio({bad, 2.0}, {1.0}).has_value()) << bad;
    EXPECT_FALSE(scaled_ratio({2.0}, {1.0, bad}).has_value()) << bad;
  }
}

// 1e300 * 1e10 * 10^-20 = 1e290, although 1e300 * 1e10 alone overflows. The plain case is 3 * 5 *
// 2^3 = 120.
TEST(ScaledPowerProduct, FormsProductsWhoseFactorsOverflow) {
  const double v = *scaled_power_product(1e300, 1e10, 10.0, -20.0);
  EXPECT_NEAR(v / 1e290, 1.0, 1e-12);
  EXPECT_EQ(*scaled_power_product(3.0, 5.0, 2.0, 3.0), 120.0);
  EXPECT_NEAR(*scaled_power_product(-2.0, 1.5, 9.0, 0.5), -9.0, 1e-15);
  // Far below the subnormal range: signed zero.
  EXPECT_EQ(*scaled_power_product(1e-300, 1e-300, 10.0, -300.0), 0.0);
}

// Refused are a base c that is not positive and finite, a non-finite exponent d, and a zero or
// non-finite a or b. Powers far outside any exponent range, 2^2e9 and (1e300)^-1e8, are refused
// too.
TEST(ScaledPowerProduct, RefusesUnusableArguments) {
  struct Case {
    double a, b, c, d;
  } cases[] = {
      {1, 1, 0, 1},    {1, 1, -2, 1},  {1, 1, nan, 1}, {1, 1, inf, 1},  {1, 1, 2, inf},
      {1, 1, 2, nan},  {0, 1, 2, 1},   {1, 0, 2, 1},   {inf, 1, 2, 1},  {1, nan, 2, 1},
      {1, 1, 2, 2e9},  {1, 1, 1e300, -1e8},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(scaled_power_product(c.a, c.b, c.c, c.d).has_value()) << c.a << " " << c.b << " " << c.c << " "
                                                                        << c.d;
  }
}

}  // namespace
