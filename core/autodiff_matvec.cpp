#include "core/autodiff_matvec.hpp"

namespace zorvik_core::autodiff::detail {

// Sequential loops until the platform kernel is wired in; `parallel` is accepted for that kernel.
void matvec_add(double* y, const double* m, std::uint64_t rows, std::uint64_t cols, const double* v,
                bool /*parallel*/) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    const double* row = m + r * cols;
    double acc = 0.0;
    for (std::uint64_t c = 0; c < cols; ++c) acc += row[c] * v[c];
    y[r] += acc;
  }
}

void matvec_transpose_add(double* y, const double* m, std::uint64_t rows, std::uint64_t cols, const double* g,
                          bool /*parallel*/) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    const double* row = m + r * cols;
    const double gr = g[r];
    for (std::uint64_t c = 0; c < cols; ++c) y[c] += row[c] * gr;
  }
}

}  // namespace zorvik_core::autodiff::detail
