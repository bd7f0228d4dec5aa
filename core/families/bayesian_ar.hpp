// Bayesian autoregression AR(p) with an intercept under a conjugate normal-inverse-gamma prior.
//
// The posterior is closed form, so every draw is exact and independent: the posterior precision is
// factored once per fit, and each draw takes one inverse-gamma variance and one triangular solve. Chains
// exist for diagnostics and reproducible parallel streams only. Forecasts simulate the recursion forward
// from the last p observations, one conditional-mean path and one observation path per draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::bayesian_ar {

using forecast_common::BayesianForecastError;
using forecast_common::ForecastQuantile;
using forecast_common::PathArray;
// Every normal variate of the family comes from the shared Ziggurat sampler.
using zorvik_platform::random::standard_normal;

// beta | sigma^2 ~ N(m0, sigma^2 Lambda0^-1), sigma^2 ~ InverseGamma(a0, b0). Entry 0 of the mean (and row
// and column 0 of the precision) is the intercept, entry j the coefficient of lag j.
struct NormalInverseGammaPrior {
  std::vector<double> coefficient_mean;                   // m0, k values
  std::vector<std::vector<double>> coefficient_precision;  // Lambda0, k rows of k values
  double variance_shape = 1.0;                            // a0
  double variance_scale = 1.0;                            // b0

  // Refuses fewer than 2 mean entries, more than 2^32 - 1 of them, then whatever validate_prior refuses.
  static std::expected<NormalInverseGammaPrior, BayesianForecastError> create(
      std::vector<double> coefficient_mean, std::vector<std::vector<double>> coefficient_precision,
      double variance_shape, double variance_scale);
};

// Checks a prior against k coefficients: mean length and finiteness, precision shape, finiteness and
// symmetry (relative 1e-12), variance shape and scale, then positive definiteness. InvalidConfiguration.
std::expected<void, BayesianForecastError> validate_prior(const NormalInverseGammaPrior& prior, std::uint64_t k);

struct BayesianArConfig {
  NormalInverseGammaPrior prior;
  std::uint64_t order = 1;   // p
  std::uint64_t chains = 1;
  std::uint64_t draws = 1;   // exact draws per chain
  std::uint64_t seed = 0;
};

struct BayesianArPosteriorDraw {
  std::vector<double> coefficients;  // intercept, then lag 1 .. lag p
  double innovation_variance = 0.0;
};

struct BayesianArForecast {
  PathArray conditional_mean_paths;  // the one-step conditional mean of each simulated step
  PathArray observation_paths;       // the simulated observations

  std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<double>, BayesianForecastError> conditional_mean_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> conditional_mean_quantiles(
      std::span<const double> probabilities) const;
  // Steps per path; 0 when there is no chain or the first chain holds no path.
  std::uint64_t horizon() const;
};

struct BayesianArPosterior {
  std::vector<std::vector<BayesianArPosteriorDraw>> draws;  // [chain][draw]
  std::vector<double> terminal_observations;               // y[n-p] .. y[n-1]
  std::uint64_t order = 0;                                  // p

  // "intercept", "lag_1" .. "lag_p", "innovation_variance".
  std::vector<std::string> parameter_names() const;
  // [chain][draw][parameter]: the coefficients followed by the innovation variance.
  std::vector<std::vector<std::vector<double>>> parameter_samples() const;
  diagnostics::DiagnosticsReport diagnostics() const;

  // Posterior predictive simulation of `horizon` steps beyond the training series.
  std::expected<BayesianArForecast, BayesianForecastError> forecast(std::uint64_t horizon, std::uint64_t seed) const;
};

// The exact conjugate posterior of y[p..n-1] given the first p values, drawn chains x draws times.
std::expected<BayesianArPosterior, BayesianForecastError> fit_bayesian_ar(std::span<const double> y,
                                                                          const BayesianArConfig& config);

// ---- Routines of the family ------------------------------------------------------------------------

// The design row (1, y[t-1], ..., y[t-p]); requires p <= t < n (InvalidConfiguration otherwise).
std::expected<std::vector<double>, BayesianForecastError> regression_row(std::span<const double> y, std::uint64_t t,
                                                                         std::uint64_t p);

// Row i dotted with v, summed in index order; a non-finite entry is a NumericalFailure.
std::expected<std::vector<double>, BayesianForecastError> matrix_vector_product(
    std::span<const std::vector<double>> rows, std::span<const double> v);

// v . (M v), clamped at 0 when slightly negative; infinite, NaN or below -1e-10 is a NumericalFailure.
std::expected<double, BayesianForecastError> quadratic_form(std::span<const std::vector<double>> rows,
                                                            std::span<const double> v);

// NumericalFailure "{label} contains a non-finite value" when an entry is not finite.
std::expected<void, BayesianForecastError> ensure_finite_vector(std::string_view label, std::span<const double> v);

// The lower Cholesky factor of a k x k row-major matrix; InvalidConfiguration "{label} must be positive
// definite" when it has none.
std::expected<std::vector<double>, BayesianForecastError> factor_positive_definite(std::span<const double> matrix,
                                                                                   std::size_t k,
                                                                                   std::string_view label);

}  // namespace zorvik_core::bayesian_ar
