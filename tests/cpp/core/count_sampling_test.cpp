// Poisson log mass and exact Poisson draws.
#include "core/count_sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
