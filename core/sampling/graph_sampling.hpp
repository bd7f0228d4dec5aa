// Sampling of a bound graph: the graph and its data binding seen as a `SamplingModel` (an evaluator per
// chain over its own copy of the binding), the refusal of discrete latent parameters, and the graph-level
// entry points of the chain driver and the two kernels.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "core/sampling/sampler.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::sampler {

// Log density and gradient of a graph through one evaluator (forward then reverse sweep).
class EvaluatorTarget final : public LogDensityTarget {
 public:
  EvaluatorTarget(const graph::Graph& graph, autodiff::Evaluator evaluator)
      : graph_(&graph), evaluator_(std::move(evaluator)) {}
  double log_density_and_gradient(std::span<const double> x, std::span<double> gradient) override;

 private:
  const graph::Graph* graph_;
  autodiff::Evaluator evaluator_;
};

// Builds an evaluator for the graph over a copy of the binding; its failure text on error.
std::expected<std::unique_ptr<LogDensityTarget>, std::string> make_evaluator_target(const graph::Graph& graph,
                                                                                     const data::DataBinding& binding);

// Coordinate layout of a graph: its dim and one span per declared parameter.
TargetLayout graph_layout(const graph::Graph& graph);

// A graph with a binding as the chain driver sees it. Holds references: both must outlive it.
class GraphSamplingModel final : public SamplingModel {
 public:
  GraphSamplingModel(const graph::Graph& graph, const data::DataBinding& binding);
  const TargetLayout& layout() const override { return layout_; }
  const std::vector<std::string>& param_names() const override { return graph_->param_names; }
  double constrain(std::uint64_t i, double x) const override { return graph_->transforms[i].apply(x); }
  bool all_identity() const override { return all_identity_; }
  std::expected<void, std::string> check_structure() const override;
  std::expected<void, std::string> check_data() const override;
  std::expected<std::unique_ptr<LogDensityTarget>, std::string> make_target() const override {
    return make_evaluator_target(*graph_, *binding_);
  }

 private:
  const graph::Graph* graph_;
  const data::DataBinding* binding_;
  TargetLayout layout_;
  bool all_identity_ = true;
};

// Refuses Bernoulli and Poisson log-mass nodes whose value depends on a parameter coordinate.
std::expected<void, std::string> reject_discrete_latent_parameters(const graph::Graph& graph);

// Model checks, the stored-draw guard and the evaluation of every supplied start vector; the init list
// unchanged on success.
std::expected<std::optional<InitList>, std::string> checked_initial(const graph::Graph& graph,
                                                                    const data::DataBinding& binding,
                                                                    const SamplerConfig& config,
                                                                    std::optional<InitList> init);

// The chains of a run whose settings and inits already passed the checks.
std::expected<SampleResult, std::string> sample_checked(const graph::Graph& graph, const data::DataBinding& binding,
                                                        const SamplerConfig& config, const InitList* init,
                                                        progress::ProgressState* progress);

// One sampling run of one dataset.
std::expected<SampleResult, std::string> sample_bound_with_init(std::shared_ptr<const graph::Graph> graph,
                                                                data::DataBinding binding,
                                                                const SamplerConfig& config,
                                                                std::optional<InitList> init);

}  // namespace zorvik_core::sampler

namespace zorvik_core::nuts {

// One NUTS chain over its own evaluator of the graph and binding.
std::expected<hmc::ChainResult, std::string> run_chain_bound_unguarded(
    const graph::Graph& graph, data::DataBinding binding, const hmc::ChainSettings& settings,
    zorvik_platform::random::ChaCha8& rng, std::optional<std::span<const double>> start,
    progress::ProgressState* progress);

}  // namespace zorvik_core::nuts

namespace zorvik_core::hmc {

// One static HMC chain over its own evaluator of the graph and binding.
std::expected<ChainResult, std::string> run_chain_bound_unguarded(const graph::Graph& graph,
                                                                  data::DataBinding binding,
                                                                  const ChainSettings& settings,
                                                                  zorvik_platform::random::ChaCha8& rng,
                                                                  std::optional<std::span<const double>> start,
                                                                  progress::ProgressState* progress);

}  // namespace zorvik_core::hmc
