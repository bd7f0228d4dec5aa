/*
 * Builds and applies the block-structured metric used by the kernels. A MassMatrix is a list of
 * blocks over coordinate ranges, each one scalar, diagonal or dense; a dense block stores a
 * row-major lower factor L that is applied as L·Lᵀ, and the other kinds store per-coordinate
 * values that multiply the momentum. MassMatrixAccumulator keeps running means and moments of
 * warm-up positions per block. finalize turns them into a regularised metric: dense blocks also
 * estimate lag-1 autocorrelation and, when chosen automatically, fall back to diagonal unless a
 * condition-number test favours them. cholesky_lower_in_place and dense_beats_diagonal support
 * that step.
 */
#include "core/sampling/mass_matrix.hpp"

#include <algorithm>
#include <limits>

namespace zorvik_core::mass_matrix {

// "diag" and "diagonal" both map to Diag; any other text yields an error naming it.
std::expected<MetricKind, std::string> parse_metric_kind(std::string_view text) {
  if (text == "auto") return MetricKind::Auto;
  if (text == "diag" || text == "diagonal") return MetricKind::Diag;
  if (text == "dense") return MetricKind::Dense;
  std::string msg = "metric must be 'auto', 'diag' or 'dense', not '";
  msg.append(text);
  msg += "'";
  return std::unexpected(std::move(msg));
}

// One-coordinate spans become Scalar blocks and longer ones Diagonal blocks, all set to 1; no
// dense block is made here.
MassMatrix MassMatrix::identity(std::span<const BlockSpan> spans, std::uint64_t dim) {
  MassMatrix m;
  m.dim = dim;
  m.blocks.reserve(spans.size());
  for (const BlockSpan& s : spans) {
    MassBlock b;
    b.start = s.start;
    b.size = s.len;
    b.kind = s.len == 1 ? BlockKind::Scalar : BlockKind::Diagonal;
    b.values.assign(s.len, 1.0);
    m.blocks.push_back(std::move(b));
  }
  return m;
}

namespace {

// t = Lᵀ·p for a dense factor. Rows are walked in order so that each t_i still sums its terms in increasing
// row order, as the column-wise formula would, while reading L contiguously.
inline void lower_transpose_times(const double* l, std::size_t n, const double* p, double* t) {
  // t is accumulated into, so it is cleared first.
  for (std::size_t i = 0; i < n; ++i) t[i] = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double pj = p[j];
    const double* row = l + j * n;
    for (std::size_t i = 0; i <= j; ++i) t[i] += row[i] * pj;
  }
}

}  // namespace

// Computes v = M⁻¹·p block by block; a dense block uses v = L·(Lᵀ·p). Coordinates outside every
// block are not written.
void MassMatrix::velocity_into(std::span<const double> p, std::span<double> v, std::span<double> scratch) const {
  for (const MassBlock& b : blocks) {
    const std::size_t s = b.start;
    switch (b.kind) {
      case BlockKind::Scalar:
        v[s] = p[s] * b.values[0];
        break;
      case BlockKind::Diagonal: {
        const double* d = b.values.data();
        for (std::size_t i = 0; i < b.size; ++i) v[s + i] = d[i] * p[s + i];
        break;
      }
      case BlockKind::Dense: {
        const std::size_t n = b.size;
        const double* l = b.values.data();
        // The intermediate goes into scratch at the block's own offset, so scratch must span the
        // full dimension and blocks never share space.
        double* t = scratch.data() + s;
        lower_transpose_times(l, n, p.data() + s, t);
        for (std::size_t j = 0; j < n; ++j) {
          const double* row = l + j * n;
          double acc = 0.0;
          for (std::size_t k = 0; k <= j; ++k) acc += row[k] * t[k];
          v[s + j] = acc;
        }
        break;
      }
    }
  }
}

// K = ½·pᵀ·M⁻¹·p per block, a dense block as ½·|Lᵀ·p|². Example: a scalar value of 4 with p = 1
// gives 2.
double MassMatrix::kinetic_energy(std::span<const double> p, std::span<double> scratch) const {
  double total = 0.0;
  for (const MassBlock& b : blocks) {
    const std::size_t s = b.start;
    switch (b.kind) {
      case BlockKind::Scalar:
        total += 0.5 * (p[s] * p[s]) * b.values[0];
        break;
      case BlockKind::Diagonal: {
        // The block's own sum first, then added to the total, as for a dense block.
        const double* d = b.values.data();
        double sum = 0.0;
        for (std::size_t i = 0; i < b.size; ++i) sum += 0.5 * (p[s + i] * p[s + i]) * d[i];
        total += sum;
        break;
      }
      case BlockKind::Dense: {
        const std::size_t n = b.size;
        double* t = scratch.data() + s;
        lower_transpose_times(b.values.data(), n, p.data() + s, t);
        double sq = 0.0;
        for (std::size_t i = 0; i < n; ++i) sq += t[i] * t[i];
        total += 0.5 * sq;
        break;
      }
    }
  }
  return total;
}

// The trajectory is turning when the span vector d = plus − minus has a negative dot product with
// either end's momentum. Only coordinates inside blocks count, and the block values are not
// applied.
bool MassMatrix::uturn(std::span<const double> minus_position, std::span<const double> minus_momentum,
                       std::span<const double> plus_position, std::span<const double> plus_momentum) const {
  double a = 0.0;
  double b = 0.0;
  for (const MassBlock& blk : blocks) {
    const std::size_t end = blk.start + blk.size;
    for (std::size_t i = blk.start; i < end; ++i) {
      const double d = plus_position[i] - minus_position[i];
      a += d * plus_momentum[i];
      b += d * minus_momentum[i];
    }
  }
  return a < 0.0 || b < 0.0;
}

// A length-1 span is Scalar. A length from 2 to max_dense_block is Dense when Dense is requested,
// or under Auto when the window is at least twice the length; Auto blocks are flagged for the
// later test. Everything else is Diagonal. Example: Auto with length 4 gives 7/2 = 3 < 4, so
// Diagonal, for window 7, and Dense for window 8.
MassMatrixAccumulator MassMatrixAccumulator::for_window(std::span<const BlockSpan> spans, MetricKind metric,
                                                        std::uint64_t window_length) {
  MassMatrixAccumulator acc;
  acc.blocks.reserve(spans.size());
  for (const BlockSpan& s : spans) {
    AccumulatorBlock b;
    b.start = s.start;
    b.size = s.len;
    const bool dense_size = s.len >= 2 && s.len <= max_dense_block;
    if (s.len == 1) {
      b.kind = AccumulatorKind::Scalar;
    } else if (dense_size && metric == MetricKind::Dense) {
      b.kind = AccumulatorKind::Dense;
    } else if (dense_size && metric == MetricKind::Auto && window_length / 2 >= s.len) {
      // window ≥ 2·size, written so that it cannot overflow.
      b.kind = AccumulatorKind::Dense;
      b.auto_flag = true;
    } else {
      b.kind = AccumulatorKind::Diagonal;
    }
    const std::size_t n = s.len;
    b.mean.assign(n, 0.0);
    // Dense blocks need the comoment matrix and lag buffers; the other kinds need only m2.
    if (b.kind == AccumulatorKind::Dense) {
      b.comoment.assign(n * n, 0.0);
      b.delta.assign(n, 0.0);
      b.first.assign(n, 0.0);
      b.lag_diff.assign(n, 0.0);
      b.lag_sum.assign(n, 0.0);
    } else {
      b.m2.assign(n, 0.0);
    }
    acc.blocks.push_back(std::move(b));
  }
  return acc;
}

// Welford updates. Non-dense blocks track the mean and m2, the sum of squared deviations. Dense
// blocks save their first position as a reference, accumulate lag_sum for the lag-1
// autocorrelation, and add to the lower-triangle comoment using delta from the old mean times the
// deviation from the new mean.
void MassMatrixAccumulator::update(std::span<const double> position) {
  for (AccumulatorBlock& b : blocks) {
    const double* x = position.data() + b.start;
    const std::size_t n = b.size;
    if (b.kind != AccumulatorKind::Dense) {
      b.count += 1;
      const double cnt = static_cast<double>(b.count);
      for (std::size_t i = 0; i < n; ++i) {
        const double old = b.mean[i];
        b.mean[i] = old + (x[i] - old) / cnt;
        b.m2[i] += (x[i] - b.mean[i]) * (x[i] - old);
      }
      continue;
    }
    const std::uint64_t c = b.count;
    if (c == 0) {
      for (std::size_t i = 0; i < n; ++i) b.first[i] = x[i];
    } else {
      // lag_sum must use the previous lag_diff, so it is updated before lag_diff is overwritten
      // below.
      for (std::size_t i = 0; i < n; ++i) b.lag_sum[i] += (x[i] - b.first[i]) * b.lag_diff[i];
    }
    for (std::size_t i = 0; i < n; ++i) b.lag_diff[i] = x[i] - b.first[i];
    b.count = c + 1;
    const double cnt = static_cast<double>(b.count);
    for (std::size_t i = 0; i < n; ++i) {
      b.delta[i] = x[i] - b.mean[i];
      b.mean[i] += b.delta[i] / cnt;
    }
    for (std::size_t l = 0; l < n; ++l) {
      double* row = b.comoment.data() + l * n;
      const double dl = b.delta[l];
      // Only the lower triangle k ≤ l is kept; finalize_dense mirrors it.
      for (std::size_t k = 0; k <= l; ++k) row[k] += (x[k] - b.mean[k]) * dl;
    }
  }
}

namespace {

// max(n/(n + 5)·s² + 5/(n + 5)·0.001, 1e-12), NaN → 1e-12.
inline double regularised_variance(double n, double s2) {
  // Shrinks toward 0.001 with weight 5/(n + 5); for example n = 20 and s2 = 1 give 0.8 + 0.0002 =
  // 0.8002.
  const double v = (n / (n + 5.0)) * s2 + (5.0 / (n + 5.0)) * 0.001;
  if (std::isnan(v)) return 1e-12;
  return v < 1e-12 ? 1e-12 : v;
}

MassBlock diagonal_from_covariance(const AccumulatorBlock& a, const std::vector<double>& cov, double n) {
  MassBlock b;
  b.kind = BlockKind::Diagonal;
  b.start = a.start;
  b.size = a.size;
  b.values.resize(a.size);
  // Keeps only the diagonal of the covariance and drops the correlations.
  for (std::size_t j = 0; j < a.size; ++j) b.values[j] = regularised_variance(n, cov[j * a.size + j]);
  return b;
}

MassBlock finalize_dense(const AccumulatorBlock& a) {
  const std::size_t d = a.size;
  MassBlock out;
  out.start = a.start;
  out.size = a.size;
  const std::uint64_t count = a.count;
  // With fewer than two draws no covariance exists, so the block gets unit values as a Scalar or
  // Diagonal block.
  if (count < 2) {
    out.kind = d == 1 ? BlockKind::Scalar : BlockKind::Diagonal;
    out.values.assign(d, 1.0);
    return out;
  }
  const double n = static_cast<double>(count);
  // Sample covariance with divisor n − 1, mirrored from the lower triangle.
  const double inv = 1.0 / (n - 1.0);
  std::vector<double> cov(d * d);
  for (std::size_t l = 0; l < d; ++l) {
    for (std::size_t k = 0; k <= l; ++k) {
      const double v = a.comoment[l * d + k] * inv;
      cov[l * d + k] = v;
      cov[k * d + l] = v;
    }
  }

  // Lag-1 autocorrelation, averaged over coordinates with a usable variance.
  double rho_sum = 0.0;
  std::uint64_t rho_count = 0;
  for (std::size_t j = 0; j < d; ++j) {
    const double var = cov[j * d + j];
    if (!(std::isfinite(var) && var > 0.0)) continue;
    const double shift = a.mean[j] - a.first[j];
    // lag_sum/(n − 1) is the mean product of consecutive deviations from the first draw;
    // subtracting shift² centres it approximately, and dividing by var gives a correlation,
    // clamped to [−1, 1].
    double r = (a.lag_sum[j] / (n - 1.0) - shift * shift) / var;
    if (r < -1.0) r = -1.0;
    if (r > 1.0) r = 1.0;
    rho_sum += r;
    rho_count += 1;
  }
  // The average is clamped to [0, 0.95] and stays 0 when no coordinate has a usable variance.
  double rho = 0.0;
  if (rho_count > 0) {
    rho = rho_sum / static_cast<double>(rho_count);
    if (rho < 0.0) rho = 0.0;
    if (rho > 0.95) rho = 0.95;
  }

  if (a.auto_flag) {
    // Effective draws are n(1 − ρ)/(1 + ρ), and g is the dimension per effective draw. Example: n
    // = 100 and ρ = 0.5 give about 33.3, so d = 4 gives g ≈ 0.12. A NaN g, g ≥ 1 or a failed test
    // falls back to diagonal.
    const double effective = n * (1.0 - rho) / (1.0 + rho);
    const double g = static_cast<double>(d) / effective;
    if (std::isnan(g) || g >= 1.0 || !dense_beats_diagonal(cov, d, g)) return diagonal_from_covariance(a, cov, n);
  }

  // Shrink the correlations when there are few draws per coordinate.
  const double f = std::max(1.0 - n / (2.0 * static_cast<double>(d)), 0.0);
  if (f > 0.0) {
    const double keep = 1.0 - f;
    for (std::size_t l = 0; l < d; ++l)
      for (std::size_t k = 0; k < d; ++k)
        if (l != k) cov[l * d + k] *= keep;
  }
  // Same shrinkage as regularised_variance, applied to the whole matrix, with the 0.001 floor
  // added to the diagonal only.
  const double scale = n / (n + 5.0);
  const double floor = (5.0 / (n + 5.0)) * 0.001;
  for (double& v : cov) v *= scale;
  for (std::size_t j = 0; j < d; ++j) cov[j * d + j] += floor;

  // Tries the matrix unchanged, then with ever larger diagonal additions, until a factorisation
  // succeeds; if all fail, the identity factor is used.
  static constexpr double addends[] = {0.0, 1e-3, 1e-2, 1e-1, 1.0, 10.0, 100.0, 1e3, 1e4};
  std::vector<double> factor(d * d);
  bool ok = false;
  for (double add : addends) {
    factor = cov;
    if (add != 0.0)
      for (std::size_t j = 0; j < d; ++j) factor[j * d + j] += add;
    if (cholesky_lower_in_place(factor, d)) {
      ok = true;
      break;
    }
  }
  if (!ok) {
    std::fill(factor.begin(), factor.end(), 0.0);
    for (std::size_t j = 0; j < d; ++j) factor[j * d + j] = 1.0;
  }
  out.kind = BlockKind::Dense;
  out.values = std::move(factor);
  return out;
}

}  // namespace

// Non-dense blocks with no draws get 1. One draw uses s2 = 1 before regularising, giving 1/6 +
// (5/6)·0.001 ≈ 0.1675. dim is the largest block end.
MassMatrix MassMatrixAccumulator::finalize() const {
  MassMatrix m;
  m.blocks.reserve(blocks.size());
  std::uint64_t dim = 0;
  for (const AccumulatorBlock& a : blocks) {
    if (a.kind == AccumulatorKind::Dense) {
      m.blocks.push_back(finalize_dense(a));
    } else {
      MassBlock b;
      b.kind = a.kind == AccumulatorKind::Scalar ? BlockKind::Scalar : BlockKind::Diagonal;
      b.start = a.start;
      b.size = a.size;
      b.values.resize(a.size);
      const double n = static_cast<double>(a.count);
      for (std::size_t i = 0; i < a.size; ++i) {
        if (a.count == 0) {
          b.values[i] = 1.0;
        } else {
          const double s2 = a.count == 1 ? 1.0 : a.m2[i] / (n - 1.0);
          b.values[i] = regularised_variance(n, s2);
        }
      }
      m.blocks.push_back(std::move(b));
    }
    dim = std::max(dim, a.start + a.size);
  }
  m.dim = dim;
  return m;
}

// Row-major lower Cholesky factor written in place, with the upper part of each row zeroed. It
// returns false at the first non-finite or non-positive pivot and leaves the input partly
// overwritten, so callers factor a copy.
bool cholesky_lower_in_place(std::span<double> a, std::uint64_t n_) {
  const std::size_t n = n_;
  for (std::size_t i = 0; i < n; ++i) {
    double* ri = a.data() + i * n;
    for (std::size_t k = 0; k <= i; ++k) {
      const double* rk = a.data() + k * n;
      double sum = 0.0;
      for (std::size_t l = 0; l < k; ++l) sum += ri[l] * rk[l];
      const double s = ri[k] - sum;
      if (k == i) {
        if (!(std::isfinite(s) && s > 0.0)) return false;
        ri[i] = std::sqrt(s);
      } else {
        ri[k] = s / rk[k];
      }
    }
    for (std::size_t k = i + 1; k < n; ++k) ri[k] = 0.0;
  }
  return true;
}

namespace {

// Divides v by its Euclidean norm when that norm is positive and finite.
void normalise(std::vector<double>& v) {
  // Leaves v unchanged when the norm is zero or not finite.
  double sq = 0.0;
  for (double x : v) sq += x * x;
  const double norm = std::sqrt(sq);
  if (norm > 0.0 && std::isfinite(norm))
    for (double& x : v) x /= norm;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

// Rescales cov to the correlation matrix R and needs its Cholesky factor. It estimates R's largest
// eigenvalue and that of R⁻¹ with 100 iterations each, and their product is the condition number
// κ. Dense wins when κ > 8·((1 + √g)/(1 − √g))²; for example g = 0.04 gives a threshold of 18. A
// zero, negative or non-finite variance makes scale non-finite and returns false.
bool dense_beats_diagonal(std::span<const double> cov, std::uint64_t d_, double g) {
  const std::size_t d = d_;
  std::vector<double> scale(d);
  for (std::size_t j = 0; j < d; ++j) {
    scale[j] = 1.0 / std::sqrt(cov[j * d + j]);
    if (!std::isfinite(scale[j])) return false;
  }
  std::vector<double> corr(d * d);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) corr[i * d + j] = (cov[i * d + j] * scale[i]) * scale[j];
  std::vector<double> factor = corr;
  if (!cholesky_lower_in_place(factor, d)) return false;

  std::vector<double> start(d);
  // A fixed start vector with entries from 1 up to just under 2 makes the estimate deterministic.
  for (std::size_t k = 0; k < d; ++k) start[k] = 1.0 + static_cast<double>(k) / static_cast<double>(d);

  // Largest eigenvalue of R by power iteration.
  std::vector<double> v = start;
  std::vector<double> y(d);
  double lambda_max = 0.0;
  for (int it = 0; it < 100; ++it) {
    normalise(v);
    for (std::size_t i = 0; i < d; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < d; ++j) s += corr[i * d + j] * v[j];
      y[i] = s;
    }
    // With v normalised, v·(R·v) is the Rayleigh quotient.
    lambda_max = dot(v, y);
    v.swap(y);
  }

  // Largest eigenvalue of R⁻¹ by inverse iteration through the factor.
  v = start;
  double mu = 0.0;
  for (int it = 0; it < 100; ++it) {
    normalise(v);
    for (std::size_t i = 0; i < d; ++i) {  // L·u = v
      double s = 0.0;
      for (std::size_t j = 0; j < i; ++j) s += factor[i * d + j] * y[j];
      y[i] = (v[i] - s) / factor[i * d + i];
    }
    for (std::size_t i = d; i-- > 0;) {  // Lᵀ·w = u
      double s = 0.0;
      for (std::size_t j = i + 1; j < d; ++j) s += factor[j * d + i] * y[j];
      y[i] = (y[i] - s) / factor[i * d + i];
    }
    mu = dot(v, y);
    v.swap(y);
  }

  // κ = λmax(R)·λmax(R⁻¹); a non-finite value never selects dense.
  const double kappa = lambda_max * mu;
  const double rg = std::sqrt(g);
  const double ratio = (1.0 + rg) / (1.0 - rg);
  const double threshold = 8.0 * (ratio * ratio);
  return std::isfinite(kappa) && kappa > threshold;
}

}  // namespace zorvik_core::mass_matrix
