// Releasing the interpreter lock around engine work. The guard re-acquires on every exit path,
// unwinding included. While released, no Python object may be touched; a Ref that is destroyed on this
// thread meanwhile only queues its decrement, applied once the lock is back.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "python_bindings/bridge/error.hpp"
#include "python_bindings/bridge/python.hpp"

namespace zorvik_py::bridge {

class ReleaseLock {
 public:
  ReleaseLock() noexcept;
  ~ReleaseLock();
  ReleaseLock(const ReleaseLock&) = delete;
  ReleaseLock& operator=(const ReleaseLock&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` with the lock released and returns its result.
template <class Work>
decltype(auto) without_lock(Work&& work) {
  ReleaseLock released;
  return std::forward<Work>(work)();
}

namespace detail {

// Runs body(context) on a thread of its own under a new cancellation token, the calling thread waiting with
// the lock released and taking it back about ten times a second to run the signal handlers. A handler that
// raises sets the token and its exception is returned once body has returned; otherwise nothing. `body` must
// not throw. When no thread can be started, body runs here with the lock released and cannot be interrupted.
Status run_interruptible(void (*body)(void*) noexcept, void* context);

}  // namespace detail

// Runs `work` like without_lock, but a Ctrl-C (or any signal handler that raises) stops it: the engine work
// started by `work` sees its cancellation token set (platform/parallel/cancel.hpp) and stops at its next
// iteration, every task it started finishes, and the handler's exception (KeyboardInterrupt) is returned
// instead of the work's result, which is discarded. An exception thrown by `work` is rethrown here, with the
// lock held, so the boundary guard maps it as usual.
template <class Work>
auto interruptible(Work&& work) -> Result<std::invoke_result_t<Work&>> {
  using R = std::invoke_result_t<Work&>;
  struct Call {
    std::remove_reference_t<Work>* work;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
  } call{&work, {}, {}};
  auto body = [](void* context) noexcept {
    Call& c = *static_cast<Call*>(context);
    try {
      if constexpr (std::is_void_v<R>) {
        (*c.work)();
        c.result = true;
      } else {
        c.result.emplace((*c.work)());
      }
    } catch (...) {
      c.error = std::current_exception();
    }
  };
  Status interrupted = detail::run_interruptible(body, &call);
  if (!interrupted) {
    return std::unexpected(std::move(interrupted.error()));
  }
  if (call.error) {
    std::rethrow_exception(call.error);
  }
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*call.result);
  }
}

}  // namespace zorvik_py::bridge
