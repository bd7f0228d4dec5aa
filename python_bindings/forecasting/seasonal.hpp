// The Python face of the Bayesian seasonal local level: `BayesianSeasonalLocalLevel` (period, initial cycle,
// three variance priors), `BayesianSeasonalLocalLevelFit` (one posterior; also a batch cell) and
// `BayesianSeasonalForecast` (simulated level, seasonal, observation and cumulative paths). With `exog` a fit
// goes to the regression family on a seasonal base. Fits and forecasts run the engine with the interpreter
// lock released; no object changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/families/seasonal.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

struct PyBayesianSeasonalLocalLevel {
  std::uint64_t period = 12;  // validated: 2 <= period <= 5000
  zorvik_core::bayesian_forecast::InverseGammaPrior level_variance_prior;
  zorvik_core::bayesian_forecast::InverseGammaPrior seasonal_variance_prior;
  zorvik_core::bayesian_forecast::InverseGammaPrior observation_variance_prior;
  double initial_level = 0.0;
  std::vector<double> initial_seasonal_effects;  // `period` values in forecast order, summing to zero
  double initial_level_variance = 100.0;
  double initial_seasonal_variance = 10.0;
  // The model's fields with the schedule (and seed) of a fit.
  zorvik_core::bayesian_seasonal::SeasonalLocalLevelConfig engine_config(const FitSchedule& schedule) const;
  static const bridge::ClassDef<PyBayesianSeasonalLocalLevel>& python_class();
};

struct PyBayesianSeasonalLocalLevelFit final : ForecastFit {
  PyBayesianSeasonalLocalLevelFit(
      std::shared_ptr<const zorvik_core::bayesian_seasonal::SeasonalLocalLevelPosterior> fitted,
      std::vector<double> series, zorvik_core::bayesian_seasonal::SeasonalLocalLevelConfig settings)
      : seasonal_posterior(std::move(fitted)), observations(std::move(series)), config(std::move(settings)) {}

  std::shared_ptr<const zorvik_core::bayesian_seasonal::SeasonalLocalLevelPosterior> seasonal_posterior;
  std::vector<double> observations;  // the training series, NaN kept
  zorvik_core::bayesian_seasonal::SeasonalLocalLevelConfig config;  // the model's fields, the fit's schedule and seed

  std::string sampler() const override { return "conjugate Gibbs/FFBS"; }
  std::string coverage() const override {
    return "variance parameters and all terminal seasonal state coordinates; historical states are not retained";
  }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return seasonal_posterior->diagnostics(); }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(seasonal_posterior->chains); }
  // The three variances, their square roots, the terminal level and the last time's seasonal effect.
  bridge::Result<bridge::Ref> posterior() const override;

  static const bridge::ClassDef<PyBayesianSeasonalLocalLevelFit>& python_class();
};

struct PyBayesianSeasonalForecast {
  std::shared_ptr<const zorvik_core::bayesian_seasonal::SeasonalPosteriorPredictiveForecast> forecast;
  static const bridge::ClassDef<PyBayesianSeasonalForecast>& python_class();
};

// `BayesianSeasonalLocalLevel`, `BayesianSeasonalLocalLevelFit`, `BayesianSeasonalForecast`.
bridge::Status register_seasonal(bridge::Module& module);

}  // namespace zorvik_py
