// Poisson log mass and exact Poisson draws.
#include "core/graph/count_sampling.hpp"
#include "platform/random/chacha.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using zorvik_core::count_sampling::log_mass;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// ln k! by summation, for reference values.
double log_factorial(int k) {
  double s = 0.0;
  for (int i = 2; i <= k; ++i) s += std::log(static_cast<double>(i));
  return s;
}

TEST(PoissonLogMass, SpecialArguments) {
  struct Case {
    double k, lambda, expected;
  } cases[] = {
      {0, 0, 0.0},    {3, 0, -inf},   {2.5, 1, -inf}, {-1, 1, -inf}, {0, 2.5, -2.5}, {-0.0, 1, -1.0},
      {nan, 1, -inf}, {inf, 1, -inf}, {1, nan, -inf}, {1, inf, -inf}, {1, -1, -inf}, {-0.0, -0.0, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(log_mass(c.k, c.lambda), c.expected) << c.k << " " << c.lambda;
}

TEST(PoissonLogMass, BothBranchesAgreeWithClosedForm) {
  // Masses at k = 15 and 16 for lambda = 16 are equal; they come from the small-count and saddle-point forms.
  EXPECT_NEAR(log_mass(16, 16), -2.3104405502, 1e-10);
  EXPECT_NEAR(log_mass(15, 16), -2.3104405502, 1e-10);
  EXPECT_NEAR(log_mass(1e6, 1e6), -7.8267, 1e-4);
  for (int k : {1, 2, 7, 15, 16, 17, 40, 150}) {
    for (double lambda : {0.3, 5.0, 16.0, 19.0, 120.0, 1000.0}) {
      const double closed = k * std::log(lambda) - lambda - log_factorial(k);
      EXPECT_NEAR(log_mass(k, lambda), closed, 1e-10 * (1.0 + std::fabs(closed))) << k << " " << lambda;
    }
  }
}

TEST(PoissonLogMass, LargeCountsStayFinite) {
  const double v = log_mass(1e15, 1e15 + 3e7);
  EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(v, -0.5 * std::log(2 * M_PI * 1e15) - 0.5 * 9e14 / 1e15, 1e-3);
  // Far from the mean, through the logarithm of a quotient that underflows.
  EXPECT_TRUE(std::isfinite(log_mass(1e300, 1e-300)));
}

}  // namespace

namespace {

using zorvik_core::count_sampling::CountSamplingError;
using zorvik_core::count_sampling::poisson;
using zorvik_platform::random::ChaCha8;

// How many 64-bit draws separate `after` from a fresh copy of `before` (up to `limit`), or -1.
int draws_consumed(const ChaCha8& before, const ChaCha8& after, int limit = 400) {
  ChaCha8 probe = before;
  for (int n = 0; n <= limit; ++n) {
    ChaCha8 a = probe;
    ChaCha8 b = after;
    if (a.next_u64() == b.next_u64() && a.next_u64() == b.next_u64()) return n;
    probe.next_u64();
  }
  return -1;
}

TEST(PoissonDraw, ZeroAndRefusedRatesConsumeNothing) {
  for (double lambda : {0.0, -0.0}) {
    ChaCha8 rng(7);
    const ChaCha8 before = rng;
    ASSERT_EQ(poisson(rng, lambda), 0.0);
    EXPECT_EQ(draws_consumed(before, rng), 0);
  }
  for (double lambda : {-1e-300, nan, inf, -inf, 9007199254740992.0}) {
    ChaCha8 rng(7);
    const ChaCha8 before = rng;
    auto k = poisson(rng, lambda);
    ASSERT_FALSE(k) << lambda;
    EXPECT_EQ(k.error().kind, CountSamplingError::Kind::RateOutOfRange);
    EXPECT_EQ(k.error().message(), "Poisson rate outside the supported exact-count range");
    EXPECT_EQ(draws_consumed(before, rng), 0);
  }
}

TEST(PoissonDraw, GapMethodBelowTenRejectionFromTen) {
  // The gap method takes k + 1 draws; each rejection attempt takes exactly two.
  ChaCha8 rng(2024);
  for (int i = 0; i < 50; ++i) {
    const ChaCha8 before = rng;
    const double k = *poisson(rng, 9.999);
    EXPECT_EQ(draws_consumed(before, rng), static_cast<int>(k) + 1);
  }
  bool saw_parity_break = false;
  for (int i = 0; i < 50; ++i) {
    const ChaCha8 before = rng;
    const double k = *poisson(rng, 10.0);
    const int used = draws_consumed(before, rng);
    EXPECT_EQ(used % 2, 0);
    saw_parity_break |= used != static_cast<int>(k) + 1;
  }
  EXPECT_TRUE(saw_parity_break);
}

TEST(PoissonDraw, CountsAreWholeAndMatchMeanAndVariance) {
  ChaCha8 rng(99);
  const int n = 20000;
  for (double lambda : {0.2, 3.0, 9.999, 10.0, 37.5, 1e4, 1e9}) {
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < n; ++i) {
      const double k = *poisson(rng, lambda);
      ASSERT_EQ(std::floor(k), k);
      ASSERT_GE(k, 0.0);
      sum += k;
      sum_sq += (k - lambda) * (k - lambda);
    }
    const double mean = sum / n;
    const double var = sum_sq / n;
    EXPECT_NEAR(mean, lambda, 5 * std::sqrt(lambda / n)) << lambda;
    // The variance of the squared deviation is about 2 lambda^2 + lambda.
    EXPECT_NEAR(var, lambda, 5 * std::sqrt((2 * lambda * lambda + lambda) / n)) << lambda;
  }
}

TEST(PoissonDraw, FrequenciesFollowTheMassOnBothSidesOfTen) {
  // Chi-square over the central cells against the exact mass; rejection bugs show up as shape errors.
  ChaCha8 rng(5);
  for (double lambda : {4.0, 12.0, 30.0}) {
    const int n = 40000;
    const int lo = std::max(0, static_cast<int>(lambda - 2.5 * std::sqrt(lambda)));
    const int hi = static_cast<int>(lambda + 2.5 * std::sqrt(lambda));
    std::vector<int> counts(hi - lo + 1);
    for (int i = 0; i < n; ++i) {
      const double k = *poisson(rng, lambda);
      if (k >= lo && k <= hi) ++counts[static_cast<int>(k) - lo];
    }
    double chi2 = 0;
    for (int k = lo; k <= hi; ++k) {
      const double expected = n * std::exp(log_mass(k, lambda));
      chi2 += (counts[k - lo] - expected) * (counts[k - lo] - expected) / expected;
    }
    // Degrees of freedom are at most 28 here; 70 is far in the tail.
    EXPECT_LT(chi2, 70.0) << lambda;
  }
}

TEST(PoissonDraw, DrawsBeyondTheExactRangeAreRefused) {
  ChaCha8 rng(11);
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    auto k = poisson(rng, 9007199254740991.0);
    if (k) {
      EXPECT_LE(*k, 9007199254740991.0);
    } else {
      EXPECT_EQ(k.error().message(), "Poisson draw exceeds the supported exact-count range");
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 20);
}

TEST(PoissonDraw, SameSeedSameCounts) {
  ChaCha8 a(3), b(3);
  for (double lambda : {0.5, 8.0, 15.0, 1e6}) {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(*poisson(a, lambda), *poisson(b, lambda));
  }
}

}  // namespace
