// Goodness-of-fit helpers for the random sampler tests: reference distribution functions, a chi-square
// test over bins and sample moments. All tests use fixed seeds, so each verdict is deterministic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace random_test {

inline double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Regularised lower incomplete gamma P(a, x): series below a + 1, continued fraction above.
inline double gamma_p(double a, double x) {
  if (x <= 0.0) return 0.0;
  const double log_prefix = a * std::log(x) - x - std::lgamma(a);
  if (x < a + 1.0) {
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < 100000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    return sum * std::exp(log_prefix);
  }
  double b = x + 1.0 - a, c = 1e300, d = 1.0 / b, h = d;
  for (int i = 1; i < 100000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = b + an / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-16) break;
  }
  return 1.0 - std::exp(log_prefix) * h;
}

// Regularised incomplete beta I_x(a, b) by its continued fraction.
inline double beta_i(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  auto fraction = [](double a, double b, double x) {
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < 1e-300) d = 1e-300;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < 100000; ++m) {
      const double m2 = 2.0 * m;
      double aa = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
      d = 1.0 + aa * d;
      if (std::fabs(d) < 1e-300) d = 1e-300;
      c = 1.0 + aa / c;
      if (std::fabs(c) < 1e-300) c = 1e-300;
      d = 1.0 / d;
      h *= d * c;
      aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
      d = 1.0 + aa * d;
      if (std::fabs(d) < 1e-300) d = 1e-300;
      c = 1.0 + aa / c;
      if (std::fabs(c) < 1e-300) c = 1e-300;
      d = 1.0 / d;
      const double delta = d * c;
      h *= delta;
      if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h;
  };
  const double log_front =
      std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
  if (x < (a + 1.0) / (a + b + 2.0)) return std::exp(log_front) * fraction(a, b, x) / a;
  return 1.0 - std::exp(log_front) * fraction(b, a, 1.0 - x) / b;
}

// Upper critical value of the chi-square distribution with `df` degrees of freedom at standard-normal
// quantile z (Wilson-Hilferty); z = 4.26 is about a 1e-5 false-alarm rate.
inline double chi_square_critical(double df, double z = 4.26) {
  const double k = 2.0 / (9.0 * df);
  return df * std::pow(1.0 - k + z * std::sqrt(k), 3.0);
}

struct ChiSquare {
  double statistic = 0.0;
  double df = 0.0;
  bool passes() const { return statistic < chi_square_critical(df); }
};

// Pearson chi-square of `samples` over the cells cut at `edges` (plus the two open ends), the expected
// probabilities taken from `cdf`. Cells with small expectations are merged with their neighbours.
inline ChiSquare chi_square(const std::vector<double>& samples, const std::vector<double>& edges,
                            const std::function<double(double)>& cdf) {
  const std::size_t cells = edges.size() + 1;
  std::vector<double> observed(cells, 0.0), expected(cells, 0.0);
  for (double x : samples) {
    const auto cell = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin());
    observed[cell] += 1.0;
  }
  const double n = static_cast<double>(samples.size());
  double previous = 0.0;
  for (std::size_t i = 0; i < cells; ++i) {
    const double c = i < edges.size() ? cdf(edges[i]) : 1.0;
    expected[i] = (c - previous) * n;
    previous = c;
  }
  ChiSquare result;
  double obs = 0.0, exp = 0.0;
  int used = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    obs += observed[i];
    exp += expected[i];
    if (exp >= 20.0 || i + 1 == cells) {
      if (exp > 0.0) {
        result.statistic += (obs - exp) * (obs - exp) / exp;
        ++used;
      } else if (obs > 0.0) {
        result.statistic = INFINITY;  // draws where the distribution has no mass
      }
      obs = exp = 0.0;
    }
  }
  result.df = used - 1;
  return result;
}

inline std::vector<double> grid(double from, double to, double step) {
  std::vector<double> edges;
  for (double x = from; x <= to + step * 1e-9; x += step) edges.push_back(x);
  return edges;
}

struct Moments {
  double mean = 0.0;
  double variance = 0.0;
};

inline Moments moments(const std::vector<double>& xs) {
  Moments m;
  for (double x : xs) m.mean += x;
  m.mean /= static_cast<double>(xs.size());
  for (double x : xs) m.variance += (x - m.mean) * (x - m.mean);
  m.variance /= static_cast<double>(xs.size() - 1);
  return m;
}

}  // namespace random_test
