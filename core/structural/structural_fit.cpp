/*
 * Fits a structural configuration by Gibbs sampling. Each sweep writes the chain's current
 * variances into its model copy and draws a state path by forward-filtering backward-sampling. It
 * then redraws every inverse-gamma innovation variance from the path's squared transition
 * residuals, the inverse-gamma observation variance from weighted observation residuals, and, with
 * degrees of freedom, a Student-t precision weight per finite observation. start builds a chain's
 * first state, sweep performs one iteration and returns a draw only when retained, and
 * run_gibbs_chains drives both over the schedule.
 */
#include "core/structural/structural_fit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/state_space/state_space.hpp"
#include "core/structural/internal.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"

namespace zorvik_core::structural {

namespace fc = forecast_common;
namespace rnd = zorvik_platform::random;

namespace {

// The working state of one chain: its own model copy (variances overwritten every iteration), the current
// variances and Student-t weights, and the buffers of the sweep, all allocated once.
struct ChainState {
  LinearGaussianStateSpace model;
  std::vector<double> variances;
  std::vector<double> weights;
  double observation_variance = 0.0;
  state_space::StatePathWorkspace work;
  std::vector<double> time_variances;  // sigma^2 / lambda_t, with degrees of freedom only
  std::vector<double> sums;            // per-coordinate innovation sums of squares
  std::vector<double> predicted;       // T x_(t-1), per coordinate
};

}  // namespace

Result<StructuralPosterior> fit(std::span<const double> observations,
                                const std::optional<std::vector<std::vector<double>>>& exog,
                                const StructuralConfig& config, const StructuralFitOptions& options) {
  if (auto s = config.validate(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = fc::refuse_infinite_observations(observations); !s) {
    return std::unexpected(StateSpaceError::from_forecast_error(s.error()));
  }
  const std::vector<const VarianceParameter*> priors = config.priors();
  // Counts every inverse-gamma specification, the observation variance included.
  // require_finite_observations receives this count, and its result becomes the count for the
  // observation variance draw.
  std::size_t inferred = config.observation_variance.is_inverse_gamma() ? 1 : 0;
  for (const VarianceParameter* p : priors) inferred += p->is_inverse_gamma() ? 1 : 0;
  auto finite = fc::require_finite_observations(observations, inferred, "structural");
  if (!finite) return std::unexpected(StateSpaceError::from_forecast_error(finite.error()));
  auto schedule = fc::GibbsSchedule::create(options.chains, options.warmup, options.draws, options.thin);
  if (!schedule) return std::unexpected(StateSpaceError::from_forecast_error(schedule.error()));

  const std::uint64_t n = observations.size();
  const std::uint64_t dim = config.dimension();
  // Tested before anything is allocated. With 4 chains, 100 observations and d = 3, the product is
  // 4 * 101 * 3 * 3 * 6 = 21816.
  const std::uint64_t working[] = {options.chains, n + 1, dim, dim, 6};
  if (auto s = detail::size_limit("structural FFBS working state", working); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Each retained draw stores 3 values per coordinate, plus n more when whole state paths are
  // kept.
  if (auto s = allocation("structural posterior", options.chains, options.draws, dim,
                          options.store_states ? n + 3 : 3);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The observation rows are built once and fixed into the template, which every chain copies in
  // start, so regression blocks read their exogenous columns for every time.
  auto rows = config.observation_rows(n, exog);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto base = config.template_model();
  if (!base) return std::unexpected(std::move(base.error()));
  auto with_rows = std::move(*base).with_observation_rows(*rows);
  if (!with_rows) return std::unexpected(std::move(with_rows.error()));
  const LinearGaussianStateSpace& model_template = *with_rows;

  const std::size_t d = static_cast<std::size_t>(dim);
  const std::size_t length = static_cast<std::size_t>(n);
  const std::uint64_t observed = *finite;
  const std::optional<double> nu = config.student_df;
  const VarianceParameter& noise = config.observation_variance;
  const std::vector<double>& transition = model_template.transition;
  const std::vector<std::vector<double>>& training_rows = *rows;

  // Each coordinate's block: T is block diagonal, so the transition of coordinate g only reads its own
  // block (the products outside it are exact zeros and leave every squared deviation unchanged).
  std::vector<detail::Block> block_of(d);
  // Maps each coordinate to its component's block. A level (1 state) followed by a trend (2
  // states) gives [{0,1}, {1,2}, {1,2}].
  for (const detail::Block& b : detail::blocks_of(config)) std::fill_n(block_of.begin() + b.offset, b.size, b);
  bool any_inferred_innovation = false;
  for (const VarianceParameter* p : priors) any_inferred_innovation |= p->is_inverse_gamma();

  // Fixed variances start at their value, and inferred ones at a draw from the chain's start
  // generator. The weights start at 1, so the first sweep with degrees of freedom uses the plain
  // observation variance.
  auto start = [&](ChaCha8& start_rng) {
    ChainState s{model_template, std::vector<double>(d), std::vector<double>(length, 1.0), 0.0, {}, {}, {}, {}};
    for (std::size_t g = 0; g < d; ++g) {
      const VarianceParameter& p = *priors[g];
      s.variances[g] = p.is_fixed() ? p.value : fc::inferred_variance_start(start_rng, p.shape, p.scale);
    }
    s.observation_variance =
        noise.is_fixed() ? noise.value : fc::inferred_variance_start(start_rng, noise.shape, noise.scale);
    if (nu) s.time_variances.resize(length);
    s.sums.resize(d);
    s.predicted.resize(d);
    return s;
  };

  auto sweep = [&](ChainState& s, ChaCha8& rng, bool retained) -> Result<std::optional<StructuralDraw>> {
    // This runs at the top of every sweep, so the draws of the previous sweep take effect here.
    // With degrees of freedom, each time's variance becomes sigma^2 / lambda_t: sigma^2 = 2 and
    // lambda = 0.5 give 4.
    with_variances(s.model, s.variances, s.observation_variance);
    if (nu) {
      for (std::size_t t = 0; t < length; ++t) s.time_variances[t] = s.observation_variance / s.weights[t];
      if (auto r = s.model.set_observation_variances(s.time_variances); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = s.model.sample_states_ffbs_into(observations, rng, s.work); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Row 0 is the pre-sample state, and row t + 1 is the state at observation t.
    const std::vector<double>& path = s.work.path.values;  // (N + 1) x D
    const auto state = [&](std::size_t index) { return path.data() + index * d; };

    // Sums are formed for every coordinate, fixed ones included, but only inverse-gamma
    // coordinates are redrawn. The whole pass is skipped when none is inferred.
    if (any_inferred_innovation) {
      for (std::size_t g = 0; g < d; ++g) s.sums[g] = -0.0;
      for (std::size_t t = 1; t <= length; ++t) {
        const double* prev = state(t - 1);
        const double* cur = state(t);
        for (std::size_t g = 0; g < d; ++g) {
          // The residual is the state minus row g of T applied to the previous state, over its own
          // block only. Summed for t = 1..N, this gives n squared terms.
          const double mean = detail::contribution(block_of[g], {transition.data() + g * d, d}, prev);
          const double e = cur[g] - mean;
          s.sums[g] += e * e;
        }
      }
      for (std::size_t g = 0; g < d; ++g) {
        if (!priors[g]->is_inverse_gamma()) continue;
        // The count is n because every transition step adds one residual, including steps at
        // missing observations.
        auto v = priors[g]->sample(n, rng, s.sums[g]);
        if (!v) return std::unexpected(std::move(v.error()));
        s.variances[g] = *v;
      }
    }

    // Non-finite observations are skipped. The weights are those drawn in the previous sweep, or 1
    // on the first, because the weight update comes after this step.
    if (noise.is_inverse_gamma()) {
      double ss = -0.0;
      for (std::size_t t = 0; t < length; ++t) {
        const double y = observations[t];
        if (!std::isfinite(y)) continue;
        const double r = y - detail::dot(training_rows[t], state(t + 1));
        ss += s.weights[t] * (r * r);
      }
      auto v = noise.sample(observed, rng, ss);
      if (!v) return std::unexpected(std::move(v.error()));
      s.observation_variance = *v;
    }

    if (nu) {
      // With nu = 4 and r^2 / sigma^2 = 2, the shape k is 2.5 and the second parameter p is 2 / 6.
      const double k = (*nu + 1.0) * 0.5;
      for (std::size_t t = 0; t < length; ++t) {
        const double y = observations[t];
        if (!std::isfinite(y)) continue;
        const double r = y - detail::dot(training_rows[t], state(t + 1));
        const double p = 2.0 / (r * r / s.observation_variance + *nu);
        // The negated comparisons also reject NaN, such as a p computed from a non-finite
        // residual.
        if (!(p > 0.0) || !(k > 0.0)) return std::unexpected(invalid("invalid Student-t conditional"));
        auto gamma = rnd::Gamma::create(k, p);
        if (!gamma) return std::unexpected(invalid("invalid Student-t conditional"));
        const double lambda = gamma->sample(rng);
        if (!(std::isfinite(lambda) && lambda > 0.0)) {
          return std::unexpected(invalid("Student-t precision draw overflowed or underflowed"));
        }
        s.weights[t] = lambda;
      }
    }

    // A sweep that is not retained still updates the chain state; it only skips building a draw.
    if (!retained) return std::nullopt;
    StructuralDraw draw;
    draw.variances = s.variances;
    draw.observation_variance = s.observation_variance;
    // Row N is the state at the last observation, the point a forecast continues from.
    draw.terminal_state.assign(state(length), state(length) + d);
    // The whole path of N + 1 rows by D is copied, and its rows are never ragged.
    if (options.store_states) draw.states = StateHistory{length + 1, d, path, false};
    return draw;
  };

  auto chains = fc::run_gibbs_chains<StructuralDraw, StateSpaceError>(*schedule, options.seed, rnd::kTagFitStrc,
                                                                     start, sweep);
  if (!chains) return std::unexpected(std::move(chains.error()));
  // rows is moved only here, after every chain has finished, because each sweep reads
  // training_rows through a reference to it.
  return StructuralPosterior{config, std::move(*chains), std::move(*rows)};
}

}  // namespace zorvik_core::structural
