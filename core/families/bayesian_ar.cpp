/*
 * Fits a Bayesian autoregression with a normal-inverse-gamma prior in closed form, samples
 * independent posterior draws, and simulates forecast paths from them. fit_bayesian_ar validates
 * the order, data, chain and draw counts, and the prior, then builds the conjugate posterior once.
 * Every chain then draws a variance from an inverse gamma and coefficients from a normal whose
 * precision factor and mean it reads but never changes. forecast extends each draw's series
 * recursively from the stored terminal observations, writing conditional-mean and observation
 * paths. The linear-algebra helpers return errors instead of non-finite values, so every failure
 * surfaces as a BayesianForecastError.
 */
#include "core/families/bayesian_ar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/forecast/posterior_records.hpp"
#include "platform/arith/checked.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/random/seeds.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::bayesian_ar {

namespace {

namespace arith = zorvik_platform::arith;
namespace random = zorvik_platform::random;
using forecast_common::ChaCha8;
using E = BayesianForecastError;

std::unexpected<E> invalid_configuration(std::string message) {
  return std::unexpected(E::invalid_configuration(std::move(message)));
}
std::unexpected<E> numerical_failure(std::string message) {
  return std::unexpected(E::numerical_failure(std::move(message)));
}

// An empty span passes.
bool all_finite(std::span<const double> v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// The closed-form posterior of one fit, computed once and shared read-only by every chain.
struct ConjugatePosterior {
  std::vector<double> factor;  // L with L L^T = posterior precision, k x k row-major
  std::vector<double> mean;    // m
  // shape = prior shape + (n - p) / 2 and scale = prior scale + (residual sum + prior discrepancy)
  // / 2.
  double shape = 0.0;          // a
  double scale = 0.0;          // b
};

// Over rows t = p … n - 1, whose regressors are 1 and the p previous values, the precision is the
// prior precision plus XᵀX, and the right-hand side is the prior precision times the prior mean
// plus Xᵀy. The mean solves L w = r, then Lᵀ m = w.
std::expected<ConjugatePosterior, E> conjugate_posterior(std::span<const double> y, std::size_t p,
                                                         const NormalInverseGammaPrior& prior) {
  const std::size_t k = p + 1;
  const std::size_t n = y.size();
  std::vector<double> precision(k * k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) precision[i * k + j] = prior.coefficient_precision[i][j];
  }
  auto rhs = matrix_vector_product(prior.coefficient_precision, prior.coefficient_mean);
  if (!rhs) return std::unexpected(std::move(rhs.error()));
  std::vector<double>& r = *rhs;

  std::vector<double> x(k);
  // x is reused across both passes and overwritten per row; for p = 2 and t = 5 it is [1, y[4],
  // y[3]].
  auto fill_row = [&](std::size_t t) {
    x[0] = 1.0;
    for (std::size_t j = 1; j <= p; ++j) x[j] = y[t - j];
  };
  for (std::size_t t = p; t < n; ++t) {
    // Each row costs O(k^2); a long series of high order is worth stopping part-way.
    zorvik_platform::parallel::throw_if_cancelled();
    fill_row(t);
    for (std::size_t i = 0; i < k; ++i) r[i] += x[i] * y[t];
    for (std::size_t i = 0; i < k; ++i) {
      double* row = precision.data() + i * k;
      const double xi = x[i];
      for (std::size_t j = 0; j < k; ++j) row[j] += xi * x[j];
    }
  }
  // Non-finite sums are reported as numerical failures before the Cholesky step could misreport
  // them as a definiteness problem.
  if (!all_finite(r)) return numerical_failure("posterior right-hand side contains a non-finite value");
  if (!all_finite(precision)) return numerical_failure("posterior precision contains a non-finite value");

  auto factor = factor_positive_definite(precision, k, "posterior precision");
  if (!factor) return std::unexpected(std::move(factor.error()));
  std::vector<double> w = forecast_common::solve_lower(*factor, k, r);
  std::vector<double> mean = forecast_common::solve_lower_transpose(*factor, k, w);
  if (auto finite = ensure_finite_vector("posterior mean", mean); !finite) {
    return std::unexpected(std::move(finite.error()));
  }

  // The residuals are taken about the posterior mean, which is also the point the prior
  // discrepancy is measured from.
  double residual_sum = 0.0;
  for (std::size_t t = p; t < n; ++t) {
    fill_row(t);
    double fitted = 0.0;
    for (std::size_t i = 0; i < k; ++i) fitted += x[i] * mean[i];
    const double e = y[t] - fitted;
    residual_sum += e * e;
  }

  std::vector<double> offset(k);
  for (std::size_t i = 0; i < k; ++i) offset[i] = mean[i] - prior.coefficient_mean[i];
  auto discrepancy = quadratic_form(prior.coefficient_precision, offset);
  if (!discrepancy) return std::unexpected(std::move(discrepancy.error()));

  // With n = 10 and p = 2 there are 8 rows, so shape = 4 + prior shape.
  const double rows = static_cast<double>(n - p);
  const double shape = rows * 0.5 + prior.variance_shape;
  const double scale = (residual_sum + *discrepancy) * 0.5 + prior.variance_scale;
  if (!(std::isfinite(shape) && shape > 0.0)) {
    return invalid_configuration("posterior variance shape must be finite and strictly positive");
  }
  if (!(std::isfinite(scale) && scale > 0.0)) {
    return invalid_configuration("posterior variance scale must be finite and strictly positive");
  }
  return ConjugatePosterior{std::move(*factor), std::move(mean), shape, scale};
}

// Used only to list a diverging draw's coefficients in the forecast's error message.
std::string coefficient_list(std::span<const double> coefficients) {
  std::string text = "[";
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    if (i > 0) text += ", ";
    zorvik_platform::text::append_shortest_with_point(text, coefficients[i]);
  }
  text += "]";
  return text;
}

}  // namespace

// ---- Prior ---------------------------------------------------------------------------------------------

std::expected<NormalInverseGammaPrior, E> NormalInverseGammaPrior::create(
    std::vector<double> coefficient_mean, std::vector<std::vector<double>> coefficient_precision,
    double variance_shape, double variance_scale) {
  // An intercept plus at least one lag means the mean has length 2 or more.
  if (coefficient_mean.size() < 2) {
    return invalid_configuration("coefficient prior must include an intercept and at least one lag");
  }
  // k up to 2^32 - 1 keeps the k * k element count within 64 bits.
  if (static_cast<std::uint64_t>(coefficient_mean.size()) > 4'294'967'295ULL) {
    return invalid_configuration("coefficient prior precision dimensions overflow");
  }
  NormalInverseGammaPrior prior{std::move(coefficient_mean), std::move(coefficient_precision), variance_shape,
                                variance_scale};
  if (auto valid = validate_prior(prior, prior.coefficient_mean.size()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return prior;
}

// Checks run in order: mean length and finiteness, square shape, finite entries, symmetry,
// positive variance hyperparameters, then positive definiteness by a Cholesky attempt whose factor
// is discarded.
std::expected<void, E> validate_prior(const NormalInverseGammaPrior& prior, std::uint64_t k) {
  const auto& mean = prior.coefficient_mean;
  const auto& precision = prior.coefficient_precision;
  if (mean.size() != k) return invalid_configuration("coefficient prior mean must have length " + std::to_string(k));
  if (!all_finite(mean)) return invalid_configuration("coefficient prior mean must contain only finite values");
  bool square = precision.size() == k;
  for (const auto& row : precision) square = square && row.size() == k;
  if (!square) {
    return invalid_configuration("coefficient prior precision must have shape " + std::to_string(k) + " by " +
                                 std::to_string(k));
  }
  for (const auto& row : precision) {
    if (!all_finite(row)) return invalid_configuration("coefficient prior precision must contain only finite values");
  }
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double a = precision[i][j];
      const double b = precision[j][i];
      const double s = std::max({std::sqrt(std::fabs(precision[j][j])) * std::sqrt(std::fabs(precision[i][i])),
                                 std::fabs(a), std::fabs(b)});
      // The tolerance scales with the entries. With unit diagonals and P[0][1] = 1, a mirror entry
      // of 1 + 1e-13 differs by 1e-13 ≤ 1e-12 and passes, while 1 + 1e-11 fails.
      if (std::fabs(a - b) > 1e-12 * s) return invalid_configuration("coefficient prior precision must be symmetric");
    }
  }
  if (!(std::isfinite(prior.variance_shape) && prior.variance_shape > 0.0)) {
    return invalid_configuration("variance prior shape must be finite and strictly positive");
  }
  if (!(std::isfinite(prior.variance_scale) && prior.variance_scale > 0.0)) {
    return invalid_configuration("variance prior scale must be finite and strictly positive");
  }
  std::vector<double> flat;
  flat.reserve(static_cast<std::size_t>(k * k));
  for (const auto& row : precision) flat.insert(flat.end(), row.begin(), row.end());
  if (auto factor = factor_positive_definite(flat, static_cast<std::size_t>(k), "coefficient prior precision");
      !factor) {
    return std::unexpected(std::move(factor.error()));
  }
  return {};
}

// ---- Routines ------------------------------------------------------------------------------------------

std::expected<std::vector<double>, E> regression_row(std::span<const double> y, std::uint64_t t, std::uint64_t p) {
  // Valid t satisfies p ≤ t < n, and the row is [1, y[t - 1], …, y[t - p]].
  if (t < p || t >= y.size()) {
    return invalid_configuration("regression row needs a time at or after the order and inside the series");
  }
  std::vector<double> row(static_cast<std::size_t>(p) + 1);
  row[0] = 1.0;
  for (std::size_t j = 1; j <= p; ++j) row[j] = y[static_cast<std::size_t>(t) - j];
  return row;
}

std::expected<std::vector<double>, E> matrix_vector_product(std::span<const std::vector<double>> rows,
                                                            std::span<const double> v) {
  std::vector<double> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != v.size()) {
      return invalid_configuration("matrix-vector product needs rows as long as the vector");
    }
    double s = 0.0;
    for (std::size_t j = 0; j < v.size(); ++j) s += rows[i][j] * v[j];
    // Each entry is checked as soon as it is computed, so the first non-finite entry stops the
    // product.
    if (!std::isfinite(s)) return numerical_failure("matrix-vector product contains a non-finite value");
    out[i] = s;
  }
  return out;
}

std::expected<double, E> quadratic_form(std::span<const std::vector<double>> rows, std::span<const double> v) {
  auto mv = matrix_vector_product(rows, v);
  if (!mv) return std::unexpected(std::move(mv.error()));
  // The row lengths were checked against v, so comparing the row count makes the matrix square.
  if (mv->size() != v.size()) return invalid_configuration("quadratic form needs a square matrix");
  double q = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) q += v[i] * (*mv)[i];
  // Negatives down to -1e-10 are taken as rounding and clamped to 0; anything lower, or
  // non-finite, is a failure.
  if (!std::isfinite(q) || q < -1e-10) return numerical_failure("prior quadratic form is invalid");
  return q > 0.0 ? q : 0.0;
}

std::expected<void, E> ensure_finite_vector(std::string_view label, std::span<const double> v) {
  if (!all_finite(v)) return numerical_failure(std::string(label) + " contains a non-finite value");
  return {};
}

std::expected<std::vector<double>, E> factor_positive_definite(std::span<const double> matrix, std::size_t k,
                                                               std::string_view label) {
  auto factor = forecast_common::cholesky(matrix, k);
  // Any Cholesky failure is reported as a matrix that is not positive definite, as an invalid
  // configuration.
  if (!factor) return invalid_configuration(std::string(label) + " must be positive definite");
  return std::move(*factor);
}

// ---- Fit -----------------------------------------------------------------------------------------------

std::expected<BayesianArPosterior, E> fit_bayesian_ar(std::span<const double> y, const BayesianArConfig& config) {
  const std::uint64_t p = config.order;
  if (p == 0) return invalid_configuration("AR order must be at least one");
  // p + 1 would wrap to zero at u64_max.
  if (p == arith::u64_max) return invalid_configuration("AR order is too large to represent its coefficients");
  // k = p + 1 must stay below 2^32 so that k * k fits in 64 bits.
  if (p + 1 >= (std::uint64_t{1} << 32)) return invalid_configuration("AR coefficient precision dimensions overflow");
  // At least p + 1 values are needed for one regression row.
  if (y.size() <= p) {
    return std::unexpected(E::invalid_observations("AR(" + std::to_string(p) + ") requires more than " +
                                                   std::to_string(p) +
                                                   " observations for its conditional likelihood"));
  }
  if (!all_finite(y)) {
    return std::unexpected(
        E::invalid_observations("AR observations must all be finite; missing values are not currently supported"));
  }
  if (config.chains == 0) return invalid_configuration("number of chains must be positive");
  if (config.draws == 0) return invalid_configuration("number of posterior draws must be positive");
  // Each retained draw stores p + 1 coefficients and one variance, hence p + 2 values per draw.
  const auto retained = arith::checked_product(config.chains, config.draws, p + 2);
  if (auto refused = forecast_common::check_value_count(retained, "AR posterior")) {
    return std::unexpected(refused->to_forecast_error());
  }
  const std::size_t k = static_cast<std::size_t>(p) + 1;
  // The prior must have dimension k = p + 1, matching the regressors.
  if (auto valid = validate_prior(config.prior, k); !valid) return std::unexpected(std::move(valid.error()));

  auto posterior = conjugate_posterior(y, static_cast<std::size_t>(p), config.prior);
  if (!posterior) return std::unexpected(std::move(posterior.error()));
  // The sampler never consumes random numbers while it is built, so one serves every chain.
  auto variance_sampler = forecast_common::inverse_gamma_conditional(posterior->shape, posterior->scale);
  if (!variance_sampler) return std::unexpected(std::move(variance_sampler.error()));

  const ConjugatePosterior& post = *posterior;
  const random::Gamma& gamma = *variance_sampler;
  auto chains = forecast_common::run_independent_chains<BayesianArPosteriorDraw, E>(
      config.chains, config.draws, config.seed, random::kTagFitArP,
      [&](ChaCha8& rng) -> std::expected<BayesianArPosteriorDraw, E> {
        // The reciprocal of a Gamma(shape, scale) draw is the inverse-gamma variance draw.
        const double variance = 1.0 / gamma.sample(rng);
        if (!(std::isfinite(variance) && variance > 0.0)) {
          return numerical_failure("sampled variance must be finite and strictly positive");
        }
        // z, then u with L^T u = z, both in the record's own storage.
        std::vector<double> coefficients(k);
        for (std::size_t i = 0; i < k; ++i) coefficients[i] = standard_normal(rng);
        // Solving Lᵀu = z gives u a covariance equal to the inverse of the posterior precision.
        // Scaling by sd and adding the mean below yields coefficients ~ N(m, variance ×
        // precision⁻¹).
        forecast_common::solve_lower_transpose_in_place(post.factor, k, coefficients);
        if (!all_finite(coefficients)) return numerical_failure("linear solve contains a non-finite value");
        const double sd = std::sqrt(variance);
        for (std::size_t i = 0; i < k; ++i) coefficients[i] = coefficients[i] * sd + post.mean[i];
        if (auto finite = ensure_finite_vector("sampled coefficients", coefficients); !finite) {
          return std::unexpected(std::move(finite.error()));
        }
        return BayesianArPosteriorDraw{std::move(coefficients), variance};
      });
  if (!chains) return std::unexpected(std::move(chains.error()));

  BayesianArPosterior result;
  result.draws = std::move(*chains);
  // The last p observations, oldest first, seed every forecast path.
  result.terminal_observations.assign(y.end() - static_cast<std::ptrdiff_t>(p), y.end());
  result.order = p;
  return result;
}

// ---- Posterior -----------------------------------------------------------------------------------------

std::vector<std::string> BayesianArPosterior::parameter_names() const {
  std::vector<std::string> names;
  // p + 2 names, matching the p + 1 coefficients and the variance of each draw.
  names.reserve(static_cast<std::size_t>(order) + 2);
  names.emplace_back("intercept");
  for (std::uint64_t j = 1; j <= order; ++j) names.push_back("lag_" + std::to_string(j));
  names.emplace_back("innovation_variance");
  return names;
}

std::vector<std::vector<std::vector<double>>> BayesianArPosterior::parameter_samples() const {
  // Each draw sizes its own list: a posterior built by hand may hold draws of any length.
  const auto append = [](std::vector<double>& values, const BayesianArPosteriorDraw& draw) {
    values.reserve(draw.coefficients.size() + 1);
    values.insert(values.end(), draw.coefficients.begin(), draw.coefficients.end());
    values.push_back(draw.innovation_variance);
  };
  return forecast_common::parameter_samples(draws, 0, append);
}

diagnostics::DiagnosticsReport BayesianArPosterior::diagnostics() const {
  const auto samples = parameter_samples();
  const auto names = parameter_names();
  return forecast_diagnostics::parameter_diagnostics(diagnostics::NestedDraws(samples), names);
}

std::expected<BayesianArForecast, E> BayesianArPosterior::forecast(std::uint64_t horizon, std::uint64_t seed) const {
  if (horizon == 0) return invalid_configuration("forecast horizon must be positive");
  if (order == 0) return invalid_configuration("AR order must be positive");
  // terminal[p - 1] is read as the most recent value, so the vector must hold exactly one value
  // per lag.
  if (terminal_observations.size() != order || !all_finite(terminal_observations)) {
    return invalid_configuration("posterior terminal observations must contain one finite value per lag");
  }
  bool empty = draws.empty();
  for (const auto& chain : draws) empty = empty || chain.empty();
  if (empty) return invalid_configuration("every posterior chain must contain at least one draw");
  // horizon + order must be representable; checked_add yields no value on overflow.
  if (!arith::checked_add(horizon, order)) return invalid_configuration("AR forecast history length overflows");

  // Two values per step: the count refused is 2 * horizon * draws.
  if (auto refused =
          forecast_common::check_forecast_values(forecast_common::draws_per_chain(draws), horizon, 2, "AR forecast")) {
    return std::unexpected(refused->to_forecast_error());
  }

  const std::size_t p = static_cast<std::size_t>(order);
  const std::size_t h = static_cast<std::size_t>(horizon);
  const std::span<const double> terminal(terminal_observations);
  auto paths = forecast_common::simulate_paths<2>(
      draws, horizon, seed, random::kTagFrcstAr,
      [&](std::size_t c, std::size_t d, const BayesianArPosteriorDraw& draw, ChaCha8& rng,
          const std::array<std::span<double>, 2>& out) -> std::expected<void, E> {
        const std::vector<double>& beta = draw.coefficients;
        if (beta.size() != p + 1 || !all_finite(beta)) {
          return invalid_configuration("each posterior draw must contain finite intercept and lag coefficients");
        }
        const double variance = draw.innovation_variance;
        if (!(std::isfinite(variance) && variance > 0.0)) {
          return invalid_configuration("innovation variance must be finite and strictly positive");
        }
        const double sd = std::sqrt(variance);
        const std::span<double> means = out[0];
        const std::span<double> observed = out[1];
        // The history is the terminal observations followed by the values simulated so far (the
        // observation path itself), so lag j at step i reads observed[i - 1 - j] while that exists and the
        // terminal observations before it.
        for (std::size_t i = 1; i <= h; ++i) {
          double mu = beta[0];
          // Example with p = 2: step 1 reads terminal[1] and terminal[0], step 2 reads observed[0]
          // and terminal[1], and from step 3 on only simulated values are read.
          const std::size_t simulated_lags = std::min(p, i - 1);
          for (std::size_t j = 1; j <= simulated_lags; ++j) mu += beta[j] * observed[i - 1 - j];
          for (std::size_t j = simulated_lags + 1; j <= p; ++j) mu += beta[j] * terminal[p + i - 1 - j];
          const double z = standard_normal(rng);
          const double value = z * sd + mu;
          // A non-finite mean or value ends the whole forecast with an error naming the step,
          // chain, draw and coefficients.
          if (!std::isfinite(mu) || !std::isfinite(value)) {
            return numerical_failure(
                "recursive AR forecast left the floating-point range at step " + std::to_string(i) + " of " +
                std::to_string(h) + " for chain " + std::to_string(c) + ", draw " + std::to_string(d) +
                " (coefficients " + coefficient_list(beta) +
                "); AR posterior draws are not restricted to the stationary region and this one grows without "
                "bound. Shorten the horizon, or remove nonstationary draws or use a prior concentrated on "
                "stationary coefficients before forecasting");
          }
          // out[0] receives the conditional means and out[1] the simulated observations; the final
          // constructor keeps that order.
          means[i - 1] = mu;
          observed[i - 1] = value;
        }
        return {};
      });
  if (!paths) return std::unexpected(std::move(paths.error()));
  return BayesianArForecast{std::move((*paths)[0]), std::move((*paths)[1])};
}

// ---- Forecast summaries --------------------------------------------------------------------------------

std::expected<std::vector<double>, E> BayesianArForecast::observation_means() const {
  // Each summary hands one of the two path sets to forecast_common, so means and quantiles cover
  // either observations or conditional means.
  return forecast_common::path_means(observation_paths);
}

std::expected<std::vector<ForecastQuantile>, E> BayesianArForecast::observation_quantiles(
    std::span<const double> probabilities) const {
  return forecast_common::path_quantiles(observation_paths, probabilities);
}

std::expected<std::vector<double>, E> BayesianArForecast::conditional_mean_means() const {
  return forecast_common::path_means(conditional_mean_paths);
}

std::expected<std::vector<ForecastQuantile>, E> BayesianArForecast::conditional_mean_quantiles(
    std::span<const double> probabilities) const {
  return forecast_common::path_quantiles(conditional_mean_paths, probabilities);
}

// The horizon is read from the observation paths.
std::uint64_t BayesianArForecast::horizon() const { return forecast_common::path_horizon(observation_paths); }

}  // namespace zorvik_core::bayesian_ar
