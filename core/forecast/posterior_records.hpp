// The parameter views of a posterior [chain][draw] of records: per-draw parameter lists and the diagnostics
// report, both laid out by one function that appends a draw's parameters in name order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"

namespace zorvik_core::forecast_common {

// [chain][draw][parameter]: append(values, draw) writes the draw's parameters, `width` of them reserved up
// front (0 leaves the sizing to append).
template <class Draw, class Append>
std::vector<std::vector<std::vector<double>>> parameter_samples(const std::vector<std::vector<Draw>>& chains,
                                                                std::size_t width, Append&& append) {
  std::vector<std::vector<std::vector<double>>> out(chains.size());
  for (std::size_t c = 0; c < chains.size(); ++c) {
    out[c].resize(chains[c].size());
    for (std::size_t d = 0; d < chains[c].size(); ++d) {
      out[c][d].reserve(width);
      append(out[c][d], chains[c][d]);
    }
  }
  return out;
}

// The diagnostics of every parameter from one flat block per chain, each draw's `width` parameters written
// by append(values, draw). The caller guarantees every draw appends exactly `width` values.
template <class Draw, class Append>
diagnostics::DiagnosticsReport flat_parameter_diagnostics(const std::vector<std::vector<Draw>>& chains,
                                                          std::size_t width, std::span<const std::string> names,
                                                          Append&& append) {
  std::vector<std::vector<double>> flat(chains.size());
  std::vector<diagnostics::FlatChainDraws> views(chains.size());
  for (std::size_t c = 0; c < chains.size(); ++c) {
    flat[c].reserve(chains[c].size() * width);
    for (const auto& d : chains[c]) append(flat[c], d);
    views[c] = {flat[c], chains[c].size(), width};
  }
  return forecast_diagnostics::parameter_diagnostics(diagnostics::FlatDraws(views), names);
}

}  // namespace zorvik_core::forecast_common
