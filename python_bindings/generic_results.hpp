// Shared result helpers: engine sampling results and diagnostics turned into plain Python values (dicts in
// a fixed key order, lists, new float64 arrays). Every result class of the system builds its answers with
// these, so their dictionaries agree key for key. Everything runs with the interpreter lock held and
// builds new objects on every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/sampling/sampler.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

using zorvik_core::diagnostics::DiagnosticsReport;
using zorvik_core::sampler::SampleResult;

// name -> float, paired by position up to the shorter list.
bridge::Result<bridge::Ref> named_values(const std::vector<std::string>& names, const std::vector<double>& values);
// name -> 1-D array of every chain's draws, chain after chain.
bridge::Result<bridge::Ref> samples_flat(const SampleResult& result);
// name -> 2-D array (chain, draw).
bridge::Result<bridge::Ref> samples_by_chain(const SampleResult& result);
// The per-parameter diagnostics of the draws, recomputed.
bridge::Result<bridge::Ref> diagnostics(const SampleResult& result);
// The sampler telemetry of the transition records.
bridge::Result<bridge::Ref> transition_diagnostics(const SampleResult& result);
// The common head of the `sampler_stats` dict of closed-form, Gibbs, structural and dynamic GLM fits.
bridge::Result<bridge::Ref> sampler_stats(std::string_view sampler, std::uint64_t chains, std::uint64_t draws,
                                          std::string_view diagnostic_coverage);
// One dict per parameter: name, mean, std, hdi_3%, hdi_97%, ess_bulk, ess_tail, r_hat, mcse_mean; a value
// that is not finite becomes None, except an infinite r_hat, which stays infinite.
bridge::Result<bridge::Ref> diagnostics_list(const DiagnosticsReport& report);

// Inserts key -> value into a dict, keeping the first failure.
class DictFiller {
 public:
  DictFiller();
  DictFiller& set(std::string_view key, bridge::Result<bridge::Ref> value);
  template <class T>
  DictFiller& put(std::string_view key, T value) {
    return set(key, bridge::to_python(std::move(value)));
  }
  // The dict, or the first failure met while making or filling it.
  bridge::Result<bridge::Ref> done() &&;

 private:
  bridge::Result<bridge::Ref> dict_;
};

}  // namespace zorvik_py
