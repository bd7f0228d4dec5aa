// Records passed between the chain driver, the transition kernels and the telemetry summaries.
#pragma once

#include <cstdint>
#include <optional>

namespace zorvik_core::hmc {

// One iteration's telemetry, warm-up iterations included.
struct TransitionStats {
  std::optional<std::uint64_t> tree_depth;  // absent for static HMC
  double accept_prob = 0.0;
  double energy_error = 0.0;  // may be non-finite
  double step_size = 0.0;
  std::uint64_t num_leapfrog_steps = 0;
  bool is_warmup = false;
  bool accepted = false;
  bool divergent = false;
};

}  // namespace zorvik_core::hmc
