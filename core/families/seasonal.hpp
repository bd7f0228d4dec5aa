// The seasonal local level model: a random-walk level plus a sum-to-zero dummy seasonal effect,
//   level_t = level_(t-1) + w_t,
//   s_t = -(s_(t-1) + ... + s_(t-p+1)) + u_t,
//   y_t = level_t + s_t + v_t,
// with inverse-gamma priors on the level, seasonal and observation variances. The state (period p values:
// the level, then the p - 1 most recent seasonal effects, newest first) is the linear Gaussian state-space
// model of the seasonal builder; each Gibbs iteration draws its whole path by forward filtering, backward
// sampling on the chain's own copy of the model, then the three conjugate variances. Forecast by posterior
// predictive simulation. Missing observations are NaN.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/families/local_level.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::bayesian_seasonal {

using bayesian_forecast::InverseGammaPrior;
using forecast_common::BayesianForecastError;
using forecast_common::ForecastQuantile;
using forecast_common::PathArray;
using zorvik_platform::random::ChaCha8;
// Every normal variate of the family comes from the shared Ziggurat sampler.
using zorvik_platform::random::standard_normal;

struct SeasonalLocalLevelConfig {
  std::uint64_t period = 12;                     // p >= 2, also the state dimension
  double initial_level = 0.0;                    // prior mean of the pre-sample level
  std::vector<double> initial_seasonal_effects;  // p values in forecast order, summing to zero
  double initial_level_variance = 1.0;
  double initial_seasonal_variance = 1.0;  // prior variance of each pre-sample seasonal state
  InverseGammaPrior level_variance_prior;
  InverseGammaPrior seasonal_variance_prior;
  InverseGammaPrior observation_variance_prior;
  std::uint64_t chains = 4;
  std::uint64_t warmup = 1000;
  std::uint64_t draws = 1000;
  std::uint64_t thin = 1;
  std::uint64_t seed = 0;
};

struct SeasonalLocalLevelPosteriorDraw {
  double level_variance = 0.0;
  double seasonal_variance = 0.0;
  double observation_variance = 0.0;
  // The sampled state at the last time point: the level, then the p - 1 seasonal states, newest first.
  std::vector<double> terminal_state;
  bool operator==(const SeasonalLocalLevelPosteriorDraw&) const = default;
};

// Simulated levels, seasonal effects, observations and running sums of the observations, [chain][draw][step].
struct SeasonalPosteriorPredictiveForecast {
  PathArray level_paths;
  PathArray seasonal_paths;
  PathArray observation_paths;
  PathArray cumulative_observation_paths;

  std::expected<std::vector<double>, BayesianForecastError> level_means() const;
  std::expected<std::vector<double>, BayesianForecastError> seasonal_means() const;
  std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
  std::expected<std::vector<double>, BayesianForecastError> cumulative_observation_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> level_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> seasonal_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> cumulative_observation_quantiles(
      std::span<const double> probabilities) const;
  // Length of the observation paths; 0 when there is no chain or the first chain holds no draw.
  std::uint64_t horizon() const;
};

struct SeasonalLocalLevelPosterior {
  std::vector<std::vector<SeasonalLocalLevelPosteriorDraw>> chains;  // [chain][draw] in retention order
  std::uint64_t period = 0;

  // "level_variance", "seasonal_variance", "observation_variance", "terminal_level", then
  // "terminal_seasonal[k]" for k = 0 .. p - 2.
  std::vector<std::string> parameter_names() const;
  // [chain][draw][p + 3], in the order of parameter_names.
  std::vector<std::vector<std::vector<double>>> parameter_samples() const;
  diagnostics::DiagnosticsReport diagnostics() const;
  std::expected<SeasonalPosteriorPredictiveForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                                     std::uint64_t seed) const;
};

std::expected<SeasonalLocalLevelPosterior, BayesianForecastError> fit_bayesian_seasonal_local_level(
    std::span<const double> y, const SeasonalLocalLevelConfig& config);

}  // namespace zorvik_core::bayesian_seasonal
