/*
 * Implements registration on a module. Functions, aliases and classes all go through add(), which
 * finds the module's __all__ list or creates an empty one, appends the name and then sets the
 * attribute. make_function builds a C function object bound to the module, with "zorvik" as its
 * module name.
 */
#include "python_bindings/bridge/module.hpp"

namespace zorvik_py::bridge {

Status Module::add(const std::string& name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module_, "__all__"));
  if (!all) {
    // Only a missing __all__ leads to creating one; any other lookup error is returned as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return fetched();
    }
    PyErr_Clear();
    Result<Ref> list = check(PyList_New(0));
    if (!list) {
      return fail(std::move(list.error()));
    }
    if (PyObject_SetAttrString(module_, "__all__", list->get()) < 0) {
      return fetched();
    }
    all = std::move(*list);
  }
  Result<Ref> text = to_python(name);
  if (!text) {
    return fail(std::move(text.error()));
  }
  if (PyList_Append(all.get(), text->get()) < 0) {
    return fetched();
  }
  return check_status(PyObject_SetAttrString(module_, name.c_str(), value));
}

Result<Ref> make_function(const FunctionDef& function, PyObject* module) {
  Result<Ref> module_name = to_python("zorvik");
  if (!module_name) {
    return module_name;
  }
  return check(PyCFunction_NewEx(const_cast<PyMethodDef*>(&function.definition), module, module_name->get()));
}

Status Module::add_function(const FunctionDef& function) {
  Result<Ref> object = make_function(function, module_);
  if (!object) {
    return fail(std::move(object.error()));
  }
  return add(function.entry.name, object->get());
}

// The existing name must already be an attribute, otherwise its AttributeError is returned;
// afterwards both names refer to the same object.
Status Module::add_alias(const std::string& name, const std::string& existing) {
  Result<Ref> object = check(PyObject_GetAttrString(module_, existing.c_str()));
  if (!object) {
    return fail(std::move(object.error()));
  }
  return add(name, object->get());
}

}  // namespace zorvik_py::bridge
