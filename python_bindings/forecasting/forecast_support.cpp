/*
 * Converts Python array arguments into real vectors, matrices and cubes, and maps engine failures
 * to Python errors. It also computes quantiles and intervals through a caller-supplied
 * `QuantileOperation`, and provides the `_empirical_quantiles` function. Fit reporting helpers
 * build summaries, diagnostics, sampler statistics and ArviZ data from a `ForecastFit`. Posterior
 * path arrays are either wrapped without copying, with an owner kept alive, or moved into a fresh
 * array. `register_forecast_support` adds the quantile function and the `InverseGammaPrior` class
 * to the module, in that order.
 */
#include "python_bindings/forecasting/forecast_support.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

#include "platform/arith/checked.hpp"
#include "core/families/local_level.hpp"
#include "platform/text/number_text.hpp"
#include "python_bindings/arviz.hpp"
#include "python_bindings/data_input.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

using bridge::fail;
using bridge::NdArray;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Status;

namespace {

// Only ranks 1, 2 and 3 have a word; any other rank is an internal failure, not a user error.
const char* rank_word(std::size_t rank) {
  switch (rank) {
    case 1:
      return "one-dimensional";
    case 2:
      return "two-dimensional";
    case 3:
      return "three-dimensional";
    default:
      throw bridge::InternalFailure("array arguments have rank 1, 2 or 3");
  }
}

// IEEE total order for finite values: -0 sorts before +0.
bool total_less(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

}  // namespace

// ----- Array input

Result<NdArray<double>> real_array(PyObject* value, std::string_view subject, std::size_t rank) {
  // The rank word is looked up before any conversion, so an unsupported rank throws before the
  // Python value is read.
  const char* word = rank_word(rank);
  Result<RealNumbers> numbers = real_numbers(value, subject);
  if (!numbers) {
    return fail(std::move(numbers.error()));
  }
  NdArray<double> array;
  if (numbers->shape.size() == rank) {
    std::uint64_t count = 1;
    for (std::uint64_t length : numbers->shape) {
      // Saturating keeps an overflowing product from wrapping around to a count that happens to
      // match the number of converted values.
      count = zorvik_platform::arith::saturating_mul(count, length);
      array.shape.push_back(static_cast<std::size_t>(length));
    }
    // The shape must account for every converted value exactly, or the row and slab slicing below
    // would read past the values.
    if (count != numbers->values.size()) {
      return fail(bridge::value_error(std::string(subject) + ": the converted values do not fill their shape"));
    }
    array.values = std::move(numbers->values);
    return array;
  }
  // An empty list stands for an empty matrix or cube.
  if (numbers->shape.size() == 1 && numbers->shape[0] == 0) {
    // For example, `[]` asked as rank 2 becomes shape (0, 0) with no values. A rank-1 request
    // never reaches here, because shape [0] already matched above.
    array.shape.assign(rank, 0);
    return array;
  }
  // For example, a flat list asked as a matrix gives "draws must be two-dimensional; got 1
  // dimension(s)".
  return fail(bridge::value_error(std::string(subject) + " must be " + word + "; got " +
                                  std::to_string(numbers->shape.size()) + " dimension(s)"));
}

Result<std::vector<double>> real_vector(PyObject* value, std::string_view subject) {
  Result<NdArray<double>> array = real_array(value, subject, 1);
  if (!array) {
    return fail(std::move(array.error()));
  }
  return std::move(array->values);
}

// Splits the row-major values into rows. For shape (2, 3), row 1 is values[3..6).
Result<std::vector<std::vector<double>>> real_matrix(PyObject* value, std::string_view subject) {
  Result<NdArray<double>> array = real_array(value, subject, 2);
  if (!array) {
    return fail(std::move(array.error()));
  }
  const std::size_t rows = array->shape[0];
  const std::size_t cols = array->shape[1];
  std::vector<std::vector<double>> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto first = array->values.begin() + static_cast<std::ptrdiff_t>(i * cols);
    out[i].assign(first, first + static_cast<std::ptrdiff_t>(cols));
  }
  return out;
}

// Element (i, j, k) sits at ((i * rows + j) * cols + k). For shape (2, 3, 4), slab 1 row 2 starts
// at index (1 * 3 + 2) * 4 = 20.
Result<std::vector<std::vector<std::vector<double>>>> real_cube(PyObject* value, std::string_view subject) {
  Result<NdArray<double>> array = real_array(value, subject, 3);
  if (!array) {
    return fail(std::move(array.error()));
  }
  const std::size_t slabs = array->shape[0];
  const std::size_t rows = array->shape[1];
  const std::size_t cols = array->shape[2];
  std::vector<std::vector<std::vector<double>>> out(slabs, std::vector<std::vector<double>>(rows));
  for (std::size_t i = 0; i < slabs; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      const auto first = array->values.begin() + static_cast<std::ptrdiff_t>((i * rows + j) * cols);
      out[i][j].assign(first, first + static_cast<std::ptrdiff_t>(cols));
    }
  }
  return out;
}

// ----- Engine errors

bridge::Error state_space_error_text(std::string display) {
  // The error carries the state-space error class by address and the engine's display text,
  // unchanged.
  return bridge::Error::deferred(&state_space_error_class, std::move(display));
}

// Every engine inference failure surfaces as `InferenceError` with the engine's text as its
// message.
bridge::Error inference_error_text(std::string display) { return InferenceError::new_err(std::move(display)); }

bridge::Error bayesian_forecast_error(const BayesianForecastError& error) {
  return inference_error_text(error.to_string());
}

// ----- Quantiles and intervals

Status check_probability(double probability) {
  // Both bounds are inclusive, so 0 and 1 are accepted, as are the extreme quantiles.
  if (!(probability >= 0.0 && probability <= 1.0)) {  // NaN fails both
    return fail(bridge::value_error("probability must be finite and between zero and one"));
  }
  return {};
}

Result<std::array<double, 2>> interval_probabilities(double level) {
  // The bounds are strict, because level 0 or 1 would give a degenerate interval. NaN fails the
  // comparison and is rejected.
  if (!(level > 0.0 && level < 1.0)) {
    return fail(bridge::value_error("level must be finite and strictly between 0 and 1"));
  }
  // A central interval: level 0.9 gives the probabilities {0.05, 0.95}.
  return std::array<double, 2>{(1.0 - level) * 0.5, (level + 1.0) * 0.5};
}

namespace {

// Runs the operation and checks that it returned one row per requested probability, because
// callers read the rows by position.
Result<std::vector<ForecastQuantile>> ask(const QuantileOperation& quantity, std::span<const double> probabilities) {
  QuantileRows rows = quantity(probabilities);
  if (!rows) {
    return fail(bayesian_forecast_error(rows.error()));
  }
  if (rows->size() != probabilities.size()) {
    return fail(InferenceError::new_err("core returned the wrong number of quantiles"));
  }
  return std::move(*rows);
}

}  // namespace

Result<Ref> vector_array(std::vector<double> values) {
  // A one-dimensional array whose length is the vector's size.
  const std::size_t shape[] = {values.size()};
  return bridge::array_from_vector(std::move(values), shape);
}

Result<Ref> quantile_array(const QuantileOperation& quantity, double probability) {
  Status valid = check_probability(probability);
  if (!valid) {
    return fail(std::move(valid.error()));
  }
  // A one-element span, so the single answer is row 0.
  const double asked[] = {probability};
  Result<std::vector<ForecastQuantile>> rows = ask(quantity, asked);
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  return vector_array(std::move((*rows)[0].values));
}

Result<Ref> quantile_interval(const QuantileOperation& quantity, double level) {
  // Lower and upper probabilities are validated here and read back as rows 0 and 1.
  Result<std::array<double, 2>> probabilities = interval_probabilities(level);
  if (!probabilities) {
    return fail(std::move(probabilities.error()));
  }
  Result<std::vector<std::vector<double>>> rows = quantile_values(*probabilities, quantity);
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  return interval_arrays(std::move((*rows)[0]), std::move((*rows)[1]));
}

// Every probability is checked before the operation runs, so one bad value fails the call without
// computing any quantile.
Result<std::vector<std::vector<double>>> quantile_values(std::span<const double> probabilities,
                                                         const QuantileOperation& quantity) {
  for (double p : probabilities) {
    Status valid = check_probability(p);
    if (!valid) {
      return fail(std::move(valid.error()));
    }
  }
  Result<std::vector<ForecastQuantile>> rows = ask(quantity, probabilities);
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  std::vector<std::vector<double>> out;
  out.reserve(rows->size());
  for (ForecastQuantile& row : *rows) {
    out.push_back(std::move(row.values));
  }
  return out;
}

// Returns the first conversion failure. On success, the result is a tuple of (lower, upper)
// arrays.
Result<Ref> interval_arrays(std::vector<double> lower, std::vector<double> upper) {
  Result<Ref> low = vector_array(std::move(lower));
  if (!low) {
    return low;
  }
  Result<Ref> high = vector_array(std::move(upper));
  if (!high) {
    return high;
  }
  return bridge::make_tuple({std::move(*low), std::move(*high)});
}

// ----- _empirical_quantiles

namespace {

// Draws are shaped (sample, target) and the result (probability, target). Zero targets are allowed
// and give a (probability, 0) table.
Result<Ref> empirical_quantiles(Object draws_arg, std::vector<double> probabilities) {
  Result<NdArray<double>> draws = real_array(draws_arg.object.get(), "draws", 2);
  if (!draws) {
    return fail(std::move(draws.error()));
  }
  const std::size_t samples = draws->shape[0];
  const std::size_t columns = draws->shape[1];
  // At least one sample is required, so that every sorted column has a value to interpolate from.
  if (samples == 0) {
    return fail(bridge::value_error("draws must hold at least one sample"));
  }
  // Non-finite draws are refused before sorting, since `total_less` orders finite values only.
  for (double x : draws->values) {
    if (!std::isfinite(x)) {
      return fail(bridge::value_error("draws must be finite"));
    }
  }
  for (double p : probabilities) {
    Status valid = check_probability(p);
    if (!valid) {
      return fail(std::move(valid.error()));
    }
  }
  // An overflowing table size becomes a `length_error` inside the try block. Overflow and
  // allocation failure then both raise the same `MemoryError`, which names the table's dimensions.
  const std::optional<std::uint64_t> count = zorvik_platform::arith::checked_mul(probabilities.size(), columns);
  std::vector<double> out;
  std::vector<double> column;
  try {
    if (!count) throw std::length_error("quantile table size overflows");
    out.resize(static_cast<std::size_t>(*count));
    column.resize(samples);
  } catch (const std::exception&) {  // std::length_error or std::bad_alloc
    char what[96];
    std::snprintf(what, sizeof what, "the quantile table (%zu x %zu values)", probabilities.size(), columns);
    bridge::raise_memory_error(what);
    // Returns the `MemoryError` just raised as this call's failure.
    return bridge::fetched();
  }
  // Each column is copied into one reused scratch buffer and sorted, then read once per
  // probability. The output is row-major by probability: with 2 probabilities and 3 columns, (r =
  // 1, j = 2) lands at out[5].
  for (std::size_t j = 0; j < columns; ++j) {
    for (std::size_t i = 0; i < samples; ++i) {
      column[i] = draws->values[i * columns + j];
    }
    // The total order makes equal draws of -0 and +0 sort the same way every time.
    std::sort(column.begin(), column.end(), total_less);
    for (std::size_t r = 0; r < probabilities.size(); ++r) {
      out[r * columns + j] = zorvik_core::forecast_common::sorted_quantile(column, probabilities[r]);
    }
  }
  const std::size_t shape[] = {probabilities.size(), columns};
  return bridge::array_from_vector(std::move(out), shape);
}

}  // namespace

const bridge::FunctionDef& empirical_quantiles_function() {
  // The definition is built once, on first use, and shared by every later call.
  static const bridge::FunctionDef* def = bridge::function<&empirical_quantiles>(
      "_empirical_quantiles(draws, probabilities)\n--\n\n"
      "Empirical quantiles of each column of `draws`, shaped `(sample, target)`,\n"
      "returned shaped `(probability, target)`.\n\n"
      "The package's Python evaluation and forecasting modules summarise arrays through this function, so\n"
      "that every interval, native or Python, follows the one core rule: linear interpolation at position\n"
      "p * (n - 1) of the sorted draws.");
  return *def;
}

// ----- Fit reporting

std::string fit_summary(const ForecastFit& fit) {
  // The diagnostics table is rendered with the family's one-line sampler summary.
  const zorvik_core::diagnostics::DiagnosticsReport report = fit.report();
  const std::string line = fit.summary_line();
  return report.to_table_with_sampler(std::string_view(line));
}

Result<Ref> fit_diagnostics(const ForecastFit& fit) { return diagnostics_list(fit.report()); }

// NaN marks a missing observation; for example, [1, NaN, 3] counts 2.
std::uint64_t count_observed(const std::vector<double>& series) {
  std::uint64_t count = 0;
  for (double value : series) count += std::isnan(value) ? 0 : 1;
  return count;
}

// The shared sampler statistics are built first from the fit's shape and coverage. The family then
// adds its own entries to the same object.
Result<Ref> fit_sampler_stats(const ForecastFit& fit) {
  const auto [chains, draws] = fit.shape();
  Result<Ref> stats = sampler_stats(fit.sampler(), chains, draws, fit.coverage());
  if (!stats) {
    return stats;
  }
  Status added = fit.add_sampler_stats(stats->get());
  if (!added) {
    return fail(std::move(added.error()));
  }
  return stats;
}

// A failed value is passed on without touching the dict; otherwise the value is stored under
// `key`.
Status set_entry(PyObject* dict, const char* key, Result<Ref> value) {
  if (!value) {
    return fail(std::move(value.error()));
  }
  return bridge::check_status(PyDict_SetItemString(dict, key, value->get()));
}

Result<Ref> fit_to_arviz(const ForecastFit& fit, std::span<const double> observed) {
  // ArviZ first: without it nothing is built.
  Result<Ref> arviz = bridge::check(PyImport_ImportModule("arviz"));
  if (!arviz) {
    return arviz;
  }
  Result<Ref> groups = bridge::check(PyDict_New());
  if (!groups) {
    return groups;
  }
  // The posterior group is stored first. `observed_data` is built only if that succeeded, and the
  // first failure of the two is returned.
  Status stored = set_entry(groups->get(), "posterior", fit.posterior());
  if (stored) {
    DictFiller observed_data;
    observed_data.set("y", vector_array(std::vector<double>(observed.begin(), observed.end())));
    stored = set_entry(groups->get(), "observed_data", std::move(observed_data).done());
  }
  if (!stored) {
    return fail(std::move(stored.error()));
  }
  // The ArviZ API generation selects which group-based constructor is called.
  Result<std::uint64_t> generation = arviz_api_generation(arviz->get());
  if (!generation) {
    return fail(std::move(generation.error()));
  }
  return arviz_from_groups_versioned(arviz->get(), *generation, std::move(*groups));
}

// ----- Posterior and path arrays

void detail::require_equal_chains(std::span<const std::size_t> lengths) {
  // Each length is compared with the first. An empty span never enters the loop, so `lengths[0]`
  // is read only when it exists.
  for (std::size_t length : lengths) {
    if (length != lengths[0]) {
      throw bridge::InternalFailure("posterior chains of unequal length");
    }
  }
}

namespace {

struct SharedPathStorage final : bridge::NativeStorage {
  // Exposes the path values to Python without copying, marked read-only. `owner` keeps the values
  // alive for as long as the array object holds this storage.
  SharedPathStorage(std::shared_ptr<const void> keep, const PathArray& paths) : owner(std::move(keep)) {
    const std::span<const double> values = paths.values();
    data = const_cast<double*>(values.data());  // exposed read-only
    bytes = values.size_bytes();
    read_only = true;
  }
  std::shared_ptr<const void> owner;
};

// All chains must hold the same number of draws. Zero chains give draws 0, and zero draws give
// steps 0, so an empty fit has shape (0, 0, 0).
std::array<std::size_t, 3> path_shape(const PathArray& paths) {
  std::vector<std::size_t> lengths;
  lengths.reserve(paths.chains());
  for (std::uint64_t draws : paths.draws_per_chain()) lengths.push_back(static_cast<std::size_t>(draws));
  detail::require_equal_chains(lengths);
  const std::size_t chains = paths.chains();
  const std::size_t draws = chains == 0 ? 0 : paths.draws(0);
  const std::size_t steps = draws == 0 ? 0 : paths.horizon();
  return {chains, draws, steps};
}

}  // namespace

Result<Ref> path_array(std::shared_ptr<const void> owner, const PathArray& paths) {
  const std::array<std::size_t, 3> shape = path_shape(paths);
  // An empty shape gets a new empty array instead of wrapping storage that holds no values.
  if (shape[0] * shape[1] * shape[2] == 0) {
    return bridge::array_from_vector(std::vector<double>(), shape);
  }
  return bridge::wrap_storage(std::make_unique<SharedPathStorage>(std::move(owner), paths), "float64", shape,
                              sizeof(double));
}

// This overload takes the values out of `paths` rather than sharing them.
Result<Ref> path_array(PathArray paths) {
  const std::array<std::size_t, 3> shape = path_shape(paths);
  std::vector<double> values = paths.release_values();
  // When any dimension is zero, the values are dropped so that the buffer matches the zero-sized
  // shape.
  if (shape[0] * shape[1] * shape[2] == 0) values.clear();
  return bridge::array_from_vector(std::move(values), shape);
}

// ----- InverseGammaPrior

Result<PyInverseGammaPrior> PyInverseGammaPrior::create(double shape, double scale) {
  // The engine validates shape and scale, and its error is reported as `InferenceError`.
  auto prior = zorvik_core::bayesian_forecast::InverseGammaPrior::create(shape, scale);
  if (!prior) {
    return fail(bayesian_forecast_error(prior.error()));
  }
  return of(*prior);
}

zorvik_core::bayesian_forecast::InverseGammaPrior PyInverseGammaPrior::engine() const { return {shape, scale}; }

// Copies the validated engine prior's fields into the Python-side record.
PyInverseGammaPrior PyInverseGammaPrior::of(const zorvik_core::bayesian_forecast::InverseGammaPrior& prior) {
  return {prior.shape, prior.scale};
}

// Shape, then scale, each in its shortest text form, comma-separated inside parentheses.
std::string prior_text(const zorvik_core::bayesian_forecast::InverseGammaPrior& prior) {
  std::string text = "(";
  zorvik_platform::text::append_shortest(text, prior.shape);
  text += ", ";
  zorvik_platform::text::append_shortest(text, prior.scale);
  text += ")";
  return text;
}

namespace {

Result<PyInverseGammaPrior> inverse_gamma_new(double shape, double scale) {
  return PyInverseGammaPrior::create(shape, scale);
}
double inverse_gamma_shape(const PyInverseGammaPrior& self) { return self.shape; }
double inverse_gamma_scale(const PyInverseGammaPrior& self) { return self.scale; }
// Uses the same shortest number text as `prior_text`, with the fields named as keyword arguments.
std::string inverse_gamma_repr(const PyInverseGammaPrior& self) {
  return "InverseGammaPrior(shape=" + zorvik_platform::text::format_shortest(self.shape) +
         ", scale=" + zorvik_platform::text::format_shortest(self.scale) + ")";
}

}  // namespace

const bridge::ClassDef<PyInverseGammaPrior>& PyInverseGammaPrior::python_class() {
  // The class definition is built once and shared. The constructor goes through `create`, so
  // invalid parameters raise at construction.
  static const bridge::ClassDef<PyInverseGammaPrior> def{
      .name = "InverseGammaPrior",
      .doc = "InverseGammaPrior(shape, scale)\n--\n\n"
             "Inverse-gamma prior for a variance, parameterized by shape and scale.\n"
             "The density is proportional to x^(-shape-1) exp(-scale/x).",
      .constructor = bridge::constructor<&inverse_gamma_new>(),
      .methods = {},
      .properties = {bridge::property<&inverse_gamma_shape>("shape"),
                     bridge::property<&inverse_gamma_scale>("scale")},
      .slots = {bridge::repr<&inverse_gamma_repr>()},
  };
  return def;
}

// The function is registered before the class, and the first failure stops registration.
Status register_forecast_support(bridge::Module& module) {
  Status added = module.add_function(empirical_quantiles_function());
  if (!added) {
    return added;
  }
  return module.add_class<PyInverseGammaPrior>();
}

}  // namespace zorvik_py
