// Static regression coefficients on exogenous columns over a base linear Gaussian state-space model (a
// local level, a local linear trend, a seasonal local level, or any model the caller builds), fitted by
// Gibbs sampling: each iteration draws the joint path of the augmented state, which carries the
// coefficients as constant extra states, then one conjugate variance per inferred innovation and the
// observation variance. Forecasts replay each retained draw over future exogenous rows. Also the Fourier
// (sine and cosine) design columns for seasonal regressors.
//
// Every failure of this module is a StateSpaceError. A forecasting-core error met on the way keeps its
// message: a numerical failure stays a numerical failure, every other kind becomes an invalid parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/families/local_level.hpp"
#include "core/families/local_linear_trend.hpp"
#include "core/families/seasonal.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "core/state_space/state_space_model.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::bayesian_regression {

using bayesian_forecast::InverseGammaPrior;
using bayesian_forecast::LocalLevelConfig;
using bayesian_seasonal::SeasonalLocalLevelConfig;
using bayesian_trend::LocalLinearTrendConfig;
using forecast_common::BayesianForecastError;
using forecast_common::ForecastQuantile;
using forecast_common::PathArray;
using state_space::LinearGaussianStateSpace;
using state_space::StateSpaceError;
using zorvik_platform::random::ChaCha8;

// The Gaussian prior N(mean, covariance) of the m static coefficients; covariance m x m row-major.
struct GaussianCoefficientPrior {
  std::vector<double> mean;
  std::vector<double> covariance;

  // Validates as a Gaussian prior labelled "coefficient prior".
  static std::expected<GaussianCoefficientPrior, StateSpaceError> create(std::vector<double> mean,
                                                                         std::vector<double> covariance);
};

struct RegressionConfig {
  LinearGaussianStateSpace base_model;              // n states; inferred Q entries and H are overwritten
  std::vector<std::uint64_t> inferred_innovations;  // k state indices whose process variance is inferred
  std::vector<InverseGammaPrior> innovation_priors;  // one per inferred innovation
  std::vector<std::string> innovation_names;         // one per inferred innovation
  GaussianCoefficientPrior coefficient_prior;        // m = coefficient_prior.mean.size()
  InverseGammaPrior observation_variance_prior;
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 1000;
  std::uint64_t thin = 1;
  std::uint64_t seed = 0;
  // Marks a seasonal base, whose second base-state path is the current seasonal effect (read by the Python
  // layer and the batch cells only). Set by from_seasonal.
  bool seasonal_base = false;

  // Base local_level(1, 1, initial_mean, initial_variance); innovation 0 "process_variance".
  static std::expected<RegressionConfig, StateSpaceError> from_local_level(LocalLevelConfig config,
                                                                          GaussianCoefficientPrior prior);
  // Base with T = [1, 1, 0, 1], Z = [1, 0], Q = I and the trend's initial moments; innovations 0
  // "level_variance" and 1 "slope_variance".
  static std::expected<RegressionConfig, StateSpaceError> from_trend(LocalLinearTrendConfig config,
                                                                    GaussianCoefficientPrior prior);
  // Base seasonal_local_level with unit variances; innovations 0 "level_variance" and 1
  // "seasonal_variance"; seasonal_base true.
  static std::expected<RegressionConfig, StateSpaceError> from_seasonal(SeasonalLocalLevelConfig config,
                                                                       GaussianCoefficientPrior prior);
};

struct RegressionDraw {
  std::vector<double> innovation_variances;  // k, in the order of inferred_innovations
  std::vector<double> coefficients;          // m, the constant coefficient states
  std::vector<double> terminal_state;        // n, the base state at the last time point
  double observation_variance = 0.0;
  bool operator==(const RegressionDraw&) const = default;
};

// Six path arrays [chain][draw][step].
struct RegressionForecast {
  PathArray level_paths;                   // base state entry 0
  PathArray second_state_paths;            // base state entry 1 (slope or seasonal effect); 0 for one state
  PathArray regression_paths;              // future exog row . coefficients
  PathArray mean_paths;                    // base observation row . base state + regression term
  PathArray observation_paths;             // simulated observation
  PathArray cumulative_observation_paths;  // running sum of the simulated observations

  std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
  std::expected<std::vector<double>, BayesianForecastError> cumulative_observation_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> cumulative_observation_quantiles(
      std::span<const double> probabilities) const;
  // Length of the observation paths; 0 when there is no chain or the first chain holds no draw.
  std::uint64_t horizon() const;
};

struct RegressionPosterior {
  RegressionConfig config;                          // the fit's configuration (deep copy)
  std::vector<std::vector<RegressionDraw>> chains;  // [chain][draw] in retention order

  // The innovation names, "observation_variance", "coefficient[i]" (i < m), "terminal_state[i]" (i < n).
  std::vector<std::string> parameter_names() const;
  // [chain][draw][k + 1 + m + n], in the order of parameter_names.
  std::vector<std::vector<std::vector<double>>> parameter_samples() const;
  diagnostics::DiagnosticsReport diagnostics() const;
  // One step per future exog row (m values each).
  std::expected<RegressionForecast, StateSpaceError> forecast(const std::vector<std::vector<double>>& future_exog,
                                                              std::uint64_t seed) const;
};

// y: N values (NaN missing); exog: N rows of m values, missing observations included.
std::expected<RegressionPosterior, StateSpaceError> fit_regression(std::span<const double> y,
                                                                   const std::vector<std::vector<double>>& exog,
                                                                   const RegressionConfig& config);

// One inverse-gamma variance draw: IG(a + count / 2, b + sum_of_squares / 2) from the chain stream.
std::expected<double, StateSpaceError> draw_variance(std::uint64_t count, double prior_shape, double prior_scale,
                                                     double sum_of_squares, ChaCha8& rng);

// InvalidParameter "inferred innovation indices must be unique and uncorrelated with all other innovations
// for inverse-gamma conjugacy".
StateSpaceError invalid();

// A forecasting-core error as a StateSpaceError with the same message: NumericalFailure stays so, every
// other kind becomes InvalidParameter.
StateSpaceError from_forecast_error(const BayesianForecastError& e);

// The number of Fourier columns of `harmonics` harmonics of `period`: 2 * harmonics, less the sine of the
// Nyquist harmonic when 2 * harmonics = period. Requires period >= 2 and 1 <= harmonics <= period / 2.
std::expected<std::uint64_t, StateSpaceError> fourier_width(std::uint64_t period, std::uint64_t harmonics);

// `count` rows of the Fourier columns sin_1, cos_1, sin_2, cos_2, ... (cos alone at the Nyquist harmonic) at
// the phases (start + r) mod period, r = 0 .. count - 1; a negative start counts backwards.
std::expected<std::vector<std::vector<double>>, StateSpaceError> fourier_design(std::uint64_t count,
                                                                                std::uint64_t period,
                                                                                std::uint64_t harmonics,
                                                                                std::int64_t start);

// The same matrix as one row-major block of count * width values (the width is fourier_width's), for
// handing to NumPy without a copy.
struct FourierDesign {
  std::uint64_t rows = 0;
  std::uint64_t width = 0;
  std::vector<double> values;  // rows x width, row-major
};
std::expected<FourierDesign, StateSpaceError> fourier_design_flat(std::uint64_t count, std::uint64_t period,
                                                                  std::uint64_t harmonics, std::int64_t start);

}  // namespace zorvik_core::bayesian_regression
