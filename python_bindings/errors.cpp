/*
 * Creates the module's three exception classes on demand and maps engine failures onto them. Each
 * class accessor passes its own file-scope cell to make_class, which fills the cell on the first
 * call and returns that same object on later calls. The error builders pass an accessor to
 * bridge::Error::deferred instead of a class object, so no class is created until an error
 * actually needs it.
 */
#include "python_bindings/errors.hpp"

namespace zorvik_py {

namespace {

// When the interpreter cannot create the class, the pending Python error is fetched into the
// message and an InternalFailure is thrown instead of returning null. The cell then stays null, so
// a later call tries again.
PyObject* make_class(PyObject*& cell, const char* qualified_name, const char* doc) {
  if (cell == nullptr) {
    cell = PyErr_NewExceptionWithDoc(qualified_name, doc, PyExc_ValueError, nullptr);
    if (cell == nullptr) {
      std::string reason = bridge::Error::fetch().display();
      throw bridge::InternalFailure(std::string("cannot create exception class ") + qualified_name + ": " + reason);
    }
  }
  return cell;
}

PyObject* parameter_error_cell = nullptr;
PyObject* state_space_error_cell = nullptr;
PyObject* inference_error_cell = nullptr;

}  // namespace

PyObject* parameter_error_class() {
  return make_class(parameter_error_cell, "zorvik.ParameterError",
                    "Raised when a parameter reference in a model cannot be resolved.\n\n"
                    "Subclasses ``ValueError`` for backwards compatibility.");
}

PyObject* state_space_error_class() {
  return make_class(state_space_error_cell, "zorvik.StateSpaceError",
                    "Raised when state-space inputs or numerical updates are invalid.");
}

PyObject* inference_error_class() {
  return make_class(inference_error_cell, "zorvik.InferenceError",
                    "Raised when a fitted Bayesian model has invalid inputs or a numerical failure.");
}

bridge::Error model_error(ModelErrorKind kind, std::string message) {
  if (kind == ModelErrorKind::ParamRef) {
    return bridge::Error::deferred(&parameter_error_class, std::move(message));
  }
  return bridge::value_error(std::move(message));
}

bridge::Error model_error(zorvik_core::model::spec::ModelError error) {
  using Kind = zorvik_core::model::spec::ModelError::Kind;
  // Only the engine's Reference kind becomes ParameterError. Every other kind becomes a plain
  // ValueError carrying the engine's text.
  return model_error(error.kind == Kind::Reference ? ModelErrorKind::ParamRef : ModelErrorKind::Plain,
                     std::move(error.text));
}

bridge::Error param_error(std::string display_text) {
  return bridge::Error::deferred(&parameter_error_class, std::move(display_text));
}

bridge::Error InferenceError::new_err(std::string message) {
  return bridge::Error::deferred(&inference_error_class, std::move(message));
}

}  // namespace zorvik_py
