// The dense matrix-vector products of the MatVec node, behind one pair of functions so that the kernel can
// be swapped in one place.
#pragma once

#include <cstdint>

namespace zorvik_core::autodiff::detail {

// y[0..rows) += M v for a row-major rows x cols matrix M.
void matvec_add(double* y, const double* m, std::uint64_t rows, std::uint64_t cols, const double* v,
                bool parallel);
// y[0..cols) += M^T g.
void matvec_transpose_add(double* y, const double* m, std::uint64_t rows, std::uint64_t cols, const double* g,
                          bool parallel);

}  // namespace zorvik_core::autodiff::detail
