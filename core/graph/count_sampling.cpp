/*
 * Draws exact Poisson counts as whole-number doubles and computes the Poisson log mass. `poisson`
 * sums exponential gaps for small rates and runs transformed rejection for larger ones. The
 * rejection loop calls `log_mass` whenever its quick acceptance test fails. `log_mass` uses
 * `deviance_series` for counts near the rate and `stirling_correction` for counts of 16 and above.
 * The only state involved is the caller's generator, which every uniform draw advances.
 */
#include "core/graph/count_sampling.hpp"

#include <cmath>
#include <limits>

#include "core/graph/scalar_functions.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/uniform.hpp"

namespace zorvik_core::count_sampling {
namespace {

constexpr double neg_inf = -std::numeric_limits<double>::infinity();

// NaN fails the comparison, but infinities pass, so callers must test finiteness first.
bool whole(double x) { return std::floor(x) == x; }


// A uniform strictly inside (0, 1) from one 64-bit draw.
double open_uniform(zorvik_platform::random::ChaCha8& rng) {
  return zorvik_platform::random::open01_by_fraction_bits(rng);
}

}  // namespace

std::string CountSamplingError::message() const {
  switch (kind) {
    case Kind::RateOutOfRange:
      return "Poisson rate outside the supported exact-count range";
    case Kind::DrawOutOfRange:
      return "Poisson draw exceeds the supported exact-count range";
  }
  return {};
}

std::expected<double, CountSamplingError> poisson(zorvik_platform::random::ChaCha8& rng, double lambda) {
  // NaN fails `isfinite`, so a refused rate returns before any uniform is drawn.
  if (!std::isfinite(lambda) || lambda < 0.0 || lambda > exact_count_limit) {
    return std::unexpected(CountSamplingError{CountSamplingError::Kind::RateOutOfRange});
  }
  if (lambda == 0.0) return 0.0;
  // Each `-log(U)` is a unit exponential gap, and `k` counts the gaps that end before `lambda`.
  // For example, with lambda 2 and sums 0.7, 1.5, 2.4, the result is 2.
  if (lambda < 10.0) {
    // Count the arrivals of a unit-rate process before time lambda.
    double k = 0.0;
    double s = 0.0;
    for (;;) {
      s = s - std::log(open_uniform(rng));
      if (lambda < s) return k;
      k = k + 1.0;
    }
  }
  // For lambda >= 10, `b` exceeds 8.9, so the divisors `b - 3.4` and `b - 2.0` stay positive.
  const double b = 0.931 + 2.53 * std::sqrt(lambda);
  const double a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4);
  const double log_inv_alpha = std::log(inv_alpha);
  const double v_r = 0.9277 - 3.6224 / (b - 2.0);
  for (;;) {
    const double u = open_uniform(rng) - 0.5;
    const double v = open_uniform(rng);
    const double us = 0.5 - std::fabs(u);
    // `us` lies in (0, 0.5), so the hat transform maps `u` to a candidate that may be negative;
    // negative candidates are rejected.
    const double k = std::floor((2.0 * a / us + b) * u + lambda + 0.43);
    if (k < 0.0) continue;
    // Near the edges of `u`, only `v <= us` may continue to the tests below.
    if (us < 0.013 && v > us) continue;
    // The squeeze accepts cheaply without `log_mass`; otherwise the exact log mass is compared
    // against the log hat height.
    const bool accept = (us >= 0.07 && v <= v_r) ||
                        log_mass(k, lambda) >= std::log(v) + log_inv_alpha - std::log(a / (us * us) + b);
    if (!accept) continue;
    // Only accepted candidates are range-checked; the uniforms of rejected attempts stay consumed.
    if (k > exact_count_limit) return std::unexpected(CountSamplingError{CountSamplingError::Kind::DrawOutOfRange});
    return k;
  }
}

// Horner evaluation in `g = 1/x^2`, finally scaled by `1/x`. At x = 16, the leading term gives
// about 0.0052.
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
  // With rate 0, all the mass sits on 0, whose log is 0.
  if (lambda == 0.0) return k == 0.0 ? 0.0 : neg_inf;
  if (k == 0.0) return -lambda;
  // `f` is ln k!, summed as ln 2 .. ln(n-1) plus ln k. For example, k = 1 gives 0 and k = 3 gives
  // ln 2 + ln 3.
  if (k < 16.0) {
    const int n = static_cast<int>(k);
    double f = 0.0;
    for (int i = 2; i < n; ++i) f += std::log(static_cast<double>(i));
    f += std::log(k);
    return k * std::log(lambda) - lambda - f;
  }
  // Saddle-point form: -D - 0.5 ln(2 pi k) - stirling(k), with D the deviance lambda * h((k - lambda)/lambda).
  const double d = (k - lambda) / lambda;
  double deviance;
  // Near the rate the closed form cancels, so the series is used instead. For example, k = 17 and
  // lambda = 16 give d = 0.0625.
  if (std::fabs(d) < 0.125) {
    deviance = lambda * deviance_series(d);
  } else {
    const double q = k / lambda;
    // If `k / lambda` overflows or underflows to 0, the ratio falls back to a difference of logs.
    const double log_ratio = (std::isfinite(q) && q > 0.0) ? std::log(q) : std::log(k) - std::log(lambda);
    deviance = lambda + k * log_ratio - k;
  }
  return -deviance - 0.5 * (std::log(k) + autodiff::ln_two_pi) - stirling_correction(k);
}

double deviance_series(double d) {
  // `power` starts at `d`, so j = 2 adds d^2/2 and odd `j` subtract, giving d^2/2 - d^3/6 + d^4/12
  // and so on. A `d` of 0 returns 0.
  double power = d;
  double sum = 0.0;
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

}  // namespace zorvik_core::count_sampling
