// Warm-up of one gradient-sampler chain: the schedule of slow windows, dual averaging of the step size, and the
// step-size search run at a chain's start (when asked for) and after every metric update.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/sampling/mass_matrix.hpp"
#include "core/sampling/sampling_target.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::adaptation {

using mass_matrix::BlockSpan;
using mass_matrix::MassMatrix;
using mass_matrix::MassMatrixAccumulator;
using mass_matrix::MetricKind;
using sampler::LogDensityTarget;
using zorvik_platform::random::ChaCha8;

inline constexpr double min_step_size = 1e-10;
inline constexpr double max_step_size = 1000.0;

// Slow window [start, end) of warm-up iterations.
struct WarmupWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const WarmupWindow&) const = default;
};

// Initial fast phase, doubling slow windows, terminal fast phase, for a warm-up of W iterations.
std::vector<WarmupWindow> warmup_windows(std::uint64_t warmup);

// Work vectors of the step-size search, allocated once per chain.
struct StepSizeWorkspace {
  std::vector<double> momentum;        // the drawn momentum
  std::vector<double> momentum_after;  // momentum after the trial step
  std::vector<double> position;        // trial position (first holds the velocity)
  std::vector<double> gradient;        // gradient at the start point
  explicit StepSizeWorkspace(std::uint64_t dim)
      : momentum(dim), momentum_after(dim), position(dim), gradient(dim) {}
};

// Log acceptance ratio of one leapfrog step of size eps from `position` (whose gradient is in
// ws.gradient and log density is log_density0); −∞ when it is not finite. Draws one momentum.
double probe_log_ratio(LogDensityTarget& target, std::span<const double> position, const MassMatrix& metric,
                       ChaCha8& rng, double log_density0, double eps, StepSizeWorkspace& ws,
                       std::span<double> work);

// A step size in [1e-10, 1000] whose one-step acceptance ratio is near one half, found by doubling or halving
// from x0 (1.0 when x0 is not a finite positive number).
double find_reasonable_step_size(LogDensityTarget& target, std::span<const double> position,
                                 const MassMatrix& metric, ChaCha8& rng, double x0, StepSizeWorkspace& ws,
                                 std::span<double> work);

class WarmupAdapter {
 public:
  WarmupAdapter(std::span<const BlockSpan> spans, std::uint64_t dim, std::uint64_t warmup, MetricKind metric,
                double target_accept, double initial_step);

  // Restarts dual averaging from step eps: μ = ln(10·eps), x̄ = ln eps, H̄ = 0, t = 0.
  void restart(double eps);

  // After warm-up iteration `iteration` (from 0) with acceptance statistic alpha at the chain's new position:
  // returns the next step size. At the end of a slow window it may replace `metric` and search a new step.
  double after_transition(std::uint64_t iteration, std::span<const double> position, LogDensityTarget& target,
                          double alpha, MassMatrix& metric, ChaCha8& rng, std::span<double> work);

  const std::vector<WarmupWindow>& windows() const { return windows_; }
  std::uint64_t window_index() const { return window_index_; }
  const MassMatrixAccumulator& accumulator() const { return accumulator_; }
  double mu() const { return mu_; }
  double x_bar() const { return x_bar_; }
  double h_bar() const { return h_bar_; }
  std::uint64_t t() const { return t_; }

 private:
  std::vector<WarmupWindow> windows_;
  MassMatrixAccumulator accumulator_;
  StepSizeWorkspace workspace_;
  std::uint64_t warmup_;
  std::uint64_t window_index_ = 0;
  double target_accept_;
  double mu_ = 0.0;
  double x_bar_ = 0.0;
  double h_bar_ = 0.0;
  std::uint64_t t_ = 0;
  MetricKind metric_;
  std::vector<BlockSpan> spans_;
};

}  // namespace zorvik_core::adaptation
