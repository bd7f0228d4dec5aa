/*
 * Fits the seasonal local-level model by Gibbs sampling and simulates forecasts from the resulting
 * posterior. The fit validates the configuration and builds one state-space model. It then lets
 * the shared chain runner call `start` once per chain and `sweep` once per iteration. Each sweep
 * writes the current variances into the chain's own model copy, draws the state path by FFBS, sums
 * squared innovations and residuals, and draws three conjugate variances. Retained sweeps keep the
 * variances plus the terminal state. The posterior flattens draws in `parameter_names` order, and
 * `forecast` rolls each draw's terminal state forward into four path arrays.
 */
#include "core/families/seasonal.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/forecast/posterior_records.hpp"
#include "core/state_space/state_space.hpp"
#include "platform/arith/checked.hpp"
#include "platform/random/seeds.hpp"

namespace zorvik_core::bayesian_seasonal {

namespace fc = forecast_common;
namespace rnd = zorvik_platform::random;
namespace ss = state_space;
using E = BayesianForecastError;

namespace {

using forecast_common::positive_finite;
using forecast_common::require_positive_variance;

// Every configuration refusal in this file is an InvalidConfiguration error built here.
E invalid(std::string message) { return E::invalid_configuration(std::move(message)); }

// The chain state of a Gibbs run: the chain's own copy of the model (its variance entries are rewritten
// every iteration), the current variances and the path draw's buffers.
struct ChainState {
  // Each chain owns this copy, so rewriting its variance entries in one chain never touches
  // another chain or the template model.
  ss::LinearGaussianStateSpace model;
  // The three current variances: set by `start`, replaced at the end of every sweep, and written
  // into `model` at the start of the next one.
  double level_variance;
  double seasonal_variance;
  double observation_variance;
  // FFBS buffers reused across sweeps; after a draw, `path.values` holds n + 1 rows of `dim`
  // values, with row 0 the pre-sample state.
  ss::StatePathWorkspace work;
};

}  // namespace

// ---- Fit ----------------------------------------------------------------------------------------------

std::expected<SeasonalLocalLevelPosterior, E> fit_bayesian_seasonal_local_level(
    std::span<const double> y, const SeasonalLocalLevelConfig& config) {
  // The period is also the state dimension: one level plus p - 1 seasonal states.
  const std::uint64_t p = config.period;
  if (p < 2) return std::unexpected(invalid("seasonal period must be at least 2"));
  const auto& effects = config.initial_seasonal_effects;
  if (effects.size() != p) {
    return std::unexpected(invalid("initial seasonal effects have " + std::to_string(effects.size()) +
                                   " entries; expected " + std::to_string(p)));
  }
  if (!std::isfinite(config.initial_level)) {
    return std::unexpected(invalid("initial level and seasonal effects must be finite"));
  }
  for (double e : effects) {
    if (!std::isfinite(e)) return std::unexpected(invalid("initial level and seasonal effects must be finite"));
  }
  double sum = 0.0;
  double abs_sum = 0.0;
  for (double e : effects) sum += e;
  for (double e : effects) abs_sum += std::fabs(e);
  // The tolerance is relative to the effects' magnitude, with a floor of 1. For {1, -1, 2, -2},
  // abs_sum is 6 and a sum up to 6e-10 passes. For all-zero effects, the bound is 1e-10.
  if (std::fabs(sum) > std::fmax(abs_sum, 1.0) * 1e-10) {
    return std::unexpected(invalid("initial seasonal effects must sum to zero"));
  }
  if (!positive_finite(config.initial_level_variance)) {
    return std::unexpected(invalid("initial level variance must be finite and strictly positive"));
  }
  if (!positive_finite(config.initial_seasonal_variance)) {
    return std::unexpected(invalid("initial seasonal variance must be finite and strictly positive"));
  }
  // `validate_each` reports the first failing prior under its label.
  if (auto ok = InverseGammaPrior::validate_each({{config.level_variance_prior, "level-variance prior"},
                                                  {config.seasonal_variance_prior, "seasonal-variance prior"},
                                                  {config.observation_variance_prior, "observation-variance prior"}});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto schedule = fc::GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // Three variances are inferred, so at least three finite observations are needed; infinities are
  // refused and NaN counts as missing.
  auto finite = fc::count_fit_observations(y, 3, "seasonal local-level");
  if (!finite) return std::unexpected(std::move(finite.error()));
  const std::uint64_t n = y.size();
  const std::uint64_t finite_count = *finite;
  namespace ar = zorvik_platform::arith;
  // The first list is the p + 3 values each retained draw holds; `saturating_add` keeps a huge
  // period from wrapping to a small count.
  if (auto refused = schedule->check_fit_size("seasonal fit", {ar::saturating_add(p, 3)}, {n + 1, p, p, 3})) {
    return std::unexpected(refused->to_forecast_error());
  }

  // Local copies so both lambdas can read the priors by reference.
  const InverseGammaPrior lp = config.level_variance_prior;
  const InverseGammaPrior sp = config.seasonal_variance_prior;
  const InverseGammaPrior op = config.observation_variance_prior;
  // The prior modes only seed the model: every iteration overwrites the three variances.
  auto model = ss::LinearGaussianStateSpace::seasonal_local_level(
      p, effects, lp.scale / (lp.shape + 1.0), sp.scale / (sp.shape + 1.0), op.scale / (op.shape + 1.0),
      config.initial_level, config.initial_level_variance, config.initial_seasonal_variance);
  // A builder failure is reported as numerical, with the builder's own text appended.
  if (!model) {
    return std::unexpected(E::numerical_failure("could not build seasonal state model: " + model.error().to_string()));
  }

  const std::size_t dim = static_cast<std::size_t>(p);
  // Draws a chain's starting variances from `start_rng` in the fixed order level, seasonal,
  // observation, then copies the template model; changing the order changes every chain's start
  // for a given seed.
  auto start = [&](ChaCha8& start_rng) {
    const double ql = fc::inferred_variance_start(start_rng, lp.shape, lp.scale);
    const double qs = fc::inferred_variance_start(start_rng, sp.shape, sp.scale);
    const double h = fc::inferred_variance_start(start_rng, op.shape, op.scale);
    return ChainState{*model, ql, qs, h, ss::StatePathWorkspace{}};
  };
  auto sweep = [&](ChainState& s, ChaCha8& rng,
                   bool retained) -> std::expected<std::optional<SeasonalLocalLevelPosteriorDraw>, E> {
    // The process covariance is indexed as a row-major dim x dim matrix: [0] is the level's (0,0)
    // entry and [dim + 1] is the (1,1) entry of the newest seasonal state. With p = 12, that is
    // index 13. No other entry is written.
    s.model.process_covariance[0] = s.level_variance;
    s.model.process_covariance[dim + 1] = s.seasonal_variance;
    s.model.observation_variance = s.observation_variance;
    if (auto ok = s.model.sample_states_ffbs_into(y, rng, s.work); !ok) {
      return std::unexpected(E::numerical_failure("seasonal FFBS failed: " + ok.error().to_string()));
    }
    // Row t of the path is the state at time t, with t = 0 the pre-sample state.
    const double* x = s.work.path.values.data();
    double ss_level = 0.0;
    double ss_seasonal = 0.0;
    double ss_obs = 0.0;
    // Recovers each step's innovations from consecutive states. From s_t = -(s_(t-1) + ... +
    // s_(t-p+1)) + u_t, the seasonal innovation is cur[1] plus the sum of prev[1..dim-1]. For p =
    // 4 with prev seasonal states [1, -0.5, -0.2] and cur[1] = -0.2, ds = -0.2 + 0.3 = 0.1.
    for (std::size_t t = 1; t <= y.size(); ++t) {
      const double* prev = x + (t - 1) * dim;
      const double* cur = x + t * dim;
      const double dl = cur[0] - prev[0];
      double carried = prev[1];
      for (std::size_t i = 2; i < dim; ++i) carried += prev[i];
      const double ds = cur[1] + carried;
      ss_level += dl * dl;
      ss_seasonal += ds * ds;
      const double e = y[t - 1] - cur[0] - cur[1];
      // A missing (NaN) observation makes `e` NaN and is left out, matching `finite_count` as the
      // observation draw's count.
      if (!std::isnan(e)) ss_obs += e * e;
    }
    // The level and seasonal draws count all n steps, since every step has an innovation even when
    // y is missing. The observation draw counts only finite values.
    auto ql = fc::draw_conditional_variance(n, 0.5 * ss_level, lp.shape, lp.scale, rng);
    if (!ql) return std::unexpected(std::move(ql.error()));
    auto qs = fc::draw_conditional_variance(n, 0.5 * ss_seasonal, sp.shape, sp.scale, rng);
    if (!qs) return std::unexpected(std::move(qs.error()));
    auto h = fc::draw_conditional_variance(finite_count, 0.5 * ss_obs, op.shape, op.scale, rng);
    if (!h) return std::unexpected(std::move(h.error()));
    // Written back on every sweep, retained or not, so the next FFBS conditions on these draws.
    s.level_variance = *ql;
    s.seasonal_variance = *qs;
    s.observation_variance = *h;
    // Warmup and thinned-out sweeps still update the state but contribute no draw.
    if (!retained) return std::nullopt;
    // Row n is the state after the last observation, copied so the draw outlives the reused
    // buffer.
    const double* last = x + y.size() * dim;
    return SeasonalLocalLevelPosteriorDraw{*ql, *qs, *h, std::vector<double>(last, last + dim)};
  };
  auto chains = fc::run_gibbs_chains<SeasonalLocalLevelPosteriorDraw, E>(*schedule, config.seed, rnd::kTagSeasFit,
                                                                         start, sweep);
  if (!chains) return std::unexpected(std::move(chains.error()));
  // The period is kept so names, flattening and forecasting know the state width.
  return SeasonalLocalLevelPosterior{std::move(*chains), p};
}

// ---- Posterior ----------------------------------------------------------------------------------------

std::vector<std::string> SeasonalLocalLevelPosterior::parameter_names() const {
  std::vector<std::string> names{"level_variance", "seasonal_variance", "observation_variance", "terminal_level"};
  // `k + 2 <= period` yields p - 1 seasonal names. For p = 12 that gives k = 0..10, and 4 + 11 =
  // 15 = p + 3 names in all.
  for (std::uint64_t k = 0; k + 2 <= period; ++k) names.push_back("terminal_seasonal[" + std::to_string(k) + "]");
  return names;
}

namespace {

// One draw's parameters in name order; a terminal state of the wrong length (a posterior not made by a
// fit) reads as NaN where a value is missing, so diagnostics never fail.
void append_sample(std::vector<double>& out, const SeasonalLocalLevelPosteriorDraw& d, std::uint64_t period) {
  // Writes exactly p + 3 values: entries past `period` in the terminal state are ignored, and
  // missing ones become NaN.
  out.push_back(d.level_variance);
  out.push_back(d.seasonal_variance);
  out.push_back(d.observation_variance);
  for (std::uint64_t i = 0; i < period; ++i) {
    out.push_back(i < d.terminal_state.size() ? d.terminal_state[i] : std::numeric_limits<double>::quiet_NaN());
  }
}

}  // namespace

// Each draw becomes one row of width p + 3, filled by `append_sample`.
std::vector<std::vector<std::vector<double>>> SeasonalLocalLevelPosterior::parameter_samples() const {
  return fc::parameter_samples(chains, static_cast<std::size_t>(period) + 3,
                               [this](std::vector<double>& out, const auto& d) { append_sample(out, d, period); });
}

// Diagnostics use the same flattening and names, so columns line up with `parameter_samples`.
diagnostics::DiagnosticsReport SeasonalLocalLevelPosterior::diagnostics() const {
  return fc::flat_parameter_diagnostics(
      chains, static_cast<std::size_t>(period) + 3, parameter_names(),
      [this](std::vector<double>& out, const auto& d) { append_sample(out, d, period); });
}

std::expected<SeasonalPosteriorPredictiveForecast, E> SeasonalLocalLevelPosterior::forecast(
    std::uint64_t horizon, std::uint64_t seed) const {
  if (horizon == 0) return std::unexpected(invalid("forecast horizon must be positive"));
  // A period below 2, no chains, or any empty chain is refused before any simulation.
  bool empty = period < 2 || chains.empty();
  for (const auto& chain : chains) empty = empty || chain.empty();
  if (empty) return std::unexpected(invalid("posterior must contain a valid period and non-empty chains"));
  // 4 * horizon * draws <= 25,000,000 (so horizon * draws <= 6,250,000); the count reported is 4 * h * D.
  if (auto refused = fc::check_forecast_values(fc::draws_per_chain(chains), horizon, 4, "seasonal forecast")) {
    return std::unexpected(refused->to_forecast_error());
  }
  // `p` is the state width each draw's terminal state must match.
  const std::size_t p = static_cast<std::size_t>(period);
  // One state buffer per chain: a chain's draws run in order on one worker.
  std::vector<std::vector<double>> states(chains.size(), std::vector<double>(p));
  auto paths = fc::simulate_paths<4>(
      chains, horizon, seed, rnd::kTagSeasFcs,
      [&](std::size_t c, std::size_t, const SeasonalLocalLevelPosteriorDraw& draw, ChaCha8& rng,
          const std::array<std::span<double>, 4>& out) -> std::expected<void, E> {
        // The posterior's fields are public and can be assembled directly, so each draw's
        // variances and terminal state are checked before use.
        if (auto ok = require_positive_variance("level", draw.level_variance); !ok) return ok;
        if (auto ok = require_positive_variance("seasonal", draw.seasonal_variance); !ok) return ok;
        if (auto ok = require_positive_variance("observation", draw.observation_variance); !ok) return ok;
        bool valid = draw.terminal_state.size() == p;
        for (double v : draw.terminal_state) valid = valid && std::isfinite(v);
        if (!valid) return std::unexpected(E::numerical_failure("posterior terminal seasonal state is invalid"));
        // The noise scales are the standard deviations of the three variances.
        const double sl = std::sqrt(draw.level_variance);
        const double ss_ = std::sqrt(draw.seasonal_variance);
        const double so = std::sqrt(draw.observation_variance);
        double* x = states[c].data();
        // The simulation mutates the chain buffer, leaving the posterior draw unchanged.
        std::memcpy(x, draw.terminal_state.data(), p * sizeof(double));
        double total = 0.0;
        // Normals are drawn in the fixed order z1, z2, z3 each step, and `carried` is summed
        // before the shift. Reordering either changes the paths for a given seed.
        for (std::size_t t = 0; t < out[0].size(); ++t) {
          const double z1 = standard_normal(rng);
          double carried = x[1];
          for (std::size_t i = 2; i < p; ++i) carried += x[i];
          const double z2 = standard_normal(rng);
          const double level = x[0] + sl * z1;
          // x[i] <- x[i - 1] for i = p - 1 down to 2: the oldest effect drops out.
          if (p > 2) std::memmove(x + 2, x + 1, (p - 2) * sizeof(double));
          x[0] = level;
          // The new seasonal effect cancels the previous p - 1 effects plus noise. For p = 3 with
          // x = [L, s1, s2], carried is s1 + s2; after the shift x[2] = s1 and x[1] = -(s1 + s2) +
          // noise.
          const double s = ss_ * z2 - carried;
          x[1] = s;
          const double z3 = standard_normal(rng);
          const double obs = so * z3 + (level + s);
          total = total + obs;
          // The running total is checked too, since it can overflow even when each observation is
          // finite.
          if (!std::isfinite(obs) || !std::isfinite(total)) {
            return std::unexpected(E::numerical_failure("seasonal forecast simulation overflowed"));
          }
          // The four outputs are, in order, level, seasonal, observation and running total;
          // `out[0].size()` is the horizon.
          out[0][t] = level;
          out[1][t] = s;
          out[2][t] = obs;
          out[3][t] = total;
        }
        return {};
      });
  if (!paths) return std::unexpected(std::move(paths.error()));
  // The path arrays are moved into the forecast in the same order as the simulation's outputs.
  return SeasonalPosteriorPredictiveForecast{std::move((*paths)[0]), std::move((*paths)[1]),
                                             std::move((*paths)[2]), std::move((*paths)[3])};
}

// ---- Forecast summaries -------------------------------------------------------------------------------

std::expected<std::vector<double>, E> SeasonalPosteriorPredictiveForecast::level_means() const {
  // Each summary applies the shared path helper to one of the four path arrays.
  return fc::path_means(level_paths);
}
std::expected<std::vector<double>, E> SeasonalPosteriorPredictiveForecast::seasonal_means() const {
  return fc::path_means(seasonal_paths);
}
std::expected<std::vector<double>, E> SeasonalPosteriorPredictiveForecast::observation_means() const {
  return fc::path_means(observation_paths);
}
std::expected<std::vector<double>, E> SeasonalPosteriorPredictiveForecast::cumulative_observation_means() const {
  return fc::path_means(cumulative_observation_paths);
}
// Quantile summaries pass the probabilities through to the shared path helper unchanged.
std::expected<std::vector<ForecastQuantile>, E> SeasonalPosteriorPredictiveForecast::level_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(level_paths, probabilities);
}
std::expected<std::vector<ForecastQuantile>, E> SeasonalPosteriorPredictiveForecast::seasonal_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(seasonal_paths, probabilities);
}
std::expected<std::vector<ForecastQuantile>, E> SeasonalPosteriorPredictiveForecast::observation_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(observation_paths, probabilities);
}
std::expected<std::vector<ForecastQuantile>, E>
SeasonalPosteriorPredictiveForecast::cumulative_observation_quantiles(std::span<const double> probabilities) const {
  return fc::path_quantiles(cumulative_observation_paths, probabilities);
}

// The horizon is read from the observation paths alone.
std::uint64_t SeasonalPosteriorPredictiveForecast::horizon() const { return fc::path_horizon(observation_paths); }

}  // namespace zorvik_core::bayesian_seasonal
