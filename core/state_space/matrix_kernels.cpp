#include "core/state_space/matrix_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

// Run-time dispatch as in platform/linalg: the lanes are independent sums, so the instruction set changes
// how many lanes one instruction handles, never the arithmetic.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVIK_SS_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
#define ZORVIK_SS_DISPATCH
#endif
#define ZORVIK_SS_INLINE inline __attribute__((always_inline))

#pragma GCC diagnostic ignored "-Wpsabi"
// The padded local buffers below are written before they are read; g++ 12 cannot see it through the
// run-time lane counts.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zorvik_core::state_space::kernels {

namespace {

constexpr std::size_t kLanes = 4;
typedef double Vec __attribute__((vector_size(kLanes * sizeof(double))));

ZORVIK_SS_INLINE Vec load(const double* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
ZORVIK_SS_INLINE void store(double* p, Vec v) { std::memcpy(p, &v, sizeof v); }
ZORVIK_SS_INLINE Vec splat(double x) { return Vec{x, x, x, x}; }

// n rounded up to whole vectors.
std::size_t padded(std::size_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// A kernel call of at least 2^20 operations (a model of hundreds or thousands of states) polls the token
// every row or Gram-Schmidt step; the per-time calls of a few-dozen-state model never look it up.
CancelPoll poll_if_large(std::size_t operations) { return CancelPoll(operations >= (std::size_t{1} << 20)); }

struct Segments {
  const std::uint32_t* begin;
  const std::uint32_t* end;
  const unsigned char* gap_before;
  std::size_t count;
  bool gap_after;
};

// The three sweeps of one Gram-Schmidt step over a group of NB row blocks (4 rows each) of the column-stored
// working matrix x (row stride `stride` per column):
//   kDot:      acc = sum_j x(j) b(j)
//   kAxpyDot:  x(j) -= c b(j), then acc = sum_j x(j) b(j) over the updated values
//   kAxpyNorm: x(j) -= c b(j), then acc = sum_j x(j)^2 over the updated values
//   kNorm:     acc = sum_j x(j)^2
// Every sum starts at -0.0 and runs over the columns in order; a run of +0 columns adds +0 once.
enum class Sweep { kDot, kAxpyDot, kAxpyNorm, kNorm };

// One sweep over a group of NB row blocks with the accumulators (and the factors c) in registers.
template <Sweep S, int NB>
ZORVIK_SS_INLINE void accumulate(double* x, std::size_t stride, const double* b, const Segments& seg, const Vec* cv,
                                 Vec* acc) {
#pragma GCC unroll 4
  for (int v = 0; v < NB; ++v) acc[v] = splat(-0.0);
  for (std::size_t s = 0; s < seg.count; ++s) {
    if (seg.gap_before[s]) {
#pragma GCC unroll 4
      for (int v = 0; v < NB; ++v) acc[v] += splat(0.0);
    }
    const std::uint32_t end = seg.end[s];
    for (std::uint32_t j = seg.begin[s]; j < end; ++j) {
      [[maybe_unused]] const Vec bj = S == Sweep::kNorm ? Vec{} : splat(b[j]);
      double* col = x + j * stride;
#pragma GCC unroll 4
      for (int v = 0; v < NB; ++v) {
        Vec xv = load(col + v * kLanes);
        if constexpr (S == Sweep::kDot) {
          acc[v] += xv * bj;
        } else if constexpr (S == Sweep::kNorm) {
          acc[v] += xv * xv;
        } else {
          xv = xv - cv[v] * bj;
          store(col + v * kLanes, xv);
          if constexpr (S == Sweep::kAxpyDot) {
            acc[v] += xv * bj;
          } else {
            acc[v] += xv * xv;
          }
        }
      }
    }
  }
  if (seg.gap_after) {
#pragma GCC unroll 4
    for (int v = 0; v < NB; ++v) acc[v] += splat(0.0);
  }
}

// Squared norms of the rows in a group.
template <int NB>
ZORVIK_SS_INLINE void norms_group(double* x, std::size_t stride, const Segments& seg, double* norm_sq) {
  Vec acc[NB];
  accumulate<Sweep::kNorm, NB>(x, stride, nullptr, seg, nullptr, acc);
#pragma GCC unroll 4
  for (int v = 0; v < NB; ++v) store(norm_sq + v * kLanes, acc[v]);
}

// One Gram-Schmidt step on a group: c1 = x.b; x -= c1 b; c2 = x.b; x -= c2 b; the new squared norms.
// The last step needs neither the updated rows nor their norms.
template <int NB>
ZORVIK_SS_INLINE void step_group(double* x, std::size_t stride, const double* b, const Segments& seg, bool last,
                                 double* c1, double* c2, double* norm_sq) {
  Vec first[NB];
  Vec second[NB];
  Vec norms[NB];
  accumulate<Sweep::kDot, NB>(x, stride, b, seg, nullptr, first);
  accumulate<Sweep::kAxpyDot, NB>(x, stride, b, seg, first, second);
  if (!last) accumulate<Sweep::kAxpyNorm, NB>(x, stride, b, seg, second, norms);
#pragma GCC unroll 4
  for (int v = 0; v < NB; ++v) {
    store(c1 + v * kLanes, first[v]);
    store(c2 + v * kLanes, second[v]);
    if (!last) store(norm_sq + v * kLanes, norms[v]);
  }
}

// The groups of rows are independent of one another within a step.
ZORVIK_SS_INLINE void norms(double* x, std::size_t blocks, std::size_t stride, const Segments& seg, double* norm_sq) {
  for (std::size_t g = 0; g < blocks; g += 4) {
    const std::size_t o = g * kLanes;
    switch (std::min<std::size_t>(blocks - g, 4)) {
      case 4: norms_group<4>(x + o, stride, seg, norm_sq + o); break;
      case 3: norms_group<3>(x + o, stride, seg, norm_sq + o); break;
      case 2: norms_group<2>(x + o, stride, seg, norm_sq + o); break;
      default: norms_group<1>(x + o, stride, seg, norm_sq + o); break;
    }
  }
}

ZORVIK_SS_INLINE void step(double* x, std::size_t blocks, std::size_t stride, const double* b, const Segments& seg,
                           bool last, double* c1, double* c2, double* norm_sq) {
  for (std::size_t g = 0; g < blocks; g += 4) {
    const std::size_t o = g * kLanes;
    switch (std::min<std::size_t>(blocks - g, 4)) {
      case 4: step_group<4>(x + o, stride, b, seg, last, c1 + o, c2 + o, norm_sq + o); break;
      case 3: step_group<3>(x + o, stride, b, seg, last, c1 + o, c2 + o, norm_sq + o); break;
      case 2: step_group<2>(x + o, stride, b, seg, last, c1 + o, c2 + o, norm_sq + o); break;
      default: step_group<1>(x + o, stride, b, seg, last, c1 + o, c2 + o, norm_sq + o); break;
    }
  }
}

struct OrthoBuffers {
  double* x;
  double* scale;    // s(r) of the row in each lane
  double* c1;
  double* c2;
  double* norm_sq;
  double* b;
  double* column;   // the pivot column gathered
  std::size_t* row;  // original row index of each lane
};

// The Gram-Schmidt steps on the prepared working matrix; returns the rank. Active rows occupy lanes
// 0 .. count-1: a pivot's lane is refilled by the last active row, and ties are settled on original indices,
// so the lane order never shows in the results. Every step polls `cancel`.
ZORVIK_SS_DISPATCH
std::size_t gram_schmidt(const OrthoBuffers& w, const Segments& seg, std::size_t m, std::size_t k,
                         const std::size_t* cols, std::size_t active_cols, std::size_t stride, double tol,
                         double* coefficients, double* basis, std::size_t* pivots, const CancelPoll& cancel) {
  std::size_t count = m;
  norms(w.x, (count + kLanes - 1) / kLanes, stride, seg, w.norm_sq);
  std::size_t i = 0;
  for (; i < m; ++i) {
    cancel.poll();
    // The largest norm, ties to the later row. sqrt is monotone, so only rows whose squared norm is within a
    // hair of the largest can share its root; those few are compared on the root itself.
    double top = w.norm_sq[0];
    for (std::size_t p = 1; p < count; ++p) top = std::max(top, w.norm_sq[p]);
    const double nu = std::sqrt(top);
    const double near = top * (1.0 - 0x1.0p-40);
    std::size_t lane = count;
    for (std::size_t p = 0; p < count; ++p) {
      const double v = w.norm_sq[p];
      if (v == top || (v >= near && std::sqrt(v) == nu)) {
        if (lane == count || w.row[p] > w.row[lane]) lane = p;
      }
    }
    if (nu <= tol) break;
    for (std::size_t j = 0; j < active_cols; ++j) w.column[j] = w.x[j * stride + lane];
    for (std::size_t j = 0; j < active_cols; ++j) w.b[j] = w.column[j] / nu;
    if (basis != nullptr) {
      double* out = basis + i * k;
      for (std::size_t j = 0; j < active_cols; ++j) out[cols[j]] = w.b[j];
    }
    pivots[i] = w.row[lane];
    const std::size_t blocks = (count + kLanes - 1) / kLanes;
    step(w.x, blocks, stride, w.b, seg, count == 1, w.c1, w.c2, w.norm_sq);
    for (std::size_t p = 0; p < count; ++p) coefficients[w.row[p] * m + i] = (w.c1[p] + w.c2[p]) * w.scale[p];
    const std::size_t last = count - 1;
    if (lane != last) {
      for (std::size_t j = 0; j < active_cols; ++j) w.x[j * stride + lane] = w.x[j * stride + last];
      w.norm_sq[lane] = w.norm_sq[last];
      w.scale[lane] = w.scale[last];
      w.row[lane] = w.row[last];
    }
    count = last;
  }
  return i;
}

// Row scales s(r) (largest magnitude) and, per column, the OR of the bit patterns of its entries (zero only
// for a column of +0); false at a NaN or an infinity. Done on the bit patterns: for non-negative doubles
// their order is that of the unsigned integers, so the loops vectorise without any floating-point compare.
ZORVIK_SS_DISPATCH
bool scan_rows(const double* a, std::size_t m, std::size_t k, double* scale, std::uint64_t* col_bits) {
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffULL;
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
  for (std::size_t c = 0; c < k; ++c) col_bits[c] = 0;
  std::uint64_t non_finite = 0;
  for (std::size_t r = 0; r < m; ++r) {
    const double* row = a + r * k;
    std::uint64_t top = 0;
    for (std::size_t c = 0; c < k; ++c) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(row[c]);
      const std::uint64_t mag = bits & kMagnitude;
      non_finite |= mag >= kExponent ? 1 : 0;
      top = mag > top ? mag : top;
      col_bits[c] |= bits;
    }
    scale[r] = std::bit_cast<double>(top);
  }
  return non_finite == 0;
}

// The working matrix: active column j of a (rows divided by their divisors) at x[j * stride], padding lanes 0.
// A column gathers one value from every row, so a large matrix polls the token column by column.
ZORVIK_SS_DISPATCH
void fill_columns(const double* a, std::size_t m, std::size_t k, const std::size_t* cols, std::size_t active_cols,
                  std::size_t stride, const double* divisor, double* x, const CancelPoll& cancel) {
  for (std::size_t j = 0; j < active_cols; ++j) {
    cancel.poll();
    double* col = x + j * stride;
    const double* src = a + cols[j];
    for (std::size_t r = 0; r < m; ++r) col[r] = src[r * k];
    for (std::size_t r = m; r < stride; ++r) col[r] = 0.0;
    for (std::size_t r = 0; r < stride; r += kLanes) store(col + r, load(col + r) / load(divisor + r));
  }
}

// One row: the same steps without lanes (the one-state model's pre-arrays).
bool single_row(const double* a, std::size_t k, double tol, double* coefficients, double* basis,
                std::size_t* pivots, std::size_t& rank, double* x, double* b) {
  double s = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    if (!std::isfinite(a[c])) return false;
    s = std::max(s, std::fabs(a[c]));
  }
  for (std::size_t c = 0; c < k; ++c) x[c] = s > 0.0 ? a[c] / s : a[c];
  coefficients[0] = 0.0;
  if (basis != nullptr) std::fill(basis, basis + k, 0.0);
  double norm_sq = -0.0;
  for (std::size_t c = 0; c < k; ++c) norm_sq += x[c] * x[c];
  const double nu = std::sqrt(norm_sq);
  rank = 0;
  if (nu <= tol) return true;
  for (std::size_t c = 0; c < k; ++c) b[c] = x[c] / nu;
  double c1 = -0.0;
  for (std::size_t c = 0; c < k; ++c) c1 += x[c] * b[c];
  double c2 = -0.0;
  for (std::size_t c = 0; c < k; ++c) {
    x[c] = x[c] - c1 * b[c];
    c2 += x[c] * b[c];
  }
  coefficients[0] = (c1 + c2) * s;
  if (basis != nullptr) std::copy(b, b + k, basis);
  pivots[0] = 0;
  rank = 1;
  return true;
}

}  // namespace

void OrthogonalRows::reserve(std::size_t m, std::size_t k) {
  const std::size_t lanes = padded(m);
  if (lanes > lanes_capacity_ || k > cols_capacity_) {
    lanes_capacity_ = std::max(lanes_capacity_, lanes);
    cols_capacity_ = std::max(cols_capacity_, k);
    x_.assign(lanes_capacity_ * cols_capacity_, 0.0);
    scale_.assign(lanes_capacity_, 0.0);
    c1_.assign(lanes_capacity_, 0.0);
    c2_.assign(lanes_capacity_, 0.0);
    norm_sq_.assign(lanes_capacity_, 0.0);
    row_.assign(lanes_capacity_, 0);
    b_.assign(cols_capacity_, 0.0);
    column_.assign(cols_capacity_, 0.0);
    col_bits_.assign(cols_capacity_, 0);
    cols_.assign(cols_capacity_, 0);
    segment_begin_.assign(cols_capacity_ + 1, 0);
    segment_end_.assign(cols_capacity_ + 1, 0);
    gap_before_.assign(cols_capacity_ + 1, 0);
  }
}

bool OrthogonalRows::run(const double* a, std::size_t m, std::size_t k, double* coefficients, double* basis,
                         std::size_t* pivots, std::size_t& rank) {
  reserve(m, k);
  const double tol = static_cast<double>(m + k) * 0x1.0p-46;
  if (m == 1) return single_row(a, k, tol, coefficients, basis, pivots, rank, x_.data(), b_.data());
  const std::size_t stride = padded(m);
  // Row scales and finiteness; which columns hold anything but +0.
  if (!scan_rows(a, m, k, scale_.data(), col_bits_.data())) return false;
  // Active columns and the runs of +0 columns before them.
  std::size_t active_cols = 0;
  std::size_t segments = 0;
  bool pending_gap = false;
  bool in_segment = false;
  for (std::size_t c = 0; c < k; ++c) {
    if (col_bits_[c] == 0) {
      pending_gap = true;
      in_segment = false;
      continue;
    }
    if (!in_segment) {
      segment_begin_[segments] = static_cast<std::uint32_t>(active_cols);
      gap_before_[segments] = pending_gap ? 1 : 0;
      ++segments;
      pending_gap = false;
      in_segment = true;
    }
    cols_[active_cols++] = c;
    segment_end_[segments - 1] = static_cast<std::uint32_t>(active_cols);
  }
  // Working matrix column by column, each row divided by its scale (rows of zeros are left as they are).
  double* divisor = c2_.data();
  for (std::size_t r = 0; r < stride; ++r) {
    divisor[r] = r < m && scale_[r] > 0.0 ? scale_[r] : 1.0;
    if (r >= m) scale_[r] = 0.0;
    row_[r] = r;
  }
  const CancelPoll cancel = poll_if_large(3 * m * m * active_cols);
  fill_columns(a, m, k, cols_.data(), active_cols, stride, divisor, x_.data(), cancel);
  std::fill(coefficients, coefficients + m * m, 0.0);
  if (basis != nullptr) std::fill(basis, basis + m * k, 0.0);
  const Segments seg{segment_begin_.data(), segment_end_.data(), gap_before_.data(), segments, pending_gap};
  const OrthoBuffers w{x_.data(), scale_.data(), c1_.data(), c2_.data(), norm_sq_.data(),
                       b_.data(), column_.data(), row_.data()};
  rank = gram_schmidt(w, seg, m, k, cols_.data(), active_cols, stride, tol, coefficients, basis, pivots, cancel);
  return true;
}

namespace {

// Writes the first n values of NB register vectors to o.
template <int NB>
ZORVIK_SS_INLINE void store_row(const Vec* acc, std::size_t n, double* o) {
  std::size_t j = 0;
#pragma GCC unroll 4
  for (int v = 0; v < NB; ++v) {
    if (j + kLanes <= n) {
      store(o + j, acc[v]);
    } else {
      double tail[kLanes];
      store(tail, acc[v]);
      for (std::size_t e = 0; j + e < n; ++e) o[j + e] = tail[e];
    }
    j += kLanes;
  }
}

// Output rows i .. i+R-1 of combine_rows, their sums interleaved: each sum is a chain of dependent additions,
// so running R of them side by side hides the latency (each keeps its own order of operations).
template <int NB, int R>
ZORVIK_SS_INLINE void combine_block(const double* f, std::size_t f_stride, const double* rows, std::size_t stride,
                                    std::size_t n, std::size_t k, double start, double* out, std::size_t out_stride,
                                    std::size_t i) {
  Vec acc[R][NB];
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) {
#pragma GCC unroll 4
    for (int v = 0; v < NB; ++v) acc[q][v] = splat(start);
  }
  for (std::size_t l = 0; l < k; ++l) {
    const double* r = rows + l * stride;
    Vec row[NB];
#pragma GCC unroll 4
    for (int v = 0; v < NB; ++v) row[v] = load(r + v * kLanes);
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) {
      const Vec c = splat(f[(i + q) * f_stride + l]);
#pragma GCC unroll 4
      for (int v = 0; v < NB; ++v) acc[q][v] += c * row[v];
    }
  }
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) store_row<NB>(acc[q], n, out + (i + q) * out_stride);
}

// out(i, .) = start + sum_l f(i, l) * rows(l, .) over l = 0 .. k-1 in order, for an output row of n <= 4 NB
// values kept in NB registers; rows(l, .) is padded to NB lanes-vectors (stride `stride`), f(i, l) at
// f[i * f_stride + l]. Two output rows at a time.
template <int NB>
ZORVIK_SS_INLINE void combine_rows(const double* f, std::size_t f_stride, const double* rows, std::size_t stride,
                                   std::size_t n, std::size_t k, double start, double* out, std::size_t out_stride,
                                   std::size_t out_rows) {
  std::size_t i = 0;
  for (; i + 2 <= out_rows; i += 2) combine_block<NB, 2>(f, f_stride, rows, stride, n, k, start, out, out_stride, i);
  if (i < out_rows) combine_block<NB, 1>(f, f_stride, rows, stride, n, k, start, out, out_stride, i);
}

// The same for any n, through memory.
void combine_rows_any(const double* f, std::size_t f_stride, const double* rows, std::size_t stride, std::size_t n,
                      std::size_t k, double start, double* out, std::size_t out_stride, std::size_t out_rows) {
  const CancelPoll cancel = poll_if_large(out_rows * n * k);
  for (std::size_t i = 0; i < out_rows; ++i) {
    cancel.poll();
    double* o = out + i * out_stride;
    for (std::size_t j = 0; j < n; ++j) o[j] = start;
    for (std::size_t l = 0; l < k; ++l) {
      const double c = f[i * f_stride + l];
      const double* r = rows + l * stride;
      for (std::size_t j = 0; j < n; ++j) o[j] += c * r[j];
    }
  }
}

// n <= 16 (callers take combine_rows_any beyond).
ZORVIK_SS_INLINE void combine(const double* f, std::size_t f_stride, const double* rows, std::size_t stride,
                              std::size_t n, std::size_t k, double start, double* out, std::size_t out_stride,
                              std::size_t out_rows) {
  switch ((n + kLanes - 1) / kLanes) {
    case 1: combine_rows<1>(f, f_stride, rows, stride, n, k, start, out, out_stride, out_rows); break;
    case 2: combine_rows<2>(f, f_stride, rows, stride, n, k, start, out, out_stride, out_rows); break;
    case 3: combine_rows<3>(f, f_stride, rows, stride, n, k, start, out, out_stride, out_rows); break;
    default: combine_rows<4>(f, f_stride, rows, stride, n, k, start, out, out_stride, out_rows); break;
  }
}

}  // namespace

// acc (NB vectors) = start - sum_l f[l * f_stride] * rows(l, .) over l in [l0, l1) in order, then divided by
// `divisor` when given; the result stored to out (NB vectors).
template <int NB>
ZORVIK_SS_INLINE void subtract_rows(const double* start, const double* f, std::size_t f_stride, const double* rows,
                                    std::size_t stride, std::size_t l0, std::size_t l1, const double* divisor,
                                    double* out) {
  Vec acc[NB];
#pragma GCC unroll 8
  for (int v = 0; v < NB; ++v) acc[v] = load(start + v * kLanes);
  for (std::size_t l = l0; l < l1; ++l) {
    const Vec c = splat(f[l * f_stride]);
    const double* r = rows + l * stride;
#pragma GCC unroll 8
    for (int v = 0; v < NB; ++v) acc[v] = acc[v] - c * load(r + v * kLanes);
  }
  if (divisor != nullptr) {
    const Vec d = splat(*divisor);
#pragma GCC unroll 8
    for (int v = 0; v < NB; ++v) acc[v] = acc[v] / d;
  }
#pragma GCC unroll 8
  for (int v = 0; v < NB; ++v) store(out + v * kLanes, acc[v]);
}

// Two rows of subtract_rows (without divisor) side by side: starts s0, s1, factors f0, f1 (stride 1).
template <int NB>
ZORVIK_SS_INLINE void subtract_two_rows(const double* s0, const double* s1, const double* f0, const double* f1,
                                        const double* rows, std::size_t stride, std::size_t l1, double* out0,
                                        double* out1) {
  Vec a0[NB];
  Vec a1[NB];
#pragma GCC unroll 8
  for (int v = 0; v < NB; ++v) {
    a0[v] = load(s0 + v * kLanes);
    a1[v] = load(s1 + v * kLanes);
  }
  for (std::size_t l = 0; l < l1; ++l) {
    const Vec c0 = splat(f0[l]);
    const Vec c1 = splat(f1[l]);
    const double* r = rows + l * stride;
#pragma GCC unroll 8
    for (int v = 0; v < NB; ++v) {
      const Vec x = load(r + v * kLanes);
      a0[v] = a0[v] - c0 * x;
      a1[v] = a1[v] - c1 * x;
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < NB; ++v) {
    store(out0 + v * kLanes, a0[v]);
    store(out1 + v * kLanes, a1[v]);
  }
}

ZORVIK_SS_INLINE void subtract_two(std::size_t width, const double* s0, const double* s1, const double* f0,
                                   const double* f1, const double* rows, std::size_t stride, std::size_t l1,
                                   double* out0, double* out1) {
  switch ((width + kLanes - 1) / kLanes) {
    case 1: subtract_two_rows<1>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
    case 2: subtract_two_rows<2>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
    case 3: subtract_two_rows<3>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
    case 4: subtract_two_rows<4>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
    case 5: subtract_two_rows<5>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
    case 6: subtract_two_rows<6>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
    case 7: subtract_two_rows<7>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
    default: subtract_two_rows<8>(s0, s1, f0, f1, rows, stride, l1, out0, out1); break;
  }
}

ZORVIK_SS_INLINE void subtract(std::size_t width, const double* start, const double* f, std::size_t f_stride,
                               const double* rows, std::size_t stride, std::size_t l0, std::size_t l1,
                               const double* divisor, double* out) {
  switch ((width + kLanes - 1) / kLanes) {
    case 1: subtract_rows<1>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
    case 2: subtract_rows<2>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
    case 3: subtract_rows<3>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
    case 4: subtract_rows<4>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
    case 5: subtract_rows<5>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
    case 6: subtract_rows<6>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
    case 7: subtract_rows<7>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
    default: subtract_rows<8>(start, f, f_stride, rows, stride, l0, l1, divisor, out); break;
  }
}

// Rows of B are copied into lane-padded rows (scratch-free callers pay a small buffer) so that every output
// row is one pass of register-held sums.
ZORVIK_SS_DISPATCH
void mat_mul(const double* a, const double* b, std::size_t n, double* out) {
  const std::size_t np = padded(n);
  if (np > 4 * kLanes) {
    combine_rows_any(a, n, b, n, n, n, 0.0, out, n, n);
    return;
  }
  double rows[16 * 16];  // every lane read is written first
  for (std::size_t l = 0; l < n; ++l) {
    for (std::size_t j = 0; j < np; ++j) rows[l * np + j] = j < n ? b[l * n + j] : 0.0;
  }
  combine(a, n, rows, np, n, n, 0.0, out, n, n);
}

ZORVIK_SS_DISPATCH
void mat_mul_transpose_right(const double* a, const double* b, std::size_t n, double* out) {
  const CancelPoll cancel = poll_if_large(n * n * n);
  for (std::size_t i = 0; i < n; ++i) {
    cancel.poll();
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += a[i * n + k] * b[j * n + k];
      out[i * n + j] = s;
    }
  }
}

// Every entry is summed in full (both triangles): M(i, l) M(j, l) and M(j, l) M(i, l) are the same product,
// so the two triangles come out identical, and full rows of n sums run side by side in registers.
ZORVIK_SS_DISPATCH
void root_covariance(const double* m, std::size_t n, std::size_t k, double* out, double* scratch) {
  const std::size_t np = padded(n);
  constexpr std::size_t kLocal = 3 * 16 * 16;
  if (np > 4 * kLanes || k * np > kLocal) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t l = 0; l < k; ++l) scratch[l * n + i] = m[i * k + l];
    }
    combine_rows_any(m, k, scratch, n, n, k, -0.0, out, n, n);
    return;
  }
  // M^T with rows padded to np lanes.
  double t[kLocal];  // every lane read is written first
  for (std::size_t l = 0; l < k; ++l) {
    for (std::size_t j = 0; j < np; ++j) t[l * np + j] = j < n ? m[j * k + l] : 0.0;
  }
  combine(m, k, t, np, n, k, -0.0, out, n, n);
}

bool backward_conditional_fits(std::size_t n, std::size_t active) { return n <= 16 && active <= 32; }

// The same steps as the plain statement in kalman.cpp, every row of W, B and of the gain solve summed in
// registers over lane-padded copies (each value keeps its own order of operations).
ZORVIK_SS_DISPATCH
bool backward_conditional_small(std::size_t n, std::size_t active, const double* s, const double* c,
                                const double* v, const std::size_t* pivots, std::size_t r, double* gain,
                                double* root) {
  const std::size_t w2 = 2 * n;
  const std::size_t np = padded(n);
  const std::size_t rp = padded(r);
  const std::size_t ap = padded(active);
  double vt[16 * 16];    // V^T over the first n columns: vt[kk * rp + b] = V(b, kk)
  double vpad[16 * 32];  // V rows over the active columns: vpad[b * ap + col]
  double w[16 * 16];     // W rows: w[i * rp + b]
  double wt[16 * 16];    // W^T rows: wt[b * np + i]
  double xt[16 * 16];    // gain solve rows: xt[j * np + i]
  double start[32];
  for (std::size_t kk = 0; kk < n; ++kk) {
    for (std::size_t b = 0; b < rp; ++b) vt[kk * rp + b] = b < r ? v[b * w2 + kk] : 0.0;
  }
  for (std::size_t b = 0; b < r; ++b) {
    for (std::size_t col = 0; col < ap; ++col) vpad[b * ap + col] = col < active ? v[b * w2 + col] : 0.0;
  }
  // W(i, b) = sum_k S(i, k) V(b, k).
  if (r > 0) combine(s, n, vt, rp, r, n, -0.0, w, rp, n);
  // B = [S | 0] - W V over the active columns, two rows at a time; the rest stays +0.
  const auto finish_row = [&](std::size_t i, const double* row) {
    double* out = root + i * w2;
    for (std::size_t col = 0; col < active; ++col) out[col] = row[col];
    for (std::size_t col = active; col < w2; ++col) out[col] = 0.0;
  };
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    double start1[32];
    for (std::size_t col = 0; col < ap; ++col) {
      start[col] = col < n ? s[i * n + col] : 0.0;
      start1[col] = col < n ? s[(i + 1) * n + col] : 0.0;
    }
    double row0[32];
    double row1[32];
    subtract_two(active, start, start1, w + i * rp, w + (i + 1) * rp, vpad, ap, r, row0, row1);
    finish_row(i, row0);
    finish_row(i + 1, row1);
  }
  if (i < n) {
    for (std::size_t col = 0; col < ap; ++col) start[col] = col < n ? s[i * n + col] : 0.0;
    double row[32];
    subtract(active, start, w + i * rp, 1, vpad, ap, 0, r, nullptr, row);
    finish_row(i, row);
  }
  // Gain: x Lp = W(i, .) with Lp(a, b) = C(piv[a], b), all rows i at once.
  for (std::size_t b = 0; b < r; ++b) {
    for (std::size_t i = 0; i < np; ++i) wt[b * np + i] = i < n ? w[i * rp + b] : 0.0;
  }
  double coef[16];
  for (std::size_t e = 0; e < n * n; ++e) gain[e] = 0.0;
  for (std::size_t j = r; j-- > 0;) {
    for (std::size_t l = 0; l < r; ++l) coef[l] = c[pivots[l] * n + j];
    subtract(n, wt + j * np, coef, 1, xt, np, j + 1, r, &coef[j], xt + j * np);
    const std::size_t col = pivots[j];
    for (std::size_t i = 0; i < n; ++i) gain[i * n + col] = xt[j * np + i];
  }
  // Finite gain, and B B^T finite: certain when every entry of B is below 2^500 in magnitude.
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffULL;
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
  // Magnitudes have the sign bit clear, so they compare as signed integers (which vectorise).
  const auto any_above = [](const double* p, std::size_t count, std::uint64_t limit) {
    std::int64_t above = 0;
    for (std::size_t e = 0; e < count; ++e) {
      const auto m = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(p[e]) & kMagnitude);
      above |= m > static_cast<std::int64_t>(limit) ? 1 : 0;
    }
    return above != 0;
  };
  if (any_above(gain, n * n, kExponent - 1)) return false;
  if (!any_above(root, n * w2, std::bit_cast<std::uint64_t>(0x1.0p500))) return true;
  double cov[16 * 16];
  double work[32 * 16];
  root_covariance(root, n, w2, cov, work);
  for (std::size_t e = 0; e < n * n; ++e) {
    if (!std::isfinite(cov[e])) return false;
  }
  return true;
}

}  // namespace zorvik_core::state_space::kernels
