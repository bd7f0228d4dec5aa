/*
 * Computes the Poisson log mass: small counts sum logarithms directly, and larger ones use a
 * saddle-point form built from a deviance and the Stirling correction.
 */
#include "core/count_sampling.hpp"

#include <cmath>
#include <limits>

namespace zorvik_core::count_sampling {
namespace {

constexpr double neg_inf = -std::numeric_limits<double>::infinity();
constexpr double ln_two_pi = 1.8378770664093453;

bool whole(double x) { return std::floor(x) == x; }

// (1 + d) ln(1 + d) - d as its alternating series, for |d| < 0.125.
double deviance_series(double d) {
  double power = d;
  double sum = 0.0;
  // The j-th term is d^j / (j(j-1)) with sign (-1)^j, so j = 2 gives d^2/2 and j = 3 gives -d^3/6;
  // the loop stops once a term no longer changes the sum.
  for (int j = 2; j <= 24; ++j) {
    power *= d;
    double term = power / static_cast<double>(j * (j - 1));
    if (j % 2 == 1) term = -term;
    const double next = sum + term;
    if (next == sum) break;
    sum = next;
  }
  return sum;
}

}  // namespace

double stirling_correction(double x) {
  const double r = 1.0 / x;
  const double g = r * r;
  return ((((g / 1188.0 - 0.0005952380952380953) * g + 0.0007936507936507937) * g - 0.002777777777777778) * g +
          0.08333333333333333) *
         r;
}

double log_mass(double k, double lambda) {
  if (!std::isfinite(k) || k < 0.0 || !whole(k)) return neg_inf;
  if (!std::isfinite(lambda) || lambda < 0.0) return neg_inf;
  if (lambda == 0.0) return k == 0.0 ? 0.0 : neg_inf;
  if (k == 0.0) return -lambda;
  if (k < 16.0) {
    const int n = static_cast<int>(k);
    double f = 0.0;
    // Builds ln k! as ln 2 + ... + ln(k - 1) + ln k; for k = 1 the result reduces to ln(lambda) -
    // lambda.
    for (int i = 2; i < n; ++i) f += std::log(static_cast<double>(i));
    f += std::log(k);
    return k * std::log(lambda) - lambda - f;
  }
  // Saddle-point form: -D - 0.5 ln(2 pi k) - stirling(k), with D the deviance lambda * h((k - lambda)/lambda).
  const double d = (k - lambda) / lambda;
  double deviance;
  if (std::fabs(d) < 0.125) {
    deviance = lambda * deviance_series(d);
  } else {
    const double q = k / lambda;
    // If k / lambda overflows or underflows to zero, the log of the ratio comes from a difference
    // of logs instead.
    const double log_ratio = (std::isfinite(q) && q > 0.0) ? std::log(q) : std::log(k) - std::log(lambda);
    deviance = lambda + k * log_ratio - k;
  }
  return -deviance - 0.5 * (std::log(k) + ln_two_pi) - stirling_correction(k);
}

}  // namespace zorvik_core::count_sampling
