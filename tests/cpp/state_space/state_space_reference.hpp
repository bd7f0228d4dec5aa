// Test fixtures of the state-space tests: a plain covariance-form Kalman filter and Rauch-Tung-Striebel
// smoother written independently of the engine (textbook formulas, Gauss-Jordan inverse), the three reference
// models and simulated series with missing values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "core/state_space/state_space.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace ss_test {

namespace ss = zorvik_core::state_space;
using Mat = std::vector<double>;  // n x n row-major

// Marks a missing observation: the filter below skips the update step when y[t] is NaN, and
// simulate_series writes it into the gaps.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Plain n x n product in i-k-j loop order, so the inner loop walks rows of b and c contiguously;
// both inputs must hold n*n row-major entries.
inline Mat mul(const Mat& a, const Mat& b, std::size_t n) {
  Mat c(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < n; ++j) c[i * n + j] += a[i * n + k] * b[k * n + j];
  return c;
}

inline Mat transpose(const Mat& a, std::size_t n) {
  Mat t(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) t[j * n + i] = a[i * n + j];
  return t;
}

// Gauss-Jordan elimination: a is taken by value and reduced to the identity, while inv starts as
// the identity and receives the same row operations, so it ends as the inverse; a must be
// nonsingular, since the pivot is divided without a check.
inline Mat inverse(Mat a, std::size_t n) {
  Mat inv(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::size_t col = 0; col < n; ++col) {
    // Partial pivoting: choose the row at or below col with the largest absolute entry in this
    // column, which keeps small pivots out of the division.
    std::size_t piv = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r * n + col]) > std::fabs(a[piv * n + col])) piv = r;
    // Whole rows are swapped in both matrices so inv follows the same permutation as a.
    for (std::size_t j = 0; j < n; ++j) {
      std::swap(a[col * n + j], a[piv * n + j]);
      std::swap(inv[col * n + j], inv[piv * n + j]);
    }
    // Scaling the pivot row makes the pivot 1 before it is used to clear the column.
    const double d = a[col * n + col];
    for (std::size_t j = 0; j < n; ++j) {
      a[col * n + j] /= d;
      inv[col * n + j] /= d;
    }
    // Every other row is cleared, above as well as below the pivot, so no back substitution is
    // needed afterwards.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r * n + col];
      for (std::size_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[col * n + j];
        inv[r * n + j] -= f * inv[col * n + j];
      }
    }
  }
  return inv;
}

// Each vector holds one entry per element of y, indexed by t; log_likelihood sums terms from
// observed entries only.
struct Reference {
  std::vector<std::vector<double>> predicted_means, filtered_means, smoothed_means;
  std::vector<Mat> predicted_covs, filtered_covs, smoothed_covs;
  double log_likelihood = 0.0;
};

// Covariance-form filter (P = T P T' + Q; K = P z / f; P -= K f K') and RTS smoother on the engine's time
// convention: entry t refers to the state observed by y(t).
inline Reference reference_smoother(const ss::LinearGaussianStateSpace& model, const std::vector<double>& y) {
  const std::size_t n = model.dimension;
  const Mat& t_mat = model.transition;
  const Mat tt = transpose(t_mat, n);
  Reference ref;
  std::vector<double> m = model.initial_mean;
  Mat p = model.initial_covariance;
  // The prediction comes first, so even entry 0 applies one transition: its predicted mean is T
  // times the initial mean, and its predicted covariance is T P0 T' + Q.
  for (std::size_t t = 0; t < y.size(); ++t) {
    std::vector<double> a(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) a[i] += t_mat[i * n + j] * m[j];
    Mat pp = mul(mul(t_mat, p, n), tt, n);
    for (std::size_t e = 0; e < n * n; ++e) pp[e] += model.process_covariance[e];
    ref.predicted_means.push_back(a);
    ref.predicted_covs.push_back(pp);
    m = a;
    p = pp;
    // On a missing value the filtered mean and covariance stay equal to the predicted ones and no
    // likelihood term is added.
    if (!std::isnan(y[t])) {
      const auto z = model.observation_row(t);
      const double h = model.observation_variance_at(t);
      std::vector<double> pz(n, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) pz[i] += pp[i * n + j] * z[j];
      // f = z' P z + h is the innovation variance and fitted = z' a the predicted observation; the
      // observation is scalar, so the gain needs no matrix inverse.
      double f = h, fitted = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        f += z[i] * pz[i];
        fitted += z[i] * a[i];
      }
      const double v = y[t] - fitted;
      // Gain K = P z / f applied to the innovation v.
      for (std::size_t i = 0; i < n; ++i) m[i] = a[i] + pz[i] / f * v;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) p[i * n + j] = pp[i * n + j] - pz[i] * pz[j] / f;
      // Gaussian log density of v with variance f; for f = 1 and v = 0 the term is -0.5 log(2 pi),
      // about -0.919.
      ref.log_likelihood += -0.5 * (std::log(2.0 * std::numbers::pi) + std::log(f) + v * v / f);
    }
    ref.filtered_means.push_back(m);
    ref.filtered_covs.push_back(p);
  }
  // The last filtered entry is already the smoothed one, so the backward pass starts from copies
  // and only rewrites earlier entries.
  ref.smoothed_means = ref.filtered_means;
  ref.smoothed_covs = ref.filtered_covs;
  // Runs t from y.size()-1 down to 1 and updates entry t-1 from entry t; with zero or one
  // observation the loop body never runs.
  for (std::size_t t = y.size(); t-- > 1;) {
    // J = P_f(t-1) T' P_p(t)^-1
    const Mat j = mul(mul(ref.filtered_covs[t - 1], tt, n), inverse(ref.predicted_covs[t], n), n);
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = ref.smoothed_means[t][i] - ref.predicted_means[t][i];
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k) ref.smoothed_means[t - 1][i] += j[i * n + k] * d[k];
    Mat diff(n * n);
    for (std::size_t e = 0; e < n * n; ++e) diff[e] = ref.smoothed_covs[t][e] - ref.predicted_covs[t][e];
    // Covariance correction J (Ps(t) - Pp(t)) J', added onto the filtered covariance of t-1.
    const Mat corr = mul(mul(j, diff, n), transpose(j, n), n);
    for (std::size_t e = 0; e < n * n; ++e) ref.smoothed_covs[t - 1][e] += corr[e];
  }
  return ref;
}

// ---- models and series --------------------------------------------------------------------------------

inline ss::LinearGaussianStateSpace local_level_model() {
  return *ss::LinearGaussianStateSpace::local_level(0.5, 1.2, 3.0, 10.0);
}

// Local linear trend plus dummy seasonality of period 12, written out as matrices: 13 states
// (level, trend, s1 .. s11).
inline ss::LinearGaussianStateSpace trend_seasonal_model(double level_var = 0.05, double trend_var = 0.001,
                                                         double season_var = 0.02, double obs_var = 1.0,
                                                         double initial_var = 10.0) {
  // State order: 0 level, 1 trend, 2 current seasonal effect, 3 to 12 the previous eleven seasonal
  // effects.
  const std::size_t n = 13;
  Mat t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0);
  // Level(t+1) = level + trend, trend(t+1) = trend.
  t[0] = 1.0;
  t[1] = 1.0;
  t[n + 1] = 1.0;
  // New seasonal = -(s1 + ... + s11), so twelve consecutive effects sum to zero apart from the
  // noise.
  for (std::size_t j = 2; j < n; ++j) t[2 * n + j] = -1.0;
  // Subdiagonal ones shift each lagged seasonal down one place, dropping the oldest.
  for (std::size_t i = 3; i < n; ++i) t[i * n + i - 1] = 1.0;
  std::vector<double> z(n, 0.0);
  // The observation reads level plus current seasonal effect.
  z[0] = 1.0;
  z[2] = 1.0;
  // Noise enters only the level, the trend and the new seasonal effect; the lagged states carry
  // none.
  q[0] = level_var;
  q[n + 1] = trend_var;
  q[2 * n + 2] = season_var;
  std::vector<double> a0(n, 0.0);
  a0[0] = 10.0;
  a0[1] = 0.1;
  for (std::size_t i = 0; i < n; ++i) p0[i * n + i] = initial_var;
  return *ss::LinearGaussianStateSpace::create(n, t, z, q, a0, p0, obs_var);
}

// Arguments follow the create order used above: dimension, transition, observation row, process
// covariance, initial mean, initial covariance, observation variance.
inline ss::LinearGaussianStateSpace ar2_model() {
  // Companion form of y(t) = 0.6 y(t-1) + 0.25 y(t-2) + e(t), observed with noise; correlated prior.
  return *ss::LinearGaussianStateSpace::create(2, {0.6, 0.25, 1.0, 0.0}, {1.0, 0.0}, {0.8, 0.0, 0.0, 0.0},
                                                {0.5, -0.2}, {2.0, 0.9, 0.9, 1.5}, 0.3);
}

// y simulated from the model itself (fixed seed), with every `gap`-th value missing (0: none).
inline std::vector<double> simulate_series(const ss::LinearGaussianStateSpace& model, std::size_t length,
                                           std::uint64_t seed, std::size_t gap) {
  zorvik_platform::random::ChaCha8 rng(seed);
  const std::size_t n = model.dimension;
  // The path starts at the initial mean rather than at a draw from the prior covariance.
  std::vector<double> x = model.initial_mean;
  // root multiplies the standard normal vector e to supply the process noise of each step.
  const auto root = *ss::positive_semidefinite_factor(model.process_covariance, n);
  std::vector<double> y(length);
  // As in the reference filter, the transition is applied before the first observation, so y[0]
  // observes the state after one step.
  for (std::size_t t = 0; t < length; ++t) {
    std::vector<double> e(n), next(n, 0.0);
    for (auto& v : e) v = zorvik_platform::random::standard_normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) next[i] += model.transition[i * n + j] * x[j] + root[i * n + j] * e[j];
    }
    x = next;
    const auto z = model.observation_row(t);
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += z[i] * x[i];
    y[t] = mean + std::sqrt(model.observation_variance_at(t)) * zorvik_platform::random::standard_normal(rng);
    // Example: gap 5 blanks t = 4, 9, 14, and so on; the normal draws are still taken, so the
    // remaining values do not depend on gap.
    if (gap != 0 && t % gap == gap - 1) y[t] = kNaN;
  }
  return y;
}

}  // namespace ss_test
