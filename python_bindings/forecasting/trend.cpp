#include "python_bindings/forecasting/trend.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/number_text.hpp"
#include "python_bindings/forecasting/local_level.hpp"
#include "python_bindings/forecasting/regression.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/forecasting/forecast_batch.hpp"

namespace zorvik_py {

namespace bt = zorvik_core::bayesian_trend;
namespace ss = zorvik_core::state_space;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;

namespace {

std::string number(double x) { return zorvik_platform::text::format_shortest(x); }

zorvik_core::bayesian_forecast::InverseGammaPrior copy_prior(const PyInverseGammaPrior& prior) {
  return {prior.shape, prior.scale};
}
PyInverseGammaPrior python_prior(const zorvik_core::bayesian_forecast::InverseGammaPrior& prior) {
  return {prior.shape, prior.scale};
}

// ----- BayesianLocalLinearTrend

Result<PyBayesianLocalLinearTrend> model_new(Shared<PyInverseGammaPrior> level_variance_prior,
                                             Shared<PyInverseGammaPrior> slope_variance_prior,
                                             Shared<PyInverseGammaPrior> observation_variance_prior,
                                             Maybe<double> initial_level_arg, Maybe<double> initial_slope_arg,
                                             Maybe<double> level_variance_arg, Maybe<double> slope_variance_arg,
                                             Maybe<double> covariance_arg) {
  using E = BayesianForecastError;
  const double level = initial_level_arg.value_or(0.0);
  const double slope = initial_slope_arg.value_or(0.0);
  const double level_variance = level_variance_arg.value_or(100.0);
  const double slope_variance = slope_variance_arg.value_or(10.0);
  const double covariance = covariance_arg.value_or(0.0);
  if (!std::isfinite(level) || !std::isfinite(slope)) {
    return fail(bayesian_forecast_error(E::invalid_configuration("initial level and slope must be finite")));
  }
  if (!std::isfinite(level_variance) || !(level_variance > 0.0) || !std::isfinite(slope_variance) ||
      !(slope_variance > 0.0) || !std::isfinite(covariance)) {
    return fail(bayesian_forecast_error(E::invalid_configuration(
        "initial variances must be finite and positive and covariance must be finite")));
  }
  // The Schur complement of the level variance: positive exactly when the 2 x 2 matrix is positive definite.
  const double scaled = covariance / std::sqrt(level_variance);
  const double complement = slope_variance - scaled * scaled;
  if (!std::isfinite(complement) || !(complement > 0.0)) {
    return fail(
        bayesian_forecast_error(E::invalid_configuration("initial state covariance must be positive definite")));
  }
  return PyBayesianLocalLinearTrend{copy_prior(*level_variance_prior),
                                    copy_prior(*slope_variance_prior),
                                    copy_prior(*observation_variance_prior),
                                    level,
                                    slope,
                                    {level_variance, covariance, covariance, slope_variance}};
}

double model_initial_level(const PyBayesianLocalLinearTrend& self) { return self.initial_level; }
double model_initial_slope(const PyBayesianLocalLinearTrend& self) { return self.initial_slope; }
Result<Ref> model_initial_covariance(const PyBayesianLocalLinearTrend& self) {
  const std::size_t shape[] = {2, 2};
  return bridge::array_from_vector(
      std::vector<double>(self.initial_covariance.begin(), self.initial_covariance.end()), shape);
}
PyInverseGammaPrior model_level_prior(const PyBayesianLocalLinearTrend& self) {
  return python_prior(self.level_variance_prior);
}
PyInverseGammaPrior model_slope_prior(const PyBayesianLocalLinearTrend& self) {
  return python_prior(self.slope_variance_prior);
}
PyInverseGammaPrior model_observation_prior(const PyBayesianLocalLinearTrend& self) {
  return python_prior(self.observation_variance_prior);
}

std::string model_repr(const PyBayesianLocalLinearTrend& self) {
  return "BayesianLocalLinearTrend(initial_level=" + number(self.initial_level) +
         ", initial_slope=" + number(self.initial_slope) + ")";
}

// With exog: a regression fit on the trend's state-space form, whose unit process and observation
// variances are placeholders (the regression fit infers all three).
Result<Ref> fit_with_exog(const PyBayesianLocalLinearTrend& self, std::vector<double> observations, Object exog,
                          const std::optional<Shared<PyGaussianCoefficientPrior>>& coefficient_prior,
                          const RegressionSchedule& schedule) {
  auto base = ss::LinearGaussianStateSpace::create(
      2, {1.0, 1.0, 0.0, 1.0}, {1.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, {self.initial_level, self.initial_slope},
      std::vector<double>(self.initial_covariance.begin(), self.initial_covariance.end()), 1.0);
  if (!base) {
    return fail(inference_error(base.error()));
  }
  const PyGaussianCoefficientPrior* prior = coefficient_prior ? &**coefficient_prior : nullptr;
  return regression_fit(std::move(observations), exog.object.get(), prior,
                        regression_config(std::move(*base), {self.level_variance_prior, self.slope_variance_prior},
                                          {"level_variance", "slope_variance"}, false, schedule,
                                          self.observation_variance_prior));
}

Result<Ref> model_fit(const PyBayesianLocalLinearTrend& self, Object observations_arg, Maybe<std::uint64_t> chains,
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
    return fit_with_exog(self, std::move(*observations), std::move(*exog), coefficient_prior, schedule);
  }
  if (coefficient_prior) {
    return fail(inference_error_text("coefficient_prior requires exog"));
  }
  bt::LocalLinearTrendConfig config;
  config.initial_mean = {self.initial_level, self.initial_slope};
  config.initial_covariance = self.initial_covariance;
  config.level_variance_prior = self.level_variance_prior;
  config.slope_variance_prior = self.slope_variance_prior;
  config.observation_variance_prior = self.observation_variance_prior;
  config.chains = schedule.chains;
  config.warmup = schedule.warmup;
  config.draws = schedule.draws;
  config.thin = schedule.thin;
  config.seed = schedule.seed;
  auto run = bridge::interruptible([&] { return bt::fit_bayesian_local_linear_trend(*observations, config); });
  if (!run) return fail(std::move(run.error()));
  auto& fitted = *run;
  if (!fitted) {
    return fail(bayesian_forecast_error(fitted.error()));
  }
  return bridge::to_python(PyBayesianLocalLinearTrendFit(
      std::make_shared<const bt::LocalLinearTrendPosterior>(std::move(*fitted)), std::move(*observations), config));
}

// ----- BayesianLocalLinearTrendFit

using Fit = PyBayesianLocalLinearTrendFit;

std::uint64_t fit_chains(const Fit& self) { return self.shape().first; }
std::uint64_t fit_draws(const Fit& self) { return self.shape().second; }
std::uint64_t fit_warmup(const Fit& self) { return self.config.warmup; }
std::uint64_t fit_thin(const Fit& self) { return self.config.thin; }
std::uint64_t fit_time_count(const Fit& self) { return self.observations.size(); }
std::uint64_t fit_observed_count(const Fit& self) { return count_observed(self.observations); }
Result<Ref> fit_stats(const Fit& self) { return fit_sampler_stats(self); }
std::string fit_summary_method(const Fit& self) { return fit_summary(self); }
Result<Ref> fit_diagnostics_method(const Fit& self) { return fit_diagnostics(self); }
Result<Ref> fit_get_samples(const Fit& self) { return self.posterior(); }
Result<Ref> fit_to_arviz_method(const Fit& self) { return fit_to_arviz(self, self.observations); }

Result<PyBayesianTrendForecast> fit_forecast(const Fit& self, std::uint64_t steps, Maybe<std::uint64_t> seed) {
  const std::uint64_t forecast_seed = seed.value_or(43);
  const bt::LocalLinearTrendPosterior& posterior = *self.trend_posterior;
  auto run = bridge::interruptible([&] { return posterior.forecast(steps, forecast_seed); });
  if (!run) return fail(std::move(run.error()));
  auto& simulated = *run;
  if (!simulated) {
    return fail(bayesian_forecast_error(simulated.error()));
  }
  return PyBayesianTrendForecast{std::make_shared<const bt::TrendPosteriorPredictiveForecast>(std::move(*simulated))};
}

std::string fit_repr(const Fit& self) {
  const auto [chains, draws] = self.shape();
  return "BayesianLocalLinearTrendFit(chains=" + std::to_string(chains) + ", draws=" + std::to_string(draws) +
         ", time_count=" + std::to_string(self.observations.size()) +
         ", observed_count=" + std::to_string(count_observed(self.observations)) + ")";
}

// ----- BayesianTrendForecast

using Forecast = PyBayesianTrendForecast;

const bt::TrendPosteriorPredictiveForecast& paths_of(const Forecast& self) { return *self.forecast; }
using ForecastPaths = bt::TrendPosteriorPredictiveForecast;

std::uint64_t forecast_chains(const Forecast& self) { return paths_of(self).observation_paths.chains(); }
std::uint64_t forecast_draws(const Forecast& self) {
  const PathArray& paths = paths_of(self).observation_paths;
  return paths.chains() == 0 ? 0 : paths.draws(0);
}
std::uint64_t forecast_steps(const Forecast& self) { return paths_of(self).horizon(); }

Result<Ref> level_samples(const Forecast& self) { return path_array(self.forecast, paths_of(self).level_paths); }
Result<Ref> slope_samples(const Forecast& self) { return path_array(self.forecast, paths_of(self).slope_paths); }
Result<Ref> observation_samples(const Forecast& self) {
  return path_array(self.forecast, paths_of(self).observation_paths);
}

const char* uncertainty_kind(const Forecast&) { return "parameter_integrated_posterior_predictive"; }
const char* interval_kind(const Forecast&) { return "pointwise_equal_tailed"; }

std::string forecast_repr(const Forecast& self) {
  return "BayesianTrendForecast(chains=" + std::to_string(forecast_chains(self)) +
         ", draws=" + std::to_string(forecast_draws(self)) + ", steps=" + std::to_string(forecast_steps(self)) + ")";
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> PyBayesianLocalLinearTrendFit::shape() const {
  const auto& chains = trend_posterior->chains;
  return {chains.size(), chains.empty() ? 0 : chains[0].size()};
}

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
  static const bridge::ClassDef<PyBayesianLocalLinearTrend> def{
      .name = "BayesianLocalLinearTrend",
      .doc = "BayesianLocalLinearTrend(level_variance_prior, slope_variance_prior, observation_variance_prior, "
             "initial_level=0.0, initial_slope=0.0, initial_level_variance=100.0, initial_slope_variance=10.0, "
             "initial_level_slope_covariance=0.0)\n--\n\n"
             "Bayesian local-linear-trend model with stochastic level and slope.",
      .constructor = bridge::constructor<&model_new>(),
      .methods = {bridge::method<&model_fit>("fit",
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
  using bridge::method;
  using bridge::property;
  static const bridge::ClassDef<PyBayesianLocalLinearTrendFit> def{
      .name = "BayesianLocalLinearTrendFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&fit_summary_method>(
                  "summary", "summary($self)\n--\n\nRank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs."),
              method<&fit_diagnostics_method>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&fit_get_samples>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
              method<&fit_forecast>("forecast", "forecast($self, steps, seed=43)\n--\n\n"),
              method<&fit_to_arviz_method>("to_arviz", "to_arviz($self)\n--\n\n"),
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

const bridge::ClassDef<PyBayesianTrendForecast>& PyBayesianTrendForecast::python_class() {
  using bridge::method;
  using bridge::property;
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
      .properties =
          {
              property<&forecast_chains>("chains"),
              property<&forecast_draws>("draws"),
              property<&forecast_steps>("steps"),
              property<&level_samples>("level_samples"),
              property<&slope_samples>("slope_samples"),
              property<&observation_samples>("observation_samples"),
              property<&path_mean<&ForecastPaths::level_means, Forecast>>("level_mean"),
              property<&path_mean<&ForecastPaths::slope_means, Forecast>>("slope_mean"),
              property<&path_mean<&ForecastPaths::observation_means, Forecast>>("observation_mean"),
              property<&interval_kind>("interval_kind"),
              property<&uncertainty_kind>("uncertainty_kind"),
          },
      .slots = {bridge::repr<&forecast_repr>()},
  };
  return def;
}

bridge::Status register_trend(bridge::Module& module) {
  bridge::Status added = module.add_class<PyBayesianLocalLinearTrend>();
  if (added) added = module.add_class<PyBayesianLocalLinearTrendFit>();
  if (added) added = module.add_class<PyBayesianTrendForecast>();
  return added;
}

}  // namespace zorvik_py
