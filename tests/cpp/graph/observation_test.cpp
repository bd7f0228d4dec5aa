/*
 * Tests observation::log_density, mean and sample across every LikelihoodFamily. Each call takes
 * the family, an optional scale (sigma for Normal and LogNormal, alpha for NegativeBinomialLog,
 * ignored by the rest) and the linear predictor eta. log_density also takes an observation, and
 * sample takes a ChaCha8 generator by reference. Every result is either a value or an
 * ObservationError. Its kind is InvalidInput for bad arguments and NotRepresentable when the
 * answer cannot be held as a double. The tests pin exact messages and kinds, the order of argument
 * checks, how many random words a draw uses, and that draws average to mean.
 */
#include "core/graph/observation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/graph/scalar_functions.hpp"
#include "platform/random/chacha.hpp"

namespace {

using namespace zorvik_core;
using observation::ObservationError;
using zorvik_platform::random::ChaCha8;
using F = LikelihoodFamily;
using Kind = ObservationError::Kind;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Passed as the scale for families that are called without one.
constexpr std::optional<double> none = std::nullopt;

// As a check on the first row: Normal with sigma 1 at y 1, eta 0 gives -0.5 - 0.9189385 =
// -1.4189385. LogNormal adds -log y, which is the trailing -1 at y = e.
TEST(ObservationLogDensity, KnownValues) {
  struct Case {
    F family;
    std::optional<double> scale;
    double y, eta, expected;
  } cases[] = {
      {F::Normal, 1.0, 1, 0, -1.4189385332046727},
      {F::Normal, 2.0, 3, -1, -0.5 * 4 - 0.9189385332046727 - std::log(2.0)},
      {F::LogNormal, 0.5, std::exp(1.0), 0, -0.5 * 4 - 0.9189385332046727 - std::log(0.5) - 1},
      {F::BernoulliLogit, none, 1, 0, -std::log(2.0)},
      {F::BernoulliLogit, none, -0.0, 2, -std::log1p(std::exp(2.0))},
      {F::BernoulliLogit, none, 1, -3, -std::log1p(std::exp(3.0))},
      {F::BernoulliLogit, none, 0, -800, 0.0},
      {F::PoissonLog, none, 3, std::log(2.0), 3 * std::log(2.0) - 2 - std::log(6.0)},
      {F::PoissonLog, none, 0, 1, -std::exp(1.0)},
      {F::PoissonLog, none, 3, 710, -inf},  // the rate overflows
      {F::ExponentialLog, none, 0, 0.7, 0.7},
      {F::ExponentialLog, none, 2, std::log(3.0), std::log(3.0) - 6},
      {F::NegativeBinomialLog, 2.0, 5, std::log(3.0), -2.5949501133502},
      // Scales are ignored by the families without one.
      {F::PoissonLog, nan, 0, 0, -1},
  };
  for (const Case& c : cases) {
    auto v = observation::log_density(c.family, c.scale, c.y, c.eta);
    ASSERT_TRUE(v) << static_cast<int>(c.family) << " " << v.error().message();
    // Infinite expectations are compared exactly, since a relative tolerance around inf is
    // meaningless.
    if (std::isinf(c.expected)) {
      EXPECT_EQ(*v, c.expected);
    } else {
      EXPECT_NEAR(*v, c.expected, 1e-12 * (1 + std::fabs(c.expected))) << static_cast<int>(c.family) << " y " << c.y;
    }
  }
  // y = 1 at eta = 800 is -log1p(e^-800): negative zero, not a rounding residue.
  auto sure = observation::log_density(F::BernoulliLogit, none, 1, 800);
  EXPECT_EQ(*sure, 0.0);
  EXPECT_TRUE(std::signbit(*sure));
  // An underflowed Poisson rate keeps the exact log: 3 eta - lgamma(4), not -inf.
  EXPECT_NEAR(*observation::log_density(F::PoissonLog, none, 3, -800), -2401.7918, 1e-4);
}

// The order is fixed by these rows. The finiteness of y and eta is checked first, then the
// presence of a scale, then its value, then the family's observation domain. LogNormal with sigma
// inf and y 0 reports sigma, not the observation. NegativeBinomialLog checks the count before
// alpha. Messages print scales and observations plainly: NaN, inf, -0.0000002.
TEST(ObservationLogDensity, RefusalsInCheckOrder) {
  struct Case {
    F family;
    std::optional<double> scale;
    double y, eta;
    Kind kind;
    std::string message;
  } cases[] = {
      {F::Normal, 1.0, 0, inf, Kind::InvalidInput, "observation and linear predictor must be finite"},
      {F::PoissonLog, none, nan, 0, Kind::InvalidInput, "observation and linear predictor must be finite"},
      {F::Normal, none, 0, 0, Kind::InvalidInput, "missing sigma"},
      {F::Normal, 0.0, 0, 0, Kind::InvalidInput, "sigma must be finite and positive; got 0"},
      {F::Normal, -0.5, 0, 0, Kind::InvalidInput, "sigma must be finite and positive; got -0.5"},
      {F::Normal, nan, 0, 0, Kind::InvalidInput, "sigma must be finite and positive; got NaN"},
      {F::LogNormal, inf, 0, 0, Kind::InvalidInput, "sigma must be finite and positive; got inf"},
      {F::LogNormal, 1.0, 0, 0, Kind::InvalidInput, "LogNormal observation must be finite and positive; got 0"},
      {F::LogNormal, 1.0, -2e-7, 0, Kind::InvalidInput,
       "LogNormal observation must be finite and positive; got -0.0000002"},
      {F::BernoulliLogit, none, 0.5, 0, Kind::InvalidInput, "Bernoulli observation must be zero or one"},
      {F::PoissonLog, none, 2.5, 0, Kind::InvalidInput, "count observation must be a nonnegative integer"},
      {F::PoissonLog, none, -1, 0, Kind::InvalidInput, "count observation must be a nonnegative integer"},
      {F::ExponentialLog, none, -0.1, 0, Kind::InvalidInput, "Exponential observation must be nonnegative"},
      // The count check comes before the scale checks.
      {F::NegativeBinomialLog, none, -1, 0, Kind::InvalidInput, "count observation must be a nonnegative integer"},
      {F::NegativeBinomialLog, none, 1, 0, Kind::InvalidInput, "missing alpha"},
      {F::NegativeBinomialLog, 0.0, 1, 0, Kind::InvalidInput, "alpha must be finite and positive; got 0"},
      // 0 * e^710 is NaN.
      {F::ExponentialLog, none, 0, 710, Kind::NotRepresentable, "observation log likelihood is not representable"},
  };
  // Each row must fail, with both its kind and its full message text matching.
  for (const Case& c : cases) {
    auto v = observation::log_density(c.family, c.scale, c.y, c.eta);
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().kind, c.kind) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
  // A subnormal positive sigma is accepted.
  EXPECT_TRUE(observation::log_density(F::Normal, 5e-324, 0, 0));
}

// Means follow the family: eta itself, logistic(eta), e^-eta for Exponential, e^eta for Poisson
// and negative binomial. LogNormal gives e^(eta + sigma^2 / 2), so e^0.5 at eta 0 with sigma 1.
// With sigma 1e200, sigma^2 overflows and the mean is not representable.
TEST(ObservationMean, ValuesAndRefusals) {
  EXPECT_EQ(*observation::mean(F::Normal, none, -2.5), -2.5);
  EXPECT_EQ(*observation::mean(F::BernoulliLogit, none, 0), 0.5);
  EXPECT_EQ(*observation::mean(F::ExponentialLog, none, 0), 1.0);
  EXPECT_EQ(*observation::mean(F::PoissonLog, none, std::log(4.0)), std::exp(std::log(4.0)));
  EXPECT_EQ(*observation::mean(F::NegativeBinomialLog, none, 1), std::exp(1.0));
  EXPECT_EQ(*observation::mean(F::LogNormal, 1.0, 0), std::exp(0.5));

  struct Case {
    F family;
    std::optional<double> scale;
    double eta;
    std::string message;
  } cases[] = {
      {F::PoissonLog, none, 710, "observation mean is not representable"},
      {F::ExponentialLog, none, -710, "observation mean is not representable"},
      {F::Normal, none, nan, "observation mean is not representable"},
      {F::LogNormal, none, 0, "missing sigma"},
      {F::LogNormal, -1.0, 0, "sigma must be finite and positive; got -1"},
      {F::LogNormal, 1e200, 0, "observation mean is not representable"},
  };
  for (const Case& c : cases) {
    auto v = observation::mean(c.family, c.scale, c.eta);
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

// Rows pin where sampling fails. Poisson at eta -800 has its rate underflow to 0, and at eta 40 it
// is beyond the exact-count range. Exponential at 710 has an infinite rate. The negative binomial
// at eta -800 reports a Gamma scale of zero. The Normal row overflows eta + sigma z.
TEST(ObservationSample, RefusalsAndTheirKinds) {
  struct Case {
    F family;
    std::optional<double> scale;
    double eta;
    Kind kind;
    std::string message;
  } cases[] = {
      {F::Normal, 1.0, nan, Kind::InvalidInput, "linear predictor must be finite"},
      {F::PoissonLog, none, -800, Kind::NotRepresentable, "Poisson rate must be finite and positive; got 0"},
      {F::PoissonLog, none, 40, Kind::NotRepresentable, "Poisson rate outside the supported exact-count range"},
      {F::ExponentialLog, none, 710, Kind::NotRepresentable, "Exponential rate must be finite and positive; got inf"},
      {F::NegativeBinomialLog, none, 0, Kind::InvalidInput, "missing alpha"},
      {F::NegativeBinomialLog, 0.0, 0, Kind::InvalidInput, "alpha must be finite and positive; got 0"},
      {F::NegativeBinomialLog, 1.0, -800, Kind::NotRepresentable, "Gamma scale must be finite and positive; got 0"},
      {F::Normal, none, 0, Kind::InvalidInput, "missing sigma"},
      {F::LogNormal, -1.0, 0, Kind::InvalidInput, "sigma must be finite and positive; got -1"},
      {F::Normal, 1e308, 1e308, Kind::NotRepresentable, "simulated observation is not representable"},
  };
  for (const Case& c : cases) {
    // The last case needs a normal draw that overflows eta + sigma z; a few tries find one.
    bool matched = false;
    // A fresh generator with the same seed per row makes each row's draws repeatable. Successful
    // draws are skipped, and up to eight tries are allowed before the row counts as unmatched.
    ChaCha8 rng(1);
    for (int attempt = 0; attempt < 8 && !matched; ++attempt) {
      auto v = observation::sample(c.family, c.scale, rng, c.eta);
      if (v) continue;
      EXPECT_EQ(v.error().kind, c.kind) << c.message;
      EXPECT_EQ(v.error().message(), c.message);
      matched = true;
    }
    EXPECT_TRUE(matched) << c.message;
  }
}

TEST(ObservationSample, LogNormalUnderflowIsNotRepresentable) {
  // exp(eta + sigma z) underflows to 0 for every z with sigma z < 100.
  ChaCha8 rng(4);
  auto v = observation::sample(F::LogNormal, 1.0, rng, -850);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "simulated observation is not representable");
  EXPECT_EQ(v.error().kind, Kind::NotRepresentable);
}

// One Bernoulli draw must take exactly one 64-bit word. That word yields u from its top 53 bits,
// scaled into [0, 1), and the result is 1 when u < logistic(eta). The closing comparison shows
// that a and reference have consumed equally many words.
TEST(ObservationSample, BernoulliTakesOneDrawAndSameSeedsAgree) {
  ChaCha8 a(8), b(8), reference(8);
  for (double eta : {-3.0, 0.0, 0.4, 2.0, 700.0, -700.0}) {
    const double u = static_cast<double>(reference.next_u64() >> 11) * 0x1.0p-53;
    const double expected = u < autodiff::logistic(eta) ? 1.0 : 0.0;
    EXPECT_EQ(*observation::sample(F::BernoulliLogit, none, a, eta), expected);
    EXPECT_EQ(*observation::sample(F::BernoulliLogit, none, b, eta), expected);
  }
  EXPECT_EQ(a.next_u64(), reference.next_u64());
}

// Twenty thousand draws per row must average within five standard errors of the family mean. The
// variances are standard: mu + mu^2 / alpha for the negative binomial, so 5 + 25/3. LogNormal uses
// (e^(s^2) - 1) e^(2 eta + s^2). Exponential with rate 2 has variance 0.25. Normal with variance 4
// gets a tolerance of 5 * sqrt(4 / 20000) ≈ 0.071.
TEST(ObservationSample, DrawsAverageToTheFamilyMean) {
  struct Case {
    F family;
    std::optional<double> scale;
    double eta;
    double variance;  // of one draw, for the tolerance
  } cases[] = {
      {F::Normal, 2.0, 1.5, 4.0},
      {F::LogNormal, 0.5, 0.2, (std::exp(0.25) - 1) * std::exp(0.4 + 0.25)},
      {F::BernoulliLogit, none, -0.7, 0.25},
      {F::PoissonLog, none, std::log(6.0), 6.0},
      {F::ExponentialLog, none, std::log(2.0), 0.25},
      {F::NegativeBinomialLog, 3.0, std::log(5.0), 5.0 + 25.0 / 3.0},
      {F::NegativeBinomialLog, 0.2, std::log(1.5), 1.5 + 2.25 / 0.2},
  };
  ChaCha8 rng(12345);
  const int n = 20000;
  for (const Case& c : cases) {
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      auto v = observation::sample(c.family, c.scale, rng, c.eta);
      ASSERT_TRUE(v) << v.error().message();
      sum += *v;
    }
    // The target comes from observation::mean, so this also checks that sample and mean agree on
    // each family's parametrisation.
    const double expected = *observation::mean(c.family, c.scale, c.eta);
    EXPECT_NEAR(sum / n, expected, 5 * std::sqrt(c.variance / n)) << static_cast<int>(c.family);
  }
}

// A count-sampling DrawOutOfRange error becomes NotRepresentable, and its message names the
// Poisson draw range.
TEST(ObservationError, CountErrorsBecomeNotRepresentable) {
  const auto e = ObservationError::from(
      count_sampling::CountSamplingError{count_sampling::CountSamplingError::Kind::DrawOutOfRange});
  EXPECT_EQ(e.kind, Kind::NotRepresentable);
  EXPECT_EQ(e.message(), "Poisson draw exceeds the supported exact-count range");
}

}  // namespace
