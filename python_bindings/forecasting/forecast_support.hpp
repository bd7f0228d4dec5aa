// What every forecasting class of the Python layer shares: array arguments read under a rank rule, engine
// errors turned into the module's exceptions with the engine's own text, quantiles and intervals of
// simulated paths, the fit reporting interface (summary, diagnostics, ArviZ export), the members the family
// fit and forecast classes bind alike, and the builders that lay per-chain draws and forecast paths out as
// NumPy arrays shaped (chain, draw, ...).
//
// Everything here runs with the interpreter lock held, but for the engine work that interruptible_engine runs.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_core::bayesian_forecast {
struct InverseGammaPrior;
}  // namespace zorvik_core::bayesian_forecast

namespace zorvik_py {

using zorvik_core::forecast_common::BayesianForecastError;
using zorvik_core::forecast_common::ForecastQuantile;
using zorvik_core::forecast_common::PathArray;

// ----- Array input --------------------------------------------------------------------------------
//
// Each converter reads the value with real_numbers (which names `subject` in its messages) and then
// requires the number of axes: a value of another rank fails with ValueError
// "{subject} must be {one,two,three}-dimensional; got {} dimension(s)". The one exception is an empty
// one-dimensional value (an empty list), which is accepted as an empty matrix or cube (every axis 0).
// NaN and infinities pass; the caller decides what they mean.

// Values in C order with exactly `rank` axes (rank 1, 2 or 3).
bridge::Result<bridge::NdArray<double>> real_array(PyObject* value, std::string_view subject, std::size_t rank);
bridge::Result<std::vector<double>> real_vector(PyObject* value, std::string_view subject);
// Rows along axis 0; every row has the column count (rows may be empty, there may be no rows).
bridge::Result<std::vector<std::vector<double>>> real_matrix(PyObject* value, std::string_view subject);
// Slabs along axis 0, each as its rows.
bridge::Result<std::vector<std::vector<std::vector<double>>>> real_cube(PyObject* value, std::string_view subject);

// ----- Engine errors ------------------------------------------------------------------------------
//
// Each converter builds the pending exception (deferred: no Python object until it is raised) whose only
// argument is the engine error's display text, exactly.

// The display text of an engine error: its to_string(), or its message() for error types that render
// through that.
template <class E>
std::string display_text(const E& error) {
  if constexpr (requires { { error.to_string() } -> std::convertible_to<std::string>; }) {
    return error.to_string();
  } else {
    static_assert(requires { { error.message() } -> std::convertible_to<std::string>; },
                  "an engine error renders its display text through to_string() or message()");
    return error.message();
  }
}

// StateSpaceError: the user's state-space model description is invalid.
bridge::Error state_space_error_text(std::string display);
// InferenceError: work that ran on the engine failed.
bridge::Error inference_error_text(std::string display);

template <class E>
bridge::Error state_space_error(const E& error) {
  return state_space_error_text(display_text(error));
}
// InferenceError with the display text of any engine error (used with state-space errors of work that
// runs on the state-space engine).
template <class E>
bridge::Error inference_error(const E& error) {
  return inference_error_text(display_text(error));
}
// InferenceError with the display text of a forecasting-family error.
bridge::Error bayesian_forecast_error(const BayesianForecastError& error);

// An engine result with its forecasting-family error converted.
template <class T>
bridge::Result<T> forecast_result(std::expected<T, BayesianForecastError> result) {
  if (!result) {
    return bridge::fail(bayesian_forecast_error(result.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs engine work returning std::expected through bridge::interruptible (the lock released, Ctrl-C
// honoured): the work's value, the interruption, or InferenceError with the engine error's display text.
template <class Work>
auto interruptible_engine(Work&& work) -> bridge::Result<typename std::invoke_result_t<Work&>::value_type> {
  auto run = bridge::interruptible(std::forward<Work>(work));
  if (!run) {
    return bridge::fail(std::move(run.error()));
  }
  if (!*run) {
    return bridge::fail(inference_error(run->error()));
  }
  return std::move(**run);
}

// ----- Quantiles and intervals --------------------------------------------------------------------

// One quantity's quantile operation of a forecast: the probabilities in, one ForecastQuantile per
// probability out, in order (for example [&](auto p) { return forecast.observation_quantiles(p); }).
using QuantileRows = std::expected<std::vector<ForecastQuantile>, BayesianForecastError>;
using QuantileOperation = std::function<QuantileRows(std::span<const double>)>;

// ValueError "probability must be finite and between zero and one" unless 0 <= p <= 1 (-0.0 passes).
bridge::Status check_probability(double probability);
// The probabilities (1 - level) * 0.5 and (level + 1) * 0.5 of an equal-tailed interval, or ValueError
// "level must be finite and strictly between 0 and 1".
bridge::Result<std::array<double, 2>> interval_probabilities(double level);

// One probability: a 1-D float64 array over the steps, wrapping the engine's row without copying.
bridge::Result<bridge::Ref> quantile_array(const QuantileOperation& quantity, double probability);
// A level: the tuple (lower, upper) of two 1-D float64 arrays, from one engine call.
bridge::Result<bridge::Ref> quantile_interval(const QuantileOperation& quantity, double level);
// N probabilities, each checked in order, asked in one call: N rows as plain values.
bridge::Result<std::vector<std::vector<double>>> quantile_values(std::span<const double> probabilities,
                                                                 const QuantileOperation& quantity);
// The tuple (lower, upper) of two 1-D float64 arrays taking over the rows.
bridge::Result<bridge::Ref> interval_arrays(std::vector<double> lower, std::vector<double> upper);

// A 1-D float64 array taking over the values (no copy).
bridge::Result<bridge::Ref> vector_array(std::vector<double> values);

// ----- Per-path summaries of a family forecast class ------------------------------------------------

// A family forecast class holds its engine forecast in `forecast`; these bind one of the engine's per-path
// members (`level_means`, `observation_quantiles`, ...) as the class's property or method, so a class names
// each path once in its member table instead of writing a wrapper per path.

// The per-step means of one path: a new 1-D float64 array, or the family's error converted.
template <auto Means, class Self>
bridge::Result<bridge::Ref> path_mean(const Self& self) {
  bridge::Result<std::vector<double>> values = forecast_result(((*self.forecast).*Means)());
  if (!values) {
    return bridge::fail(std::move(values.error()));
  }
  return vector_array(std::move(*values));
}

// The quantile of one path at one probability (quantile_array).
template <auto Quantiles, class Self>
bridge::Result<bridge::Ref> path_quantile(const Self& self, double probability) {
  const auto& forecast = *self.forecast;
  return quantile_array([&forecast](std::span<const double> p) { return (forecast.*Quantiles)(p); }, probability);
}

// The equal-tailed interval of one path at a level, 0.95 when not given (quantile_interval).
template <auto Quantiles, class Self>
bridge::Result<bridge::Ref> path_interval(const Self& self, bridge::Maybe<double> level) {
  const auto& forecast = *self.forecast;
  return quantile_interval([&forecast](std::span<const double> p) { return (forecast.*Quantiles)(p); },
                           level.value_or(0.95));
}

// `uncertainty_kind` and `interval_kind` of the forecasts simulated from a posterior.
template <class Self>
const char* posterior_predictive_kind(const Self&) {
  return "parameter_integrated_posterior_predictive";
}
template <class Self>
const char* equal_tailed_kind(const Self&) {
  return "pointwise_equal_tailed";
}

// The shape members of a family forecast class whose engine forecast keeps `observation_paths` and a
// `horizon()`.
template <class Forecast>
struct PathForecastMembers {
  static std::uint64_t chains(const Forecast& self) { return self.forecast->observation_paths.chains(); }
  // Draws of the first chain; 0 without chains.
  static std::uint64_t draws(const Forecast& self) {
    const PathArray& paths = self.forecast->observation_paths;
    return paths.chains() == 0 ? 0 : paths.draws(0);
  }
  static std::uint64_t steps(const Forecast& self) { return self.forecast->horizon(); }
  // "{class name}(chains={}, draws={}, steps={})".
  static std::string repr(const Forecast& self) {
    return Forecast::python_class().name + "(chains=" + std::to_string(chains(self)) +
           ", draws=" + std::to_string(draws(self)) + ", steps=" + std::to_string(steps(self)) + ")";
  }
  // The class's properties: chains, draws and steps, its own, then interval_kind and uncertainty_kind.
  static std::vector<bridge::PropertyEntry> properties(std::initializer_list<bridge::PropertyEntry> own) {
    std::vector<bridge::PropertyEntry> entries{bridge::property<&chains>("chains"), bridge::property<&draws>("draws"),
                                               bridge::property<&steps>("steps")};
    entries.insert(entries.end(), own);
    entries.push_back(bridge::property<&equal_tailed_kind<Forecast>>("interval_kind"));
    entries.push_back(bridge::property<&posterior_predictive_kind<Forecast>>("uncertainty_kind"));
    return entries;
  }
};

// `_empirical_quantiles(draws, probabilities)`.
const bridge::FunctionDef& empirical_quantiles_function();

// ----- Fit reporting ------------------------------------------------------------------------------

// A fitted forecasting-family posterior as the reporting operations and the batch classes see it.
class ForecastFit {
 public:
  virtual ~ForecastFit() = default;

  // The "sampler" entry of the fit's sampler_stats, e.g. "conjugate Gibbs/FFBS".
  virtual std::string sampler() const = 0;
  // The "diagnostic_coverage" entry: which parameters the diagnostics cover.
  virtual std::string coverage() const = 0;
  // The diagnostics of the retained draws, recomputed on every call.
  virtual zorvik_core::diagnostics::DiagnosticsReport report() const = 0;
  // (chains, draws of the first chain); (0, 0) without chains.
  virtual std::pair<std::uint64_t, std::uint64_t> shape() const = 0;
  // A new dict: parameter name -> float64 array (chain, draw) or (chain, draw, k).
  virtual bridge::Result<bridge::Ref> posterior() const = 0;
  // The sampler line of the summary table.
  virtual std::string summary_line() const {
    return "Sampler: " + sampler() + "; acceptance and divergences unavailable";
  }
  // Adds the fit's own entries to its sampler_stats dict after the common ones (set_entry); none by default.
  virtual bridge::Status add_sampler_stats(PyObject* /*stats*/) const { return {}; }

 protected:
  ForecastFit() = default;
  ForecastFit(const ForecastFit&) = default;
  ForecastFit(ForecastFit&&) = default;
  ForecastFit& operator=(const ForecastFit&) = default;
  ForecastFit& operator=(ForecastFit&&) = default;
};

// `summary()`: the diagnostics table with the fit's sampler line.
std::string fit_summary(const ForecastFit& fit);
// `diagnostics()`: one dict per parameter.
bridge::Result<bridge::Ref> fit_diagnostics(const ForecastFit& fit);
// `sampler_stats`: the common dict filled with the fit's sampler, shape and coverage, then its own entries.
bridge::Result<bridge::Ref> fit_sampler_stats(const ForecastFit& fit);
// Sets `key` of a dict made elsewhere to `value`: the failure of either, or nothing.
bridge::Status set_entry(PyObject* dict, const char* key, bridge::Result<bridge::Ref> value);
// `to_arviz()`: the posterior group and the observed data variable "y" (a copy of `observed`, NaN kept).
bridge::Result<bridge::Ref> fit_to_arviz(const ForecastFit& fit, std::span<const double> observed);

// The sampling schedule of one fit, as the family `fit` methods take it.
struct FitSchedule {
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 500;
  std::uint64_t thin = 1;
  std::uint64_t seed = 42;

  // The schedule of a `fit` call: each value given, or its default.
  static FitSchedule given(bridge::Maybe<std::uint64_t> chains, bridge::Maybe<std::uint64_t> draws,
                           bridge::Maybe<std::uint64_t> warmup, bridge::Maybe<std::uint64_t> thin,
                           bridge::Maybe<std::uint64_t> seed) {
    const FitSchedule defaults;
    return {chains.value_or(defaults.chains), draws.value_or(defaults.draws), warmup.value_or(defaults.warmup),
            thin.value_or(defaults.thin), seed.value_or(defaults.seed)};
  }

  // Writes the schedule into an engine configuration with the same five fields.
  template <class Config>
  void apply_to(Config& config) const {
    config.chains = chains;
    config.warmup = warmup;
    config.draws = draws;
    config.thin = thin;
    config.seed = seed;
  }
};

// The number of entries of a series that are not NaN (the fits' `observed_count`).
std::uint64_t count_observed(const std::vector<double>& series);

// (chains, draws of the first chain) of per-chain draw lists; (0, 0) without chains.
template <class Chains>
std::pair<std::uint64_t, std::uint64_t> chains_shape(const Chains& chains) {
  const std::size_t count = std::size(chains);
  return {count, count == 0 ? 0 : std::size(chains[0])};
}

// `forecast(steps, seed=43)` of a fit whose posterior (the member `Posterior`, a shared pointer) simulates
// with forecast(steps, seed): the forecast class holding the simulated paths. The engine runs with the lock
// released.
template <class Forecast, auto Posterior, class Fit>
bridge::Result<Forecast> posterior_forecast(const Fit& self, std::uint64_t steps, bridge::Maybe<std::uint64_t> seed) {
  const std::uint64_t forecast_seed = seed.value_or(43);
  const auto& posterior = *(self.*Posterior);
  auto simulated = interruptible_engine([&] { return posterior.forecast(steps, forecast_seed); });
  if (!simulated) {
    return bridge::fail(std::move(simulated.error()));
  }
  using Paths = typename decltype(Forecast::forecast)::element_type;
  return Forecast{std::make_shared<Paths>(std::move(*simulated))};
}

// The members the family fit classes bind alike, for a `Fit` deriving from ForecastFit. Those reading
// `observations` (the training series, NaN kept) or `config` (the engine configuration with the fit's
// schedule) serve the classes that keep them.
template <class Fit>
struct FitMembers {
  static std::uint64_t chains(const Fit& self) { return self.shape().first; }
  static std::uint64_t draws(const Fit& self) { return self.shape().second; }
  static std::uint64_t warmup(const Fit& self) { return self.config.warmup; }
  static std::uint64_t thin(const Fit& self) { return self.config.thin; }
  static std::uint64_t time_count(const Fit& self) { return self.observations.size(); }
  static std::uint64_t observed_count(const Fit& self) { return count_observed(self.observations); }
  static std::string summary(const Fit& self) { return fit_summary(self); }
  static bridge::Result<bridge::Ref> diagnostics(const Fit& self) { return fit_diagnostics(self); }
  static bridge::Result<bridge::Ref> sampler_stats(const Fit& self) { return fit_sampler_stats(self); }
  static bridge::Result<bridge::Ref> samples(const Fit& self) { return self.posterior(); }
  static bridge::Result<bridge::Ref> to_arviz(const Fit& self) { return fit_to_arviz(self, self.observations); }
  // "{class name}(chains={}, draws={}, time_count={}, observed_count={})".
  static std::string repr(const Fit& self) {
    const auto [chain_count, draw_count] = self.shape();
    return Fit::python_class().name + "(chains=" + std::to_string(chain_count) +
           ", draws=" + std::to_string(draw_count) + ", time_count=" + std::to_string(time_count(self)) +
           ", observed_count=" + std::to_string(observed_count(self)) + ")";
  }

  // `forecast(steps, seed=43)`: posterior_forecast into `Forecast` from the posterior member `Posterior`.
  template <class Forecast, auto Posterior>
  static bridge::MethodEntry forecast_method() {
    return bridge::method<&posterior_forecast<Forecast, Posterior, Fit>>("forecast",
                                                                         "forecast($self, steps, seed=43)\n--\n\n");
  }
  // The methods of a family fit in this order: `summary` (documented with the diagnostics it reports),
  // `diagnostics`, the posterior dict under `samples_name`, `forecast` (forecast_method), then `to_arviz`
  // with the class's own docstring.
  template <class Forecast, auto Posterior>
  static std::vector<bridge::MethodEntry> methods(const char* samples_name, const char* to_arviz_doc) {
    const std::string samples_doc = std::string(samples_name) + "($self)\n--\n\n";
    return {bridge::method<&summary>(
                "summary", "summary($self)\n--\n\nRank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs."),
            bridge::method<&diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
            bridge::method<&samples>(samples_name, samples_doc.c_str()),
            forecast_method<Forecast, Posterior>(),
            bridge::method<&to_arviz>("to_arviz", to_arviz_doc)};
  }
  // The properties of a fit keeping `observations` and `config`: chains, draws, warmup, thin, time_count,
  // observed_count and sampler_stats, then its own.
  static std::vector<bridge::PropertyEntry> properties(std::initializer_list<bridge::PropertyEntry> own = {}) {
    std::vector<bridge::PropertyEntry> entries{
        bridge::property<&chains>("chains"),
        bridge::property<&draws>("draws"),
        bridge::property<&warmup>("warmup"),
        bridge::property<&thin>("thin"),
        bridge::property<&time_count>("time_count"),
        bridge::property<&observed_count>("observed_count"),
        bridge::property<&sampler_stats>("sampler_stats"),
    };
    entries.insert(entries.end(), own);
    return entries;
  }
};

// ----- Posterior and path arrays ------------------------------------------------------------------

namespace detail {
// Chains of equal length are an invariant of every engine posterior; a break of it is a bug.
void require_equal_chains(std::span<const std::size_t> lengths);

// (chains, draws) of per-chain lists that all hold the same number of draws.
template <class Chains>
std::array<std::size_t, 2> equal_chains_shape(const Chains& chains) {
  const std::size_t c_count = std::size(chains);
  const std::size_t d_count = c_count == 0 ? 0 : std::size(chains[0]);
  std::vector<std::size_t> lengths;
  lengths.reserve(c_count);
  for (const auto& chain : chains) lengths.push_back(std::size(chain));
  require_equal_chains(lengths);
  return {c_count, d_count};
}
}  // namespace detail

// float64 (chain, draw): element (c, d) = select(chains[c][d]). `chains` is a list of per-chain lists.
template <class Chains, class Selector>
bridge::Result<bridge::Ref> draw_array(const Chains& chains, Selector&& select) {
  const auto [c_count, d_count] = detail::equal_chains_shape(chains);
  std::vector<double> values;
  values.reserve(c_count * d_count);
  for (const auto& chain : chains) {
    for (const auto& draw : chain) values.push_back(static_cast<double>(select(draw)));
  }
  const std::size_t shape[] = {c_count, d_count};
  return bridge::array_from_vector(std::move(values), shape);
}

// float64 (chain, draw, k): element (c, d, j) = select(chains[c][d])[j]; the selection holds at least k
// values.
template <class Chains, class Selector>
bridge::Result<bridge::Ref> draw_vector_array(const Chains& chains, std::size_t k, Selector&& select) {
  const auto [c_count, d_count] = detail::equal_chains_shape(chains);
  std::vector<double> values;
  values.reserve(c_count * d_count * k);
  for (const auto& chain : chains) {
    for (const auto& draw : chain) {
      const auto& selected = select(draw);
      if (std::size(selected) < k) {
        throw bridge::InternalFailure("a posterior draw holds fewer values than its array's last axis");
      }
      for (std::size_t j = 0; j < k; ++j) values.push_back(static_cast<double>(selected[j]));
    }
  }
  const std::size_t shape[] = {c_count, d_count, k};
  return bridge::array_from_vector(std::move(values), shape);
}

// float64 (chain, draw, step) over stored paths without copying: a read-only view of the block that
// keeps `owner` (the record holding `paths`) alive, so the stored paths can never be changed from Python.
bridge::Result<bridge::Ref> path_array(std::shared_ptr<const void> owner, const PathArray& paths);
// float64 (chain, draw, step) taking over a block made for this call (no copy; writable).
bridge::Result<bridge::Ref> path_array(PathArray paths);

// A family forecast class's stored path set `Paths` (level_paths, ...) as path_array views it.
template <auto Paths, class Self>
bridge::Result<bridge::Ref> path_samples(const Self& self) {
  return path_array(self.forecast, (*self.forecast).*Paths);
}

// ----- InverseGammaPrior --------------------------------------------------------------------------

// The Python `InverseGammaPrior`: shape and scale, both finite and strictly positive.
struct PyInverseGammaPrior {
  double shape = 1.0;
  double scale = 1.0;
  // The engine's prior with the same shape and scale, and back.
  zorvik_core::bayesian_forecast::InverseGammaPrior engine() const;
  static PyInverseGammaPrior of(const zorvik_core::bayesian_forecast::InverseGammaPrior& prior);
  // The prior, or InferenceError "invalid configuration: inverse-gamma {shape,scale} must be finite and
  // strictly positive" (shape tested first).
  static bridge::Result<PyInverseGammaPrior> create(double shape, double scale);
  static const bridge::ClassDef<PyInverseGammaPrior>& python_class();
};

// "({shape}, {scale})", as the model reprs show a prior.
std::string prior_text(const zorvik_core::bayesian_forecast::InverseGammaPrior& prior);

// Adds `_empirical_quantiles`, then `InverseGammaPrior`.
bridge::Status register_forecast_support(bridge::Module& module);

}  // namespace zorvik_py
