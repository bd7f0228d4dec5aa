#include "python_bindings/bridge/gil.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/parallel/cancel.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "python_bindings/bridge/ref.hpp"

namespace zorvik_py::bridge {

namespace {

thread_local int released_depth = 0;

std::mutex& pending_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<PyObject*>& pending_drops() {
  static std::vector<PyObject*> pending;
  return pending;
}

void apply_pending_drops() {
  std::vector<PyObject*> drops;
  {
    std::lock_guard<std::mutex> lock(pending_mutex());
    drops.swap(pending_drops());
  }
  for (PyObject* object : drops) {
    Py_DECREF(object);
  }
}

// How long the waiting thread sleeps between two looks at the signal handlers.
constexpr auto signal_poll = std::chrono::milliseconds(100);

// What the engine thread and the waiting thread share.
struct EngineRun {
  void (*body)(void*) noexcept;
  void* context;
  zorvik_platform::parallel::CancelToken token;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

void* engine_thread(void* arg) noexcept {
  auto& run = *static_cast<EngineRun*>(arg);
  // This thread never holds the lock: references it drops are queued for the waiting thread.
  ++released_depth;
  {
    const zorvik_platform::parallel::CancelScope scope(&run.token);
    run.body(run.context);
  }
  --released_depth;
  {
    std::lock_guard lock(run.mutex);
    run.done = true;
  }
  run.finished.notify_all();
  return nullptr;
}

// A joinable thread with a stack of at least the engine's worker minimum and at least the system default
// (the size the calling thread's own stack would usually have).
bool start_engine_thread(pthread_t& thread, EngineRun& run) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  std::size_t stack = 0;
  if (pthread_attr_getstacksize(&attr, &stack) != 0) stack = 0;
  stack = std::max(stack, zorvik_platform::parallel::min_stack_bytes());
  bool started = pthread_attr_setstacksize(&attr, stack) == 0 &&
                 pthread_create(&thread, &attr, &engine_thread, &run) == 0;
  if (!started) {
    started = pthread_create(&thread, nullptr, &engine_thread, &run) == 0;
  }
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

void drop_reference(PyObject* object) noexcept {
  if (released_depth == 0) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(pending_mutex());
    pending_drops().push_back(object);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is safer than touching the interpreter.
  }
}

ReleaseLock::ReleaseLock() noexcept : state_(PyEval_SaveThread()) { ++released_depth; }

ReleaseLock::~ReleaseLock() {
  --released_depth;
  PyEval_RestoreThread(state_);
  apply_pending_drops();
}

namespace detail {

Status run_interruptible(void (*body)(void*) noexcept, void* context) {
  EngineRun run{body, context, {}, {}, {}, false};
  pthread_t thread;
  std::optional<Error> raised;
  PyThreadState* state = PyEval_SaveThread();
  ++released_depth;
  if (!start_engine_thread(thread, run)) {
    engine_thread(&run);  // no thread to spare: the work runs here, uninterruptible as before
  } else {
    std::unique_lock lock(run.mutex);
    while (!run.finished.wait_for(lock, signal_poll, [&] { return run.done; })) {
      if (raised) continue;  // already cancelled: only wait for the work to wind down
      lock.unlock();
      // The handlers run with the lock held; one that raises cancels the work.
      PyEval_RestoreThread(state);
      if (PyErr_CheckSignals() < 0) {
        raised.emplace(Error::fetch());
        run.token.cancel();
      }
      state = PyEval_SaveThread();
      lock.lock();
    }
    lock.unlock();
    pthread_join(thread, nullptr);
  }
  --released_depth;
  PyEval_RestoreThread(state);
  apply_pending_drops();
  if (raised) {
    return fail(std::move(*raised));
  }
  return {};
}

}  // namespace detail

}  // namespace zorvik_py::bridge
