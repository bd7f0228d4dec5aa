/*
 * Implements the graph model's entry points: compiling a specification into a model, evaluating
 * log density and gradient against a data binding, sampling one dataset into a fit, and converting
 * to and from the JSON artifact. Compiling and restoring both run the same three steps: template
 * data for the definition, then the compiler, then CompiledDefinition::into_model, whose parts
 * from_parts moves into the model. A restore first checks format, version and restore sizes, then
 * builds placeholder matrices from the stored schema and recompiles. The recompiled schema must
 * then equal the stored one.
 */
#include "core/model/native.hpp"

#include <cmath>
#include <utility>

#include "core/graph/autodiff.hpp"
#include "core/model/compile.hpp"
#include "core/model/fit.hpp"
#include "core/model/templates.hpp"
#include "core/model/validate.hpp"
#include "platform/arith/checked.hpp"
#include "platform/json/writer.hpp"

namespace zorvik_core::model::native {

// ----- the graph model

sampler::SamplerConfig BatchSamplerConfig::to_sampler_config() const {
  sampler::SamplerConfig c;
  c.chains = chains;
  c.draws = draws;
  c.warmup = warmup;
  c.step_size = step_size;
  c.target_accept = target_accept;
  c.num_leapfrog_steps = num_leapfrog_steps;
  c.max_tree_depth = max_tree_depth;
  c.seed = seed;
  // BatchSamplerConfig has no worker count; a batch's thread setting travels separately, in
  // ModelBatchOptions.
  c.threads = 0;
  c.metric = metric;
  c.sampler = sampler;
  c.show_progress = show_progress;
  return c;
}

GraphModel GraphModel::from_parts(spec::GraphModelParts parts) {
  return GraphModel{std::move(parts.definition), std::move(parts.likelihood_names), std::move(parts.display),
                    std::move(parts.graph)};
}

std::expected<GraphModel, ModelError> GraphModel::compile(const ModelSpec& spec) {
  // A failure in either this step or the compiler is returned unchanged.
  auto data = validate::template_data_for_spec(spec);
  if (!data) return std::unexpected(std::move(data.error()));
  auto compiled = compile::compile(spec, data->first, data->second);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return from_parts(spec::CompiledDefinition::into_model(std::move(*compiled), spec));
}

std::expected<std::pair<double, std::vector<double>>, ModelError> GraphModel::log_density(
    const data::DataBinding& binding, std::span<const double> position) const {
  // The binding is checked against this graph's schema before the evaluator reads its arrays.
  if (auto r = binding.validate_for(*graph); !r) return std::unexpected(ModelError::invalid(r.error().message()));
  // The position must have exactly graph->dim entries, all finite; for a dimension of 3, {0, NaN,
  // 1} is refused. The loop stops at the first non-finite entry.
  bool valid = position.size() == graph->dim;
  for (std::size_t i = 0; valid && i < position.size(); ++i) valid = std::isfinite(position[i]);
  if (!valid) return std::unexpected(ModelError::invalid("position must match the finite unconstrained parameter axis"));
  // The evaluator reads the binding's shared arrays directly: the same numbers as a graph carrying copies of
  // them, without copying any data.
  auto evaluator = autodiff::Evaluator::try_with_binding(*graph, binding);
  if (!evaluator) return std::unexpected(ModelError::invalid(std::move(evaluator.error())));
  // The forward pass must run first: it fills the values that the backward pass and log_density()
  // read.
  evaluator->forward(*graph, position);
  evaluator->backward(*graph, position);
  const auto g = evaluator->gradient();
  // The gradient is copied into a vector that the result owns, because the evaluator is destroyed
  // on return.
  return std::pair{evaluator->log_density(), std::vector<double>(g.begin(), g.end())};
}

std::expected<fit::ModelFit, ModelError> GraphModel::sample(data::DataBinding binding,
                                                            const sampler::SamplerConfig& config,
                                                            std::optional<InitList> init) const {
  // The binding is used for sampling before it is moved into the fit; the move must stay after
  // this call.
  auto result = sampler::sample_bound_with_init(graph, binding, config, std::move(init));
  if (!result) return std::unexpected(ModelError::invalid(std::move(result.error())));
  return fit::ModelFit::make(*this, std::move(binding), std::move(*result));
}

// ----- the artifact

ModelArtifact GraphModel::artifact() const {
  // The definition is stripped of its data, and the schema is taken from the compiled graph.
  return ModelArtifact{std::string(model_artifact_format), model_artifact_version, definition.structure_definition(),
                       graph->schema};
}

std::expected<std::string, ModelError> GraphModel::to_json() const {
  zorvik_platform::json::Writer w(256);
  // On failure the writer's partial text is dropped with it.
  if (auto r = write_model_artifact(w, artifact()); !r) return std::unexpected(std::move(r.error()));
  return std::move(w).take();
}

std::expected<GraphModel, ModelError> GraphModel::from_json(std::string_view text) {
  auto artifact = model_artifact_from_json(text);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  return from_artifact(std::move(*artifact));
}

std::expected<GraphModel, ModelError> GraphModel::from_artifact(ModelArtifact artifact) {
  // Both must match exactly; an artifact of version 2 is refused here before anything is checked
  // or allocated.
  if (artifact.format != model_artifact_format || artifact.version != model_artifact_version) {
    return std::unexpected(ModelError::invalid("unsupported graph model artifact format/version"));
  }
  // This must precede the placeholder loop: it guarantees each slot's matrix() is non-null and
  // bounds the widths allocated below.
  if (auto sizes = validate_restore_sizes(artifact); !sizes) return std::unexpected(std::move(sizes.error()));
  ModelSpec definition = artifact.definition.structure_definition();
  for (const auto& slot : artifact.schema.matrices) {
    const std::uint64_t n = slot.kind.matrix()->n_cols;
    // Each slot gets a one-row matrix of zeros of the stored width, replacing any matrix under the
    // same key; a width of 4 gives four zeros, 1 row, 4 columns.
    definition.matrices.insert_or_assign(slot.key, spec::NamedMatrix{std::vector<double>(n, 0.0), 1, n});
  }
  auto data = validate::template_data_for_spec(definition);
  if (!data) return std::unexpected(std::move(data.error()));
  auto compiled = compile::compile(definition, data->first, data->second);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const auto& schema = compiled->graph.schema;
  // The vectors, observations and matrices of the recompiled schema must equal the stored ones, so
  // an edited schema cannot pair with a definition that does not produce it.
  if (schema.vectors != artifact.schema.vectors || schema.observations != artifact.schema.observations ||
      schema.matrices != artifact.schema.matrices) {
    return std::unexpected(ModelError::invalid("artifact schema disagrees with its model definition"));
  }
  // The model is made from the definition that holds the placeholder matrices.
  return from_parts(spec::CompiledDefinition::into_model(std::move(*compiled), definition));
}

}  // namespace zorvik_core::model::native
