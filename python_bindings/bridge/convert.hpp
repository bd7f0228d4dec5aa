// Conversions between Python values and native ones. FromPy<T>::convert reports a wrong type as a
// TypeError (the caller adds "argument '{}': "); errors of the interpreter's own conversions, such as the
// OverflowError of a negative value for an unsigned type, pass unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python_bindings/bridge/instance.hpp"

namespace zorvik_py::bridge {

template <class T, class Enable = void>
struct FromPy;

// An argument that may be left out, but not given as None (None means what it means for T).
template <class T>
struct Maybe : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

// A dict (a subclass included), held by reference.
struct Dict {
  Ref object;
};

// Any Python object, held by reference.
struct Object {
  Ref object;
};

template <class T>
struct IsAbsentable : std::false_type {};
template <class T>
struct IsAbsentable<std::optional<T>> : std::true_type {};
template <class T>
struct IsAbsentable<Maybe<T>> : std::true_type {};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct FromPy<T> {
  static Result<T> convert(PyObject* object) {
    Ref index = Ref::borrow(object);
    if (!PyLong_Check(object)) {
      Result<Ref> converted = check(PyNumber_Index(object));
      if (!converted) {
        return fail(std::move(converted.error()));
      }
      index = std::move(*converted);
    }
    if constexpr (std::is_unsigned_v<T>) {
      unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        return fetched();
      }
      if (value > std::numeric_limits<T>::max()) {
        return fail(Error::deferred(&overflow_error_class, "int too big to convert"));
      }
      return static_cast<T>(value);
    } else {
      long long value = PyLong_AsLongLong(index.get());
      if (value == -1 && PyErr_Occurred() != nullptr) {
        return fetched();
      }
      if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return fail(Error::deferred(&overflow_error_class, "int too big to convert"));
      }
      return static_cast<T>(value);
    }
  }
};

template <>
struct FromPy<double> {
  static Result<double> convert(PyObject* object) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      return fetched();
    }
    return value;
  }
};

// A bool, or NumPy's boolean scalar.
template <>
struct FromPy<bool> {
  static Result<bool> convert(PyObject* object);
};

template <>
struct FromPy<std::string> {
  static Result<std::string> convert(PyObject* object);
};

template <>
struct FromPy<Dict> {
  static Result<Dict> convert(PyObject* object) {
    if (!PyDict_Check(object)) {
      return fail(cannot_convert(object, "PyDict"));
    }
    return Dict{Ref::borrow(object)};
  }
};

template <>
struct FromPy<Object> {
  static Result<Object> convert(PyObject* object) { return Object{Ref::borrow(object)}; }
};

template <class T>
struct FromPy<std::optional<T>> {
  static Result<std::optional<T>> convert(PyObject* object) {
    if (object == Py_None) {
      return std::optional<T>();
    }
    Result<T> value = FromPy<T>::convert(object);
    if (!value) {
      return fail(std::move(value.error()));
    }
    return std::optional<T>(std::move(*value));
  }
};

template <class T>
struct FromPy<Maybe<T>> {
  static Result<Maybe<T>> convert(PyObject* object) {
    Result<T> value = FromPy<T>::convert(object);
    if (!value) {
      return fail(std::move(value.error()));
    }
    return Maybe<T>(std::move(*value));
  }
};

// The snapshot of a sequence's items (strong references), refusing a lone str.
Result<Ref> sequence_items(PyObject* object);

template <class T>
struct FromPy<std::vector<T>> {
  static Result<std::vector<T>> convert(PyObject* object) {
    Result<Ref> items = sequence_items(object);
    if (!items) {
      return fail(std::move(items.error()));
    }
    Py_ssize_t size = PyTuple_Size(items->get());
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      Result<T> value = FromPy<T>::convert(PyTuple_GetItem(items->get(), i));
      if (!value) {
        return fail(std::move(value.error()));
      }
      values.push_back(std::move(*value));
    }
    return values;
  }
};

template <class T>
struct FromPy<Shared<T>> {
  static Result<Shared<T>> convert(PyObject* object) {
    Instance<T>* instance = downcast<T>(object);
    if (instance == nullptr) {
      return fail(cannot_convert(object, class_name<T>()));
    }
    return Shared<T>::acquire(object, instance);
  }
};

template <class T>
struct FromPy<Exclusive<T>> {
  static Result<Exclusive<T>> convert(PyObject* object) {
    Instance<T>* instance = downcast<T>(object);
    if (instance == nullptr) {
      return fail(cannot_convert(object, class_name<T>()));
    }
    return Exclusive<T>::acquire(object, instance);
  }
};

// Wraps a conversion's TypeError as "argument '{}': {}"; every other error passes unchanged.
Error argument_error(std::string_view name, Error error);

// Converts one matched argument; `object` is null when the argument was left out.
template <class T>
Result<T> convert_argument(PyObject* object, std::string_view name) {
  if (object == nullptr) {
    if constexpr (IsAbsentable<T>::value) {
      return T();
    } else {
      throw InternalFailure("argument '" + std::string(name) + "' has a default its native type cannot take");
    }
  }
  Result<T> value = FromPy<T>::convert(object);
  if (!value) {
    return fail(argument_error(name, std::move(value.error())));
  }
  return value;
}

// Native results to Python objects.
inline Result<Ref> to_python(Ref value) { return value; }
inline Result<Ref> to_python(Object value) { return std::move(value.object); }
inline Result<Ref> to_python(bool value) { return py_bool(value); }
inline Result<Ref> to_python(double value) { return check(PyFloat_FromDouble(value)); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<Ref> to_python(T value) {
  if constexpr (std::is_unsigned_v<T>) {
    return check(PyLong_FromUnsignedLongLong(value));
  } else {
    return check(PyLong_FromLongLong(value));
  }
}
Result<Ref> to_python(std::string_view value);
inline Result<Ref> to_python(const std::string& value) { return to_python(std::string_view(value)); }
inline Result<Ref> to_python(const char* value) { return to_python(std::string_view(value)); }
template <class T>
Result<Ref> to_python(std::vector<T> values);
// Declared before the wrappers below so that an optional or a Result of one of our classes converts too.
template <class T>
  requires requires { T::python_class(); }
Result<Ref> to_python(T value);
template <class T>
Result<Ref> to_python(std::optional<T> value) {
  if (!value) {
    return none();
  }
  return to_python(std::move(*value));
}
template <class T>
Result<Ref> to_python(Result<T> value) {
  if (!value) {
    return fail(std::move(value.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return none();
  } else {
    return to_python(std::move(*value));
  }
}
// A value of one of our classes becomes a new instance.
template <class T>
  requires requires { T::python_class(); }
Result<Ref> to_python(T value) {
  return make_instance<T>(std::move(value));
}
template <class T>
Result<Ref> to_python(std::vector<T> values) {
  Result<Ref> list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) {
    return list;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    Result<Ref> item = to_python(std::move(values[i]));
    if (!item) {
      return item;
    }
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// Makes a tuple from owned references.
Result<Ref> make_tuple(std::vector<Ref> items);

}  // namespace zorvik_py::bridge
