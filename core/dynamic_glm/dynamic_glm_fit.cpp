/*
 * Fits the dynamic GLM by running independent chains in parallel, each sampling the whitened
 * latent vector z one block at a time with elliptical slice updates. fit_dynamic_glm checks the
 * configuration, panel shape, design, observations and sizes, then builds one read-only
 * PanelLikelihood view and one block list that all chains share. Each chain keeps its own
 * PanelCache of per-group predictors and log-likelihoods. Every block update reads that cache and
 * then overwrites the rows of only the groups the block affects. Retained iterations are decoded
 * into draws, and the chains' draws and evaluation counts become the posterior, which is validated
 * before it is returned.
 */
#include "core/dynamic_glm/dynamic_glm_fit.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/dynamic_glm/panel_likelihood.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/sampling/elliptical_slice.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/parallel/parallel.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::dynamic_glm {

namespace {

using zorvik_platform::random::ChaCha8;

// evaluations counts one for the initial cache plus the candidates of every slice update.
struct ChainResult {
  std::vector<DynamicGlmDraw> draws;
  std::uint64_t evaluations = 0;
};

// Counts the supported observations; refuses the first unsupported one (group by group, time by time).
std::expected<std::uint64_t, BayesianForecastError> count_observations(const Panel& y, const Panel* exposure,
                                                                       Family family) {
  std::uint64_t observed = 0;
  for (std::size_t g = 0; g < y.size(); ++g) {
    for (std::size_t t = 0; t < y[g].size(); ++t) {
      const double v = y[g][t];
      // NaN marks a missing observation; it is skipped and not counted.
      if (std::isnan(v)) continue;
      bool ok = std::isfinite(v);
      // Gaussian observations may be any finite value, and the other families need nonnegative
      // ones. Count families also need integers, so 2.5 is refused for Poisson but accepted for
      // the hurdle family.
      if (ok && family != Family::Gaussian) ok = v >= 0.0;
      if (ok && is_count_family(family)) ok = std::trunc(v) == v && v <= kMaxExactCount;
      if (!ok) {
        return std::unexpected(invalid(
            "observations must be supported finite values or NaN; counts must be exact nonnegative integers "
            "below 2^53"));
      }
      // Indexing the exposure here depends on validate_design having already checked its
      // [group][time] shape.
      if (exposure != nullptr && v != 0.0 && (*exposure)[g][t] == 0.0) {
        return std::unexpected(invalid("positive counts are impossible at zero exposure"));
      }
      ++observed;
    }
  }
  return observed;
}

// One chain: z from 0.1 times standard normals, then every block once per iteration by an elliptical slice
// update against the cached log-likelihoods of the groups the block affects.
std::expected<ChainResult, BayesianForecastError> run_chain(const PanelLikelihood& view,
                                                            const std::vector<LatentBlock>& blocks,
                                                            const DynamicGlmConfig& config,
                                                            const forecast_common::GibbsSchedule& schedule,
                                                            std::uint64_t chain) {
  const Layout& layout = view.layout();
  // The stream seed depends on the configured seed, the fit tag and the chain index, so chains
  // differ from each other and each can be reproduced.
  ChaCha8 rng(zorvik_platform::random::chain_stream_seed(config.seed, zorvik_platform::random::kTagFitDglm, chain));
  std::vector<double> z(static_cast<std::size_t>(layout.dimension()));
  // Starting z close to zero puts coefficients near their prior means and states near zero.
  for (double& v : z) v = zorvik_platform::random::standard_normal(rng) * 0.1;

  PanelCache cache = PanelCache::create(view, z);
  elliptical_slice::Scratch slice_scratch;
  ChainResult result;
  result.evaluations = 1;
  double initial = -0.0;
  for (const double ll : cache.log_likelihoods) initial += ll;
  // The fit stops with a numerical failure before sampling if the starting point has a non-finite
  // likelihood.
  if (!std::isfinite(initial)) {
    return std::unexpected(
        BayesianForecastError::numerical_failure("initial likelihood is not finite; review data and prior scales"));
  }

  const std::size_t t_count = layout.times;
  const bool two_components = layout.components == 2;
  result.draws.reserve(static_cast<std::size_t>(config.draws));
  for (std::uint64_t o = 0; o < schedule.total(); ++o) {
    // A cancelled fit unwinds here; run_all_map rethrows it once the other chains have stopped.
    zorvik_platform::parallel::throw_if_cancelled();
    for (const LatentBlock& block : blocks) {
      // A group block affects only its own group, while population and shared-innovation blocks
      // affect every group.
      const std::size_t g_begin = block.group ? static_cast<std::size_t>(*block.group) : 0;
      const std::size_t g_end = block.group ? g_begin + 1 : static_cast<std::size_t>(layout.groups);
      const std::uint64_t k = block.component;
      double current = -0.0;
      // The cached log-likelihood of the affected groups is the baseline passed to the slice
      // update.
      for (std::size_t g = g_begin; g < g_end; ++g) current += cache.log_likelihoods[g];

      // The span argument is ignored because the block is written in place in z. Predictors and
      // log-likelihoods go only into the proposal buffers, leaving the committed cache untouched.
      const auto evaluate = [&](std::span<const double>) {
        double sum = 0.0;
        for (std::size_t g = g_begin; g < g_end; ++g) {
          const std::span<double> row = cache.proposal_row(layout, g);
          view.fill_predictor(z, k, g, cache.coefficient_scratch, row);
          double ll;
          // In the hurdle family, the updated component's predictor comes from the proposal row
          // and the other component's comes from its committed row.
          if (!two_components) {
            ll = view.group_log_likelihood(g, row, {});
          } else if (k == 0) {
            ll = view.group_log_likelihood(g, row, std::as_const(cache).predictor_row(layout, 1, g));
          } else {
            ll = view.group_log_likelihood(g, std::as_const(cache).predictor_row(layout, 0, g), row);
          }
          cache.proposal_log_likelihoods[g] = ll;
          sum += ll;
        }
        return sum;
      };
      // The update sees only the block: the rest of z never changes during it and is finite by
      // construction, so checking just the block keeps an update's cost to the groups it affects. The
      // likelihood reads the whole of z, in which the block is written in place.
      const std::size_t start = static_cast<std::size_t>(block.start);
      const std::size_t width = static_cast<std::size_t>(block.end - block.start);
      // Only the block's coordinates are passed to the update, so it moves just those coordinates
      // of z.
      auto accepted = elliptical_slice::update(std::span<double>(z.data() + start, width), 0, width, evaluate,
                                               current, rng, slice_scratch);
      if (!accepted) {
        return std::unexpected(BayesianForecastError::numerical_failure(std::string(accepted.error().message())));
      }
      // The proposal predictors and log-likelihoods that evaluate left for these groups are copied
      // into the committed cache, which the next block's baseline reads.
      for (std::size_t g = g_begin; g < g_end; ++g) {
        std::memcpy(cache.predictor_row(layout, k, g).data(), cache.proposal_predictors.data() + g * t_count,
                    t_count * sizeof(double));
        cache.log_likelihoods[g] = cache.proposal_log_likelihoods[g];
      }
      result.evaluations += accepted->candidates;
    }
    // Only iterations the schedule retains are decoded, each one from the current z.
    if (schedule.retains(o)) result.draws.push_back(layout.decode(z, config));
  }
  return result;
}

}  // namespace

std::expected<DynamicGlmPosterior, BayesianForecastError> fit_dynamic_glm(const Panel& observations,
                                                                          const Cube* exog,
                                                                          const Panel* exposure,
                                                                          const DynamicGlmConfig& config) {
  if (auto v = config.validate(); !v) return std::unexpected(std::move(v.error()));
  // The configuration's own check has refused every setting the schedule would.
  auto schedule = forecast_common::GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // Emptiness is checked before times is taken from the first row.
  if (observations.empty() || observations[0].empty()) {
    return std::unexpected(invalid("y must be a nonempty rectangular group-by-time panel"));
  }
  const std::uint64_t groups = observations.size();
  const std::uint64_t times = observations[0].size();
  for (const auto& row : observations) {
    if (row.size() != times) return std::unexpected(invalid("y must be a nonempty rectangular group-by-time panel"));
  }
  const std::uint64_t features = feature_count(exog);
  // The design is checked before count_observations, which indexes the exposure without its own
  // bounds checks.
  if (auto v = validate_design(exog, exposure, groups, times, features, config.family); !v) {
    return std::unexpected(std::move(v.error()));
  }
  auto observed = count_observations(observations, exposure, config.family);
  if (!observed) return std::unexpected(std::move(observed.error()));
  auto layout = Layout::checked(groups, times, features + 1, family_components(config.family));
  if (!layout) return std::unexpected(std::move(layout.error()));
  // Refuses fits whose chains × draws × latent dimension overflows or exceeds the cap, before any
  // chain allocates.
  if (auto v = allocation({config.chains, config.draws, layout->dimension()}); !v) {
    return std::unexpected(std::move(v.error()));
  }
  const std::vector<LatentBlock> blocks = layout->blocks();
  const PanelLikelihood view(observations, config, *layout, exog, exposure);

  auto chains = zorvik_platform::parallel::run_all_map(static_cast<std::size_t>(config.chains), [&](std::size_t c) {
    return run_chain(view, blocks, config, *schedule, c);
  });
  // The error's second member carries the chain's forecast error.
  if (!chains) return std::unexpected(std::move(chains.error().second));

  DynamicGlmPosterior posterior;
  posterior.config = config;
  posterior.groups = groups;
  posterior.time_count = times;
  posterior.features = features;
  posterior.observed_count = *observed;
  posterior.chains.reserve(chains->size());
  posterior.likelihood_evaluations.reserve(chains->size());
  for (ChainResult& chain : *chains) {
    posterior.chains.push_back(std::move(chain.draws));
    posterior.likelihood_evaluations.push_back(chain.evaluations);
  }
  // The assembled posterior goes through its own validation before it is returned.
  if (auto v = posterior.validate(); !v) return std::unexpected(std::move(v.error()));
  return posterior;
}

}  // namespace zorvik_core::dynamic_glm
