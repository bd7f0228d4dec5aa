/*
 * Gives Python the Bayesian seasonal local-level model, its fit and its forecast. The constructor
 * copies the three inverse-gamma priors and reads optional initial effects. It then test-builds
 * the state-space model with each prior's mode as the variance, so bad settings are refused when
 * the object is made, not at fit time. `fit` is an instance of the shared `base_model_fit`
 * template, which uses `engine_config`. The fit exposes its variance and terminal-state draws as a
 * dictionary of per-draw arrays. The forecast class binds quantile, interval, sample and mean
 * accessors over the simulated paths. `register_seasonal` adds the three classes in order and
 * stops at the first failure.
 */
#include "python_bindings/forecasting/seasonal.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/forecast/forecast_error.hpp"
#include "core/state_space/state_space_model.hpp"
#include "platform/arith/checked.hpp"
#include "platform/text/number_text.hpp"
#include "python_bindings/forecasting/regression.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/forecasting/forecast_batch.hpp"

namespace zorvik_py {

namespace bs = zorvik_core::bayesian_seasonal;
namespace ss = zorvik_core::state_space;
namespace fc = zorvik_core::forecast_common;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;

namespace {

using zorvik_platform::text::format_shortest;

// The variance an inverse-gamma prior makes most likely, scale / (shape + 1).
double prior_mode(const zorvik_core::bayesian_forecast::InverseGammaPrior& prior) {
  // For example, shape 2 and scale 3 give a mode of 3 / 3 = 1.0.
  return prior.scale / (prior.shape + 1.0);
}

// The fields are in the order `build_seasonal` passes them to the builder.
struct SeasonalSettings {
  std::uint64_t period;
  // Borrowed. The vector must outlive the `build_seasonal` call that reads it.
  const std::vector<double>* effects;  // null: `period` zeros
  double level_variance;
  double seasonal_variance;
  double observation_variance;
  double initial_level;
  double initial_level_variance;
  double initial_seasonal_variance;
};

// The seasonal state-space model of the settings. Without a given cycle, a period whose period x period
// matrices exceed the value limit is refused by the builder's own size rule without its `period` zeros
// ever being made: the checks the builder runs before the size (the variances; a zero cycle passes the
// cycle checks) are put to a two-period stand-in, then the size is refused.
ss::Result<ss::LinearGaussianStateSpace> build_seasonal(const SeasonalSettings& s) {
  // For example, period 5000 needs 25,000,000 cells per matrix. A product that does not fit in 64
  // bits leaves `cells` empty and counts as oversized.
  const std::optional<std::uint64_t> cells = zorvik_platform::arith::checked_mul(s.period, s.period);
  const bool oversized = !cells || *cells > fc::MAX_MATERIALIZED_VALUES;
  // This branch is taken only without given effects and with a period the builder would otherwise
  // accept as a cycle length. A given cycle always goes to the builder.
  if (s.effects == nullptr && s.period >= 2 && oversized) {
    auto stand_in = ss::LinearGaussianStateSpace::seasonal_local_level(
        2, {0.0, 0.0}, s.level_variance, s.seasonal_variance, 1.0, 0.0, s.initial_level_variance,
        s.initial_seasonal_variance);
    if (!stand_in && stand_in.error().kind == ss::StateSpaceError::Kind::InvalidVariance) {
      return std::unexpected(stand_in.error());
    }
    // `Exceeds` carries the actual cell count. `Overflow` carries 0 because the product could not
    // be formed.
    const fc::AllocationLimitError limit =
        cells ? fc::AllocationLimitError{fc::AllocationLimitError::Kind::Exceeds, *cells,
                                         "seasonal state-space matrices", fc::MAX_MATERIALIZED_VALUES}
              : fc::AllocationLimitError{fc::AllocationLimitError::Kind::Overflow, 0, "seasonal state-space matrices",
                                         fc::MAX_MATERIALIZED_VALUES};
    return std::unexpected(ss::StateSpaceError::from_allocation_limit(limit));
  }
  // A given cycle is copied. Otherwise `period` zeros are made, or an empty cycle when the period
  // is below 2, leaving that period to the builder's own checks.
  std::vector<double> cycle =
      s.effects != nullptr ? *s.effects : std::vector<double>(s.period >= 2 && !oversized ? s.period : 0, 0.0);
  return ss::LinearGaussianStateSpace::seasonal_local_level(s.period, std::move(cycle), s.level_variance,
                                                            s.seasonal_variance, s.observation_variance,
                                                            s.initial_level, s.initial_level_variance,
                                                            s.initial_seasonal_variance);
}

// ----- BayesianSeasonalLocalLevel

Result<PyBayesianSeasonalLocalLevel> model_new(std::uint64_t period, Shared<PyInverseGammaPrior> level_variance_prior,
                                               Shared<PyInverseGammaPrior> seasonal_variance_prior,
                                               Shared<PyInverseGammaPrior> observation_variance_prior,
                                               Maybe<double> initial_level, std::optional<Object> effects_arg,
                                               Maybe<double> initial_level_variance,
                                               Maybe<double> initial_seasonal_variance) {
  PyBayesianSeasonalLocalLevel model;
  model.period = period;
  // Each prior is copied out of its shared Python object. Later changes to that object do not
  // reach the model.
  model.level_variance_prior = level_variance_prior->engine();
  model.seasonal_variance_prior = seasonal_variance_prior->engine();
  model.observation_variance_prior = observation_variance_prior->engine();
  // The defaults are level 0.0, level variance 100.0 and seasonal variance 10.0, matching the
  // documented signature.
  model.initial_level = initial_level.value_or(0.0);
  model.initial_level_variance = initial_level_variance.value_or(100.0);
  model.initial_seasonal_variance = initial_seasonal_variance.value_or(10.0);
  std::optional<std::vector<double>> effects;
  // Effects are read only when the argument was passed. Without them, `build_seasonal` gets a null
  // pointer and makes its own zeros.
  if (effects_arg) {
    Result<std::vector<double>> given = real_vector(effects_arg->object.get(), "initial_seasonal_effects");
    if (!given) {
      return fail(std::move(given.error()));
    }
    effects = std::move(*given);
  }
  // The built model is used only to check the settings and is discarded. The three variances are
  // the prior modes.
  auto built = build_seasonal({period, effects ? &*effects : nullptr, prior_mode(model.level_variance_prior),
                               prior_mode(model.seasonal_variance_prior), prior_mode(model.observation_variance_prior),
                               model.initial_level, model.initial_level_variance, model.initial_seasonal_variance});
  if (!built) {
    return fail(inference_error(built.error()));
  }
  // The period is within the size limit now, so the default cycle is small.
  model.initial_seasonal_effects = effects ? std::move(*effects) : std::vector<double>(period, 0.0);
  return model;
}

std::uint64_t model_period(const PyBayesianSeasonalLocalLevel& self) { return self.period; }
Result<Ref> model_effects(const PyBayesianSeasonalLocalLevel& self) {
  return vector_array(self.initial_seasonal_effects);
}
std::string model_repr(const PyBayesianSeasonalLocalLevel& self) {
  // `format_shortest` prints the initial level in its shortest form.
  return "BayesianSeasonalLocalLevel(period=" + std::to_string(self.period) +
         ", initial_level=" + format_shortest(self.initial_level) + ")";
}

// `from_seasonal` is the conversion used when `exog` sends the fit to the regression family on a
// seasonal base.
constexpr auto model_fit = &base_model_fit<PyBayesianSeasonalLocalLevelFit, &bs::fit_bayesian_seasonal_local_level,
                                           &zorvik_core::bayesian_regression::RegressionConfig::from_seasonal,
                                           PyBayesianSeasonalLocalLevel>;

// ----- BayesianSeasonalLocalLevelFit

using Fit = PyBayesianSeasonalLocalLevelFit;

// Read from the posterior, not the config.
std::uint64_t fit_period(const Fit& self) { return self.seasonal_posterior->period; }

std::string fit_repr(const Fit& self) {
  // `shape()` gives (chains, draws) from the posterior chains.
  const auto [chains, draws] = self.shape();
  return "BayesianSeasonalLocalLevelFit(period=" + std::to_string(fit_period(self)) +
         ", chains=" + std::to_string(chains) + ", draws=" + std::to_string(draws) +
         ", time_count=" + std::to_string(self.observations.size()) +
         ", observed_count=" + std::to_string(count_observed(self.observations)) + ")";
}

// ----- BayesianSeasonalForecast

using Forecast = PyBayesianSeasonalForecast;
using ForecastPaths = bs::SeasonalPosteriorPredictiveForecast;

}  // namespace

// Every model field is copied first. `apply_to` runs last, so any config field it sets overrides
// the copies above.
bs::SeasonalLocalLevelConfig PyBayesianSeasonalLocalLevel::engine_config(const FitSchedule& schedule) const {
  bs::SeasonalLocalLevelConfig config;
  config.period = period;
  config.initial_level = initial_level;
  config.initial_seasonal_effects = initial_seasonal_effects;
  config.initial_level_variance = initial_level_variance;
  config.initial_seasonal_variance = initial_seasonal_variance;
  config.level_variance_prior = level_variance_prior;
  config.seasonal_variance_prior = seasonal_variance_prior;
  config.observation_variance_prior = observation_variance_prior;
  schedule.apply_to(config);
  return config;
}

// Each entry is a per-draw array built by `draw_array` from the posterior chains. The standard
// deviations are square roots of the drawn variances.
Result<Ref> PyBayesianSeasonalLocalLevelFit::posterior() const {
  using Draw = bs::SeasonalLocalLevelPosteriorDraw;
  const auto& chains = seasonal_posterior->chains;
  DictFiller out;
  out.set("level_variance", draw_array(chains, [](const Draw& d) { return d.level_variance; }))
      .set("seasonal_variance", draw_array(chains, [](const Draw& d) { return d.seasonal_variance; }))
      .set("observation_variance", draw_array(chains, [](const Draw& d) { return d.observation_variance; }))
      .set("level_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.level_variance); }))
      .set("seasonal_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.seasonal_variance); }))
      .set("observation_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.observation_variance); }))
      .set("terminal_level", draw_array(chains, [](const Draw& d) { return d.terminal_state.at(0); }))
      .set("terminal_seasonal", draw_array(chains, [](const Draw& d) { return d.terminal_state.at(1); }));
  // `done()` consumes the filler, so it is moved here.
  return std::move(out).done();
}

// Built once. `fit` and the batch fit method are the only methods, with `period` and the initial
// effects as read-only properties.
const bridge::ClassDef<PyBayesianSeasonalLocalLevel>& PyBayesianSeasonalLocalLevel::python_class() {
  using bridge::property;
  static const bridge::ClassDef<PyBayesianSeasonalLocalLevel> def{
      .name = "BayesianSeasonalLocalLevel",
      .doc = "BayesianSeasonalLocalLevel(period, level_variance_prior, seasonal_variance_prior, "
             "observation_variance_prior, initial_level=0.0, initial_seasonal_effects=None, "
             "initial_level_variance=100.0, initial_seasonal_variance=10.0)\n--\n\n"
             "Bayesian structural seasonal local-level model using conjugate Gibbs/FFBS.",
      .constructor = bridge::constructor<&model_new>(),
      .methods = {bridge::method<model_fit>("fit",
                                            "fit($self, observations, chains=4, draws=1000, warmup=500, thin=1, "
                                            "seed=42, *, exog=None, coefficient_prior=None)\n--\n\n"),
                  seasonal_fit_batch_method()},
      .properties =
          {
              property<&model_period>("period"),
              property<&model_effects>("initial_seasonal_effects"),
          },
      .slots = {bridge::repr<&model_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianSeasonalLocalLevelFit>& PyBayesianSeasonalLocalLevelFit::python_class() {
  using Members = FitMembers<Fit>;
  // `FitMembers` supplies the methods and properties shared by forecast fits. This class adds only
  // `period` and its own repr.
  static const bridge::ClassDef<PyBayesianSeasonalLocalLevelFit> def{
      .name = "BayesianSeasonalLocalLevelFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods = Members::methods<PyBayesianSeasonalForecast, &Fit::seasonal_posterior>("get_samples_2d",
                                                                                        "to_arviz($self)\n--\n\n"),
      .properties = Members::properties({bridge::property<&fit_period>("period")}),
      .slots = {bridge::repr<&fit_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianSeasonalForecast>& PyBayesianSeasonalForecast::python_class() {
  using bridge::method;
  using bridge::property;
  using Members = PathForecastMembers<Forecast>;
  // Each interval method reuses the matching quantile accessor, so `interval` and
  // `observation_quantile` read the same observation paths.
  static const bridge::ClassDef<PyBayesianSeasonalForecast> def{
      .name = "BayesianSeasonalForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&path_quantile<&ForecastPaths::level_quantiles, Forecast>>(
                  "level_quantile", "level_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::seasonal_quantiles, Forecast>>(
                  "seasonal_quantile", "seasonal_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::observation_quantiles, Forecast>>(
                  "observation_quantile", "observation_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::cumulative_observation_quantiles, Forecast>>(
                  "cumulative_observation_quantile", "cumulative_observation_quantile($self, probability)\n--\n\n"),
              method<&path_interval<&ForecastPaths::observation_quantiles, Forecast>>(
                  "interval", "interval($self, level=0.95)\n--\n\n"),
              method<&path_interval<&ForecastPaths::cumulative_observation_quantiles, Forecast>>(
                  "cumulative_interval", "cumulative_interval($self, level=0.95)\n--\n\n"),
          },
      .properties = Members::properties({
          property<&path_samples<&ForecastPaths::level_paths, Forecast>>("level_samples"),
          property<&path_samples<&ForecastPaths::seasonal_paths, Forecast>>("seasonal_samples"),
          property<&path_samples<&ForecastPaths::observation_paths, Forecast>>("observation_samples"),
          property<&path_samples<&ForecastPaths::cumulative_observation_paths, Forecast>>(
              "cumulative_observation_samples"),
          property<&path_mean<&ForecastPaths::level_means, Forecast>>("level_mean"),
          property<&path_mean<&ForecastPaths::seasonal_means, Forecast>>("seasonal_mean"),
          property<&path_mean<&ForecastPaths::observation_means, Forecast>>("observation_mean"),
          property<&path_mean<&ForecastPaths::cumulative_observation_means, Forecast>>(
              "cumulative_observation_mean"),
      }),
      .slots = {bridge::repr<&Members::repr>()},
  };
  return def;
}

// The classes are added model, fit, forecast. Each step runs only if the previous one succeeded,
// and the first failing status is returned.
bridge::Status register_seasonal(bridge::Module& module) {
  bridge::Status added = module.add_class<PyBayesianSeasonalLocalLevel>();
  if (added) added = module.add_class<PyBayesianSeasonalLocalLevelFit>();
  if (added) added = module.add_class<PyBayesianSeasonalForecast>();
  return added;
}

}  // namespace zorvik_py
