#include "core/graph/negative_binomial.hpp"

#include <cmath>
#include <limits>

#include "core/graph/count_sampling.hpp"
#include "core/graph/scalar_functions.hpp"

namespace zorvik_core::negative_binomial {
namespace {

using autodiff::half_ln_two_pi;
using autodiff::lgamma;
using autodiff::logistic;
using autodiff::softplus;

constexpr double ln_two_pi = 1.8378770664093453;

// x - ln(1 + x) as its alternating series x^2/2 - x^3/3 + ..., for |x| < 0.125.
double log1p_remainder_series(double x) {
  double power = x;
  double sum = 0.0;
  for (int j = 2; j <= 24; ++j) {
    power *= x;
    double term = power / static_cast<double>(j);
    if (j % 2 == 1) term = -term;
    const double next = sum + term;
    if (next == sum) break;
    sum = next;
  }
  return sum;
}

// ln Gamma(x) - ((x - 0.5) ln x - x + 0.5 ln(2 pi)).
double stirling_error(double x) {
  if (x < 16.0) return lgamma(x) - (x - 0.5) * std::log(x) + x - half_ln_two_pi;
  return count_sampling::stirling_correction(x);
}

}  // namespace

double log_mass(double y, double eta, double alpha) {
  constexpr double neg_inf = -std::numeric_limits<double>::infinity();
  if (std::floor(y) != y) return neg_inf;
  if (!(y == 0.0 || (std::isfinite(y) && y > 0.0))) return neg_inf;
  if (!(std::isfinite(alpha) && alpha > 0.0)) return neg_inf;

  const double log_alpha = std::log(alpha);
  const double e = eta - log_alpha;  // e^e = mu / alpha
  const double f = softplus(e);      // ln(1 + mu / alpha)
  if (y == 0.0) return -alpha * f;

  const double log_y = std::log(y);
  const double h = softplus(log_y - log_alpha);  // ln(1 + y / alpha)

  // m = alpha (y - mu) / (alpha + mu), formed without mu when mu overflows.
  const double w = logistic(-e);  // alpha / (alpha + mu)
  const double mu = std::exp(eta);
  const double m = std::isfinite(mu) ? w * (y - mu) : w * y - logistic(e) * alpha;

  const double r = m / alpha;
  const double t = std::fabs(r) < 0.125 ? log1p_remainder_series(r) : std::expm1(h - f) - (h - f);
  const double q = -m / y;
  double v;
  if (std::fabs(q) < 0.125) {
    v = log1p_remainder_series(q);
  } else {
    const double z = eta - log_y + (h - f);
    v = std::expm1(z) - z;
  }

  double a = -0.5 * (ln_two_pi + log_y + h) + (-alpha * t - y * v);
  a = a + stirling_error(alpha + y) - stirling_error(alpha) - stirling_error(y);
  return a;
}

}  // namespace zorvik_core::negative_binomial
