#include "core/graph/negative_binomial.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// ln Gamma(x) - ((x - 0.5) ln x - x + 0.5 ln(2 pi)).
double stirling_error(double x) {
  if (x < 16.0) return lgamma(x) - (x - 0.5) * std::log(x) + x - half_ln_two_pi;
  return count_sampling::stirling_correction(x);
}

bool possible_count(double y) { return std::floor(y) == y && (y == 0.0 || (std::isfinite(y) && y > 0.0)); }

// ln P(Y = 0) = -alpha ln(1 + mu / alpha).
double zero_count_log_mass(double eta, double alpha, double log_alpha) { return -alpha * softplus(eta - log_alpha); }

// The steps that involve the mean, shared by the one-cell and the many-cell evaluations so that both give
// the same bits. e = eta - ln alpha (so e^e = mu / alpha; not NaN here), f = ln(1 + mu / alpha),
// h = ln(1 + y / alpha) (prepared with the count), m = alpha (y - mu) / (alpha + mu), r = m / alpha and
// q = -m / y; the mass is lead - alpha (r - ln(1 + r)) - y (q - ln(1 + q)) plus the Stirling errors.

// ln(1 + mu / alpha) = softplus(e) and alpha / (alpha + mu) = logistic(-e) share their exponential, e^e for
// e <= 0 and e^-e otherwise.
double folded_exp(double e) { return std::exp(e > 0.0 ? -e : e); }
double weight(double e, double x) { return e > 0.0 ? x / (x + 1.0) : 1.0 / (1.0 + x); }
double log1p_ratio(double e, double x) { return e > 0.0 ? std::log1p(x) + e : std::log1p(x); }

// m = alpha (y - mu) / (alpha + mu), formed without mu when mu overflows.
double centred(double w, double y, double mu, double e, double alpha) {
  return std::isfinite(mu) ? w * (y - mu) : w * y - logistic(e) * alpha;
}

// x - ln(1 + x) = e^d - 1 - d for d = ln(1 + x), where x is away from 0: t = r - ln(1 + r) with
// ln(1 + r) = h - f, and v = q - ln(1 + q) with ln(1 + q) = eta - ln y + (h - f).
double expm1_remainder(double d) { return std::expm1(d) - d; }
double log1p_q(const CountTerms& count, double eta, double h_minus_f) { return eta - count.log_y + h_minus_f; }

// The terms of the count and the dispersion join the mean's in a fixed order, whatever was prepared when.
double join(const CountTerms& count, const DispersionTerms& dispersion, double t, double v) {
  const double a = count.lead + (-dispersion.alpha * t - count.y * v);
  return a + count.stirling_sum - dispersion.stirling_alpha - count.stirling_y;
}

// x - ln(1 + x) for |x| < 0.125 as its alternating series x^2/2 - x^3/3 + ... (terms j = 2 to 24, stopping
// at the first term that leaves the sum unchanged), for n values at once: four at a time in two pairs of
// vector lanes. Every lane runs the series' own separately rounded operations, so a value gives the same
// bits alone or among others, while the divisions (which bound the cost) go two to an instruction and the
// two pairs fill each other's waits. A division by a power of two is the multiplication by its exact
// reciprocal, the same correctly rounded value. The running sums are carried on unconditionally and each
// result is taken where its series stops, so deciding when to stop never holds up the additions.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
typedef std::int64_t PairMask __attribute__((vector_size(2 * sizeof(std::int64_t))));

// The lanes of `update` where `mask` is set, of `keep` elsewhere, by bit operations (a select on vectors of
// doubles is not always compiled to them).
Pair select(PairMask mask, Pair update, Pair keep) {
  return reinterpret_cast<Pair>((reinterpret_cast<PairMask>(update) & mask) |
                                (reinterpret_cast<PairMask>(keep) & ~mask));
}

void log1p_remainder_series_many(const double* x, double* out, std::size_t n) {
  for (std::size_t begin = 0; begin < n; begin += 4) {
    double in[4];
    for (std::size_t k = 0; k < 4; ++k) in[k] = begin + k < n ? x[begin + k] : 0.0;
    const Pair xa = {in[0], in[1]};
    const Pair xb = {in[2], in[3]};
    Pair pa = xa;
    Pair pb = xb;
    Pair sa = {0.0, 0.0};
    Pair sb = sa;
    Pair ra = sa;
    Pair rb = sa;
    PairMask la = {-1, -1};
    PairMask lb = la;
#pragma GCC unroll 23
    for (int j = 2; j <= 24; ++j) {
      pa *= xa;
      pb *= xb;
      Pair ta;
      Pair tb;
      if ((j & (j - 1)) == 0) {
        const double reciprocal = 1.0 / static_cast<double>(j);
        ta = pa * reciprocal;
        tb = pb * reciprocal;
      } else {
        ta = pa / static_cast<double>(j);
        tb = pb / static_cast<double>(j);
      }
      if (j % 2 == 1) {
        ta = -ta;
        tb = -tb;
      }
      const Pair na = sa + ta;
      const Pair nb = sb + tb;
      // A lane's result follows its sum while the series runs; the term that leaves the sum unchanged
      // ends it (and the sum it leaves is the result).
      ra = select(la, na, ra);
      rb = select(lb, nb, rb);
      la &= na != sa;
      lb &= nb != sb;
      sa = na;
      sb = nb;
      const PairMask live = la | lb;
      if ((live[0] | live[1]) == 0) break;
    }
    const double result[4] = {ra[0], ra[1], rb[0], rb[1]};
    for (std::size_t k = 0; k < 4 && begin + k < n; ++k) out[begin + k] = result[k];
  }
}

// The same series for one value, as a plain loop: the one-cell mass would leave three lanes idle.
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

}  // namespace

DispersionTerms::DispersionTerms(double a) : alpha(a), possible(std::isfinite(a) && a > 0.0) {
  if (!possible) return;
  log_alpha = std::log(a);
  stirling_alpha = stirling_error(a);
}

CountTerms::CountTerms(double count, const DispersionTerms& dispersion) : y(count), possible(possible_count(count)) {
  if (!possible || !dispersion.possible || y == 0.0) return;
  log_y = std::log(y);
  log1p_y_over_alpha = softplus(log_y - dispersion.log_alpha);
  lead = -0.5 * (ln_two_pi + log_y + log1p_y_over_alpha);
  stirling_sum = stirling_error(dispersion.alpha + y);
  stirling_y = stirling_error(y);
}

double log_mass(const CountTerms& count, const DispersionTerms& dispersion, double eta) {
  if (!count.possible || !dispersion.possible) return -std::numeric_limits<double>::infinity();
  const double alpha = dispersion.alpha;
  const double y = count.y;
  const double e = eta - dispersion.log_alpha;
  if (y == 0.0 || std::isnan(e)) {
    if (y == 0.0) return zero_count_log_mass(eta, alpha, dispersion.log_alpha);
    // A NaN mean goes through the separate softplus and logistic calls, so even its NaN keeps its bits.
    const double f = softplus(e);
    const double m = centred(logistic(-e), y, std::exp(eta), e, alpha);
    const double h_minus_f = count.log1p_y_over_alpha - f;
    const double r = m / alpha;
    const double q = -m / y;
    const double t = std::fabs(r) < 0.125 ? log1p_remainder_series(r) : expm1_remainder(h_minus_f);
    const double v = std::fabs(q) < 0.125 ? log1p_remainder_series(q)
                                          : expm1_remainder(log1p_q(count, eta, h_minus_f));
    return join(count, dispersion, t, v);
  }
  const double x = folded_exp(e);
  const double m = centred(weight(e, x), y, std::exp(eta), e, alpha);
  const double r = m / alpha;
  const double q = -m / y;
  const bool r_series = std::fabs(r) < 0.125;
  const bool q_series = std::fabs(q) < 0.125;
  // Near the mode both remainders are series in m and ln(1 + mu / alpha) is not needed.
  const double h_minus_f = r_series && q_series ? 0.0 : count.log1p_y_over_alpha - log1p_ratio(e, x);
  const double t = r_series ? log1p_remainder_series(r) : expm1_remainder(h_minus_f);
  const double v = q_series ? log1p_remainder_series(q) : expm1_remainder(log1p_q(count, eta, h_minus_f));
  return join(count, dispersion, t, v);
}

void log_masses(std::span<const CountTerms> counts, const DispersionTerms& dispersion, std::span<const double> etas,
                std::span<double> out) {
  constexpr std::size_t kChunk = 128;
  static_assert(2 * kChunk <= 256, "cell and lane slots are bytes");
  const double alpha = dispersion.alpha;
  const double log_alpha = dispersion.log_alpha;
  for (std::size_t begin = 0; begin < counts.size(); begin += kChunk) {
    const std::size_t n = std::min(kChunk, counts.size() - begin);
    const CountTerms* c = counts.data() + begin;
    const double* eta = etas.data() + begin;
    double* result = out.data() + begin;

    // Impossible cells and NaN means are done at once by the one-cell mass; the others are listed as zero or
    // positive counts, in cell order and without branching on the cells.
    std::uint8_t zeros[kChunk];
    std::uint8_t positives[kChunk];
    std::size_t zero_count = 0;
    std::size_t positive_count = 0;
    double e[kChunk];
    for (std::size_t i = 0; i < n; ++i) {
      e[i] = eta[i] - log_alpha;
      const bool usual = c[i].possible && dispersion.possible && !std::isnan(e[i]);
      if (!usual) result[i] = log_mass(c[i], dispersion, eta[i]);
      zeros[zero_count] = static_cast<std::uint8_t>(i);
      zero_count += usual && c[i].y == 0.0;
      positives[positive_count] = static_cast<std::uint8_t>(i);
      positive_count += usual && c[i].y != 0.0;
    }

    double x[kChunk];
    for (std::size_t i = 0; i < n; ++i) x[i] = folded_exp(e[i]);
    for (std::size_t k = 0; k < zero_count; ++k) {
      const std::size_t i = zeros[k];
      result[i] = -alpha * log1p_ratio(e[i], x[i]);
    }

    // The positive cells from here on are numbered k in dense arrays, so the plain arithmetic of the steps
    // below runs as vector instructions.
    double pe[kChunk];
    double px[kChunk];
    double py[kChunk];
    double mu[kChunk];
    for (std::size_t k = 0; k < positive_count; ++k) {
      const std::size_t i = positives[k];
      pe[k] = e[i];
      px[k] = x[i];
      py[k] = c[i].y;
      mu[k] = std::exp(eta[i]);
    }
    // The centred count m (weight() and centred() spelled as selects), then r and q.
    double m[kChunk];
    for (std::size_t k = 0; k < positive_count; ++k) {
      const double w = (pe[k] > 0.0 ? px[k] : 1.0) / (px[k] + 1.0);
      m[k] = w * (py[k] - mu[k]);
    }
    for (std::size_t k = 0; k < positive_count; ++k) {
      if (!std::isfinite(mu[k])) m[k] = centred(weight(pe[k], px[k]), py[k], mu[k], pe[k], alpha);
    }
    // Which remainders go by series (one lane list of values: t of cell k to slot k, v to slot kChunk + k)
    // and which by expm1 (cell lists).
    double remainder[2 * kChunk];
    double lane_value[2 * kChunk];
    std::uint8_t lane_slot[2 * kChunk];
    std::size_t lanes = 0;
    std::uint8_t t_expm1[kChunk];
    std::uint8_t v_expm1[kChunk];
    std::uint8_t f_needed[kChunk];
    std::size_t t_count = 0;
    std::size_t v_count = 0;
    std::size_t f_count = 0;
    double r[kChunk];
    double q[kChunk];
    for (std::size_t k = 0; k < positive_count; ++k) {
      r[k] = m[k] / alpha;
      q[k] = -m[k] / py[k];
    }
    for (std::size_t k = 0; k < positive_count; ++k) {
      const bool r_series = std::fabs(r[k]) < 0.125;
      const bool q_series = std::fabs(q[k]) < 0.125;
      lane_value[lanes] = r[k];
      lane_slot[lanes] = static_cast<std::uint8_t>(k);
      lanes += r_series;
      lane_value[lanes] = q[k];
      lane_slot[lanes] = static_cast<std::uint8_t>(kChunk + k);
      lanes += q_series;
      t_expm1[t_count] = static_cast<std::uint8_t>(k);
      t_count += !r_series;
      v_expm1[v_count] = static_cast<std::uint8_t>(k);
      v_count += !q_series;
      f_needed[f_count] = static_cast<std::uint8_t>(k);
      f_count += !(r_series && q_series);
    }
    // h - f for every cell with a remainder by expm1.
    double h_minus_f[kChunk];
    for (std::size_t j = 0; j < f_count; ++j) {
      const std::size_t k = f_needed[j];
      h_minus_f[k] = c[positives[k]].log1p_y_over_alpha - log1p_ratio(pe[k], px[k]);
    }
    for (std::size_t j = 0; j < t_count; ++j) {
      const std::size_t k = t_expm1[j];
      remainder[k] = expm1_remainder(h_minus_f[k]);
    }
    for (std::size_t j = 0; j < v_count; ++j) {
      const std::size_t k = v_expm1[j];
      const std::size_t i = positives[k];
      remainder[kChunk + k] = expm1_remainder(log1p_q(c[i], eta[i], h_minus_f[k]));
    }
    double lane_result[2 * kChunk];
    log1p_remainder_series_many(lane_value, lane_result, lanes);
    for (std::size_t j = 0; j < lanes; ++j) remainder[lane_slot[j]] = lane_result[j];
    for (std::size_t k = 0; k < positive_count; ++k) {
      const std::size_t i = positives[k];
      result[i] = join(c[i], dispersion, remainder[k], remainder[kChunk + k]);
    }
  }
}

double log_mass(double y, double eta, double alpha) {
  if (!possible_count(y) || !(std::isfinite(alpha) && alpha > 0.0)) return -std::numeric_limits<double>::infinity();
  // A zero count needs none of the prepared terms.
  if (y == 0.0) return zero_count_log_mass(eta, alpha, std::log(alpha));
  const DispersionTerms dispersion(alpha);
  return log_mass(CountTerms(y, dispersion), dispersion, eta);
}

}  // namespace zorvik_core::negative_binomial
