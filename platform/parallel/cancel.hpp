// Cooperative cancellation of long engine work.
//
// A `CancelToken` is a flag set from outside the work (the Python layer sets it on Ctrl-C). Work started
// under a `CancelScope` sees the token on the thread that started it and on every pool worker that runs its
// parallel tasks: a job carries the token of the thread that made it and installs it while its chunks run.
// So chains, batch cells and Gibbs chains can stop at their next iteration boundary without a token in
// every signature. A thread outside every scope never sees a request.
//
// Work that stops early reports failure in its own way (an error value, or the Cancelled exception below);
// whoever set the token discards that result.
#pragma once

#include <atomic>

namespace zorvik_platform::parallel {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// The token of the work running on the calling thread, or nullptr. Long loops read it once and then poll
// the token itself, which costs one relaxed load.
const CancelToken* current_cancel_token() noexcept;

// Whether the work running on the calling thread has been asked to stop.
inline bool cancellation_requested() noexcept {
  const CancelToken* token = current_cancel_token();
  return token != nullptr && token->cancelled();
}

// Thrown by throw_if_cancelled, to unwind work that has no failure value of its own to stop with (a loop
// generic in its callers' error type). Not a std::exception: handlers of real failures never take it for one.
struct Cancelled {};

inline void throw_if_cancelled() {
  if (cancellation_requested()) throw Cancelled{};
}

// The poll of a long loop: the calling thread's token, looked up once (and only when `wanted`, so short calls
// skip even that); poll() costs one relaxed load and unwinds with Cancelled once the token is set.
class CancelPoll {
 public:
  explicit CancelPoll(bool wanted = true) noexcept : token_(wanted ? current_cancel_token() : nullptr) {}
  void poll() const {
    if (token_ != nullptr && token_->cancelled()) throw Cancelled{};
  }

 private:
  const CancelToken* token_;
};

// Makes `token` (nullptr: none) the calling thread's token for the scope's lifetime.
class CancelScope {
 public:
  explicit CancelScope(const CancelToken* token) noexcept;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

 private:
  const CancelToken* saved_;
};

}  // namespace zorvik_platform::parallel
