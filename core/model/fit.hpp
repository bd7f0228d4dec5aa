// The posterior of one graph model: the model, the training data it was fitted to and the sampler's result
// in graph coordinates (for positions, evaluations, predictions and the artifact), with the same result
// after the display rules (for draws, summaries and exports). A fit is immutable and read concurrently
// without locks.
//
// Evaluations over draws (deterministics, pointwise log-likelihoods) run in parallel chunks of 64 draws,
// each with its own evaluator; chunk boundaries are fixed, so results never depend on the worker count.
// Posterior predictive simulation runs sequentially on one PRED_GEN stream, so a seed fixes its numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "core/model/fit_artifact.hpp"
#include "core/model/native.hpp"
#include "core/sampling/sampler.hpp"

namespace zorvik_platform::random {
class ChaCha8;
}

namespace zorvik_core::model::fit {

using native::GraphModel;
using sampler::SampleResult;
using spec::ModelError;

// Size guard of every evaluation and prediction of a fit.
inline constexpr std::uint64_t fit_value_limit = 1'000'000'000;
inline constexpr std::string_view fit_size_advice = "reduce the draws used, the number of observations or the prediction sizes";
// Draws per evaluation chunk.
inline constexpr std::uint64_t evaluation_chunk = 64;

// One deterministic output over every stored draw, laid out (chain, draw[, element]).
struct DeterministicDraws {
  std::string name;
  std::vector<double> values;
  std::uint64_t len = 0;  // 0 for a scalar output
};

// Simulated or expected observations.
struct PredictiveDraws {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> draw_pairs;  // (chain, draw), in simulation order
  std::vector<std::uint64_t> lengths;                               // per observation head
  std::vector<std::vector<double>> values;                          // per head, (pair, observation)
};

// The unconstrained point of one stored draw: a view of the stored position, or a computed one it owns.
class Position {
 public:
  explicit Position(std::span<const double> view) : view_(view) {}
  explicit Position(std::vector<double> values) : values_(std::move(values)), owned_(true) {}
  std::span<const double> values() const { return owned_ ? std::span<const double>(values_) : view_; }
  // Whether this is a view of a stored position (nothing computed or copied).
  bool is_view() const { return !owned_; }

 private:
  std::span<const double> view_;
  std::vector<double> values_;
  bool owned_ = false;
};

// Training data as ordered maps (ascending key).
using TrainingData = fit_artifact::TrainingData;
// Training data as hash maps, in the form a specification carries its data.
struct TrainingMaps {
  spec::NamedVectors vectors;
  spec::NamedMatrices matrices;
};

// The per-draw step of an evaluation: reads the evaluator after the forward sweep at the draw's position
// and writes one value per slot of every output span (one span per result list, of that list's width).
using DrawStep = std::function<std::expected<void, ModelError>(const autodiff::Evaluator&, std::span<const std::span<double>>)>;

class ModelFit {
 public:
  // Shares the result, then `from_shared`.
  static std::expected<ModelFit, ModelError> make(GraphModel model, data::DataBinding binding, SampleResult result);
  // Checks the result's names against the graph and the binding against the graph, then derives the display
  // posterior.
  static std::expected<ModelFit, ModelError> from_shared(GraphModel model, data::DataBinding binding,
                                                         std::shared_ptr<const SampleResult> result);

  const GraphModel& model() const { return model_; }
  const data::DataBinding& binding() const { return binding_; }
  const std::shared_ptr<const SampleResult>& posterior() const { return posterior_; }
  const std::shared_ptr<const SampleResult>& display_posterior() const { return display_posterior_; }

  // The model's graph carrying the training data.
  graph::Graph graph() const;
  // The unconstrained point of stored draw (chain, draw); both must index a stored draw.
  Position position(std::uint64_t chain, std::uint64_t draw) const;
  // The same, without allocating: a view of the stored position, or the inverse transforms computed into
  // `scratch`.
  std::span<const double> position_into(std::uint64_t chain, std::uint64_t draw, std::vector<double>& scratch) const;
  std::uint64_t num_chains() const { return posterior_->samples.size(); }
  // Draws per chain: chain 0's count, 0 without chains.
  std::uint64_t num_draws() const;
  std::expected<TrainingData, ModelError> training() const;
  std::expected<TrainingMaps, ModelError> training_data() const;

  // ----- evaluations over every stored draw
  std::expected<std::vector<DeterministicDraws>, ModelError> deterministics(const graph::Graph& graph) const;
  std::expected<std::vector<std::vector<double>>, ModelError> log_likelihood() const;
  // One list per entry of `widths`, each holding chains × draws × width values in draw order.
  std::expected<std::vector<std::vector<double>>, ModelError> evaluate_chunks(const graph::Graph& graph,
                                                                              std::span<const std::uint64_t> widths,
                                                                              const DrawStep& step) const;

  // ----- prediction
  std::expected<graph::Graph, ModelError> prediction_graph(
      std::optional<data::DataInputs> data, std::optional<std::unordered_map<std::string, std::uint64_t>> sizes) const;
  std::expected<PredictiveDraws, ModelError> posterior_predictive(const graph::Graph& graph,
                                                                  std::optional<std::uint64_t> limit,
                                                                  std::uint64_t seed, bool expected) const;
  // A subset of draw indices shared by every chain (with a limit n: max(n / chains, 1) per chain).
  std::expected<std::pair<PredictiveDraws, std::vector<std::uint64_t>>, ModelError> posterior_predictive_grid(
      std::optional<std::uint64_t> limit, std::uint64_t seed) const;
  std::expected<PredictiveDraws, ModelError> simulate(const graph::Graph& graph,
                                                      std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs,
                                                      bool expected, zorvik_platform::random::ChaCha8& rng) const;

  // ----- the artifact
  std::expected<std::string, ModelError> to_json() const;
  static std::expected<ModelFit, ModelError> from_json(std::string_view text);

 private:
  ModelFit(GraphModel model, data::DataBinding binding, std::shared_ptr<const SampleResult> posterior,
           std::shared_ptr<const SampleResult> display)
      : model_(std::move(model)),
        binding_(std::move(binding)),
        posterior_(std::move(posterior)),
        display_posterior_(std::move(display)) {}

  GraphModel model_;
  data::DataBinding binding_;
  std::shared_ptr<const SampleResult> posterior_;
  std::shared_ptr<const SampleResult> display_posterior_;
};

// Ascending indices below `total`: all of them without drawing when the limit keeps every one; otherwise a
// full Fisher-Yates shuffle of 0 .. total - 1 whose first min(limit, total) entries are kept, sorted.
std::vector<std::uint64_t> select_posterior_draw_indices(std::uint64_t total, std::optional<std::uint64_t> limit,
                                                         zorvik_platform::random::ChaCha8& rng);

// The fit size guard: the product of the factors at most 1,000,000,000, with the label in its messages.
std::expected<std::uint64_t, ModelError> check_fit_size(std::string_view label, std::span<const std::uint64_t> factors);

}  // namespace zorvik_core::model::fit
