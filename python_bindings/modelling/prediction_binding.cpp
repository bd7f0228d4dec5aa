/*
 * Serves the prediction methods of a fitted model and the shared helpers used by the ArviZ export.
 * Each method reads the fit from the shared FitResult, converts any new data dict and sizes dict
 * while the interpreter lock is held, then builds a prediction graph and runs the engine inside
 * without_lock. Each flat result list is then shaped into an array and stored under its likelihood
 * or output name. shaped_array is the single check that a value count equals the product of its
 * shape; a mismatch or an overflowing product becomes the shape error. The per-name loops stop at
 * the shortest of the name list and the value lists.
 */
#include "python_bindings/modelling/prediction_binding.hpp"

#include <algorithm>

#include "platform/arith/checked.hpp"
#include "python_bindings/data_input.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/fit_result.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

using bridge::Dict;
using bridge::fail;
using bridge::Maybe;
using bridge::Ref;
using bridge::Result;
using zorvik_core::model::fit::ModelFit;
using zorvik_core::model::fit::PredictiveDraws;
using zorvik_core::model::spec::ModelError;

}  // namespace zorvik_py

namespace zorvik_py::bridge {

// Accepts only a dict and converts each key to str and each value to a non-negative 64-bit int.
// The first pair that fails to convert ends the call with its error. If two keys convert to the
// same string, insert_or_assign keeps the later pair.
Result<PredictionSizes> FromPy<PredictionSizes>::convert(PyObject* object) {
  if (!PyDict_Check(object)) {
    return fail(cannot_convert(object, "PyDict"));
  }
  // A snapshot of strong references: user code run by a conversion cannot pull items from under us.
  Result<Ref> items = check(PyDict_Items(object));
  if (!items) return fail(std::move(items.error()));
  PredictionSizes sizes;
  const Py_ssize_t n = PyList_Size(items->get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A borrowed reference is enough here because the items list, held by `items`, keeps each
    // (key, value) tuple alive.
    Ref item = Ref::borrow(PyList_GetItem(items->get(), i));
    Result<std::string> key = FromPy<std::string>::convert(PyTuple_GetItem(item.get(), 0));
    if (!key) return fail(std::move(key.error()));
    Result<std::uint64_t> count = FromPy<std::uint64_t>::convert(PyTuple_GetItem(item.get(), 1));
    if (!count) return fail(std::move(count.error()));
    sizes.counts.insert_or_assign(std::move(*key), *count);
  }
  return sizes;
}

}  // namespace zorvik_py::bridge

namespace zorvik_py {

// Without a dict the result is an empty optional, meaning no new data. With a dict, a parse
// failure is returned before anything is bound.
Result<std::optional<zorvik_core::data::DataInputs>> prediction_inputs(const std::optional<Dict>& data) {
  if (!data) return std::optional<zorvik_core::data::DataInputs>();
  Result<DataMaps> parsed = parse_data_dict(data->object.get());
  if (!parsed) return fail(std::move(parsed.error()));
  return std::optional<zorvik_core::data::DataInputs>(data_inputs_from_maps(parsed->vectors, parsed->matrices));
}

bridge::Error shape_error() { return bridge::value_error("ShapeError/IncompatibleShape: incompatible shapes"); }

// Multiplies the shape's lengths with checked_mul. After an overflow the optional stays empty and
// the remaining factors are skipped, so an overflow is reported as the shape error. An empty shape
// needs exactly one value, and a zero length needs an empty vector. For example, {4, 1000, 25}
// needs 100000 values.
Result<Ref> shaped_array(std::vector<double> values, std::vector<std::size_t> shape) {
  std::optional<std::uint64_t> count = 1;
  for (std::size_t length : shape) {
    if (count) count = zorvik_platform::arith::checked_mul(*count, length);
  }
  if (!count || *count != values.size()) return fail(shape_error());
  return bridge::array_from_vector(std::move(values), shape);
}

Result<Ref> log_likelihood_dict(const ModelFit& fit, std::vector<std::vector<double>> lists) {
  const std::uint64_t chains = fit.num_chains();
  const std::uint64_t draws = fit.num_draws();
  // The product is clamped to at least 1 so the division below never divides by zero, and it
  // saturates so a huge grid cannot wrap.
  const std::uint64_t stored = std::max<std::uint64_t>(zorvik_platform::arith::saturating_mul(chains, draws), 1);
  const std::vector<std::string>& names = fit.model().likelihood_names;
  DictFiller out;
  for (std::size_t i = 0; i < names.size() && i < lists.size(); ++i) {
    // The observation count is derived from the list length. For example, 4 chains × 1000 draws
    // with 100000 values gives n = 25. A length that is not a multiple of the grid is truncated
    // here and then refused by shaped_array.
    const std::size_t n = lists[i].size() / stored;
    out.set(names[i], shaped_array(std::move(lists[i]), {chains, draws, n}));
  }
  return std::move(out).done();
}

// Runs without touching any Python object, so a caller can run it with the lock released. The
// log-likelihood is computed before the predictive grid, and each part only when its flag is set.
// The first failure returns its error and discards any part already computed.
std::expected<ExportDraws, ModelError> export_draws(const ModelFit& fit, bool log_likelihood, bool predictive,
                                                    std::optional<std::uint64_t> ppc_samples, std::uint64_t ppc_seed) {
  ExportDraws out;
  if (log_likelihood) {
    auto lists = fit.log_likelihood();
    if (!lists) return std::unexpected(std::move(lists.error()));
    out.log_likelihood = std::move(*lists);
  }
  if (predictive) {
    auto grid = fit.posterior_predictive_grid(ppc_samples, ppc_seed);
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.predictive = std::move(*grid);
  }
  return out;
}

namespace {

const ModelFit& fit_of(const FitResult& self) { return *self.fit; }

// No sizes gives nullopt; otherwise the map is moved out, so the caller's sizes are consumed.
std::optional<std::unordered_map<std::string, std::uint64_t>> counts_of(std::optional<PredictionSizes> sizes) {
  if (!sizes) return std::nullopt;
  return std::move(sizes->counts);
}

// likelihood name -> the draws of its observations, the leading axes given.
Result<Ref> predictive_dict(const ModelFit& fit, PredictiveDraws draws, const std::vector<std::size_t>& leading) {
  const std::vector<std::string>& names = fit.model().likelihood_names;
  DictFiller out;
  // Each array's shape is the caller's leading axes plus that likelihood's observation count.
  for (std::size_t i = 0; i < names.size() && i < draws.values.size() && i < draws.lengths.size(); ++i) {
    std::vector<std::size_t> shape = leading;
    shape.push_back(draws.lengths[i]);
    out.set(names[i], shaped_array(std::move(draws.values[i]), std::move(shape)));
  }
  return std::move(out).done();
}

// Binds the new data or sizes and simulates; the lock is released around the engine work only.
Result<PredictiveDraws> simulate(const ModelFit& fit, const std::optional<Dict>& data,
                                 std::optional<PredictionSizes> sizes, std::optional<std::uint64_t> limit,
                                 std::uint64_t seed, bool expected) {
  // The data dict is parsed here, with the lock still held, because parsing reads Python objects.
  // The lambda below only touches engine values.
  Result<std::optional<zorvik_core::data::DataInputs>> inputs = prediction_inputs(data);
  if (!inputs) return fail(std::move(inputs.error()));
  auto counts = counts_of(std::move(sizes));
  // The lambda captures by reference and moves the parsed inputs and counts into prediction_graph.
  // A graph or simulation failure is turned into a Python error only after the lock is taken back.
  auto simulated = bridge::without_lock([&]() -> std::expected<PredictiveDraws, ModelError> {
    auto graph = fit.prediction_graph(std::move(*inputs), std::move(counts));
    if (!graph) return std::unexpected(std::move(graph.error()));
    return fit.posterior_predictive(*graph, limit, seed, expected);
  });
  if (!simulated) return fail(model_error(std::move(simulated.error())));
  return std::move(*simulated);
}

}  // namespace

Result<Ref> predict_fit(const ModelFit& fit, std::optional<Dict> data, std::uint64_t seed, bool expected,
                        std::optional<PredictionSizes> sizes) {
  // No limit is given, so every stored draw is simulated and the leading axes are the full
  // (chains, draws) grid.
  Result<PredictiveDraws> draws = simulate(fit, data, std::move(sizes), std::nullopt, seed, expected);
  if (!draws) return fail(std::move(draws.error()));
  return predictive_dict(fit, std::move(*draws), {fit.num_chains(), fit.num_draws()});
}

namespace {

Result<Ref> deterministics(bridge::Shared<FitResult> self, std::optional<Dict> data,
                           std::optional<PredictionSizes> sizes) {
  const ModelFit& fit = fit_of(*self);
  Result<std::optional<zorvik_core::data::DataInputs>> inputs = prediction_inputs(data);
  if (!inputs) return fail(std::move(inputs.error()));
  auto counts = counts_of(std::move(sizes));
  auto outputs = bridge::without_lock(
      [&]() -> std::expected<std::vector<zorvik_core::model::fit::DeterministicDraws>, ModelError> {
        auto graph = fit.prediction_graph(std::move(*inputs), std::move(counts));
        if (!graph) return std::unexpected(std::move(graph.error()));
        return fit.deterministics(*graph);
      });
  if (!outputs) return fail(model_error(std::move(outputs.error())));
  const std::size_t chains = fit.num_chains();
  const std::size_t draws = fit.num_draws();
  DictFiller out;
  for (auto& output : *outputs) {
    std::vector<std::size_t> shape{chains, draws};
    // A length of 0 marks a scalar output, shaped (chains, draws); any other length adds an
    // observation axis.
    if (output.len != 0) shape.push_back(output.len);
    out.set(output.name, shaped_array(std::move(output.values), std::move(shape)));
  }
  return std::move(out).done();
}

Result<Ref> log_likelihood(bridge::Shared<FitResult> self) {
  const ModelFit& fit = fit_of(*self);
  // The log-likelihood computation runs with the lock released; its error becomes the model error
  // afterwards.
  auto lists = bridge::without_lock([&] { return fit.log_likelihood(); });
  if (!lists) return fail(model_error(std::move(lists.error())));
  return log_likelihood_dict(fit, std::move(*lists));
}

Result<Ref> predict(bridge::Shared<FitResult> self, std::optional<Dict> data, Maybe<std::uint64_t> seed,
                    Maybe<bool> expected, std::optional<PredictionSizes> sizes) {
  // Missing arguments default to seed 42 and expected=False, matching the docstring.
  return predict_fit(fit_of(*self), std::move(data), seed.value_or(42), expected.value_or(false), std::move(sizes));
}

Result<Ref> posterior_predictive(bridge::Shared<FitResult> self, std::optional<std::uint64_t> n_samples,
                                 Maybe<std::uint64_t> seed, std::optional<Dict> data, Maybe<bool> expected,
                                 std::optional<PredictionSizes> sizes) {
  const ModelFit& fit = fit_of(*self);
  Result<PredictiveDraws> draws =
      simulate(fit, data, std::move(sizes), n_samples, seed.value_or(42), expected.value_or(false));
  if (!draws) return fail(std::move(draws.error()));
  // The single leading axis is the count of draw pairs actually simulated. With n_samples set this
  // can be smaller than chains × draws.
  const std::size_t rows = draws->draw_pairs.size();
  return predictive_dict(fit, std::move(*draws), {rows});
}

}  // namespace

std::vector<bridge::MethodEntry> fit_prediction_methods() {
  using bridge::method;
  return {
      method<&predict>("predict",
                       "predict($self, data=None, seed=42, expected=False, sizes=None)\n--\n\nPrediction preserving "
                       "(chain, draw, observation) axes."),
      method<&deterministics>("deterministics",
                              "deterministics($self, data=None, sizes=None)\n--\n\nNamed deterministic draws, with "
                              "(chain, draw[, observation]) axes."),
      method<&posterior_predictive>(
          "posterior_predictive",
          "posterior_predictive($self, n_samples=None, seed=42, data=None, expected=False, sizes=None)\n--\n\n"
          "Draw samples from the posterior predictive distribution.\n\n"
          "For each posterior draw (or a random subsample of n_samples of them) the model is run forward and\n"
          "every likelihood's observations are simulated from its own family (normal, Bernoulli-logit,\n"
          "Poisson-log, exponential, log-normal or negative binomial).\n\n"
          "n_samples: the number of posterior draws to use; None uses all of them (chains x draws).\n"
          "seed: the seed of the noise draws.\n"
          "data, sizes: new predictor data, or the sizes of observation dimensions; the training data when\n"
          "both are omitted.\n"
          "expected: return each observation's mean instead of a simulated value.\n\n"
          "Returns a dict of arrays shaped (n_samples, n_obs), one key per likelihood, named as declared."),
      method<&log_likelihood>("log_likelihood",
                              "log_likelihood($self)\n--\n\nPointwise log-likelihood for each observation in each "
                              "posterior draw.\n\nReturns a dict of arrays shaped (chain, draw, obs), one per "
                              "likelihood: the group ArviZ uses\nfor LOO/WAIC workflows."),
  };
}

}  // namespace zorvik_py
