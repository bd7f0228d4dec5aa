// The sampler settings shared by every gradient-sampling entry point, and the module functions of the
// general modelling road: `sample` (posterior draws with NUTS or static HMC) and `sample_prior_predictive`
// (parameters, outputs and simulated observations from the priors alone). Arguments are converted and
// checked with the interpreter lock held; the lock is released only around the one long engine call.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/sampler_records.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

struct RawSamplerSettings {
  std::string_view sampler;
  std::string_view metric;
  std::uint64_t chains = 0;
  std::uint64_t draws = 0;
  std::uint64_t warmup = 0;
  std::uint64_t seed = 0;
  double step_size = 0.0;
  double target_accept = 0.0;
  std::uint64_t max_tree_depth = 0;
  std::uint64_t num_leapfrog_steps = 0;
  bool show_progress = false;
};

struct SamplerOptions {
  std::uint64_t chains = 0;
  std::uint64_t draws = 0;
  std::uint64_t warmup = 0;
  double step_size = 0.0;  // 0: search a starting step size, then adapt
  double target_accept = 0.0;
  std::uint64_t num_leapfrog_steps = 0;
  std::uint64_t max_tree_depth = 0;
  std::uint64_t seed = 0;
  zorvik_core::sampler::MetricKind metric = zorvik_core::sampler::MetricKind::Auto;
  bool hmc = false;  // static HMC instead of NUTS
  bool show_progress = false;

  // The checked settings, or ValueError with the first failing check.
  static bridge::Result<SamplerOptions> batch(const RawSamplerSettings& raw);
  // The engine's settings with the given worker count (0: the process-wide pool).
  zorvik_core::sampler::SamplerConfig config(std::uint64_t threads) const;
};

// The module functions, for the module body.
const bridge::FunctionDef& sample_function();
const bridge::FunctionDef& sample_prior_predictive_function();

}  // namespace zorvik_py
