/*
 * Provides small dense linear algebra, the conjugate inverse-gamma variance draw and the
 * observation checks of the Gibbs fits. `cholesky` allocates and calls `cholesky_into`, whose
 * factor the triangular solves consume. `draw_conditional_variance` adds data terms to the prior,
 * and `draw_inverse_gamma` inverts a gamma draw from the sampler built by
 * `inverse_gamma_conditional`. `count_fit_observations` refuses infinities first, then counts
 * finite values.
 */
#include "core/forecast/conjugate.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "platform/text/number_text.hpp"

namespace zorvik_core::forecast_common {

using zorvik_platform::text::format_shortest;

// Produces the message text that `require_positive_variance` returns.
BayesianForecastError variance_failure(std::string_view name) {
  return BayesianForecastError::numerical_failure(std::string(name) + " variance must be finite and strictly positive");
}

// Computes the factor row by row: each entry subtracts the dot product of earlier entries in rows
// i and j. A diagonal entry takes the square root, and an off-diagonal entry divides by the
// already positive L[j][j]. For a = [4, 2; 2, 5], L00 = 2, L10 = 1 and L11 = sqrt(5 - 1) = 2.
bool cholesky_into(std::span<const double> a, std::size_t n, std::span<double> out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* li = out.data() + i * n;
    for (std::size_t j = 0; j <= i; ++j) {
      const double* lj = out.data() + j * n;
      double x = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) x -= li[k] * lj[k];
      if (j == i) {
        // The `isfinite` test also rejects a NaN pivot, which `x <= 0.0` alone would let through.
        if (!std::isfinite(x) || x <= 0.0) return false;
        out[i * n + i] = std::sqrt(x);
      } else {
        out[i * n + j] = x / lj[j];
      }
    }
  }
  return true;
}

std::optional<std::vector<double>> cholesky(std::span<const double> a, std::size_t n) {
  // Zero-filled so the entries above the diagonal, which `cholesky_into` never writes, read as 0.
  std::vector<double> l(n * n, 0.0);
  if (!cholesky_into(a, n, l)) return std::nullopt;
  return l;
}

// Forward substitution in row order: each x[i] uses only the x[k] already solved for k < i.
std::vector<double> solve_lower(std::span<const double> l, std::size_t n, std::span<const double> b) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) s -= l[i * n + k] * x[k];
    x[i] = s / l[i * n + i];
  }
  return x;
}

void solve_lower_transpose_in_place(std::span<const double> l, std::size_t n, std::span<double> b) {
  // Back substitution on L^T, whose (i, k) entry is l[k * n + i]. The unsigned `i-- > 0` loop
  // starts at n - 1 and runs zero times for n = 0.
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * b[k];
    b[i] = s / l[i * n + i];
  }
}

std::vector<double> solve_lower_transpose(std::span<const double> l, std::size_t n, std::span<const double> b) {
  // Only the first n values of b are copied, so b must hold at least n.
  std::vector<double> x(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  solve_lower_transpose_in_place(l, n, x);
  return x;
}

std::expected<zorvik_platform::random::Gamma, BayesianForecastError> inverse_gamma_conditional(double shape,
                                                                                               double scale) {
  // Written as negated conjunctions so NaN fails both tests.
  if (!(std::isfinite(shape) && shape > 0.0) || !(std::isfinite(scale) && scale > 0.0)) {
    return std::unexpected(BayesianForecastError::numerical_failure(
        "invalid inverse-gamma conditional (shape=" + format_shortest(shape) + ", scale=" + format_shortest(scale) +
        ")"));
  }
  const double reciprocal = 1.0 / scale;
  // A tiny positive scale such as 1e-310 has an infinite reciprocal, so it is refused here.
  if (std::isinf(reciprocal)) {
    return std::unexpected(
        BayesianForecastError::numerical_failure("inverse-gamma reciprocal scale is unrepresentable"));
  }
  // Shape and reciprocal scale are finite and positive here, so the sampler cannot refuse them.
  auto gamma = zorvik_platform::random::Gamma::create(shape, reciprocal);
  if (!gamma) {
    return std::unexpected(BayesianForecastError::numerical_failure(gamma.error().message()));
  }
  return *gamma;
}

std::expected<double, BayesianForecastError> draw_inverse_gamma(double shape, double scale, ChaCha8& rng) {
  auto sampler = inverse_gamma_conditional(shape, scale);
  if (!sampler) return std::unexpected(std::move(sampler.error()));
  // A gamma sample of 0 or infinity gives an infinite or zero variance, which is refused.
  const double v = 1.0 / sampler->sample(rng);
  if (!(std::isfinite(v) && v > 0.0)) {
    return std::unexpected(
        BayesianForecastError::numerical_failure("sampled variance must be finite and strictly positive"));
  }
  return v;
}

std::expected<double, BayesianForecastError> draw_conditional_variance(std::uint64_t squared_deviations,
                                                                       double half_sum, double prior_shape,
                                                                       double prior_scale, ChaCha8& rng) {
  // For example, m = 10, a half sum of 4.5 and a prior of (2, 1) give shape 7 and scale 5.5.
  const double shape = static_cast<double>(squared_deviations) * 0.5 + prior_shape;
  const double scale = half_sum + prior_scale;
  return draw_inverse_gamma(shape, scale, rng);
}

std::expected<void, BayesianForecastError> refuse_infinite_observations(std::span<const double> y) {
  for (double v : y) {
    if (std::isinf(v)) {
      return std::unexpected(
          BayesianForecastError::invalid_observations("observations may be finite or NaN, but not infinite"));
    }
  }
  return {};
}

std::expected<std::size_t, BayesianForecastError> require_finite_observations(std::span<const double> y,
                                                                              std::size_t inferred_variances,
                                                                              std::string_view label) {
  std::size_t finite = 0;
  for (double v : y) finite += std::isfinite(v) ? 1 : 0;
  // At least one finite observation is required even when no variance is inferred. With 3
  // variances and 2 finite values, the text reads "... needs at least 3 finite observations, one
  // per inferred variance (3); got 2".
  const std::size_t needed = inferred_variances > 1 ? inferred_variances : 1;
  if (finite >= needed) return finite;
  std::string text = "a " + std::string(label) + " fit needs at least " + std::to_string(needed) +
                     " finite observation" + (needed == 1 ? "" : "s");
  if (inferred_variances >= 2) text += ", one per inferred variance (" + std::to_string(inferred_variances) + ")";
  text += "; got " + std::to_string(finite);
  return std::unexpected(BayesianForecastError::invalid_observations(std::move(text)));
}

std::expected<std::size_t, BayesianForecastError> count_fit_observations(std::span<const double> y,
                                                                         std::size_t inferred_variances,
                                                                         std::string_view label) {
  // The infinity check runs first, so a series holding an infinity gets that error rather than a
  // count shortfall.
  if (auto finite_or_missing = refuse_infinite_observations(y); !finite_or_missing) {
    return std::unexpected(std::move(finite_or_missing.error()));
  }
  return require_finite_observations(y, inferred_variances, label);
}

}  // namespace zorvik_core::forecast_common
