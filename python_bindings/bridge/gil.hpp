// Releasing the interpreter lock around engine work. The guard re-acquires on every exit path,
// unwinding included. While released, no Python object may be touched; a Ref that is destroyed on this
// thread meanwhile only queues its decrement, applied once the lock is back.
#pragma once

#include <type_traits>
#include <utility>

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

}  // namespace zorvik_py::bridge
