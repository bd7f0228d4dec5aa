/*
 * Forecasts a linear Gaussian state-space model h steps past its data. It filters y and starts
 * from the last filtered mean and covariance, or from the prior when y is empty. It then
 * propagates the state through the transition and process noise, recording state moments and
 * observation moments per step. From those it builds the h × h covariance of the forecast
 * observations and the moments of their running sums. forecast and forecast_with_observation_rows
 * only prepare storage and rows for the shared forecast_into, which reserves every list before the
 * first step. gaussian_interval turns any such means and variances into central intervals.
 */
#include "core/state_space/gaussian_forecast.hpp"

#include <cmath>
#include <exception>
#include <string>

#include "core/diagnostics/diagnostics.hpp"
#include "core/state_space/kalman.hpp"
#include "core/state_space/matrix_kernels.hpp"
#include "core/state_space/pass_engine.hpp"
#include "platform/arith/checked.hpp"

namespace zorvik_core::state_space {

using zorvik_platform::arith::checked_mul;
using zorvik_platform::arith::checked_product;

namespace {

// The refusal used when a size product for horizon h overflows 64 bits.
StateSpaceError too_large(std::uint64_t h) {
  return StateSpaceError::invalid_parameter("a forecast of " + std::to_string(h) +
                                            " steps is too large to represent; reduce the horizon");
}

// Room for `count` entries in `list`, or InvalidParameter "the {label} ({shown} entries) cannot be allocated;
// reduce the forecast horizon".
template <class T>
Result<void> reserve_or_refuse(std::vector<T>& list, std::uint64_t count, std::uint64_t shown,
                               std::string_view label) {
  const auto refuse = [&] {
    return std::unexpected(StateSpaceError::invalid_parameter("the " + std::string(label) + " (" +
                                                              std::to_string(shown) +
                                                              " entries) cannot be allocated; reduce the forecast "
                                                              "horizon"));
  };
  // A count above max_size is refused directly; an allocation failure inside reserve becomes the
  // same refusal.
  if (count > list.max_size()) return refuse();
  try {
    list.reserve(count);
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    return refuse();
  }
  return {};
}

// The joint observation covariance's storage for an h-step forecast of an n-state model, refused as too
// large when h * h, h * n or h * n * n overflows.
Result<std::vector<double>> joint_storage(std::uint64_t h, std::uint64_t n) {
  // Only h * h is allocated here. The other two products bound the state lists that forecast_into
  // reserves later.
  if (!checked_mul(h, h) || !checked_mul(h, n) || !checked_product(h, n, n)) return std::unexpected(too_large(h));
  return try_with_capacity(h * h, "forecast joint observation covariance");
}

}  // namespace

// Gives an empty vector with room for count doubles, or an InvalidParameter naming label.
Result<std::vector<double>> try_with_capacity(std::uint64_t count, std::string_view label) {
  std::vector<double> out;
  if (auto r = reserve_or_refuse(out, count, count, label); !r) return std::unexpected(r.error());
  return out;
}

// The diagnostics' inverse normal CDF is the same approximation with the same arithmetic; only a NaN is
// handed back as it came.
double normal_quantile(double p) { return std::isnan(p) ? p : diagnostics::inverse_normal_cdf(p); }

Result<GaussianInterval> gaussian_interval(std::span<const double> means, std::span<const double> variances,
                                           double level) {
  if (!std::isfinite(level) || level <= 0.0 || level >= 1.0) {
    return std::unexpected(StateSpaceError::invalid_parameter("level must be finite and strictly between 0 and 1"));
  }
  // The interval is two-sided: level 0.95 takes the 0.975 quantile, about 1.96, so the bounds are
  // mean ± 1.96·sd.
  const double q = normal_quantile(level * 0.5 + 0.5);
  // Lists of unequal length are cut to the shorter one.
  const std::size_t count = std::min(means.size(), variances.size());
  GaussianInterval out;
  out.lower.resize(count);
  out.upper.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    // A negative variance yields NaN bounds rather than an error.
    const double s = std::sqrt(variances[k]) * q;
    out.lower[k] = means[k] - s;
    out.upper[k] = s + means[k];
  }
  return out;
}

Result<GaussianInterval> ForecastResult::observation_interval(double level) const {
  return gaussian_interval(observation_means, observation_variances, level);
}

Result<GaussianInterval> ForecastResult::cumulative_observation_interval(double level) const {
  return gaussian_interval(cumulative_observation_means, cumulative_observation_variances, level);
}

Result<ForecastResult> LinearGaussianStateSpace::forecast(std::span<const double> y, std::uint64_t steps) const {
  // A time-varying design has no rows for future steps, so only forecast_with_observation_rows can
  // serve it.
  if (observation_rows) {
    return std::unexpected(
        StateSpaceError::invalid_parameter("future observation rows are required for a time-varying design"));
  }
  // Sizes are checked before any rows are built, so an oversized horizon fails without copying the
  // observation vector h times.
  auto joint = joint_storage(steps, dimension);
  if (!joint) return std::unexpected(joint.error());
  ObservationRows rows;
  if (auto r = reserve_or_refuse(rows, steps, steps, "forecast observation rows"); !r) {
    return std::unexpected(r.error());
  }
  // The fixed observation vector is repeated once per step, so both entry points can share
  // forecast_into.
  for (std::uint64_t j = 0; j < steps; ++j) rows.push_back(observation);
  return forecast_into(y, rows, std::move(*joint));
}

Result<ForecastResult> LinearGaussianStateSpace::forecast_with_observation_rows(std::span<const double> y,
                                                                               ObservationRows rows) const {
  auto joint = joint_storage(rows.size(), dimension);
  if (!joint) return std::unexpected(joint.error());
  return forecast_into(y, rows, std::move(*joint));
}

Result<ForecastResult> LinearGaussianStateSpace::forecast_into(std::span<const double> y, const ObservationRows& rows,
                                                               std::vector<double> joint_covariance) const {
  const std::size_t n = dimension;
  const std::size_t nn = n * n;
  const std::size_t h = rows.size();
  // Rows are validated against n before the filter runs.
  if (auto r = validate_rows(n, rows, h); !r) return std::unexpected(r.error());
  auto filtered = filter(y);  // also refuses a model whose lists do not match its dimension
  if (!filtered) return std::unexpected(filtered.error());
  if (!checked_product(h, n, n)) return std::unexpected(too_large(h));

  std::vector<double> m(n);
  std::vector<double> p(nn);
  // With no observations the forecast starts from the prior mean and covariance.
  if (filtered->length == 0) {
    m = initial_mean;
    p = initial_covariance;
  } else {
    const auto fm = filtered->filtered_mean(filtered->length - 1);
    const auto fp = filtered->filtered_covariance(filtered->length - 1);
    m.assign(fm.begin(), fm.end());
    p.assign(fp.begin(), fp.end());
  }

  ForecastResult out;
  out.dimension = n;
  out.horizon = h;
  // Reserve every list before the first step; a refusal names the list that could not be had (and shows the
  // horizon as its count).
  if (auto r = reserve_or_refuse(out.state_means, h * n, h, "forecast state means"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = reserve_or_refuse(out.state_covariances, h * nn, h, "forecast state covariances"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = reserve_or_refuse(out.observation_means, h, h, "forecast observation means"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = reserve_or_refuse(out.observation_variances, h, h, "forecast observation variances"); !r) {
    return std::unexpected(r.error());
  }

  const double* t_mat = transition.data();
  std::vector<double> next(n);
  std::vector<double> tp(nn);
  std::vector<double> w(n);
  const detail::CancelPoll cancel;
  for (std::size_t j = 0; j < h; ++j) {
    cancel.poll();
    const std::vector<double>& z = rows[j];
    // This is the predict step, m = T m and P = T P Tᵀ + Q, with T P formed first and then
    // multiplied by Tᵀ.
    mat_vec_into(transition, m, n, next);
    m.swap(next);
    kernels::mat_mul(t_mat, p.data(), n, tp.data());
    kernels::mat_mul_transpose_right(tp.data(), t_mat, n, p.data());
    for (std::size_t e = 0; e < nn; ++e) p[e] += process_covariance[e];
    // Averaging the two triangles keeps P exactly symmetric despite rounding in the products.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < i; ++k) {
        const double v = (p[i * n + k] + p[k * n + i]) * 0.5;
        p[i * n + k] = v;
        p[k * n + i] = v;
      }
    }
    if (!detail::all_finite(m.data(), n) || !detail::all_finite(p.data(), nn)) {
      return std::unexpected(StateSpaceError::numerical_failure("forecast state at index " + std::to_string(j) +
                                                                " contains a non-finite value"));
    }
    double mean = -0.0;
    // The observation mean is zᵀm, and the variance below is zᵀPz plus observation_variance.
    for (std::size_t k = 0; k < n; ++k) mean += z[k] * m[k];
    mat_vec_into(p, z, n, w);
    double var = -0.0;
    for (std::size_t k = 0; k < n; ++k) var += z[k] * w[k];
    var += observation_variance;
    // !(var > 0.0) also rejects a NaN variance, alongside zero and negative ones.
    if (!std::isfinite(mean) || !std::isfinite(var) || !(var > 0.0)) {
      return std::unexpected(StateSpaceError::numerical_failure("forecast observation moments at step " +
                                                                std::to_string(j) + " are invalid"));
    }
    // Results are appended only after a step passes its checks; any error discards the partial
    // forecast.
    out.state_means.insert(out.state_means.end(), m.begin(), m.end());
    out.state_covariances.insert(out.state_covariances.end(), p.begin(), p.end());
    out.observation_means.push_back(mean);
    out.observation_variances.push_back(var);
  }

  // Joint covariance: Cov(x(i), x(j)) = P(i) (T^T)^(j - i), one product per pair i <= j. A pair costs
  // O(n^3): pairs of a larger model poll one by one, those of a small one every 64.
  joint_covariance.assign(h * h, 0.0);
  std::vector<double> g(nn);
  std::vector<double> g_next(nn);
  // With poll_mask 0 every pair polls; with 63, only pairs where j − i is a multiple of 64 poll.
  const std::size_t poll_mask = n >= 4 ? 0 : 63;
  for (std::size_t i = 0; i < h; ++i) {
    const auto pi = out.state_covariance(i);
    // g starts at P(i) and is multiplied by Tᵀ once per later j, so row i costs h − i − 1
    // products.
    g.assign(pi.begin(), pi.end());
    for (std::size_t j = i; j < h; ++j) {
      if (((j - i) & poll_mask) == 0) cancel.poll();
      if (j > i) {
        kernels::mat_mul_transpose_right(g.data(), t_mat, n, g_next.data());
        g.swap(g_next);
      }
      mat_vec_into(g, rows[j], n, w);
      double c = -0.0;
      // c = z(i)ᵀ G z(j). The observation variance is added only on the diagonal, as a term of a
      // single step.
      for (std::size_t k = 0; k < n; ++k) c += rows[i][k] * w[k];
      if (i == j) c += observation_variance;
      if (!std::isfinite(c)) {
        return std::unexpected(StateSpaceError::numerical_failure("joint forecast covariance at (" + std::to_string(i) +
                                                                  ", " + std::to_string(j) + ") is not finite"));
      }
      // Both triangles are written, filling the row-major h × h matrix.
      joint_covariance[i * h + j] = c;
      joint_covariance[j * h + i] = c;
    }
  }
  out.observation_covariance = std::move(joint_covariance);

  out.cumulative_observation_means.reserve(h);
  out.cumulative_observation_variances.reserve(h);
  double sum_mean = 0.0;
  double sum_var = 0.0;
  for (std::size_t j = 0; j < h; ++j) {
    cancel.poll();  // each step adds j terms
    sum_mean += out.observation_means[j];
    sum_var += out.observation_covariance[j * h + j];
    // The running variance is the previous sum plus Var(y_j) plus 2 Σ_{i<j} Cov(y_i, y_j); for j =
    // 1 this gives C00 + C11 + 2·C01.
    for (std::size_t i = 0; i < j; ++i) sum_var += out.observation_covariance[i * h + j] * 2.0;
    if (!std::isfinite(sum_mean) || !std::isfinite(sum_var) || !(sum_var > 0.0)) {
      return std::unexpected(StateSpaceError::numerical_failure("cumulative forecast moments through step " +
                                                                std::to_string(j) + " are invalid"));
    }
    out.cumulative_observation_means.push_back(sum_mean);
    out.cumulative_observation_variances.push_back(sum_var);
  }
  return out;
}

}  // namespace zorvik_core::state_space
