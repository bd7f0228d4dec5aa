// Live progress of a sampling run or batch on standard error.
//
// Chains bump two atomic counters once per iteration; one display thread per run reads them and writes either
// a redrawn line (standard error is a terminal) or occasional plain lines. The guard's release stops the
// thread after a final line, on every exit path of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zorvik_core::progress {

using Clock = std::chrono::steady_clock;

struct ProgressState {
  Clock::time_point start = Clock::now();
  std::uint64_t total = 0;
  // Written by every chain: kept apart from the read-only fields and from each other.
  alignas(64) std::atomic<std::uint64_t> done{0};
  alignas(64) std::atomic<std::uint64_t> divergences{0};
  alignas(64) std::uint64_t chains = 0;
  std::uint64_t draws = 0;
  std::uint64_t warmup = 0;
  std::uint64_t work_per_iteration = 0;
  std::atomic<bool> finished{false};

  // Lets the guard wake the display thread from its timed wait.
  std::mutex wake_mutex;
  std::condition_variable wake;

  ProgressState(std::uint64_t total, std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup,
                std::uint64_t work_per_iteration);
};

// Work units of one iteration: HMC takes its leapfrog count, NUTS 2^(max_tree_depth div 2).
std::uint64_t work_per_iteration(bool hmc, std::uint64_t num_leapfrog_steps, std::uint64_t max_tree_depth);

// The display thread's handle; dropping it stops the thread after the final line.
class ProgressGuard {
 public:
  // Starts the display thread on standard error. If the system refuses the thread, the guard holds none and
  // the run simply goes on without a display.
  static ProgressGuard spawn(std::shared_ptr<ProgressState> state);
  // The same with an explicit stream and terminal flag.
  static ProgressGuard spawn_on(std::shared_ptr<ProgressState> state, std::FILE* out, bool terminal);

  ProgressGuard() = default;
  ProgressGuard(ProgressGuard&& other) noexcept = default;
  ProgressGuard& operator=(ProgressGuard&& other) noexcept;
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;
  ~ProgressGuard();

  // Sets `finished`, wakes the thread and joins it; idempotent.
  void stop();
  bool has_thread() const { return thread_.joinable(); }

 private:
  std::shared_ptr<ProgressState> state_;
  std::thread thread_;
};

// One line each, then a flush; write errors are ignored.
void render_tty(const ProgressState& state, std::FILE* out);
void render_plain(const ProgressState& state, std::FILE* out);

// 59 → "59s", 125.7 → "2:05", 3725 → "1h02m".
std::string fmt_time(double seconds);
// 1234 → "1.2k/s", 12.34 → "12.3/s", 0.5 → "0.50/s", 0 or NaN → "-.--/s".
std::string fmt_speed(double rate);

// When a non-terminal display writes its next plain line: after 10 more percentage points or 10 seconds.
class PlainLinePacer {
 public:
  explicit PlainLinePacer(Clock::time_point now) : last_(now) {}
  // True when a line is due at `now`; then records it.
  bool due(std::uint64_t done, std::uint64_t total, Clock::time_point now);
  std::uint64_t threshold_base() const { return p0_; }

 private:
  Clock::time_point last_;
  std::uint64_t p0_ = 0;
};

}  // namespace zorvik_core::progress
