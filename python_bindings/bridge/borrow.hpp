// Per-instance borrow flags: any number of shared borrows, or one exclusive borrow. A conflicting use,
// typically re-entrant user code calling back into the same object, is refused with RuntimeError.
// Borrows stay held while a call has released the interpreter lock, so the counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "python_bindings/bridge/error.hpp"

namespace zorvik_py::bridge {

class BorrowFlag {
 public:
  Status acquire_shared() {
    std::int64_t state = state_.load(std::memory_order_relaxed);
    do {
      if (state < 0) {
        return fail(runtime_error("Already mutably borrowed"));
      }
    } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
    return {};
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  Status acquire_exclusive() {
    std::int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      return fail(runtime_error("Already borrowed"));
    }
    return {};
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> state_{0};
};

}  // namespace zorvik_py::bridge
