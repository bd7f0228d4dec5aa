/*
 * Binds the Bayesian local-level model to Python: a constructor that validates the pre-sample
 * level, read-only properties, a repr, and a `fit` built from `base_model_fit` that either runs
 * the conjugate engine or, given `exog`, hands a converted configuration to the regression family.
 * Fit objects turn each chain's draws into named (chain, draw) arrays, deriving standard
 * deviations from the sampled variances. Forecast results share one engine forecast and expose
 * quantiles, intervals, samples and means through the generic path helpers. `register_local_level`
 * adds the three classes in order and stops at the first failure.
 */
#include "python_bindings/forecasting/local_level.hpp"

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

namespace bf = zorvik_core::bayesian_forecast;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;

namespace {

using zorvik_platform::text::format_shortest;

// ----- BayesianLocalLevel

Result<PyBayesianLocalLevel> model_new(Shared<PyInverseGammaPrior> process_variance_prior,
                                       Shared<PyInverseGammaPrior> observation_variance_prior,
                                       Maybe<double> initial_mean_arg, Maybe<double> initial_variance_arg) {
  // Absent arguments fall back to mean 0 and variance 100, the same values as the struct's field
  // defaults; `check_initial_level` rejects a bad pair before any object exists, so a constructed
  // model always holds a start that passed this check.
  const double initial_mean = initial_mean_arg.value_or(0.0);
  const double initial_variance = initial_variance_arg.value_or(100.0);
  if (auto ok = bf::check_initial_level(initial_mean, initial_variance); !ok) {
    return fail(bayesian_forecast_error(ok.error()));
  }
  // The fields hold engine prior values taken from the Python prior objects, so each property read
  // below builds a new wrapper through `PyInverseGammaPrior::of`.
  return PyBayesianLocalLevel{process_variance_prior->engine(), observation_variance_prior->engine(), initial_mean,
                              initial_variance};
}

double model_initial_mean(const PyBayesianLocalLevel& self) { return self.initial_mean; }
double model_initial_variance(const PyBayesianLocalLevel& self) { return self.initial_variance; }
PyInverseGammaPrior model_process_prior(const PyBayesianLocalLevel& self) {
  return PyInverseGammaPrior::of(self.process_variance_prior);
}
PyInverseGammaPrior model_observation_prior(const PyBayesianLocalLevel& self) {
  return PyInverseGammaPrior::of(self.observation_variance_prior);
}

// Numbers are written in their shortest text form and priors through `prior_text`, so the repr
// reads as a constructor call with keyword arguments.
std::string model_repr(const PyBayesianLocalLevel& self) {
  return "BayesianLocalLevel(initial_mean=" + format_shortest(self.initial_mean) +
         ", initial_variance=" + format_shortest(self.initial_variance) +
         ", process_variance_prior=" + prior_text(self.process_variance_prior) +
         ", observation_variance_prior=" + prior_text(self.observation_variance_prior) + ")";
}

// Without `exog` this runs `fit_bayesian_local_level` on `engine_config(schedule)` and wraps the
// posterior as `PyBayesianLocalLevelFit`. With `exog` the same config goes through
// `RegressionConfig::from_local_level`, and the result is a `BayesianRegressionFit` instead.
constexpr auto model_fit = &base_model_fit<PyBayesianLocalLevelFit, &bf::fit_bayesian_local_level,
                                           &zorvik_core::bayesian_regression::RegressionConfig::from_local_level,
                                           PyBayesianLocalLevel>;

using ForecastPaths = bf::PosteriorPredictiveForecast;

}  // namespace

// The four model fields are set first and the schedule is applied after them, so chains, draws,
// warmup, thin and seed come from the fit call.
bf::LocalLevelConfig PyBayesianLocalLevel::engine_config(const FitSchedule& schedule) const {
  bf::LocalLevelConfig config;
  config.process_variance_prior = process_variance_prior;
  config.observation_variance_prior = observation_variance_prior;
  config.initial_mean = initial_mean;
  config.initial_variance = initial_variance;
  schedule.apply_to(config);
  return config;
}

// Each entry maps one function over every draw of every chain. The two sd entries are square roots
// of the variance draws: a process variance draw of 4.0 gives a process_sd of 2.0 at the same
// (chain, draw) position.
Result<Ref> PyBayesianLocalLevelFit::posterior() const {
  using Draw = bf::LocalLevelPosteriorDraw;
  const auto& chains = level_posterior->chains;
  DictFiller out;
  out.set("process_variance", draw_array(chains, [](const Draw& d) { return d.process_variance; }))
      .set("observation_variance", draw_array(chains, [](const Draw& d) { return d.observation_variance; }))
      .set("process_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.process_variance); }))
      .set("observation_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.observation_variance); }))
      .set("terminal_level", draw_array(chains, [](const Draw& d) { return d.terminal_level; }));
  // The filler is consumed here, and yields either the finished dict or an error.
  return std::move(out).done();
}

// The definition is a function-local static, built on the first call and returned by reference
// afterwards. The part of each doc string before "--" is the text signature that Python shows.
const bridge::ClassDef<PyBayesianLocalLevel>& PyBayesianLocalLevel::python_class() {
  using bridge::property;
  static const bridge::ClassDef<PyBayesianLocalLevel> def{
      .name = "BayesianLocalLevel",
      .doc = "BayesianLocalLevel(process_variance_prior, observation_variance_prior, initial_mean=0.0, "
             "initial_variance=100.0)\n--\n\n"
             "Bayesian scalar Gaussian local-level model fitted with conjugate\n"
             "forward-filtering/backward-sampling Gibbs updates.",
      .constructor = bridge::constructor<&model_new>(),
      .methods = {bridge::method<model_fit>("fit",
                                            "fit($self, observations, chains=4, draws=1000, warmup=500, thin=1, "
                                            "seed=42, *, exog=None, coefficient_prior=None)\n--\n\n"),
                  local_level_fit_batch_method()},
      .properties =
          {
              property<&model_initial_mean>("initial_mean"),
              property<&model_initial_variance>("initial_variance"),
              property<&model_process_prior>("process_variance_prior"),
              property<&model_observation_prior>("observation_variance_prior"),
          },
      .slots = {bridge::repr<&model_repr>()},
  };
  return def;
}

// No constructor is given, so instances come only from `fit`. The shared method set is
// parameterised on the forecast result type and on `level_posterior`, the posterior it reads.
const bridge::ClassDef<PyBayesianLocalLevelFit>& PyBayesianLocalLevelFit::python_class() {
  using Fit = PyBayesianLocalLevelFit;
  using Members = FitMembers<Fit>;
  static const bridge::ClassDef<PyBayesianLocalLevelFit> def{
      .name = "BayesianLocalLevelFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods = Members::methods<PyBayesianForecastResult, &Fit::level_posterior>(
          "get_samples_2d", "to_arviz($self)\n--\n\nExport parameter draws and the fitted observations to ArviZ."),
      .properties = Members::properties(),
      .slots = {bridge::repr<&Members::repr>()},
  };
  return def;
}

// Each method and property is instantiated from a member pointer of `PosteriorPredictiveForecast`.
// The `state_` variants read the latent-level quantiles, while `observation_quantile` and
// `interval` read the observation quantiles.
const bridge::ClassDef<PyBayesianForecastResult>& PyBayesianForecastResult::python_class() {
  using bridge::method;
  using bridge::property;
  using Forecast = PyBayesianForecastResult;
  using Members = PathForecastMembers<Forecast>;
  static const bridge::ClassDef<PyBayesianForecastResult> def{
      .name = "BayesianForecastResult",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&path_quantile<&ForecastPaths::state_quantiles, Forecast>>(
                  "state_quantile", "state_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::observation_quantiles, Forecast>>(
                  "observation_quantile", "observation_quantile($self, probability)\n--\n\n"),
              method<&path_interval<&ForecastPaths::state_quantiles, Forecast>>(
                  "state_interval",
                  "state_interval($self, level=0.95)\n--\n\n"
                  "Equal-tailed pointwise posterior interval for the latent state."),
              method<&path_interval<&ForecastPaths::observation_quantiles, Forecast>>(
                  "interval",
                  "interval($self, level=0.95)\n--\n\n"
                  "Equal-tailed pointwise posterior-predictive interval for observations."),
          },
      .properties = Members::properties({
          property<&path_samples<&ForecastPaths::level_paths, Forecast>>("state_samples"),
          property<&path_samples<&ForecastPaths::observation_paths, Forecast>>("observation_samples"),
          property<&path_mean<&ForecastPaths::state_means, Forecast>>("state_mean"),
          property<&path_mean<&ForecastPaths::observation_means, Forecast>>("observation_mean"),
      }),
      .slots = {bridge::repr<&Members::repr>()},
  };
  return def;
}

// Each class is added only if the previous step succeeded, so the first failing status is returned
// and the remaining classes are skipped.
bridge::Status register_local_level(bridge::Module& module) {
  bridge::Status added = module.add_class<PyBayesianLocalLevel>();
  if (added) added = module.add_class<PyBayesianLocalLevelFit>();
  if (added) added = module.add_class<PyBayesianForecastResult>();
  return added;
}

}  // namespace zorvik_py
