/*
 * Implements the local-level model: prior checks, a Kalman filter over the level, a
 * forward-filtering backward-sampling (FFBS) level sampler, the Gibbs fit, posterior diagnostics
 * and predictive simulation. The fit validates the config, builds a schedule and hands start and
 * sweep lambdas to run_gibbs_chains. Each chain owns a ChainState whose workspace is reused by
 * every sweep. A sweep filters into that workspace, samples the level path backwards from it, then
 * turns squared level steps and residuals into the W and V draws. Forecasts start each path from a
 * retained draw's terminal level.
 */
#include "core/families/local_level.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/forecast/posterior_records.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::bayesian_forecast {

namespace fc = forecast_common;
namespace rnd = zorvik_platform::random;
using E = BayesianForecastError;

namespace {

using forecast_common::positive_finite;
using forecast_common::variance_failure;

// The shape is tested before the scale, so a prior with both invalid reports only the shape.
std::expected<void, E> check_prior(double shape, double scale, std::string_view label) {
  const auto refuse = [&](const char* field) {
    return std::unexpected(
        E::invalid_configuration(std::string(label) + " " + field + " must be finite and strictly positive"));
  };
  if (!positive_finite(shape)) return refuse("shape");
  if (!positive_finite(scale)) return refuse("scale");
  return {};
}

// The chain state of a Gibbs run: the current variances and the sweep's buffers.
struct ChainState {
  // The variances are carried from one sweep to the next: a sweep filters with them and then
  // overwrites them with its new draws.
  double process_variance;
  double observation_variance;
  // It is sized n + 1 at chain start, so the sweeps that follow never resize it.
  LocalLevelWorkspace work;
};

}  // namespace

// A refusal carries the label "inverse-gamma" in its message.
std::expected<InverseGammaPrior, E> InverseGammaPrior::create(double shape, double scale) {
  if (auto ok = check_prior(shape, scale, "inverse-gamma"); !ok) return std::unexpected(std::move(ok.error()));
  return InverseGammaPrior{shape, scale};
}

std::expected<void, E> InverseGammaPrior::validate(std::string_view label) const {
  return check_prior(shape, scale, label);
}

// Stops at the first prior that fails; priors after it are not checked.
std::expected<void, E> InverseGammaPrior::validate_each(
    std::initializer_list<std::pair<const InverseGammaPrior&, std::string_view>> priors) {
  for (const auto& [prior, label] : priors) {
    if (auto ok = prior.validate(label); !ok) return ok;
  }
  return {};
}

// ---- Filter and backward sampler ----------------------------------------------------------------------

std::expected<void, E> filter_local_level_into(std::span<const double> y, double initial_mean,
                                               double initial_variance, double process_variance,
                                               double observation_variance, LocalLevelWorkspace& work) {
  const double w = process_variance;
  const double v = observation_variance;
  if (!positive_finite(w)) return std::unexpected(variance_failure("process"));
  if (!positive_finite(v)) return std::unexpected(variance_failure("observation"));
  if (!positive_finite(initial_variance)) return std::unexpected(variance_failure("initial state"));
  if (!std::isfinite(initial_mean)) return std::unexpected(E::numerical_failure("initial level must be finite"));

  // Index i + 1 holds the state after observation i, and index 0 holds the prior. A buffer is
  // resized only when its size differs, so a reused workspace needs no allocation.
  const std::size_t n = y.size();
  if (work.means.size() != n + 1) work.means.resize(n + 1);
  if (work.variances.size() != n + 1) work.variances.resize(n + 1);
  double* m = work.means.data();
  double* p = work.variances.data();
  m[0] = initial_mean;
  p[0] = initial_variance;
  // The variance recursion depends on the variances alone and settles on a fixed point within a few dozen
  // steps. The last observed update is remembered: a step whose incoming variance equals the remembered
  // one has, bit for bit, the remembered gain and outgoing variance, so the divisions are skipped.
  double seen_p = -1.0;  // no variance is negative, so nothing matches before the first update
  double seen_gain = 0.0;
  double seen_next = 0.0;
  // The running mean and variance stay in registers: reloading them from the arrays just written would put
  // a store-to-load round trip on the recursion's critical path.
  double mi = initial_mean;
  double pi = initial_variance;
  for (std::size_t i = 0; i < n; ++i) {
    const double yi = y[i];
    double gain;
    double next;
    // Missing steps never take the remembered values: they fall through to the branch below, which
    // only propagates the variance.
    if (pi == seen_p && !std::isnan(yi)) {
      gain = seen_gain;
      next = seen_next;
    } else {
      // Predicted variance: the filtered variance plus one step of process noise.
      const double r = pi + w;
      if (!positive_finite(r)) return std::unexpected(variance_failure("predicted state"));
      // Missing observation: the mean is carried over and the variance grows by w. The continue
      // skips the memo update, so a missing step never becomes the remembered one.
      if (std::isnan(yi)) {
        m[i + 1] = mi;
        p[i + 1] = pi = r;
        continue;
      }
      const double f = v + r;
      // The innovation variance is refused when it is infinite or zero.
      if (std::isinf(f) || f == 0.0) return std::unexpected(variance_failure("innovation"));
      // Example: r = 2, v = 1 gives f = 3 and gain 2/3. Since r > v, next = (2/3) * 1 ≈ 0.667,
      // which is r v / f.
      gain = r / f;
      // The smaller of the two variances carries the product, so the update neither overflows nor loses
      // the small one when they differ by many orders of magnitude.
      next = r > v ? (r / f) * v : (v / f) * r;
    }
    // Standard update m + K (y - m). Example: mi = 0, yi = 3, gain 2/3 gives 2.
    mi = mi + (yi - mi) * gain;
    m[i + 1] = mi;
    p[i + 1] = next;
    if (!std::isfinite(mi)) {
      return std::unexpected(E::numerical_failure("filtered level at time " + std::to_string(i) + " is not finite"));
    }
    // Only freshly computed results are checked and remembered. A remembered next was already
    // checked when it was stored.
    if (pi != seen_p) {
      if (!positive_finite(next)) return std::unexpected(variance_failure("filtered state"));
      seen_p = pi;
      seen_gain = gain;
      seen_next = next;
    }
    pi = next;
  }
  return {};
}

std::expected<void, E> sample_levels_ffbs_into(std::span<const double> y, ChaCha8& rng, double initial_mean,
                                               double initial_variance, double process_variance,
                                               double observation_variance, LocalLevelWorkspace& work) {
  if (auto ok = filter_local_level_into(y, initial_mean, initial_variance, process_variance, observation_variance,
                                        work);
      !ok) {
    return ok;
  }
  const double w = process_variance;
  const std::size_t n = y.size();
  if (work.levels.size() != n + 1) work.levels.resize(n + 1);
  const double* m = work.means.data();
  const double* p = work.variances.data();
  double* mu = work.levels.data();
  const auto non_finite = [] { return E::numerical_failure("normal simulation produced a non-finite draw"); };

  // mu_n is drawn from N(m_n, P_n), the filtered distribution at the last time point.
  if (!positive_finite(p[n])) return std::unexpected(variance_failure("normal"));
  mu[n] = m[n] + std::sqrt(p[n]) * rnd::standard_normal(rng);
  if (!std::isfinite(mu[n])) return std::unexpected(non_finite());
  // Gain and standard deviation depend on the filtered variance alone; the filter's variances repeat once
  // it settles, so the last pair is remembered and reused while the variance repeats (bit for bit the same).
  double seen_p = -1.0;
  double gain = 0.0;
  double sd = 0.0;
  double level = mu[n];
  // t runs n - 1 down to 0. The post-decrement test stops at zero without unsigned wrap-around.
  for (std::size_t t = n; t-- > 0;) {
    const double pt = p[t];
    if (pt != seen_p) {
      // The conditional of mu_t given mu_(t+1) is N(m_t + g (mu_(t+1) - m_t), h), with g = P_t /
      // (P_t + w) and h = P_t w / (P_t + w). Example: P_t = w = 1 gives g = 0.5 and h = 0.5.
      gain = pt / (w + pt);
      // As in the filter, the smaller variance carries the product.
      const double h = pt > w ? w * gain : (w / (w + pt)) * pt;
      if (!positive_finite(h)) return std::unexpected(variance_failure("normal"));
      seen_p = pt;
      sd = std::sqrt(h);
    }
    // One normal per step, taken in decreasing t after mu_n. Reordering the loop changes the path
    // drawn for a given generator state.
    const double z = rnd::standard_normal(rng);
    level = sd * z + (gain * (level - m[t]) + m[t]);
    mu[t] = level;
    if (!std::isfinite(level)) return std::unexpected(non_finite());
  }
  return {};
}

// A fresh workspace is filled and its means and variances are moved out; the levels buffer is
// never filled.
std::expected<LocalLevelFilter, E> filter_local_level(std::span<const double> y, double initial_mean,
                                                      double initial_variance, double process_variance,
                                                      double observation_variance) {
  LocalLevelWorkspace work;
  if (auto ok = filter_local_level_into(y, initial_mean, initial_variance, process_variance, observation_variance,
                                        work);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return LocalLevelFilter{std::move(work.means), std::move(work.variances)};
}

std::expected<std::vector<double>, E> sample_levels_ffbs(std::span<const double> y, ChaCha8& rng,
                                                         double initial_mean, double initial_variance,
                                                         double process_variance, double observation_variance) {
  // Sized for y up front, so the sampler does not resize it.
  LocalLevelWorkspace work(y.size());
  if (auto ok = sample_levels_ffbs_into(y, rng, initial_mean, initial_variance, process_variance,
                                        observation_variance, work);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::move(work.levels);
}

// ---- Fit ----------------------------------------------------------------------------------------------

std::expected<void, E> check_initial_level(double initial_mean, double initial_variance) {
  if (!std::isfinite(initial_mean)) {
    return std::unexpected(E::invalid_configuration("initial mean must be finite"));
  }
  if (!positive_finite(initial_variance)) {
    return std::unexpected(E::invalid_configuration("initial variance must be finite and strictly positive"));
  }
  return {};
}

std::expected<LocalLevelPosterior, E> fit_bayesian_local_level(std::span<const double> y,
                                                               const LocalLevelConfig& config) {
  // Checks run in a fixed order: initial level, both priors, schedule, observation count, then fit
  // size. The first refusal is returned.
  if (auto ok = check_initial_level(config.initial_mean, config.initial_variance); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = InverseGammaPrior::validate_each({{config.process_variance_prior, "process-variance prior"},
                                                  {config.observation_variance_prior, "observation-variance prior"}});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto schedule = fc::GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // finite_count later serves as the observation count in V's conditional draw.
  auto finite = fc::count_fit_observations(y, 2, "local-level");
  if (!finite) return std::unexpected(std::move(finite.error()));
  const std::uint64_t n = y.size();
  const std::uint64_t finite_count = *finite;
  // Size limits are enforced here, before any chain is started.
  if (auto refused = schedule->check_fit_size("local-level fit", {3}, {n + 1, 3})) {
    return std::unexpected(refused->to_forecast_error());
  }

  const InverseGammaPrior w_prior = config.process_variance_prior;
  const InverseGammaPrior v_prior = config.observation_variance_prior;
  const double m0 = config.initial_mean;
  const double c0 = config.initial_variance;

  // W is drawn before V from the chain's start generator. The workspace is allocated once per
  // chain here.
  auto start = [&](ChaCha8& start_rng) {
    const double w = fc::inferred_variance_start(start_rng, w_prior.shape, w_prior.scale);
    const double v = fc::inferred_variance_start(start_rng, v_prior.shape, v_prior.scale);
    return ChainState{w, v, LocalLevelWorkspace(y.size())};
  };
  auto sweep = [&](ChainState& s, ChaCha8& rng,
                   bool retained) -> std::expected<std::optional<LocalLevelPosteriorDraw>, E> {
    if (auto ok = sample_levels_ffbs_into(y, rng, m0, c0, s.process_variance, s.observation_variance, s.work); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const double* mu = s.work.levels.data();
    // Both sums in one pass (two independent accumulations, each in increasing index order).
    double ss_w = 0.0;
    double ss_v = 0.0;
    // All n level steps mu[i] - mu[i-1] enter ss_w. A residual with a missing y is NaN and is left
    // out of ss_v. Example: y = {1, NaN} and mu = {0, 0.5, 0.7} give ss_w = 0.25 + 0.04 = 0.29 and
    // ss_v = 0.25.
    for (std::size_t i = 1; i <= y.size(); ++i) {
      const double d = mu[i] - mu[i - 1];
      ss_w += d * d;
      const double e = y[i - 1] - mu[i];
      if (!std::isnan(e)) ss_v += e * e;
    }
    // W is conditioned on n level steps and V on the count of non-NaN observations, each with half
    // its sum of squares. W is drawn first, from the same generator after the levels.
    auto w = fc::draw_conditional_variance(n, 0.5 * ss_w, w_prior.shape, w_prior.scale, rng);
    if (!w) return std::unexpected(std::move(w.error()));
    auto v = fc::draw_conditional_variance(finite_count, 0.5 * ss_v, v_prior.shape, v_prior.scale, rng);
    if (!v) return std::unexpected(std::move(v.error()));
    // The state is updated before the retention test, so warmup and thinned sweeps still advance
    // the chain.
    s.process_variance = *w;
    s.observation_variance = *v;
    if (!retained) return std::nullopt;
    // The retained terminal level is mu_n of this sweep's path, paired with the variances drawn
    // from that path.
    return LocalLevelPosteriorDraw{*w, *v, mu[y.size()]};
  };
  auto chains = fc::run_gibbs_chains<LocalLevelPosteriorDraw, E>(*schedule, config.seed, rnd::kTagFitLocl, start,
                                                                  sweep);
  if (!chains) return std::unexpected(std::move(chains.error()));
  return LocalLevelPosterior{std::move(*chains)};
}

// ---- Posterior ----------------------------------------------------------------------------------------

std::vector<std::string> LocalLevelPosterior::parameter_names() {
  // The order matches the fields the diagnostics lambda appends for each draw.
  return {"process_variance", "observation_variance", "terminal_level"};
}

diagnostics::DiagnosticsReport LocalLevelPosterior::diagnostics() const {
  // Three values per draw, flattened in parameter_names order.
  return fc::flat_parameter_diagnostics(chains, 3, parameter_names(),
                                        [](std::vector<double>& out, const LocalLevelPosteriorDraw& d) {
                                          out.insert(out.end(),
                                                     {d.process_variance, d.observation_variance, d.terminal_level});
                                        });
}

std::expected<PosteriorPredictiveForecast, E> LocalLevelPosterior::forecast(std::uint64_t horizon,
                                                                            std::uint64_t seed) const {
  // The requested size is refused before any path storage is allocated.
  if (auto refused = fc::check_forecast_size(fc::draws_per_chain(chains), horizon, 2, "local-level forecast")) {
    return std::unexpected(std::move(*refused));
  }
  // Two outputs per draw: out[0] receives levels and out[1] receives observations.
  auto paths = fc::simulate_paths<2>(
      chains, horizon, seed, rnd::kTagFrcstLl,
      [](std::size_t, std::size_t, const LocalLevelPosteriorDraw& draw, ChaCha8& rng,
         const std::array<std::span<double>, 2>& out) -> std::expected<void, E> {
        // Each draw is checked before simulating, so a corrupted posterior record fails instead of
        // producing NaN paths.
        if (!positive_finite(draw.process_variance)) return std::unexpected(variance_failure("process"));
        if (!positive_finite(draw.observation_variance)) return std::unexpected(variance_failure("observation"));
        if (!std::isfinite(draw.terminal_level)) {
          return std::unexpected(E::numerical_failure("posterior terminal level is not finite"));
        }
        const double a = std::sqrt(draw.process_variance);
        const double b = std::sqrt(draw.observation_variance);
        double level = draw.terminal_level;
        const std::span<double> levels = out[0];
        const std::span<double> observations = out[1];
        for (std::size_t t = 0; t < levels.size(); ++t) {
          // Two normals per step in fixed order, z1 for the level step and z2 for the observation
          // noise.
          const double z1 = rnd::standard_normal(rng);
          const double z2 = rnd::standard_normal(rng);
          // The level random-walks from the draw's terminal level, and each observation adds noise
          // with sd sqrt(V) around the new level.
          level = level + z1 * a;
          const double obs = z2 * b + level;
          if (!std::isfinite(level) || !std::isfinite(obs)) {
            return std::unexpected(E::numerical_failure("posterior predictive simulation overflowed"));
          }
          levels[t] = level;
          observations[t] = obs;
        }
        return {};
      });
  if (!paths) return std::unexpected(std::move(paths.error()));
  return PosteriorPredictiveForecast{std::move((*paths)[0]), std::move((*paths)[1])};
}

// ---- Forecast summaries -------------------------------------------------------------------------------

std::expected<std::vector<double>, E> PosteriorPredictiveForecast::observation_means() const {
  // The four summaries delegate to the shared path helpers over one of the two path arrays.
  return fc::path_means(observation_paths);
}

std::expected<std::vector<ForecastQuantile>, E> PosteriorPredictiveForecast::observation_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(observation_paths, probabilities);
}

std::expected<std::vector<double>, E> PosteriorPredictiveForecast::state_means() const {
  return fc::path_means(level_paths);
}

std::expected<std::vector<ForecastQuantile>, E> PosteriorPredictiveForecast::state_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(level_paths, probabilities);
}

// Measured on the observation paths, which are always filled, whereas the level paths may be
// empty.
std::uint64_t PosteriorPredictiveForecast::horizon() const { return fc::path_horizon(observation_paths); }

}  // namespace zorvik_core::bayesian_forecast
