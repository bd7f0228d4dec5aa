// Records passed between the chain driver and the transition kernels: the sampler settings, one chain's
// result, one transition's telemetry, the kernels' start-position check, the size guard of sampling runs and
// the stream seeds every random stream of a run derives from.
#pragma once

#include <cassert>
#include <cstddef>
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

namespace zorvik_core::sampler {

// The draws of one chain in one contiguous block, draw after draw, `width()` values per draw. Read like a
// list of draws: `size()` draws, `chain[d]` a view of draw d, iteration draw by draw. A chain reserves its
// block once and appends each kept draw into it, so sampling never allocates per draw and the block reaches
// its readers (diagnostics, exports) without being gathered.
class ChainDraws {
 public:
  class const_iterator {
   public:
    using value_type = std::span<const double>;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const double* base, std::size_t index, std::size_t width)
        : base_(base), index_(index), width_(width) {}
    std::span<const double> operator*() const { return {base_ + index_ * width_, width_}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    // Draws are counted, not addressed: with width 0 every draw starts at the same place.
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const double* base_ = nullptr;
    std::size_t index_ = 0;
    std::size_t width_ = 0;
  };

  ChainDraws() = default;
  explicit ChainDraws(std::size_t width) : width_(width) {}

  // Room for `draws` draws; the caller has bounded draws x width.
  void reserve(std::size_t draws) { values_.reserve(draws * width_); }
  // Appends one draw, which must hold width() values; the first draw of a chain made without a width sets it.
  void push_back(std::span<const double> draw) {
    if (draws_ == 0 && width_ == 0) width_ = draw.size();
    assert(draw.size() == width_);
    values_.insert(values_.end(), draw.begin(), draw.end());
    ++draws_;
  }
  // Appends one draw of zeros and returns it for filling.
  std::span<double> append() {
    values_.resize(values_.size() + width_);
    ++draws_;
    return {values_.data() + (draws_ - 1) * width_, width_};
  }

  std::size_t size() const noexcept { return draws_; }
  bool empty() const noexcept { return draws_ == 0; }
  std::size_t width() const noexcept { return width_; }
  std::span<const double> operator[](std::size_t d) const { return {values_.data() + d * width_, width_}; }
  std::span<double> operator[](std::size_t d) { return {values_.data() + d * width_, width_}; }
  std::span<const double> front() const { return (*this)[0]; }
  // The whole block, draw after draw.
  std::span<const double> values() const noexcept { return values_; }
  std::span<double> values() noexcept { return values_; }

  const_iterator begin() const { return {values_.data(), 0, width_}; }
  const_iterator end() const { return {values_.data(), draws_, width_}; }

  bool operator==(const ChainDraws&) const = default;

 private:
  std::vector<double> values_;
  std::size_t draws_ = 0;
  std::size_t width_ = 0;
};

}  // namespace zorvik_core::sampler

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

// The failure of a chain that stopped because its run was cancelled.
inline constexpr std::string_view sampling_interrupted = "sampling was interrupted";

// What one chain returns.
struct ChainResult {
  sampler::ChainDraws samples;  // kept draws, unconstrained, dim values each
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

// Leapfrog steps one static HMC transition may take: 2^20, the length of a NUTS trajectory of tree depth 20.
// Beyond it a single transition of any real model runs for hours, and a value such as 2^64 - 1 never ends.
inline constexpr std::uint64_t max_leapfrog_steps = std::uint64_t{1} << 20;

inline constexpr std::uint64_t transition_record_limit = 25'000'000;
inline constexpr std::uint64_t stored_value_limit = 1'000'000'000;

// The refusal of a num_leapfrog_steps above max_leapfrog_steps.
std::string leapfrog_steps_refusal();

// Product of the factors, refused when it overflows or exceeds the limit.
std::expected<std::uint64_t, std::string> check_request_size(std::string_view label,
                                                             std::span<const std::uint64_t> factors,
                                                             std::uint64_t limit, std::string_view advice);

}  // namespace zorvik_core::sampler
