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

std::string number(double x) { return zorvik_platform::text::format_shortest(x); }

// ----- BayesianLocalLevel

Result<PyBayesianLocalLevel> model_new(Shared<PyInverseGammaPrior> process_variance_prior,
                                       Shared<PyInverseGammaPrior> observation_variance_prior,
                                       Maybe<double> initial_mean_arg, Maybe<double> initial_variance_arg) {
  using E = BayesianForecastError;
  const double initial_mean = initial_mean_arg.value_or(0.0);
  const double initial_variance = initial_variance_arg.value_or(100.0);
  if (!std::isfinite(initial_mean)) {
    return fail(bayesian_forecast_error(E::invalid_configuration("initial mean must be finite")));
  }
  if (!std::isfinite(initial_variance) || !(initial_variance > 0.0)) {
    return fail(
        bayesian_forecast_error(E::invalid_configuration("initial variance must be finite and strictly positive")));
  }
  return PyBayesianLocalLevel{{process_variance_prior->shape, process_variance_prior->scale},
                              {observation_variance_prior->shape, observation_variance_prior->scale},
                              initial_mean,
                              initial_variance};
}

double model_initial_mean(const PyBayesianLocalLevel& self) { return self.initial_mean; }
double model_initial_variance(const PyBayesianLocalLevel& self) { return self.initial_variance; }
PyInverseGammaPrior model_process_prior(const PyBayesianLocalLevel& self) {
  return {self.process_variance_prior.shape, self.process_variance_prior.scale};
}
PyInverseGammaPrior model_observation_prior(const PyBayesianLocalLevel& self) {
  return {self.observation_variance_prior.shape, self.observation_variance_prior.scale};
}

std::string model_repr(const PyBayesianLocalLevel& self) {
  return "BayesianLocalLevel(initial_mean=" + number(self.initial_mean) +
         ", initial_variance=" + number(self.initial_variance) + ", process_variance_prior=(" +
         number(self.process_variance_prior.shape) + ", " + number(self.process_variance_prior.scale) +
         "), observation_variance_prior=(" + number(self.observation_variance_prior.shape) + ", " +
         number(self.observation_variance_prior.scale) + "))";
}

// With exog: a regression fit on a local-level base whose two unit variances are placeholders (the
// regression fit infers both).
Result<Ref> fit_with_exog(const PyBayesianLocalLevel& self, std::vector<double> observations, Object exog,
                          std::optional<Shared<PyGaussianCoefficientPrior>> coefficient_prior,
                          const RegressionSchedule& schedule) {
  auto base = zorvik_core::state_space::LinearGaussianStateSpace::local_level(1.0, 1.0, self.initial_mean,
                                                                              self.initial_variance);
  if (!base) {
    return fail(inference_error(base.error()));
  }
  const PyGaussianCoefficientPrior* prior = coefficient_prior ? &**coefficient_prior : nullptr;
  return regression_fit(std::move(observations), exog.object.get(), prior,
                        regression_config(std::move(*base), {self.process_variance_prior}, {"process_variance"},
                                          false, schedule, self.observation_variance_prior));
}

Result<Ref> model_fit(const PyBayesianLocalLevel& self, Object observations_arg, Maybe<std::uint64_t> chains,
                      Maybe<std::uint64_t> draws, Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> thin,
                      Maybe<std::uint64_t> seed, std::optional<Object> exog,
                      std::optional<Shared<PyGaussianCoefficientPrior>> coefficient_prior) {
  Result<std::vector<double>> observations = real_vector(observations_arg.object.get(), "observations");
  if (!observations) {
    return fail(std::move(observations.error()));
  }
  const RegressionSchedule schedule{chains.value_or(4), draws.value_or(1000), warmup.value_or(500), thin.value_or(1),
                                    seed.value_or(42)};
  if (exog) {
    return fit_with_exog(self, std::move(*observations), std::move(*exog), std::move(coefficient_prior), schedule);
  }
  if (coefficient_prior) {
    return fail(inference_error_text("coefficient_prior requires exog"));
  }
  bf::LocalLevelConfig config;
  config.process_variance_prior = self.process_variance_prior;
  config.observation_variance_prior = self.observation_variance_prior;
  config.initial_mean = self.initial_mean;
  config.initial_variance = self.initial_variance;
  config.chains = schedule.chains;
  config.warmup = schedule.warmup;
  config.draws = schedule.draws;
  config.thin = schedule.thin;
  config.seed = schedule.seed;
  auto run = bridge::interruptible([&] { return bf::fit_bayesian_local_level(*observations, config); });
  if (!run) return fail(std::move(run.error()));
  auto& fitted = *run;
  if (!fitted) {
    return fail(bayesian_forecast_error(fitted.error()));
  }
  return bridge::to_python(PyBayesianLocalLevelFit(
      std::make_shared<const bf::LocalLevelPosterior>(std::move(*fitted)), std::move(*observations), config));
}

// ----- BayesianLocalLevelFit

std::uint64_t fit_chains(const PyBayesianLocalLevelFit& self) { return self.shape().first; }
std::uint64_t fit_draws(const PyBayesianLocalLevelFit& self) { return self.shape().second; }
std::uint64_t fit_warmup(const PyBayesianLocalLevelFit& self) { return self.config.warmup; }
std::uint64_t fit_thin(const PyBayesianLocalLevelFit& self) { return self.config.thin; }
std::uint64_t fit_time_count(const PyBayesianLocalLevelFit& self) { return self.observations.size(); }
std::uint64_t fit_observed_count(const PyBayesianLocalLevelFit& self) { return count_observed(self.observations); }
Result<Ref> fit_stats(const PyBayesianLocalLevelFit& self) { return fit_sampler_stats(self); }
std::string fit_summary_method(const PyBayesianLocalLevelFit& self) { return fit_summary(self); }
Result<Ref> fit_diagnostics_method(const PyBayesianLocalLevelFit& self) { return fit_diagnostics(self); }
Result<Ref> fit_get_samples(const PyBayesianLocalLevelFit& self) { return self.posterior(); }
Result<Ref> fit_to_arviz_method(const PyBayesianLocalLevelFit& self) { return fit_to_arviz(self, self.observations); }

Result<PyBayesianForecastResult> fit_forecast(const PyBayesianLocalLevelFit& self, std::uint64_t steps,
                                              Maybe<std::uint64_t> seed) {
  const std::uint64_t forecast_seed = seed.value_or(43);
  const bf::LocalLevelPosterior& posterior = *self.level_posterior;
  auto run = bridge::interruptible([&] { return posterior.forecast(steps, forecast_seed); });
  if (!run) return fail(std::move(run.error()));
  auto& simulated = *run;
  if (!simulated) {
    return fail(bayesian_forecast_error(simulated.error()));
  }
  return PyBayesianForecastResult{std::make_shared<const bf::PosteriorPredictiveForecast>(std::move(*simulated))};
}

std::string fit_repr(const PyBayesianLocalLevelFit& self) {
  const auto [chains, draws] = self.shape();
  return "BayesianLocalLevelFit(chains=" + std::to_string(chains) + ", draws=" + std::to_string(draws) +
         ", time_count=" + std::to_string(self.observations.size()) +
         ", observed_count=" + std::to_string(count_observed(self.observations)) + ")";
}

// ----- BayesianForecastResult

const bf::PosteriorPredictiveForecast& paths_of(const PyBayesianForecastResult& self) { return *self.forecast; }
using ForecastPaths = bf::PosteriorPredictiveForecast;

std::uint64_t forecast_chains(const PyBayesianForecastResult& self) {
  return paths_of(self).observation_paths.chains();
}
std::uint64_t forecast_draws(const PyBayesianForecastResult& self) {
  const PathArray& paths = paths_of(self).observation_paths;
  return paths.chains() == 0 ? 0 : paths.draws(0);
}
std::uint64_t forecast_steps(const PyBayesianForecastResult& self) { return paths_of(self).horizon(); }

Result<Ref> state_samples(const PyBayesianForecastResult& self) {
  return path_array(self.forecast, paths_of(self).level_paths);
}
Result<Ref> observation_samples(const PyBayesianForecastResult& self) {
  return path_array(self.forecast, paths_of(self).observation_paths);
}

const char* uncertainty_kind(const PyBayesianForecastResult&) { return "parameter_integrated_posterior_predictive"; }
const char* interval_kind(const PyBayesianForecastResult&) { return "pointwise_equal_tailed"; }

std::string forecast_repr(const PyBayesianForecastResult& self) {
  return "BayesianForecastResult(chains=" + std::to_string(forecast_chains(self)) +
         ", draws=" + std::to_string(forecast_draws(self)) + ", steps=" + std::to_string(forecast_steps(self)) + ")";
}

}  // namespace

std::uint64_t count_observed(const std::vector<double>& series) {
  std::uint64_t count = 0;
  for (double value : series) count += std::isnan(value) ? 0 : 1;
  return count;
}

std::pair<std::uint64_t, std::uint64_t> PyBayesianLocalLevelFit::shape() const {
  const auto& chains = level_posterior->chains;
  return {chains.size(), chains.empty() ? 0 : chains[0].size()};
}

Result<Ref> PyBayesianLocalLevelFit::posterior() const {
  using Draw = bf::LocalLevelPosteriorDraw;
  const auto& chains = level_posterior->chains;
  DictFiller out;
  out.set("process_variance", draw_array(chains, [](const Draw& d) { return d.process_variance; }))
      .set("observation_variance", draw_array(chains, [](const Draw& d) { return d.observation_variance; }))
      .set("process_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.process_variance); }))
      .set("observation_sd", draw_array(chains, [](const Draw& d) { return std::sqrt(d.observation_variance); }))
      .set("terminal_level", draw_array(chains, [](const Draw& d) { return d.terminal_level; }));
  return std::move(out).done();
}

const bridge::ClassDef<PyBayesianLocalLevel>& PyBayesianLocalLevel::python_class() {
  using bridge::property;
  static const bridge::ClassDef<PyBayesianLocalLevel> def{
      .name = "BayesianLocalLevel",
      .doc = "BayesianLocalLevel(process_variance_prior, observation_variance_prior, initial_mean=0.0, "
             "initial_variance=100.0)\n--\n\n"
             "Bayesian scalar Gaussian local-level model fitted with conjugate\n"
             "forward-filtering/backward-sampling Gibbs updates.",
      .constructor = bridge::constructor<&model_new>(),
      .methods = {bridge::method<&model_fit>("fit",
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

const bridge::ClassDef<PyBayesianLocalLevelFit>& PyBayesianLocalLevelFit::python_class() {
  using bridge::method;
  using bridge::property;
  static const bridge::ClassDef<PyBayesianLocalLevelFit> def{
      .name = "BayesianLocalLevelFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&fit_summary_method>(
                  "summary", "summary($self)\n--\n\nRank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs."),
              method<&fit_diagnostics_method>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&fit_get_samples>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
              method<&fit_forecast>("forecast", "forecast($self, steps, seed=43)\n--\n\n"),
              method<&fit_to_arviz_method>(
                  "to_arviz", "to_arviz($self)\n--\n\nExport parameter draws and the fitted observations to ArviZ."),
          },
      .properties =
          {
              property<&fit_chains>("chains"),
              property<&fit_draws>("draws"),
              property<&fit_warmup>("warmup"),
              property<&fit_thin>("thin"),
              property<&fit_time_count>("time_count"),
              property<&fit_observed_count>("observed_count"),
              property<&fit_stats>("sampler_stats"),
          },
      .slots = {bridge::repr<&fit_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianForecastResult>& PyBayesianForecastResult::python_class() {
  using bridge::method;
  using bridge::property;
  static const bridge::ClassDef<PyBayesianForecastResult> def{
      .name = "BayesianForecastResult",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&path_quantile<&ForecastPaths::state_quantiles, PyBayesianForecastResult>>(
                  "state_quantile", "state_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::observation_quantiles, PyBayesianForecastResult>>(
                  "observation_quantile", "observation_quantile($self, probability)\n--\n\n"),
              method<&path_interval<&ForecastPaths::state_quantiles, PyBayesianForecastResult>>("state_interval",
                                      "state_interval($self, level=0.95)\n--\n\n"
                                      "Equal-tailed pointwise posterior interval for the latent state."),
              method<&path_interval<&ForecastPaths::observation_quantiles, PyBayesianForecastResult>>("interval",
                                            "interval($self, level=0.95)\n--\n\n"
                                            "Equal-tailed pointwise posterior-predictive interval for observations."),
          },
      .properties =
          {
              property<&forecast_chains>("chains"),
              property<&forecast_draws>("draws"),
              property<&forecast_steps>("steps"),
              property<&state_samples>("state_samples"),
              property<&observation_samples>("observation_samples"),
              property<&path_mean<&ForecastPaths::state_means, PyBayesianForecastResult>>("state_mean"),
              property<&path_mean<&ForecastPaths::observation_means, PyBayesianForecastResult>>("observation_mean"),
              property<&interval_kind>("interval_kind"),
              property<&uncertainty_kind>("uncertainty_kind"),
          },
      .slots = {bridge::repr<&forecast_repr>()},
  };
  return def;
}

bridge::Status register_local_level(bridge::Module& module) {
  bridge::Status added = module.add_class<PyBayesianLocalLevel>();
  if (added) added = module.add_class<PyBayesianLocalLevelFit>();
  if (added) added = module.add_class<PyBayesianForecastResult>();
  return added;
}

}  // namespace zorvik_py
