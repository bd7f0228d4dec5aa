// `FitResult`: the posterior of one model and one dataset as Python sees it: draws as arrays shaped
// (chain, draw, ...), means and standard deviations, per-chain sampler values, the summary table,
// diagnostics, sampler telemetry and run metadata. Draws, summaries and per-chain values come from the
// displayed posterior; transition telemetry and run counts from the posterior in graph coordinates.
// Nothing is cached: every call recomputes its answer.
#pragma once

#include <memory>

#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/graph_fit.hpp"

namespace zorvik_py {

struct FitResult {
  std::shared_ptr<const GraphFit> fit;  // shared by every FitResult over the same posterior; never changed
  static const bridge::ClassDef<FitResult>& python_class();
};

}  // namespace zorvik_py
