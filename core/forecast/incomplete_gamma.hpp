// The regularised upper incomplete gamma function Q(a, x) = Gamma(a, x) / Gamma(a) in log space, and its
// inverse. The variance samplers need the mass of a gamma tail that lies far beyond the double range (a
// truncated inverse-gamma draw whose cap keeps 1e-200 of the conditional), so Q is never formed as a plain
// double where it could underflow: in the upper tail its logarithm comes from the continued fraction
// directly, and the complement 1 - P is taken only where Q is not small.
#pragma once

namespace zorvik_core::forecast_common {

// ln Gamma(a) for a > 0 (a Stirling series from 15 up, shifted recurrence below), without the C library's
// process-wide sign variable.
double log_gamma(double a);

// ln Q(a, x) for finite a > 0 and x >= 0: 0 at x = 0, -inf at x = +inf, NaN for any other argument.
// Q keeps a relative accuracy near machine precision (some 1e-14 for shapes in the millions, where x
// itself carries that much) however small it is; for a below 1 and x below 1, where Q comes from the
// complement 1 - P, it loses about eps / Q.
double log_upper_regularised_gamma(double a, double x);

// The x >= lower with ln Q(a, x) = log_q, for finite a > 0, finite lower >= 0 and log_q <= ln Q(a, lower):
// the upper-tail quantile, found by safeguarded Newton steps on ln Q. Never below `lower`; NaN when the
// arguments break those conditions.
double inverse_log_upper_regularised_gamma(double a, double log_q, double lower);

}  // namespace zorvik_core::forecast_common
