// The sampler settings shared by every gradient-sampling entry point, and the module functions of the
// general modelling road: `sample` (posterior draws with NUTS or static HMC) and `sample_prior_predictive`
// (parameters, outputs and simulated observations from the priors alone). Arguments are converted and
// checked with the interpreter lock held; the lock is released only around the one long engine call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/native.hpp"
#include "core/sampling/sampler_records.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

struct FitResult;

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

// Defaults of the sampling entry points: single runs and batches differ in chains, draws, warm-up and tree depth.
struct SamplerDefaults {
  std::uint64_t chains = 0;
  std::uint64_t draws = 0;
  std::uint64_t warmup = 0;
  std::uint64_t max_tree_depth = 0;
};
inline constexpr SamplerDefaults single_run_defaults{4, 1000, 500, 10};
inline constexpr SamplerDefaults batch_defaults{1, 500, 300, 8};

// The settings arguments shared by every sampling entry point, with its defaults filled in and checked.
bridge::Result<SamplerOptions> sampler_options_from_arguments(
    const SamplerDefaults& defaults, const bridge::Maybe<std::string>& sampler,
    const bridge::Maybe<std::string>& metric, const bridge::Maybe<std::uint64_t>& chains,
    const bridge::Maybe<std::uint64_t>& draws, const bridge::Maybe<std::uint64_t>& warmup,
    const bridge::Maybe<std::uint64_t>& seed, const bridge::Maybe<double>& step_size,
    const bridge::Maybe<double>& target_accept, const bridge::Maybe<std::uint64_t>& max_tree_depth,
    const bridge::Maybe<std::uint64_t>& num_leapfrog_steps, const bridge::Maybe<bool>& show_progress);

// Samples one bound dataset with the lock released, as `sample` and `CompiledModel.sample` do: Ctrl-C stops
// the chains (KeyboardInterrupt) and an engine failure is raised as its model error.
bridge::Result<FitResult> sample_bound(const zorvik_core::model::native::GraphModel& model,
                                       zorvik_core::data::DataBinding binding,
                                       const zorvik_core::sampler::SamplerConfig& config,
                                       std::optional<zorvik_core::sampler::InitList> init);

// The module functions, for the module body.
const bridge::FunctionDef& sample_function();
const bridge::FunctionDef& sample_prior_predictive_function();

}  // namespace zorvik_py
