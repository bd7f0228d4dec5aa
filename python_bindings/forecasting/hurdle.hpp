// The Python face of the hurdle log-normal family: `BayesianHurdleLogNormal` (priors, occurrence prior,
// initial state and variance caps), `BayesianHurdleLogNormalFit` (one posterior; also a batch cell),
// `BayesianHurdleLogNormalForecast` (expected, positive-mean and simulated amount paths) and the function
// `hurdle_lognormal_logp`. Fits and forecasts run the engine with the interpreter lock released; no object
// changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/families/hurdle.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

struct PyHurdleLogNormal {
  // The model's settings; its schedule (4, 1000, 500, 1) and seed 42 serve only the validation at
  // construction, every fit uses its own.
  zorvik_core::hurdle::HurdleLogNormalConfig config;
  static const bridge::ClassDef<PyHurdleLogNormal>& python_class();
};

struct PyHurdleFit final : ForecastFit {
  PyHurdleFit(std::shared_ptr<const zorvik_core::hurdle::HurdleLogNormalPosterior> fitted, std::vector<double> series,
              zorvik_core::hurdle::HurdleLogNormalConfig settings)
      : posterior_record(std::move(fitted)), observations(std::move(series)), config(std::move(settings)) {}

  std::shared_ptr<const zorvik_core::hurdle::HurdleLogNormalPosterior> posterior_record;
  std::vector<double> observations;  // the training series, NaN kept
  zorvik_core::hurdle::HurdleLogNormalConfig config;  // the model's settings with the fit's schedule and seed

  std::string sampler() const override;
  std::string coverage() const override { return "payment probability, variance parameters, and terminal log level"; }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return posterior_record->diagnostics(); }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(posterior_record->draws); }
  // One (chain, draw) array per parameter name of the engine posterior, in its order.
  bridge::Result<bridge::Ref> posterior() const override;
  std::string summary_line() const override;
  // "severity_informed_by_data", "process_variance_upper", "observation_variance_upper".
  bridge::Status add_sampler_stats(PyObject* stats) const override;

  static const bridge::ClassDef<PyHurdleFit>& python_class();
};

struct PyHurdleForecast {
  std::shared_ptr<const zorvik_core::hurdle::HurdleLogNormalForecast> forecast;
  static const bridge::ClassDef<PyHurdleForecast>& python_class();
};

// `BayesianHurdleLogNormal`, `BayesianHurdleLogNormalFit`, `BayesianHurdleLogNormalForecast`, then
// `hurdle_lognormal_logp`.
bridge::Status register_hurdle(bridge::Module& module);

}  // namespace zorvik_py
