// Saving a fit as its versioned JSON artifact (model, training data, stored draws, sampler telemetry) and
// restoring it with full validation. The interpreter lock is released around the engine's reading and
// writing; only the text crosses to and from Python with it held.
#pragma once

#include <vector>

#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

// `to_json` and the static `from_json` of FitResult, in their method-table order.
std::vector<bridge::MethodEntry> fit_json_methods();

}  // namespace zorvik_py
