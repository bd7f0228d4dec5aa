/*
 * Samples a compiled graph model on one bound dataset and keeps the outcome as a GraphFit.
 * BoundGraph adapts the shared graph and data binding to the chain driver's SamplingModel
 * interface: it reports the parameter layout, the transforms and any binding error, and builds one
 * Target per request, each with its own Evaluator. sample_graph runs the driver, derives the
 * display draws from the raw ones, and stores the model, binding and both results in a GraphFit
 * that is handed out as const.
 */
#include "python_bindings/graph_fit.hpp"

#include <utility>

#include "core/autodiff.hpp"
#include "core/model/display.hpp"

namespace zorvik_py {

namespace smp = zorvik_core::sampler;
using zorvik_core::model::spec::ModelError;

namespace {

// A compiled graph over one dataset, as the chain driver sees it. Each chain gets its own evaluator over
// the shared, immutable graph and binding.
class BoundGraph final : public smp::SamplingModel {
 public:
  BoundGraph(std::shared_ptr<const zorvik_core::graph::Graph> graph, zorvik_core::data::DataBinding binding)
      : graph_(std::move(graph)), binding_(std::move(binding)) {
    // The layout comes from the graph's parameter spans; a graph with dimensions but no spans is
    // laid out as dim separate scalars, for example dim 3 gives three one-wide spans.
    layout_.dim = graph_->dim;
    for (const auto& span : graph_->param_spans) {
      layout_.spans.push_back({span.start, span.len});
    }
    if (layout_.spans.empty() && layout_.dim > 0) {
      layout_ = smp::TargetLayout::scalars(layout_.dim);
    }
    // identity_ stays true only when every transform is Identity; a graph with no transforms
    // leaves it true.
    for (const auto& t : graph_->transforms) {
      identity_ = identity_ && t.kind == zorvik_core::graph::ParamTransform::Kind::Identity;
    }
  }

  const smp::TargetLayout& layout() const override { return layout_; }
  const std::vector<std::string>& param_names() const override { return graph_->param_names; }
  // Maps unconstrained coordinate i to the constrained scale through that parameter's own
  // transform.
  double constrain(std::uint64_t i, double x) const override { return graph_->transforms[i].apply(x); }
  bool all_identity() const override { return identity_; }
  // Builds an evaluator and throws it away, only to report a binding that does not fit the graph
  // before any chain starts.
  std::expected<void, std::string> check_data() const override {
    auto evaluator = zorvik_core::autodiff::Evaluator::try_with_binding(*graph_, binding_);
    if (!evaluator) return std::unexpected(std::move(evaluator.error()));
    return {};
  }
  std::expected<std::unique_ptr<smp::LogDensityTarget>, std::string> make_target() const override {
    auto evaluator = zorvik_core::autodiff::Evaluator::try_with_binding(*graph_, binding_);
    if (!evaluator) return std::unexpected(std::move(evaluator.error()));
    return std::make_unique<Target>(graph_, std::move(*evaluator));
  }

 private:
  struct Target final : smp::LogDensityTarget {
    Target(std::shared_ptr<const zorvik_core::graph::Graph> g, zorvik_core::autodiff::Evaluator e)
        : graph(std::move(g)), evaluator(std::move(e)) {}
    double log_density_and_gradient(std::span<const double> x, std::span<double> gradient) override {
      // compute evaluates at x; the gradient is then copied only up to the caller's buffer length,
      // which must not exceed the evaluator's gradient length.
      evaluator.compute(*graph, x);
      std::span<const double> g = evaluator.gradient();
      std::copy(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(gradient.size()), gradient.begin());
      return evaluator.log_density();
    }
    std::shared_ptr<const zorvik_core::graph::Graph> graph;
    zorvik_core::autodiff::Evaluator evaluator;
  };

  std::shared_ptr<const zorvik_core::graph::Graph> graph_;
  zorvik_core::data::DataBinding binding_;
  smp::TargetLayout layout_;
  bool identity_ = true;
};

}  // namespace

std::uint64_t GraphFit::num_draws() const {
  return posterior->samples.empty() ? 0 : posterior->samples[0].size();
}

std::expected<std::shared_ptr<const GraphFit>, ModelError> sample_graph(
    zorvik_core::model::spec::GraphModelParts model, zorvik_core::data::DataBinding binding,
    const smp::SamplerConfig& config, const std::optional<smp::InitList>& init) {
  // bound takes a copy of the binding, because the original is moved into the fit once sampling
  // succeeds.
  BoundGraph bound(model.graph, binding);
  auto result = smp::sample_with_init(bound, config, init);
  // A driver failure becomes ModelError::invalid carrying the driver's message.
  if (!result) return std::unexpected(ModelError::invalid(std::move(result.error())));
  auto posterior = std::make_shared<const smp::SampleResult>(std::move(*result));
  // The display rules read the shared raw posterior; an error from them is returned unchanged and
  // no fit is built.
  auto display = zorvik_core::model::compile::display_sample_result(posterior, model.display);
  if (!display) return std::unexpected(std::move(display.error()));
  auto fit = std::make_shared<GraphFit>();
  fit->model = std::move(model);
  fit->binding = std::move(binding);
  fit->posterior = std::move(posterior);
  fit->display_posterior = std::move(*display);
  return std::shared_ptr<const GraphFit>(std::move(fit));
}

}  // namespace zorvik_py
