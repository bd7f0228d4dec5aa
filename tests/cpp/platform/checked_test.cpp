/*
 * Checks the platform's u64 arithmetic helpers: checked operations return an empty optional when
 * the result would overflow, saturating operations clamp to the type's range, and float
 * conversions truncate toward zero, turn NaN into zero and clamp infinities and out-of-range
 * values.
 */
#include "platform/arith/checked.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ar = zorvik_platform::arith;

TEST(CheckedArithmetic, OverflowIsDetected) {
  // 2^32 * 2^31 = 2^63 fits in u64, but 2^32 * 2^32 = 2^64 does not.
  EXPECT_EQ(ar::checked_mul(1ULL << 32, 1ULL << 31), 1ULL << 63);
  EXPECT_FALSE(ar::checked_mul(1ULL << 32, 1ULL << 32).has_value());
  EXPECT_FALSE(ar::checked_add(ar::u64_max, 1).has_value());
  EXPECT_EQ(ar::saturating_add(ar::u64_max, 5), ar::u64_max);
  EXPECT_EQ(ar::saturating_mul(1ULL << 40, 1ULL << 40), ar::u64_max);
  EXPECT_EQ(ar::saturating_sub(3, 5), 0u);
  EXPECT_EQ(ar::checked_product(4, 1000, 1000), 4000000u);
  // 2^40 * 2^20 * 2^10 = 2^70 overflows.
  EXPECT_FALSE(ar::checked_product(1ULL << 40, 1ULL << 20, 1ULL << 10).has_value());
}

TEST(CheckedArithmetic, FloatConversionsSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ar::saturating_u64(nan), 0u);
  EXPECT_EQ(ar::saturating_u64(-3.5), 0u);
  EXPECT_EQ(ar::saturating_u64(3.9), 3u);
  EXPECT_EQ(ar::saturating_u64(inf), ar::u64_max);
  // This literal is 2^64, one past u64 max.
  EXPECT_EQ(ar::saturating_u64(18446744073709551616.0), ar::u64_max);
  EXPECT_EQ(ar::saturating_i64(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ar::saturating_i64(nan), 0);
  EXPECT_EQ(ar::saturating_i64(-2.7), -2);
  EXPECT_EQ(ar::saturating_u32(1e12), std::numeric_limits<std::uint32_t>::max());
}
