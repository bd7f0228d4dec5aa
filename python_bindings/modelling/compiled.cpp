/*
 * Python bindings for compiled models: `compile_builder`, `fit_model` and `from_json` produce a
 * `CompiledModel` that pairs a shared graph with default data, and `bind_dataset` is the one route
 * from a dict or `BoundModel` to a validated `DataBinding`. `sample`, `log_density` and `bind_any`
 * all reach data through it, while `bind` builds its own binding with caller-chosen strictness. A
 * dict is laid over the defaults with `merge_inputs`, bound against the graph's schema, then
 * checked by `validated`. `bind` wraps the result in a `BoundModel` with a fresh
 * `LogDensityCache`, which later `log_density` calls on that object reuse instead of building a
 * new evaluator. The `python_class` tables publish these functions as Python methods and
 * properties.
 */
#include "python_bindings/modelling/compiled.hpp"

#include <cmath>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/model/compile.hpp"
#include "core/model/templates.hpp"
#include "core/model/validate.hpp"
#include "platform/text/escape.hpp"
#include "python_bindings/modelling/batch.hpp"
#include "python_bindings/modelling/builder.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/fit_result.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/modelling/sampling.hpp"

namespace zorvik_py {

using bridge::Dict;
using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;
using bridge::Status;
using zorvik_core::data::DataBinding;
using zorvik_core::data::DataInputs;
using zorvik_core::model::native::GraphModel;
namespace smp = zorvik_core::sampler;
namespace validate = zorvik_core::model::validate;

// The "name($self...)\n--\n\n" prefix is CPython's text-signature form, so Python introspection
// reports the argument list.
const char* const compile_doc =
    "compile($self)\n--\n\nCompile immutable model structure once. Dataset payloads supplied here\nare used only to "
    "establish structural matrix widths and as bind defaults.";
const char* const fit_model_doc =
    "Declarative compiled model with the fitted training data available as bind defaults.";

// Erasing the other kind first keeps one key from being held as both a vector and a matrix: a base
// matrix "X" under an override vector "X" leaves only the vector. Entries of `over` are moved out,
// so it is taken by value.
void merge_inputs(DataInputs& base, DataInputs over) {
  for (auto& [key, values] : over.vectors) {
    base.matrices.erase(key);
    base.vectors.insert_or_assign(key, std::move(values));
  }
  for (auto& [key, matrix] : over.matrices) {
    base.vectors.erase(key);
    base.matrices.insert_or_assign(key, std::move(matrix));
  }
}

// The graph check's message text becomes the ValueError text unchanged.
Result<DataBinding> validated(DataBinding binding, const zorvik_core::graph::Graph& graph) {
  if (auto checked = binding.validate_for(graph); !checked) {
    return fail(bridge::value_error(checked.error().message()));
  }
  return binding;
}

// Rebuilt from the stored maps on each call, so merging into the result never alters `defaults`.
DataInputs CompiledModel::default_inputs() const { return data_inputs_from_maps(defaults.vectors, defaults.matrices); }

Result<DataBinding> CompiledModel::bind_dataset(PyObject* data, std::string id, const DataInputs& base,
                                                const std::unordered_set<std::string>& shared) const {
  // Matched by exact type; any other object, subclasses included, goes to the dict path. A
  // `BoundModel` ignores `base` and `shared` and keeps its own data, with only the id replaced.
  if (Result<PyTypeObject*> bound_type = bridge::type_object<BoundModel>();
      bound_type && data != nullptr && Py_TYPE(data) == *bound_type) {
    auto* instance = reinterpret_cast<bridge::Instance<BoundModel>*>(data);
    Result<Shared<BoundModel>> bound = Shared<BoundModel>::acquire(data, instance);
    if (!bound) return fail(std::move(bound.error()));
    // Pointer comparison: a graph that is equal but separately compiled still counts as a
    // different structure.
    if ((*bound)->structure != model.graph) {
      return fail(bridge::value_error("BoundModel belongs to a different CompiledModel"));
    }
    DataBinding copy = (*bound)->binding;  // arrays shared, not copied
    copy.id = std::move(id);
    return validated(std::move(copy), *model.graph);
  } else if (!bound_type) {
    // Reached only when the `BoundModel` type object itself could not be looked up.
    return fail(std::move(bound_type.error()));
  }
  if (data == nullptr || !PyDict_Check(data)) {
    return fail(bridge::value_error("data must be a dict or a BoundModel from this compiled model"));
  }
  Result<DataMaps> parsed = parse_data_dict(data);
  if (!parsed) return fail(std::move(parsed.error()));
  // Returns the first offending key, vectors searched before matrices; the pointer refers into
  // `parsed`, which outlives its use below.
  auto shared_key = [&]() -> const std::string* {
    for (const auto& [key, _] : parsed->vectors) {
      if (shared.contains(key)) return &key;
    }
    for (const auto& [key, _] : parsed->matrices) {
      if (shared.contains(key)) return &key;
    }
    return nullptr;
  };
  // The scan is skipped when no keys are shared, as on every `bind_any` call.
  if (const std::string* key = shared.empty() ? nullptr : shared_key()) {
    return fail(bridge::value_error("data key '" + *key + "' appears in both shared and per-dataset inputs"));
  }
  DataInputs merged = base;
  merge_inputs(merged, data_inputs_from_maps(parsed->vectors, parsed->matrices));
  // The two flags are strict and check_finite, both on here, unlike `bind`, which lets the caller
  // switch them off.
  auto binding = DataBinding::bind(model.graph->schema, std::move(merged), std::move(id), true, true);
  if (!binding) return fail(bridge::value_error(binding.error().message()));
  return validated(std::move(*binding), *model.graph);
}

Result<DataBinding> CompiledModel::bind_any(PyObject* data, std::string id) const {
  // Single calls merge over the compiled defaults and share no keys with anything.
  return bind_dataset(data, std::move(id), default_inputs(), {});
}

// A bound model's log-density evaluator: absent until the first call, then reused; held under the mutex while
// a sweep runs.
struct LogDensityCache {
  // Guards `evaluator`; only taken by try-lock, so a busy cache never blocks a caller.
  std::mutex mutex;
  std::optional<zorvik_core::autodiff::Evaluator> evaluator;
};

namespace {

const zorvik_core::graph::Graph& graph_of(const CompiledModel& self) { return *self.model.graph; }

// ----- properties

Result<Ref> dimensions(const CompiledModel& self) {
  const zorvik_core::data::DataSchema& schema = graph_of(self).schema;
  DictFiller out;
  // Observation, vector and matrix slots are written in that order into one dict of key to
  // dimension.
  for (const auto* slots : {&schema.observations, &schema.vectors, &schema.matrices}) {
    for (const zorvik_core::data::DataSlot& slot : *slots) out.put(slot.key, slot.dim);
  }
  return std::move(out).done();
}

std::vector<std::string> param_names(const CompiledModel& self) { return graph_of(self).param_names; }
std::vector<std::string> required_keys(const CompiledModel& self) { return graph_of(self).schema.required_keys(); }
std::uint64_t structure_id(const CompiledModel& self) {
  // Equal values mean the same graph object, matching the pointer test used when binding.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self.model.graph.get()));
}

// ----- methods

Result<BoundModel> bind(Shared<CompiledModel> self, Dict data, Maybe<std::string> id, Maybe<bool> strict,
                        Maybe<bool> check_finite) {
  // The id defaults to "0" and both checks default to on; the dict is laid over a fresh copy of
  // the defaults.
  DataInputs inputs = self->default_inputs();
  Result<DataMaps> parsed = parse_data_dict(data.object.get());
  if (!parsed) return fail(std::move(parsed.error()));
  merge_inputs(inputs, data_inputs_from_maps(parsed->vectors, parsed->matrices));
  auto binding = DataBinding::bind(graph_of(*self).schema, std::move(inputs), id.value_or("0"), strict.value_or(true),
                                   check_finite.value_or(true));
  if (!binding) return fail(bridge::value_error(binding.error().message()));
  Result<DataBinding> checked = validated(std::move(*binding), graph_of(*self));
  if (!checked) return fail(std::move(checked.error()));
  // Each `bind` gets its own empty cache, so evaluators are never shared between separately bound
  // datasets.
  return BoundModel{std::move(*checked), self->model.graph, std::make_shared<LogDensityCache>()};
}

Result<FitResult> sample(Shared<CompiledModel> self, Object data, Maybe<std::uint64_t> chains,
                         Maybe<std::uint64_t> draws, Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> seed,
                         Maybe<std::uint64_t> threads, Maybe<double> step_size, Maybe<double> target_accept,
                         Maybe<std::string> sampler, Maybe<std::uint64_t> max_tree_depth,
                         Maybe<std::uint64_t> num_leapfrog_steps, Maybe<bool> show_progress,
                         std::optional<smp::InitList> init, Maybe<std::string> metric) {
  // Options are checked before any data is parsed, so a bad option fails without touching the
  // data.
  Result<SamplerOptions> options =
      sampler_options_from_arguments(single_run_defaults, sampler, metric, chains, draws, warmup, seed,
                                     step_size, target_accept, max_tree_depth, num_leapfrog_steps, show_progress);
  if (!options) return fail(std::move(options.error()));
  Result<DataBinding> binding = self->bind_any(data.object.get(), "0");
  if (!binding) return fail(std::move(binding.error()));
  // `threads` defaults to 0 when not given.
  return sample_bound(self->model, std::move(*binding), options->config(threads.value_or(0)), std::move(init));
}

using Evaluated = std::pair<double, std::vector<double>>;

// log_density on a BoundModel of this structure: its binding was checked against the graph when it was
// bound and neither changes, so the evaluator made by the first call (with its buffers and data-only terms)
// serves every later one. The sweeps run with the interpreter lock released; a call that finds the cached
// evaluator in use by another thread meanwhile evaluates with one of its own.
std::expected<Evaluated, zorvik_core::model::spec::ModelError> bound_log_density(const BoundModel& bound,
                                                                                 std::span<const double> position) {
  using zorvik_core::model::spec::ModelError;
  const zorvik_core::graph::Graph& graph = *bound.structure;
  // The same check, and text, as GraphModel::log_density.
  bool valid = position.size() == graph.dim;
  for (std::size_t i = 0; valid && i < position.size(); ++i) valid = std::isfinite(position[i]);
  if (!valid) {
    return std::unexpected(ModelError::invalid("position must match the finite unconstrained parameter axis"));
  }
  // Everything below runs with the interpreter lock released, so it touches only C++ state.
  return bridge::without_lock([&]() -> std::expected<Evaluated, ModelError> {
    const auto evaluate = [&](zorvik_core::autodiff::Evaluator& ev) {
      ev.forward(graph, position);
      ev.backward(graph, position);
      // The gradient is copied into a fresh vector, so the cached evaluator can be reused by the
      // next call.
      const auto g = ev.gradient();
      return Evaluated{ev.log_density(), std::vector<double>(g.begin(), g.end())};
    };
    LogDensityCache* cache = bound.log_density_cache.get();
    std::unique_lock<std::mutex> lock;
    // With no cache the lock stays empty, and every call builds a throwaway evaluator.
    if (cache != nullptr) lock = std::unique_lock(cache->mutex, std::try_to_lock);
    // Fast path: the lock was won and an evaluator is already cached from an earlier call.
    if (lock.owns_lock() && cache->evaluator) return evaluate(*cache->evaluator);
    auto made = zorvik_core::autodiff::Evaluator::try_with_binding(graph, bound.binding);
    if (!made) return std::unexpected(ModelError::invalid(std::move(made.error())));
    // Another thread holds the cache, so this call evaluates with its own evaluator and then drops
    // it.
    if (!lock.owns_lock()) return evaluate(*made);
    // First call under the lock: the new evaluator is stored for later calls to reuse.
    cache->evaluator = std::move(*made);
    return evaluate(*cache->evaluator);
  });
}

Result<Ref> log_density(Shared<CompiledModel> self, Object data, std::vector<double> position) {
  std::expected<Evaluated, zorvik_core::model::spec::ModelError> evaluated;
  Result<PyTypeObject*> bound_type = bridge::type_object<BoundModel>();
  if (!bound_type) return fail(std::move(bound_type.error()));
  // Only a `BoundModel` reaches the cached evaluator; a dict is rebound over the defaults on every
  // call and evaluated without caching.
  if (PyObject* object = data.object.get(); Py_TYPE(object) == *bound_type) {
    auto* instance = reinterpret_cast<bridge::Instance<BoundModel>*>(object);
    Result<Shared<BoundModel>> bound = Shared<BoundModel>::acquire(object, instance);
    if (!bound) return fail(std::move(bound.error()));
    if ((*bound)->structure != self->model.graph) {
      return fail(bridge::value_error("BoundModel belongs to a different CompiledModel"));
    }
    evaluated = bound_log_density(**bound, position);
  } else {
    Result<DataBinding> binding = self->bind_any(object, "0");
    if (!binding) return fail(std::move(binding.error()));
    evaluated = self->model.log_density(*binding, position);
  }
  if (!evaluated) return fail(model_error(std::move(evaluated.error())));
  Result<Ref> value = bridge::to_python(evaluated->first);
  if (!value) return value;
  // The gradient is returned as a 1-D array whose length is the size of the gradient vector; the
  // result is the tuple (value, gradient).
  const std::size_t shape[] = {evaluated->second.size()};
  Result<Ref> gradient = bridge::array_from_vector(std::move(evaluated->second), shape);
  if (!gradient) return gradient;
  return bridge::make_tuple({std::move(*value), std::move(*gradient)});
}

// Model errors become Python exceptions through `model_error`; `defaults` are not part of the
// text.
Result<std::string> to_json(const CompiledModel& self) {
  auto text = self.model.to_json();
  if (!text) return fail(model_error(std::move(text.error())));
  return std::move(*text);
}

// Discrete priors are refused here just as in `compile_builder`. The result has empty defaults, so
// every call must supply all of its data.
Result<CompiledModel> from_json(std::string text) {
  auto model = GraphModel::from_json(text);
  if (!model) return fail(model_error(std::move(model.error())));
  if (auto continuous = validate::reject_discrete_priors_for_gradient_sampling(model->definition.priors);
      !continuous) {
    return fail(model_error(std::move(continuous.error())));
  }
  return CompiledModel{std::move(*model), DataMaps{}};
}

std::string compiled_repr(const CompiledModel& self) {
  // For a two-parameter graph requiring keys y and x this gives params=2 and the two keys quoted,
  // separated by ", ".
  std::string text = "CompiledModel(params=" + std::to_string(graph_of(self).dim) + ", required_keys=[";
  const std::vector<std::string> keys = graph_of(self).schema.required_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ", ";
    zorvik_platform::text::append_quoted_debug(text, keys[i]);
  }
  text += "])";
  return text;
}

// ----- BoundModel

std::string bound_id(const BoundModel& self) { return self.binding.id; }
// Exposed as the `n_obs` property.
std::uint64_t bound_n_obs(const BoundModel& self) { return self.binding.n_obs; }

}  // namespace

// Checks run in order: references between declarations, discrete priors, placeholder data, matrix
// storage, and only then compilation.
Result<CompiledModel> compile_builder(const ModelBuilder& builder) {
  const spec::ModelSpec& declared = builder.declared;
  if (auto refs = validate::validate_model_references(declared.priors, declared.likelihoods); !refs) {
    return fail(model_error(std::move(refs.error())));
  }
  if (auto continuous = validate::reject_discrete_priors_for_gradient_sampling(declared.priors); !continuous) {
    return fail(model_error(std::move(continuous.error())));
  }
  // Keys no bound data supplies compile against placeholders; the graph keeps only their structure.
  auto data = validate::template_data_for_spec(declared);
  if (!data) return fail(model_error(std::move(data.error())));
  // The placeholder matrices go through the same storage check that call data receives.
  Status storage = validate_matrix_storage(data->second);
  if (!storage) return fail(std::move(storage.error()));
  Result<spec::CompiledDefinition> compiled = compile_python_model(declared, data->first, data->second);
  if (!compiled) return fail(std::move(compiled.error()));
  // The defaults are the builder's own bound data, not the placeholders used for compiling.
  return CompiledModel{GraphModel::from_parts(spec::CompiledDefinition::into_model(std::move(*compiled), declared)),
                       DataMaps{declared.vectors, declared.matrices}};
}

// An error in reading the training data back from the fit is raised through `model_error`.
Result<CompiledModel> fit_model(const FitResult& fit) {
  auto training = fit.fit->training_data();
  if (!training) return fail(model_error(std::move(training.error())));
  // The copy shares the compiled graph, so the new model has the fit's structure.
  return CompiledModel{fit.fit->model(), DataMaps{std::move(training->vectors), std::move(training->matrices)}};
}

const bridge::ClassDef<CompiledModel>& CompiledModel::python_class() {
  using bridge::method;
  using bridge::property;
  // A function-local static, built on the first call and returned by reference afterwards.
  static const bridge::ClassDef<CompiledModel> def{
      .name = "CompiledModel",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&bind>("bind", "bind($self, data, id=\"0\", strict=True, check_finite=True)\n--\n\n"),
              method<&sample>("sample",
                              "sample($self, data, chains=4, draws=1000, warmup=500, seed=42, threads=0, step_size=0.0, "
                              "target_accept=0.8, sampler=\"nuts\", max_tree_depth=10, num_leapfrog_steps=15, "
                              "show_progress=True, init=None, metric=\"auto\")\n--\n\n"),
              compiled_sample_batch_method(),
              method<&log_density>("log_density",
                                   "log_density($self, data, position)\n--\n\nEvaluate the native graph target and "
                                   "gradient in unconstrained coordinates."),
              method<&to_json>("to_json",
                               "to_json($self)\n--\n\nVersioned declarative artifact; excludes all bound training "
                               "data and defaults."),
              bridge::static_method<&from_json>("from_json", "from_json(text)\n--\n\n"),
              bridge::enter_method<CompiledModel>(),
              bridge::exit_method<CompiledModel>(),
          },
      .properties =
          {
              property<&dimensions>("dimensions"),
              property<&param_names>("param_names"),
              property<&required_keys>("required_keys"),
              property<&structure_id>("structure_id",
                                      "Address of the shared compiled graph: stable for the life of the process, for "
                                      "checking that objects share one structure."),
          },
      .slots = {bridge::repr<&compiled_repr>()},
  };
  return def;
}

// No constructor is registered, and the class has only the enter and exit methods plus the `id`
// and `n_obs` properties.
const bridge::ClassDef<BoundModel>& BoundModel::python_class() {
  static const bridge::ClassDef<BoundModel> def{
      .name = "BoundModel",
      .doc = "",
      .constructor = std::nullopt,
      .methods = {bridge::enter_method<BoundModel>(), bridge::exit_method<BoundModel>()},
      .properties = {bridge::property<&bound_id>("id"), bridge::property<&bound_n_obs>("n_obs")},
      .slots = {},
  };
  return def;
}

}  // namespace zorvik_py
