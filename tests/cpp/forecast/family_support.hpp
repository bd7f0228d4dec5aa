// Shared fixtures of the forecasting family tests: special values, the advice that ends every size-limit
// message, error checks and refusal tables, the streams a Gibbs chain is replayed from, and sample moments
// for Monte Carlo checks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/gibbs.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"

namespace family_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The tail of every "would materialize" and "size overflows" message.
inline const std::string kReduce =
    "; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
    "model's state, component or group size)";

inline void expect_error(const zorvik_core::forecast_common::BayesianForecastError& e,
                         zorvik_core::forecast_common::BayesianForecastError::Kind kind, const std::string& message) {
  EXPECT_EQ(e.kind, kind) << e.to_string();
  EXPECT_EQ(e.message, message) << e.to_string();
}

// ---- refusal tables ------------------------------------------------------------------------------------

// A refusal of a one-series fit: an edit of a valid configuration, the series, and the error text.
template <class Config>
struct SeriesRefusal {
  const char* name;
  std::function<void(Config&)> edit;
  std::vector<double> y;
  std::string text;
};

// Runs a table of refusals: attempt(k) must fail with the error text k.text; k.name labels a failure.
template <class Case, class Attempt>
void expect_refusals(const std::vector<Case>& cases, Attempt attempt) {
  for (const auto& k : cases) {
    const auto r = attempt(k);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().to_string(), k.text) << k.name;
  }
}

// The same where each case first edits its own copy of `base`, which attempt(k, edited) then uses.
template <class Case, class Base, class Attempt>
void expect_refusals(const std::vector<Case>& cases, const Base& base, Attempt attempt) {
  expect_refusals(cases, [&](const Case& k) {
    auto edited = base;
    k.edit(edited);
    return attempt(k, edited);
  });
}

// ---- Gibbs replay ----------------------------------------------------------------------------------------

// The number of observations that are not NaN.
inline std::uint64_t finite_count(std::span<const double> y) {
  std::uint64_t k = 0;
  for (double x : y) k += std::isnan(x) ? 0 : 1;
  return k;
}

// The generators of chain `chain` of a fit seeded `seed` under `tag`, taken from their definition: the sweep
// draws from the chain's own stream, the start values from a stream seeded by it.
struct ChainStreams {
  ChainStreams(std::uint64_t seed, std::uint64_t tag, std::uint64_t chain)
      : ChainStreams(zorvik_platform::random::chain_stream_seed(seed, tag, chain)) {}

  zorvik_platform::random::ChaCha8 start;
  zorvik_platform::random::ChaCha8 sweep;

 private:
  explicit ChainStreams(std::uint64_t chain_seed)
      : start(zorvik_platform::random::chain_stream_seed(chain_seed, zorvik_platform::random::kTagStartPt, 0)),
        sweep(chain_seed) {}
};

// The start value of a variance with an inverse-gamma prior.
template <class Prior>
double start_variance(zorvik_platform::random::ChaCha8& start, const Prior& prior) {
  return zorvik_core::forecast_common::inferred_variance_start(start, prior.shape, prior.scale);
}

// The conjugate draw of a variance from `count` squared deviations summing to 2 * half_sum.
template <class Prior>
double draw_variance(std::uint64_t count, double half_sum, const Prior& prior, zorvik_platform::random::ChaCha8& rng) {
  return *zorvik_core::forecast_common::draw_conditional_variance(count, half_sum, prior.shape, prior.scale, rng);
}

// ---- Monte Carlo moments -----------------------------------------------------------------------------------

// Sums of points and of their pairwise products, for sample means, variances and covariances.
class SampleMoments {
 public:
  explicit SampleMoments(std::size_t dimension)
      : dimension_(dimension), sum_(dimension, 0.0), products_(dimension * dimension, 0.0) {}

  void add(std::span<const double> x) {
    count_ += 1.0;
    for (std::size_t i = 0; i < dimension_; ++i) {
      sum_[i] += x[i];
      for (std::size_t j = 0; j < dimension_; ++j) products_[i * dimension_ + j] += x[i] * x[j];
    }
  }

  double count() const { return count_; }
  double mean(std::size_t i) const { return sum_[i] / count_; }
  double covariance(std::size_t i, std::size_t j) const {
    return (products_[i * dimension_ + j] - count_ * mean(i) * mean(j)) / (count_ - 1.0);
  }
  double variance(std::size_t i) const { return covariance(i, i); }

 private:
  std::size_t dimension_;
  double count_ = 0.0;
  std::vector<double> sum_, products_;
};

}  // namespace family_test
