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
// Columns of the smallest piece of a parallel transposed product.
constexpr std::size_t column_strip = 64;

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

// The first Rest < 8 values of a full load from p (all 8 must be readable), the other lanes 0.0.
template <std::size_t Rest>
ZORVIK_ALWAYS_INLINE Lanes masked_tail(const double* p) {
  typedef long long Bits __attribute__((vector_size(lanes * sizeof(long long))));
  const Bits keep = {Rest > 0 ? -1 : 0, Rest > 1 ? -1 : 0, Rest > 2 ? -1 : 0, Rest > 3 ? -1 : 0,
                     Rest > 4 ? -1 : 0, Rest > 5 ? -1 : 0, Rest > 6 ? -1 : 0, 0};
  return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(load(p)) & keep);
}

ZORVIK_ALWAYS_INLINE double combine(Lanes s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// y[0..4) += combine of four rows' lane sums at once: the same pairwise tree as `combine`, each level adding
// the even lanes to the odd ones of two rows side by side, so the sums are those of combine, bit for bit.
ZORVIK_ALWAYS_INLINE void add_combined4(double* y, Lanes sa, Lanes sb, Lanes sc, Lanes sd) {
  typedef long long Index __attribute__((vector_size(lanes * sizeof(long long))));
  typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
  const Index even = {0, 2, 4, 6, 8, 10, 12, 14};
  const Index odd = {1, 3, 5, 7, 9, 11, 13, 15};
  // [a01 a23 a45 a67 b01 b23 b45 b67], and the same for c and d.
  const Lanes ab = __builtin_shuffle(sa, sb, even) + __builtin_shuffle(sa, sb, odd);
  const Lanes cd = __builtin_shuffle(sc, sd, even) + __builtin_shuffle(sc, sd, odd);
  // [a0123 a4567 b0123 b4567 c0123 c4567 d0123 d4567]
  const Lanes h = __builtin_shuffle(ab, cd, even) + __builtin_shuffle(ab, cd, odd);
  const Quad sums = Quad{h[0], h[2], h[4], h[6]} + Quad{h[1], h[3], h[5], h[7]};
  Quad out;
  std::memcpy(&out, y, sizeof out);
  out = out + sums;
  std::memcpy(y, &out, sizeof out);
}

// Rows [r0, r1) of y += M v for cols >= 8, with Rest = cols % 8 fixed at compile time so that the padded last
// group is loaded without a library call. Lane k of a row's partial sums takes the columns j with
// j % 8 == k. Padding lanes add 0.0 * -0.0 = -0.0, which leaves every sum exactly as it was.
template <std::size_t Rest>
ZORVIK_ALWAYS_INLINE void wide_rows(double* y, const double* m, std::size_t cols, const double* v, std::size_t r0,
                                    std::size_t r1) {
  const std::size_t full = cols - Rest;
  Lanes v_tail = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  if constexpr (Rest != 0) std::memcpy(&v_tail, v + full, Rest * sizeof(double));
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
    if constexpr (Rest != 0) {
      if (r + 2 * row_block <= r1) {
        // The next block's rows follow, so a full load stays inside the matrix; the lanes past the row are
        // cleared to 0.0, as load_tail would, without its round trip through memory.
        sa = sa + masked_tail<Rest>(a + full) * v_tail;
        sb = sb + masked_tail<Rest>(b + full) * v_tail;
        sc = sc + masked_tail<Rest>(c + full) * v_tail;
        sd = sd + masked_tail<Rest>(d + full) * v_tail;
      } else {
        sa = sa + load_tail(a + full, Rest) * v_tail;
        sb = sb + load_tail(b + full, Rest) * v_tail;
        sc = sc + load_tail(c + full, Rest) * v_tail;
        sd = sd + load_tail(d + full, Rest) * v_tail;
      }
    }
    add_combined4(y + r, sa, sb, sc, sd);
  }
  for (; r < r1; ++r) {
    const double* a = m + r * cols;
    Lanes sa = start;
    for (std::size_t j = 0; j < full; j += lanes) sa = sa + load(a + j) * load(v + j);
    if constexpr (Rest != 0) sa = sa + load_tail(a + full, Rest) * v_tail;
    y[r] = y[r] + combine(sa);
  }
}

ZORVIK_MATVEC_DISPATCH
void rows_kernel(double* y, const double* m, std::size_t cols, const double* v, std::size_t r0,
                 std::size_t r1) {
  switch (cols % lanes) {
    case 0: return wide_rows<0>(y, m, cols, v, r0, r1);
    case 1: return wide_rows<1>(y, m, cols, v, r0, r1);
    case 2: return wide_rows<2>(y, m, cols, v, r0, r1);
    case 3: return wide_rows<3>(y, m, cols, v, r0, r1);
    case 4: return wide_rows<4>(y, m, cols, v, r0, r1);
    case 5: return wide_rows<5>(y, m, cols, v, r0, r1);
    case 6: return wide_rows<6>(y, m, cols, v, r0, r1);
    default: return wide_rows<7>(y, m, cols, v, r0, r1);
  }
}

// Rows [r0, r1) of y += M v for C < 8 columns: the documented order with its -0.0 lanes dropped (x + -0.0 is
// x for every x), so each row is a fixed tree over its C products, as a plain loop computes it:
//   C = 1: p0                 C = 4: (p0 + p1) + (p2 + p3)
//   C = 2: p0 + p1            C = 5: ((p0 + p1) + (p2 + p3)) + p4
//   C = 3: (p0 + p1) + p2     C = 6: ((p0 + p1) + (p2 + p3)) + (p4 + p5)
//                             C = 7: ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + p6)
template <std::size_t C>
void narrow_rows(double* y, const double* m, const double* v, std::size_t r0, std::size_t r1) {
  double w[C];
  for (std::size_t j = 0; j < C; ++j) w[j] = v[j];
  for (std::size_t r = r0; r < r1; ++r) {
    const double* a = m + r * C;
    double p[C];
    for (std::size_t j = 0; j < C; ++j) p[j] = a[j] * w[j];
    double s;
    if constexpr (C == 1) {
      s = p[0];
    } else if constexpr (C == 2) {
      s = p[0] + p[1];
    } else if constexpr (C == 3) {
      s = (p[0] + p[1]) + p[2];
    } else {
      const double head = (p[0] + p[1]) + (p[2] + p[3]);
      if constexpr (C == 4) {
        s = head;
      } else if constexpr (C == 5) {
        s = head + p[4];
      } else if constexpr (C == 6) {
        s = head + (p[4] + p[5]);
      } else {
        s = head + ((p[4] + p[5]) + p[6]);
      }
    }
    y[r] = y[r] + s;
  }
}

void rows_product(double* y, const double* m, std::size_t cols, const double* v, std::size_t r0,
                  std::size_t r1) {
  switch (cols) {
    case 0: return;  // y + -0.0 is y
    case 1: return narrow_rows<1>(y, m, v, r0, r1);
    case 2: return narrow_rows<2>(y, m, v, r0, r1);
    case 3: return narrow_rows<3>(y, m, v, r0, r1);
    case 4: return narrow_rows<4>(y, m, v, r0, r1);
    case 5: return narrow_rows<5>(y, m, v, r0, r1);
    case 6: return narrow_rows<6>(y, m, v, r0, r1);
    case 7: return narrow_rows<7>(y, m, v, r0, r1);
    default: return rows_kernel(y, m, cols, v, r0, r1);
  }
}

// y += M^T g for C < 8 columns in all: each column's running sum stays in a register while the rows pass in
// order.
template <std::size_t C>
void narrow_columns(double* y, const double* m, std::size_t rows, const double* g) {
  double acc[C];
  for (std::size_t j = 0; j < C; ++j) acc[j] = y[j];
  for (std::size_t r = 0; r < rows; ++r) {
    const double* a = m + r * C;
    const double gr = g[r];
    for (std::size_t j = 0; j < C; ++j) acc[j] = acc[j] + a[j] * gr;
  }
  for (std::size_t j = 0; j < C; ++j) y[j] = acc[j];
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

void columns_product(double* y, const double* m, std::size_t rows, std::size_t cols, const double* g,
                     std::size_t c0, std::size_t c1) {
  switch (cols) {
    case 1: return narrow_columns<1>(y, m, rows, g);
    case 2: return narrow_columns<2>(y, m, rows, g);
    case 3: return narrow_columns<3>(y, m, rows, g);
    case 4: return narrow_columns<4>(y, m, rows, g);
    case 5: return narrow_columns<5>(y, m, rows, g);
    case 6: return narrow_columns<6>(y, m, rows, g);
    case 7: return narrow_columns<7>(y, m, rows, g);
    default: return columns_kernel(y, m, rows, cols, g, c0, c1);
  }
}

// Fewest matrix entries one piece of a parallel product gets: below about this much work, handing a piece to
// another worker costs more than running it here.
constexpr std::size_t min_piece_entries = std::size_t{1} << 16;
// Pieces per worker, so that a worker slowed down by other load does not hold up the rest.
constexpr std::size_t pieces_per_worker = 4;

// Splits [0, n) into pieces of whole `unit`s for the current pool, each at least min_piece_entries matrix
// entries (`entries_per_index` per index); 0 means one piece would cover everything, so the product runs on
// the calling thread.
std::size_t piece_size(std::size_t n, std::size_t unit, std::size_t entries_per_index) {
  const std::size_t workers = parallel::current_num_threads();
  if (workers <= 1 || n < 2 * unit) return 0;
  // n * entries_per_index is the size of a matrix held in memory, so it cannot overflow.
  const std::size_t by_work = n * entries_per_index / min_piece_entries;
  const std::size_t pieces = std::min(by_work, pieces_per_worker * workers);
  if (pieces <= 1) return 0;
  std::size_t size = (n + pieces - 1) / pieces;
  size = (size + unit - 1) / unit * unit;
  return size < n ? size : 0;
}

}  // namespace

void matvec_add(std::span<double> y, const double* m, std::size_t rows, std::size_t cols,
                std::span<const double> v, bool parallel) {
  if (y.size() != rows || v.size() != cols) {
    throw std::invalid_argument("matvec_add: vector lengths do not match the matrix shape");
  }
  if (rows == 0) return;
  const std::size_t piece = parallel ? piece_size(rows, row_block, cols) : 0;
  if (piece == 0) {
    rows_product(y.data(), m, cols, v.data(), 0, rows);
    return;
  }
  const std::size_t pieces = (rows + piece - 1) / piece;
  parallel::parallel_for(pieces, [&](std::size_t p) {
    rows_product(y.data(), m, cols, v.data(), p * piece, std::min(rows, (p + 1) * piece));
  });
}

void matvec_transpose_add(std::span<double> y, const double* m, std::size_t rows, std::size_t cols,
                          std::span<const double> g, bool parallel) {
  if (y.size() != cols || g.size() != rows) {
    throw std::invalid_argument("matvec_transpose_add: vector lengths do not match the matrix shape");
  }
  if (cols == 0) return;
  // Pieces of whole 64-column strips: narrower ones would each stream most of every row from memory.
  const std::size_t piece = parallel ? piece_size(cols, column_strip, rows) : 0;
  if (piece == 0) {
    columns_product(y.data(), m, rows, cols, g.data(), 0, cols);
    return;
  }
  const std::size_t pieces = (cols + piece - 1) / piece;
  parallel::parallel_for(pieces, [&](std::size_t p) {
    columns_kernel(y.data(), m, rows, cols, g.data(), p * piece, std::min(cols, (p + 1) * piece));
  });
}

}  // namespace zorvik_platform::linalg
