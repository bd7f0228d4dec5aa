// The local level model: a random-walk level observed with noise,
//   y_t = mu_t + v_t,  mu_t = mu_(t-1) + w_t,  v_t ~ N(0, V),  w_t ~ N(0, W),
// with mu_0 ~ N(initial_mean, initial_variance) and inverse-gamma priors on W and V. Fitted by Gibbs
// sampling (forward filtering, backward sampling of the whole level path, then the two conjugate variance
// draws) and forecast by posterior predictive simulation. Missing observations are NaN.
//
// Also home of InverseGammaPrior, the prior record of every variance-inferring family.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::bayesian_forecast {

using forecast_common::AllocationLimitError;
using forecast_common::BayesianForecastError;
using forecast_common::ForecastQuantile;
using forecast_common::PathArray;
using zorvik_platform::random::ChaCha8;

struct InverseGammaPrior {
  double shape = 1.0;
  double scale = 1.0;

  // Refuses a shape, then a scale, that is not finite and strictly positive, labelled "inverse-gamma".
  static std::expected<InverseGammaPrior, BayesianForecastError> create(double shape, double scale);
  // The same tests under the caller's label ("{label} shape must be finite and strictly positive").
  std::expected<void, BayesianForecastError> validate(std::string_view label) const;
  // validate(label) of each (prior, label) pair in order; the first refusal.
  static std::expected<void, BayesianForecastError> validate_each(
      std::initializer_list<std::pair<const InverseGammaPrior&, std::string_view>> priors);
};

struct LocalLevelConfig {
  InverseGammaPrior process_variance_prior;
  InverseGammaPrior observation_variance_prior;
  double initial_mean = 0.0;
  double initial_variance = 1.0;
  std::uint64_t chains = 4;
  std::uint64_t warmup = 1000;
  std::uint64_t draws = 1000;
  std::uint64_t thin = 1;
  std::uint64_t seed = 0;
};

struct LocalLevelPosteriorDraw {
  double process_variance = 0.0;
  double observation_variance = 0.0;
  double terminal_level = 0.0;  // the sampled level at the last time point
  bool operator==(const LocalLevelPosteriorDraw&) const = default;
};

// The local-level forecast: simulated levels mu_(n+1..n+h) and observations y_(n+1..n+h), [chain][draw][step].
// A record with no level paths is valid too (the dynamic GLM reuses the observation summaries that way).
struct PosteriorPredictiveForecast {
  PathArray level_paths;
  PathArray observation_paths;

  std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<double>, BayesianForecastError> state_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> state_quantiles(
      std::span<const double> probabilities) const;
  // The same two over the level paths, under the names the autoregression forecast uses.
  std::expected<std::vector<double>, BayesianForecastError> conditional_mean_means() const { return state_means(); }
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> conditional_mean_quantiles(
      std::span<const double> probabilities) const {
    return state_quantiles(probabilities);
  }
  // Length of the observation paths; 0 when there is no chain with a draw.
  std::uint64_t horizon() const;
};

struct LocalLevelPosterior {
  std::vector<std::vector<LocalLevelPosteriorDraw>> chains;  // [chain][draw] in retention order

  // "process_variance", "observation_variance", "terminal_level".
  static std::vector<std::string> parameter_names();
  diagnostics::DiagnosticsReport diagnostics() const;
  std::expected<PosteriorPredictiveForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                             std::uint64_t seed) const;
};

// The checks of the initial level's mean and variance, shared by the fit and the model classes that hold them.
std::expected<void, BayesianForecastError> check_initial_level(double initial_mean, double initial_variance);

std::expected<LocalLevelPosterior, BayesianForecastError> fit_bayesian_local_level(std::span<const double> y,
                                                                                   const LocalLevelConfig& config);

// Filtered means m_0..m_n and variances P_0..P_n of the level given y_0..y_(i-1).
struct LocalLevelFilter {
  std::vector<double> means;
  std::vector<double> variances;
};

std::expected<LocalLevelFilter, BayesianForecastError> filter_local_level(std::span<const double> y,
                                                                          double initial_mean,
                                                                          double initial_variance,
                                                                          double process_variance,
                                                                          double observation_variance);

// One level path mu_0..mu_n (index 0 the pre-sample level, index i + 1 the level of observation i), drawn
// from the chain generator: mu_n first, then backwards to mu_0.
std::expected<std::vector<double>, BayesianForecastError> sample_levels_ffbs(std::span<const double> y, ChaCha8& rng,
                                                                            double initial_mean,
                                                                            double initial_variance,
                                                                            double process_variance,
                                                                            double observation_variance);

// The buffers of one chain's sweep, n + 1 values each, allocated once and reused every iteration.
struct LocalLevelWorkspace {
  std::vector<double> means;
  std::vector<double> variances;
  std::vector<double> levels;
  LocalLevelWorkspace() = default;
  explicit LocalLevelWorkspace(std::size_t observations)
      : means(observations + 1), variances(observations + 1), levels(observations + 1) {}
};

// The two operations above writing into a workspace: the filter fills means and variances, the sampler
// filters and then fills levels. A workspace sized for y (n + 1 values per buffer) is used without any
// allocation; one of another size is resized first.
std::expected<void, BayesianForecastError> filter_local_level_into(std::span<const double> y, double initial_mean,
                                                                   double initial_variance,
                                                                   double process_variance,
                                                                   double observation_variance,
                                                                   LocalLevelWorkspace& work);
std::expected<void, BayesianForecastError> sample_levels_ffbs_into(std::span<const double> y, ChaCha8& rng,
                                                                   double initial_mean, double initial_variance,
                                                                   double process_variance,
                                                                   double observation_variance,
                                                                   LocalLevelWorkspace& work);

}  // namespace zorvik_core::bayesian_forecast
