/*
 * Builds a ModelFit and answers questions about it. `make` shares an owned sample result and hands
 * it to `from_shared`, which checks parameter names and the data binding against the graph before
 * deriving the display posterior. Once built, a fit gives unconstrained positions either as views
 * of stored unconstrained draws or by inverting a constrained draw. It also gathers the bound
 * training data into ordered maps or hash maps.
 */
#include "core/model/fit.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/model/display.hpp"

namespace zorvik_core::model::fit {

std::expected<std::uint64_t, ModelError> check_fit_size(std::string_view label, std::span<const std::uint64_t> factors) {
  // The sampler's request check does the work with the fit's limit and advice text; its error
  // string is rewrapped as an invalid model error, and on success the checked product comes back.
  auto r = sampler::check_request_size(label, factors, fit_value_limit, fit_size_advice);
  if (!r) return std::unexpected(ModelError::invalid(std::move(r.error())));
  return *r;
}

std::expected<ModelFit, ModelError> ModelFit::make(GraphModel model, data::DataBinding binding, SampleResult result) {
  return from_shared(std::move(model), std::move(binding), std::make_shared<const SampleResult>(std::move(result)));
}

std::expected<ModelFit, ModelError> ModelFit::from_shared(GraphModel model, data::DataBinding binding,
                                                          std::shared_ptr<const SampleResult> result) {
  // Names are compared as ordered vectors, so the same names in a different order are rejected
  // too.
  if (result->param_names != model.graph->param_names) {
    return std::unexpected(ModelError::invalid("posterior parameter names/order differ from the model"));
  }
  // The binding error becomes an invalid model error that keeps only its message text.
  if (auto r = binding.validate_for(*model.graph); !r) return std::unexpected(ModelError::invalid(r.error().message()));
  // The display posterior shares `result`, so the fit's two posteriors can hold the same data
  // without a second copy.
  auto display = compile::display_sample_result(result, model.display_specs);
  if (!display) return std::unexpected(std::move(display.error()));
  return ModelFit(std::move(model), std::move(binding), std::move(result), std::move(*display));
}

graph::Graph ModelFit::graph() const { return model_.graph->with_binding(binding_); }

std::uint64_t ModelFit::num_draws() const {
  // A result with no chains gives 0 rather than indexing chain 0.
  return posterior_->samples.empty() ? 0 : posterior_->samples[0].size();
}

std::span<const double> ModelFit::position_into(std::uint64_t chain, std::uint64_t draw,
                                                std::vector<double>& scratch) const {
  // When unconstrained draws were stored, the span points into them and `scratch` is left alone.
  // Otherwise the inverse transforms overwrite `scratch`, so the returned span lasts only until
  // `scratch` is changed again.
  if (const auto& stored = posterior_->unconstrained_samples) return (*stored)[chain][draw];
  fit_artifact::constrained_draw_to_raw_into(posterior_->samples[chain][draw], model_.graph->transforms, scratch);
  return scratch;
}

Position ModelFit::position(std::uint64_t chain, std::uint64_t draw) const {
  // The view borrows the stored draws, so the Position must not outlive that storage; the computed
  // branch returns an owning Position instead.
  if (const auto& stored = posterior_->unconstrained_samples) return Position(std::span<const double>((*stored)[chain][draw]));
  return Position(fit_artifact::constrained_draw_to_raw(posterior_->samples[chain][draw], model_.graph->transforms));
}

std::expected<TrainingData, ModelError> ModelFit::training() const {
  const data::DataSchema& schema = model_.graph->schema;
  TrainingData out;
  // Slots and payloads are paired by index, up to the shorter of the two lists.
  const auto add = [&](const std::vector<data::DataSlot>& slots,
                       const std::vector<data::Payload>& payloads) -> std::expected<void, ModelError> {
    const std::size_t n = std::min(slots.size(), payloads.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> empty;
      // A null payload is treated as an empty column.
      const std::vector<double>& values = payloads[i] ? *payloads[i] : empty;
      // `try_emplace` keeps the first payload seen for a key; a later one under the same key is
      // only compared against it. For example, "x" bound to [1, 2] as a vector and as an
      // observation gives one entry, while [1, 3] in the second place is an error.
      auto [it, inserted] = out.vectors.try_emplace(slots[i].key, values);
      // One column used as a predictor and as observed values is listed once, when both payloads agree
      // (element by element: a NaN never agrees).
      if (!inserted && !std::equal(it->second.begin(), it->second.end(), values.begin(), values.end())) {
        return std::unexpected(fit_artifact::invalid("one data key refers to conflicting training payloads"));
      }
    }
    return {};
  };
  // Vectors go in before observations, so a key shared by both keeps the vector payload.
  if (auto r = add(schema.vectors, binding_.vectors); !r) return std::unexpected(std::move(r.error()));
  if (auto r = add(schema.observations, binding_.observations); !r) return std::unexpected(std::move(r.error()));
  const std::size_t n = std::min(schema.matrices.size(), binding_.matrices.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& m = binding_.matrices[i];
    fit_artifact::TrainingMatrix entry{m.values ? *m.values : std::vector<double>{}, m.rows, m.cols};
    // Matrices use `insert_or_assign`, so a repeated matrix key keeps the last one and is not
    // checked for conflicts.
    out.matrices.insert_or_assign(schema.matrices[i].key, std::move(entry));
  }
  return out;
}

std::expected<TrainingMaps, ModelError> ModelFit::training_data() const {
  auto ordered = training();
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  TrainingMaps out;
  // Entries are moved out of the ordered maps, so the intermediate `TrainingData` is emptied and
  // its key order is not carried over.
  for (auto& [key, values] : ordered->vectors) out.vectors.emplace(key, std::move(values));
  for (auto& [key, m] : ordered->matrices) {
    out.matrices.emplace(key, spec::NamedMatrix{std::move(m.values), m.rows, m.cols});
  }
  return out;
}

}  // namespace zorvik_core::model::fit
