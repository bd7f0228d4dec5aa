// The Python face of the structural time-series model: the building blocks `VarianceParameter` and
// `StructuralComponent`, the model `StructuralModel`, the posterior `StructuralFit` and the simulated paths
// `StructuralForecast`. A model is a validated configuration; fitting, forecasting and prior prediction run
// the engine with the interpreter lock released. Describing an invalid model raises StateSpaceError; work
// on a valid one that fails raises InferenceError, both with the engine's text. No object changes after it
// is made.
//
// There is no register step: the module body adds the five classes itself, in the order above.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/structural/structural.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

// A known variance, or an inverse-gamma prior on an unknown one; always valid.
struct PyVarianceParameter {
  zorvik_core::structural::VarianceParameter value;
  static const bridge::ClassDef<PyVarianceParameter>& python_class();
};

// One component, valid as a model of its own.
struct PyStructuralComponent {
  zorvik_core::structural::Component component;
  static const bridge::ClassDef<PyStructuralComponent>& python_class();
};

// A validated configuration.
struct PyStructuralModel {
  zorvik_core::structural::StructuralConfig config;
  static const bridge::ClassDef<PyStructuralModel>& python_class();
};

// A fitted (or loaded) posterior. The reporting operations of the forecasting fits apply unchanged; only
// the sampler line of the summary differs.
struct PyStructuralFit final : ForecastFit {
  explicit PyStructuralFit(std::shared_ptr<const zorvik_core::structural::StructuralPosterior> fitted)
      : structural_posterior(std::move(fitted)) {}

  std::shared_ptr<const zorvik_core::structural::StructuralPosterior> structural_posterior;

  bool student_t() const { return structural_posterior->config.student_df.has_value(); }

  std::string sampler() const override { return student_t() ? "gibbs_ffbs_student_t" : "gibbs_ffbs_structural"; }
  std::string coverage() const override {
    return "innovation/noise variances and terminal states; not every historical state or Student-t precision";
  }
  zorvik_core::diagnostics::DiagnosticsReport report() const override {
    return structural_posterior->diagnostics();
  }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(structural_posterior->chains); }
  // Parameter name -> float64 (chain, draw), in parameter order.
  bridge::Result<bridge::Ref> posterior() const override;
  std::string summary_line() const override {
    return student_t() ? "Sampler: Gibbs/FFBS with Student-t Gamma precision updates" : "Sampler: conjugate Gibbs/FFBS";
  }
  // "student_df": the degrees of freedom, None for Gaussian noise.
  bridge::Status add_sampler_stats(PyObject* stats) const override;

  static const bridge::ClassDef<PyStructuralFit>& python_class();
};

// Simulated paths of a posterior forecast or a prior prediction, with the model's component names. The
// arrays view the stored blocks (read-only) instead of copying them.
struct PyStructuralForecast {
  std::shared_ptr<const zorvik_core::structural::StructuralPaths> paths;
  std::vector<std::string> component_names;
  static const bridge::ClassDef<PyStructuralForecast>& python_class();
};

// The model's component names, in order.
std::vector<std::string> structural_component_names(const zorvik_core::structural::StructuralConfig& config);

}  // namespace zorvik_py
