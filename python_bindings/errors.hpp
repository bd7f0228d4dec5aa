// The module's three exception classes (all ValueError subclasses) and the conversions that turn engine
// failures into them. Every conversion keeps the engine's text and builds a deferred error: no Python
// object is made until the error is raised or inspected.
#pragma once

#include <string>

#include "core/model/spec.hpp"
#include "python_bindings/bridge/error.hpp"

namespace zorvik_py {

// The classes, made once per process on first use and kept (borrowed references). The interpreter
// refusing to make one is an internal error.
PyObject* parameter_error_class();
PyObject* state_space_error_class();
PyObject* inference_error_class();

// The two kinds of engine model error: a failed parameter reference, or any other failure.
enum class ModelErrorKind { ParamRef, Plain };

// ParameterError for a parameter-reference failure, ValueError for every other kind; the message moves.
bridge::Error model_error(ModelErrorKind kind, std::string message);
// The same mapping for the engine's own error: its Reference kind is the parameter-reference failure.
bridge::Error model_error(zorvik_core::model::spec::ModelError error);
// ParameterError with the display text of a parameter-reference failure.
bridge::Error param_error(std::string display_text);

struct InferenceError {
  // An InferenceError whose only argument is `message`.
  static bridge::Error new_err(std::string message);
};

}  // namespace zorvik_py
