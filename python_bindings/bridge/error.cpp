/*
 * Implements Error, which holds either an exception fetched from the interpreter (its type, value
 * and traceback references) or a deferred pair of class and message that becomes a Python object
 * only when value() or restore() needs one. fetch() and restore() move the pending exception out
 * of the interpreter and back into it, while type(), matches(), message() and display() read
 * either form. The text helpers clear any error raised while formatting and return a placeholder
 * instead. The raise_* functions set a pending exception directly at the boundary, and the
 * MemoryError ones format their text in stack buffers.
 */
#include "python_bindings/bridge/error.hpp"

#include <cstdio>
#include <new>
#include <typeinfo>

namespace zorvik_py::bridge {

Error Error::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // PyErr_Fetch clears the pending exception and hands over its three references, so this Error
  // now owns them.
  PyErr_Fetch(&type, &value, &traceback);
  // A null type means a call reported failure without setting an exception, so a SystemError with
  // a fixed text is used to make the failure still surface.
  if (type == nullptr) {
    Error error;
    error.type_ = Ref::borrow(PyExc_SystemError);
    error.value_ = Ref::steal(PyUnicode_FromString("error return without exception set"));
    return error;
  }
  // Normalizing turns a value that was set lazily (a plain string or null) into an instance of the
  // type, so value() and message() see a real exception object; it may replace any of the three
  // references.
  PyErr_NormalizeException(&type, &value, &traceback);
  Error error;
  error.type_ = Ref::steal(type);
  error.value_ = Ref::steal(value);
  error.traceback_ = Ref::steal(traceback);
  return error;
}

Error Error::deferred(ExceptionClass cls, std::string message) {
  Error error;
  error.deferred_class_ = cls;
  error.message_ = std::move(message);
  return error;
}

// The held references go into the interpreter, leaving this Error empty, which is why the call
// needs an rvalue.
void Error::restore() && {
  // A deferred error whose instance value() has not built yet is raised straight from its class
  // and message. Once value() has built the instance, type_ and value_ are set, and the branch
  // below hands over those objects.
  if (deferred_class_ != nullptr && !value_) {
    PyObject* cls = deferred_class_();
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (!text) {
      return;  // MemoryError is pending
    }
    PyErr_SetObject(cls, text.get());
    return;
  }
  // PyErr_Restore steals all three references, so each is released here rather than copied.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

Ref Error::type() const {
  if (deferred_class_ != nullptr) {
    return Ref::borrow(deferred_class_());
  }
  return type_;
}

bool Error::matches(PyObject* cls) const {
  Ref own = type();
  return own && PyErr_GivenExceptionMatches(own.get(), cls) != 0;
}

// For a deferred error the instance is built once, by calling the class with the message, and
// cached in the mutable fields so that later calls and restore() reuse it.
Ref Error::value() const {
  if (deferred_class_ != nullptr && !value_) {
    PyObject* cls = deferred_class_();
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (text) {
      value_ = Ref::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
    }
    // When building the instance fails, the interpreter's error is cleared and a null Ref is
    // returned, but type_ is still set to the class.
    if (!value_) {
      PyErr_Clear();
    }
    type_ = Ref::borrow(cls);
  }
  return value_;
}

std::string Error::message() const {
  // A deferred error returns its stored text without making an object; a fetched one goes through
  // str() of its value.
  if (deferred_class_ != nullptr) {
    return message_;
  }
  return object_str(value_.get());
}

std::string Error::display() const {
  Ref cls = type();
  std::string name = "<unknown>";
  // Only a real type object is named, so anything else keeps "<unknown>". For example, a deferred
  // TypeError with message "bad" displays as "TypeError: bad".
  if (cls && PyType_Check(cls.get())) {
    Ref qualname = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(cls.get())));
    if (qualname) {
      name = object_str(qualname.get());
    } else {
      PyErr_Clear();
    }
  }
  return name + ": " + message();
}

// Returns "" for null and a fixed placeholder when str() or UTF-8 encoding fails, clearing that
// error so none is left pending.
std::string object_str(PyObject* object) {
  if (object == nullptr) {
    return "";
  }
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<str() failed>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<str() not encodable>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "<unknown>";
  }
  return object_str(name.get());
}

Error cannot_convert(PyObject* object, std::string_view target) {
  std::string name = type_name(object);
  std::string text;
  // The 40 extra characters cover the fixed quotes and phrase. For example, a list with target
  // "float" gives "'list' object cannot be converted to 'float'".
  text.reserve(name.size() + target.size() + 40);
  text.append("'").append(name).append("' object cannot be converted to '").append(target).append("'");
  return type_error(std::move(text));
}

namespace {

// Created by the first raise_internal_error call and kept for the rest of the process; it is never
// added to a module.
PyObject* internal_error_class = nullptr;

}  // namespace

void raise_internal_error(std::string_view what) noexcept {
  std::string report = "zorvik: internal error: ";
  report += what;
  report += "\n";
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  // If the class cannot be created, only the standard-error report remains and the interpreter's
  // own exception is left pending.
  if (internal_error_class == nullptr) {
    internal_error_class = PyErr_NewExceptionWithDoc(
        "zorvik.InternalError", "An unrecoverable error inside the native extension.", PyExc_BaseException,
        nullptr);
    if (internal_error_class == nullptr) {
      return;  // the interpreter's own error stays pending
    }
  }
  std::string text(what);
  PyErr_SetString(internal_error_class, text.c_str());
}

// The texts are formatted into the stack: memory is what ran out. (PyErr_SetString still makes a str; when
// even that fails the interpreter's own MemoryError is left pending.)
void raise_memory_error(const char* what) noexcept {
  // The text is formatted into this 320-byte stack buffer, and snprintf truncates a longer name
  // instead of writing past the buffer.
  char text[320];
  const bool named = what != nullptr && *what != '\0';
  std::snprintf(text, sizeof text, "cannot allocate memory for %s", named ? what : "this call");
  PyErr_SetString(PyExc_MemoryError, text);
}

void raise_memory_error_in(const char* call, const char* request) noexcept {
  char text[320];
  // A null or empty request falls back to "out of memory", and a null or empty call drops the "in
  // {call}" part.
  if (request == nullptr || *request == '\0') request = "out of memory";
  if (call != nullptr && *call != '\0') {
    std::snprintf(text, sizeof text, "cannot allocate memory in %s: %s", call, request);
  } else {
    std::snprintf(text, sizeof text, "cannot allocate memory: %s", request);
  }
  PyErr_SetString(PyExc_MemoryError, text);
}

void raise_memory_error_in(const char* call, const std::bad_alloc& failure) noexcept {
  // Exactly std::bad_alloc is reported as "out of memory" and std::bad_array_new_length as "array
  // size too large". For any other derived type, its what() text is used as the name of what could
  // not be allocated.
  if (typeid(failure) == typeid(std::bad_alloc)) {
    raise_memory_error_in(call, "out of memory");
  } else if (dynamic_cast<const std::bad_array_new_length*>(&failure) != nullptr) {
    raise_memory_error_in(call, "array size too large");
  } else {
    raise_memory_error(failure.what());
  }
}

// Sets KeyboardInterrupt with no value, the same exception a Ctrl-C raises.
void raise_cancelled() noexcept { PyErr_SetNone(PyExc_KeyboardInterrupt); }

}  // namespace zorvik_py::bridge
