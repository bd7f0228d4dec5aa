/*
 * Binds the Bayesian local-linear-trend model, its fit and its forecast to Python. The model
 * constructor checks the initial level and slope and their 2 x 2 prior covariance, and stores
 * three inverse-gamma variance priors as engine priors. Fitting goes through the shared
 * base_model_fit template, which merges the model's engine_config with a fit schedule. The fit
 * exposes per-draw variances, standard deviations and terminal level and slope as a dict, plus the
 * shared fit members. The forecast class adds quantiles, intervals, samples and means for level,
 * slope and observation, and register_trend adds the three classes in that order.
 */
#include "python_bindings/forecasting/trend.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/number_text.hpp"
#include "python_bindings/forecasting/regression.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/forecasting/forecast_batch.hpp"

namespace zorvik_py {

namespace bt = zorvik_core::bayesian_trend;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;

namespace {

using zorvik_platform::text::format_shortest;

// ----- BayesianLocalLinearTrend

Result<PyBayesianLocalLinearTrend> model_new(Shared<PyInverseGammaPrior> level_variance_prior,
                                             Shared<PyInverseGammaPrior> slope_variance_prior,
                                             Shared<PyInverseGammaPrior> observation_variance_prior,
                                             Maybe<double> initial_level_arg, Maybe<double> initial_slope_arg,
                                             Maybe<double> level_variance_arg, Maybe<double> slope_variance_arg,
                                             Maybe<double> covariance_arg) {
  using E = BayesianForecastError;
  // Defaults: level and slope 0, level variance 100, slope variance 10, covariance 0.
  const double level = initial_level_arg.value_or(0.0);
  const double slope = initial_slope_arg.value_or(0.0);
  const double level_variance = level_variance_arg.value_or(100.0);
  const double slope_variance = slope_variance_arg.value_or(10.0);
  const double covariance = covariance_arg.value_or(0.0);
  // Infinite or NaN initial means are rejected before any matrix check.
  if (!std::isfinite(level) || !std::isfinite(slope)) {
    return fail(bayesian_forecast_error(E::invalid_configuration("initial level and slope must be finite")));
  }
  // Writing !(v > 0.0) rejects NaN as well as zero and negative values.
  if (!std::isfinite(level_variance) || !(level_variance > 0.0) || !std::isfinite(slope_variance) ||
      !(slope_variance > 0.0) || !std::isfinite(covariance)) {
    return fail(bayesian_forecast_error(E::invalid_configuration(
        "initial variances must be finite and positive and covariance must be finite")));
  }
  // The Schur complement of the level variance: positive exactly when the 2 x 2 matrix is positive definite.
  const double scaled = covariance / std::sqrt(level_variance);
  // The complement equals slope_variance minus covariance squared over level_variance. For
  // example, level 100, slope 10, covariance 20 gives scaled 2 and complement 6, which is
  // accepted; covariance 40 gives -6, which is rejected. The finiteness test catches an overflow
  // of scaled squared.
  const double complement = slope_variance - scaled * scaled;
  if (!std::isfinite(complement) || !(complement > 0.0)) {
    return fail(
        bayesian_forecast_error(E::invalid_configuration("initial state covariance must be positive definite")));
  }
  // The covariance is stored row-major and symmetric as {level variance, covariance, covariance,
  // slope variance}. Each prior is kept in its engine form.
  return PyBayesianLocalLinearTrend{level_variance_prior->engine(),
                                    slope_variance_prior->engine(),
                                    observation_variance_prior->engine(),
                                    level,
                                    slope,
                                    {level_variance, covariance, covariance, slope_variance}};
}

double model_initial_level(const PyBayesianLocalLinearTrend& self) { return self.initial_level; }
double model_initial_slope(const PyBayesianLocalLinearTrend& self) { return self.initial_slope; }
// Copies the four stored values into a fresh 2 x 2 array, so changing it leaves the model
// unchanged.
Result<Ref> model_initial_covariance(const PyBayesianLocalLinearTrend& self) {
  const std::size_t shape[] = {2, 2};
  return bridge::array_from_vector(
      std::vector<double>(self.initial_covariance.begin(), self.initial_covariance.end()), shape);
}
// Each prior getter rebuilds a Python prior object from the stored engine prior.
PyInverseGammaPrior model_level_prior(const PyBayesianLocalLinearTrend& self) {
  return PyInverseGammaPrior::of(self.level_variance_prior);
}
PyInverseGammaPrior model_slope_prior(const PyBayesianLocalLinearTrend& self) {
  return PyInverseGammaPrior::of(self.slope_variance_prior);
}
PyInverseGammaPrior model_observation_prior(const PyBayesianLocalLinearTrend& self) {
  return PyInverseGammaPrior::of(self.observation_variance_prior);
}

// Only the initial level and slope appear, each in its shortest form from format_shortest.
std::string model_repr(const PyBayesianLocalLinearTrend& self) {
  return "BayesianLocalLinearTrend(initial_level=" + format_shortest(self.initial_level) +
         ", initial_slope=" + format_shortest(self.initial_slope) + ")";
}

// The "fit" method: base_model_fit is instantiated with the trend fit routine, the regression
// configuration conversion from_trend, and this model type.
constexpr auto model_fit = &base_model_fit<PyBayesianLocalLinearTrendFit, &bt::fit_bayesian_local_linear_trend,
                                           &zorvik_core::bayesian_regression::RegressionConfig::from_trend,
                                           PyBayesianLocalLinearTrend>;

using ForecastPaths = bt::TrendPosteriorPredictiveForecast;

}  // namespace

// The model's fields are copied first. schedule.apply_to runs last, so the fit schedule's settings
// are added to the finished configuration.
bt::LocalLinearTrendConfig PyBayesianLocalLinearTrend::engine_config(const FitSchedule& schedule) const {
  bt::LocalLinearTrendConfig config;
  config.initial_mean = {initial_level, initial_slope};
  config.initial_covariance = initial_covariance;
  config.level_variance_prior = level_variance_prior;
  config.slope_variance_prior = slope_variance_prior;
  config.observation_variance_prior = observation_variance_prior;
  schedule.apply_to(config);
  return config;
}

// Eight entries. Each standard deviation is the square root of that draw's variance, taken per
// draw and not from a summary. The terminal level and slope are read straight from each draw.
Result<Ref> PyBayesianLocalLinearTrendFit::posterior() const {
  using Draw = bt::LocalLinearTrendPosteriorDraw;
  const auto& chains = trend_posterior->chains;
  DictFiller out;
  out.set("level_variance", draw_array(chains, [](const Draw& d) { return d.level_variance; }))
      .set("slope_variance", draw_array(chains, [](const Draw& d) { return d.slope_variance; }))
      .set("observation_variance", draw_array(chains, [](const Draw& d) { return d.observation_variance; }))
      .set("level_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.level_variance); }))
      .set("slope_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.slope_variance); }))
      .set("observation_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.observation_variance); }))
      .set("terminal_level", draw_array(chains, [](const Draw& d) { return d.terminal_level; }))
      .set("terminal_slope", draw_array(chains, [](const Draw& d) { return d.terminal_slope; }));
  return std::move(out).done();
}

const bridge::ClassDef<PyBayesianLocalLinearTrend>& PyBayesianLocalLinearTrend::python_class() {
  using bridge::property;
  // The constructor is model_new. Its keyword defaults in the doc text match the value_or defaults
  // there, and besides fit the class has the shared trend batch-fit method.
  static const bridge::ClassDef<PyBayesianLocalLinearTrend> def{
      .name = "BayesianLocalLinearTrend",
      .doc = "BayesianLocalLinearTrend(level_variance_prior, slope_variance_prior, observation_variance_prior, "
             "initial_level=0.0, initial_slope=0.0, initial_level_variance=100.0, initial_slope_variance=10.0, "
             "initial_level_slope_covariance=0.0)\n--\n\n"
             "Bayesian local-linear-trend model with stochastic level and slope.",
      .constructor = bridge::constructor<&model_new>(),
      .methods = {bridge::method<model_fit>("fit",
                                            "fit($self, observations, chains=4, draws=1000, warmup=500, thin=1, "
                                            "seed=42, *, exog=None, coefficient_prior=None)\n--\n\n"),
                  trend_fit_batch_method()},
      .properties =
          {
              property<&model_initial_level>("initial_level"),
              property<&model_initial_slope>("initial_slope"),
              property<&model_initial_covariance>("initial_covariance"),
              property<&model_level_prior>("level_variance_prior"),
              property<&model_slope_prior>("slope_variance_prior"),
              property<&model_observation_prior>("observation_variance_prior"),
          },
      .slots = {bridge::repr<&model_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianLocalLinearTrendFit>& PyBayesianLocalLinearTrendFit::python_class() {
  using Fit = PyBayesianLocalLinearTrendFit;
  using Members = FitMembers<Fit>;
  // Methods and properties come from the shared FitMembers template. It is parameterised with this
  // forecast type and the trend_posterior member, so forecasts built from the fit are
  // BayesianTrendForecast objects.
  static const bridge::ClassDef<PyBayesianLocalLinearTrendFit> def{
      .name = "BayesianLocalLinearTrendFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods = Members::methods<PyBayesianTrendForecast, &Fit::trend_posterior>("get_samples_2d",
                                                                                  "to_arviz($self)\n--\n\n"),
      .properties = Members::properties(),
      .slots = {bridge::repr<&Members::repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianTrendForecast>& PyBayesianTrendForecast::python_class() {
  using bridge::method;
  using bridge::property;
  using Forecast = PyBayesianTrendForecast;
  using Members = PathForecastMembers<Forecast>;
  // The quantile and interval methods each read one of three quantile tables. "interval" is the
  // observation interval, with a default level of 0.95. Shared path-forecast properties are
  // extended with samples and means for level, slope and observation.
  static const bridge::ClassDef<PyBayesianTrendForecast> def{
      .name = "BayesianTrendForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&path_quantile<&ForecastPaths::level_quantiles, Forecast>>(
                  "level_quantile", "level_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::slope_quantiles, Forecast>>(
                  "slope_quantile", "slope_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::observation_quantiles, Forecast>>(
                  "observation_quantile", "observation_quantile($self, probability)\n--\n\n"),
              method<&path_interval<&ForecastPaths::level_quantiles, Forecast>>(
                  "level_interval", "level_interval($self, level=0.95)\n--\n\n"),
              method<&path_interval<&ForecastPaths::slope_quantiles, Forecast>>(
                  "slope_interval", "slope_interval($self, level=0.95)\n--\n\n"),
              method<&path_interval<&ForecastPaths::observation_quantiles, Forecast>>(
                  "interval", "interval($self, level=0.95)\n--\n\n"),
          },
      .properties = Members::properties({
          property<&path_samples<&ForecastPaths::level_paths, Forecast>>("level_samples"),
          property<&path_samples<&ForecastPaths::slope_paths, Forecast>>("slope_samples"),
          property<&path_samples<&ForecastPaths::observation_paths, Forecast>>("observation_samples"),
          property<&path_mean<&ForecastPaths::level_means, Forecast>>("level_mean"),
          property<&path_mean<&ForecastPaths::slope_means, Forecast>>("slope_mean"),
          property<&path_mean<&ForecastPaths::observation_means, Forecast>>("observation_mean"),
      }),
      .slots = {bridge::repr<&Members::repr>()},
  };
  return def;
}

bridge::Status register_trend(bridge::Module& module) {
  // Each later class is added only if the one before succeeded, so the first failure is the status
  // returned.
  bridge::Status added = module.add_class<PyBayesianLocalLinearTrend>();
  if (added) added = module.add_class<PyBayesianLocalLinearTrendFit>();
  if (added) added = module.add_class<PyBayesianTrendForecast>();
  return added;
}

}  // namespace zorvik_py
