// The Python face of the dynamic GLM for group-by-time panels: the model class `BayesianDynamicGLM` with its
// four factory functions, the fit `DynamicGLMFit` and the forecast `DynamicGLMForecast`. Every panel keeps its
// group axis (a single series is one row). Fits, forecasts and prior predictions run the engine with the
// interpreter lock released; everything else converts and shapes values with it held. No object changes
// after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dynamic_glm/dynamic_glm.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

// The family of a model's family string ("poisson", "negative_binomial", "hurdle_lognormal", "gaussian";
// exact and case-sensitive), nothing for any other text.
std::optional<zorvik_core::dynamic_glm::Family> dynamic_glm_family(std::string_view text);

// `BayesianDynamicGLM`: one validated configuration. fit and prior_predictive copy it and replace the
// sampling settings with their own arguments.
struct PyDynamicGLM {
  zorvik_core::dynamic_glm::DynamicGlmConfig config;
  static const bridge::ClassDef<PyDynamicGLM>& python_class();
};

// `DynamicGLMFit`: the posterior and the training panel it was fitted to (rows = groups, NaN kept).
struct PyDynamicGLMFit final : ForecastFit {
  PyDynamicGLMFit(std::shared_ptr<const zorvik_core::dynamic_glm::DynamicGlmPosterior> fitted,
                  zorvik_core::dynamic_glm::Panel panel)
      : glm_posterior(std::move(fitted)), observations(std::move(panel)) {}

  std::shared_ptr<const zorvik_core::dynamic_glm::DynamicGlmPosterior> glm_posterior;
  zorvik_core::dynamic_glm::Panel observations;

  std::string sampler() const override { return "block_elliptical_slice"; }
  std::string coverage() const override {
    return "population and group coefficients and terminal states; not every historical state";
  }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return glm_posterior->diagnostics(); }
  // (chains, the configuration's draws per chain).
  std::pair<std::uint64_t, std::uint64_t> shape() const override;
  // Parameter name -> float64 (chain, draw), in parameter order.
  bridge::Result<bridge::Ref> posterior() const override;
  std::string summary_line() const override {
    return "Sampler: block elliptical slice (latent Gaussian prior); scales and dispersion fixed";
  }
  // The likelihood evaluations, the fixed scales and the draw layout.
  bridge::Status add_sampler_stats(PyObject* stats) const override;

  static const bridge::ClassDef<PyDynamicGLMFit>& python_class();
};

// `DynamicGLMForecast`: the four path sets [chain][draw][group][step] of a forecast or prior prediction.
struct PyDynamicGLMForecast {
  std::shared_ptr<const zorvik_core::dynamic_glm::DynamicGlmForecast> forecast;
  static const bridge::ClassDef<PyDynamicGLMForecast>& python_class();
};

// The optional exogenous cube (subject "exog") and exposure matrix (subject "exposure") of a fit, forecast
// or prior prediction; None means absent. Shapes and values are the engine's to check.
struct PanelInputs {
  std::optional<zorvik_core::dynamic_glm::Cube> exog;
  std::optional<zorvik_core::dynamic_glm::Panel> exposure;
  const zorvik_core::dynamic_glm::Cube* exog_ptr() const { return exog ? &*exog : nullptr; }
  const zorvik_core::dynamic_glm::Panel* exposure_ptr() const { return exposure ? &*exposure : nullptr; }
};
bridge::Result<PanelInputs> panel_inputs(const std::optional<bridge::Object>& exog,
                                         const std::optional<bridge::Object>& exposure);

// `BayesianDynamicGLM`, `DynamicGLMFit`, `DynamicGLMForecast`, then `BayesianDynamicPoisson`,
// `BayesianDynamicNegativeBinomial`, `BayesianDynamicHurdleLogNormal` and
// `BayesianHierarchicalDynamicRegression`.
bridge::Status register_dynamic_glm(bridge::Module& module);

}  // namespace zorvik_py
