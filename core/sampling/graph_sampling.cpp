/*
 * Adapts a graph and its data binding to the generic sampler interfaces. EvaluatorTarget wraps one
 * autodiff evaluator so a kernel can ask for the log density and gradient at a point,
 * make_evaluator_target builds it from a binding, and graph_layout turns the graph's parameter
 * spans into the kernel's block layout. GraphSamplingModel bundles these for the chain driver,
 * together with checks that refuse discrete latent parameters and bindings that fail validation.
 * The sampler entry points build a model on the stack and forward to the driver's generic
 * overloads, so the graph and binding must live for the whole call. The NUTS and HMC
 * run_chain_bound_unguarded functions call no model check and run one chain directly.
 */
#include "core/sampling/graph_sampling.hpp"

#include <algorithm>
#include <tuple>

#include "core/sampling/hmc.hpp"
#include "core/sampling/nuts.hpp"

namespace zorvik_core::sampler {

// Runs the evaluator's sweep at x, then copies its gradient into the caller's buffer with no
// bounds check, so gradient must hold at least that many entries. The density is read after
// compute, so it belongs to this x.
double EvaluatorTarget::log_density_and_gradient(std::span<const double> x, std::span<double> gradient) {
  evaluator_.compute(*graph_, x);
  const auto g = evaluator_.gradient();
  std::copy(g.begin(), g.end(), gradient.begin());
  return evaluator_.log_density();
}

std::expected<std::unique_ptr<LogDensityTarget>, std::string> make_evaluator_target(
    const graph::Graph& graph, const data::DataBinding& binding) {
  // A failure from try_with_binding passes its message through unchanged; on success the evaluator
  // is moved into the target, which keeps only a pointer to graph.
  auto ev = autodiff::Evaluator::try_with_binding(graph, binding);
  if (!ev) return std::unexpected(std::move(ev.error()));
  return std::make_unique<EvaluatorTarget>(graph, std::move(*ev));
}

// Spans are copied in order, so block i of the layout describes param_spans[i].
TargetLayout graph_layout(const graph::Graph& graph) {
  TargetLayout layout;
  layout.dim = graph.dim;
  layout.spans.reserve(graph.param_spans.size());
  for (const auto& s : graph.param_spans) layout.spans.push_back({s.start, s.len});
  return layout;
}

GraphSamplingModel::GraphSamplingModel(const graph::Graph& graph, const data::DataBinding& binding)
    : graph_(&graph), binding_(&binding), layout_(graph_layout(graph)) {
  // all_identity_ starts true and turns false at the first non-identity transform; an empty
  // transform list leaves it true.
  for (const auto& t : graph.transforms)
    if (t.kind != graph::ParamTransform::Kind::Identity) all_identity_ = false;
}

std::expected<void, std::string> GraphSamplingModel::check_structure() const {
  return reject_discrete_latent_parameters(*graph_);
}

std::expected<void, std::string> GraphSamplingModel::check_data() const {
  // Only the message text of the binding's error is kept.
  if (auto r = binding_->validate_for(*graph_); !r) return std::unexpected(r.error().message());
  return {};
}

// Collects a (coordinate, name, distribution) triple for each Bernoulli or Poisson node whose
// value reaches a parameter coordinate. Sorting then std::unique drops exact duplicates and orders
// the list by coordinate. Example: two Poisson nodes reaching coordinate 3 'k' plus a Bernoulli
// node reaching coordinate 1 'z' give "'z' (Bernoulli), 'k' (Poisson)".
std::expected<void, std::string> reject_discrete_latent_parameters(const graph::Graph& graph) {
  std::vector<std::tuple<std::uint64_t, std::string, std::string>> found;
  for (const auto& node : graph.nodes) {
    std::optional<graph::NodeId> value;
    const char* word = nullptr;
    if (const auto* b = std::get_if<graph::op::BernoulliLogp>(&node.op)) {
      value = b->value;
      word = "Bernoulli";
    } else if (const auto* p = std::get_if<graph::op::PoissonLogp>(&node.op)) {
      value = p->value;
      word = "Poisson";
    }
    if (!value) continue;
    const auto coordinate = graph.reachable_param(*value);
    if (!coordinate) continue;
    // A coordinate past the end of param_names is reported under a placeholder instead of being
    // indexed.
    const std::string name =
        *coordinate < graph.param_names.size() ? graph.param_names[*coordinate] : std::string("<unknown>");
    found.emplace_back(*coordinate, name, word);
  }
  // No discrete latent parameter was found, so the graph passes.
  if (found.empty()) return {};
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::string list;
  for (const auto& [index, name, word] : found) {
    if (!list.empty()) list += ", ";
    list += "'";
    list += name;
    list += "' (";
    list += word;
    list += ")";
  }
  std::string msg = "discrete latent parameter(s) ";
  msg += list;
  msg +=
      " cannot be sampled with HMC/NUTS: gradient-based samplers evolve a continuous state, so a discrete parameter "
      "requires marginalisation or a discrete transition kernel. Bernoulli and Poisson priors are available for "
      "prior-predictive simulation only; for discrete observations use a Bernoulli-logit or Poisson-log "
      "observation likelihood instead.";
  return std::unexpected(std::move(msg));
}

std::expected<std::optional<InitList>, std::string> checked_initial(const graph::Graph& graph,
                                                                    const data::DataBinding& binding,
                                                                    const SamplerConfig& config,
                                                                    std::optional<InitList> init) {
  // The temporary model lives only for the check. The caller's init is returned as given, and the
  // check's own value is dropped; only its error is used.
  const GraphSamplingModel model(graph, binding);
  if (auto r = checked_initial(model, config, init); !r) return std::unexpected(std::move(r.error()));
  return init;
}

std::expected<SampleResult, std::string> sample_checked(const graph::Graph& graph, const data::DataBinding& binding,
                                                        const SamplerConfig& config, const InitList* init,
                                                        progress::ProgressState* progress) {
  const GraphSamplingModel model(graph, binding);
  return sample_checked(model, config, init, progress);
}

std::expected<SampleResult, std::string> sample_bound_with_init(std::shared_ptr<const graph::Graph> graph,
                                                                data::DataBinding binding,
                                                                const SamplerConfig& config,
                                                                std::optional<InitList> init) {
  // The model points at *graph and at the local binding copy, both of which stay alive until
  // sample_with_init returns.
  const GraphSamplingModel model(*graph, binding);
  return sample_with_init(model, config, init);
}

}  // namespace zorvik_core::sampler

namespace zorvik_core::nuts {

std::expected<hmc::ChainResult, std::string> run_chain_bound_unguarded(
    const graph::Graph& graph, data::DataBinding binding, const hmc::ChainSettings& settings,
    zorvik_platform::random::ChaCha8& rng, std::optional<std::span<const double>> start,
    progress::ProgressState* progress) {
  // Each call builds a fresh evaluator target, and a binding error is returned before the chain
  // starts.
  auto target = sampler::make_evaluator_target(graph, binding);
  if (!target) return std::unexpected(std::move(target.error()));
  return nuts::run_chain(**target, sampler::graph_layout(graph), settings, rng, start, progress);
}

}  // namespace zorvik_core::nuts

namespace zorvik_core::hmc {

std::expected<ChainResult, std::string> run_chain_bound_unguarded(const graph::Graph& graph,
                                                                  data::DataBinding binding,
                                                                  const ChainSettings& settings,
                                                                  zorvik_platform::random::ChaCha8& rng,
                                                                  std::optional<std::span<const double>> start,
                                                                  progress::ProgressState* progress) {
  // Same path as the NUTS entry point, but it runs the static HMC kernel.
  auto target = sampler::make_evaluator_target(graph, binding);
  if (!target) return std::unexpected(std::move(target.error()));
  return hmc::run_chain(**target, sampler::graph_layout(graph), settings, rng, start, progress);
}

}  // namespace zorvik_core::hmc
