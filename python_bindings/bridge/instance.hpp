// Instances of our classes: the interpreter's object header, the borrow flag and the native value. The
// type object of each class is made once per process from its ClassDef (class_def.hpp).
#pragma once

#include <new>
#include <optional>
#include <utility>

#include "python_bindings/bridge/borrow.hpp"

namespace zorvik_py::bridge {

struct InstanceHeader {
  PyObject object;
  BorrowFlag borrow;
  bool live;
};

template <class T>
struct Instance {
  InstanceHeader header;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// The class object of T, made on first use (defined in class_def.hpp).
template <class T>
Result<PyTypeObject*> type_object();

// The instance behind `object` when it is exactly of class T (no subclassing exists), else null.
template <class T>
Instance<T>* downcast(PyObject* object) {
  Result<PyTypeObject*> type = type_object<T>();
  if (!type) {
    PyErr_Clear();
    return nullptr;
  }
  if (Py_TYPE(object) != *type) {
    return nullptr;
  }
  return reinterpret_cast<Instance<T>*>(object);
}

// A new Python object of class T holding `value`.
template <class T>
Result<Ref> make_instance(T value) {
  Result<PyTypeObject*> type = type_object<T>();
  if (!type) {
    return fail(std::move(type.error()));
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(*type, Py_tp_alloc));
  Result<Ref> object = check(alloc(*type, 0));
  if (!object) {
    return object;
  }
  auto* instance = reinterpret_cast<Instance<T>*>(object->get());
  new (&instance->header.borrow) BorrowFlag();
  new (instance->storage) T(std::move(value));
  instance->header.live = true;
  return object;
}

// A shared borrow of an instance, held for the guard's lifetime.
template <class T>
class Shared {
 public:
  static Result<Shared> acquire(PyObject* object, Instance<T>* instance) {
    Status status = instance->header.borrow.acquire_shared();
    if (!status) {
      return fail(std::move(status.error()));
    }
    return Shared(Ref::borrow(object), instance);
  }
  Shared(Shared&& other) noexcept
      : object_(std::move(other.object_)), instance_(std::exchange(other.instance_, nullptr)) {}
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (instance_ != nullptr) {
      instance_->header.borrow.release_shared();
    }
  }

  const T& operator*() const noexcept { return instance_->value(); }
  const T* operator->() const noexcept { return &instance_->value(); }
  PyObject* object() const noexcept { return object_.get(); }
  Ref ref() const { return object_; }

 private:
  Shared(Ref object, Instance<T>* instance) : object_(std::move(object)), instance_(instance) {}
  Ref object_;
  Instance<T>* instance_;
};

// An exclusive borrow of an instance, held for the guard's lifetime.
template <class T>
class Exclusive {
 public:
  static Result<Exclusive> acquire(PyObject* object, Instance<T>* instance) {
    Status status = instance->header.borrow.acquire_exclusive();
    if (!status) {
      return fail(std::move(status.error()));
    }
    return Exclusive(Ref::borrow(object), instance);
  }
  Exclusive(Exclusive&& other) noexcept
      : object_(std::move(other.object_)), instance_(std::exchange(other.instance_, nullptr)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (instance_ != nullptr) {
      instance_->header.borrow.release_exclusive();
    }
  }

  T& operator*() const noexcept { return instance_->value(); }
  T* operator->() const noexcept { return &instance_->value(); }
  PyObject* object() const noexcept { return object_.get(); }
  Ref ref() const { return object_; }

 private:
  Exclusive(Ref object, Instance<T>* instance) : object_(std::move(object)), instance_(instance) {}
  Ref object_;
  Instance<T>* instance_;
};

// For the operands of number slots: a shared borrow when `object` is an instance of T, nothing when it is
// not, or the borrow conflict.
template <class T>
Result<std::optional<Shared<T>>> shared_if_instance(PyObject* object) {
  Instance<T>* instance = downcast<T>(object);
  if (instance == nullptr) {
    return std::optional<Shared<T>>();
  }
  Result<Shared<T>> shared = Shared<T>::acquire(object, instance);
  if (!shared) {
    return fail(std::move(shared.error()));
  }
  return std::optional<Shared<T>>(std::move(*shared));
}

// The Python name of class T, for conversion messages.
template <class T>
const char* class_name();

}  // namespace zorvik_py::bridge
