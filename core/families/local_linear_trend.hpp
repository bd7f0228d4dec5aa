// The local linear trend model: a level that moves by its slope, a slope that is a random walk, and an
// observation of the level with noise,
//   L_t = L_(t-1) + S_(t-1) + w_t,  S_t = S_(t-1) + u_t,  y_t = L_t + v_t,
//   w_t ~ N(0, level variance),  u_t ~ N(0, slope variance),  v_t ~ N(0, observation variance),
// with a Gaussian prior on the pre-sample state and inverse-gamma priors on the three variances. Fitted by
// Gibbs sampling with a two-state forward filter and backward sampler written out for 2 x 2 matrices, and
// forecast by posterior predictive simulation. Missing observations are NaN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/families/local_level.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::bayesian_trend {

using bayesian_forecast::InverseGammaPrior;
using forecast_common::BayesianForecastError;
using forecast_common::ForecastQuantile;
using forecast_common::PathArray;
using zorvik_platform::random::ChaCha8;
// Every normal variate of the family comes from the shared Ziggurat sampler.
using zorvik_platform::random::standard_normal;

struct LocalLinearTrendConfig {
  std::array<double, 2> initial_mean{0.0, 0.0};               // level, slope of the pre-sample state
  std::array<double, 4> initial_covariance{1.0, 0.0, 0.0, 1.0};  // 2 x 2 row-major
  InverseGammaPrior level_variance_prior;
  InverseGammaPrior slope_variance_prior;
  InverseGammaPrior observation_variance_prior;
  std::uint64_t chains = 4;
  std::uint64_t warmup = 1000;
  std::uint64_t draws = 1000;
  std::uint64_t thin = 1;
  std::uint64_t seed = 0;
};

struct LocalLinearTrendPosteriorDraw {
  double level_variance = 0.0;
  double slope_variance = 0.0;
  double observation_variance = 0.0;
  double terminal_level = 0.0;  // the sampled state at the last time point, observed or not
  double terminal_slope = 0.0;
  bool operator==(const LocalLinearTrendPosteriorDraw&) const = default;
};

// Simulated levels, slopes and observations of the steps after the series, [chain][draw][step].
struct TrendPosteriorPredictiveForecast {
  PathArray level_paths;
  PathArray slope_paths;
  PathArray observation_paths;

  std::expected<std::vector<double>, BayesianForecastError> level_means() const;
  std::expected<std::vector<double>, BayesianForecastError> slope_means() const;
  std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> level_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> slope_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
      std::span<const double> probabilities) const;
  // Length of the observation paths; 0 when there is no chain or the first chain holds no draw.
  std::uint64_t horizon() const;
};

struct LocalLinearTrendPosterior {
  std::vector<std::vector<LocalLinearTrendPosteriorDraw>> chains;  // [chain][draw] in retention order

  // "level_variance", "slope_variance", "observation_variance", "terminal_level", "terminal_slope".
  static std::vector<std::string> parameter_names();
  // [chain][draw][5], in the order of parameter_names.
  std::vector<std::vector<std::vector<double>>> parameter_samples() const;
  diagnostics::DiagnosticsReport diagnostics() const;
  std::expected<TrendPosteriorPredictiveForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                                  std::uint64_t seed) const;
};

std::expected<LocalLinearTrendPosterior, BayesianForecastError> fit_bayesian_local_linear_trend(
    std::span<const double> y, const LocalLinearTrendConfig& config);

// The mean (2) and then the covariance (2 x 2 row-major) must be finite ("{label} state at time {time}
// contains a non-finite value"), and the covariance with its off-diagonals averaged must have a Cholesky
// factor ("{label} covariance at time {time} is not positive definite"). NumericalFailure.
std::expected<void, BayesianForecastError> validate_computed_state(std::string_view label, std::uint64_t time,
                                                                   const std::array<double, 2>& mean,
                                                                   const std::array<double, 4>& covariance);

// One draw from N(mean, covariance) with the off-diagonals averaged: z1 then z2 from the stream, through
// the lower Cholesky factor.
std::expected<std::array<double, 2>, BayesianForecastError> sample_bivariate_normal(
    const std::array<double, 2>& mean, const std::array<double, 4>& covariance, ChaCha8& rng);

// The buffers of one chain's forward filter and backward sampler over a series of N values, allocated once
// and reused every iteration. Per state index: filtered mean and covariance, predicted mean and covariance
// (index 0 unused) and the sampled state, 14 values.
struct TrendStateWorkspace {
  std::vector<std::array<double, 2>> filtered_means;
  std::vector<std::array<double, 4>> filtered_covariances;
  std::vector<std::array<double, 2>> predicted_means;
  std::vector<std::array<double, 4>> predicted_covariances;
  std::vector<std::array<double, 2>> states;  // the sampled path x_0 .. x_N

  TrendStateWorkspace() = default;
  explicit TrendStateWorkspace(std::size_t observations)
      : filtered_means(observations + 1), filtered_covariances(observations + 1),
        predicted_means(observations + 1), predicted_covariances(observations + 1), states(observations + 1) {}
};

// One state path x_0..x_N (pairs level, slope; index 0 the pre-sample state, index j + 1 the state of
// observation j) drawn by forward filtering and backward sampling with the given variances: two normals
// for x_N, then two for each of x_(N-1) .. x_0. The variances are validated first.
std::expected<std::vector<std::array<double, 2>>, BayesianForecastError> sample_trend_states_ffbs(
    std::span<const double> y, ChaCha8& rng, const std::array<double, 2>& initial_mean,
    const std::array<double, 4>& initial_covariance, double level_variance, double slope_variance,
    double observation_variance);
// The same draw into a workspace (resized first when it was made for another series length); the path is
// work.states.
std::expected<void, BayesianForecastError> sample_trend_states_ffbs_into(
    std::span<const double> y, ChaCha8& rng, const std::array<double, 2>& initial_mean,
    const std::array<double, 4>& initial_covariance, double level_variance, double slope_variance,
    double observation_variance, TrendStateWorkspace& work);

}  // namespace zorvik_core::bayesian_trend
