/*
 * Binds the hierarchical mean family to Python as three classes: a model, a fit and a forecast.
 * The model keeps engine copies of its three inverse-gamma priors and the population prior. Its
 * `fit` reads ragged program series and a group index, checks them and the optional names, runs
 * the engine's Gibbs fit with the interpreter lock released, and wraps the posterior in a fit. The
 * fit and forecast hold their engine records through shared pointers to const, and pass program
 * and group names from fit to forecast. Forecast members turn flat, program-major engine rows into
 * NumPy arrays shaped (program, step) or (chain, draw, program, step).
 */
#include "python_bindings/forecasting/hierarchical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text/number_text.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

namespace hierarchical = zorvik_core::hierarchical;

using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;
using bridge::Status;

namespace {

using zorvik_platform::text::format_shortest;

// ----- Array shapes of this family

// (programs, steps) over a flat program-major vector.
Result<Ref> program_step_array(std::vector<double> values, std::size_t programs, std::size_t steps) {
  // The engine rows are program-major and must hold exactly programs * steps values. For example,
  // 5 values for 2 programs of 3 steps fail here with InferenceError instead of producing a
  // misshaped array.
  if (values.size() != programs * steps) {
    return fail(InferenceError::new_err("cannot reshape array of size " + std::to_string(values.size()) +
                                        " into shape (" + std::to_string(programs) + ", " + std::to_string(steps) +
                                        ")"));
  }
  // C order, so element (p, s) is values[p * steps + s].
  const std::size_t shape[] = {programs, steps};
  return bridge::array_from_vector(std::move(values), shape);
}

// (len(values), steps): row i repeats values[i].
Result<Ref> repeat_over_steps(const std::vector<double>& values, std::size_t steps) {
  // For example, values {1.5, 2.0} with steps 3 give [[1.5, 1.5, 1.5], [2.0, 2.0, 2.0]]. With
  // steps 0 every row is empty, and with no values there are no rows.
  const std::size_t shape[] = {values.size(), steps};
  return bridge::array_filled<double>(shape, [&](std::span<double> out) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // array_filled hands over the flat C-order buffer, where row i starts at offset i * steps.
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * steps), steps, values[i]);
    }
  });
}

// (chain, draw, rows, steps) over an array (chain, draw, rows * steps): the same values, a view when the
// array is one.
Result<Ref> split_last_axis(Result<Ref> array, std::size_t rows, std::size_t steps) {
  // An upstream failure passes through unchanged, so callers can hand path_array's result straight
  // in.
  if (!array) {
    return array;
  }
  // The chain and draw counts are read from the array's own `shape`, because the (chain, draw,
  // ...) layout is only known on the Python side here.
  Result<Ref> shape = bridge::check(PyObject_GetAttrString(array->get(), "shape"));
  if (!shape) {
    return shape;
  }
  const Py_ssize_t chains = PyLong_AsSsize_t(PyTuple_GetItem(shape->get(), 0));
  const Py_ssize_t draws = PyLong_AsSsize_t(PyTuple_GetItem(shape->get(), 1));
  // PyLong_AsSsize_t reports failure by setting an error, so one check after both reads covers
  // either conversion.
  if (PyErr_Occurred() != nullptr) {
    return bridge::fetched();
  }
  // NumPy's reshape splits the last axis of rows * steps values into (rows, steps). If the sizes
  // disagree, NumPy raises, and check turns that into the failure. A reshape of a contiguous array
  // stays a view, so a read-only view from path_array stays read-only and keeps its owner.
  return bridge::check(PyObject_CallMethod(array->get(), "reshape", "(nnnn)", chains, draws,
                                           static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(steps)));
}

// The count is checked before uniqueness, and `label` names the argument in both messages. For
// example, ["a", "a"] with expected 2 passes the count and then fails with "entries must be
// unique". An empty list passes only when expected is 0.
Status validate_unique_names(const std::vector<std::string>& names, std::size_t expected, const char* label) {
  if (names.size() != expected) {
    return fail(InferenceError::new_err(std::string(label) + " must contain exactly " + std::to_string(expected) +
                                        " entries"));
  }
  // The views point into `names`, which outlives the set for the whole loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const std::string& name : names) {
    if (!seen.insert(name).second) {
      return fail(InferenceError::new_err(std::string(label) + " entries must be unique"));
    }
  }
  return {};
}

// numbered("program_", 3) gives program_0, program_1 and program_2, the default names of the fit.
std::vector<std::string> numbered(const char* prefix, std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// ----- BayesianHierarchicalMean

Result<PyBayesianHierarchicalMean> model_new(Shared<PyInverseGammaPrior> group_variance_prior,
                                             Shared<PyInverseGammaPrior> program_variance_prior,
                                             Shared<PyInverseGammaPrior> observation_variance_prior,
                                             Maybe<double> population_mean_prior,
                                             Maybe<double> population_variance_prior) {
  // These defaults, 0.0 and 100.0, are the ones the class docstring shows.
  const double mean = population_mean_prior.value_or(0.0);
  const double variance = population_variance_prior.value_or(100.0);
  // The engine validates the population prior before any object exists. Its forecasting-family
  // error becomes InferenceError.
  if (auto ok = zorvik_core::hierarchical::check_population_prior(mean, variance); !ok) {
    return fail(bayesian_forecast_error(ok.error()));
  }
  // The model stores engine-side priors. Its getters build fresh InverseGammaPrior objects from
  // them on every read.
  return PyBayesianHierarchicalMean{group_variance_prior->engine(), program_variance_prior->engine(),
                                    observation_variance_prior->engine(), mean, variance};
}

// Item i of any iterable, read as one series under the subject "series[i]". One series per group index is
// expected: an item beyond that count already fails the length check, so reading stops there and an endless
// iterable cannot hang the call.
Result<std::vector<std::vector<double>>> read_series(PyObject* series, std::size_t expected) {
  // Any iterable is accepted. A non-iterable fails here with Python's own TypeError.
  Result<Ref> iterator = bridge::check(PyObject_GetIter(series));
  if (!iterator) {
    return fail(std::move(iterator.error()));
  }
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0;; ++i) {
    // steal takes ownership of the new reference. A null item means the iterator is exhausted or
    // has raised.
    Ref item = Ref::steal(PyIter_Next(iterator->get()));
    if (!item) {
      // Null with an error set means iteration raised. Null without one means the end, and the
      // series read so far are returned.
      if (PyErr_Occurred() != nullptr) {
        return bridge::fetched();
      }
      return out;
    }
    // The index is tested before item i is converted, so at most `expected` items are ever read.
    // Too few items are caught by the caller's length check.
    if (i == expected) {
      return fail(InferenceError::new_err("series and group_index must have the same length"));
    }
    // The subject, e.g. "series[2]", appears in the rank error of a series that is not
    // one-dimensional.
    Result<std::vector<double>> values = real_vector(item.get(), "series[" + std::to_string(i) + "]");
    if (!values) {
      return fail(std::move(values.error()));
    }
    out.push_back(std::move(*values));
  }
}

// The group count G, when the indices are exactly 0 .. G - 1 each used at least once.
Result<std::size_t> group_count_of(const std::vector<std::uint64_t>& group_index) {
  // G non-empty groups need at least G programs, so every valid index lies below the program
  // count.
  const std::size_t programs = group_index.size();
  // `used` is sized by the program count, the upper bound on G, so the index test above keeps
  // every write in range.
  std::vector<bool> used(programs, false);
  std::size_t groups = 0;
  for (std::uint64_t g : group_index) {
    if (g >= programs) {
      return fail(InferenceError::new_err("group indices must be contiguous from zero with no empty groups"));
    }
    used[static_cast<std::size_t>(g)] = true;
    // `groups` ends as one past the largest index seen.
    groups = std::max(groups, static_cast<std::size_t>(g) + 1);
  }
  // For example, {0, 2, 2} gives groups 3 with used[1] false and fails, while {1, 0, 1} gives 2.
  // An empty group_index gives 0 groups without error.
  if (!std::all_of(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(groups), [](bool u) { return u; })) {
    return fail(InferenceError::new_err("group indices must be contiguous from zero with no empty groups"));
  }
  return groups;
}

Result<PyBayesianHierarchicalMeanFit> model_fit(const PyBayesianHierarchicalMean& self, Object series_arg,
                                                std::vector<std::uint64_t> group_index,
                                                std::optional<std::vector<std::string>> program_names,
                                                std::optional<std::vector<std::string>> group_names,
                                                Maybe<std::uint64_t> chains, Maybe<std::uint64_t> draws,
                                                Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> thin,
                                                Maybe<std::uint64_t> seed) {
  // Reading stops at group_index.size() items, so an endless iterable fails instead of hanging.
  Result<std::vector<std::vector<double>>> series = read_series(series_arg.object.get(), group_index.size());
  if (!series) {
    return fail(std::move(series.error()));
  }
  // This catches an iterable with fewer series than indices, which read_series returns without
  // error.
  if (series->size() != group_index.size()) {
    return fail(InferenceError::new_err("series and group_index must have the same length"));
  }
  Result<std::size_t> groups = group_count_of(group_index);
  if (!groups) {
    return fail(std::move(groups.error()));
  }
  const std::size_t programs = series->size();
  // Missing names become program_i and group_i. Given names are checked for count and uniqueness,
  // program names first, so a bad program list is reported before any group list.
  std::vector<std::string> programs_named = program_names ? std::move(*program_names) : numbered("program_", programs);
  std::vector<std::string> groups_named = group_names ? std::move(*group_names) : numbered("group_", *groups);
  Status named = validate_unique_names(programs_named, programs, "program_names");
  if (named) {
    named = validate_unique_names(groups_named, *groups, "group_names");
  }
  if (!named) {
    return fail(std::move(named.error()));
  }
  // time_counts are the raw series lengths, NaN entries included. observed_counts come from the
  // engine's finite counts instead.
  std::vector<std::uint64_t> lengths;
  lengths.reserve(programs);
  for (const std::vector<double>& s : *series) lengths.push_back(s.size());

  // The schedule defaults written here are the same as FitSchedule's: 4 chains, 1000 draws, 500
  // warmup, thin 1, seed 42.
  hierarchical::HierarchicalMeanConfig config;
  config.group_variance_prior = self.group_variance_prior;
  config.program_variance_prior = self.program_variance_prior;
  config.observation_variance_prior = self.observation_variance_prior;
  config.population_mean_prior = self.population_mean_prior;
  config.population_variance_prior = self.population_variance_prior;
  config.chains = chains.value_or(4);
  config.draws = draws.value_or(1000);
  config.warmup = warmup.value_or(500);
  config.thin = thin.value_or(1);
  config.seed = seed.value_or(42);

  // The series and index are captured by reference. The engine work finishes before
  // interruptible_engine returns, so both stay alive for it.
  auto fitted = interruptible_engine([&] { return hierarchical::fit_hierarchical_mean(*series, group_index, config); });
  if (!fitted) {
    return fail(std::move(fitted.error()));
  }
  // The posterior is shared as const with every forecast and array made from this fit. The config
  // is kept because the warmup and thin properties read it.
  return PyBayesianHierarchicalMeanFit(std::make_shared<const hierarchical::HierarchicalMeanPosterior>(std::move(*fitted)),
                                       std::move(lengths), std::move(programs_named), std::move(groups_named), config);
}

double model_population_mean_prior(const PyBayesianHierarchicalMean& self) { return self.population_mean_prior; }
double model_population_variance_prior(const PyBayesianHierarchicalMean& self) { return self.population_variance_prior; }
PyInverseGammaPrior model_group_variance_prior(const PyBayesianHierarchicalMean& self) {
  return PyInverseGammaPrior::of(self.group_variance_prior);
}
PyInverseGammaPrior model_program_variance_prior(const PyBayesianHierarchicalMean& self) {
  return PyInverseGammaPrior::of(self.program_variance_prior);
}
PyInverseGammaPrior model_observation_variance_prior(const PyBayesianHierarchicalMean& self) {
  return PyInverseGammaPrior::of(self.observation_variance_prior);
}

// Doubles are printed with format_shortest, and each prior as "(shape, scale)".
std::string model_repr(const PyBayesianHierarchicalMean& self) {
  return "BayesianHierarchicalMean(population_mean_prior=" + format_shortest(self.population_mean_prior) +
         ", population_variance_prior=" + format_shortest(self.population_variance_prior) +
         ", group_variance_prior=" + prior_text(self.group_variance_prior) +
         ", program_variance_prior=" + prior_text(self.program_variance_prior) +
         ", observation_variance_prior=" + prior_text(self.observation_variance_prior) + ")";
}

// ----- BayesianHierarchicalMeanFit

using Fit = PyBayesianHierarchicalMeanFit;

// Every fit accessor reads the shared posterior record. The program count is the length of its
// group index.
const hierarchical::HierarchicalMeanPosterior& post(const Fit& self) { return *self.posterior_record; }

std::uint64_t fit_program_count(const Fit& self) { return post(self).group_index.size(); }
std::uint64_t fit_group_count(const Fit& self) { return post(self).group_count; }
std::vector<std::uint64_t> fit_time_counts(const Fit& self) { return self.time_counts; }
std::vector<std::uint64_t> fit_observed_counts(const Fit& self) { return post(self).finite_counts; }
// Sums the per-program finite counts. The repr shows this as `observations`.
std::uint64_t fit_total_observed(const Fit& self) {
  std::uint64_t total = 0;
  for (std::uint64_t n : post(self).finite_counts) total += n;
  return total;
}
std::vector<std::uint64_t> fit_group_index(const Fit& self) { return post(self).group_index; }
std::vector<std::string> fit_program_names(const Fit& self) { return self.program_names; }
std::vector<std::string> fit_group_names(const Fit& self) { return self.group_names; }
const char* inference_method(const Fit&) { return "conjugate_gibbs"; }

// Works like posterior_forecast but also copies the program and group names into the forecast. The
// default seed is 43, while the fit's default is 42.
Result<PyBayesianHierarchicalForecast> fit_forecast(const Fit& self, std::uint64_t steps, Maybe<std::uint64_t> seed) {
  const std::uint64_t forecast_seed = seed.value_or(43);
  const hierarchical::HierarchicalMeanPosterior& posterior = post(self);
  auto simulated = interruptible_engine([&] { return posterior.forecast(steps, forecast_seed); });
  if (!simulated) {
    return fail(std::move(simulated.error()));
  }
  return PyBayesianHierarchicalForecast{
      std::make_shared<const hierarchical::HierarchicalMeanForecast>(std::move(*simulated)), self.program_names,
      self.group_names};
}

// shape() is (chains, draws of the first chain), and (0, 0) without chains.
std::string fit_repr(const Fit& self) {
  const auto [chains, draws] = self.shape();
  return "BayesianHierarchicalMeanFit(chains=" + std::to_string(chains) + ", draws=" + std::to_string(draws) +
         ", programs=" + std::to_string(fit_program_count(self)) +
         ", groups=" + std::to_string(fit_group_count(self)) +
         ", observations=" + std::to_string(fit_total_observed(self)) + ")";
}

// ----- BayesianHierarchicalForecast

using Forecast = PyBayesianHierarchicalForecast;

// Every forecast accessor reads the shared engine forecast record.
const hierarchical::HierarchicalMeanForecast& paths_of(const Forecast& self) { return *self.forecast; }
std::size_t program_count(const Forecast& self) { return paths_of(self).group_index.size(); }
std::size_t horizon(const Forecast& self) { return static_cast<std::size_t>(paths_of(self).horizon); }

std::uint64_t forecast_chains(const Forecast& self) { return paths_of(self).observation_paths.chains(); }
// Draws come from the record's draw_count(), not from the observation paths of the first chain.
std::uint64_t forecast_draws(const Forecast& self) { return paths_of(self).draw_count(); }
std::uint64_t forecast_program_count(const Forecast& self) { return program_count(self); }
std::uint64_t forecast_group_count(const Forecast& self) { return paths_of(self).group_count; }
std::uint64_t forecast_steps(const Forecast& self) { return paths_of(self).horizon; }
std::vector<std::uint64_t> forecast_group_index(const Forecast& self) { return paths_of(self).group_index; }
std::vector<std::string> forecast_program_names(const Forecast& self) { return self.program_names; }
std::vector<std::string> forecast_group_names(const Forecast& self) { return self.group_names; }

// State paths store one static level per (chain, draw, program): their step axis holds programs,
// not steps. This property expands each level over the real horizon.
Result<Ref> state_samples(const Forecast& self) {
  const PathArray& states = paths_of(self).state_paths;
  const std::size_t chains = states.chains();
  const std::size_t draws = chains == 0 ? 0 : states.draws(0);
  const std::size_t programs = program_count(self);
  const std::size_t steps = horizon(self);
  // The block must hold chains * draws draws, and whenever there are draws its last axis must
  // equal the program count. An engine record that breaks this raises InternalFailure instead of
  // being read out of bounds.
  if (states.total_draws() != chains * draws || (draws > 0 && states.horizon() != programs)) {
    throw bridge::InternalFailure("hierarchical state paths do not match the forecast's layout");
  }
  const std::size_t shape[] = {chains, draws, programs, steps};
  // The flat levels in [chain][draw][program] order match the first three axes of the 4-D C-order
  // shape, so level k fills out[k * steps, (k + 1) * steps). For example, 2 chains, 1 draw, 2
  // programs and 3 steps give 4 levels filling 12 values.
  return bridge::array_filled<double>(shape, [&](std::span<double> out) {
    const std::span<const double> means = states.values();  // [chain][draw][program]
    for (std::size_t k = 0; k < means.size(); ++k) {
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(k * steps), steps, means[k]);
    }
  });
}

Result<Ref> observation_samples(const Forecast& self) {
  // Observation paths are stored as (chain, draw, programs * steps), program-major. The read-only
  // view keeps the forecast record alive and is split into (program, step).
  return split_last_axis(path_array(self.forecast, paths_of(self).observation_paths), program_count(self),
                         horizon(self));
}

Result<Ref> group_observation_samples(const Forecast& self) {
  // Group totals are computed by the engine on each access into a new block, so this array is
  // writable. It is split into (group, step).
  Result<PathArray> totals = forecast_result(paths_of(self).group_observation_paths());
  if (!totals) {
    return fail(std::move(totals.error()));
  }
  return split_last_axis(path_array(std::move(*totals)), static_cast<std::size_t>(paths_of(self).group_count),
                         horizon(self));
}

Result<Ref> total_observation_samples(const Forecast& self) {
  Result<PathArray> totals = forecast_result(paths_of(self).total_observation_paths());
  if (!totals) {
    return fail(std::move(totals.error()));
  }
  // Totals across programs are already shaped (chain, draw, step), so no split is needed.
  return path_array(std::move(*totals));
}

Result<Ref> state_mean(const Forecast& self) {
  // The engine gives one mean level per program, and it is repeated over the steps as (program,
  // step).
  Result<std::vector<double>> means = forecast_result(paths_of(self).state_means_by_program());
  if (!means) {
    return fail(std::move(means.error()));
  }
  return repeat_over_steps(*means, horizon(self));
}

Result<Ref> observation_mean(const Forecast& self) {
  // The flat program-major means become (program, step). A wrong length fails in
  // program_step_array.
  Result<std::vector<double>> means = forecast_result(paths_of(self).observation_means());
  if (!means) {
    return fail(std::move(means.error()));
  }
  return program_step_array(std::move(*means), program_count(self), horizon(self));
}

QuantileOperation state_quantity(const Forecast& self) {
  // The lambda keeps a raw pointer to the forecast record. The operation is only used inside the
  // calling method, while `self` holds the record.
  return [f = self.forecast.get()](std::span<const double> p) { return f->state_quantiles(p); };
}
QuantileOperation observation_quantity(const Forecast& self) {
  return [f = self.forecast.get()](std::span<const double> p) { return f->observation_quantiles(p); };
}

// quantile_values checks the probability. For states, the single row holds one value per program,
// which is repeated over the steps.
Result<Ref> state_quantile(const Forecast& self, double probability) {
  const double asked[] = {probability};
  Result<std::vector<std::vector<double>>> rows = quantile_values(asked, state_quantity(self));
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  return repeat_over_steps((*rows)[0], horizon(self));
}

Result<Ref> observation_quantile(const Forecast& self, double probability) {
  const double asked[] = {probability};
  Result<std::vector<std::vector<double>>> rows = quantile_values(asked, observation_quantity(self));
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  // The observation row holds programs * steps values and is reshaped to (program, step).
  return program_step_array(std::move((*rows)[0]), program_count(self), horizon(self));
}

// The two rows of an equal-tailed interval, each shaped by `shape_row`, as the tuple (lower, upper).
template <class ShapeRow>
Result<Ref> interval_of(const QuantileOperation& quantity, double level, ShapeRow&& shape_row) {
  // For example, level 0.9 gives probabilities 0.05 and 0.95, and both rows come from one engine
  // call.
  Result<std::array<double, 2>> probabilities = interval_probabilities(level);
  if (!probabilities) {
    return fail(std::move(probabilities.error()));
  }
  Result<std::vector<std::vector<double>>> rows = quantile_values(*probabilities, quantity);
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  // The lower row is shaped first, and its failure returns before the upper row is touched.
  Result<Ref> lower = shape_row(std::move((*rows)[0]));
  if (!lower) {
    return lower;
  }
  Result<Ref> upper = shape_row(std::move((*rows)[1]));
  if (!upper) {
    return upper;
  }
  return bridge::make_tuple({std::move(*lower), std::move(*upper)});
}

Result<Ref> observation_interval(const Forecast& self, Maybe<double> level) {
  // Observation bounds are reshaped to (program, step). state_interval below repeats the
  // per-program state bounds over the steps instead.
  return interval_of(observation_quantity(self), level.value_or(0.95), [&](std::vector<double> row) {
    return program_step_array(std::move(row), program_count(self), horizon(self));
  });
}

Result<Ref> state_interval(const Forecast& self, Maybe<double> level) {
  return interval_of(state_quantity(self), level.value_or(0.95),
                     [&](std::vector<double> row) { return repeat_over_steps(row, horizon(self)); });
}

std::string forecast_repr(const Forecast& self) {
  return "BayesianHierarchicalForecast(chains=" + std::to_string(forecast_chains(self)) +
         ", draws=" + std::to_string(forecast_draws(self)) + ", programs=" + std::to_string(program_count(self)) +
         ", groups=" + std::to_string(forecast_group_count(self)) + ", steps=" + std::to_string(horizon(self)) + ")";
}

// The text before "\n--\n\n" is the signature line CPython reads as the text signature. The rest
// is the class docstring.
constexpr const char* kModelDoc =
    "BayesianHierarchicalMean(group_variance_prior, program_variance_prior, observation_variance_prior, "
    "population_mean_prior=0.0, population_variance_prior=100.0)\n--\n\n"
    "Joint population -> group -> program Gaussian partial-pooling model.\n\n"
    "Ragged program series (different lengths, NaN for missing values) are fitted in one conjugate Gibbs\n"
    "posterior. This structure-aware sampler draws exact full conditionals, so it avoids making NUTS\n"
    "traverse a hierarchical funnel.";

}  // namespace

// Each entry is a new float64 array. The sd entries are per-draw square roots of the variance
// draws. group_mean is (chain, draw, group_count) and program_mean is (chain, draw, programs), and
// a draw with too few means raises InternalFailure.
Result<Ref> PyBayesianHierarchicalMeanFit::posterior() const {
  using Draw = hierarchical::HierarchicalMeanPosteriorDraw;
  const auto& chains = posterior_record->draws;
  DictFiller out;
  out.set("population_mean", draw_array(chains, [](const Draw& d) { return d.population_mean; }))
      .set("group_variance", draw_array(chains, [](const Draw& d) { return d.group_variance; }))
      .set("program_variance", draw_array(chains, [](const Draw& d) { return d.program_variance; }))
      .set("observation_variance", draw_array(chains, [](const Draw& d) { return d.observation_variance; }))
      .set("group_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.group_variance); }))
      .set("program_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.program_variance); }))
      .set("observation_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.observation_variance); }))
      .set("group_mean", draw_vector_array(chains, static_cast<std::size_t>(posterior_record->group_count),
                                           [](const Draw& d) -> const std::vector<double>& { return d.group_means; }))
      .set("program_mean", draw_vector_array(chains, posterior_record->group_index.size(),
                                             [](const Draw& d) -> const std::vector<double>& { return d.program_means; }));
  return std::move(out).done();
}

const bridge::ClassDef<PyBayesianHierarchicalMean>& PyBayesianHierarchicalMean::python_class() {
  using bridge::property;
  // Built once, on the first call, and returned by reference afterwards.
  static const bridge::ClassDef<PyBayesianHierarchicalMean> def{
      .name = "BayesianHierarchicalMean",
      .doc = kModelDoc,
      .constructor = bridge::constructor<&model_new>(),
      .methods = {bridge::method<&model_fit>(
          "fit",
          "fit($self, series, group_index, program_names=None, group_names=None, chains=4, draws=1000, warmup=500, "
          "thin=1, seed=42)\n--\n\n")},
      .properties =
          {
              property<&model_population_mean_prior>("population_mean_prior"),
              property<&model_population_variance_prior>("population_variance_prior"),
              property<&model_group_variance_prior>("group_variance_prior"),
              property<&model_program_variance_prior>("program_variance_prior"),
              property<&model_observation_variance_prior>("observation_variance_prior"),
          },
      .slots = {bridge::repr<&model_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianHierarchicalMeanFit>& PyBayesianHierarchicalMeanFit::python_class() {
  using bridge::method;
  using bridge::property;
  using Members = FitMembers<Fit>;
  // There is no constructor, so a fit only comes from `fit`. The shared members are bound one by
  // one: the posterior dict as get_samples, and a forecast method that carries the names.
  static const bridge::ClassDef<PyBayesianHierarchicalMeanFit> def{
      .name = "BayesianHierarchicalMeanFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&Members::samples>("get_samples", "get_samples($self)\n--\n\n"),
              method<&Members::summary>(
                  "summary", "summary($self)\n--\n\nFormatted rank-normalized R-hat, ESS, MCSE, and HDI diagnostics."),
              method<&Members::diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&fit_forecast>("forecast", "forecast($self, steps, seed=43)\n--\n\n"),
          },
      .properties =
          {
              property<&Members::chains>("chains"),
              property<&Members::draws>("draws"),
              property<&fit_program_count>("program_count"),
              property<&fit_group_count>("group_count"),
              property<&fit_time_counts>("time_counts"),
              property<&fit_observed_counts>("observed_counts"),
              property<&fit_total_observed>("total_observed_count"),
              property<&fit_group_index>("group_index"),
              property<&fit_program_names>("program_names"),
              property<&fit_group_names>("group_names"),
              property<&Members::warmup>("warmup"),
              property<&Members::thin>("thin"),
              property<&inference_method>("inference_method"),
              property<&Members::sampler_stats>("sampler_stats"),
          },
      .slots = {bridge::repr<&fit_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianHierarchicalForecast>& PyBayesianHierarchicalForecast::python_class() {
  using bridge::method;
  using bridge::property;
  // There is no constructor, so a forecast only comes from a fit's `forecast`. Each sample
  // property builds its array on access, and interval_kind and uncertainty_kind use the shared
  // kind texts.
  static const bridge::ClassDef<PyBayesianHierarchicalForecast> def{
      .name = "BayesianHierarchicalForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&state_quantile>("state_quantile", "state_quantile($self, probability)\n--\n\n"),
              method<&observation_quantile>("observation_quantile", "observation_quantile($self, probability)\n--\n\n"),
              method<&observation_interval>("interval",
                                            "interval($self, level=0.95)\n--\n\n"
                                            "Pointwise equal-tailed posterior-predictive interval, each bound shaped\n"
                                            "`(program, step)`."),
              method<&state_interval>("state_interval",
                                      "state_interval($self, level=0.95)\n--\n\n"
                                      "Pointwise equal-tailed interval for each program's expected level,\n"
                                      "repeated over steps."),
          },
      .properties =
          {
              property<&forecast_chains>("chains"),
              property<&forecast_draws>("draws"),
              property<&forecast_program_count>("program_count"),
              property<&forecast_group_count>("group_count"),
              property<&forecast_steps>("steps"),
              property<&forecast_group_index>("group_index"),
              property<&forecast_program_names>("program_names"),
              property<&forecast_group_names>("group_names"),
              property<&state_samples>("state_samples",
                                       "The static expected level of each program repeated over steps,\n"
                                       "shaped `(chain, draw, program, step)`."),
              property<&observation_samples>("observation_samples"),
              property<&group_observation_samples>("group_observation_samples",
                                                   "Draw-wise group totals indexed `(chain, draw, group, step)`."),
              property<&total_observation_samples>("total_observation_samples",
                                                   "Draw-wise total across all programs, shaped `(chain, draw, step)`."),
              property<&state_mean>("state_mean"),
              property<&observation_mean>("observation_mean"),
              property<&equal_tailed_kind<Forecast>>("interval_kind"),
              property<&posterior_predictive_kind<Forecast>>("uncertainty_kind"),
          },
      .slots = {bridge::repr<&forecast_repr>()},
  };
  return def;
}

bridge::Status register_hierarchical(bridge::Module& module) {
  // Each class is added only if the one before succeeded, and the first failure is returned.
  bridge::Status added = module.add_class<PyBayesianHierarchicalMean>();
  if (added) {
    added = module.add_class<PyBayesianHierarchicalMeanFit>();
  }
  if (added) {
    added = module.add_class<PyBayesianHierarchicalForecast>();
  }
  return added;
}

}  // namespace zorvik_py
