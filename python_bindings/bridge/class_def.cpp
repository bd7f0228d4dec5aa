/*
 * Builds the pieces of a Python type spec from a class table and makes the Signature objects that
 * argument matching reads. build_type_parts fills the method and property arrays, each closed by a
 * zeroed entry, then a slot list that points into them, so the TypeParts must outlive the class.
 * type_object then inserts the deallocator just before the final slot.
 */
#include "python_bindings/bridge/class_def.hpp"

namespace zorvik_py::bridge {

// Installed as tp_new for classes without a constructor; if PyType_GetName fails, its exception
// stays set and null is returned.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

// Explicit params win over the docstring's text signature, which wins over an empty list; for
// example name "scale" with params "x, y=1" parses "scale(x, y=1)".
Signature* make_signature(std::string_view name, std::string_view doc, const char* params) {
  std::string_view head = text_signature(doc);
  std::string text;
  if (params != nullptr) {
    text = std::string(name) + "(" + params + ")";
  } else if (!head.empty()) {
    text = std::string(head);
  } else {
    text = std::string(name) + "()";
  }
  return new Signature(parse_signature(text, std::string(name) + "()"));
}

void build_type_parts(TypeParts& parts, const std::string& name, const std::string& doc,
                      const std::optional<ConstructorEntry>& constructor, const std::vector<MethodEntry>& methods,
                      const std::vector<PropertyEntry>& properties, const std::vector<SlotEntry>& slots) {
  parts = TypeParts{};
  parts.qualified_name = "zorvik." + name;
  for (const MethodEntry& entry : methods) {
    // The Signature is shared by pointer with the entry's generated code, so this sets the name
    // argument errors report, such as "Grid.resize()".
    entry.signature->function_name = name + "." + entry.name + "()";
    parts.methods.push_back(PyMethodDef{entry.name.c_str(), entry.function, entry.flags,
                                        entry.doc.empty() ? nullptr : entry.doc.c_str()});
  }
  // The zeroed entry ends the array, as the interpreter requires.
  parts.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  for (const PropertyEntry& entry : properties) {
    parts.properties.push_back(PyGetSetDef{entry.name.c_str(), entry.get, nullptr,
                                           entry.doc.empty() ? nullptr : entry.doc.c_str(), nullptr});
  }
  parts.properties.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  if (!doc.empty()) {
    // The slot points into `doc`, so that string must live as long as the class.
    parts.slots.push_back(PyType_Slot{Py_tp_doc, const_cast<char*>(doc.c_str())});
  }
  if (constructor) {
    // The class docstring's text signature ("Name(a, b=1)\n--\n\n") lists the constructor's parameters.
    std::string_view head = text_signature(doc);
    // Argument errors name the call as Python spells a constructor: "Name.__new__()".
    std::string text = head.empty() ? name + "()" : std::string(head);
    *constructor->signature = new Signature(parse_signature(text, name + ".__new__()"));
    // The Signature is stored through the pointer to signature_of<Impl>, which constructor_entry
    // reads on every call, so this must happen before the class is first called.
    parts.slots.push_back(PyType_Slot{constructor->slot.slot, constructor->slot.function});
  } else {
    parts.slots.push_back(PyType_Slot{Py_tp_new, reinterpret_cast<void*>(&refuse_construction)});
  }
  // These point into the vectors, so methods and properties must not grow after this.
  parts.slots.push_back(PyType_Slot{Py_tp_methods, parts.methods.data()});
  parts.slots.push_back(PyType_Slot{Py_tp_getset, parts.properties.data()});
  for (const SlotEntry& entry : slots) {
    parts.slots.push_back(PyType_Slot{entry.slot, entry.function});
  }
  parts.slots.push_back(PyType_Slot{0, nullptr});
}

}  // namespace zorvik_py::bridge
