// Deterministics and pointwise log-likelihoods over every stored draw of a fit.
#include <utility>

#include "core/model/fit.hpp"
#include "core/graph/observation.hpp"
#include "platform/arith/checked.hpp"
#include "platform/parallel/parallel.hpp"

namespace zorvik_core::model::fit {

namespace ar = zorvik_platform::arith;

// Splits the global draw indices 0..chains×draws into chunks and evaluates the chunks in parallel.
// For each draw, `step` fills one slice per list, and the slice is as wide as that list's entry in
// `widths`, so list l holds total × widths[l] values and draw g starts at offset g × widths[l]. An
// error from any chunk, whether from building its evaluator or from `step`, is returned in place
// of the lists.
std::expected<std::vector<std::vector<double>>, ModelError> ModelFit::evaluate_chunks(
    const graph::Graph& graph, std::span<const std::uint64_t> widths, const DrawStep& step) const {
  const std::uint64_t chains = num_chains();
  const std::uint64_t draws = num_draws();
  const std::uint64_t total = chains * draws;  // callers have bounded chains × draws × width
  // Every list is allocated once at its final size; each chunk writes its own slice, so the lists are in
  // draw order whatever the worker count and no chunk results are joined afterwards.
  std::vector<std::vector<double>> lists(widths.size());
  for (std::size_t l = 0; l < widths.size(); ++l) lists[l].resize(total * widths[l]);
  // Ceiling division: a total of 10 in chunks of 4 gives 3 chunks, covering 0..4, 4..8 and 8..10.
  // A total of zero gives no chunks, so the divisions by `draws` below never run with zero draws.
  const std::uint64_t chunks = (total + evaluation_chunk - 1) / evaluation_chunk;
  auto done = zorvik_platform::parallel::try_parallel_map(chunks, [&](std::size_t chunk) -> std::expected<void, ModelError> {
    // Each chunk builds its own evaluator and scratch buffer, so the forward passes of chunks
    // running in parallel share no mutable state.
    auto evaluator = autodiff::Evaluator::try_new(graph);
    if (!evaluator) return std::unexpected(ModelError::invalid(std::move(evaluator.error())));
    std::vector<double> scratch;
    std::vector<std::span<double>> outs(widths.size());
    const std::uint64_t lo = chunk * evaluation_chunk;
    const std::uint64_t hi = std::min(lo + evaluation_chunk, total);
    for (std::uint64_t g = lo; g < hi; ++g) {
      // Global index g maps to chain g / draws and draw g % draws. With 5 draws per chain, g = 12
      // is chain 2, draw 2.
      const auto position = position_into(g / draws, g % draws, scratch);
      evaluator->forward(graph, position);
      // The slices are re-pointed for each draw. Different draws never overlap, so the chunks
      // write into the shared lists without locking.
      for (std::size_t l = 0; l < widths.size(); ++l) outs[l] = std::span<double>(lists[l]).subspan(g * widths[l], widths[l]);
      if (auto r = step(*evaluator, outs); !r) return r;
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return lists;
}

// Returns one list per graph output, holding every draw's values of that output in draw order. The
// call fails if any value is nonfinite, and the error names the output, chain and draw.
std::expected<std::vector<DeterministicDraws>, ModelError> ModelFit::deterministics(const graph::Graph& graph) const {
  auto evaluator = autodiff::Evaluator::try_new(graph);
  if (!evaluator) return std::unexpected(ModelError::invalid(std::move(evaluator.error())));
  std::vector<std::uint64_t> lengths;
  std::vector<std::uint64_t> widths;
  std::uint64_t width_sum = 0;
  for (const auto& [name, node] : graph.outputs) {
    lengths.push_back(evaluator->lengths()[node]);
    // An output of length 0 still stores one value per draw, read as element 0.
    widths.push_back(std::max<std::uint64_t>(lengths.back(), 1));
    width_sum = ar::saturating_add(width_sum, widths.back());
  }
  // Saturating products and sums make an overflowing size fail the size check instead of wrapping
  // to a small count.
  const std::uint64_t factors[] = {ar::saturating_mul(num_chains(), num_draws()), width_sum};
  if (auto r = check_fit_size("deterministics", factors); !r) return std::unexpected(std::move(r.error()));

  auto lists = evaluate_chunks(graph, widths, [&](const autodiff::Evaluator& ev, std::span<const std::span<double>> outs)
                                                  -> std::expected<void, ModelError> {
    for (std::size_t o = 0; o < graph.outputs.size(); ++o) {
      const graph::NodeId node = graph.outputs[o].second;
      for (std::uint64_t i = 0; i < widths[o]; ++i) outs[o][i] = ev.vec_elem(node, i);
    }
    return {};
  });
  if (!lists) return std::unexpected(std::move(lists.error()));

  // The max with 1 only keeps the division below from dividing by zero. With zero draws the lists
  // are empty and the loop body never runs.
  const std::uint64_t draws = std::max<std::uint64_t>(num_draws(), 1);
  std::vector<DeterministicDraws> out;
  out.reserve(graph.outputs.size());
  for (std::size_t o = 0; o < graph.outputs.size(); ++o) {
    const auto& values = (*lists)[o];
    for (std::size_t p = 0; p < values.size(); ++p) {
      if (std::isfinite(values[p])) continue;
      // Recovers the global draw from a flat position. With width 3, position 7 is draw g = 2.
      const std::uint64_t g = p / widths[o];
      return std::unexpected(ModelError::invalid("deterministic '" + graph.outputs[o].first + "' is nonfinite at chain " +
                                                 std::to_string(g / draws) + ", draw " + std::to_string(g % draws)));
    }
    // The recorded length is kept, not the width, so a length-0 output still reports length 0.
    out.push_back(DeterministicDraws{graph.outputs[o].first, std::move((*lists)[o]), lengths[o]});
  }
  return out;
}

// One list per observation head. Each draw's row holds the log density of every observed value at
// that draw's position.
std::expected<std::vector<std::vector<double>>, ModelError> ModelFit::log_likelihood() const {
  const graph::Graph training = graph();
  if (auto r = training.validate_shapes(); !r) return std::unexpected(ModelError::invalid(std::move(r.error().message)));
  const auto heads = training.observation_heads();
  std::vector<std::uint64_t> widths;
  std::uint64_t width_sum = 0;
  for (const auto& head : heads) {
    widths.push_back(training.observations[head.slot].size());
    width_sum = ar::saturating_add(width_sum, widths.back());
  }
  const std::uint64_t factors[] = {ar::saturating_mul(num_chains(), num_draws()), width_sum};
  if (auto r = check_fit_size("log-likelihood", factors); !r) return std::unexpected(std::move(r.error()));

  return evaluate_chunks(training, widths, [&](const autodiff::Evaluator& ev, std::span<const std::span<double>> outs)
                                               -> std::expected<void, ModelError> {
    for (std::size_t h = 0; h < heads.size(); ++h) {
      const auto& head = heads[h];
      std::optional<double> scale;
      // The scale is read once per head from element 0. The mean is read per observation, as
      // element i of `head.mean`.
      if (head.scale) scale = ev.vec_elem(*head.scale, 0);
      const auto& observed = training.observations[head.slot];
      for (std::size_t i = 0; i < observed.size(); ++i) {
        auto lp = observation::log_density(head.family, scale, observed[i], ev.vec_elem(head.mean, i));
        if (!lp) return std::unexpected(ModelError::invalid(lp.error().message()));
        outs[h][i] = *lp;
      }
    }
    return {};
  });
}

}  // namespace zorvik_core::model::fit
