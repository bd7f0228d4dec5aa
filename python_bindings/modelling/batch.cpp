/*
 * Python-facing batch sampling. CompiledModel.sample_batch fits one compiled model to many
 * datasets, and batch_sample fits many independent (ModelSpec, data) pairs. Both read the sampler
 * options, build engine batch cells with the interpreter lock held, drop every Python reference,
 * then run the engine's batch path through bridge::interruptible. sample_batch returns a BatchFit
 * holding, for each dataset id, either a shared ModelFit or a failure message; BatchResult wraps
 * one ModelFit and reads its display posterior for samples, means and diagnostics. batch_sample
 * raises on the first failure and otherwise returns a list of BatchResult.
 */
#include "python_bindings/modelling/batch.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/graph/data.hpp"
#include "core/model/native.hpp"
#include "core/model/validate.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/text/number_text.hpp"
#include "python_bindings/modelling/builder.hpp"
#include "python_bindings/modelling/compiled.hpp"
#include "python_bindings/data_input.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/fit_result.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/modelling/prediction_binding.hpp"
#include "python_bindings/modelling/sampling.hpp"

namespace zorvik_py {

// One entry of `batch_sample`'s `models`: a specification, borrowed for the call, and its data dict.
struct ModelDataPair {
  bridge::Shared<ModelSpecObject> spec;
  bridge::Dict data;
};

}  // namespace zorvik_py

namespace zorvik_py::bridge {

template <>
struct FromPy<ModelDataPair> {
  static Result<ModelDataPair> convert(PyObject* object) {
    // Only a real tuple is accepted; a two-element list fails with a conversion error.
    if (!PyTuple_Check(object)) return fail(cannot_convert(object, "PyTuple"));
    const Py_ssize_t size = PyTuple_Size(object);
    if (size != 2) {
      return fail(type_error("expected tuple of length 2, but got tuple of length " + std::to_string(size)));
    }
    // PyTuple_GetItem returns borrowed references; indices 0 and 1 exist because the size was
    // checked to be 2.
    Result<Shared<ModelSpecObject>> spec = FromPy<Shared<ModelSpecObject>>::convert(PyTuple_GetItem(object, 0));
    if (!spec) return fail(std::move(spec.error()));
    Result<Dict> data = FromPy<Dict>::convert(PyTuple_GetItem(object, 1));
    if (!data) return fail(std::move(data.error()));
    return ModelDataPair{std::move(*spec), std::move(*data)};
  }
};

}  // namespace zorvik_py::bridge

namespace zorvik_py {

using bridge::Dict;
using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;
using zorvik_core::data::DataBinding;
using zorvik_core::data::DataInputs;
using zorvik_core::model::fit::ModelFit;
namespace native = zorvik_core::model::native;
namespace smp = zorvik_core::sampler;
namespace validate = zorvik_core::model::validate;

namespace {

// dataset_text("7", "bad") gives "dataset '7': bad", the prefix used for every per-dataset
// message.
std::string dataset_text(std::string_view id, std::string_view message) {
  std::string text = "dataset '";
  text += id;
  text += "': ";
  text += message;
  return text;
}

// Copies every option field one to one; hmc selects fixed-step HMC and anything else selects NUTS.
native::BatchSamplerConfig batch_config(const SamplerOptions& options) {
  native::BatchSamplerConfig c;
  c.chains = options.chains;
  c.draws = options.draws;
  c.warmup = options.warmup;
  c.step_size = options.step_size;
  c.target_accept = options.target_accept;
  c.num_leapfrog_steps = options.num_leapfrog_steps;
  c.max_tree_depth = options.max_tree_depth;
  c.seed = options.seed;
  c.metric = options.metric;
  c.sampler = options.hmc ? smp::SamplerKind::Hmc : smp::SamplerKind::Nuts;
  c.show_progress = options.show_progress;
  return c;
}

// ----- BatchResult

const SampleResult& shown(const BatchResult& self) { return *self.fit->display_posterior(); }

// Compares the two bindings' payloads under key by ownership; true only when both cells hold the
// same payload object.
bool shares_data(const BatchResult& self, Shared<BatchResult> other, std::string key) {
  return self.fit->binding().shares_payload_with(other->fit->binding(), key);
}

std::uint64_t posterior_allocations(const BatchResult& self) {
  // Pointer equality: 1 when the display posterior is the raw posterior object itself, else 2.
  return self.fit->posterior() == self.fit->display_posterior() ? 1 : 2;
}

// Both the raw and the display pointers must match, so a fit that shares the raw draws but derived
// its own display draws reports false.
bool shares_posterior_with(const BatchResult& self, Shared<FitResult> fit) {
  return self.fit->posterior() == fit->fit->posterior() &&
         self.fit->display_posterior() == fit->fit->display_posterior();
}

// The FitResult shares this cell's ModelFit pointer rather than copying the fit.
FitResult as_fit(const BatchResult& self) { return FitResult{self.fit}; }
Result<Ref> result_diagnostics(const BatchResult& self) { return diagnostics(shown(self)); }
std::string summary(const BatchResult& self) { return shown(self).diagnostics().to_table(); }
// Reads the raw posterior, unlike the other readers here, which all go through the display draws.
Result<Ref> result_transition_diagnostics(const BatchResult& self) {
  return transition_diagnostics(*self.fit->posterior());
}

Result<Ref> predict(const BatchResult& self, std::optional<Dict> data, Maybe<std::uint64_t> seed,
                    Maybe<bool> expected, std::optional<PredictionSizes> sizes) {
  // The call keeps its own reference to the fit while the lock is released.
  const std::shared_ptr<const ModelFit> fit = self.fit;
  // Defaults are seed 42 and expected False, matching the predict docstring below.
  return predict_fit(*fit, std::move(data), seed.value_or(42), expected.value_or(false), std::move(sizes));
}

Result<Ref> get_samples_2d(const BatchResult& self) { return samples_by_chain(shown(self)); }
Result<Ref> mean(const BatchResult& self) { return named_values(shown(self).param_names, shown(self).mean()); }
Result<Ref> std_dev(const BatchResult& self) { return named_values(shown(self).param_names, shown(self).std()); }
Result<Ref> get_samples(const BatchResult& self) { return samples_flat(shown(self)); }

std::uint64_t chains(const BatchResult& self) { return shown(self).samples.size(); }
std::uint64_t draws(const BatchResult& self) {
  const SampleResult& result = shown(self);
  return result.samples.empty() ? 0 : result.samples[0].size();
}
// Unweighted mean of the per-chain rates, 0.0 with no chains: rates 0.8 and 0.9 give 0.85.
double accept_rate(const BatchResult& self) {
  const std::vector<double>& rates = shown(self).accept_rates;
  if (rates.empty()) return 0.0;
  double sum = 0.0;
  for (double rate : rates) sum += rate;
  return sum / static_cast<double>(rates.size());
}
std::vector<double> accept_rates(const BatchResult& self) { return shown(self).accept_rates; }
std::uint64_t divergences(const BatchResult& self) { return shown(self).total_divergences(); }
std::vector<std::uint64_t> divergences_per_chain(const BatchResult& self) { return shown(self).divergences; }

std::string result_repr(const BatchResult& self) {
  const SampleResult& result = shown(self);
  std::string text = "BatchResult(" + std::to_string(chains(self)) + " chains \u00d7 " + std::to_string(draws(self)) +
                     " draws, ";
  const std::vector<double> means = result.mean();
  // Each mean prints with 4 decimals, for example BatchResult(2 chains × 500 draws, mu=1.2346);
  // pairing stops at the shorter of names and means.
  for (std::size_t j = 0; j < result.param_names.size() && j < means.size(); ++j) {
    if (j > 0) text += ", ";
    text += result.param_names[j] + "=" + zorvik_platform::text::format_fixed(means[j], 4);
  }
  text += ")";
  return text;
}

// ----- BatchFit

Result<BatchResult> entry_at(const BatchFit& self, std::size_t position) {
  // Each slot holds either a shared fit or a failure text; a failure is raised as a value error
  // prefixed with the dataset id.
  if (const auto* fit = std::get_if<std::shared_ptr<const ModelFit>>(&self.results[position])) {
    return BatchResult{*fit};
  }
  return fail(bridge::value_error(dataset_text(self.ids[position], std::get<std::string>(self.results[position]))));
}

Result<BatchResult> item(const BatchFit& self, std::int64_t index) {
  const auto size = static_cast<std::int64_t>(self.results.size());
  // Negative indices count from the end: with 3 results, -1 becomes 2, while -4 stays negative and
  // fails as out of range.
  if (index < 0) index += size;
  if (index < 0 || index >= size) return fail(bridge::index_error("batch index out of range"));
  return entry_at(self, static_cast<std::size_t>(index));
}

Result<BatchResult> get(const BatchFit& self, std::string id) {
  // The first matching id wins; sample_batch rejects duplicate ids, so there is at most one match
  // there.
  for (std::size_t i = 0; i < self.ids.size() && i < self.results.size(); ++i) {
    if (self.ids[i] == id) return entry_at(self, i);
  }
  return fail(bridge::value_error("unknown dataset ID '" + id + "'"));
}

std::vector<std::string> batch_ids(const BatchFit& self) { return self.ids; }

// Failed datasets as (id, message), the later message kept for a repeated id.
std::unordered_map<std::string, std::string> failures(const BatchFit& self) {
  std::unordered_map<std::string, std::string> out;
  for (std::size_t i = 0; i < self.ids.size() && i < self.results.size(); ++i) {
    if (const auto* text = std::get_if<std::string>(&self.results[i])) out.insert_or_assign(self.ids[i], *text);
  }
  return out;
}

Result<Ref> batch_errors(const BatchFit& self) {
  DictFiller out;
  // Keys come out in unordered_map order, not in dataset order.
  for (auto& [id, message] : failures(self)) out.put(id, message);
  return std::move(out).done();
}

std::size_t batch_length(const BatchFit& self) { return self.results.size(); }

std::string batch_repr(const BatchFit& self) {
  return "BatchFit(" + std::to_string(self.results.size()) + " datasets, " + std::to_string(failures(self).size()) +
         " failed)";
}

// ----- CompiledModel.sample_batch

Result<native::BatchErrorMode> error_mode(const std::string& text) {
  // Only the exact lowercase strings are accepted; anything else fails the call before any dataset
  // is read.
  if (text == "raise") return native::BatchErrorMode::Raise;
  if (text == "collect") return native::BatchErrorMode::Collect;
  return fail(bridge::value_error("errors must be 'raise' or 'collect'"));
}

Result<native::SeedPolicy> seed_policy_of(const std::string& text) {
  if (text == "cell_id_v1") return native::SeedPolicy::CellIdV1;
  if (text == "position_v0") return native::SeedPolicy::PositionV0;
  return fail(bridge::value_error("seed_policy must be 'cell_id_v1' or 'position_v0'"));
}

// Start points of the datasets `init` names: readable values become start points, unreadable ones the
// dataset's init error. A key that is not a str, or names no dataset, fails the call.
struct StartPoints {
  std::unordered_map<std::string, native::InitList> points;
  std::unordered_map<std::string, std::string> errors;
};

Result<StartPoints> read_init(const Dict& init, const std::unordered_set<std::string>& ids) {
  // A snapshot of strong references: a conversion running user code cannot change what we walk.
  Result<Ref> items = bridge::check(PyDict_Items(init.object.get()));
  if (!items) return fail(std::move(items.error()));
  StartPoints out;
  const Py_ssize_t n = PyList_Size(items->get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref pair = Ref::borrow(PyList_GetItem(items->get(), i));
    // A key that is not a str fails the whole call, reported against the init argument.
    Result<std::string> key = bridge::FromPy<std::string>::convert(PyTuple_GetItem(pair.get(), 0));
    if (!key) return fail(bridge::argument_error("init", std::move(key.error())));
    // An id that names no dataset fails the call rather than one cell.
    if (!ids.contains(*key)) {
      return fail(bridge::value_error("initialization supplied for unknown dataset ID '" + *key + "'"));
    }
    Result<native::InitList> points = bridge::FromPy<native::InitList>::convert(PyTuple_GetItem(pair.get(), 1));
    // Erasing from the other map first keeps each id in only one of points or errors, so the last
    // conversion for an id decides.
    if (points) {
      out.errors.erase(*key);
      out.points.insert_or_assign(std::move(*key), std::move(*points));
    } else {
      out.points.erase(*key);
      out.errors.insert_or_assign(std::move(*key), "invalid init: " + points.error().display());
    }
  }
  return out;
}

Result<BatchFit> sample_batch(Shared<CompiledModel> self, std::vector<Object> datasets,
                              std::optional<std::vector<std::string>> ids_arg, std::optional<Dict> shared,
                              Maybe<std::uint64_t> chains_arg, Maybe<std::uint64_t> draws_arg,
                              Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> seed, Maybe<std::string> sampler,
                              Maybe<double> step_size, Maybe<double> target_accept,
                              Maybe<std::uint64_t> max_tree_depth, Maybe<std::uint64_t> num_leapfrog_steps,
                              Maybe<bool> show_progress, Maybe<std::uint64_t> threads,
                              Maybe<std::uint64_t> chunk_size, Maybe<std::string> errors,
                              Maybe<std::string> seed_policy, std::optional<Dict> init, Maybe<std::string> metric) {
  // batch_defaults supplies every option the caller left out.
  Result<SamplerOptions> options =
      sampler_options_from_arguments(batch_defaults, sampler, metric, chains_arg, draws_arg, warmup, seed,
                                     step_size, target_accept, max_tree_depth, num_leapfrog_steps, show_progress);
  if (!options) return fail(std::move(options.error()));
  Result<native::BatchErrorMode> mode = error_mode(errors.value_or("raise"));
  if (!mode) return fail(std::move(mode.error()));
  Result<native::SeedPolicy> policy = seed_policy_of(seed_policy.value_or("cell_id_v1"));
  if (!policy) return fail(std::move(policy.error()));

  std::vector<std::string> ids;
  // Default ids are the positions as text: three datasets get "0", "1" and "2".
  if (ids_arg) {
    ids = std::move(*ids_arg);
  } else {
    ids.reserve(datasets.size());
    for (std::size_t i = 0; i < datasets.size(); ++i) ids.push_back(std::to_string(i));
  }
  // Checked before uniqueness, so a length mismatch is reported even when ids repeat.
  if (ids.size() != datasets.size()) return fail(bridge::value_error("ids length must equal datasets length"));
  std::unordered_set<std::string> known;
  known.reserve(ids.size());
  for (const std::string& id : ids) {
    // insert's second member is false on a repeat, so the first duplicate fails the call.
    if (!known.insert(id).second) return fail(bridge::value_error("dataset ids must be unique"));
  }

  StartPoints starts;
  if (init) {
    Result<StartPoints> read = read_init(*init, known);
    if (!read) return fail(std::move(read.error()));
    starts = std::move(*read);
  }

  // Shared data is merged over the model's default inputs, and its vector and matrix names are
  // passed to every binding as shared_keys.
  DataInputs base = self->default_inputs();
  std::unordered_set<std::string> shared_keys;
  if (shared) {
    Result<DataMaps> parsed = parse_data_dict(shared->object.get());
    if (!parsed) return fail(std::move(parsed.error()));
    for (const auto& entry : parsed->vectors) shared_keys.insert(entry.first);
    for (const auto& entry : parsed->matrices) shared_keys.insert(entry.first);
    merge_inputs(base, data_inputs_from_maps(parsed->vectors, parsed->matrices));
  }

  // Every dataset is bound now, with the lock held; a failure stays with its dataset as text.
  std::vector<std::pair<std::string, native::BindingOrError>> cells;
  cells.reserve(datasets.size());
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    // A dataset whose init failed to convert is not bound; its cell carries that init error text
    // instead.
    if (auto failed = starts.errors.find(ids[i]); failed != starts.errors.end()) {
      cells.emplace_back(ids[i], bridge::value_error(std::move(failed->second)).display());
      continue;
    }
    // A binding failure becomes the cell's message rather than failing the call, so one bad
    // dataset does not stop the others.
    Result<DataBinding> binding = self->bind_dataset(datasets[i].object.get(), ids[i], base, shared_keys);
    if (binding) {
      cells.emplace_back(ids[i], std::move(*binding));
    } else {
      cells.emplace_back(ids[i], binding.error().display());
    }
  }
  // Nothing below touches a Python object until the lock is back.
  datasets.clear();

  const native::BatchSamplerConfig config = batch_config(*options);
  // One thread and chunks of 64 unless the caller gives threads or chunk_size.
  const native::ModelBatchOptions batch_options{threads.value_or(1), chunk_size.value_or(64), *mode, *policy};
  const native::GraphModel& model = self->model;
  // The lambda moves the cells and start points into the engine; run carries a failure of the
  // interruptible wrapper, and entries the engine's own error.
  auto run = bridge::interruptible([&] {
    return model.sample_batch(std::move(cells), config, batch_options, std::move(starts.points));
  });
  if (!run) return fail(std::move(run.error()));
  auto& entries = *run;
  if (!entries) return fail(model_error(std::move(entries.error())));

  BatchFit out;
  out.ids = std::move(ids);
  out.results.reserve(entries->size());
  for (native::ModelBatchEntry& entry : *entries) {
    // Each fit moves into its own shared_ptr, so BatchResult and FitResult views made later share
    // it without copying.
    if (auto* fit = std::get_if<ModelFit>(&entry)) {
      out.results.emplace_back(std::make_shared<const ModelFit>(std::move(*fit)));
    } else {
      out.results.emplace_back(std::move(std::get<std::string>(entry)));
    }
  }
  return out;
}

// ----- batch_sample

// The failure of pair `position` raised again as its own class, prefixed with the position; the original
// when that class cannot be made from one argument.
bridge::Error prefixed(std::size_t position, bridge::Error error) {
  // error.type() and the new message may each fail to convert; either failure returns the original
  // error unchanged.
  Ref cls = error.type();
  Result<Ref> text = bridge::to_python(dataset_text(std::to_string(position), error.message()));
  if (!cls || !text) return error;
  // Calls the exception class with the prefixed message as its only argument; a null result means
  // construction raised.
  Ref made = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), text->get(), nullptr));
  // A class that raises or builds a non-exception is given up and its pending error cleared, so
  // the unprefixed error is returned.
  if (!made || !PyExceptionInstance_Check(made.get())) {
    PyErr_Clear();
    return error;
  }
  // Setting the new instance as the pending exception and fetching it back yields an Error of the
  // same class carrying the prefixed text.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.get())), made.get());
  return bridge::Error::fetch();
}

Result<native::ModelBatchCell> pair_cell(std::size_t position, const ModelDataPair& pair) {
  const spec::ModelSpec& model = *pair.spec->spec;
  // Discrete priors are rejected before any data is read, since the batch samples with gradients.
  if (auto continuous = validate::reject_discrete_priors_for_gradient_sampling(model.priors); !continuous) {
    return fail(model_error(std::move(continuous.error())));
  }
  Result<DataMaps> merged = data_with(model, pair.data);
  if (!merged) return fail(std::move(merged.error()));
  Result<spec::CompiledDefinition> compiled = compile_python_model(model, merged->vectors, merged->matrices);
  if (!compiled) return fail(std::move(compiled.error()));
  // A binding failure is the cell's to report when the batch runs.
  native::BindingOrError binding = std::string();
  if (auto bound = DataBinding::from_graph(compiled->graph)) {
    binding = std::move(*bound);
  } else {
    binding = bound.error().message();
  }
  // The cell id is the position as text, and no start point is given.
  return native::ModelBatchCell{
      std::to_string(position),
      native::GraphModel::from_parts(spec::CompiledDefinition::into_model(std::move(*compiled), model)),
      std::move(binding), std::nullopt};
}

Result<Ref> batch_sample(std::vector<ModelDataPair> models, Maybe<std::uint64_t> chains_arg,
                         Maybe<std::uint64_t> draws_arg, Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> seed,
                         Maybe<std::string> sampler, Maybe<double> step_size, Maybe<double> target_accept,
                         Maybe<std::uint64_t> max_tree_depth, Maybe<std::uint64_t> num_leapfrog_steps,
                         Maybe<bool> show_progress, Maybe<std::string> metric) {
  Result<SamplerOptions> options =
      sampler_options_from_arguments(batch_defaults, sampler, metric, chains_arg, draws_arg, warmup, seed,
                                     step_size, target_accept, max_tree_depth, num_leapfrog_steps, show_progress);
  if (!options) return fail(std::move(options.error()));

  std::vector<native::ModelBatchCell> cells;
  cells.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    Result<native::ModelBatchCell> cell = pair_cell(i, models[i]);
    // prefixed keeps the error's class, so a ValueError from pair 2 is raised as a ValueError
    // reading "dataset '2': ...".
    if (!cell) return fail(prefixed(i, std::move(cell.error())));
    cells.push_back(std::move(*cell));
  }
  const std::size_t count = models.size();
  models.clear();  // the specifications' borrows end before the lock is released

  const native::BatchSamplerConfig config = batch_config(*options);
  // One worker per online processor and a chunk size of max(count, 1), so an empty list still gets
  // a chunk size of 1; Raise and PositionV0 match the docstring.
  const native::ModelBatchOptions batch_options{zorvik_platform::parallel::online_processors(),
                                                std::max<std::uint64_t>(count, 1), native::BatchErrorMode::Raise,
                                                native::SeedPolicy::PositionV0};
  auto run = bridge::interruptible(
      [&] { return native::sample_model_batch(std::move(cells), config, batch_options); });
  if (!run) return fail(std::move(run.error()));
  auto& entries = *run;
  if (!entries) return fail(model_error(std::move(entries.error())));

  // The list is created at full length and filled by position, since PyList_SetItem needs an
  // existing slot.
  Result<Ref> list = bridge::check(PyList_New(static_cast<Py_ssize_t>(entries->size())));
  if (!list) return list;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto* fit = std::get_if<ModelFit>(&(*entries)[i]);
    // A text entry raises ValueError with its message, and the partly filled list is released.
    if (fit == nullptr) return fail(bridge::value_error(std::get<std::string>((*entries)[i])));
    Result<Ref> item = bridge::to_python(BatchResult{std::make_shared<const ModelFit>(std::move(*fit))});
    if (!item) return item;
    // PyList_SetItem steals the item's reference, hence release() instead of a copy.
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace

const bridge::ClassDef<BatchResult>& BatchResult::python_class() {
  using bridge::method;
  using bridge::property;
  // A function-local static: the class definition is built once, on the first call.
  static const bridge::ClassDef<BatchResult> def{
      .name = "BatchResult",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&shares_data>("_shares_data",
                                   "_shares_data($self, other, key)\n--\n\nWhether this cell and `other` hold one "
                                   "shared immutable payload under `key`; compares ownership without exposing "
                                   "addresses."),
              method<&posterior_allocations>(
                  "_posterior_allocations",
                  "_posterior_allocations($self)\n--\n\nHow many distinct posterior sample trees the cell retains: 1 "
                  "when the display layer passes the raw draws through unchanged, 2 when a parameter is derived."),
              method<&shares_posterior_with>(
                  "_shares_posterior_with",
                  "_shares_posterior_with($self, fit)\n--\n\nWhether `fit` reuses this cell's retained posterior "
                  "instead of holding a copy; compares ownership without exposing addresses."),
              method<&result_diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&summary>("summary", "summary($self)\n--\n\n"),
              method<&result_transition_diagnostics>("transition_diagnostics",
                                                     "transition_diagnostics($self)\n--\n\n"),
              method<&predict>("predict", "predict($self, data=None, seed=42, expected=False, sizes=None)\n--\n\n"),
              method<&get_samples_2d>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
              method<&mean>("mean", "mean($self)\n--\n\n"),
              method<&std_dev>("std", "std($self)\n--\n\n"),
              method<&get_samples>("get_samples", "get_samples($self)\n--\n\n"),
          },
      .properties =
          {
              property<&as_fit>("fit"),
              property<&chains>("chains"),
              property<&draws>("draws"),
              property<&accept_rate>("accept_rate"),
              property<&accept_rates>("accept_rates"),
              property<&divergences>("divergences"),
              property<&divergences_per_chain>("divergences_per_chain"),
          },
      .slots = {bridge::repr<&result_repr>()},
  };
  return def;
}

const bridge::ClassDef<BatchFit>& BatchFit::python_class() {
  using bridge::method;
  using bridge::property;
  // get raises on a failed dataset just as indexing does, through entry_at.
  static const bridge::ClassDef<BatchFit> def{
      .name = "BatchFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&get>("get", "get($self, id)\n--\n\n"),
              bridge::enter_method<BatchFit>(),
              bridge::exit_method<BatchFit>(),
          },
      .properties = {property<&batch_ids>("ids"), property<&batch_errors>("errors")},
      // Subscription by position, and item access for the interpreter's iteration over positions.
      .slots = {bridge::subscript<&item>("index"), bridge::sequence_item<&item>(), bridge::length<&batch_length>(),
                bridge::repr<&batch_repr>()},
  };
  return def;
}

bridge::MethodEntry compiled_sample_batch_method() {
  // The defaults in this signature text are shown to Python only; the values actually used come
  // from batch_defaults and the value_or calls in sample_batch.
  return bridge::method<&sample_batch>(
      "sample_batch",
      "sample_batch($self, datasets, ids=None, shared=None, chains=1, draws=500, warmup=300, seed=42, "
      "sampler=\"nuts\", step_size=0.0, target_accept=0.8, max_tree_depth=8, num_leapfrog_steps=15, "
      "show_progress=True, threads=1, chunk_size=64, errors=\"raise\", seed_policy=\"cell_id_v1\", init=None, "
      "metric=\"auto\")\n--\n\n");
}

const bridge::FunctionDef& batch_sample_function() {
  // A static pointer, so the FunctionDef is created once and every later call returns the same
  // definition.
  static const bridge::FunctionDef* def = bridge::function<&batch_sample>(
      "batch_sample(models, chains=1, draws=500, warmup=300, seed=42, sampler=\"nuts\", step_size=0.0, "
      "target_accept=0.8, max_tree_depth=8, num_leapfrog_steps=15, show_progress=True, metric=\"auto\")\n--\n\n"
      "Run thousands of independent models in parallel on a work-stealing worker pool.\n\n"
      "Each entry in `models` is a (ModelSpec, data_dict) pair; the models need not share a structure. By\n"
      "default each gets one NUTS chain for throughput; use several chains or fixed-step HMC when reliability\n"
      "matters more than speed.\n\n"
      "This is the same batch path as CompiledModel.sample_batch with seed_policy=\"position_v0\" and\n"
      "errors=\"raise\": model i is fitted as a single fit seeded `seed + (i << 32)`, and the first failure\n"
      "raises for the whole batch, naming its dataset index.");
  return *def;
}

}  // namespace zorvik_py
