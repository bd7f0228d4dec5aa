// Owned references. A Ref holds one strong reference and drops it when destroyed; borrowed pointers are
// never kept across a call that may run user code.
#pragma once

#include <utility>

#include "python_bindings/bridge/python.hpp"

namespace zorvik_py::bridge {

// Drops a reference now, or later if this thread has released the interpreter lock.
void drop_reference(PyObject* object) noexcept;

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* object) noexcept {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return steal(object);
  }

  Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  // g++ 12 reports a false "may be used uninitialized" here when a Ref sits in a disengaged optional
  // inside an argument tuple; the pointer is always initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  ~Ref() {
    if (object_ != nullptr) {
      drop_reference(object_);
    }
  }
#pragma GCC diagnostic pop

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }
inline Ref py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

}  // namespace zorvik_py::bridge
