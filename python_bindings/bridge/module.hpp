// Registration on a module: every name goes through one operation that appends it to `__all__` (made
// when the first name is added) and then sets the attribute, so `__all__` keeps the order of addition.
#pragma once

#include <string>

#include "python_bindings/bridge/class_def.hpp"

namespace zorvik_py::bridge {

class Module {
 public:
  explicit Module(PyObject* module) : module_(module) {}
  PyObject* get() const { return module_; }

  Status add(const std::string& name, PyObject* value);
  Status add_function(const FunctionDef& function);
  // Adds the object already registered as `existing` under a second name.
  Status add_alias(const std::string& name, const std::string& existing);

  template <class T>
  Status add_class() {
    Result<PyTypeObject*> type = type_object<T>();
    if (!type) {
      return fail(std::move(type.error()));
    }
    return add(T::python_class().name, reinterpret_cast<PyObject*>(*type));
  }

 private:
  PyObject* module_;
};

// A function object for a module function, reporting the module "zorvik".
Result<Ref> make_function(const FunctionDef& function, PyObject* module);

}  // namespace zorvik_py::bridge
