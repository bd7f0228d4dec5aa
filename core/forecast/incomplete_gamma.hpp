// The regularised upper incomplete gamma function Q(a, x) = Gamma(a, x) / Gamma(a) in log space, and its
// inverse, for every finite shape a > 0 and every x >= 0. The variance samplers need the mass of a gamma
// tail that lies far beyond the double range (a truncated inverse-gamma draw whose cap keeps e^-800 of the
// conditional, or a shape of 1e-300 whose whole upper tail is below 1e-297), so Q is never formed as a
// plain double where it could underflow. By region:
//   a < 1, x < 1        a series in x written around Gamma(1 + a) - 1, exact as a -> 0 (no 1 - P);
//   a < 1 <= x          the continued fraction, divided through by x so that x up to 1e308 is served;
//   1 <= a < 100        the series for P below x = a (where Q > 1/3), the fraction above;
//   a >= 100            Temme's uniform expansion while x / a lies between about 0.30 and 2.36, the series
//                       or the fraction beyond, where they converge at once.
// No evaluation sums more than about 150 terms (500 at most), however large or small a is.
#pragma once

namespace zorvik_core::forecast_common {

// ln Gamma(a) for a > 0 (a Stirling series from 15 up, shifted recurrence below), without the C library's
// process-wide sign variable.
double log_gamma(double a);

// ln Q(a, x) for finite a > 0 and x >= 0: 0 at x = 0, -inf at x = +inf, NaN for any other argument.
// Q keeps a relative accuracy near machine precision however small it is (ln Q within some 1e-15 of its
// size, and within a few units of eps absolutely where Q is near 1); for shapes in the millions and up, x
// itself carries no more than that. When `terms` is given it receives the number of expansion terms summed.
double log_upper_regularised_gamma(double a, double x, int* terms = nullptr);

// The x >= lower with ln Q(a, x) = log_q, for finite a > 0, finite lower >= 0 and log_q <= ln Q(a, lower):
// the upper-tail quantile, found by safeguarded Newton steps on ln Q against ln x with bisection, in at most
// 200 evaluations of ln Q (a handful as a rule). Never below `lower`; the largest double when the root lies
// beyond it; NaN when the arguments break those conditions. When `evaluations` is given it receives the
// number of evaluations of ln Q.
double inverse_log_upper_regularised_gamma(double a, double log_q, double lower, int* evaluations = nullptr);

}  // namespace zorvik_core::forecast_common
