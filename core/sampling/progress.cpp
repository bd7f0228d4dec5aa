/*
 * Live progress reporting for sampling. A display thread started by ProgressGuard reads the shared
 * ProgressState counters through read, which derives the percent, rate and remaining time. It then
 * either redraws one terminal line or writes paced plain lines. Between renders the thread waits
 * on the state's condition variable. stop sets finished under the mutex, wakes the thread and
 * joins it, and the loop writes one final line after it sees finished.
 */
#include "core/sampling/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/arith/checked.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::progress {

namespace ar = zorvik_platform::arith;
namespace tx = zorvik_platform::text;

ProgressState::ProgressState(std::uint64_t total_, std::uint64_t chains_, std::uint64_t draws_,
                             std::uint64_t warmup_, std::uint64_t work)
    : total(total_), chains(chains_), draws(draws_), warmup(warmup_), work_per_iteration(work) {}

// For NUTS the count grows with half the tree depth: depth 10 gives 2^5 = 32. A half of 64 or more
// would overflow the shift, so it saturates to the largest value.
std::uint64_t work_per_iteration(bool hmc, std::uint64_t num_leapfrog_steps, std::uint64_t max_tree_depth) {
  if (hmc) return num_leapfrog_steps;
  const std::uint64_t half = max_tree_depth / 2;
  return half >= 64 ? ar::u64_max : (std::uint64_t{1} << half);
}

// Under a minute shows whole seconds only, up to an hour "m:ss", and beyond that hours and
// two-digit minutes with the seconds dropped.
std::string fmt_time(double x) {
  if (x < 60.0) return tx::format_fixed(x, 0) + "s";
  auto pad2 = [](std::uint64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
  };
  if (x < 3600.0) {
    const std::uint64_t minutes = ar::saturating_u64(x / 60.0);
    const std::uint64_t seconds = ar::saturating_u64(std::fmod(x, 60.0));
    return std::to_string(minutes) + ":" + pad2(seconds);
  }
  const std::uint64_t hours = ar::saturating_u64(x / 3600.0);
  const std::uint64_t minutes = ar::saturating_u64(std::fmod(x, 3600.0) / 60.0);
  return std::to_string(hours) + "h" + pad2(minutes) + "m";
}

std::string fmt_speed(double r) {
  if (r >= 1000.0) return tx::format_fixed(r / 1000.0, 1) + "k/s";
  if (r >= 1.0) return tx::format_fixed(r, 1) + "/s";
  // Rates below 1 keep two decimals so slow runs do not read as 0.0. Zero, negative rates and NaN
  // fail every comparison above and fall through to the placeholder.
  if (r > 0.0) return tx::format_fixed(r, 2) + "/s";
  return "-.--/s";
}

namespace {

struct Reading {
  std::uint64_t done;
  std::uint64_t total;
  std::uint64_t divergences;
  double elapsed;
  std::uint64_t percent;
  double rate;
  double remaining;
  bool finished;
};

// Multiplying before dividing keeps integer precision, and saturation keeps done * 100 from
// wrapping. A zero total reads as 0%.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return ar::saturating_mul(done, 100) / total;
}

Reading read(const ProgressState& s) {
  Reading r{};
  // finished is loaded with acquire, pairing with stop's release store. The counters are relaxed
  // loads because only their current values are shown.
  r.finished = s.finished.load(std::memory_order_acquire);
  r.done = s.done.load(std::memory_order_relaxed);
  r.divergences = s.divergences.load(std::memory_order_relaxed);
  r.total = s.total;
  r.elapsed = std::chrono::duration<double>(Clock::now() - s.start).count();
  r.percent = std::min<std::uint64_t>(percent_of(r.done, r.total), 100);
  // The rate stays 0 during the first tenth of a second, so a tiny elapsed time cannot produce a
  // huge early rate. With a rate of 0 the remaining time is 0 too.
  r.rate = r.elapsed > 0.1 ? static_cast<double>(r.done) / r.elapsed : 0.0;
  r.remaining = (r.total > r.done && r.rate > 0.0) ? static_cast<double>(r.total - r.done) / r.rate : 0.0;
  return r;
}

void emit(std::FILE* out, const std::string& line) {
  (void)std::fwrite(line.data(), 1, line.size(), out);
  (void)std::fflush(out);
}

std::string right3(std::uint64_t v) {
  std::string s = std::to_string(v);
  while (s.size() < 3) s.insert(s.begin(), ' ');
  return s;
}

}  // namespace

void render_tty(const ProgressState& state, std::FILE* out) {
  const Reading r = read(state);
  std::uint64_t filled = 0;
  if (r.total > 0) {
    // The 128-bit product keeps done * 20 from overflowing. For example, 37 of 100 done gives 740
    // / 100 = 7 filled cells of 20. A done count above total is capped at a full bar.
    const unsigned __int128 f = static_cast<unsigned __int128>(std::min(r.done, r.total)) * 20 / r.total;
    filled = static_cast<std::uint64_t>(f);
  }
  std::string bar;
  for (std::uint64_t i = 0; i < 20; ++i) bar += i < filled ? "━" : "╌";
  // The leading carriage return redraws over the previous line, and the trailing escape sequence
  // erases leftovers of a longer earlier line. Only the finished line ends with a newline.
  std::string line = "\rSampling " + std::to_string(state.chains) + "ch " + bar + " " + right3(r.percent) + "% " +
                     std::to_string(r.done) + "/" + std::to_string(r.total) + " | " +
                     std::to_string(r.divergences) + " div | ";
  if (r.finished) {
    line += fmt_time(r.elapsed) + "\x1b[K\n";
  } else {
    line += fmt_speed(r.rate) + " | ~" + fmt_time(r.remaining) + "\x1b[K";
  }
  emit(out, line);
}

void render_plain(const ProgressState& state, std::FILE* out) {
  const Reading r = read(state);
  std::string line;
  if (r.finished) {
    line = "Sampling done: " + std::to_string(r.done) + "/" + std::to_string(r.total) + " | " +
           std::to_string(r.divergences) + " div | elapsed " + fmt_time(r.elapsed) + "\n";
  } else {
    line = "Sampling: " + std::to_string(r.done) + "/" + std::to_string(r.total) + " (" + std::to_string(r.percent) +
           "%) | " + std::to_string(r.divergences) + " div | " + fmt_speed(r.rate) + " | ~" + fmt_time(r.remaining) +
           " remaining\n";
  }
  emit(out, line);
}

bool PlainLinePacer::due(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
  const std::uint64_t p = percent_of(done, total);
  const double since = std::chrono::duration<double>(now - last_).count();
  // Example: with p0_ at 20, a line is due at 30% or after 10 seconds. At 47%, p0_ snaps down to
  // 40, so the next line is due at 50% rather than 57%.
  if (p >= p0_ + 10 || since >= 10.0) {
    last_ = now;
    p0_ = 10 * (p / 10);
    return true;
  }
  return false;
}

namespace {

void display_loop(std::shared_ptr<ProgressState> state, std::FILE* out, bool terminal) {
  PlainLinePacer pacer(Clock::now());
  // Plain output is already paced by the pacer, so its loop polls only every half second, while a
  // terminal redraws every 100 ms.
  const auto pause = terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(500);
  while (!state->finished.load(std::memory_order_acquire)) {
    if (terminal) {
      render_tty(*state, out);
    } else if (pacer.due(state->done.load(std::memory_order_relaxed), state->total, Clock::now())) {
      render_plain(*state, out);
    }
    std::unique_lock lock(state->wake_mutex);
    // The predicate lets stop end the wait early. Because stop sets finished while holding
    // wake_mutex, the flag cannot change between the predicate check and the wait.
    state->wake.wait_for(lock, pause, [&] { return state->finished.load(std::memory_order_acquire); });
  }
  // One last render happens after finished is seen, so the final counts and elapsed time are
  // printed even when the run ends within the first wait.
  if (terminal) {
    render_tty(*state, out);
  } else {
    render_plain(*state, out);
  }
}

}  // namespace

ProgressGuard ProgressGuard::spawn(std::shared_ptr<ProgressState> state) {
  // Descriptor 2, standard error, being a terminal selects the redrawn line over plain lines.
  return spawn_on(std::move(state), stderr, ::isatty(2) == 1);
}

ProgressGuard ProgressGuard::spawn_on(std::shared_ptr<ProgressState> state, std::FILE* out, bool terminal) {
  ProgressGuard g;
  // The state is kept in the guard before being moved into the thread, so stop can still mark it
  // finished when no thread was started.
  g.state_ = state;
  try {
    g.thread_ = std::thread(display_loop, std::move(state), out, terminal);
  } catch (const std::system_error&) {
    // No display thread: sampling goes on without one.
  }
  return g;
}

ProgressGuard& ProgressGuard::operator=(ProgressGuard&& other) noexcept {
  if (this != &other) {
    // The current thread is stopped and joined first, because assigning over a joinable
    // std::thread would terminate the program.
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ProgressGuard::~ProgressGuard() { stop(); }

void ProgressGuard::stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->finished.store(true, std::memory_order_release);
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  // Dropping the state makes later calls return at once, including the destructor's call after an
  // explicit stop or a move.
  state_.reset();
}

}  // namespace zorvik_core::progress
