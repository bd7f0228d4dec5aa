#include "core/forecast/incomplete_gamma.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/forecast/incomplete_gamma_tables.hpp"

namespace zorvik_core::forecast_common {

namespace {

namespace tables = incomplete_gamma_tables;

constexpr double kHalfLnTwoPi = 0.9189385332046727;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTrueMin = std::numeric_limits<double>::denorm_min();
// Lentz's guard against a zero denominator.
constexpr double kTiny = 1e-300;
// Each expansion is chosen only where it converges within about a hundred terms (the series below x = a for
// shapes under 100 needs at most some 90, the fraction at x = 1 for shapes near 0 some 95, Temme's expansion
// a fixed 153); the bound only stops a loop that a rounding accident keeps from meeting its test.
constexpr int kMaxTerms = 500;
// The inverse: each step is a Newton step on ln Q against ln x or a bisection (geometric while the bracket
// spans more than a factor 4), and at least every other step halves the bracket, so some 130 steps reach
// the last bit from any bracket the doubles allow.
constexpr int kMaxInverseSteps = 200;
// |ln Q(a, x) - log_q| below 8 eps |log_q| ends the search: ln Q carries a relative error of a few eps.
constexpr double kSettled = 8.0 * kEpsilon;
constexpr double kStirlingFrom = 15.0;
// Temme's expansion serves shapes from 100 while lambda - 1 - ln lambda <= 1/2 (|eta| <= 1, lambda = x / a
// between about 0.30 and 2.36); beyond, the series (ratio at most 0.30 per term) or the fraction (a few
// terms once x - a is several sqrt(a)) converge at once, whatever the shape.
constexpr double kTemmeMaxGap = 0.5;

// Adds `terms` to *count when count is given.
void tally(int* count, int terms) {
  if (count != nullptr) *count += terms;
}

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

// lambda - 1 - ln lambda at lambda = 1 + d, d > -1, to full relative accuracy near d = 0, where the plain
// difference cancels: with t = d / (2 + d), ln(1 + d) = 2 atanh t and d - 2 t = t d, so the gap is
// t d - 2 t^3 (1/3 + t^2/5 + ...), a series in t^2 <= 1/9 on [-1/2, 1].
double log_gap(double d) {
  if (d < -0.5 || d > 1.0) return d - std::log1p(d);
  const double t = d / (2.0 + d);
  const double t2 = t * t;
  double sum = 0.0;
  double power = 1.0;
  for (int j = 0; j < 40; ++j) {
    const double term = power / (2 * j + 3);
    sum += term;
    if (term <= kEpsilon * sum) break;
    power *= t2;
  }
  return t * d - 2.0 * t * t2 * sum;
}

// ln(x^a e^-x / Gamma(a)), the factor shared by the expansions and the density. For large a it is
// assembled from x / a so that the large terms a ln x, x and ln Gamma(a) never cancel.
double log_prefactor(double a, double x) {
  if (a < kStirlingFrom) return a * std::log(x) - x - log_gamma(a);
  const double d = (x - a) / a;
  // a (ln lambda - lambda + 1); far above a written so that the product cannot overflow.
  double main;
  if (d > 1.0) {
    main = a * std::log1p(d) - (x - a);
  } else if (d < -0.5) {
    const double lambda = x / a;
    main = a * (lambda >= std::numeric_limits<double>::min() ? std::log(lambda) : std::log(x) - std::log(a)) - (x - a);
  } else {
    main = -a * log_gap(d);
  }
  return main + 0.5 * std::log(a) - kHalfLnTwoPi - stirling_remainder(a);
}

// ln Q at one point and ln Q minus the prefactor, -ln(x hazard), which the Newton step needs. Each
// expansion forms the latter without the prefactor: far out (ln Q = -3.7e19 at a = 1e20) the difference of
// the two would be lost to their rounding.
struct UpperTail {
  double log_q;
  double log_ratio;
};

// ln P(a, x) by the power series, for x below a (a >= 1; below a third of a for large a).
double log_lower_by_series(double a, double x, double prefactor, int* terms) {
  double ap = a;
  double term = 1.0 / a;
  double sum = term;
  int n = 0;
  while (n < kMaxTerms) {
    ++n;
    ap += 1.0;
    term *= x / ap;
    sum += term;
    if (term <= sum * kEpsilon) break;
  }
  tally(terms, n);
  return prefactor + std::log(sum);
}

// ln Q(a, x) by the continued fraction (modified Lentz), for x above a (a >= 1) and for a < 1 <= x. It is
// evaluated divided through by x (partial numerators by x^2), so that its terms stay near 1 however large x
// is: at x = 1e308 the unscaled terms would fall below Lentz's guard.
UpperTail log_upper_by_fraction(double a, double x, double prefactor, int* terms) {
  const double inv_x = 1.0 / x;
  const double gap = x - a;
  double b = (gap + 1.0) * inv_x;
  double c = 1.0 / kTiny;
  double d = 1.0 / b;
  double h = d;
  int i = 1;
  for (; i < kMaxTerms; ++i) {
    const double an = -i * (i - a) * inv_x * inv_x;
    b = (gap + (2 * i + 1)) * inv_x;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kEpsilon) break;
  }
  tally(terms, i);
  const double ratio = std::log(h) - std::log(x);
  return {prefactor + ratio, ratio};
}

// exp(z^2) erfc(z) for z >= 0. Below 26 from the library's erfc, with z^2 split exactly (Dekker) so that
// exp(z^2) carries no rounding of the square; above, where erfc underflows, the asymptotic series, whose
// tenth term is below 1e-21 there.
double scaled_erfc(double z) {
  if (z < 26.0) {
    const double split = 134217729.0 * z;
    const double high = split - (split - z);
    const double low = z - high;
    const double square = z * z;
    const double square_error = ((high * high - square) + 2.0 * high * low) + low * low;
    return std::exp(square) * std::erfc(z) * (1.0 + square_error);
  }
  const double w = 0.5 / (z * z);
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 10; ++k) {
    term *= -(2 * k - 1) * w;
    sum += term;
  }
  return sum / (z * kSqrtPi);
}

// ln Q(a, x) for a >= 100 near the transition, by Temme's uniform expansion (coefficients in
// incomplete_gamma_tables.hpp): with y^2 = a (lambda - 1 - ln lambda) and S = sum_k C_k(eta) a^-k,
//   Q = e^-y^2 (erfcx(y) / 2 + S / sqrt(2 pi a))   above the mean (eta >= 0),
//   P = e^-y^2 (erfcx(y) / 2 - S / sqrt(2 pi a))   below it,
// where the second part is at most |eta| / 3 of the first, so neither form cancels. Its cost does not
// depend on a, where the series and the fraction would need some 8 sqrt(a) terms.
UpperTail log_upper_by_temme(double a, double d, double gap, double prefactor, int* terms) {
  const double eta = std::copysign(std::sqrt(2.0 * gap), d);
  const double inv_a = 1.0 / a;
  double s = 0.0;
  int used = 0;
  for (int k = tables::kTemmeFunctions - 1; k >= 0; --k) {
    const double* row = tables::kTemme[k];
    double c = 0.0;
    for (int n = tables::kTemmeTerms[k] - 1; n >= 0; --n) c = c * eta + row[n];
    used += tables::kTemmeTerms[k];
    s = s * inv_a + c;
  }
  tally(terms, used);
  const double correction = s / (kSqrtTwoPi * std::sqrt(a));
  const double exponent = a * gap;
  const double erfc_part = 0.5 * scaled_erfc(std::sqrt(exponent));
  if (d >= 0.0) {
    // The prefactor is e^-y^2 sqrt(a / (2 pi)) / Gamma*(a): the exponentials cancel exactly in the ratio.
    const double tail = std::log(erfc_part + correction);
    return {-exponent + tail, tail - 0.5 * std::log(a) + kHalfLnTwoPi + stirling_remainder(a)};
  }
  const double log_q = std::log1p(-std::exp(-exponent) * (erfc_part - correction));
  return {log_q, log_q - prefactor};
}

// (1 / Gamma(1 + a) - 1) / a for 0 < a <= 1.
double reciprocal_gamma_slope(double a) {
  double s = 0.0;
  for (int k = tables::kReciprocalGammaTerms - 1; k >= 0; --k) s = s * a + tables::kReciprocalGamma[k];
  return s;
}

// ln Q(a, x) for a < 1 and 0 < x < 1 without forming 1 - P where Q is small (a near 0). With
// r = 1 / Gamma(1 + a), m = (r - 1) / a and s = sum_{n>=1} (-1)^(n+1) x^n / (n! (a + n)),
//   P = r x^a (1 - a s),   Q / a = -m - r (x^a - 1) / a + r x^a s,
// each part of Q / a keeping its relative accuracy as a -> 0 (Q / a tends to E1(x) > 0.2 there), so ln Q =
// ln a + ln(Q / a) holds even at a = 1e-300 or a subnormal a, where Q is below the double range. Where Q
// is at least 1/2, ln(1 - P) is taken instead.
double log_upper_small_shape(double a, double x, int* terms) {
  double power = 1.0;  // (-1)^(n+1) x^n / n!
  double s = 0.0;
  int n = 1;
  for (; n < kMaxTerms; ++n) {
    power *= (n == 1 ? x : -x / n);
    const double term = power / (a + n);
    s += term;
    if (std::fabs(term) <= kEpsilon * std::fabs(s)) break;
  }
  tally(terms, n);
  const double m = reciprocal_gamma_slope(a);
  const double r = 1.0 + a * m;
  const double log_x = std::log(x);
  const double t = a * log_x;
  const double x_to_a = std::exp(t);
  const double p = r * x_to_a * (1.0 - a * s);
  if (p < 0.5) return std::log1p(-p);
  // (x^a - 1) / a; expm1(t) / t is 1 where t rounds to 0 or is subnormal.
  const double growth = t == 0.0 ? log_x : std::expm1(t) / t * log_x;
  return std::log(a) + std::log(-m - r * growth + r * x_to_a * s);
}

UpperTail upper_tail(double a, double x, int* terms) {
  const double prefactor = log_prefactor(a, x);
  if (a < 1.0) {
    if (x >= 1.0) return log_upper_by_fraction(a, x, prefactor, terms);
    const double log_q = log_upper_small_shape(a, x, terms);
    return {log_q, log_q - prefactor};
  }
  if (a >= tables::kTemmeMinShape) {
    const double d = (x - a) / a;
    const double gap = log_gap(d);
    if (gap <= kTemmeMaxGap) return log_upper_by_temme(a, d, gap, prefactor, terms);
    if (x > a) return log_upper_by_fraction(a, x, prefactor, terms);
  } else if (x >= a) {
    return log_upper_by_fraction(a, x, prefactor, terms);
  }
  // Below the mean, where Q is above 1/3: 1 - P loses no more than a bit.
  const double log_q = std::log1p(-std::exp(log_lower_by_series(a, x, prefactor, terms)));
  return {log_q, log_q - prefactor};
}

// The bisection point of [lo, hi]: geometric while hi is more than 4 lo, so that a bracket spanning orders
// of magnitude closes in a dozen steps.
double split(double lo, double hi) {
  if (lo > 0.0 && hi <= 4.0 * lo) return lo + 0.5 * (hi - lo);
  return std::sqrt(std::max(lo, kTrueMin)) * std::sqrt(hi);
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

double log_upper_regularised_gamma(double a, double x, int* terms) {
  if (terms != nullptr) *terms = 0;
  if (!(a > 0.0 && a < kInf) || std::isnan(x) || x < 0.0) return kNaN;
  if (x == 0.0) return 0.0;
  if (x == kInf) return -kInf;
  return upper_tail(a, x, terms).log_q;
}

double inverse_log_upper_regularised_gamma(double a, double log_q, double lower, int* evaluations) {
  if (evaluations != nullptr) *evaluations = 0;
  if (!(a > 0.0 && a < kInf) || !(lower >= 0.0 && lower < kInf) || std::isnan(log_q) || log_q > 0.0) return kNaN;
  if (log_q == -kInf) return kInf;
  // f(u) = ln Q(a, e^u) - log_q falls from f(ln lower) >= 0 and is concave in u = ln x for every shape (the
  // logarithm of a gamma variate has a log-concave density, so its survival function is log-concave). So
  // Newton steps in u, the first from the left overshooting, approach the root from the right; the bracket
  // [lo, hi] and bisection catch rounding and slow progress (a step that leaves the bracket, or one not
  // below half the step before the last), and squaring x finds an upper end while none is known. Steps are
  // applied as x e^du so that x keeps its full precision.
  double lo = lower;
  double hi = kInf;
  double x = lower > 0.0 ? lower : std::max(a, 1.0);
  double last_step = kInf;
  double step_before = kInf;
  int n = 0;
  while (n < kMaxInverseSteps) {
    const UpperTail t = upper_tail(a, x, nullptr);
    ++n;
    const double f = t.log_q - log_q;
    if (f > 0.0) {
      lo = x;
    } else {
      hi = x;
    }
    if (hi < kInf && hi - lo <= 2.0 * kEpsilon * hi) break;
    // d ln Q / d ln x = -x^a e^-x / (Gamma(a) Q) = -e^-ratio, applied in logs: near x = 1e308 e^ratio alone
    // is subnormal.
    const double du = std::copysign(std::exp(std::log(std::fabs(f)) + t.log_ratio), f);
    double next = x + x * std::expm1(du);
    // Within the rounding of ln Q itself (a few units in its last place) the last Newton step is as close as
    // the function can tell; further steps would only chase its noise.
    if (std::fabs(f) <= kSettled * std::fabs(log_q) || std::fabs(next - x) <= 2.0 * kEpsilon * x) {
      if (next >= lo && next <= hi) x = next;
      break;
    }
    if (!(next > lo && next < hi && std::fabs(du) <= 0.5 * step_before)) {
      next = hi < kInf ? split(lo, hi) : std::max({a, 2.0, x < 1e150 ? x * x : kMax});
    }
    if (next == x) break;  // no double left to try: the root lies beyond the largest one, or between two
    step_before = last_step;
    last_step = std::fabs(std::log(next / x));
    x = next;
  }
  if (evaluations != nullptr) *evaluations = n;
  return std::max(x, lower);
}

}  // namespace zorvik_core::forecast_common
