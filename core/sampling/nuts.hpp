// One chain of the No-U-Turn sampler: trajectories built by repeated doubling, multinomial sampling inside each
// subtree and biased progressive sampling between the trajectory and each new subtree, stopped by the U-turn
// test on outer ends, a divergence (energy error above 1000 or not finite) or the maximum depth.
//
// Random numbers of one iteration, in this order: the momentum; per doubling a 32-bit direction word, then the
// subtree's merges as they complete (deeper first; one 64-bit output each unless the second half diverged),
// then one 64-bit output for progressive sampling when the subtree neither diverged nor turned; in warm-up,
// the momenta of a step search after a metric update.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sampling/mass_matrix.hpp"
#include "core/sampling/progress.hpp"
#include "core/sampling/sampler_records.hpp"
#include "core/sampling/sampling_target.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::nuts {

using zorvik_platform::random::ChaCha8;

// One point of a trajectory. Points are immutable once built, so the same point may stand for an end and the
// proposal at once; `refs` counts those uses and the point returns to its pool when the last one goes.
struct PhasePoint {
  double* position = nullptr;  // dim doubles each, in one block of 3·dim
  double* momentum = nullptr;
  double* gradient = nullptr;
  double log_density = 0.0;
  std::uint32_t refs = 0;
};

// Recycles points: a chain allocates only until the pool holds the most points ever alive at once.
class PointPool {
 public:
  explicit PointPool(std::uint64_t dim) : dim_(dim) {}
  PointPool(const PointPool&) = delete;
  PointPool& operator=(const PointPool&) = delete;

  // A point with one reference; contents are stale and must be overwritten.
  PhasePoint* take();
  // Adds a reference.
  static PhasePoint* share(PhasePoint* p) {
    ++p->refs;
    return p;
  }
  // Drops a reference.
  void give(PhasePoint* p) {
    if (--p->refs == 0) free_.push_back(p);
  }
  std::size_t allocated() const { return storage_.size(); }
  std::size_t free_count() const { return free_.size(); }

 private:
  struct Owned {
    PhasePoint point;
    std::unique_ptr<double[]> values;
  };
  std::uint64_t dim_;
  std::vector<std::unique_ptr<Owned>> storage_;
  std::vector<PhasePoint*> free_;
};

struct Subtree {
  PhasePoint* minus = nullptr;
  PhasePoint* plus = nullptr;
  PhasePoint* proposal = nullptr;
  double log_weight = 0.0;
  std::uint64_t leapfrogs = 0;
  double accept_sum = 0.0;
  std::uint64_t accept_count = 0;
  bool turned = false;
  bool divergent = false;
};

// Everything one chain's transitions read besides its current state.
struct TreeContext {
  sampler::LogDensityTarget& target;
  const mass_matrix::MassMatrix& metric;
  ChaCha8& rng;
  PointPool& pool;
  std::span<double> work;  // dim doubles
  std::uint64_t dim;
  // The run's cancellation token, or nullptr: once it is set, every further leapfrog step ends its
  // trajectory as a divergence would, so a deep tree stops within one gradient evaluation.
  const zorvik_platform::parallel::CancelToken* cancel = nullptr;
};

// 2^depth leapfrog steps (fewer when it stops early) from `start` with signed step `step`.
Subtree build_subtree(TreeContext& ctx, const PhasePoint& start, std::uint64_t depth, double step, double h0);

// Runs warmup + draws iterations from the start vector (the origin when absent). Stops with
// `sampling_interrupted` at the next iteration once the calling thread's cancellation token is set.
std::expected<hmc::ChainResult, std::string> run_chain(sampler::LogDensityTarget& target,
                                                       const sampler::TargetLayout& layout,
                                                       const hmc::ChainSettings& settings, ChaCha8& rng,
                                                       std::optional<std::span<const double>> start,
                                                       progress::ProgressState* progress);

}  // namespace zorvik_core::nuts
