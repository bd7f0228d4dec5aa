// The exponential and log-one-plus of the observation terms, computed by our own kernels rather than the C
// library's, so that every processor, dispatch target and worker count gives the same bits, and so that a
// loop over many values runs on vector instructions. A value has the same bits whether it comes from the
// scalar or the array form. Both stay within 1 ulp of the exact result (see vector_math_kernels.hpp).
#pragma once

#include <cstddef>

namespace zorvik_core::vector_math {

// e^x: +inf above the double range, +0 below it, NaN for NaN.
double exp(double x);
// ln(1 + x): -inf at -1, NaN below -1 and for NaN, x itself for |x| < 2^-54 (signed zeros kept).
double log1p(double x);

// out[i] = exp(x[i]) / log1p(x[i]) for i < n; out may be x itself.
void exp(const double* x, double* out, std::size_t n);
void log1p(const double* x, double* out, std::size_t n);

}  // namespace zorvik_core::vector_math
