// The Python face of the directly observed Gaussian autoregression under its conjugate prior:
// `NormalInverseGammaPrior`, `BayesianAutoRegression` (also `BayesianAR`), `BayesianARFit` and
// `BayesianARForecast`. Fits and forecasts run the engine with the interpreter lock released; everything
// else converts and shapes values with it held. No object changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/families/bayesian_ar.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

struct PyNormalInverseGammaPrior {
  zorvik_core::bayesian_ar::NormalInverseGammaPrior prior;
  static const bridge::ClassDef<PyNormalInverseGammaPrior>& python_class();
};

struct PyBayesianAutoRegression {
  zorvik_core::bayesian_ar::NormalInverseGammaPrior prior;  // exactly order + 1 coefficients
  std::uint64_t order = 1;
  static const bridge::ClassDef<PyBayesianAutoRegression>& python_class();
};

struct PyBayesianArFit final : ForecastFit {
  PyBayesianArFit(std::shared_ptr<const zorvik_core::bayesian_ar::BayesianArPosterior> fitted,
                  std::vector<double> series, zorvik_core::bayesian_ar::BayesianArConfig settings)
      : ar_posterior(std::move(fitted)), observations(std::move(series)), config(std::move(settings)) {}

  std::shared_ptr<const zorvik_core::bayesian_ar::BayesianArPosterior> ar_posterior;
  std::vector<double> observations;  // the training series
  zorvik_core::bayesian_ar::BayesianArConfig config;

  std::string sampler() const override { return "exact conjugate independent draws"; }
  std::string coverage() const override { return "coefficients and innovation variance"; }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return ar_posterior->diagnostics(); }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(ar_posterior->draws); }
  // "coefficient" (chain, draw, k), "innovation_variance" and "innovation_sd" (chain, draw).
  bridge::Result<bridge::Ref> posterior() const override;

  static const bridge::ClassDef<PyBayesianArFit>& python_class();
};

struct PyBayesianArForecast {
  std::shared_ptr<const zorvik_core::bayesian_ar::BayesianArForecast> forecast;
  static const bridge::ClassDef<PyBayesianArForecast>& python_class();
};

// `NormalInverseGammaPrior`, `BayesianAutoRegression`, `BayesianAR` (the same class), `BayesianARFit`,
// `BayesianARForecast`.
bridge::Status register_ar(bridge::Module& module);

}  // namespace zorvik_py
