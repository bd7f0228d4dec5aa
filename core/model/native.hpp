// The graph model: the compiled form of one model specification that the rest of the system passes around.
// It holds structure only (the definition without data, display rules, likelihood names and the shared
// read-only graph); datasets arrive as bindings on every call. It evaluates the log density, samples one
// dataset or a batch of datasets into fits, binds new data for prediction and round-trips through its JSON
// artifact.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "core/model/model_artifact.hpp"
#include "core/model/spec.hpp"
#include "core/batch/batch_sampling.hpp"
#include "core/sampling/graph_sampling.hpp"
#include "core/sampling/sampler.hpp"
#include "core/sampling/sampler_records.hpp"

namespace zorvik_core::model::fit {
class ModelFit;
}

namespace zorvik_core::model::native {

using spec::DisplayParamSpec;
using spec::ModelError;
using spec::ModelSpec;
using InitList = sampler::InitList;

// Sampler settings of a batch: the single-run settings without the worker count. `seed` is the base seed
// every cell's seed derives from.
struct BatchSamplerConfig {
  std::uint64_t chains = 0;
  std::uint64_t draws = 0;
  std::uint64_t warmup = 0;
  double step_size = 0.0;
  double target_accept = 0.0;
  std::uint64_t num_leapfrog_steps = 0;
  std::uint64_t max_tree_depth = 0;
  std::uint64_t seed = 0;
  sampler::MetricKind metric = sampler::MetricKind::Auto;
  sampler::SamplerKind sampler = sampler::SamplerKind::Nuts;
  bool show_progress = false;

  // The same settings as one run's, with `threads` 0.
  sampler::SamplerConfig to_sampler_config() const;
};

using sampler::BatchErrorMode;
using sampler::SeedPolicy;

struct ModelBatchOptions {
  std::uint64_t threads = 0;
  std::uint64_t chunk_size = 0;
  BatchErrorMode errors = BatchErrorMode::Raise;
  SeedPolicy seed_policy = SeedPolicy::CellIdV1;
};

// A dataset given to a batch: its binding, or the message of the failure that prevented binding it.
using BindingOrError = std::variant<data::DataBinding, std::string>;

struct GraphModel;

// One dataset of a model batch.
struct ModelBatchCell;

// One entry per cell, in cell order: its fit or its failure message.
using ModelBatchEntry = std::variant<fit::ModelFit, std::string>;

struct GraphModel {
  spec::ModelSpec definition;  // structure only
  std::vector<std::string> likelihood_names;
  std::vector<DisplayParamSpec> display_specs;
  std::shared_ptr<const graph::Graph> graph;  // structure-only, shared by every copy

  // The model made by the compiler from a compiled definition.
  static GraphModel from_parts(spec::GraphModelParts parts);
  // Compiles a specification with the data it holds (placeholders for data it lacks) and keeps the structure.
  static std::expected<GraphModel, ModelError> compile(const ModelSpec& spec);

  // Total log density and gradient at an unconstrained position for the given data.
  std::expected<std::pair<double, std::vector<double>>, ModelError> log_density(
      const data::DataBinding& binding, std::span<const double> position) const;

  // Samples one dataset; the binding becomes the fit's training data.
  std::expected<fit::ModelFit, ModelError> sample(data::DataBinding binding, const sampler::SamplerConfig& config,
                                                  std::optional<InitList> init) const;

  // Samples many datasets of this model; `init` maps dataset ids to per-chain start vectors.
  std::expected<std::vector<ModelBatchEntry>, ModelError> sample_batch(
      std::vector<std::pair<std::string, BindingOrError>> datasets, const BatchSamplerConfig& config,
      const ModelBatchOptions& options, std::unordered_map<std::string, InitList> init) const;

  // ----- the artifact
  ModelArtifact artifact() const;
  std::expected<std::string, ModelError> to_json() const;
  static std::expected<GraphModel, ModelError> from_json(std::string_view text);
  static std::expected<GraphModel, ModelError> from_artifact(ModelArtifact artifact);
};

struct ModelBatchCell {
  std::string id;
  GraphModel model;
  BindingOrError binding;
  std::optional<InitList> init;
};

// Samples prepared cells, each with its own model, on a pool built for the batch.
std::expected<std::vector<ModelBatchEntry>, ModelError> sample_model_batch(std::vector<ModelBatchCell> cells,
                                                                           const BatchSamplerConfig& config,
                                                                           const ModelBatchOptions& options);

// A shared structure-only graph with one dataset's binding, owned, as the chain driver sees it: the cell
// model of a batch, which must outlive the call that made it.
class BoundGraphModel final : public sampler::SamplingModel {
 public:
  BoundGraphModel(std::shared_ptr<const graph::Graph> graph, data::DataBinding binding)
      : graph_(std::move(graph)), binding_(std::move(binding)), view_(*graph_, binding_) {}
  BoundGraphModel(const BoundGraphModel&) = delete;
  BoundGraphModel& operator=(const BoundGraphModel&) = delete;

  const sampler::TargetLayout& layout() const override { return view_.layout(); }
  const std::vector<std::string>& param_names() const override { return view_.param_names(); }
  double constrain(std::uint64_t i, double x) const override { return view_.constrain(i, x); }
  bool all_identity() const override { return view_.all_identity(); }
  std::expected<void, std::string> check_structure() const override { return view_.check_structure(); }
  std::expected<void, std::string> check_data() const override { return view_.check_data(); }
  std::expected<std::unique_ptr<sampler::LogDensityTarget>, std::string> make_target() const override {
    return view_.make_target();
  }

 private:
  std::shared_ptr<const graph::Graph> graph_;
  data::DataBinding binding_;
  sampler::GraphSamplingModel view_;  // refers to the two members above
};

// The graph on which a fit is evaluated for new data: `graph` carries the training data; `inputs` supplies
// every covariate anew and `sizes` (dimension name -> count) the lengths of predicted observations where no
// supplied data fixes them. Observations are filled with placeholders of 1.0.
std::expected<graph::Graph, ModelError> bind_prediction(const graph::Graph& graph, data::DataInputs inputs,
                                                        std::unordered_map<std::string, std::uint64_t> sizes);

}  // namespace zorvik_core::model::native
