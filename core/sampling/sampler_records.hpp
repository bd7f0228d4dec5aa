// Records passed between the chain driver and the transition kernels: the sampler settings, one chain's
// result, one transition's telemetry, the kernels' start-position check, the size guard of sampling runs and
// the stream seeds every random stream of a run derives from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sampling/mass_matrix.hpp"
#include "platform/random/seeds.hpp"

namespace zorvik_core::seeding {

// 8 ASCII bytes read as a big-endian number.
inline constexpr std::uint64_t SMPLINIT = zorvik_platform::random::kTagSmplInit;  // start-point search
inline constexpr std::uint64_t SMPL_FIT = zorvik_platform::random::kTagSmplFit;   // transitions

// F(F(F(seed) xor tag) + chain × 0x9E3779B97F4A7C15), F the SplitMix64 finaliser; stream_seed is chain 0.
using zorvik_platform::random::chain_stream_seed;
using zorvik_platform::random::stream_seed;

}  // namespace zorvik_core::seeding

namespace zorvik_core::hmc {

// One iteration's telemetry.
struct TransitionStats {
  std::optional<std::uint64_t> tree_depth;  // absent for static HMC
  double accept_prob = 0.0;
  double energy_error = 0.0;  // may be non-finite
  double step_size = 0.0;
  std::uint64_t num_leapfrog_steps = 0;
  bool is_warmup = false;
  bool accepted = false;
  bool divergent = false;

  bool operator==(const TransitionStats&) const = default;
};

// What one chain returns.
struct ChainResult {
  std::vector<std::vector<double>> samples;  // kept draws, unconstrained, one vector of dim per draw
  std::vector<TransitionStats> transitions;  // warm-up included, in iteration order
  double accept_rate = 0.0;
  double step_size = 0.0;  // in force after warm-up
  std::uint64_t divergences = 0;  // among kept iterations
};

// What the chain driver hands a transition kernel.
struct ChainSettings {
  double step_size = 0.0;  // ≤ 0: search a starting step size
  double target_accept = 0.8;
  std::uint64_t steps = 0;  // leapfrog steps per HMC transition, or the largest NUTS tree depth
  std::uint64_t draws = 0;
  std::uint64_t warmup = 0;
  mass_matrix::MetricKind metric = mass_matrix::MetricKind::Auto;
};

// The start vector a kernel begins from: the origin without a vector, otherwise the vector after checks of its
// length and finiteness.
std::expected<std::vector<double>, std::string> kernel_initial_position(
    std::optional<std::span<const double>> start, std::uint64_t dim);

}  // namespace zorvik_core::hmc

namespace zorvik_core::sampler {

using mass_matrix::MetricKind;

enum class SamplerKind : std::uint8_t { Nuts = 0, Hmc = 1 };

// Sampler settings; callers fill every field.
struct SamplerConfig {
  std::uint64_t chains = 0;
  std::uint64_t draws = 0;
  std::uint64_t warmup = 0;
  double step_size = 0.0;  // 0: search for a starting step size
  double target_accept = 0.0;
  std::uint64_t num_leapfrog_steps = 0;
  std::uint64_t max_tree_depth = 0;
  std::uint64_t seed = 0;
  std::uint64_t threads = 0;  // 0: the caller's pool; n > 0: a pool of n workers built for the call
  MetricKind metric = MetricKind::Auto;
  SamplerKind sampler = SamplerKind::Nuts;
  bool show_progress = false;

  // Settings and the early size guards, first failure only.
  std::expected<void, std::string> validate() const;
};

inline constexpr std::uint64_t transition_record_limit = 25'000'000;
inline constexpr std::uint64_t stored_value_limit = 1'000'000'000;

// Product of the factors, refused when it overflows or exceeds the limit.
std::expected<std::uint64_t, std::string> check_request_size(std::string_view label,
                                                             std::span<const std::uint64_t> factors,
                                                             std::uint64_t limit, std::string_view advice);

}  // namespace zorvik_core::sampler
