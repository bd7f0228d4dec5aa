#include "platform/linalg/matvec.hpp"

#include "platform/parallel/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Run-time dispatch: each kernel is compiled for several instruction sets and the loader picks the best one
// the processor has. The kernels use fixed 8-lane vectors whose lanes are independent sums, so a wider or
// narrower instruction set changes only how many lanes one instruction handles, never the arithmetic.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVIK_MATVEC_DISPATCH __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZORVIK_MATVEC_DISPATCH
#endif

#define ZORVIK_ALWAYS_INLINE inline __attribute__((always_inline))

namespace zorvik_platform::linalg {

namespace {

// The helpers below are always inlined into the kernels, so the calling convention for wide vectors, which
// differs between instruction sets, never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr std::size_t lanes = 8;
typedef double Lanes __attribute__((vector_size(lanes * sizeof(double))));

// Row block and column tile sizes: 4 rows share each load of v (and of y in the transposed product); a tile
// of 512 columns of y stays in the first-level cache while all rows pass over it.
constexpr std::size_t row_block = 4;
constexpr std::size_t column_tile = 512;

ZORVIK_ALWAYS_INLINE Lanes load(const double* p) {
  Lanes x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The first n < 8 values, the other lanes 0.0.
ZORVIK_ALWAYS_INLINE Lanes load_tail(const double* p, std::size_t n) {
  Lanes x = {};
  std::memcpy(&x, p, n * sizeof(double));
  return x;
}

ZORVIK_ALWAYS_INLINE void store(double* p, Lanes x) { std::memcpy(p, &x, sizeof x); }

ZORVIK_ALWAYS_INLINE double combine(Lanes s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Rows [r0, r1) of y += M v. Lane k of a row's partial sums takes the columns j with j % 8 == k. The last
// partial group is padded: padding lanes add 0.0 * -0.0 = -0.0, which leaves every sum exactly as it was.
ZORVIK_MATVEC_DISPATCH
void rows_kernel(double* y, const double* m, std::size_t cols, const double* v, std::size_t r0,
                 std::size_t r1) {
  const std::size_t full = cols - cols % lanes;
  const std::size_t rest = cols - full;
  Lanes v_tail = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  if (rest != 0) std::memcpy(&v_tail, v + full, rest * sizeof(double));
  const Lanes start = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};

  std::size_t r = r0;
  for (; r + row_block <= r1; r += row_block) {
    const double* a = m + r * cols;
    const double* b = a + cols;
    const double* c = b + cols;
    const double* d = c + cols;
    Lanes sa = start, sb = start, sc = start, sd = start;
    for (std::size_t j = 0; j < full; j += lanes) {
      const Lanes x = load(v + j);
      sa = sa + load(a + j) * x;
      sb = sb + load(b + j) * x;
      sc = sc + load(c + j) * x;
      sd = sd + load(d + j) * x;
    }
    if (rest != 0) {
      sa = sa + load_tail(a + full, rest) * v_tail;
      sb = sb + load_tail(b + full, rest) * v_tail;
      sc = sc + load_tail(c + full, rest) * v_tail;
      sd = sd + load_tail(d + full, rest) * v_tail;
    }
    y[r] = y[r] + combine(sa);
    y[r + 1] = y[r + 1] + combine(sb);
    y[r + 2] = y[r + 2] + combine(sc);
    y[r + 3] = y[r + 3] + combine(sd);
  }
  for (; r < r1; ++r) {
    const double* a = m + r * cols;
    Lanes sa = start;
    for (std::size_t j = 0; j < full; j += lanes) sa = sa + load(a + j) * load(v + j);
    if (rest != 0) sa = sa + load_tail(a + full, rest) * v_tail;
    y[r] = y[r] + combine(sa);
  }
}

// Columns [c0, c1) of y += M^T g: every column adds its rows' products one at a time in row order. A tile of
// y is accumulated in a local copy and written back once, so that workers sharing a cache line at the edge
// of their pieces do not contend for it on every row.
ZORVIK_MATVEC_DISPATCH
void columns_kernel(double* y, const double* m, std::size_t rows, std::size_t cols, const double* g,
                    std::size_t c0, std::size_t c1) {
  double acc[column_tile];
  for (std::size_t t0 = c0; t0 < c1; t0 += column_tile) {
    const std::size_t width = std::min(c1 - t0, column_tile);
    std::memcpy(acc, y + t0, width * sizeof(double));
    std::size_t r = 0;
    for (; r + row_block <= rows; r += row_block) {
      const double* a = m + r * cols + t0;
      const double* b = a + cols;
      const double* c = b + cols;
      const double* d = c + cols;
      const double ga = g[r], gb = g[r + 1], gc = g[r + 2], gd = g[r + 3];
      std::size_t j = 0;
      for (; j + lanes <= width; j += lanes) {
        Lanes t = load(acc + j);
        t = t + load(a + j) * ga;
        t = t + load(b + j) * gb;
        t = t + load(c + j) * gc;
        t = t + load(d + j) * gd;
        store(acc + j, t);
      }
      for (; j < width; ++j) {
        double t = acc[j];
        t = t + a[j] * ga;
        t = t + b[j] * gb;
        t = t + c[j] * gc;
        t = t + d[j] * gd;
        acc[j] = t;
      }
    }
    for (; r < rows; ++r) {
      const double* a = m + r * cols + t0;
      const double ga = g[r];
      std::size_t j = 0;
      for (; j + lanes <= width; j += lanes) store(acc + j, load(acc + j) + load(a + j) * ga);
      for (; j < width; ++j) acc[j] = acc[j] + a[j] * ga;
    }
    std::memcpy(y + t0, acc, width * sizeof(double));
  }
}

// Splits [0, n) into `per_worker` pieces per worker of the current pool, each a multiple of `unit`; 0 means
// the work is not worth splitting.
std::size_t piece_size(std::size_t n, std::size_t unit, std::size_t per_worker) {
  const std::size_t workers = parallel::current_num_threads();
  if (workers <= 1 || n < 2 * unit) return 0;
  std::size_t size = (n + per_worker * workers - 1) / (per_worker * workers);
  size = (size + unit - 1) / unit * unit;
  return size;
}

}  // namespace

void matvec_add(std::span<double> y, const double* m, std::size_t rows, std::size_t cols,
                std::span<const double> v, bool parallel) {
  if (y.size() != rows || v.size() != cols) {
    throw std::invalid_argument("matvec_add: vector lengths do not match the matrix shape");
  }
  if (rows == 0) return;
  const std::size_t piece = parallel ? piece_size(rows, row_block, 4) : 0;
  if (piece == 0) {
    rows_kernel(y.data(), m, cols, v.data(), 0, rows);
    return;
  }
  const std::size_t pieces = (rows + piece - 1) / piece;
  parallel::parallel_for(pieces, [&](std::size_t p) {
    rows_kernel(y.data(), m, cols, v.data(), p * piece, std::min(rows, (p + 1) * piece));
  });
}

void matvec_transpose_add(std::span<double> y, const double* m, std::size_t rows, std::size_t cols,
                          std::span<const double> g, bool parallel) {
  if (y.size() != cols || g.size() != rows) {
    throw std::invalid_argument("matvec_transpose_add: vector lengths do not match the matrix shape");
  }
  if (cols == 0) return;
  const std::size_t piece = parallel ? piece_size(cols, lanes, 4) : 0;
  if (piece == 0) {
    columns_kernel(y.data(), m, rows, cols, g.data(), 0, cols);
    return;
  }
  const std::size_t pieces = (cols + piece - 1) / piece;
  parallel::parallel_for(pieces, [&](std::size_t p) {
    columns_kernel(y.data(), m, rows, cols, g.data(), p * piece, std::min(cols, (p + 1) * piece));
  });
}

}  // namespace zorvik_platform::linalg
