// The Python face of the Bayesian local linear trend: `BayesianLocalLinearTrend` (three variance priors and
// the bivariate prior of the pre-sample level and slope), `BayesianLocalLinearTrendFit` (one posterior; also a
// batch cell) and `BayesianTrendForecast` (simulated level, slope and observation paths). With `exog` a fit
// goes to the regression family on a trend base. Fits and forecasts run the engine with the interpreter lock
// released; no object changes after it is made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/families/local_linear_trend.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

struct PyBayesianLocalLinearTrend {
  zorvik_core::bayesian_forecast::InverseGammaPrior level_variance_prior;
  zorvik_core::bayesian_forecast::InverseGammaPrior slope_variance_prior;
  zorvik_core::bayesian_forecast::InverseGammaPrior observation_variance_prior;
  double initial_level = 0.0;
  double initial_slope = 0.0;
  std::array<double, 4> initial_covariance{100.0, 0.0, 0.0, 10.0};  // 2 x 2 row-major, positive definite
  // The model's fields with the schedule (and seed) of a fit.
  zorvik_core::bayesian_trend::LocalLinearTrendConfig engine_config(const FitSchedule& schedule) const;
  static const bridge::ClassDef<PyBayesianLocalLinearTrend>& python_class();
};

struct PyBayesianLocalLinearTrendFit final : ForecastFit {
  PyBayesianLocalLinearTrendFit(std::shared_ptr<const zorvik_core::bayesian_trend::LocalLinearTrendPosterior> fitted,
                                std::vector<double> series,
                                zorvik_core::bayesian_trend::LocalLinearTrendConfig settings)
      : trend_posterior(std::move(fitted)), observations(std::move(series)), config(settings) {}

  std::shared_ptr<const zorvik_core::bayesian_trend::LocalLinearTrendPosterior> trend_posterior;
  std::vector<double> observations;  // the training series, NaN kept
  zorvik_core::bayesian_trend::LocalLinearTrendConfig config;  // the model's fields with the fit's schedule and seed

  std::string sampler() const override { return "conjugate Gibbs/FFBS"; }
  std::string coverage() const override {
    return "variance parameters, terminal level and slope; historical states are not retained";
  }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return trend_posterior->diagnostics(); }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(trend_posterior->chains); }
  // The three variances, their square roots, the terminal level and slope.
  bridge::Result<bridge::Ref> posterior() const override;

  static const bridge::ClassDef<PyBayesianLocalLinearTrendFit>& python_class();
};

struct PyBayesianTrendForecast {
  std::shared_ptr<const zorvik_core::bayesian_trend::TrendPosteriorPredictiveForecast> forecast;
  static const bridge::ClassDef<PyBayesianTrendForecast>& python_class();
};

// `BayesianLocalLinearTrend`, `BayesianLocalLinearTrendFit`, `BayesianTrendForecast`.
bridge::Status register_trend(bridge::Module& module);

}  // namespace zorvik_py
