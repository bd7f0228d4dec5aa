/*
 * Evaluates the dynamic GLM observation likelihood one group at a time for the Gaussian, hurdle
 * log-normal, negative binomial and Poisson families, and builds a chain's initial cache of
 * predictors and group log-likelihoods. The constructor copies observations, features and
 * exposures into flat group-major arrays and precomputes the per-cell terms that no latent vector
 * changes. fill_predictor maps a latent vector z to one group's coefficients and predictor path,
 * and group_log_likelihood turns predictor paths into a sum of log masses or densities.
 * PanelCache::create calls them in that order for every component and group, so the likelihood
 * only ever reads predictor rows that are already filled.
 */
#include "core/dynamic_glm/panel_likelihood.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/graph/count_sampling.hpp"
#include "core/graph/negative_binomial.hpp"
#include "core/graph/scalar_functions.hpp"

namespace zorvik_core::dynamic_glm {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// ln sqrt(2π), the constant term of the normal log density.
constexpr double kHalfLnTwoPi = 0.9189385332046727;
// The smallest positive normal double; a Poisson rate below it takes the log-mean branch of the
// mass.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Accepts only finite non-negative integers: 3.0 passes, while 2.5, -1.0 and infinity fail.
bool whole_count(double y) { return std::isfinite(y) && y >= 0.0 && std::floor(y) == y; }

// ln Gamma(x) by the six-term Lanczos series; used only where the Poisson rate underflows and the mass is
// taken from the log mean.
double lanczos_ln_gamma(double x) {
  double ser = 1.000000000190015;
  ser = ser + 76.18009172947146 / (x + 1.0);
  ser = ser - 86.50532032941678 / (x + 2.0);
  ser = ser + 24.01409824083091 / (x + 3.0);
  ser = ser - 1.231739572450155 / (x + 4.0);
  ser = ser + 0.001208650973866179 / (x + 5.0);
  ser = ser - 5.395239384953e-6 / (x + 6.0);
  const double tmp = (x + 5.5) - std::log(x + 5.5) * (x + 0.5);
  // Callers pass x = k + 1 ≥ 1.
  return std::log(2.5066282746310002 * ser / x) - tmp;
}

// ln(1 + exp(q)) without overflow.
double softplus(double q) { return q > 0.0 ? std::log1p(std::exp(-q)) + q : std::log1p(std::exp(q)); }

}  // namespace

PanelLikelihood::PanelLikelihood(const Panel& observations, const DynamicGlmConfig& config, const Layout& layout,
                                 const Cube* exog, const Panel* exposure)
    : config_(config), layout_(layout), dispersion_terms_(config.dispersion) {
  const std::size_t g_count = layout.groups;
  times_ = layout.times;
  // The layout's coefficient count includes the intercept, so one less is the feature count.
  features_ = layout.coefficients - 1;
  const std::size_t cells = g_count * times_;
  y_.resize(cells);
  for (std::size_t g = 0; g < g_count; ++g) {
    // Cells are stored group-major, so cell (g, t) sits at g * T + t; the same index serves
    // exposure_, log_exposure_ and count_term_.
    for (std::size_t t = 0; t < times_; ++t) y_[g * times_ + t] = observations[g][t];
  }
  // Features are copied only when the fit has them and a cube was given; fill_predictor treats an
  // empty exog_ as having no features.
  if (features_ > 0 && exog != nullptr) {
    exog_.resize(cells * features_);
    for (std::size_t g = 0; g < g_count; ++g) {
      for (std::size_t t = 0; t < times_; ++t) {
        for (std::size_t j = 0; j < features_; ++j) exog_[(g * times_ + t) * features_ + j] = (*exog)[g][t][j];
      }
    }
  }
  if (exposure != nullptr) {
    has_exposure_ = true;
    exposure_.resize(cells);
    log_exposure_.resize(cells);
    for (std::size_t g = 0; g < g_count; ++g) {
      for (std::size_t t = 0; t < times_; ++t) {
        const double e = (*exposure)[g][t];
        exposure_[g * times_ + t] = e;
        // ln 0 would be -inf, so zero exposure stores 0. Every branch that uses exposure tests
        // exposure_ for zero before reading this value.
        log_exposure_[g * times_ + t] = e != 0.0 ? std::log(e) : 0.0;
      }
    }
  }
  log_sd_ = std::log(config.observation_sd);

  // The count-only parts of the Poisson mass, computed exactly as count_sampling::log_mass computes them, so
  // a cell's term is bit for bit that function's value: the log factorial below 16, and the two Stirling
  // terms of the saddle-point form from 16 on. NaN marks a count the mass refuses.
  if (config.family == Family::Poisson) {
    // Missing cells and y = 0 keep 0, which is ln 0! for a zero count.
    count_term_.assign(cells, 0.0);
    count_term2_.assign(cells, 0.0);
    for (std::size_t i = 0; i < cells; ++i) {
      const double y = y_[i];
      if (std::isnan(y)) continue;
      if (!whole_count(y)) {
        count_term_[i] = std::numeric_limits<double>::quiet_NaN();
      } else if (y > 0.0 && y < 16.0) {
        const int n = static_cast<int>(y);
        double f = 0.0;
        for (int j = 2; j < n; ++j) f += std::log(static_cast<double>(j));
        f += std::log(y);
        count_term_[i] = f;
      } else if (y >= 16.0) {
        // Both terms are subtracted along with the deviance in group_log_likelihood's saddle-point
        // branch.
        count_term_[i] = 0.5 * (std::log(y) + autodiff::ln_two_pi);
        count_term2_[i] = count_sampling::stirling_correction(y);
      }
    }
  } else if (config.family == Family::NegativeBinomial) {
    // The dispersion is fixed for the fit, so every term of the mass but the mean's is prepared here.
    negative_binomial_terms_.reserve(cells);
    negative_binomial_times_.reserve(cells);
    negative_binomial_begin_.assign(g_count + 1, 0);
    impossible_group_.assign(g_count, false);
    for (std::size_t g = 0; g < g_count; ++g) {
      for (std::size_t t = 0; t < times_; ++t) {
        const double v = y_[g * times_ + t];
        if (std::isnan(v)) continue;
        // Zero exposure means a zero mean: a zero count adds nothing and is skipped, and a
        // positive count makes the whole group impossible.
        if (has_exposure_ && exposure_[g * times_ + t] == 0.0) {
          if (v != 0.0) impossible_group_[g] = true;
          continue;
        }
        // Only cells that add a mass are stored, each with its time, so an evaluation indexes the
        // predictor at t without scanning missing or zero-exposure cells.
        negative_binomial_terms_.emplace_back(v, dispersion_terms_);
        negative_binomial_times_.push_back(t);
      }
      // begin[g + 1] is the running entry count, so group g owns entries [begin[g], begin[g + 1]),
      // which may be empty.
      negative_binomial_begin_[g + 1] = negative_binomial_terms_.size();
    }
  } else if (config.family == Family::HurdleLogNormal) {
    count_term_.assign(cells, 0.0);
    for (std::size_t i = 0; i < cells; ++i) {
      // Only positive amounts get ln y. Zeros, negatives and NaN keep 0 and are told apart by
      // value in group_log_likelihood.
      if (y_[i] > 0.0) count_term_[i] = std::log(y_[i]);
    }
  }
}

void PanelLikelihood::fill_predictor(std::span<const double> z, std::uint64_t component, std::uint64_t group,
                                     std::span<double> coefficients_out, std::span<double> predictor_out) const {
  // Within a component, z holds P population values at o, then P values per group from o + (g + 1)
  // * P. The innovations start at s with T shared values, followed by T values per group.
  const std::size_t p = layout_.coefficients;
  const std::size_t o = layout_.component_offset(component);
  const std::size_t s = layout_.innovation_offset(component);
  const std::size_t base = o + (group + 1) * p;
  const double mu = component == 0 ? config_.initial_mean : config_.occurrence_initial_mean;
  const double gsd = config_.group_sd;
  const double csd = config_.coefficient_sd;
  double* beta = coefficients_out.data();
  // The intercept is the configured initial mean plus coefficient_sd times its population normal,
  // plus group_sd times the group's own normal. Component 0 uses initial_mean and other components
  // use occurrence_initial_mean; the other coefficients have no mean term.
  beta[0] = gsd * z[base] + (mu + csd * z[o]);
  for (std::size_t j = 1; j < p; ++j) beta[j] = gsd * z[base + j] + csd * z[o + j];

  const double psd = config_.process_sd;
  const double ssd = config_.shared_process_sd;
  const double* own = z.data() + s + (group + 1) * times_;
  const double* shared = z.data() + s;
  double* out = predictor_out.data();
  const double b0 = beta[0];
  double x = 0.0;
  // x is a random walk that adds, at each step, process_sd times the group's innovation and
  // shared_process_sd times the shared one. With psd = 1, ssd = 0 and own = [0.5, -0.2, 0.1], x
  // runs 0.5, 0.3, 0.4.
  if (features_ == 0 || exog_.empty()) {
    for (std::size_t t = 0; t < times_; ++t) {
      x = x + (psd * own[t] + ssd * shared[t]);
      out[t] = b0 + x;
    }
    return;
  }
  const double* row = exog_.data() + group * times_ * features_;
  for (std::size_t t = 0; t < times_; ++t, row += features_) {
    x = x + (psd * own[t] + ssd * shared[t]);
    // -0.0 is the exact additive identity, so d equals the plain sum of products even when every
    // product is -0.0.
    double d = -0.0;
    for (std::size_t j = 0; j < features_; ++j) d += row[j] * beta[j + 1];
    // The parenthesised grouping fixes the rounding order; regrouping would change predictors in
    // their last bits.
    out[t] = (b0 + x) + d;
  }
}

double PanelLikelihood::group_log_likelihood(std::uint64_t group, std::span<const double> predictor,
                                             std::span<const double> occurrence_predictor) const {
  // Every family skips NaN cells, so a missing observation adds nothing to the total.
  const std::size_t offset = group * times_;
  const double* y = y_.data() + offset;
  const double* eta = predictor.data();
  double total = 0.0;
  switch (config_.family) {
    case Family::Gaussian: {
      const double sigma = config_.observation_sd;
      const double log_sigma = log_sd_;
      for (std::size_t t = 0; t < times_; ++t) {
        if (std::isnan(y[t])) continue;
        const double r = (y[t] - eta[t]) / sigma;
        // ln N(y | eta, sigma²) = -r²/2 - ln sigma - ln sqrt(2π), with r the standardised
        // residual.
        total += (-0.5 * (r * r) - log_sigma) - kHalfLnTwoPi;
      }
      return total;
    }
    case Family::HurdleLogNormal: {
      const double sigma = config_.observation_sd;
      const double log_sigma = log_sd_;
      const double* log_y = count_term_.data() + offset;
      const double* q = occurrence_predictor.data();
      for (std::size_t t = 0; t < times_; ++t) {
        const double v = y[t];
        if (std::isnan(v)) continue;
        const double qt = occurrence_predictor.empty() ? 0.0 : q[t];
        if (v > 0.0) {
          // ln p = -softplus(-q).
          const double l = -(qt >= 0.0 ? std::log1p(std::exp(-qt)) : std::log1p(std::exp(qt)) - qt);
          const double r = (log_y[t] - eta[t]) / sigma;
          total += -0.5 * (r * r) + (((l - log_y[t]) - log_sigma) - kHalfLnTwoPi);
        } else if (v == 0.0) {
          // A zero amount adds ln(1 - p) = -softplus(q).
          total += -softplus(qt);
        } else {
          return kNegInf;  // a negative amount is impossible
        }
      }
      return total;
    }
    case Family::NegativeBinomial: {
      // This group holds a positive count at zero exposure, so it is impossible whatever the mean.
      if (impossible_group_[group]) return kNegInf;
      // The masses of a run of cells are evaluated together, then added in time order.
      constexpr std::size_t kRun = 128;
      // Fixed stack buffers hold one run: a group with 300 stored cells is evaluated as runs of
      // 128, 128 and 44.
      double log_means[kRun];
      double masses[kRun];
      const std::size_t end = negative_binomial_begin_[group + 1];
      for (std::size_t begin = negative_binomial_begin_[group]; begin < end; begin += kRun) {
        const std::size_t n = std::min(kRun, end - begin);
        const std::size_t* times = negative_binomial_times_.data() + begin;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t t = times[i];
          // Zero-exposure cells were never stored, so log_exposure_ is a real logarithm for every
          // cell read here.
          log_means[i] = has_exposure_ ? eta[t] + log_exposure_[offset + t] : eta[t];
        }
        negative_binomial::log_masses({negative_binomial_terms_.data() + begin, n}, dispersion_terms_,
                                      {log_means, n}, {masses, n});
        // Masses are added one by one in cell order, so the summation order does not depend on the
        // run length.
        for (std::size_t i = 0; i < n; ++i) total += masses[i];
      }
      return total;
    }
    case Family::Poisson: {
      const double* f = count_term_.data() + offset;
      const double* f2 = count_term2_.data() + offset;
      for (std::size_t t = 0; t < times_; ++t) {
        const double k = y[t];
        if (std::isnan(k)) continue;
        double m = eta[t];
        if (has_exposure_) {
          // Zero exposure forces a zero rate: a zero count is certain and skipped, and any other
          // count makes the group impossible.
          if (exposure_[offset + t] == 0.0) {
            if (k == 0.0) continue;
            return kNegInf;
          }
          m = eta[t] + log_exposure_[offset + t];
        }
        // A NaN count term marks a negative or non-integer count, which has no Poisson mass; a log
        // mean of ±inf or NaN is refused as well.
        if (std::isnan(f[t]) || !std::isfinite(m)) return kNegInf;
        const double lambda = std::exp(m);
        // exp overflows to infinity for m above about 709.78, and that cell makes the group -inf.
        if (lambda == std::numeric_limits<double>::infinity()) return kNegInf;
        double term;
        if (lambda < kSmallestNormal) {
          // The rate underflowed: the mass from the log mean.
          term = (k * m - lambda) - lanczos_ln_gamma(k + 1.0);
        } else if (k == 0.0) {
          term = -lambda;
        } else if (k < 16.0) {
          // k ln λ - λ - ln k!, with ln k! taken from the constructor's cache.
          term = k * std::log(lambda) - lambda - f[t];
        } else {
          // count_sampling::log_mass's saddle-point form with its count-only terms taken from the cache.
          const double d = (k - lambda) / lambda;
          double deviance;
          // Near the mean (|k - λ| < λ / 8) the deviance comes from count_sampling's series in d;
          // otherwise it is λ + k ln(k / λ) - k. For example k = 20, λ = 10 gives d = 1 and 10 +
          // 20 ln 2 - 20 ≈ 3.86, while λ = 19 gives d ≈ 0.053 and uses the series.
          if (std::fabs(d) < 0.125) {
            deviance = lambda * count_sampling::deviance_series(d);
          } else {
            const double ratio = k / lambda;
            const double log_ratio =
                (std::isfinite(ratio) && ratio > 0.0) ? std::log(ratio) : std::log(k) - std::log(lambda);
            deviance = lambda + k * log_ratio - k;
          }
          term = -deviance - f[t] - f2[t];
        }
        total += term;
      }
      return total;
    }
  }
  // Reached only for a family value that none of the cases names, giving 0.
  return total;
}

PanelCache PanelCache::create(const PanelLikelihood& view, std::span<const double> z) {
  const Layout& layout = view.layout();
  const std::size_t g_count = layout.groups;
  const std::size_t t_count = layout.times;
  const std::size_t k_count = layout.components;
  PanelCache cache;
  // predictors hold every component's G × T block, while the proposal arrays hold one component's
  // G rows.
  cache.predictors.assign(k_count * g_count * t_count, 0.0);
  cache.log_likelihoods.assign(g_count, 0.0);
  cache.proposal_predictors.assign(g_count * t_count, 0.0);
  cache.proposal_log_likelihoods.assign(g_count, 0.0);
  cache.coefficient_scratch.assign(layout.coefficients, 0.0);
  for (std::size_t k = 0; k < k_count; ++k) {
    for (std::size_t g = 0; g < g_count; ++g) {
      view.fill_predictor(z, k, g, cache.coefficient_scratch, cache.predictor_row(layout, k, g));
    }
  }
  // This loop must follow the filling loop, because it reads component 1's rows as the occurrence
  // path.
  for (std::size_t g = 0; g < g_count; ++g) {
    const std::span<const double> occurrence =
        k_count == 2 ? std::span<const double>(cache.predictor_row(layout, 1, g)) : std::span<const double>();
    cache.log_likelihoods[g] =
        view.group_log_likelihood(g, std::as_const(cache).predictor_row(layout, 0, g), occurrence);
  }
  return cache;
}

}  // namespace zorvik_core::dynamic_glm
