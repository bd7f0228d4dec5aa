// Compile once, bind many: `CompiledModel` holds one compiled model structure (its graph shared by every
// binding, fit and model made from it) with default data, and `BoundModel` holds one dataset validated
// against that structure for reuse. Two objects share a structure only when they hold the very same
// shared graph, never merely an equal one.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "core/model/native.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/data_input.hpp"

namespace zorvik_py {

struct ModelBuilder;

struct CompiledModel {
  zorvik_core::model::native::GraphModel model;
  // Merged under the data of every call; never written by to_json.
  DataMaps defaults;

  static const bridge::ClassDef<CompiledModel>& python_class();

  // A dict merged over the defaults and bound strictly, or a BoundModel of this structure, under `id`.
  bridge::Result<zorvik_core::data::DataBinding> bind_any(PyObject* data, std::string id) const;
  // The one binding routine of single calls and batch datasets: `base` is what a dict is merged over, and a
  // dict may name none of the `shared` keys.
  bridge::Result<zorvik_core::data::DataBinding> bind_dataset(PyObject* data, std::string id,
                                                              const zorvik_core::data::DataInputs& base,
                                                              const std::unordered_set<std::string>& shared) const;
  // The defaults as fresh binding inputs.
  zorvik_core::data::DataInputs default_inputs() const;
};

// The evaluator of `CompiledModel.log_density` on one BoundModel (defined in compiled.cpp).
struct LogDensityCache;

struct BoundModel {
  zorvik_core::data::DataBinding binding;
  // Keeps the graph alive and names the structure the binding belongs to.
  std::shared_ptr<const zorvik_core::graph::Graph> structure;
  // Made by `bind`; the first `log_density` call on this dataset creates the evaluator, later calls reuse it.
  std::shared_ptr<LogDensityCache> log_density_cache;

  static const bridge::ClassDef<BoundModel>& python_class();
};

// The binding, once it has passed the graph's checks; ValueError with the binding error's text otherwise.
bridge::Result<zorvik_core::data::DataBinding> validated(zorvik_core::data::DataBinding binding,
                                                         const zorvik_core::graph::Graph& graph);

// Lays `over` on `base`: a 1-D entry removes a matrix of the same key, a 2-D entry a vector, then each
// replaces or adds its own kind.
void merge_inputs(zorvik_core::data::DataInputs& base, zorvik_core::data::DataInputs over);

// `ModelBuilder.compile()`: the builder's declarations compiled against placeholders for unbound keys, its
// bound data kept as defaults.
bridge::Result<CompiledModel> compile_builder(const ModelBuilder& builder);
extern const char* const compile_doc;

// `FitResult.model`: a model sharing the fit's structure, the training data as defaults.
struct FitResult;
bridge::Result<CompiledModel> fit_model(const FitResult& fit);
extern const char* const fit_model_doc;

}  // namespace zorvik_py
