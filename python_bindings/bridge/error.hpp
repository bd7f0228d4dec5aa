// Errors as values on the Python side. An Error is either an exception the interpreter raised (fetched
// and held) or a deferred one: an exception class and a message, turned into a Python object only when
// raised or inspected, so engine results can be mapped without touching Python.
#pragma once

#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/parallel/cancel.hpp"
#include "python_bindings/bridge/ref.hpp"

namespace zorvik_py::bridge {

// Returns a borrowed exception class. Classes made on first use throw InternalFailure when the
// interpreter refuses to make them.
using ExceptionClass = PyObject* (*)();

// Thrown for bugs only; the boundary guard turns it into the internal-error exception.
struct InternalFailure : std::exception {
  explicit InternalFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class Error {
 public:
  // Takes the interpreter's pending exception (a SystemError if none is pending).
  static Error fetch();
  static Error deferred(ExceptionClass cls, std::string message);

  // Makes this error the interpreter's pending exception.
  void restore() &&;
  // True when the error is an instance of `cls` (subclasses included).
  bool matches(PyObject* cls) const;
  bool is_deferred() const { return deferred_class_ != nullptr; }
  // The exception instance, made now for a deferred error.
  Ref value() const;
  // The exception's class.
  Ref type() const;
  // str() of the exception.
  std::string message() const;
  // "TypeName: message", the type named by its qualified name.
  std::string display() const;

 private:
  ExceptionClass deferred_class_ = nullptr;
  std::string message_;
  mutable Ref type_;
  mutable Ref value_;
  mutable Ref traceback_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// The pending Python exception as a failed result.
inline std::unexpected<Error> fetched() { return fail(Error::fetch()); }

// A new reference from the interpreter, or the pending exception when it returned null.
inline Result<Ref> check(PyObject* new_reference) {
  if (new_reference == nullptr) {
    return fetched();
  }
  return Ref::steal(new_reference);
}
inline Status check_status(int code) {
  if (code < 0) {
    return fetched();
  }
  return {};
}

inline PyObject* type_error_class() { return PyExc_TypeError; }
inline PyObject* value_error_class() { return PyExc_ValueError; }
inline PyObject* runtime_error_class() { return PyExc_RuntimeError; }
inline PyObject* index_error_class() { return PyExc_IndexError; }
inline PyObject* key_error_class() { return PyExc_KeyError; }
inline PyObject* overflow_error_class() { return PyExc_OverflowError; }
inline PyObject* import_error_class() { return PyExc_ImportError; }

inline Error type_error(std::string message) { return Error::deferred(&type_error_class, std::move(message)); }
inline Error value_error(std::string message) { return Error::deferred(&value_error_class, std::move(message)); }
inline Error runtime_error(std::string message) {
  return Error::deferred(&runtime_error_class, std::move(message));
}
inline Error index_error(std::string message) { return Error::deferred(&index_error_class, std::move(message)); }
inline Error import_error(std::string message) {
  return Error::deferred(&import_error_class, std::move(message));
}

// Text helpers that never fail: str() and "TypeName: message" of any exception object.
std::string object_str(PyObject* object);
// The __name__ of an object's type ("list", "ParamRef").
std::string type_name(PyObject* object);
// The conversion reason "'{}' object cannot be converted to '{}'".
Error cannot_convert(PyObject* object, std::string_view target);

// The internal-error exception: derived from BaseException so ordinary handlers do not catch it, made
// on first raise and never a module attribute. Reports on standard error, then sets it pending.
void raise_internal_error(std::string_view what) noexcept;

// Running out of memory: MemoryError, as the interpreter's own allocation failures, with a text that says
// what could not be allocated, built without allocating:
//   "cannot allocate memory for {what}" when `what` names it ("the quantile table (3 x 500 values)");
//   "cannot allocate memory in {call}: {request}" for a size request refused as too large
//   (std::length_error, its own text as `request`), or "...: out of memory" for a plain failure.
// `call` is the Python name of the entry point ("LinearGaussianStateSpace.smooth()"), or null when the
// boundary has none ("cannot allocate memory: ..." then).
void raise_memory_error(const char* what) noexcept;
void raise_memory_error_in(const char* call, const char* request) noexcept;
// An allocation failure that escaped to the boundary: one whose type is derived from std::bad_alloc (other
// than the standard's own) names what it was allocating in what(), as the engine's AllocationFailure does;
// any other is reported with the call.
void raise_memory_error_in(const char* call, const std::bad_alloc& failure) noexcept;

// Engine work stopped by its cancellation token outside an interruptible call: KeyboardInterrupt.
void raise_cancelled() noexcept;

// Runs `body` (returning Result<R>) with every failure turned into a pending Python exception. An escaped
// C++ exception becomes MemoryError when it is an allocation failure (std::bad_alloc, or std::length_error
// from a size request) and the internal error otherwise: the internal error is kept for bugs. `on_error` is
// what the C entry point returns on failure; `call` names the entry point in a MemoryError (may be null).
template <class R, class Body, class Convert>
auto guarded(Body&& body, Convert&& convert, decltype(convert(std::declval<R>())) on_error,
             const char* call = nullptr) noexcept -> decltype(convert(std::declval<R>())) {
  try {
    Result<R> result = body();
    if (!result) {
      std::move(result.error()).restore();
      return on_error;
    }
    return convert(std::move(*result));
  } catch (const std::bad_alloc& e) {
    raise_memory_error_in(call, e);
  } catch (const std::length_error& e) {
    raise_memory_error_in(call, e.what());
  } catch (const zorvik_platform::parallel::Cancelled&) {
    raise_cancelled();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown exception");
  }
  return on_error;
}

// The usual case: a body returning Result<Ref>, an entry point returning a new reference or null.
template <class Body>
PyObject* guard(Body&& body, const char* call = nullptr) noexcept {
  return guarded<Ref>(std::forward<Body>(body), [](Ref ref) { return ref.release(); },
                      static_cast<PyObject*>(nullptr), call);
}

}  // namespace zorvik_py::bridge
