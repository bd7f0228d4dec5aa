/*
 * Binds the state-space regression family to Python. It provides a coefficient prior validated
 * from a mean vector and a covariance matrix, `fourier_design` returning a 2-D design array, a fit
 * whose `forecast` needs one future exog row per step, and a forecast object with path samples,
 * means and intervals. `regression_fit` is the shared entry that `base_model_fit` calls when a
 * base model's `fit` gets `exog`. Engine calls go through `interruptible_engine`. Each forecast
 * shares the engine result through a shared pointer and records the base dimension and whether the
 * base is seasonal; these two decide whether slope or seasonal samples can be read.
 */
#include "python_bindings/forecasting/regression.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

namespace reg = zorvik_core::bayesian_regression;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;

namespace {

// ----- GaussianCoefficientPrior

// Only the number of covariance values counts: they are read as the k x k matrix in row-major order,
// whatever shape they came in.
Result<PyGaussianCoefficientPrior> prior_new(Object mean_arg, Object covariance_arg) {
  // The mean is converted first, and its error is returned before the covariance is looked at.
  Result<std::vector<double>> mean = real_vector(mean_arg.object.get(), "mean");
  if (!mean) {
    return fail(std::move(mean.error()));
  }
  Result<std::vector<std::vector<double>>> rows = real_matrix(covariance_arg.object.get(), "covariance");
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  // Rows are concatenated: [[1, 0], [0, 2]] becomes [1, 0, 0, 2], and ragged rows are joined the
  // same way.
  std::vector<double> covariance;
  for (const std::vector<double>& row : *rows) covariance.insert(covariance.end(), row.begin(), row.end());
  // Validation is left to the engine's `create`, and its refusal is raised as an inference error.
  auto prior = reg::GaussianCoefficientPrior::create(std::move(*mean), std::move(covariance));
  if (!prior) {
    return fail(inference_error(prior.error()));
  }
  return PyGaussianCoefficientPrior{std::move(*prior)};
}

Result<Ref> prior_mean(const PyGaussianCoefficientPrior& self) { return vector_array(self.prior.mean); }
// Covariance is stored flat, so it is reshaped to k x k with k taken from the mean's length. A
// mean of length 2 gives shape (2, 2) over four values.
Result<Ref> prior_covariance(const PyGaussianCoefficientPrior& self) {
  const std::size_t k = self.prior.mean.size();
  const std::size_t shape[] = {k, k};
  return bridge::array_from_vector(self.prior.covariance, shape);
}

// ----- fourier_design

// Every refusal is a plain ValueError with the engine's text.
Result<Ref> fourier_design(std::uint64_t count, std::uint64_t period, std::uint64_t harmonics,
                           Maybe<std::int64_t> start) {
  // `start` defaults to 0. The array shape is the engine's rows by width, cast to `size_t` below.
  auto design = reg::fourier_design_flat(count, period, harmonics, start.value_or(0));
  if (!design) {
    return fail(bridge::value_error(design.error().to_string()));
  }
  const std::size_t shape[] = {static_cast<std::size_t>(design->rows), static_cast<std::size_t>(design->width)};
  return bridge::array_from_vector(std::move(design->values), shape);
}

// ----- BayesianRegressionFit

const reg::RegressionPosterior& post(const PyBayesianRegressionFit& self) { return *self.regression_posterior; }

// Warmup and thin are read back from the posterior's own config, because this fit stores no
// separate config.
std::uint64_t fit_warmup(const PyBayesianRegressionFit& self) { return post(self).config.warmup; }
std::uint64_t fit_thin(const PyBayesianRegressionFit& self) { return post(self).config.thin; }

Result<PyBayesianRegressionForecast> fit_forecast(const PyBayesianRegressionFit& self, std::uint64_t steps,
                                                  Maybe<std::uint64_t> seed, std::optional<Object> exog) {
  // The forecast seed defaults to 43, while the fit docstrings default to 42.
  const std::uint64_t forecast_seed = seed.value_or(43);
  // The checks run in this order: missing exog, then conversion errors, then a row count that
  // differs from steps (steps=3 needs exactly 3 rows), then engine failures.
  if (!exog) {
    return fail(inference_error_text("future exog is required for regression forecasts"));
  }
  Result<std::vector<std::vector<double>>> rows = real_matrix(exog->object.get(), "exog");
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  if (rows->size() != steps) {
    return fail(inference_error_text("future exog row count must equal steps"));
  }
  const reg::RegressionPosterior& posterior = post(self);
  // The posterior is captured by reference; it stays alive because `self` holds it through its
  // shared pointer.
  auto simulated = interruptible_engine([&] { return posterior.forecast(*rows, forecast_seed); });
  if (!simulated) {
    return fail(std::move(simulated.error()));
  }
  // The new forecast is shared by every property accessor. The base dimension and the seasonal
  // flag are copied from the posterior config for the slope and seasonal checks.
  return PyBayesianRegressionForecast{std::make_shared<const reg::RegressionForecast>(std::move(*simulated)),
                                      posterior.config.base_model.dimension, posterior.config.seasonal_base};
}

// ----- BayesianRegressionForecast

const reg::RegressionForecast& paths_of(const PyBayesianRegressionForecast& self) { return *self.forecast; }
using ForecastPaths = reg::RegressionForecast;

// `second_state_paths` is read as a slope only for a non-seasonal base of dimension 2. A
// local-level base (dimension 1) or a seasonal base raises instead.
Result<Ref> slope_samples(const PyBayesianRegressionForecast& self) {
  if (self.seasonal_base || self.base_dimension != 2) {
    return fail(inference_error_text("model has no slope component"));
  }
  return path_array(self.forecast, paths_of(self).second_state_paths);
}
// The same `second_state_paths` are read as the seasonal effect, but only when the base is
// seasonal.
Result<Ref> seasonal_samples(const PyBayesianRegressionForecast& self) {
  if (!self.seasonal_base) {
    return fail(inference_error_text("model has no stochastic seasonal component"));
  }
  return path_array(self.forecast, paths_of(self).second_state_paths);
}
QuantileOperation observation_quantiles(const PyBayesianRegressionForecast& self) {
  // The lambda holds a reference into the forecast owned by `self`, so the operation must not
  // outlive `self`. `probability_interval` uses it at once.
  return [&forecast = paths_of(self)](std::span<const double> p) { return forecast.observation_quantiles(p); };
}
QuantileOperation cumulative_quantiles(const PyBayesianRegressionForecast& self) {
  return [&forecast = paths_of(self)](std::span<const double> p) {
    return forecast.cumulative_observation_quantiles(p);
  };
}

// Unlike a level, a probability of 0 (the median twice) or 1 (the smallest and the largest value) passes.
Result<Ref> probability_interval(const QuantileOperation& quantity, double probability) {
  bridge::Status valid = check_probability(probability);
  if (!valid) {
    return fail(std::move(valid.error()));
  }
  // Tail probabilities split the remainder evenly: 0.9 gives 0.05 and 0.95, 0 gives 0.5 twice, and
  // 1 gives 0 and 1.
  const double probabilities[] = {(1.0 - probability) * 0.5, (probability + 1.0) * 0.5};
  // One row comes back per probability, so row 0 holds the lower bounds and row 1 the upper
  // bounds.
  Result<std::vector<std::vector<double>>> rows = quantile_values(probabilities, quantity);
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  return interval_arrays(std::move((*rows)[0]), std::move((*rows)[1]));
}
Result<Ref> observation_probability_interval(const PyBayesianRegressionForecast& self, Maybe<double> probability) {
  // Both public wrappers default to a probability of 0.9, while `interval` defaults to a level of
  // 0.95.
  return probability_interval(observation_quantiles(self), probability.value_or(0.9));
}
Result<Ref> cumulative_probability_interval(const PyBayesianRegressionForecast& self, Maybe<double> probability) {
  return probability_interval(cumulative_quantiles(self), probability.value_or(0.9));
}

}  // namespace

Result<Ref> regression_fit(std::vector<double> observations, PyObject* exog,
                           const PyGaussianCoefficientPrior* coefficient_prior, reg::RegressionConfig config) {
  // The missing-prior refusal comes before `exog` is converted. Then the prior is stored in the
  // config the engine receives.
  if (coefficient_prior == nullptr) {
    return fail(inference_error_text("exog requires an explicit GaussianCoefficientPrior via coefficient_prior"));
  }
  config.coefficient_prior = coefficient_prior->prior;
  Result<std::vector<std::vector<double>>> rows = real_matrix(exog, "exog");
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  // The observations are moved into the fit only after the engine has used them, so the fit keeps
  // the series exactly as it was passed.
  auto fitted = interruptible_engine([&] { return reg::fit_regression(observations, *rows, config); });
  if (!fitted) {
    return fail(std::move(fitted.error()));
  }
  return bridge::to_python(PyBayesianRegressionFit(
      std::make_shared<const reg::RegressionPosterior>(std::move(*fitted)), std::move(observations)));
}

// Innovation entries come first, one per name in the config's order, so the keys depend on the
// base model. `coefficients` has width k, the prior mean's length, and `terminal_state` has the
// base dimension as its width.
Result<Ref> PyBayesianRegressionFit::posterior() const {
  using Draw = reg::RegressionDraw;
  const reg::RegressionPosterior& fitted = *regression_posterior;
  const auto& chains = fitted.chains;
  DictFiller out;
  for (std::size_t j = 0; j < fitted.config.innovation_names.size(); ++j) {
    out.set(fitted.config.innovation_names[j],
            draw_array(chains, [j](const Draw& d) { return d.innovation_variances.at(j); }));
  }
  out.set("observation_variance", draw_array(chains, [](const Draw& d) { return d.observation_variance; }))
      .set("coefficients",
           draw_vector_array(chains, fitted.config.coefficient_prior.mean.size(),
                             [](const Draw& d) -> const std::vector<double>& { return d.coefficients; }))
      .set("terminal_state",
           draw_vector_array(chains, static_cast<std::size_t>(fitted.config.base_model.dimension),
                             [](const Draw& d) -> const std::vector<double>& { return d.terminal_state; }));
  return std::move(out).done();
}

// The prior has a constructor and two array properties, but no methods and no slots.
const bridge::ClassDef<PyGaussianCoefficientPrior>& PyGaussianCoefficientPrior::python_class() {
  using bridge::property;
  static const bridge::ClassDef<PyGaussianCoefficientPrior> def{
      .name = "GaussianCoefficientPrior",
      .doc = "GaussianCoefficientPrior(mean, covariance)\n--\n\n",
      .constructor = bridge::constructor<&prior_new>(),
      .methods = {},
      .properties = {property<&prior_mean>("mean"), property<&prior_covariance>("covariance")},
      .slots = {},
  };
  return def;
}

// Unlike the base-model fits, this lists the FitMembers methods one by one and adds its own
// `forecast`, whose `exog` is required. Warmup and thin come from the posterior config through
// `fit_warmup` and `fit_thin`.
const bridge::ClassDef<PyBayesianRegressionFit>& PyBayesianRegressionFit::python_class() {
  using bridge::method;
  using bridge::property;
  using Members = FitMembers<PyBayesianRegressionFit>;
  static const bridge::ClassDef<PyBayesianRegressionFit> def{
      .name = "BayesianRegressionFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&Members::summary>("summary", "summary($self)\n--\n\n"),
              method<&Members::diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&Members::samples>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
              method<&Members::to_arviz>("to_arviz", "to_arviz($self)\n--\n\n"),
              method<&fit_forecast>("forecast", "forecast($self, steps, seed=43, *, exog=None)\n--\n\n"),
          },
      .properties =
          {
              property<&Members::chains>("chains"),
              property<&Members::draws>("draws"),
              property<&fit_warmup>("warmup"),
              property<&fit_thin>("thin"),
              property<&Members::time_count>("time_count"),
              property<&Members::observed_count>("observed_count"),
              property<&Members::sampler_stats>("sampler_stats"),
          },
      .slots = {},
  };
  return def;
}

// `level_samples` and `state_samples` both read `level_paths`. `interval` and
// `cumulative_interval` take a level, while the two `*_observation_interval` methods take a
// probability that may be 0 or 1.
const bridge::ClassDef<PyBayesianRegressionForecast>& PyBayesianRegressionForecast::python_class() {
  using bridge::method;
  using bridge::property;
  using Forecast = PyBayesianRegressionForecast;
  using Members = PathForecastMembers<Forecast>;
  static const bridge::ClassDef<PyBayesianRegressionForecast> def{
      .name = "BayesianRegressionForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&path_interval<&ForecastPaths::observation_quantiles, Forecast>>(
                  "interval", "interval($self, level=0.95)\n--\n\n"),
              method<&path_interval<&ForecastPaths::cumulative_observation_quantiles, Forecast>>(
                  "cumulative_interval", "cumulative_interval($self, level=0.95)\n--\n\n"),
              method<&observation_probability_interval>(
                  "observation_interval",
                  "observation_interval($self, probability=0.9)\n--\n\n"
                  "Equal-tailed interval holding `probability` of the draws; unlike\n"
                  "`interval`, zero and one are accepted."),
              method<&cumulative_probability_interval>(
                  "cumulative_observation_interval", "cumulative_observation_interval($self, probability=0.9)\n--\n\n"),
          },
      .properties = Members::properties({
          property<&path_samples<&ForecastPaths::level_paths, Forecast>>("level_samples"),
          property<&path_samples<&ForecastPaths::level_paths, Forecast>>("state_samples"),
          property<&slope_samples>("slope_samples"),
          property<&seasonal_samples>("seasonal_samples"),
          property<&path_samples<&ForecastPaths::regression_paths, Forecast>>("regression_samples"),
          property<&path_samples<&ForecastPaths::mean_paths, Forecast>>("mean_samples"),
          property<&path_samples<&ForecastPaths::observation_paths, Forecast>>("observation_samples"),
          property<&path_samples<&ForecastPaths::cumulative_observation_paths, Forecast>>(
              "cumulative_observation_samples"),
          property<&path_mean<&ForecastPaths::observation_means, Forecast>>("observation_mean"),
          property<&path_mean<&ForecastPaths::cumulative_observation_means, Forecast>>("cumulative_observation_mean"),
      }),
      .slots = {},
  };
  return def;
}

// Each class is added only if the previous step succeeded, and `fourier_design` is added last as a
// module-level function.
bridge::Status register_regression(bridge::Module& module) {
  bridge::Status added = module.add_class<PyGaussianCoefficientPrior>();
  if (added) added = module.add_class<PyBayesianRegressionFit>();
  if (added) added = module.add_class<PyBayesianRegressionForecast>();
  if (added) {
    added = module.add_function(*bridge::function<&fourier_design>(
        "fourier_design(count, period, harmonics, start=0)\n--\n\n"));
  }
  return added;
}

}  // namespace zorvik_py
