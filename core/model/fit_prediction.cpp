// Posterior predictive simulation: the prediction graph, the selection of draws, and the sequential replay of
// draws through one PRED_GEN stream.
#include <algorithm>
#include <numeric>
#include <utility>

#include "core/model/fit.hpp"
#include "core/graph/observation.hpp"
#include "platform/arith/checked.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/shuffle.hpp"

namespace zorvik_core::model::fit {

namespace ar = zorvik_platform::arith;
namespace rnd = zorvik_platform::random;

// Returns the indices 0..total-1 in ascending order. When `limit` is below `total`, only a random
// subset of `limit` indices is kept. With no limit, or a limit of at least `total`, the rng is
// left untouched.
std::vector<std::uint64_t> select_posterior_draw_indices(std::uint64_t total, std::optional<std::uint64_t> limit,
                                                         rnd::ChaCha8& rng) {
  const std::uint64_t keep = limit ? std::min(*limit, total) : total;
  std::vector<std::uint64_t> indices(total);
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});
  if (keep == total) return indices;
  rnd::shuffle(rng, std::span<std::uint64_t>(indices));
  indices.resize(keep);
  // Shuffling picks the subset. Sorting then restores draw order, so total 5 with limit 2 might
  // give {1, 4}.
  std::sort(indices.begin(), indices.end());
  return indices;
}

std::expected<graph::Graph, ModelError> ModelFit::prediction_graph(
    std::optional<data::DataInputs> data, std::optional<std::unordered_map<std::string, std::uint64_t>> sizes) const {
  graph::Graph training = graph();
  if (sizes) {
    // The max with 1 keeps a fit without draws checking each requested size against a count of at
    // least one.
    const std::uint64_t stored = std::max<std::uint64_t>(ar::saturating_mul(num_chains(), num_draws()), 1);
    for (const auto& [dim, count] : *sizes) {
      const std::uint64_t factors[] = {stored, count};
      if (auto r = check_fit_size("prediction", factors); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // Whichever of data or sizes is absent is passed as empty to `bind_prediction`. Only the
  // unrebound training graph is shape-validated here.
  if (data || sizes) {
    return native::bind_prediction(training, data ? std::move(*data) : data::DataInputs{},
                                   sizes ? std::move(*sizes) : std::unordered_map<std::string, std::uint64_t>{});
  }
  if (auto r = training.validate_shapes(); !r) return std::unexpected(ModelError::invalid(std::move(r.error().message)));
  return training;
}

// Lists every stored (chain, draw) pair in chain-major order and subsamples them with the same
// stream that `simulate` then uses. The seed therefore fixes both the choice of draws and the
// simulated values.
std::expected<PredictiveDraws, ModelError> ModelFit::posterior_predictive(const graph::Graph& graph,
                                                                          std::optional<std::uint64_t> limit,
                                                                          std::uint64_t seed, bool expected) const {
  rnd::ChaCha8 rng(rnd::stream_seed(seed, rnd::kTagPredGen));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> all;
  for (std::uint64_t c = 0; c < posterior_->samples.size(); ++c) {
    for (std::uint64_t d = 0; d < posterior_->samples[c].size(); ++d) all.emplace_back(c, d);
  }
  // With 2 chains of 3 draws, index 3 is pair (1, 0).
  const auto selected = select_posterior_draw_indices(all.size(), limit, rng);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  pairs.reserve(selected.size());
  for (const std::uint64_t i : selected) pairs.push_back(all[i]);
  return simulate(graph, std::move(pairs), expected, rng);
}

std::expected<std::pair<PredictiveDraws, std::vector<std::uint64_t>>, ModelError> ModelFit::posterior_predictive_grid(
    std::optional<std::uint64_t> limit, std::uint64_t seed) const {
  auto graph = prediction_graph(std::nullopt, std::nullopt);
  if (!graph) return std::unexpected(std::move(graph.error()));
  rnd::ChaCha8 rng(rnd::stream_seed(seed, rnd::kTagPredGen));
  const std::uint64_t chains = num_chains();
  const std::uint64_t draws = num_draws();
  std::uint64_t keep = draws;
  // A limit below the number of chains still keeps one draw per chain; no chains divides by one.
  if (limit) keep = std::min(draws, std::max<std::uint64_t>(*limit / std::max<std::uint64_t>(chains, 1), 1));
  // The same draw indices are used in every chain, and they are returned with the draws.
  auto selected = select_posterior_draw_indices(draws, keep, rng);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  pairs.reserve(ar::saturating_mul(chains, selected.size()));
  for (std::uint64_t c = 0; c < chains; ++c) {
    for (const std::uint64_t j : selected) pairs.emplace_back(c, j);
  }
  auto simulated = simulate(*graph, std::move(pairs), false, rng);
  if (!simulated) return std::unexpected(std::move(simulated.error()));
  return std::pair{std::move(*simulated), std::move(selected)};
}

// Replays the pairs one after another through one evaluator. Random values are therefore taken
// from `rng` in pair order, and each head's list gets `head.len` values per pair, block after
// block.
std::expected<PredictiveDraws, ModelError> ModelFit::simulate(const graph::Graph& graph,
                                                              std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs,
                                                              bool expected, rnd::ChaCha8& rng) const {
  const auto heads = graph.observation_heads();
  std::uint64_t observations = 0;
  for (const auto& head : heads) observations = ar::saturating_add(observations, head.len);
  // The size check bounds pairs × observations, which also bounds the reservations below.
  const std::uint64_t factors[] = {pairs.size(), observations};
  if (auto r = check_fit_size("posterior prediction", factors); !r) return std::unexpected(std::move(r.error()));
  auto evaluator = autodiff::Evaluator::try_new(graph);
  if (!evaluator) return std::unexpected(ModelError::invalid(std::move(evaluator.error())));

  PredictiveDraws out;
  out.values.resize(heads.size());
  for (std::size_t h = 0; h < heads.size(); ++h) {
    out.lengths.push_back(heads[h].len);
    out.values[h].reserve(pairs.size() * heads[h].len);
  }
  std::vector<double> scratch;
  for (const auto& [chain, draw] : pairs) {
    evaluator->forward(graph, position_into(chain, draw, scratch));
    for (std::size_t h = 0; h < heads.size(); ++h) {
      const auto& head = heads[h];
      std::optional<double> scale;
      if (head.scale) scale = evaluator->vec_elem(*head.scale, 0);
      auto& values = out.values[h];
      for (std::uint64_t i = 0; i < head.len; ++i) {
        const double eta = evaluator->vec_elem(head.mean, i);
        // In expected mode the family mean is taken, which does not use `rng`. In sampling mode
        // one value is drawn per observation.
        auto value = expected ? observation::mean(head.family, scale, eta)
                              : observation::sample(head.family, scale, rng, eta);
        if (!value) return std::unexpected(ModelError::invalid(value.error().message()));
        values.push_back(*value);
      }
    }
  }
  // Stored so that each block of values can be traced back to its chain and draw.
  out.draw_pairs = std::move(pairs);
  return out;
}

}  // namespace zorvik_core::model::fit
