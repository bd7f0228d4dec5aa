// The posterior of one compiled model and one dataset, as the Python layer holds it: the compiled model,
// the bound training data, the draws in graph coordinates and the same draws after the display rules.
//
// Stand-in for the engine's graph model and model fit, which are not built yet: it samples a bound graph
// through the chain driver and keeps exactly what the result classes read. When the engine's `GraphModel`
// and `ModelFit` land, `sample_graph` becomes `GraphModel::sample` and `GraphFit` the `ModelFit`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/model/spec.hpp"
#include "core/sampler.hpp"

namespace zorvik_py {

struct GraphFit {
  zorvik_core::model::spec::GraphModelParts model;
  zorvik_core::data::DataBinding binding;  // the training data
  std::shared_ptr<const zorvik_core::sampler::SampleResult> posterior;          // graph coordinates
  std::shared_ptr<const zorvik_core::sampler::SampleResult> display_posterior;  // after the display rules

  // Draws per chain (chain 0's count; 0 without chains).
  std::uint64_t num_draws() const;
};

// Samples the model bound to `binding`; touches no Python object, so it runs with the lock released.
std::expected<std::shared_ptr<const GraphFit>, zorvik_core::model::spec::ModelError> sample_graph(
    zorvik_core::model::spec::GraphModelParts model, zorvik_core::data::DataBinding binding,
    const zorvik_core::sampler::SamplerConfig& config,
    const std::optional<zorvik_core::sampler::InitList>& init);

}  // namespace zorvik_py
