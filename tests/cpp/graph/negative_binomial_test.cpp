#include "core/graph/negative_binomial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/graph/count_sampling.hpp"

namespace {

using zorvik_core::negative_binomial::log_mass;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// lnGamma(y + a) - lnGamma(a) - lnGamma(y + 1) + a ln(a / (a + mu)) + y ln(mu / (a + mu)) with the C library.
double closed_form(double y, double eta, double a) {
  const double mu = std::exp(eta);
  return std::lgamma(y + a) - std::lgamma(a) - std::lgamma(y + 1) + a * std::log(a / (a + mu)) +
         y * std::log(mu / (a + mu));
}

TEST(NegativeBinomialLogMass, KnownValues) {
  EXPECT_NEAR(log_mass(5, std::log(3.0), 2), -2.5949501134, 1e-10);
  // e^1000 overflows; the mass stays finite.
  EXPECT_NEAR(log_mass(5, 1000, 2), -1996.8219461696522, 1e-9);
  // A huge dispersion approaches the Poisson mass.
  EXPECT_NEAR(log_mass(100, 5, 1e12), zorvik_core::count_sampling::log_mass(100, std::exp(5.0)), 1e-8);
  EXPECT_NEAR(log_mass(100, 5, 1e12), -12.1525, 1e-4);
}

TEST(NegativeBinomialLogMass, ZeroCount) {
  for (double eta : {-30.0, -1.0, 0.0, 2.5, 40.0, 800.0}) {
    for (double a : {0.01, 1.0, 7.5, 1e9}) {
      const double expected = -a * std::log1p(std::exp(eta) / a);
      EXPECT_NEAR(log_mass(0, eta, a), expected, 1e-12 * (1 + std::fabs(expected))) << eta << " " << a;
      EXPECT_EQ(log_mass(-0.0, eta, a), log_mass(0, eta, a));
    }
  }
}

TEST(NegativeBinomialLogMass, AgreesWithClosedFormAcrossBranches) {
  // Counts on both sides of 16 (Stirling branches), means near and far from the counts (series and expm1).
  for (double y : {1.0, 3.0, 15.0, 16.0, 17.0, 60.0, 2500.0}) {
    for (double eta : {-3.0, 0.0, 1.0, 2.7, 4.1, 7.8}) {
      for (double a : {0.3, 2.0, 15.5, 40.0, 1e4}) {
        const double expected = closed_form(y, eta, a);
        EXPECT_NEAR(log_mass(y, eta, a), expected, 1e-9 * (1 + std::fabs(expected)))
            << y << " " << eta << " " << a;
      }
    }
  }
}

TEST(NegativeBinomialLogMass, ImpossibleArguments) {
  struct Case {
    double y, eta, a;
  } cases[] = {
      {1.5, 0, 1}, {-1, 0, 1}, {nan, 0, 1}, {inf, 0, 1}, {2, 0, 0}, {2, 0, -1}, {2, 0, inf}, {2, 0, nan}, {0, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(log_mass(c.y, c.eta, c.a), -inf) << c.y << " " << c.a;
}

}  // namespace
