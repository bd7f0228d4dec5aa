/*
 * Computes Bernoulli-logit log terms with their derivatives, and elementwise exponentials, over
 * arrays of observations using fixed-width vectors. bernoulli_logit_terms walks whole vectors of
 * k::lanes observations, then copies the leftover tail into zeroed vectors. bernoulli_lanes does
 * the per-lane math, deriving softplus and logistic values from the one exponential e^-|eta|.
 * Terms are added to the sum lane by lane in index order.
 */
#include "core/graph/autodiff_likelihood.hpp"

#include <algorithm>
#include <cstring>

#include "core/graph/vector_math.hpp"
#include "core/graph/vector_math_kernels.hpp"

namespace zorvik_core::autodiff::detail {

namespace k = vector_math::kernels;
using k::Vec;

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Reads k::lanes doubles from any alignment into a vector; the caller must have that many readable
// from p.
ZORVIK_KERNEL_INLINE Vec load(const double* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The terms and slopes of one vector of observations.
ZORVIK_KERNEL_INLINE void bernoulli_lanes(Vec e, Vec y, Vec& term, Vec& slope) {
  const Vec zero = {};
  const Vec one = k::splat<Vec>(1.0);
  const Vec u = k::exp_kernel(-k::abs(e));  // e^-|eta|
  const Vec l = k::log1p_kernel(u);         // softplus(-|eta|)
  const Vec sp_pos = e > zero ? l + e : l;       // softplus(eta)
  const Vec sp_neg = -e > zero ? l + -e : l;     // softplus(-eta)
  const auto is_one = y == one;
  const auto is_zero = y == zero;
  term = is_one ? -sp_neg : (is_zero ? -sp_pos : y * e - sp_pos);
  // logistic(-eta) for y = 1, logistic(eta) otherwise: 1 / (1 + u) on the side where the argument is >= 0,
  // u / (u + 1) on the other.
  const Vec numerator = is_one ? (-e >= zero ? one : u) : (e >= zero ? one : u);
  // Example eta = 0, y = 1: u = 1, numerator = 1, lg = 0.5, term = -ln 2.
  const Vec lg = numerator / (1.0 + u);
  slope = is_one ? lg : (is_zero ? -lg : y - lg);
}

}  // namespace

ZORVIK_KERNEL_DISPATCH
double bernoulli_logit_terms(const double* eta, std::uint64_t eta_stride, const double* y, std::uint64_t n,
                             double* slope) {
  double s = 0.0;
  std::uint64_t i = 0;
  for (; i + k::lanes <= n; i += k::lanes) {
    const Vec e = eta_stride == 0 ? k::splat<Vec>(eta[0]) : load(eta + i);
    Vec term, r;
    bernoulli_lanes(e, load(y + i), term, r);
    std::memcpy(slope + i, &r, sizeof r);
    for (std::size_t l = 0; l < k::lanes; ++l) s += term[l];
  }
  if (i < n) {
    const std::size_t rest = n - i;
    // Padding lanes hold zero; their terms are not summed and only rest slopes are written back.
    Vec e = {}, yv = {};
    if (eta_stride == 0) {
      e = k::splat<Vec>(eta[0]);
    } else {
      std::memcpy(&e, eta + i, rest * sizeof(double));
    }
    std::memcpy(&yv, y + i, rest * sizeof(double));
    Vec term, r;
    bernoulli_lanes(e, yv, term, r);
    std::memcpy(slope + i, &r, rest * sizeof(double));
    for (std::size_t l = 0; l < rest; ++l) s += term[l];
  }
  return s;
}

void exp_terms(const double* eta, std::uint64_t eta_stride, std::uint64_t n, double* out) {
  if (eta_stride == 0) {
    if (n > 0) std::fill(out, out + n, vector_math::exp(eta[0]));
  } else {
    vector_math::exp(eta, out, n);
  }
}

}  // namespace zorvik_core::autodiff::detail
