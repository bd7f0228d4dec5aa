/*
 * Out-of-line conversions: bool and str from Python, sequence snapshots, argument-name wrapping of
 * TypeErrors, and str and tuple results back to Python.
 */
#include "python_bindings/bridge/convert.hpp"

namespace zorvik_py::bridge {

Result<bool> FromPy<bool>::convert(PyObject* object) {
  if (object == Py_True) {
    return true;
  }
  if (object == Py_False) {
    return false;
  }
  // NumPy's boolean scalar is not a bool subclass; it is accepted by its type's module and name.
  PyTypeObject* type = Py_TYPE(object);
  // A failed attribute lookup is cleared so the object falls through to the ordinary TypeError.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
  } else if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0) {
    std::string name = type_name(object);
    if (name == "bool_" || name == "bool") {
      // A negative result means the truth test raised.
      int truth = PyObject_IsTrue(object);
      if (truth < 0) {
        return fetched();
      }
      return truth != 0;
    }
  }
  return fail(cannot_convert(object, "PyBool"));
}

Result<std::string> FromPy<std::string>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    return fail(cannot_convert(object, "PyString"));
  }
  Py_ssize_t size = 0;
  // Taking the size from the interpreter keeps embedded null characters; null data means the
  // string could not be encoded.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    return fetched();
  }
  return std::string(data, static_cast<std::size_t>(size));
}

Result<Ref> sequence_items(PyObject* object) {
  // A str is itself a sequence, so without this check "ab" would convert item by item.
  if (PyUnicode_Check(object)) {
    return fail(type_error("a str is not accepted where a sequence is expected"));
  }
  if (!PySequence_Check(object)) {
    return fail(cannot_convert(object, "PySequence"));
  }
  return check(PySequence_Tuple(object));
}

Error argument_error(std::string_view name, Error error) {
  if (!error.matches(PyExc_TypeError)) {
    return error;
  }
  // For example name "count" with message "m" becomes "argument 'count': m".
  std::string text = "argument '";
  text += name;
  text += "': ";
  text += error.message();
  return type_error(std::move(text));
}

Result<Ref> to_python(std::string_view value) {
  return check(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

Result<Ref> make_tuple(std::vector<Ref> items) {
  Result<Ref> tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) {
    return tuple;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyTuple_SetItem steals the reference, so each Ref gives its ownership up here.
    PyTuple_SetItem(tuple->get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

}  // namespace zorvik_py::bridge
