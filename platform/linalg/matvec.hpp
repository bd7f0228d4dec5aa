// Dense matrix-vector products y <- y + M v and y <- y + M^T g for a row-major M of rows x cols doubles.
//
// Every output element is summed in one fixed order, so results are bit-identical for every dispatch
// target, every worker count and with or without the parallel mode:
//
//  * matvec_add, output row r: eight partial sums s_k (k = 0..7), each starting at -0.0, where s_k adds
//    M[r][j] * v[j] for j = k, k + 8, k + 16, ... in increasing j; then
//    y[r] + (((s_0 + s_1) + (s_2 + s_3)) + ((s_4 + s_5) + (s_6 + s_7))).
//    Starting at -0.0 makes a row of zero products, or an empty row, leave y[r] unchanged, -0.0 included.
//    With fewer than 8 columns the lanes without a column hold -0.0 and drop out (x + -0.0 is x), so with
//    p_j = M[r][j] v[j] the row adds, for cols = 1 .. 7: p_0; p_0 + p_1; (p_0 + p_1) + p_2;
//    (p_0 + p_1) + (p_2 + p_3); then ((p_0 + p_1) + (p_2 + p_3)) plus p_4, (p_4 + p_5) or ((p_4 + p_5) + p_6).
//  * matvec_transpose_add, output column c: y[c] + M[0][c] g[0] + M[1][c] g[1] + ... added one row at a
//    time in increasing row order, starting from y[c].
//
// Products and sums are separately rounded (no fused multiply-add). The parallel mode runs on the current
// pool (see platform/parallel) and splits M v by output rows and M^T g by strips of 64 output columns, in
// pieces of at least 65,536 matrix entries; a product too small for two pieces runs on the calling thread. Callers ask for it when rows * cols >= parallel_threshold. The serial mode allocates
// nothing.
#pragma once

#include <cstddef>
#include <span>

namespace zorvik_platform::linalg {

inline constexpr std::size_t parallel_threshold = 100000;

// y (rows) += M v (v: cols). Throws std::invalid_argument when the lengths do not match rows and cols.
void matvec_add(std::span<double> y, const double* m, std::size_t rows, std::size_t cols,
                std::span<const double> v, bool parallel);

// y (cols) += M^T g (g: rows). Throws std::invalid_argument when the lengths do not match rows and cols.
void matvec_transpose_add(std::span<double> y, const double* m, std::size_t rows, std::size_t cols,
                          std::span<const double> g, bool parallel);

}  // namespace zorvik_platform::linalg
