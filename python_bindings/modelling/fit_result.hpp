// `FitResult`: the posterior of one model and one dataset as Python sees it: draws as arrays shaped
// (chain, draw, ...), means and standard deviations, per-chain sampler values, the summary table,
// diagnostics, sampler telemetry and run metadata. Draws, summaries and per-chain values come from the
// displayed posterior; transition telemetry and run counts from the posterior in graph coordinates.
// Nothing is cached: every call recomputes its answer.
#pragma once

#include <memory>

#include "python_bindings/bridge/bridge.hpp"
#include "core/model/fit.hpp"

namespace zorvik_py {

struct FitResult {
  // Shared by every FitResult over the same posterior; never changed.
  std::shared_ptr<const zorvik_core::model::fit::ModelFit> fit;
  static const bridge::ClassDef<FitResult>& python_class();
};

}  // namespace zorvik_py
