#include "python_bindings/bridge/gil.hpp"

#include <mutex>
#include <vector>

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

}  // namespace zorvik_py::bridge
