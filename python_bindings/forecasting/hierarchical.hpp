// The Python face of the hierarchical mean family: `BayesianHierarchicalMean` (the priors),
// `BayesianHierarchicalMeanFit` (one joint posterior over many programs with their group layout and names)
// and `BayesianHierarchicalForecast` (per-program paths with group and total roll-ups). Results are shaped
// over (program, step) and their sample arrays carry a program or group axis before the step axis. Fits and
// forecasts run the engine with the interpreter lock released; no object changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/families/hierarchical.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

struct PyBayesianHierarchicalMean {
  zorvik_core::hierarchical::InverseGammaPrior group_variance_prior;
  zorvik_core::hierarchical::InverseGammaPrior program_variance_prior;
  zorvik_core::hierarchical::InverseGammaPrior observation_variance_prior;
  double population_mean_prior = 0.0;
  double population_variance_prior = 100.0;
  static const bridge::ClassDef<PyBayesianHierarchicalMean>& python_class();
};

struct PyBayesianHierarchicalMeanFit final : ForecastFit {
  PyBayesianHierarchicalMeanFit(std::shared_ptr<const zorvik_core::hierarchical::HierarchicalMeanPosterior> fitted,
                                std::vector<std::uint64_t> lengths, std::vector<std::string> programs,
                                std::vector<std::string> groups, zorvik_core::hierarchical::HierarchicalMeanConfig run)
      : posterior_record(std::move(fitted)),
        time_counts(std::move(lengths)),
        program_names(std::move(programs)),
        group_names(std::move(groups)),
        config(std::move(run)) {}

  std::shared_ptr<const zorvik_core::hierarchical::HierarchicalMeanPosterior> posterior_record;
  std::vector<std::uint64_t> time_counts;  // per program its series length, NaN entries included
  std::vector<std::string> program_names;
  std::vector<std::string> group_names;
  zorvik_core::hierarchical::HierarchicalMeanConfig config;

  std::string sampler() const override { return "conjugate Gibbs"; }
  std::string coverage() const override { return "all retained hierarchical parameters"; }
  zorvik_core::diagnostics::DiagnosticsReport report() const override { return posterior_record->diagnostics(); }
  std::pair<std::uint64_t, std::uint64_t> shape() const override { return chains_shape(posterior_record->draws); }
  // Seven (chain, draw) arrays, then "group_mean" (chain, draw, G) and "program_mean" (chain, draw, P).
  bridge::Result<bridge::Ref> posterior() const override;
  std::string summary_line() const override { return "Sampler: conjugate Gibbs (acceptance and divergences unavailable)"; }

  static const bridge::ClassDef<PyBayesianHierarchicalMeanFit>& python_class();
};

struct PyBayesianHierarchicalForecast {
  std::shared_ptr<const zorvik_core::hierarchical::HierarchicalMeanForecast> forecast;
  std::vector<std::string> program_names;
  std::vector<std::string> group_names;
  static const bridge::ClassDef<PyBayesianHierarchicalForecast>& python_class();
};

// `BayesianHierarchicalMean`, `BayesianHierarchicalMeanFit`, `BayesianHierarchicalForecast`.
bridge::Status register_hierarchical(bridge::Module& module);

}  // namespace zorvik_py
