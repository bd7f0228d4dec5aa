/*
 * Hands the MatVec node's dense products to the platform linear-algebra routines, wrapping raw
 * pointers in spans: M v adds into a rows-long y, while M^T g adds into a cols-long y.
 */
#include "core/graph/autodiff_matvec.hpp"

#include <span>

#include "platform/linalg/matvec.hpp"

namespace zorvik_core::autodiff::detail {

void matvec_add(double* y, const double* m, std::uint64_t rows, std::uint64_t cols, const double* v,
                bool parallel) {
  zorvik_platform::linalg::matvec_add(std::span<double>(y, rows), m, rows, cols, std::span<const double>(v, cols),
                                      parallel);
}

void matvec_transpose_add(double* y, const double* m, std::uint64_t rows, std::uint64_t cols, const double* g,
                          bool parallel) {
  zorvik_platform::linalg::matvec_transpose_add(std::span<double>(y, cols), m, rows, cols,
                                                std::span<const double>(g, rows), parallel);
}

}  // namespace zorvik_core::autodiff::detail
