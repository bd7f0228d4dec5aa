// Scalar functions shared by the sweeps, the observation families, the count masses and the samplers.
//
// Every user calls these same routines so that all of them compute bit-identical values. Log-gamma is a
// fixed six-term series rather than the C library's, for the same reason.
#pragma once

#include <cmath>
#include <limits>

namespace zorvik_core::autodiff {

inline constexpr double half_ln_two_pi = 0.9189385332046727;   // 0.5 ln(2 pi)
inline constexpr double ln_two_pi = 1.8378770664093453;        // ln(2 pi)
inline constexpr double half_ln_half_pi = 0.2257913526447274;  // 0.5 ln(pi / 2)
inline constexpr double ln_pi = 1.1447298858494002;
inline constexpr double sqrt_two_pi = 2.5066282746310002;
inline constexpr double smallest_normal = 2.2250738585072014e-308;

// Greater than zero (subnormals included), not infinite, not NaN.
inline bool is_positive_finite(double v) { return v > 0.0 && v < std::numeric_limits<double>::infinity(); }

// 1 / (1 + e^-v), evaluated on the side where the exponential cannot overflow.
inline double logistic(double v) {
  if (v >= 0.0) return 1.0 / (1.0 + std::exp(-v));
  const double e = std::exp(v);
  return e / (e + 1.0);
}

// ln(1 + e^x) without overflow.
inline double softplus(double x) {
  if (x > 0.0) return std::log1p(std::exp(-x)) + x;
  return std::log1p(std::exp(x));
}

// ln Gamma(z) for z > 0 by the six-term series; callers that may pass z <= 0 handle that themselves.
inline double lgamma(double z) {
  double ser = 76.18009172947146 / (z + 1.0);
  ser = ser + 1.000000000190015;
  ser = ser - 86.50532032941678 / (z + 2.0);
  ser = ser + 24.01409824083091 / (z + 3.0);
  ser = ser - 1.231739572450155 / (z + 4.0);
  ser = ser + 0.001208650973866179 / (z + 5.0);
  ser = ser - 5.395239384953e-6 / (z + 6.0);
  return std::log(ser * sqrt_two_pi / z) - (z + 5.5 - (z + 0.5) * std::log(z + 5.5));
}

// The series log-gamma with +inf for non-positive arguments (the Beta normaliser may meet them).
inline double lgamma_or_inf(double z) {
  if (z <= 0.0) return std::numeric_limits<double>::infinity();
  return lgamma(z);
}

// psi(x), the derivative of ln Gamma.
double digamma(double x);

}  // namespace zorvik_core::autodiff
