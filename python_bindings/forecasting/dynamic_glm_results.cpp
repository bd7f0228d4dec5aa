// `DynamicGLMFit` and `DynamicGLMForecast`: the posterior of a dynamic GLM read as arrays, summaries, sampler
// statistics, an ArviZ export and artifact JSON, and its panel forecasts as four-axis paths
// (chain, draw, group, step) with per-group summaries (group, step).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python_bindings/arviz.hpp"
#include "python_bindings/forecasting/dynamic_glm.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

namespace glm = zorvik_core::dynamic_glm;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Status;

// Converts each argument that is present into an engine value, exog first and exposure second. The
// first conversion that fails returns its error, so a bad exog stops the call before the exposure
// is read. An absent argument leaves its field empty, so exog_ptr or exposure_ptr then gives null
// to the engine.
Result<PanelInputs> panel_inputs(const std::optional<Object>& exog, const std::optional<Object>& exposure) {
  PanelInputs inputs;
  if (exog) {
    Result<glm::Cube> cube = real_cube(exog->object.get(), "exog");
    if (!cube) {
      return fail(std::move(cube.error()));
    }
    inputs.exog = std::move(*cube);
  }
  if (exposure) {
    Result<glm::Panel> matrix = real_matrix(exposure->object.get(), "exposure");
    if (!matrix) {
      return fail(std::move(matrix.error()));
    }
    inputs.exposure = std::move(*matrix);
  }
  return inputs;
}

namespace {

// ----- DynamicGLMFit

const glm::DynamicGlmPosterior& posterior_of(const PyDynamicGLMFit& self) { return *self.glm_posterior; }

// name -> float64 array of every draw's value of that parameter, shaped (chain, draw) or, flat, (chain * draw).
Result<Ref> parameter_arrays(const glm::DynamicGlmPosterior& posterior, bool by_chain) {
  // The sample block holds one row per (chain, draw) and one column per parameter name. Reshaping
  // the rows to (chains, draws) therefore reads them chain by chain. For example, 2 chains of 100
  // draws with 3 parameters make a block of 600 values.
  const std::vector<std::string> names = posterior.parameter_names();
  const std::vector<double> block = posterior.parameter_sample_block();
  const std::size_t chains = posterior.chains.size();
  const std::size_t draws = static_cast<std::size_t>(posterior.config.draws);
  const std::size_t width = names.size();
  const std::size_t rows = chains * draws;
  // A block of any other size would make the strided reads below run past the end or miss values,
  // so a mismatch is treated as an internal failure.
  if (block.size() != rows * width) {
    throw bridge::InternalFailure("dynamic GLM parameter samples do not match the posterior's shape");
  }
  const std::array<std::size_t, 2> two_axes = {chains, draws};
  const std::array<std::size_t, 1> one_axis = {rows};
  // The span points at one of the two local arrays above. Both live until the function returns, so
  // every array made in the loop shares the one chosen shape.
  const std::span<const std::size_t> shape =
      by_chain ? std::span<const std::size_t>(two_axes) : std::span<const std::size_t>(one_axis);
  DictFiller out;
  for (std::size_t i = 0; i < width; ++i) {
    std::vector<double> values(rows);
    // Column i is strided by width. In the 3-parameter example, parameter 1 of row 5 is block[5 *
    // 3 + 1] = block[16].
    for (std::size_t row = 0; row < rows; ++row) values[row] = block[row * width + i];
    out.set(names[i], bridge::array_from_vector(std::move(values), shape));
  }
  return std::move(out).done();
}

// The training panel is written into the JSON together with the posterior, so from_json can give
// back a fit with its observations.
Result<std::string> fit_to_json(const PyDynamicGLMFit& self) {
  return forecast_result(posterior_of(self).to_json(self.observations));
}

// from_json yields the posterior and the panel as a pair. Engine errors are turned into the
// module's forecast error before they reach Python.
Result<PyDynamicGLMFit> fit_from_json(std::string json) {
  auto restored = glm::DynamicGlmPosterior::from_json(json);
  if (!restored) {
    return fail(bayesian_forecast_error(restored.error()));
  }
  return PyDynamicGLMFit(std::make_shared<const glm::DynamicGlmPosterior>(std::move(restored->first)),
                         std::move(restored->second));
}

std::uint64_t fit_groups(const PyDynamicGLMFit& self) { return posterior_of(self).groups; }
std::uint64_t fit_observed_count(const PyDynamicGLMFit& self) { return posterior_of(self).observed_count; }
std::vector<std::string> fit_param_names(const PyDynamicGLMFit& self) { return posterior_of(self).parameter_names(); }

Result<Ref> fit_get_samples(const PyDynamicGLMFit& self) { return parameter_arrays(posterior_of(self), false); }

// component defaults to 0. The number of components is read from the state vectors of the first
// draw of the first chain. An empty posterior counts as 0 components, so every index is then
// refused with the count in the message.
Result<Ref> fit_state_samples(const PyDynamicGLMFit& self, Maybe<std::uint64_t> component_arg) {
  const glm::DynamicGlmPosterior& posterior = posterior_of(self);
  const std::uint64_t component = component_arg.value_or(0);
  const std::uint64_t components =
      posterior.chains.empty() || posterior.chains[0].empty() ? 0 : posterior.chains[0][0].states.size();
  if (component >= components) {
    return fail(inference_error_text("invalid component index " + std::to_string(component) + "; this model has " +
                                     std::to_string(components) + " state component(s)"));
  }
  // The axes are (chain, draw, group, time). The draw count is the configuration's draws per
  // chain, the same value that shape() reports.
  const std::array<std::size_t, 4> shape = {posterior.chains.size(), static_cast<std::size_t>(posterior.config.draws),
                                            static_cast<std::size_t>(posterior.groups),
                                            static_cast<std::size_t>(posterior.time_count)};
  std::vector<double> values = posterior.state_samples(component);
  // The flat state vector must fill the four axes exactly. A mismatch means the posterior is
  // inconsistent, not that the caller made an error.
  if (values.size() != shape[0] * shape[1] * shape[2] * shape[3]) {
    throw bridge::InternalFailure("dynamic GLM state samples do not match the posterior's shape");
  }
  return bridge::array_from_vector(std::move(values), shape);
}

// seed defaults to 43, as the docstring shows. The exog and exposure are converted into C++ values
// before the engine runs, so the lambda reads only native values and the local posterior pointer.
Result<PyDynamicGLMForecast> fit_forecast(const PyDynamicGLMFit& self, std::uint64_t steps,
                                          std::optional<Object> exog_arg, std::optional<Object> exposure_arg,
                                          Maybe<std::uint64_t> seed) {
  const std::uint64_t forecast_seed = seed.value_or(43);
  Result<PanelInputs> inputs = panel_inputs(exog_arg, exposure_arg);
  if (!inputs) {
    return fail(std::move(inputs.error()));
  }
  const std::shared_ptr<const glm::DynamicGlmPosterior> posterior = self.glm_posterior;
  auto simulated = interruptible_engine(
      [&] { return posterior->forecast(steps, inputs->exog_ptr(), inputs->exposure_ptr(), forecast_seed); });
  // An engine error, or an interruption reported by interruptible_engine, is passed on unchanged.
  if (!simulated) {
    return fail(std::move(simulated.error()));
  }
  return PyDynamicGLMForecast{std::make_shared<const glm::DynamicGlmForecast>(std::move(*simulated))};
}

// The function builds a dict of ArviZ groups. "posterior" holds (chain, draw) arrays, and
// "observed_data" holds y shaped (group, time) with NaNs kept. It then hands the dict to the
// construction that fits the installed arviz API generation. If arviz cannot be imported, the
// Python import error is returned.
Result<Ref> fit_arviz_export(const PyDynamicGLMFit& self) {
  Result<Ref> groups = bridge::check(PyDict_New());
  if (!groups) {
    return groups;
  }
  Status stored = set_entry(groups->get(), "posterior", self.posterior());
  if (!stored) {
    return fail(std::move(stored.error()));
  }
  const glm::DynamicGlmPosterior& posterior = posterior_of(self);
  const std::array<std::size_t, 2> shape = {static_cast<std::size_t>(posterior.groups),
                                            static_cast<std::size_t>(posterior.time_count)};
  std::vector<double> observed;
  observed.reserve(shape[0] * shape[1]);
  // The panel is flattened row by row, so y[g][t] is observations[g][t]. A ragged or wrongly sized
  // panel is caught by the length check that follows.
  for (const std::vector<double>& row : self.observations) observed.insert(observed.end(), row.begin(), row.end());
  if (observed.size() != shape[0] * shape[1]) {
    throw bridge::InternalFailure("a dynamic GLM fit's observations do not match its posterior");
  }
  DictFiller observed_data;
  observed_data.set("y", bridge::array_from_vector(std::move(observed), shape));
  stored = set_entry(groups->get(), "observed_data", std::move(observed_data).done());
  if (!stored) {
    return fail(std::move(stored.error()));
  }
  // arviz is imported only here, so fits and forecasts do not need it.
  Result<Ref> arviz = bridge::check(PyImport_ImportModule("arviz"));
  if (!arviz) {
    return arviz;
  }
  Result<std::uint64_t> generation = arviz_api_generation(arviz->get());
  if (!generation) {
    return fail(std::move(generation.error()));
  }
  return arviz_from_groups_versioned(arviz->get(), *generation, std::move(*groups));
}

// ----- DynamicGLMForecast

const glm::DynamicGlmForecast& paths_of(const PyDynamicGLMForecast& self) { return *self.forecast; }

// A read-only view of one stored path set; it keeps the forecast alive, so the paths can never change
// under the array nor be changed through it.
struct PanelPathStorage final : bridge::NativeStorage {
  // The const_cast only fills the storage's data pointer; read_only is set before the array is
  // made. owner holds the forecast for as long as the array lives, so the pointer into its paths
  // stays valid.
  PanelPathStorage(std::shared_ptr<const glm::DynamicGlmForecast> keep, const glm::PanelPaths& paths)
      : owner(std::move(keep)) {
    const std::span<const double> values = paths.values();
    data = const_cast<double*>(values.data());  // exposed read-only
    bytes = values.size_bytes();
    read_only = true;
  }
  std::shared_ptr<const glm::DynamicGlmForecast> owner;
};

// (chain, draw, group, step) from the counts of the first chain, draw and group.
std::array<std::size_t, 4> panel_shape(const glm::PanelPaths& paths) {
  // A four-axis array needs every chain to have the same number of draws, so any chain whose count
  // differs from chain 0 is an internal failure. With no chains, draws is 0.
  const std::size_t chains = paths.chains();
  const std::size_t draws = chains == 0 ? 0 : paths.draws(0);
  for (std::size_t c = 0; c < chains; ++c) {
    if (paths.draws(c) != draws) {
      throw bridge::InternalFailure("forecast chains of unequal length");
    }
  }
  return {chains, draws, paths.groups(), paths.steps()};
}

Result<Ref> panel_array(const PyDynamicGLMForecast& self, const glm::PanelPaths& paths) {
  const std::array<std::size_t, 4> shape = panel_shape(paths);
  // A set with no values, such as shape (2, 0, 3, 5), is returned as a fresh empty array of that
  // shape instead of a view of the forecast.
  if (shape[0] * shape[1] * shape[2] * shape[3] == 0) {
    return bridge::array_from_vector(std::vector<double>(), shape);
  }
  return bridge::wrap_storage(std::make_unique<PanelPathStorage>(self.forecast, paths), "float64", shape,
                              sizeof(double));
}

// chains and draws are taken from the mean paths. panel_shape also checks that they are
// rectangular.
std::uint64_t forecast_chains(const PyDynamicGLMForecast& self) { return panel_shape(paths_of(self).mean)[0]; }
std::uint64_t forecast_draws(const PyDynamicGLMForecast& self) { return panel_shape(paths_of(self).mean)[1]; }
std::uint64_t forecast_groups(const PyDynamicGLMForecast& self) { return paths_of(self).mean.groups(); }
std::uint64_t forecast_steps(const PyDynamicGLMForecast& self) { return paths_of(self).mean.steps(); }

// (group, step) per-step means of each group's paths.
Result<Ref> group_means_array(const glm::PanelPaths& paths) {
  // Failures of group_means are turned into Python errors through forecast_result.
  Result<std::vector<double>> means = forecast_result(paths.group_means());
  if (!means) {
    return fail(std::move(means.error()));
  }
  const std::array<std::size_t, 2> shape = {paths.groups(), paths.steps()};
  return bridge::array_from_vector(std::move(*means), shape);
}

// (lower, upper), each (group, step), from one quantile pass over each group's pooled paths.
Result<Ref> group_interval(const glm::PanelPaths& paths, double level) {
  // interval_probabilities turns level into the two tail probabilities, or fails for a level it
  // rejects. Both bounds then come from a single quantile call per group.
  Result<std::array<double, 2>> probabilities = interval_probabilities(level);
  if (!probabilities) {
    return fail(std::move(probabilities.error()));
  }
  Result<std::vector<std::vector<double>>> rows = forecast_result(paths.group_quantiles(*probabilities));
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  // The two rows are read as lower then upper. Any other count would break the (lower, upper)
  // tuple.
  if (rows->size() != 2) {
    return fail(inference_error_text("core returned the wrong number of quantiles"));
  }
  const std::array<std::size_t, 2> shape = {paths.groups(), paths.steps()};
  std::vector<Ref> bounds;
  for (std::vector<double>& row : *rows) {
    Result<Ref> array = bridge::array_from_vector(std::move(row), shape);
    if (!array) {
      return array;
    }
    bounds.push_back(std::move(*array));
  }
  return bridge::make_tuple(std::move(bounds));
}

Result<Ref> forecast_mean(const PyDynamicGLMForecast& self) { return group_means_array(paths_of(self).mean); }
Result<Ref> forecast_observation_mean(const PyDynamicGLMForecast& self) {
  return group_means_array(paths_of(self).observation);
}
// interval summarises the observation paths and mean_interval the mean paths. Both default to a
// level of 0.95.
Result<Ref> forecast_interval(const PyDynamicGLMForecast& self, Maybe<double> level) {
  return group_interval(paths_of(self).observation, level.value_or(0.95));
}
Result<Ref> forecast_mean_interval(const PyDynamicGLMForecast& self, Maybe<double> level) {
  return group_interval(paths_of(self).mean, level.value_or(0.95));
}

std::string interval_kind(const PyDynamicGLMForecast&) { return "pointwise_equal_tailed"; }
std::string uncertainty_kind(const PyDynamicGLMForecast&) {
  return "parameter_integrated_posterior_predictive_conditional_on_fixed_scales";
}

Result<Ref> mean_samples(const PyDynamicGLMForecast& self) { return panel_array(self, paths_of(self).mean); }
Result<Ref> observation_samples(const PyDynamicGLMForecast& self) {
  return panel_array(self, paths_of(self).observation);
}
// None when the family has no such paths (every family but the hurdle).
Result<Ref> optional_panel_array(const PyDynamicGLMForecast& self, const glm::PanelPaths& paths) {
  // An empty path set becomes None rather than an array with a zero axis.
  if (paths.empty()) {
    return bridge::none();
  }
  return panel_array(self, paths);
}
Result<Ref> occurrence_samples(const PyDynamicGLMForecast& self) {
  return optional_panel_array(self, paths_of(self).occurrence);
}
Result<Ref> positive_mean_samples(const PyDynamicGLMForecast& self) {
  return optional_panel_array(self, paths_of(self).positive_mean);
}

// Sums the groups within each (chain, draw, step), so the dependence between groups in a draw is
// kept. For example, paths of shape (2, 100, 3, 5) give sums shaped (2, 100, 5). panel_shape is
// called first so unequal chains fail before any summing.
Result<Ref> aggregate_observation_samples(const PyDynamicGLMForecast& self) {
  const glm::PanelPaths& paths = paths_of(self).observation;
  const std::array<std::size_t, 4> shape = panel_shape(paths);
  // group_sums gives nothing when a sum overflows. That is reported as an inference error, not
  // returned as inf.
  std::optional<std::vector<double>> sums = paths.group_sums();
  if (!sums) {
    return fail(inference_error_text("aggregate predictive values overflowed"));
  }
  const std::array<std::size_t, 3> summed_shape = {shape[0], shape[1], shape[3]};
  return bridge::array_from_vector(std::move(*sums), summed_shape);
}

}  // namespace

// draws is the configured count per chain, not a count of stored draws.
std::pair<std::uint64_t, std::uint64_t> PyDynamicGLMFit::shape() const {
  return {glm_posterior->chains.size(), glm_posterior->config.draws};
}

// The fixed scales and the dispersion are reported as set in the configuration, since the sampler
// does not draw them.
Status PyDynamicGLMFit::add_sampler_stats(PyObject* stats) const {
  const glm::DynamicGlmConfig& config = glm_posterior->config;
  DictFiller fixed;
  fixed.put("coefficient_sd", config.coefficient_sd)
      .put("group_sd", config.group_sd)
      .put("process_sd", config.process_sd)
      .put("shared_process_sd", config.shared_process_sd)
      .put("observation_sd", config.observation_sd)
      .put("dispersion", config.dispersion);
  // The entries are added in order, and each later step runs only while every earlier one has
  // succeeded. The first failing status is the one returned.
  Status added = set_entry(stats, "likelihood_evaluations", bridge::to_python(glm_posterior->likelihood_evaluations));
  if (added) added = set_entry(stats, "likelihood_evaluations_include_warmup", bridge::py_bool(true));
  if (added) added = set_entry(stats, "fixed_parameters", std::move(fixed).done());
  if (added) added = set_entry(stats, "joint_group_draws", bridge::py_bool(true));
  return added;
}

// posterior() gives the (chain, draw) layout, while get_samples gives the flat (chain * draw)
// layout from the same block.
Result<Ref> PyDynamicGLMFit::posterior() const { return parameter_arrays(*glm_posterior, true); }

const bridge::ClassDef<PyDynamicGLMFit>& PyDynamicGLMFit::python_class() {
  using bridge::method;
  using bridge::property;
  using Members = FitMembers<PyDynamicGLMFit>;
  // The definition is built once, on first use, and shared afterwards. With no constructor, Python
  // code can get a fit only from a model's fit or from from_json.
  static const bridge::ClassDef<PyDynamicGLMFit> def{
      .name = "DynamicGLMFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&fit_to_json>("to_json", "to_json($self)\n--\n\n"),
              bridge::static_method<&fit_from_json>("from_json", "from_json(json)\n--\n\n"),
              method<&Members::samples>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
              method<&fit_get_samples>("get_samples", "get_samples($self)\n--\n\n"),
              method<&fit_state_samples>(
                  "state_samples",
                  "state_samples($self, component=0)\n--\n\n"
                  "Training state paths [chain,draw,group,time]. Component 0 is severity or\n"
                  "the count/Gaussian linear predictor; component 1 is hurdle occurrence."),
              method<&Members::diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&Members::summary>("summary", "summary($self)\n--\n\n"),
              method<&fit_forecast>("forecast", "forecast($self, steps, *, exog=None, exposure=None, seed=43)\n--\n\n"),
              method<&fit_arviz_export>("to_arviz", "to_arviz($self)\n--\n\n"),
          },
      .properties =
          {
              property<&Members::chains>("chains"),
              property<&Members::draws>("draws"),
              property<&fit_groups>("groups"),
              property<&fit_observed_count>("observed_count"),
              property<&fit_param_names>("param_names"),
              property<&Members::sampler_stats>("sampler_stats"),
          },
      .slots = {},
  };
  return def;
}

const bridge::ClassDef<PyDynamicGLMForecast>& PyDynamicGLMForecast::python_class() {
  using bridge::method;
  using bridge::property;
  // This class also has no constructor, so forecasts come only from fit.forecast or from a prior
  // prediction. Its path properties build a new read-only view on each access.
  static const bridge::ClassDef<PyDynamicGLMForecast> def{
      .name = "DynamicGLMForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&forecast_interval>("interval", "interval($self, level=0.95)\n--\n\n"),
              method<&forecast_mean_interval>("mean_interval", "mean_interval($self, level=0.95)\n--\n\n"),
          },
      .properties =
          {
              property<&forecast_chains>("chains"),
              property<&forecast_draws>("draws"),
              property<&forecast_groups>("groups"),
              property<&forecast_steps>("steps"),
              property<&forecast_mean>("mean"),
              property<&forecast_observation_mean>("observation_mean"),
              property<&interval_kind>("interval_kind"),
              property<&mean_samples>("mean_samples"),
              property<&observation_samples>("observation_samples"),
              property<&occurrence_samples>("occurrence_samples"),
              property<&positive_mean_samples>("positive_mean_samples"),
              property<&aggregate_observation_samples>(
                  "aggregate_observation_samples", "Sum groups within each aligned posterior draw, preserving dependence."),
              property<&uncertainty_kind>("uncertainty_kind"),
          },
      .slots = {},
  };
  return def;
}

}  // namespace zorvik_py
