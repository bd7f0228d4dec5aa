/*
 * Runs the warm-up of one chain. warmup_windows lays out the slow windows in which the metric is
 * estimated. find_reasonable_step_size doubles or halves a step until one leapfrog probe's
 * acceptance ratio crosses one half. WarmupAdapter ties these together: the chain driver calls
 * after_transition once per warm-up iteration, in order. Each call updates dual averaging and
 * feeds positions inside the current window to the accumulator. At a window's end with enough
 * samples it swaps in a new metric and restarts dual averaging from a freshly searched step.
 */
#include "core/sampling/step_size_adaptation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/random/ziggurat.hpp"

namespace zorvik_core::adaptation {

namespace {

// This is ln(1/2): a probe whose log ratio exceeds it accepts with probability above one half.
constexpr double neg_ln2 = -0.6931471805599453;
// Stands for every non-finite probe ratio, so a NaN ratio compares like a certain rejection.
constexpr double neg_inf = -std::numeric_limits<double>::infinity();

}  // namespace

std::vector<WarmupWindow> warmup_windows(std::uint64_t w) {
  // The initial fast phase is 15% of warm-up, at most 75; the 128-bit product keeps w * 15 from
  // overflowing. For w = 1000 this gives initial 75, terminal 50 and end_slow 950.
  const std::uint64_t initial = std::min<std::uint64_t>(75, static_cast<std::uint64_t>(
                                                                 static_cast<unsigned __int128>(w) * 15 / 100));
  const std::uint64_t terminal = std::min<std::uint64_t>(50, std::max<std::uint64_t>(25, w / 10));
  // A warm-up shorter than its terminal phase leaves no slow phase at all.
  const std::uint64_t end_slow = terminal > w ? 0 : w - terminal;
  std::vector<WarmupWindow> windows;
  // Fewer than 10 slow iterations yield no windows, so the metric is never adapted; for w = 20 the
  // values are initial 3, terminal 25 and end_slow 0.
  if (end_slow < initial + 10) return windows;
  std::uint64_t nominal = std::min<std::uint64_t>(25, end_slow - initial);
  WarmupWindow first{initial, initial + nominal};
  // A remainder under 25 after the first window is absorbed into it.
  if (end_slow - first.end < 25) first.end = end_slow;
  windows.push_back(first);
  while (windows.back().end < end_slow) {
    const std::uint64_t start = windows.back().end;
    // Nominal lengths double each window. For w = 1000 the windows are [75,100), [100,150),
    // [150,250), [250,450), and then [450,850) stretched to [450,950).
    nominal *= 2;
    WarmupWindow next{start, start + nominal};
    // Fewer than twice its length would remain after it: stretch it to the end of the slow phase.
    if (nominal > (end_slow - start) / 3 || start + 3 * nominal > end_slow) next.end = end_slow;
    windows.push_back(next);
  }
  return windows;
}

double probe_log_ratio(LogDensityTarget& target, std::span<const double> position, const MassMatrix& metric,
                       ChaCha8& rng, double log_density0, double eps, StepSizeWorkspace& ws,
                       std::span<double> work) {
  const std::size_t dim = position.size();
  // A fresh momentum is drawn on every call, so repeated probes at one step size differ and each
  // one advances the rng.
  metric.sample_momentum_into([&] { return zorvik_platform::random::standard_normal(rng); }, ws.momentum, work);
  const double k0 = metric.kinetic_energy(ws.momentum, work);
  const double half = eps / 2.0;
  // The momentum takes a half step from the stored start gradient. The metric then turns it into a
  // velocity in ws.position, which is overwritten in place by the full position step.
  for (std::size_t i = 0; i < dim; ++i) ws.momentum_after[i] = ws.momentum[i] + half * ws.gradient[i];
  metric.velocity_into(ws.momentum_after, ws.position, work);
  for (std::size_t i = 0; i < dim; ++i) ws.position[i] = position[i] + eps * ws.position[i];
  // The trial gradient lives in `work` only until the kinetic energy reuses it as scratch.
  const double log_density1 = target.log_density_and_gradient(ws.position, work);
  for (std::size_t i = 0; i < dim; ++i) ws.momentum_after[i] += half * work[i];
  const double k1 = metric.kinetic_energy(ws.momentum_after, work);
  // This is the log of exp(−H1)/exp(−H0), with H being kinetic energy minus log density.
  const double ratio = (log_density1 - k1) - (log_density0 - k0);
  return std::isfinite(ratio) ? ratio : neg_inf;
}

double find_reasonable_step_size(LogDensityTarget& target, std::span<const double> position,
                                 const MassMatrix& metric, ChaCha8& rng, double x0, StepSizeWorkspace& ws,
                                 std::span<double> work) {
  const double log_density0 = target.log_density_and_gradient(position, ws.gradient);
  // A usable x0 is clamped into [min_step_size, max_step_size], so x0 = 5000 starts at 1000;
  // anything else starts at 1.0.
  double eps = (std::isfinite(x0) && x0 > 0.0) ? std::min(max_step_size, std::max(min_step_size, x0)) : 1.0;
  const double first = probe_log_ratio(target, position, metric, rng, log_density0, eps, ws, work);
  auto outside = [](double e) { return e < min_step_size || e > max_step_size; };
  // The first probe fixes the direction. Above one half, the step doubles until a probe falls to
  // or below it. Otherwise it halves until a probe rises above it.
  if (first > neg_ln2) {
    for (int i = 0; i < 64; ++i) {
      const double next = 2.0 * eps;
      // The search never steps outside the range, so the result stays within [1e-10, 1000]; the
      // 64-iteration cap also bounds the number of density evaluations.
      if (outside(next)) return eps;
      const double ratio = probe_log_ratio(target, position, metric, rng, log_density0, next, ws, work);
      // A non-finite trial keeps the last step that still accepted above one half, not the one
      // that failed.
      if (ratio == neg_inf) return eps;
      if (ratio <= neg_ln2) return next;
      eps = next;
    }
    return eps;
  }
  for (int i = 0; i < 64; ++i) {
    const double next = eps / 2.0;
    if (outside(next)) return eps;
    const double ratio = probe_log_ratio(target, position, metric, rng, log_density0, next, ws, work);
    // Halving returns the first step that accepts above one half.
    if (ratio > neg_ln2) return next;
    eps = next;
  }
  return eps;
}

WarmupAdapter::WarmupAdapter(std::span<const BlockSpan> spans, std::uint64_t dim, std::uint64_t warmup,
                             MetricKind metric, double target_accept, double initial_step)
    : windows_(warmup_windows(warmup)),
      workspace_(dim),
      warmup_(warmup),
      target_accept_(target_accept),
      metric_(metric),
      spans_(spans.begin(), spans.end()) {
  // The accumulator is sized for the first window's length; with no windows that length is 0.
  accumulator_ = MassMatrixAccumulator::for_window(
      spans_, metric_, windows_.empty() ? 0 : windows_.front().end - windows_.front().start);
  restart(initial_step);
}

void WarmupAdapter::restart(double eps) {
  // μ = ln(10·eps) pulls dual averaging toward steps larger than eps.
  mu_ = std::log(10.0 * eps);
  x_bar_ = std::log(eps);
  h_bar_ = 0.0;
  t_ = 0;
}

double WarmupAdapter::after_transition(std::uint64_t a, std::span<const double> position,
                                       LogDensityTarget& target, double alpha, MassMatrix& metric, ChaCha8& rng,
                                       std::span<double> work) {
  // Dual averaging with t0 = 10, gamma = 0.05, kappa = 0.75.
  t_ += 1;
  const double t = static_cast<double>(t_);
  const double eta = 1.0 / (t + 10.0);
  // A NaN acceptance statistic counts as full acceptance, and values above 1 are capped at 1.
  const double accept = std::isnan(alpha) ? 1.0 : std::min(alpha, 1.0);
  h_bar_ = (1.0 - eta) * h_bar_ + eta * (target_accept_ - accept);
  // Worked example: target 0.8, accept 0.5 at t = 1 gives H̄ = 0.3/11 ≈ 0.0273 and log_eps = μ −
  // 20·0.0273 ≈ μ − 0.545.
  const double log_eps = mu_ - (std::sqrt(t) / 0.05) * h_bar_;
  const double w = std::pow(t, -0.75);
  // At t = 1 the weight is 1 and the old average must not matter, even when it is −∞.
  x_bar_ = t_ == 1 ? log_eps : (1.0 - w) * x_bar_ + w * log_eps;
  const double candidate = std::exp(log_eps);

  if (window_index_ < windows_.size()) {
    const WarmupWindow win = windows_[window_index_];
    // Only iterations inside the current window feed the accumulator.
    if (win.start <= a && a < win.end) accumulator_.update(position);
    if (a + 1 == win.end) {
      // A new metric requires at least 10 samples in the first block and at least 25 warm-up
      // iterations still to run. Otherwise the window closes and the metric stays as it was.
      const bool estimate = !accumulator_.blocks.empty() && accumulator_.blocks.front().count >= 10 &&
                            warmup_ - (a + 1) >= 25;
      MassMatrix next;
      if (estimate) next = accumulator_.finalize();
      window_index_ += 1;
      // The next window gets an empty accumulator sized to its own length.
      if (window_index_ < windows_.size()) {
        const WarmupWindow& nw = windows_[window_index_];
        accumulator_ = MassMatrixAccumulator::for_window(spans_, metric_, nw.end - nw.start);
      }
      if (estimate) {
        metric = std::move(next);
        // The search starts from the dual-averaging candidate, and dual averaging then restarts
        // from the step it finds.
        const double eps = find_reasonable_step_size(target, position, metric, rng, candidate, workspace_, work);
        restart(eps);
        return eps;
      }
    }
  }
  // The last warm-up iteration returns the averaged step exp(x̄) rather than the latest candidate.
  if (a + 1 == warmup_) return std::exp(x_bar_);
  return candidate;
}

}  // namespace zorvik_core::adaptation
