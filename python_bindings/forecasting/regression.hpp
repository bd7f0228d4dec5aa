// The Python face of the state-space regression family: `GaussianCoefficientPrior` (the prior of the static
// coefficients), `BayesianRegressionFit`, `BayesianRegressionForecast` and `fourier_design`. The family has
// no model class of its own: the local-level, trend and seasonal models take this road when `fit` is given
// `exog`, building their base model and calling `regression_config` and `regression_fit` below. Engine
// work runs with the interpreter lock released; no object changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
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
  std::pair<std::uint64_t, std::uint64_t> shape() const override;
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

// The schedule of one fit, as the family `fit` methods take it.
struct RegressionSchedule {
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 500;
  std::uint64_t thin = 1;
  std::uint64_t seed = 42;
};

// The engine configuration of a regression on `base`: the first priors.size() state coordinates carry the
// inferred innovation variances, in prior order and under `names`; the coefficient prior is left empty
// for regression_fit to fill. Cannot fail.
zorvik_core::bayesian_regression::RegressionConfig regression_config(
    zorvik_core::state_space::LinearGaussianStateSpace base,
    std::vector<zorvik_core::bayesian_forecast::InverseGammaPrior> innovation_priors, std::vector<std::string> names,
    bool seasonal_base, const RegressionSchedule& schedule,
    zorvik_core::bayesian_forecast::InverseGammaPrior observation_variance_prior);

// Fits `observations` (already converted) on `exog` (a Python matrix, read here) under `coefficient_prior`
// (null when absent) and returns a new `BayesianRegressionFit`. InferenceError "exog requires an explicit
// GaussianCoefficientPrior via coefficient_prior" comes before `exog` is looked at.
bridge::Result<bridge::Ref> regression_fit(std::vector<double> observations, PyObject* exog,
                                           const PyGaussianCoefficientPrior* coefficient_prior,
                                           zorvik_core::bayesian_regression::RegressionConfig config);

// `GaussianCoefficientPrior`, `BayesianRegressionFit`, `BayesianRegressionForecast`, then `fourier_design`.
bridge::Status register_regression(bridge::Module& module);

}  // namespace zorvik_py
