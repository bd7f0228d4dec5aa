#include "core/forecast/incomplete_gamma.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvik_core::forecast_common {

namespace {

constexpr double kHalfLnTwoPi = 0.9189385332046727;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lentz's guard against a zero denominator.
constexpr double kTiny = 1e-300;
// Both expansions converge within a few times sqrt(a) terms; this bound is far above any shape a fit can
// form and only guards against a loop that never ends.
constexpr int kMaxTerms = 10'000'000;
constexpr double kStirlingFrom = 15.0;

// ln Gamma(a) - ((a - 1/2) ln a - a + ln(2 pi) / 2) for a >= 15, from the asymptotic series; the first
// omitted term is below 1e-18 there.
double stirling_remainder(double a) {
  const double r = 1.0 / a;
  const double r2 = r * r;
  double s = 1.0 / 156.0;
  s = s * r2 - 691.0 / 360360.0;
  s = s * r2 + 1.0 / 1188.0;
  s = s * r2 - 1.0 / 1680.0;
  s = s * r2 + 1.0 / 1260.0;
  s = s * r2 - 1.0 / 360.0;
  s = s * r2 + 1.0 / 12.0;
  return s * r;
}

// ln(x^a e^-x / Gamma(a)), the factor shared by both expansions and by the density. For large a it is
// assembled from x / a so that the large terms a ln x, x and ln Gamma(a) never cancel.
double log_prefactor(double a, double x) {
  if (a < kStirlingFrom) return a * std::log(x) - x - log_gamma(a);
  const double d = (x - a) / a;
  const double main = std::fabs(d) < 0.5 ? a * (std::log1p(d) - d) : a * (std::log(x) - std::log(a)) - (x - a);
  return main + 0.5 * std::log(a) - kHalfLnTwoPi - stirling_remainder(a);
}

// ln P(a, x) by the power series, for x below about a + 1.
double log_lower_by_series(double a, double x, double prefactor) {
  double ap = a;
  double term = 1.0 / a;
  double sum = term;
  for (int n = 0; n < kMaxTerms; ++n) {
    ap += 1.0;
    term *= x / ap;
    sum += term;
    if (term < sum * kEpsilon) break;
  }
  return prefactor + std::log(sum);
}

// ln Q(a, x) by the continued fraction (modified Lentz), for x above about a + 1 and for a < 1 <= x.
double log_upper_by_fraction(double a, double x, double prefactor) {
  double b = x + 1.0 - a;
  double c = 1.0 / kTiny;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i < kMaxTerms; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kEpsilon) break;
  }
  return prefactor + std::log(h);
}

bool use_fraction(double a, double x) { return x >= a + 1.0 || (a < 1.0 && x >= 1.0); }

// ln Q and the prefactor at one point (the Newton step needs both).
struct UpperTail {
  double log_q;
  double log_prefactor;
};

UpperTail upper_tail(double a, double x) {
  const double prefactor = log_prefactor(a, x);
  if (use_fraction(a, x)) return {log_upper_by_fraction(a, x, prefactor), prefactor};
  const double p = std::exp(log_lower_by_series(a, x, prefactor));
  // Q is not small here unless a is far below 1; the fraction still converges, if slowly, when 1 - P has
  // no digits left.
  if (p < 1.0) return {std::log1p(-p), prefactor};
  return {log_upper_by_fraction(a, x, prefactor), prefactor};
}

}  // namespace

double log_gamma(double a) {
  if (a >= kStirlingFrom) return (a - 0.5) * std::log(a) - a + kHalfLnTwoPi + stirling_remainder(a);
  // Gamma(a) = Gamma(a + k) / (a (a + 1) ... (a + k - 1)); the product stays below 15! * 16^15.
  double product = 1.0;
  double shifted = a;
  while (shifted < kStirlingFrom) {
    product *= shifted;
    shifted += 1.0;
  }
  return log_gamma(shifted) - std::log(product);
}

double log_upper_regularised_gamma(double a, double x) {
  if (!(a > 0.0 && a < kInf) || std::isnan(x) || x < 0.0) return kNaN;
  if (x == 0.0) return 0.0;
  if (x == kInf) return -kInf;
  return upper_tail(a, x).log_q;
}

double inverse_log_upper_regularised_gamma(double a, double log_q, double lower) {
  if (!(a > 0.0 && a < kInf) || !(lower >= 0.0 && lower < kInf) || std::isnan(log_q) || log_q > 0.0) return kNaN;
  if (log_q == -kInf) return kInf;
  // f(x) = ln Q(a, x) - log_q falls from f(lower) >= 0. ln Q is concave for a >= 1 and convex below, so
  // plain Newton steps approach the root monotonically after at most one overshoot; the bracket [lo, hi]
  // catches the rest (a step that leaves it is replaced by bisection, or by doubling while no upper end is
  // known).
  double lo = lower;
  double hi = kInf;
  double x = lower > 0.0 ? lower : std::max(a, 1.0);
  for (int iteration = 0; iteration < 400; ++iteration) {
    const UpperTail t = upper_tail(a, x);
    const double f = t.log_q - log_q;
    if (f == 0.0) break;
    if (f > 0.0) {
      lo = x;
    } else {
      hi = x;
    }
    // -d ln Q / dx: the density over the tail mass.
    const double hazard = std::exp(t.log_prefactor - std::log(x) - t.log_q);
    double next = x + f / hazard;
    if (!(next > lo && next < hi)) next = hi < kInf ? lo + 0.5 * (hi - lo) : 2.0 * std::max(x, 1.0);
    if (std::fabs(next - x) <= 4.0 * kEpsilon * next || (hi < kInf && hi - lo <= 4.0 * kEpsilon * hi)) {
      x = next;
      break;
    }
    x = next;
  }
  return std::max(x, lower);
}

}  // namespace zorvik_core::forecast_common
