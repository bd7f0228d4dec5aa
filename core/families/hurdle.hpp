// Hurdle log-normal model of nonnegative amounts with exact zeros.
//
// Each observed amount is positive with probability p (Beta prior, conjugate posterior); a positive amount
// is log-normal around a latent log level that follows a random walk:
//   log y[t] = l[t+1] + e_t, e_t ~ N(0, V);  l[t+1] = l[t] + w_t, w_t ~ N(0, W);  l[0] ~ N(l0, C0).
// W and V have inverse-gamma priors truncated above at fixed caps. With at least one positive amount the
// severity is fitted by Gibbs sampling (local-level forward filtering, backward sampling on the log
// amounts, then the two truncated variance draws); without one, W, V and the terminal level are drawn
// from their priors. Forecasts simulate expected amounts p Q, positive-amount means Q and amounts.
#pragma once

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
#include "core/forecast/gibbs.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::hurdle {

using bayesian_forecast::InverseGammaPrior;
using forecast_common::BayesianForecastError;
using forecast_common::ForecastQuantile;
using forecast_common::GibbsSchedule;
using forecast_common::PathArray;
using zorvik_platform::random::ChaCha8;

struct HurdleLogNormalConfig {
  InverseGammaPrior process_variance_prior;      // W ~ IG(a_W, b_W), truncated at process_variance_upper
  InverseGammaPrior observation_variance_prior;  // V ~ IG(a_V, b_V), truncated at observation_variance_upper
  double occurrence_alpha = 1.0;                 // p ~ Beta(alpha, beta)
  double occurrence_beta = 1.0;
  double initial_log_level = 0.0;  // mean of l[0]
  double initial_variance = 1.0;   // variance of l[0]
  double process_variance_upper = 1.0;
  double observation_variance_upper = 1.0;
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 1000;
  std::uint64_t thin = 1;
  std::uint64_t seed = 0;

  // Every configuration check, in order, then the schedule.
  std::expected<GibbsSchedule, BayesianForecastError> schedule() const;
  std::expected<void, BayesianForecastError> validate() const;
};

struct HurdleLogNormalDraw {
  double payment_probability = 0.0;   // p
  double process_variance = 0.0;      // W
  double observation_variance = 0.0;  // V
  double terminal_log_level = 0.0;    // l[n]
  bool operator==(const HurdleLogNormalDraw&) const = default;
};

struct HurdleLogNormalForecast {
  PathArray expected_value_paths;  // p Q per step
  PathArray positive_mean_paths;   // Q = exp(E + V / 2), the mean of a positive amount
  PathArray observation_paths;     // simulated amounts, 0 or positive

  std::expected<std::vector<double>, BayesianForecastError> expected_value_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> expected_value_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
      std::span<const double> probabilities) const;
  // Length of the observation paths; 0 when there is no chain with a draw.
  std::uint64_t horizon() const;
};

struct HurdleLogNormalPosterior {
  std::vector<std::vector<HurdleLogNormalDraw>> draws;  // [chain][draw]
  std::uint64_t observation_count = 0;  // n, the series length
  std::uint64_t observed_count = 0;     // k, the non-NaN amounts (zeros included)
  std::uint64_t positive_count = 0;     // m, the amounts above 0

  // "payment_probability", "process_variance", "observation_variance", "terminal_log_level".
  static std::vector<std::string> parameter_names();
  // [chain][draw][4], in the order of parameter_names.
  std::vector<std::vector<std::vector<double>>> parameter_samples() const;
  diagnostics::DiagnosticsReport diagnostics() const;

  std::expected<HurdleLogNormalForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                         std::uint64_t seed) const;
};

// Amounts are NaN (missing), zero (-0.0 included) or positive and finite.
std::expected<HurdleLogNormalPosterior, BayesianForecastError> fit_hurdle_lognormal(
    std::span<const double> y, const HurdleLogNormalConfig& config);

// One draw from IG(shape, scale) truncated above at `cap`, never above it, exact for every finite positive
// shape, scale and cap, in bounded time (microseconds). By rejection (at most 100,000 gamma variates) while
// the cap keeps at least 1/256 of the distribution's mass; by inversion of the truncated distribution (one
// 64-bit value) below that, when the loop exhausts its attempts, or when the scale is too small to have a
// reciprocal. A precision variate that overflows (scale near the smallest doubles) is taken again at unit
// scale from the same stream values. Fails when the variance rounds to zero (the conditional lies below the
// smallest positive double; the message names `variance`, the shape, scale and cap), and when the mass under
// the cap is too small to represent even as a logarithm (scale / cap overflows, unless the shape is so large
// that the law, rounded, is the cap itself); that failure comes after the loop's 100,000 attempts, a few
// milliseconds once per fit.
std::expected<double, BayesianForecastError> inverse_gamma(ChaCha8& rng, double shape, double scale, double cap,
                                                           std::string_view variance = "variance");

// The pointwise hurdle log density: log(1 - p) at y = 0, otherwise log p plus the log-normal log density of y
// with log-scale mean `log_level` and variance `log_variance`.
std::expected<double, BayesianForecastError> hurdle_lognormal_logp(double y, double payment_probability,
                                                                   double log_level, double log_variance);

}  // namespace zorvik_core::hurdle
