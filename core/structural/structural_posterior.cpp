// Queries of a structural posterior, its consistency check and its posterior predictive forecast.
#include <cmath>
#include <limits>
#include <utility>

#include "core/forecast/gibbs.hpp"
#include "core/state_space/state_space.hpp"
#include "core/structural/internal.hpp"
#include "core/structural/structural_fit.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::structural {

namespace fc = forecast_common;
namespace rnd = zorvik_platform::random;

namespace {

// Builds the error that this file's checks return. The std::unexpected converts to whichever
// expected type the caller returns: Status in validate, Result<HistoricalComponents>, and the
// Status of the chain callback in forecast.
std::unexpected<StateSpaceError> fail(const char* message) { return std::unexpected(invalid(message)); }

// Stops at the first NaN or infinity. An empty span counts as finite.
bool all_finite(std::span<const double> values) {
  for (double x : values) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

// Names come in the order parameter_samples writes its values: each configured variance, then the
// noise, then one name per state index. With D = 2 the list ends "observation_variance",
// "terminal_state[0]", "terminal_state[1]".
std::vector<std::string> StructuralPosterior::parameter_names() const {
  std::vector<std::string> names = config.variance_names();
  names.emplace_back("observation_variance");
  const std::uint64_t d = config.dimension();
  for (std::uint64_t i = 0; i < d; ++i) names.push_back("terminal_state[" + std::to_string(i) + "]");
  return names;
}

std::vector<std::vector<double>> StructuralPosterior::parameter_samples() const {
  // A draw of the wrong size (only a hand-made, unvalidated posterior has one) still gives 2D + 1 values:
  // missing entries are NaN and surplus ones are dropped, so the blocks stay rectangular.
  const std::size_t d = static_cast<std::size_t>(config.dimension());
  // Example: D = 3 gives 7 values per draw, so a chain of 1000 draws yields a block of 7000
  // values.
  const std::size_t width = 2 * d + 1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> out(chains.size());
  for (std::size_t c = 0; c < chains.size(); ++c) {
    std::vector<double>& block = out[c];
    block.reserve(chains[c].size() * width);
    for (const StructuralDraw& draw : chains[c]) {
      for (std::size_t i = 0; i < d; ++i) block.push_back(i < draw.variances.size() ? draw.variances[i] : nan);
      // The noise always sits at offset d of each draw's values, between the padded variances and
      // the padded terminal state.
      block.push_back(draw.observation_variance);
      for (std::size_t i = 0; i < d; ++i) {
        block.push_back(i < draw.terminal_state.size() ? draw.terminal_state[i] : nan);
      }
    }
  }
  return out;
}

diagnostics::DiagnosticsReport StructuralPosterior::diagnostics() const {
  const std::vector<std::string> names = parameter_names();
  const std::vector<std::vector<double>> samples = parameter_samples();
  std::vector<diagnostics::FlatChainDraws> views(samples.size());
  // Each view points into samples and records the draw count and the number of names. The view
  // does not copy, so samples must stay alive until parameter_diagnostics returns; as a local of
  // this function it does.
  for (std::size_t c = 0; c < samples.size(); ++c) views[c] = {samples[c], chains[c].size(), names.size()};
  return forecast_diagnostics::parameter_diagnostics(diagnostics::FlatDraws(views), names);
}

Status StructuralPosterior::validate() const {
  if (auto s = config.validate(); !s) return s;
  constexpr const char* kDimensions = "invalid posterior chain or training row dimensions";
  // Together with the equal-size loop below, this means every chain has the same nonzero number of
  // draws.
  if (chains.empty() || chains[0].empty()) return fail(kDimensions);
  const std::size_t draws = chains[0].size();
  for (const auto& chain : chains) {
    if (chain.size() != draws) return fail(kDimensions);
  }
  const std::size_t d = static_cast<std::size_t>(config.dimension());
  for (const auto& row : training_rows) {
    if (row.size() != d || !all_finite(row)) return fail(kDimensions);
  }
  // The size checks run before any draw is inspected. The history check uses n + 3 in place of 3,
  // and it runs only when at least one draw stores states.
  if (auto s = allocation("structural posterior", chains.size(), draws, d, 3); !s) return s;
  const std::uint64_t n = training_rows.size();
  bool any_history = false;
  for (const auto& chain : chains) {
    // Becomes true as soon as any draw carries a history. The break then skips the remaining
    // chains, although the current chain's inner loop still finishes.
    for (const StructuralDraw& draw : chain) any_history |= draw.states.has_value();
    if (any_history) break;
  }
  if (any_history) {
    if (auto s = allocation("structural state history", chains.size(), draws, d, n + 3); !s) return s;
  }
  const std::vector<const VarianceParameter*> priors = config.priors();
  const VarianceParameter& noise = config.observation_variance;
  for (const auto& chain : chains) {
    for (const StructuralDraw& draw : chain) {
      // Each draw needs exactly D finite terminal values, D variances, and a finite noise that is
      // strictly positive.
      if (draw.terminal_state.size() != d || !all_finite(draw.terminal_state) || draw.variances.size() != d ||
          !(std::isfinite(draw.observation_variance) && draw.observation_variance > 0.0)) {
        return fail("invalid posterior state or variance dimensions");
      }
      for (std::size_t i = 0; i < d; ++i) {
        const double v = draw.variances[i];
        const VarianceParameter& p = *priors[i];
        // A fixed prior demands exact equality with its value. A free prior demands a strictly
        // positive value: v >= 0 together with v != 0.
        const bool ok = std::isfinite(v) && v >= 0.0 && (p.is_fixed() ? v == p.value : v != 0.0);
        if (!ok) return fail("posterior innovation violates variance specification");
      }
      // A free noise is already covered by the positivity check above; only a fixed one must match
      // exactly.
      if (noise.is_fixed() && draw.observation_variance != noise.value) {
        return fail("posterior noise violates fixed variance specification");
      }
      if (draw.states) {
        const StateHistory& h = *draw.states;
        // A path x_0 .. x_N has N + 1 rows. Example: N = 10 and D = 3 require 11 rows and 33
        // finite values.
        bool ok = !h.ragged && h.rows == n + 1 && h.width == d && h.values.size() == h.rows * h.width &&
                  all_finite(h.values);
        if (ok) {
          // The last stored row must equal terminal_state exactly, so a history and a terminal
          // state that disagree are rejected.
          const std::span<const double> last = h.row(h.rows - 1);
          for (std::size_t i = 0; i < d; ++i) ok &= last[i] == draw.terminal_state[i];
        }
        if (!ok) return fail("invalid historical states");
      }
    }
  }
  return {};
}

Result<HistoricalComponents> StructuralPosterior::historical_components() const {
  // Validation comes first, so every training row has D values and every stored history has N + 1
  // rows of width D before anything indexes into them.
  if (auto s = validate(); !s) return std::unexpected(std::move(s.error()));
  // Every draw must carry its path; the first one without is reported before anything is allocated.
  for (const auto& chain : chains) {
    for (const StructuralDraw& draw : chain) {
      if (!draw.states) return fail("fit with store_states=true to obtain historical components");
    }
  }
  const std::vector<detail::Block> blocks = detail::blocks_of(config);
  HistoricalComponents out;
  out.chains = chains.size();
  out.draws = chains[0].size();
  // After validate, N equals the history's row count minus 1, so the row index t + 1 used below
  // stays in range.
  out.times = training_rows.size();  // the smaller of N and the history length - 1, equal once validated
  out.components = blocks.size();
  out.values.resize(out.chains * out.draws * out.times * out.components);
  double* dst = out.values.data();
  for (const auto& chain : chains) {
    for (const StructuralDraw& draw : chain) {
      const StateHistory& h = *draw.states;
      for (std::size_t t = 0; t < out.times; ++t) {
        // Row 0 is the pre-sample state, so observation time t pairs with row t + 1. Example: t =
        // 0 reads row 1 together with training_rows[0].
        const double* x = h.values.data() + (t + 1) * h.width;
        // dst advances in chain, draw, time, component order, which is the layout that
        // HistoricalComponents::at reads.
        for (const detail::Block& b : blocks) *dst++ = detail::contribution(b, training_rows[t], x);
      }
    }
  }
  return out;
}

Result<StructuralPaths> StructuralPosterior::forecast(std::uint64_t steps,
                                                      const std::optional<std::vector<std::vector<double>>>& exog,
                                                      std::uint64_t seed) const {
  if (auto s = validate(); !s) return std::unexpected(std::move(s.error()));
  // Past validate, chains are already nonempty, so this check chiefly rejects steps == 0.
  if (steps == 0 || chains.empty() || chains[0].empty()) return fail("steps and posterior chains must be nonempty");
  const std::size_t d = static_cast<std::size_t>(config.dimension());
  const std::size_t k = config.components.size();
  const std::size_t draws = chains[0].size();
  // Each cell holds D state values, K components, plus mean, observation and cumulative. Example:
  // 4 chains × 1000 draws × 12 steps with K = 2 and D = 3 gives 48000 cells of 8 doubles.
  const std::uint64_t guard[] = {chains.size(), draws, steps, k + d + 3};
  if (auto s = detail::size_limit("structural forecast", guard); !s) return std::unexpected(std::move(s.error()));
  auto rows = config.observation_rows(steps, exog);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Each chain copies this template, so setting one draw's variances never touches another chain's
  // model.
  auto base = config.template_model();
  if (!base) return std::unexpected(std::move(base.error()));

  const std::size_t h = static_cast<std::size_t>(steps);
  const std::vector<detail::Block> blocks = detail::blocks_of(config);
  StructuralPaths paths;
  paths.chains = chains.size();
  paths.draws = draws;
  paths.steps = h;
  paths.dimension = d;
  paths.components = k;
  const std::size_t cells = paths.chains * draws * h;
  paths.state.resize(cells * d);
  paths.component.resize(cells * k);
  paths.mean.resize(cells);
  paths.observation.resize(cells);
  paths.cumulative_observation.resize(cells);

  // The Student-t precision of each step is Gamma(nu / 2, scale 2 / nu), mean 1; a degrees of freedom that
  // cannot form it fails at the first step of the first draw.
  const std::optional<double> nu = config.student_df;
  // Example: nu = 4 gives shape 2 and scale 0.5, with mean 2 × 0.5 = 1. A failed creation leaves
  // precision empty, and the error surfaces inside the chain loop.
  std::optional<rnd::Gamma> precision;
  if (nu) {
    const double shape = *nu * 0.5;
    const double scale = 2.0 / *nu;
    if (shape > 0.0 && scale > 0.0) {
      if (auto g = rnd::Gamma::create(shape, scale)) precision = *g;
    }
  }
  const LinearGaussianStateSpace& model_template = *base;
  const std::vector<std::vector<double>>& forecast_rows = *rows;

  // Each callback writes only the cells of its own chain, starting at path_index(c, 0), so
  // different chains fill disjoint parts of paths.
  auto done = fc::run_chains(paths.chains, seed, rnd::kTagFrcstSt,
                             [&](std::size_t c, std::uint64_t, ChaCha8& rng) -> Status {
                               LinearGaussianStateSpace model = model_template;
                               std::vector<double> x(d);
                               std::vector<double> next(d);
                               for (std::size_t di = 0; di < draws; ++di) {
                                 // A cancelled forecast unwinds here (platform/parallel/cancel.hpp).
                                 zorvik_platform::parallel::throw_if_cancelled();
                                 const StructuralDraw& draw = chains[c][di];
                                 // Loads this draw's variances into the chain's model copy before
                                 // any transition is simulated from it.
                                 with_variances(model, draw.variances, draw.observation_variance);
                                 // Every path restarts from its own draw's x_N; the running state
                                 // is not carried from one draw to the next.
                                 x.assign(draw.terminal_state.begin(), draw.terminal_state.end());
                                 const std::size_t path = paths.path_index(c, di);
                                 double cumulative = 0.0;
                                 for (std::size_t j = 0; j < h; ++j) {
                                   // The new state lands in next; the swap then makes it current
                                   // without allocating.
                                   if (auto r = model.simulate_transition_into(x, rng, next); !r) {
                                     return std::unexpected(std::move(r.error()));
                                   }
                                   x.swap(next);
                                   const std::span<const double> row = forecast_rows[j];
                                   double* comp = paths.component.data() + (path + j) * k;
                                   // -0.0 is the additive identity, so with no components mu stays
                                   // -0.0, and a single contribution passes through unchanged,
                                   // sign included.
                                   double mu = -0.0;
                                   for (std::size_t b = 0; b < k; ++b) {
                                     comp[b] = detail::contribution(blocks[b], row, x.data());
                                     mu += comp[b];
                                   }
                                   // Gaussian errors keep lambda at 1, so y has variance
                                   // observation_variance.
                                   double lambda = 1.0;
                                   if (nu) {
                                     // A nu whose Gamma could not be formed fails here, at the
                                     // first step of the chain's first draw.
                                     if (!precision) return fail("invalid Student-t degrees of freedom");
                                     lambda = precision->sample(rng);
                                   }
                                   if (!(std::isfinite(lambda) && lambda > 0.0)) {
                                     return fail("Student-t predictive precision overflowed or underflowed");
                                   }
                                   const double z = rnd::standard_normal(rng);
                                   // Example: a variance of 4 with lambda = 0.5 gives a standard
                                   // deviation of sqrt(8) ≈ 2.83 around mu.
                                   const double y = std::sqrt(draw.observation_variance / lambda) * z + mu;
                                   cumulative = cumulative + y;
                                   // A non-finite y makes cumulative non-finite, so y needs no
                                   // separate check.
                                   if (!std::isfinite(mu) || !std::isfinite(cumulative)) {
                                     return fail("predictive simulation overflowed");
                                   }
                                   std::copy(x.begin(), x.end(), paths.state.begin() + (path + j) * d);
                                   paths.mean[path + j] = mu;
                                   paths.observation[path + j] = y;
                                   paths.cumulative_observation[path + j] = cumulative;
                                 }
                               }
                               return {};
                             });
  if (!done) return std::unexpected(std::move(done.error()));
  return paths;
}

}  // namespace zorvik_core::structural
