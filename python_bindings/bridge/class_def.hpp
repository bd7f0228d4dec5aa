// A class is a table: name, docstring (with its text signature), constructor, methods, static methods,
// read-only properties and type slots. The class object is made from the table once per process, named
// "zorvik.{name}" so it reports the module "zorvik", and cannot be subclassed. A class without a
// constructor refuses to be called with TypeError "No constructor defined for {name}".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "python_bindings/bridge/callable.hpp"

namespace zorvik_py::bridge {

template <class T>
struct ClassDef {
  std::string name;
  std::string doc;
  std::optional<ConstructorEntry> constructor;
  std::vector<MethodEntry> methods;
  std::vector<PropertyEntry> properties;
  std::vector<SlotEntry> slots;
};

// The arrays a type spec points to; they live as long as the class.
struct TypeParts {
  std::string qualified_name;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
  std::vector<PyType_Slot> slots;
};

PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Fills `parts` from a table (everything but the deallocator) and completes the signatures.
void build_type_parts(TypeParts& parts, const std::string& name, const std::string& doc,
                      const std::optional<ConstructorEntry>& constructor, const std::vector<MethodEntry>& methods,
                      const std::vector<PropertyEntry>& properties, const std::vector<SlotEntry>& slots);

template <class T>
void deallocate(PyObject* object) {
  auto* instance = reinterpret_cast<Instance<T>*>(object);
  if (instance->header.live) {
    instance->value().~T();
    instance->header.live = false;
  }
  PyTypeObject* type = Py_TYPE(object);
  auto free_function = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_function(object);
  Py_DECREF(type);
}

template <class T>
Result<PyTypeObject*> type_object() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) {
    return type;
  }
  static TypeParts parts;
  const ClassDef<T>& def = T::python_class();
  build_type_parts(parts, def.name, def.doc, def.constructor, def.methods, def.properties, def.slots);
  parts.slots.insert(parts.slots.end() - 1, PyType_Slot{Py_tp_dealloc, reinterpret_cast<void*>(&deallocate<T>)});
  PyType_Spec spec{parts.qualified_name.c_str(), static_cast<int>(sizeof(Instance<T>)), 0, Py_TPFLAGS_DEFAULT,
                   parts.slots.data()};
  PyObject* made = PyType_FromSpec(&spec);
  if (made == nullptr) {
    return fetched();
  }
  type = reinterpret_cast<PyTypeObject*>(made);  // kept for the life of the process
  return type;
}

template <class T>
const char* class_name() {
  return T::python_class().name.c_str();
}

}  // namespace zorvik_py::bridge
