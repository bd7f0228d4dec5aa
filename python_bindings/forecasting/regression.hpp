// The Python face of the state-space regression family: `GaussianCoefficientPrior` (the prior of the static
// coefficients), `BayesianRegressionFit`, `BayesianRegressionForecast` and `fourier_design`. The family has
// no model class of its own: the local-level, trend and seasonal models take this road when `fit` is given
// `exog`, through `base_model_fit` below. Engine work runs with the interpreter lock released; no object
// changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/families/regression.hpp"
#include "core/state_space/state_space_model.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

struct PyGaussianCoefficientPrior {
  zorvik_core::bayesian_regression::GaussianCoefficientPrior prior;  // validated
  static const bridge::ClassDef<PyGaussianCoefficientPrior>& python_class();
};

struct PyBayesianRegressionFit final : ForecastFit {
  PyBayesianRegressionFit(std::shared_ptr<const zorvik_core::bayesian_regression::RegressionPosterior> fitted,
                          std::vector<double> series)
      : regression_posterior(std::move(fitted)), observations(std::move(series)) {}

  std::shared_ptr<const zorvik_core::bayesian_regression::RegressionPosterior> regression_posterior;
  std::vector<double> observations;  // the training series, NaN kept

  std::string sampler() const override { return "joint conjugate Gibbs/FFBS"; }
  std::string coverage() const override {
    return "all variance parameters, regression coefficients and terminal structural states; historical states "
           "are not retained";
  }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return regression_posterior->diagnostics(); }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(regression_posterior->chains); }
  // One (chain, draw) array per innovation name, "observation_variance", then "coefficients" (chain, draw, k)
  // and "terminal_state" (chain, draw, base dimension).
  bridge::Result<bridge::Ref> posterior() const override;

  static const bridge::ClassDef<PyBayesianRegressionFit>& python_class();
};

struct PyBayesianRegressionForecast {
  std::shared_ptr<const zorvik_core::bayesian_regression::RegressionForecast> forecast;
  std::uint64_t base_dimension = 1;  // of the fit's base model
  bool seasonal_base = false;        // the second state path is the seasonal effect
  static const bridge::ClassDef<PyBayesianRegressionForecast>& python_class();
};

// Fits `observations` (already converted) on `exog` (a Python matrix, read here) under `coefficient_prior`
// (null when absent) and returns a new `BayesianRegressionFit`. InferenceError "exog requires an explicit
// GaussianCoefficientPrior via coefficient_prior" comes before `exog` is looked at.
bridge::Result<bridge::Ref> regression_fit(std::vector<double> observations, PyObject* exog,
                                           const PyGaussianCoefficientPrior* coefficient_prior,
                                           zorvik_core::bayesian_regression::RegressionConfig config);

// `fit(observations, chains=4, draws=1000, warmup=500, thin=1, seed=42, *, exog=None, coefficient_prior=None)`
// of the local-level, seasonal and trend models. `self.engine_config(schedule)` is the family's engine
// configuration. Without exog the fit is EngineFit's on it, made the `Fit` class, and a coefficient prior
// is refused; with exog it is the regression on the model's state-space form that ToRegression builds from
// the same configuration (RegressionConfig::from_local_level, ...), the coefficient prior left for
// regression_fit to fill.
template <class Fit, auto EngineFit, auto ToRegression, class Model>
bridge::Result<bridge::Ref> base_model_fit(
    const Model& self, bridge::Object observations_arg, bridge::Maybe<std::uint64_t> chains,
    bridge::Maybe<std::uint64_t> draws, bridge::Maybe<std::uint64_t> warmup, bridge::Maybe<std::uint64_t> thin,
    bridge::Maybe<std::uint64_t> seed, std::optional<bridge::Object> exog,
    std::optional<bridge::Shared<PyGaussianCoefficientPrior>> coefficient_prior) {
  bridge::Result<std::vector<double>> observations = real_vector(observations_arg.object.get(), "observations");
  if (!observations) {
    return bridge::fail(std::move(observations.error()));
  }
  auto config = self.engine_config(FitSchedule::given(chains, draws, warmup, thin, seed));
  if (exog) {
    auto regression = ToRegression(config, {});
    if (!regression) {
      return bridge::fail(inference_error(regression.error()));
    }
    const PyGaussianCoefficientPrior* prior = coefficient_prior ? &**coefficient_prior : nullptr;
    return regression_fit(std::move(*observations), exog->object.get(), prior, std::move(*regression));
  }
  if (coefficient_prior) {
    return bridge::fail(inference_error_text("coefficient_prior requires exog"));
  }
  auto fitted = interruptible_engine([&] { return EngineFit(*observations, config); });
  if (!fitted) {
    return bridge::fail(std::move(fitted.error()));
  }
  using Posterior = typename decltype(fitted)::value_type;
  return bridge::to_python(
      Fit(std::make_shared<const Posterior>(std::move(*fitted)), std::move(*observations), std::move(config)));
}

// `GaussianCoefficientPrior`, `BayesianRegressionFit`, `BayesianRegressionForecast`, then `fourier_design`.
bridge::Status register_regression(bridge::Module& module);

}  // namespace zorvik_py
