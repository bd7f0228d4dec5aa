// Prior prediction: every variance and the pre-sample state drawn from their priors, collected as a
// one-chain posterior without training data and forecast like a fitted posterior.
#include <utility>

#include "core/state_space/state_space.hpp"
#include "core/structural/internal.hpp"
#include "core/structural/structural_fit.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/random/seeds.hpp"

namespace zorvik_core::structural {

namespace rnd = zorvik_platform::random;

// Validates the configuration, refuses zero counts and checks both sizes. It then draws each set
// of innovation variances, observation variance and pre-sample state in sequence from one stream,
// and forecasts them as a single chain.
Result<StructuralPaths> StructuralConfig::prior_predict(std::uint64_t steps,
                                                        const std::optional<std::vector<std::vector<double>>>& exog,
                                                        std::uint64_t draws, std::uint64_t seed) const {
  if (auto s = validate(); !s) return std::unexpected(std::move(s.error()));
  if (steps == 0 || draws == 0) return std::unexpected(invalid("draws and steps must be positive"));
  const std::uint64_t d = dimension();
  const std::uint64_t k = components.size();
  // The draws hold 3 * draws * d values and the forecast steps * draws * (d + k + 3). With d = 4,
  // k = 2, 10 steps and 100 draws, that second product is 10 * 100 * 9 = 9000.
  if (auto s = allocation("structural prior draws", 3, draws, d, 1); !s) return std::unexpected(std::move(s.error()));
  if (auto s = allocation("structural prior predictive", steps, draws, d + k + 3, 1); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto base = template_model();
  if (!base) return std::unexpected(std::move(base.error()));
  // The template model's pre-sample mean and covariance, from which every draw's starting state is
  // sampled.
  const std::vector<double>& a0 = base->initial_mean;
  const std::vector<double>& p0 = base->initial_covariance;

  // Every prior draw comes from one generator, so they run one after another; the forecast then uses the
  // derived seed, not the user's.
  const std::uint64_t stream = rnd::stream_seed(seed, rnd::kTagPriorSt);
  ChaCha8 rng(stream);
  const std::vector<const VarianceParameter*> innovation_priors = priors();
  std::vector<StructuralDraw> chain;
  chain.reserve(static_cast<std::size_t>(draws));
  for (std::uint64_t i = 0; i < draws; ++i) {
    zorvik_platform::parallel::throw_if_cancelled();
    StructuralDraw draw;
    draw.variances.reserve(static_cast<std::size_t>(d));
    // Count 0 and sum 0 make each draw come from the prior itself. A fixed entry consumes no
    // numbers from the generator, so adding one leaves the other draws' values unchanged.
    for (const VarianceParameter* p : innovation_priors) {
      auto v = p->sample(0, rng, 0.0);
      if (!v) return std::unexpected(std::move(v.error()));
      draw.variances.push_back(*v);
    }
    auto noise = observation_variance.sample(0, rng, 0.0);
    if (!noise) return std::unexpected(std::move(noise.error()));
    draw.observation_variance = *noise;
    // The sampled pre-sample state is stored as the terminal state, so each forecast path starts
    // from a state drawn before any observation.
    auto state = state_space::sample_multivariate_normal("initial covariance", a0, p0, static_cast<std::size_t>(d), rng);
    if (!state) return std::unexpected(std::move(state.error()));
    draw.terminal_state = std::move(*state);
    chain.push_back(std::move(draw));
  }
  // Empty chains and training rows, with exactly one chain added.
  StructuralPosterior prior{*this, {}, {}};
  prior.chains.push_back(std::move(chain));
  return prior.forecast(steps, exog, stream);
}

}  // namespace zorvik_core::structural
