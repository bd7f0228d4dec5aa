// Entry point of the extension module. Start-up and the registration table grow here.
#include <Python.h>

namespace {

PyModuleDef zorvik_module = {
    PyModuleDef_HEAD_INIT,
    "_zorvik",
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__zorvik(void) {
  PyObject* module = PyModule_Create(&zorvik_module);
  if (module == nullptr) {
    return nullptr;
  }
  PyObject* all = PyList_New(0);
  if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
    Py_XDECREF(all);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
