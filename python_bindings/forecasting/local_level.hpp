// The Python face of the Bayesian local level: `BayesianLocalLevel` (priors and the pre-sample level),
// `BayesianLocalLevelFit` (one posterior; also a batch cell) and `BayesianForecastResult` (simulated level
// and observation paths). With `exog` a fit goes to the regression family on a local-level base. Fits and
// forecasts run the engine with the interpreter lock released; no object changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/families/local_level.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

struct PyBayesianLocalLevel {
  zorvik_core::bayesian_forecast::InverseGammaPrior process_variance_prior;
  zorvik_core::bayesian_forecast::InverseGammaPrior observation_variance_prior;
  double initial_mean = 0.0;
  double initial_variance = 100.0;
  // The model's fields with the schedule (and seed) of a fit.
  zorvik_core::bayesian_forecast::LocalLevelConfig engine_config(const FitSchedule& schedule) const;
  static const bridge::ClassDef<PyBayesianLocalLevel>& python_class();
};

struct PyBayesianLocalLevelFit final : ForecastFit {
  PyBayesianLocalLevelFit(std::shared_ptr<const zorvik_core::bayesian_forecast::LocalLevelPosterior> fitted,
                          std::vector<double> series, zorvik_core::bayesian_forecast::LocalLevelConfig settings)
      : level_posterior(std::move(fitted)), observations(std::move(series)), config(settings) {}

  std::shared_ptr<const zorvik_core::bayesian_forecast::LocalLevelPosterior> level_posterior;
  std::vector<double> observations;  // the training series, NaN kept
  zorvik_core::bayesian_forecast::LocalLevelConfig config;  // the model's fields with the fit's schedule and seed

  std::string sampler() const override { return "conjugate Gibbs/FFBS"; }
  std::string coverage() const override {
    return "variance parameters and terminal level; historical states are not retained";
  }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return level_posterior->diagnostics(); }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(level_posterior->chains); }
  // "process_variance", "observation_variance", "process_sd", "observation_sd", "terminal_level".
  bridge::Result<bridge::Ref> posterior() const override;

  static const bridge::ClassDef<PyBayesianLocalLevelFit>& python_class();
};

struct PyBayesianForecastResult {
  std::shared_ptr<const zorvik_core::bayesian_forecast::PosteriorPredictiveForecast> forecast;
  static const bridge::ClassDef<PyBayesianForecastResult>& python_class();
};

// `BayesianLocalLevel`, `BayesianLocalLevelFit`, `BayesianForecastResult`.
bridge::Status register_local_level(bridge::Module& module);

}  // namespace zorvik_py
