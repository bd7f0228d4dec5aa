/*
 * Gives the shared kernels a scalar entry point and an array entry point. The array loop copies
 * four values at a time into a lane vector, runs the kernel and copies the lanes back; a shorter
 * tail is padded with zeros, computed once, and only its real lanes are stored.
 */
#include "core/graph/vector_math.hpp"

#include "core/graph/vector_math_kernels.hpp"

namespace zorvik_core::vector_math {

namespace k = kernels;

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

enum class Kernel { Exp, Log1p };

template <Kernel K>
ZORVIK_KERNEL_INLINE k::Vec apply(k::Vec v) {
  if constexpr (K == Kernel::Exp) {
    return k::exp_kernel(v);
  } else {
    return k::log1p_kernel(v);
  }
}

template <Kernel K>
ZORVIK_KERNEL_INLINE void map_lanes(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + k::lanes <= n; i += k::lanes) {
    k::Vec v;
    std::memcpy(&v, x + i, sizeof v);
    v = apply<K>(v);
    std::memcpy(out + i, &v, sizeof v);
  }
  if (i < n) {
    // Zeroed so the unused lanes hold defined values; their results are never copied out.
    k::Vec v = {};
    std::memcpy(&v, x + i, (n - i) * sizeof(double));
    v = apply<K>(v);
    std::memcpy(out + i, &v, (n - i) * sizeof(double));
  }
}

}  // namespace

double exp(double x) { return k::exp_kernel(x); }
double log1p(double x) { return k::log1p_kernel(x); }

ZORVIK_KERNEL_DISPATCH
void exp(const double* x, double* out, std::size_t n) {
  map_lanes<Kernel::Exp>(x, out, n);
}

ZORVIK_KERNEL_DISPATCH
void log1p(const double* x, double* out, std::size_t n) {
  map_lanes<Kernel::Log1p>(x, out, n);
}

}  // namespace zorvik_core::vector_math
