// Dense Cholesky factorisation and triangular solves of small row-major matrices, the conjugate
// inverse-gamma variance draw and the finite-observation requirement of the forecasting families.
//
// No pivoting, jitter or tolerance anywhere: a factorisation succeeds exactly as defined or fails.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecast/forecast_error.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"

namespace zorvik_core::forecast_common {

using zorvik_platform::random::ChaCha8;

// Variances, scales and prior parameters must be finite and strictly positive.
inline bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// NumericalFailure "{name} variance must be finite and strictly positive".
BayesianForecastError variance_failure(std::string_view name);
// That failure unless value is finite and strictly positive.
inline std::expected<void, BayesianForecastError> require_positive_variance(std::string_view name, double value) {
  if (positive_finite(value)) return {};
  return std::unexpected(variance_failure(name));
}

// L with L L^T = a (n x n, row-major; only the lower triangle of a is read), entries above the diagonal 0;
// nullopt when a pivot is not finite and positive.
std::optional<std::vector<double>> cholesky(std::span<const double> a, std::size_t n);

// The same into the lower triangle (diagonal included) of `out` (n * n values); the upper triangle of out is
// not written. Returns false on failure, leaving out partly written. Allocates nothing.
bool cholesky_into(std::span<const double> a, std::size_t n, std::span<double> out);

// x with L x = b, and x with L^T x = b. The diagonal is not tested.
std::vector<double> solve_lower(std::span<const double> l, std::size_t n, std::span<const double> b);
std::vector<double> solve_lower_transpose(std::span<const double> l, std::size_t n, std::span<const double> b);
// The second in place: b becomes x, with the same steps (and bits). Allocates nothing.
void solve_lower_transpose_in_place(std::span<const double> l, std::size_t n, std::span<double> b);

// The gamma sampler of shape a and scale 1 / b behind a draw from the inverse-gamma IG(a, b).
// Refuses (NumericalFailure) a or b not finite and positive, and a b whose reciprocal overflows.
std::expected<zorvik_platform::random::Gamma, BayesianForecastError> inverse_gamma_conditional(double shape,
                                                                                               double scale);

// One conjugate variance draw v = 1 / g, g from inverse_gamma_conditional(shape, scale) with the chain
// generator; NumericalFailure when v is not finite and positive.
std::expected<double, BayesianForecastError> draw_inverse_gamma(double shape, double scale, ChaCha8& rng);

// The common conjugate update: shape m * 0.5 + a0, scale half_sum + b0, then draw_inverse_gamma.
std::expected<double, BayesianForecastError> draw_conditional_variance(std::uint64_t squared_deviations,
                                                                       double half_sum, double prior_shape,
                                                                       double prior_scale, ChaCha8& rng);

// Refuses a series holding an infinity (InvalidObservations); NaN marks a missing value and passes.
std::expected<void, BayesianForecastError> refuse_infinite_observations(std::span<const double> y);

// The number of finite observations, refusing fewer than max(inferred_variances, 1) (InvalidObservations).
std::expected<std::size_t, BayesianForecastError> require_finite_observations(std::span<const double> y,
                                                                              std::size_t inferred_variances,
                                                                              std::string_view label);

// The observation check of a Gibbs fit on one series: refuse_infinite_observations, then
// require_finite_observations.
std::expected<std::size_t, BayesianForecastError> count_fit_observations(std::span<const double> y,
                                                                         std::size_t inferred_variances,
                                                                         std::string_view label);

}  // namespace zorvik_core::forecast_common
