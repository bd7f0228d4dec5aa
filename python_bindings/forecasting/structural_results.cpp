// `StructuralFit` and `StructuralForecast`: a structural posterior read as arrays, dicts, diagnostics and
// saved JSON, its forecasts, and the simulated paths of a forecast or prior prediction as arrays shaped
// (chain, draw, step) or (chain, draw, step, k).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python_bindings/forecasting/structural.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

namespace st = zorvik_core::structural;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;

namespace {

// A block of a stored forecast exposed without copying; the array keeps the forecast alive and cannot
// change it.
struct StoredBlock final : bridge::NativeStorage {
  // The shared owner keeps the forecast, and so the vector whose buffer is exposed, alive for as
  // long as this storage lives. The const_cast only fits the mutable pointer the storage record
  // holds; read_only is set so the resulting array is marked non-writable and the stored block is
  // never changed through it.
  StoredBlock(std::shared_ptr<const void> keep, const std::vector<double>& block) : owner(std::move(keep)) {
    data = const_cast<double*>(block.data());  // exposed read-only
    bytes = block.size() * sizeof(double);
    read_only = true;
  }
  // Type-erased owner: any shared object whose lifetime covers the exposed vector works, here
  // always the StructuralPaths that holds the block.
  std::shared_ptr<const void> owner;
};

// The product of the axis lengths must equal the block's length, or InternalFailure is thrown. For
// example, 2 chains by 100 draws by 12 steps needs exactly 2400 values. Zero elements take a
// freshly built empty array of the same shape, so no wrapper ever points at an empty vector's
// buffer. Otherwise the array views the block directly, with float64 elements of sizeof(double)
// bytes.
Result<Ref> stored_array(const std::shared_ptr<const st::StructuralPaths>& owner, const std::vector<double>& block,
                         std::span<const std::size_t> shape) {
  std::size_t count = 1;
  for (std::size_t length : shape) count *= length;
  if (count != block.size()) {
    throw bridge::InternalFailure("structural forecast paths do not match their shape");
  }
  if (count == 0) {
    return bridge::array_from_vector(std::vector<double>(), shape);
  }
  return bridge::wrap_storage(std::make_unique<StoredBlock>(owner, block), "float64", shape, sizeof(double));
}

// ----- StructuralFit

const st::StructuralPosterior& posterior_of(const PyStructuralFit& self) { return *self.structural_posterior; }

// D, the state dimension of the configured model, as a size_t for the shape arithmetic below.
std::size_t state_dimension(const st::StructuralPosterior& posterior) {
  return static_cast<std::size_t>(posterior.config.dimension());
}

// name -> float64 array of that parameter's draws, shaped (chain, draw) or, chain after chain, (chain * draw).
Result<Ref> parameter_arrays(const st::StructuralPosterior& posterior, bool by_chain) {
  // Each block holds one chain's samples draw after draw, with width values per draw in the order
  // of names. The draw count comes from the first chain, so an empty posterior gives zero draws.
  // Every chain must hold that many draws and width times as many samples, or InternalFailure is
  // thrown.
  const std::vector<std::string> names = posterior.parameter_names();
  const std::vector<std::vector<double>> blocks = posterior.parameter_samples();
  const std::size_t width = names.size();
  const std::size_t chains = blocks.size();
  const std::size_t draws = posterior.chains.empty() ? 0 : posterior.chains[0].size();
  for (std::size_t c = 0; c < chains; ++c) {
    if (posterior.chains[c].size() != draws || blocks[c].size() != draws * width) {
      throw bridge::InternalFailure("structural parameter samples do not match the posterior's shape");
    }
  }
  // Both shapes are locals of this frame, so the span chosen below points at live storage for
  // every array built in the loop.
  const std::array<std::size_t, 2> two_axes = {chains, draws};
  const std::array<std::size_t, 1> one_axis = {chains * draws};
  const std::span<const std::size_t> shape =
      by_chain ? std::span<const std::size_t>(two_axes) : std::span<const std::size_t>(one_axis);
  DictFiller out;
  // Column i is gathered chain after chain. With width 3, the second parameter (i = 1) of draw 2
  // sits at block[7]. The same values then take either shape.
  for (std::size_t i = 0; i < width; ++i) {
    std::vector<double> values;
    values.reserve(chains * draws);
    for (const std::vector<double>& block : blocks) {
      for (std::size_t d = 0; d < draws; ++d) values.push_back(block[d * width + i]);
    }
    out.set(names[i], bridge::array_from_vector(std::move(values), shape));
  }
  return std::move(out).done();
}

// Names and order come from the posterior itself.
std::vector<std::string> fit_param_names(const PyStructuralFit& self) { return posterior_of(self).parameter_names(); }
std::vector<std::string> fit_component_names(const PyStructuralFit& self) {
  return structural_component_names(posterior_of(self).config);
}
// "observation_variance" is appended last, so the list lines up with the last slot (index D) of
// variance_draws.
std::vector<std::string> fit_variance_names(const PyStructuralFit& self) {
  std::vector<std::string> names = posterior_of(self).config.variance_names();
  names.emplace_back("observation_variance");
  return names;
}

// [c, d, j]: the draw's innovation variance j for j < D, its observation variance at j = D.
Result<Ref> fit_variance_draws(const PyStructuralFit& self) {
  // Each draw adds its D innovation variances, then its observation variance. With D = 3, that is
  // 4 values per draw and shape (chains, draws, 4). Chains of unequal length, or a draw whose
  // variance count is not D, throw InternalFailure.
  const st::StructuralPosterior& posterior = posterior_of(self);
  const std::size_t dimension = state_dimension(posterior);
  const std::size_t chains = posterior.chains.size();
  const std::size_t draws = chains == 0 ? 0 : posterior.chains[0].size();
  std::vector<double> values;
  values.reserve(chains * draws * (dimension + 1));
  for (const auto& chain : posterior.chains) {
    if (chain.size() != draws) {
      throw bridge::InternalFailure("posterior chains of unequal length");
    }
    for (const st::StructuralDraw& draw : chain) {
      if (draw.variances.size() != dimension) {
        throw bridge::InternalFailure("a structural draw's variances do not match the state dimension");
      }
      values.insert(values.end(), draw.variances.begin(), draw.variances.end());
      values.push_back(draw.observation_variance);
    }
  }
  const std::array<std::size_t, 3> shape = {chains, draws, dimension + 1};
  return bridge::array_from_vector(std::move(values), shape);
}

// D is passed as the length each draw's terminal_state is expected to have.
Result<Ref> fit_terminal_states(const PyStructuralFit& self) {
  const st::StructuralPosterior& posterior = posterior_of(self);
  return draw_vector_array(posterior.chains, state_dimension(posterior),
                           [](const st::StructuralDraw& draw) -> const std::vector<double>& {
                             return draw.terminal_state;
                           });
}

// (chain, draw, N + 1, D): every stored history; the first draw without one refuses the whole array.
Result<Ref> fit_states(const PyStructuralFit& self) {
  // The first pass checks every draw for a stored history before anything is allocated, so a
  // posterior fitted without stored states raises without building a partial array.
  const st::StructuralPosterior& posterior = posterior_of(self);
  const std::size_t chains = posterior.chains.size();
  const std::size_t draws = chains == 0 ? 0 : posterior.chains[0].size();
  std::size_t rows = 0;
  std::size_t width = 0;
  for (const auto& chain : posterior.chains) {
    for (const st::StructuralDraw& draw : chain) {
      if (!draw.states) {
        return fail(inference_error_text("fit with store_states=True"));
      }
    }
  }
  // The shape comes from the first draw. With no draws, rows and width stay 0 and the result is an
  // empty (chains, 0, 0, 0) array.
  if (draws != 0) {
    rows = posterior.chains[0][0].states->rows;
    width = posterior.chains[0][0].states->width;
  }
  std::vector<double> values;
  values.reserve(chains * draws * rows * width);
  for (const auto& chain : posterior.chains) {
    if (chain.size() != draws) {
      throw bridge::InternalFailure("posterior chains of unequal length");
    }
    for (const st::StructuralDraw& draw : chain) {
      const st::StateHistory& history = *draw.states;
      // Every history must match the first draw's rows and width and hold rows * width values, or
      // InternalFailure is thrown.
      if (history.rows != rows || history.width != width || history.values.size() != rows * width) {
        throw bridge::InternalFailure("structural state histories of unequal shape");
      }
      values.insert(values.end(), history.values.begin(), history.values.end());
    }
  }
  const std::array<std::size_t, 4> shape = {chains, draws, rows, width};
  return bridge::array_from_vector(std::move(values), shape);
}

// The engine computes the per-draw component contributions. Its failure becomes an InferenceError
// carrying the engine's text. On success the values are moved into an array with the four counts
// the engine reports.
Result<Ref> fit_historical_components(const PyStructuralFit& self) {
  auto components = posterior_of(self).historical_components();
  if (!components) {
    return fail(inference_error(components.error()));
  }
  const std::array<std::size_t, 4> shape = {components->chains, components->draws, components->times,
                                            components->components};
  return bridge::array_from_vector(std::move(components->values), shape);
}

// Returns a new model object that holds a copy of the posterior's configuration.
PyStructuralModel fit_model(const PyStructuralFit& self) { return PyStructuralModel{posterior_of(self).config}; }

// Flat (chain * draw) arrays. posterior() uses the same builder with the (chain, draw) shape.
Result<Ref> fit_get_samples(const PyStructuralFit& self) { return parameter_arrays(posterior_of(self), false); }

// The seed defaults to 43. exog is optional. When it is given it must convert to a real matrix,
// and a conversion error is returned as is, under the name "exog".
Result<PyStructuralForecast> fit_forecast(const PyStructuralFit& self, std::uint64_t steps,
                                          std::optional<Object> exog_arg, Maybe<std::uint64_t> seed_arg) {
  const std::uint64_t seed = seed_arg.value_or(43);
  std::optional<std::vector<std::vector<double>>> exog;
  if (exog_arg) {
    Result<std::vector<std::vector<double>>> rows = real_matrix(exog_arg->object.get(), "exog");
    if (!rows) {
      return fail(std::move(rows.error()));
    }
    exog = std::move(*rows);
  }
  // A local copy of the shared pointer is captured by reference. It stays valid while the engine
  // runs inside interruptible_engine, and an engine error is passed through unchanged.
  const std::shared_ptr<const st::StructuralPosterior> posterior = self.structural_posterior;
  auto simulated = interruptible_engine([&] { return posterior->forecast(steps, exog, seed); });
  if (!simulated) {
    return fail(std::move(simulated.error()));
  }
  // The paths go into shared storage, so arrays built later can view them with StoredBlock. The
  // component names are taken from the posterior's configuration.
  return PyStructuralForecast{std::make_shared<const st::StructuralPaths>(std::move(*simulated)),
                              structural_component_names(posterior->config)};
}

// A serialisation failure becomes an InferenceError with the engine's text.
Result<std::string> fit_to_json(const PyStructuralFit& self) {
  auto text = posterior_of(self).to_json();
  if (!text) {
    return fail(inference_error(text.error()));
  }
  return std::move(*text);
}

// Parses with the engine. Bad or mismatched JSON raises InferenceError instead of producing a fit.
Result<PyStructuralFit> fit_from_json(std::string value) {
  auto posterior = st::StructuralPosterior::from_json(value);
  if (!posterior) {
    return fail(inference_error(posterior.error()));
  }
  return PyStructuralFit(std::make_shared<const st::StructuralPosterior>(std::move(*posterior)));
}

// ----- StructuralForecast

const st::StructuralPaths& paths_of(const PyStructuralForecast& self) { return *self.paths; }

std::uint64_t forecast_chains(const PyStructuralForecast& self) { return paths_of(self).chains; }
// Reported as zero when there are no chains, whatever the stored draw count.
std::uint64_t forecast_draws(const PyStructuralForecast& self) {
  const st::StructuralPaths& paths = paths_of(self);
  return paths.chains == 0 ? 0 : paths.draws;
}
// Zero whenever there are no chains or no draws.
std::uint64_t forecast_steps(const PyStructuralForecast& self) {
  const st::StructuralPaths& paths = paths_of(self);
  return paths.chains == 0 || paths.draws == 0 ? 0 : paths.steps;
}

// Three axes for scalar series; the second overload adds a last axis, which is the state dimension
// or the component count.
std::array<std::size_t, 3> path_shape(const st::StructuralPaths& paths) {
  return {paths.chains, paths.draws, paths.steps};
}
std::array<std::size_t, 4> path_shape(const st::StructuralPaths& paths, std::size_t last) {
  return {paths.chains, paths.draws, paths.steps, last};
}

// Registered under both mean_paths and mean_samples, so both names return views of the same block.
Result<Ref> forecast_means(const PyStructuralForecast& self) {
  return stored_array(self.paths, paths_of(self).mean, path_shape(paths_of(self)));
}
// Backs both observation_paths and observation_samples.
Result<Ref> forecast_observations(const PyStructuralForecast& self) {
  return stored_array(self.paths, paths_of(self).observation, path_shape(paths_of(self)));
}
Result<Ref> forecast_cumulative(const PyStructuralForecast& self) {
  return stored_array(self.paths, paths_of(self).cumulative_observation, path_shape(paths_of(self)));
}
// The last axis is the state dimension, so the shape is (chain, draw, step, D).
Result<Ref> forecast_states(const PyStructuralForecast& self) {
  const st::StructuralPaths& paths = paths_of(self);
  return stored_array(self.paths, paths.state, path_shape(paths, paths.dimension));
}
// The last axis is the number of components, in the order of component_names.
Result<Ref> forecast_components(const PyStructuralForecast& self) {
  const st::StructuralPaths& paths = paths_of(self);
  return stored_array(self.paths, paths.component, path_shape(paths, paths.components));
}
// Returns a copy of the names captured when the forecast was made.
std::vector<std::string> forecast_component_names(const PyStructuralForecast& self) { return self.component_names; }

}  // namespace

// Converts the optional degrees of freedom with to_python and stores them under "student_df". The
// status of set_entry is returned to the caller.
bridge::Status PyStructuralFit::add_sampler_stats(PyObject* stats) const {
  return set_entry(stats, "student_df", bridge::to_python(structural_posterior->config.student_df));
}

// Keyed by parameter name; each array is shaped (chain, draw).
Result<Ref> PyStructuralFit::posterior() const { return parameter_arrays(*structural_posterior, true); }

const bridge::ClassDef<PyStructuralFit>& PyStructuralFit::python_class() {
  using bridge::method;
  using bridge::property;
  using Members = FitMembers<PyStructuralFit>;
  // Built once as a function-local static, so every call returns the same definition. With no
  // constructor, fits come only from a model's fit or from from_json.
  static const bridge::ClassDef<PyStructuralFit> def{
      .name = "StructuralFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&fit_get_samples>("get_samples", "get_samples($self)\n--\n\n"),
              method<&Members::samples>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
              method<&Members::diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&Members::summary>("summary", "summary($self)\n--\n\n"),
              method<&fit_forecast>("forecast", "forecast($self, steps, *, exog=None, seed=43)\n--\n\n"),
              method<&fit_to_json>("to_json", "to_json($self)\n--\n\n"),
              bridge::static_method<&fit_from_json>("from_json", "from_json(value)\n--\n\n"),
          },
      .properties =
          {
              property<&Members::chains>("chains"),
              property<&Members::draws>("draws"),
              property<&fit_param_names>("param_names"),
              property<&fit_component_names>("component_names"),
              property<&fit_variance_names>("variance_names"),
              property<&fit_variance_draws>("variance_draws", "Variance draws, shape (chain, draw, state_dimension+1)."),
              property<&fit_terminal_states>("terminal_states"),
              property<&fit_states>("states", "Historical states include x[-1] at index zero."),
              property<&fit_historical_components>("historical_components"),
              property<&Members::sampler_stats>("sampler_stats"),
              property<&fit_model>("model"),
          },
      .slots = {},
  };
  return def;
}

const bridge::ClassDef<PyStructuralForecast>& PyStructuralForecast::python_class() {
  using bridge::property;
  // No constructor or methods: forecasts come only from a fit's forecast or from prior prediction,
  // and expose read-only properties.
  static const bridge::ClassDef<PyStructuralForecast> def{
      .name = "StructuralForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods = {},
      .properties =
          {
              property<&forecast_chains>("chains"),
              property<&forecast_draws>("draws"),
              property<&forecast_steps>("steps"),
              property<&forecast_means>("mean_paths"),
              property<&forecast_means>("mean_samples"),
              property<&forecast_observations>("observation_paths"),
              property<&forecast_observations>("observation_samples"),
              property<&forecast_cumulative>("cumulative_observation_paths"),
              property<&forecast_states>("state_paths"),
              property<&forecast_components>("component_paths"),
              property<&forecast_component_names>("component_names"),
              property<&posterior_predictive_kind<PyStructuralForecast>>("uncertainty_kind"),
          },
      .slots = {},
  };
  return def;
}

}  // namespace zorvik_py
