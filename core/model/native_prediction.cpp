// Binding new data for prediction: every covariate is supplied anew, observation lengths come from sizes,
// supplied data or the training data, and observed values are placeholders (prediction never reads them).
#include <utility>

#include "core/model/native.hpp"

namespace zorvik_core::model::native {

namespace {

std::unexpected<ModelError> fail(std::string text) { return std::unexpected(ModelError::invalid(std::move(text))); }

// 1.0 is a valid observed value of every likelihood family, so a placeholder never fails binding.
constexpr double placeholder = 1.0;

}  // namespace

std::expected<graph::Graph, ModelError> bind_prediction(const graph::Graph& graph, data::DataInputs inputs,
                                                        std::unordered_map<std::string, std::uint64_t> sizes) {
  const data::DataSchema& schema = graph.schema;
  // A dimension counts as used if any vector, observation or matrix slot names it.
  const auto uses_dimension = [&](const std::string& dim) {
    for (const auto* list : {&schema.vectors, &schema.observations, &schema.matrices}) {
      for (const auto& slot : *list) {
        if (slot.dim == dim) return true;
      }
    }
    return false;
  };
  // Every supplied size must name a used dimension, so a misspelled dimension is refused rather
  // than ignored.
  for (const auto& [dim, count] : sizes) {
    if (!uses_dimension(dim)) return fail("unknown prediction dimension '" + dim + "'");
  }

  // A slot's length is its vector's size (0 for a null vector) or its matrix's row count; a key
  // found in neither is an error. The first length seen for a dimension is kept, including a
  // caller's size, and later ones must agree: a size of 5 with a 4-element vector on that
  // dimension fails.
  const auto record = [&](const data::DataSlot& slot) -> std::expected<void, ModelError> {
    std::uint64_t length = 0;
    if (auto v = inputs.vectors.find(slot.key); v != inputs.vectors.end()) {
      length = v->second ? v->second->size() : 0;
    } else if (auto m = inputs.matrices.find(slot.key); m != inputs.matrices.end()) {
      length = m->second.rows;
    } else {
      return fail("missing prediction data key '" + slot.key + "'");
    }
    auto [it, inserted] = sizes.try_emplace(slot.dim, length);
    if (!inserted && it->second != length) {
      return fail("prediction dimension '" + slot.dim + "' has inconsistent lengths");
    }
    return {};
  };
  for (const auto& slot : schema.vectors) {
    if (auto r = record(slot); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& slot : schema.matrices) {
    if (auto r = record(slot); !r) return std::unexpected(std::move(r.error()));
  }

  // An observation's position is also used to index the training graph's observations.
  for (std::size_t pos = 0; pos < schema.observations.size(); ++pos) {
    const auto& slot = schema.observations[pos];
    bool supplied_as_covariate = false;
    for (const auto& v : schema.vectors) supplied_as_covariate = supplied_as_covariate || v.key == slot.key;
    // An observation whose key is also a covariate vector already has its supplied data.
    if (supplied_as_covariate) continue;
    // The length comes from the recorded sizes first, then from the training observation at the
    // same position; with neither, the caller must supply it.
    std::uint64_t n = 0;
    if (auto it = sizes.find(slot.dim); it != sizes.end()) {
      n = it->second;
    } else if (pos < graph.observations.size()) {
      n = graph.observations[pos].size();
    } else {
      return fail("supply size for prediction dimension '" + slot.dim + "'");
    }
    // A size of 0 is refused, whether it comes from the caller or from a covariate.
    if (n == 0) return fail("prediction dimensions must be positive");
    inputs.vectors.insert_or_assign(slot.key, std::make_shared<const std::vector<double>>(n, placeholder));
  }

  auto binding = data::DataBinding::bind(schema, std::move(inputs), "prediction", true, true);
  if (!binding) return fail(binding.error().message());
  graph::Graph bound = graph.with_binding(*binding);
  // The shapes of the bound graph are checked after binding, and any failure becomes a model
  // error.
  if (auto r = bound.validate_shapes(); !r) return fail(std::move(r.error().message));
  return bound;
}

}  // namespace zorvik_core::model::native
