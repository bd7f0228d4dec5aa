/*
 * Converts Python values (NumPy arrays, masked arrays, nested lists and tuples, scalars) into
 * float64 values with a shape, refusing bool, complex, text and object data, masked entries,
 * integers float64 cannot hold exactly and long doubles that would round. parse_data_dict runs
 * real_numbers on each dict value, then checks rank, emptiness and finiteness and files the values
 * into the 1-D or 2-D map. The validate functions then check that the observed key and the keys a
 * model expression uses exist at the right rank. NumPy names are looked up once into a static that
 * is never freed. Since conversions can run user code, dicts and lists are read from snapshots of
 * strong references, and the dict is checked for changes.
 */
#include "python_bindings/data_input.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/arith/checked.hpp"
#include "python_bindings/bridge/numpy.hpp"

namespace zorvik_py {

using bridge::Error;
using bridge::fail;
using bridge::fetched;
using bridge::Ref;
using bridge::Result;
using bridge::Status;

namespace {

// A list that contains itself would be walked forever, so going past this depth is reported as too
// deep or self-containing.
constexpr std::size_t kMaxListDepth = 64;

std::string with_subject(std::string_view subject, std::string_view rest) {
  std::string text(subject);
  text += rest;
  return text;
}

// The NumPy names the conversion needs, looked up once NumPy is imported.
struct NumpyNames {
  // Borrowed from bridge::numpy, which keeps the module; every other member is an owned reference.
  PyObject* module = nullptr;
  Ref asarray;
  Ref integer;
  Ref generic;
  Ref ndarray;
  Ref masked_array;
  Ref getmaskarray;
};

Result<const NumpyNames*> numpy_names() {
  // Never destroyed: its references must not be dropped after the interpreter has finalised.
  static NumpyNames* names = nullptr;
  // Cached only after a full success; a failure midway leaves names null, so the next call
  // retries, and the partly filled found drops its references.
  if (names != nullptr) {
    return names;
  }
  Result<PyObject*> module = bridge::numpy();
  if (!module) {
    return fail(std::move(module.error()));
  }
  NumpyNames found;
  found.module = *module;
  const std::pair<Ref*, const char*> top_level[] = {
      {&found.asarray, "asarray"}, {&found.integer, "integer"}, {&found.generic, "generic"}, {&found.ndarray, "ndarray"}};
  for (auto [slot, name] : top_level) {
    Result<Ref> attribute = bridge::check(PyObject_GetAttrString(*module, name));
    if (!attribute) {
      return fail(std::move(attribute.error()));
    }
    *slot = std::move(*attribute);
  }
  // The masked-array names live in the numpy.ma submodule, imported here.
  Result<Ref> ma = bridge::check(PyImport_ImportModule("numpy.ma"));
  if (!ma) {
    return fail(std::move(ma.error()));
  }
  for (auto [slot, name] : {std::pair<Ref*, const char*>{&found.masked_array, "MaskedArray"},
                            std::pair<Ref*, const char*>{&found.getmaskarray, "getmaskarray"}}) {
    Result<Ref> attribute = bridge::check(PyObject_GetAttrString(ma->get(), name));
    if (!attribute) {
      return fail(std::move(attribute.error()));
    }
    *slot = std::move(*attribute);
  }
  // Published only once every lookup has succeeded.
  names = new NumpyNames(std::move(found));
  return names;
}

Result<bool> is_instance(PyObject* object, PyObject* cls) {
  int result = PyObject_IsInstance(object, cls);
  // PyObject_IsInstance can run a user __instancecheck__ and raise; -1 becomes the pending Python
  // error.
  if (result < 0) {
    return fetched();
  }
  return result != 0;
}

Result<Ref> call_method(PyObject* object, const char* name) {
  Result<Ref> method = bridge::check(PyObject_GetAttrString(object, name));
  if (!method) {
    return method;
  }
  return bridge::check(PyObject_CallNoArgs(method->get()));
}

Result<Ref> call(PyObject* callable, std::vector<Ref> args) {
  Result<Ref> tuple = bridge::make_tuple(std::move(args));
  if (!tuple) {
    return tuple;
  }
  return bridge::check(PyObject_CallObject(callable, tuple->get()));
}

Result<bool> truth(PyObject* object) {
  int result = PyObject_IsTrue(object);
  if (result < 0) {
    return fetched();
  }
  return result != 0;
}

Result<std::uint64_t> to_u64(PyObject* object) {
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // -1 with a pending error marks failure (negative, too large or not an int); 2**64 - 1 itself
  // comes back with no error set.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return fetched();
  }
  return static_cast<std::uint64_t>(value);
}

// The integer rule for one Python integer met in a list: nothing, or the inexact-integer error.
Status check_python_integer(PyObject* item, std::string_view subject) {
  // The item's own __index__ runs (an int subclass may define one); a plain int is its own index.
  Result<Ref> index = PyLong_CheckExact(item) ? Ref::borrow(item) : call_method(item, "__index__");
  if (!index) {
    return fail(std::move(index.error()));
  }
  if (!PyLong_Check(index->get())) {
    return fail(bridge::type_error("__index__ returned non-int (type " + bridge::type_name(index->get()) + ")"));
  }
  // Outside the int64 range overflow is set to +1 or -1 instead of raising, and value is -1 with
  // no error pending.
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index->get(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    return fetched();
  }
  bool exact = false;
  // In-range values use the 128-bit round trip; larger ones are compared with their own float:
  // 2**64 converts exactly and passes, while 2**64 + 1 becomes the float 2**64 and is refused.
  if (overflow == 0) {
    exact = exact_in_float64(static_cast<std::int64_t>(value));
  } else {
    Ref as_float = Ref::steal(PyNumber_Float(index->get()));
    if (!as_float) {
      PyErr_Clear();  // an integer too large for a float is inexact; its OverflowError is not the user's
    } else {
      int equal = PyObject_RichCompareBool(index->get(), as_float.get(), Py_EQ);
      if (equal < 0) {
        return fetched();
      }
      exact = equal != 0;
    }
  }
  if (!exact) {
    // List items have no flat index, so the message names only the integer's decimal text.
    return fail(inexact_integer(subject, bridge::object_str(index->get()), std::nullopt));
  }
  return {};
}

// A snapshot of a list's or tuple's items, held by strong references: user code run while judging the
// items may change the container, never the snapshot.
Result<Ref> snapshot(PyObject* container) {
  // A tuple cannot change, so it serves as its own snapshot; a list is copied by a full slice that
  // holds its items by strong reference.
  if (PyTuple_Check(container)) {
    return Ref::borrow(container);
  }
  return bridge::check(PyList_GetSlice(container, 0, PY_SSIZE_T_MAX));
}

PyObject* snapshot_item(PyObject* items, Py_ssize_t i) {
  // Borrowed items, valid as long as the snapshot Ref is alive.
  return PyTuple_Check(items) ? PyTuple_GetItem(items, i) : PyList_GetItem(items, i);
}
Py_ssize_t snapshot_size(PyObject* items) {
  return PyTuple_Check(items) ? PyTuple_Size(items) : PyList_Size(items);
}

bool is_list_like(PyObject* object) { return PyList_Check(object) || PyTuple_Check(object); }

// Inspects nested lists and tuples before NumPy converts them, iteratively with an explicit stack.
Status walk_lists(PyObject* value, std::string_view subject, const NumpyNames& np) {
  // Each entry owns a container and records its nesting depth, the value itself being depth 1.
  std::vector<std::pair<Ref, std::size_t>> stack;
  stack.emplace_back(Ref::borrow(value), 1);
  while (!stack.empty()) {
    auto [container, depth] = std::move(stack.back());
    stack.pop_back();
    // With a limit of 64, a container at depth 65 is refused.
    if (depth > kMaxListDepth) {
      return fail(bridge::value_error(with_subject(
          subject, " is nested more than " + std::to_string(kMaxListDepth) + " lists deep (or contains itself)")));
    }
    Result<Ref> items = snapshot(container.get());
    if (!items) {
      return fail(std::move(items.error()));
    }
    Py_ssize_t size = snapshot_size(items->get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = snapshot_item(items->get(), i);
      if (PyFloat_Check(item)) {
        // Floats need no check here; NumPy converts them as they are.
        continue;
      }
      if (is_list_like(item)) {
        // Nested containers are queued rather than recursed into, so deep nesting costs heap
        // space, not native stack.
        stack.emplace_back(Ref::borrow(item), depth + 1);
        continue;
      }
      // bool is an int subclass, so it is refused before the integer test below would accept True
      // as 1.
      if (PyBool_Check(item)) {
        return fail(bridge::value_error(with_subject(subject, " must hold real numbers (float or integer); got bool values (" +
                                                                  bridge::object_str(item) + " in a list)")));
      }
      // NumPy integer scalars are not Python ints, so np.integer is tested too; both kinds go
      // through the same exactness rule.
      bool integer = PyLong_Check(item);
      if (!integer) {
        Result<bool> numpy_integer = is_instance(item, np.integer.get());
        if (!numpy_integer) {
          return fail(std::move(numpy_integer.error()));
        }
        integer = *numpy_integer;
      }
      if (integer) {
        Status checked = check_python_integer(item, subject);
        if (!checked) {
          return checked;
        }
        continue;
      }
      // NumPy scalars and arrays inside a list get the full real_numbers check, so a bool or
      // masked array nested in a list is refused as at top level; other objects are left to
      // numpy.asarray.
      Result<bool> numpy_scalar = is_instance(item, np.generic.get());
      if (!numpy_scalar) {
        return fail(std::move(numpy_scalar.error()));
      }
      bool numpy_value = *numpy_scalar;
      if (!numpy_value) {
        Result<bool> numpy_array = is_instance(item, np.ndarray.get());
        if (!numpy_array) {
          return fail(std::move(numpy_array.error()));
        }
        numpy_value = *numpy_array;
      }
      if (numpy_value) {
        // Only its errors matter here; the values come from converting the whole value below.
        Result<RealNumbers> judged = real_numbers(item, subject);
        if (!judged) {
          return fail(std::move(judged.error()));
        }
      }
    }
  }
  return {};
}

Result<std::vector<std::uint64_t>> read_shape(PyObject* array) {
  // The shape attribute is turned into a tuple, and each length must be a non-negative int that
  // fits in 64 bits.
  Result<Ref> shape = bridge::check(PyObject_GetAttrString(array, "shape"));
  if (!shape) {
    return fail(std::move(shape.error()));
  }
  Result<Ref> items = bridge::check(PySequence_Tuple(shape->get()));
  if (!items) {
    return fail(std::move(items.error()));
  }
  std::vector<std::uint64_t> lengths;
  for (Py_ssize_t i = 0; i < PyTuple_Size(items->get()); ++i) {
    Result<std::uint64_t> length = to_u64(PyTuple_GetItem(items->get(), i));
    if (!length) {
      return fail(std::move(length.error()));
    }
    lengths.push_back(*length);
  }
  return lengths;
}

// Gives text such as "data key 'x' must hold real numbers (float or integer); got complex values".
Error refusal(std::string_view subject, std::string_view name, std::string_view suffix = "") {
  std::string text = with_subject(subject, " must hold real numbers (float or integer); got ");
  text += name;
  text += " values";
  text += suffix;
  return bridge::value_error(std::move(text));
}

template <class T>
Result<std::vector<double>> convert_integers(PyObject* array, const char* dtype, std::string_view subject) {
  // NumPy casts the array to the 64-bit integer type of the same signedness, such as int8 to
  // int64; the result is read in place and each element checked for exactness.
  Result<Ref> converted = bridge::as_contiguous(array, dtype);
  if (!converted) {
    return fail(std::move(converted.error()));
  }
  Result<std::unique_ptr<bridge::ContiguousView>> view = bridge::view_contiguous(converted->get(), sizeof(T));
  if (!view) {
    return fail(std::move(view.error()));
  }
  std::span<const T> values(static_cast<const T*>((*view)->data()), (*view)->bytes() / sizeof(T));
  return exact_integers(values, subject);
}

// Called only for non-finite values: NaN first, otherwise the sign picks inf or -inf.
std::string finite_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  return value > 0 ? "inf" : "-inf";
}

std::string joined_keys(std::vector<std::string> keys) {
  std::string text;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += keys[i];
  }
  return text;
}

// Gives text such as "data key 'x' not found in bound data. Available 1-D keys: [a, b]".
Error missing_key(const char* what, const std::string& key, const char* rank, std::vector<std::string> available) {
  return bridge::value_error(std::string(what) + " '" + key + "' not found in bound data. Available " + rank +
                             " keys: [" + joined_keys(std::move(available)) + "]");
}

}  // namespace

template <class Map>
std::vector<std::string> sorted_keys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) {
    keys.push_back(entry.first);
  }
  // Sorted so messages list the keys in the same order whatever order the map iterates in.
  std::sort(keys.begin(), keys.end());
  return keys;
}
template std::vector<std::string> sorted_keys(const VectorMap&);
template std::vector<std::string> sorted_keys(const MatrixMap&);

Error inexact_integer(std::string_view subject, std::string_view digits, std::optional<std::uint64_t> flat_index) {
  std::string text = with_subject(subject, " contains integer ");
  text += digits;
  // Array elements pass their flat index; list items pass none.
  if (flat_index) {
    text += " at flat index " + std::to_string(*flat_index);
  }
  text +=
      ", which float64 cannot represent exactly (integers beyond 2**53 are rounded); convert it to float "
      "explicitly if that rounding is acceptable";
  return bridge::value_error(std::move(text));
}

bool exact_in_float64(std::int64_t value) {
  // Back through an integer wider than 64 bits: 2^63 - 1 becomes the double 2^63, which is not it.
  double converted = static_cast<double>(value);
  return static_cast<__int128>(converted) == static_cast<__int128>(value);
}

bool exact_in_float64(std::uint64_t value) {
  // The same round trip for unsigned values: 2**64 - 1 becomes the double 2**64, which the 128-bit
  // comparison tells apart, while 2**53 passes.
  double converted = static_cast<double>(value);
  return static_cast<unsigned __int128>(converted) == static_cast<unsigned __int128>(value);
}

template <class T>
static Result<std::vector<double>> exact_integers_impl(std::span<const T> values, std::string_view subject) {
  // Converts in order and stops at the first inexact element: for [1, 2**53 + 1] the error names
  // flat index 1.
  std::vector<double> converted(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!exact_in_float64(values[i])) {
      return fail(inexact_integer(subject, std::to_string(values[i]), i));
    }
    converted[i] = static_cast<double>(values[i]);
  }
  return converted;
}

Result<std::vector<double>> exact_integers(std::span<const std::int64_t> values, std::string_view subject) {
  return exact_integers_impl(values, subject);
}
Result<std::vector<double>> exact_integers(std::span<const std::uint64_t> values, std::string_view subject) {
  return exact_integers_impl(values, subject);
}

Status exact_long_doubles(PyObject* numpy, PyObject* input, PyObject* converted, std::string_view subject) {
  // The converted float64 array is cast back to the input's dtype and compared element-wise with
  // the input; an element that changed rounded on the way to float64.
  Result<Ref> dtype = bridge::check(PyObject_GetAttrString(input, "dtype"));
  if (!dtype) {
    return fail(std::move(dtype.error()));
  }
  Result<Ref> astype = bridge::check(PyObject_GetAttrString(converted, "astype"));
  if (!astype) {
    return fail(std::move(astype.error()));
  }
  Result<Ref> back = call(astype->get(), {std::move(*dtype)});
  if (!back) {
    return fail(std::move(back.error()));
  }
  auto numpy_call = [&](const char* name, std::vector<Ref> args) -> Result<Ref> {
    Result<Ref> function = bridge::check(PyObject_GetAttrString(numpy, name));
    if (!function) {
      return function;
    }
    return call(function->get(), std::move(args));
  };
  Result<Ref> equal = numpy_call("equal", {std::move(*back), Ref::borrow(input)});
  if (!equal) {
    return fail(std::move(equal.error()));
  }
  // NaN never equals itself, so NaN positions are marked exact separately through logical_or.
  Result<Ref> nan = numpy_call("isnan", {Ref::borrow(input)});
  if (!nan) {
    return fail(std::move(nan.error()));
  }
  Result<Ref> marks = numpy_call("logical_or", {std::move(*equal), std::move(*nan)});
  if (!marks) {
    return fail(std::move(marks.error()));
  }
  Result<Ref> all = numpy_call("all", {*marks});
  if (!all) {
    return fail(std::move(all.error()));
  }
  Result<bool> all_exact = truth(all->get());
  if (!all_exact) {
    return fail(std::move(all_exact.error()));
  }
  // All marks true means no element rounded and the conversion may proceed.
  if (*all_exact) {
    return {};
  }
  // argmin over the flattened marks finds the first False, the first element in C order that
  // rounded.
  Result<Ref> flat = call_method(marks->get(), "ravel");
  if (!flat) {
    return fail(std::move(flat.error()));
  }
  Result<Ref> first = numpy_call("argmin", {std::move(*flat)});
  if (!first) {
    return fail(std::move(first.error()));
  }
  // PyNumber_Index turns NumPy's integer result into a Python int so to_u64 can read it.
  Result<Ref> index_object = bridge::check(PyNumber_Index(first->get()));
  if (!index_object) {
    return fail(std::move(index_object.error()));
  }
  Result<std::uint64_t> index = to_u64(index_object->get());
  if (!index) {
    return fail(std::move(index.error()));
  }
  return fail(bridge::value_error(with_subject(subject, " holds a long double at flat index " + std::to_string(*index) +
                                                            " that float64 cannot represent exactly; convert it with "
                                                            ".astype(float) if that rounding is acceptable")));
}

Result<RealNumbers> real_numbers(PyObject* value, std::string_view subject) {
  Result<const NumpyNames*> names = numpy_names();
  if (!names) {
    return fail(std::move(names.error()));
  }
  const NumpyNames& np = **names;

  // A masked array with no masked entries is converted like any array; one with masked entries is
  // refused before asarray, which would drop the mask.
  Result<bool> masked = is_instance(value, np.masked_array.get());
  if (!masked) {
    return fail(std::move(masked.error()));
  }
  if (*masked) {
    Result<Ref> mask = call(np.getmaskarray.get(), {Ref::borrow(value)});
    if (!mask) {
      return fail(std::move(mask.error()));
    }
    Result<Ref> any = call_method(mask->get(), "any");
    if (!any) {
      return fail(std::move(any.error()));
    }
    Result<bool> has_masked = truth(any->get());
    if (!has_masked) {
      return fail(std::move(has_masked.error()));
    }
    if (*has_masked) {
      return fail(bridge::value_error(with_subject(
          subject,
          " is a masked array with masked entries, and the mask would be ignored; fill them explicitly, for "
          "example with .filled(np.nan) where missing values are allowed")));
    }
  }

  // Lists and tuples are walked before conversion so bools, inexact integers and refused NumPy
  // values inside them are caught item by item.
  if (is_list_like(value)) {
    Status walked = walk_lists(value, subject, np);
    if (!walked) {
      return fail(std::move(walked.error()));
    }
  }

  Result<Ref> array = call(np.asarray.get(), {Ref::borrow(value)});
  if (!array) {
    // Ctrl-C, an exit request or exhausted memory during the conversion is no fault of the value: it passes
    // through as it was raised.
    if (!array.error().matches(PyExc_Exception) || array.error().matches(PyExc_MemoryError)) {
      return fail(std::move(array.error()));
    }
    // Any other Exception from the conversion becomes a ValueError naming the subject and carrying
    // the original message.
    return fail(bridge::value_error(with_subject(subject, " must be a real numeric array: " + array.error().display())));
  }

  RealNumbers result;
  Result<std::vector<std::uint64_t>> shape = read_shape(array->get());
  if (!shape) {
    return fail(std::move(shape.error()));
  }
  result.shape = std::move(*shape);
  Result<Ref> dtype = bridge::check(PyObject_GetAttrString(array->get(), "dtype"));
  if (!dtype) {
    return fail(std::move(dtype.error()));
  }
  Result<Ref> kind_object = bridge::check(PyObject_GetAttrString(dtype->get(), "kind"));
  if (!kind_object) {
    return fail(std::move(kind_object.error()));
  }
  Result<std::string> kind = bridge::FromPy<std::string>::convert(kind_object->get());
  if (!kind) {
    return fail(std::move(kind.error()));
  }
  Result<Ref> itemsize_object = bridge::check(PyObject_GetAttrString(dtype->get(), "itemsize"));
  if (!itemsize_object) {
    return fail(std::move(itemsize_object.error()));
  }
  Result<std::uint64_t> itemsize = to_u64(itemsize_object->get());
  if (!itemsize) {
    return fail(std::move(itemsize.error()));
  }

  // dtype.kind is expected to be one character; anything else becomes '\0' and falls to the
  // default refusal.
  char code = kind->size() == 1 ? (*kind)[0] : '\0';
  switch (code) {
    case 'f': {
      Result<Ref> converted = bridge::as_contiguous(array->get(), "float64");
      if (!converted) {
        return fail(std::move(converted.error()));
      }
      // An itemsize above 8 for kind 'f' means a float wider than float64, whose values may round;
      // float16 and float32 widen exactly and skip the check.
      if (*itemsize > 8) {
        Status exact = exact_long_doubles(np.module, array->get(), converted->get(), subject);
        if (!exact) {
          return fail(std::move(exact.error()));
        }
      }
      Result<std::unique_ptr<bridge::ContiguousView>> view = bridge::view_contiguous(converted->get(), sizeof(double));
      if (!view) {
        return fail(std::move(view.error()));
      }
      // The converted array is C-contiguous float64, so bytes / 8 is the element count; an empty
      // array copies nothing.
      result.values.resize((*view)->bytes() / sizeof(double));
      if (!result.values.empty()) {
        std::memcpy(result.values.data(), (*view)->data(), (*view)->bytes());
      }
      return result;
    }
    case 'i':
    case 'u': {
      Result<std::vector<double>> values =
          code == 'i' ? convert_integers<std::int64_t>(array->get(), "int64", subject)
                      : convert_integers<std::uint64_t>(array->get(), "uint64", subject);
      if (!values) {
        return fail(std::move(values.error()));
      }
      result.values = std::move(*values);
      return result;
    }
    case 'b':
      return fail(refusal(subject, "bool"));
    case 'c':
      return fail(refusal(subject, "complex"));
    case 'S':
      return fail(refusal(subject, "bytes"));
    case 'U':
      return fail(refusal(subject, "str"));
    case 'O':
      return fail(refusal(subject, "object",
                          "; convert an object array of numbers, such as a pandas object column, with .astype(float) "
                          "first"));
    default:
      // Any other kind, such as datetime or timedelta, is refused with the dtype's own str text.
      return fail(refusal(subject, bridge::object_str(dtype->get())));
  }
}

namespace {

// The dict still has the snapshot's size and maps the snapshot's keys [first, last) to the same objects.
Status same_entries(PyObject* dict, PyObject* items, Py_ssize_t first, Py_ssize_t last) {
  // A size change is caught first; then each key in the range is looked up again and its value
  // compared by identity with the snapshot's.
  if (PyDict_Size(dict) != PyList_Size(items)) {
    return fail(bridge::runtime_error("data dict changed while it was being parsed"));
  }
  for (Py_ssize_t j = first; j < last; ++j) {
    PyObject* seen = PyList_GetItem(items, j);
    PyObject* current = PyDict_GetItemWithError(dict, PyTuple_GetItem(seen, 0));
    // A null result with no error means the key was removed; that fails the identity test below.
    if (current == nullptr && PyErr_Occurred() != nullptr) {
      return fetched();
    }
    if (current != PyTuple_GetItem(seen, 1)) {
      return fail(bridge::runtime_error("data dict changed while it was being parsed"));
    }
  }
  return {};
}

}  // namespace

Result<DataMaps> parse_data_dict(PyObject* dict) {
  // Items are read from a snapshot of strong references; user code run by a conversion that changes the
  // dict ends the parse instead of letting it go on over a changed dict.
  Result<Ref> items = bridge::check(PyDict_Items(dict));
  if (!items) {
    return fail(std::move(items.error()));
  }
  Py_ssize_t count = PyList_Size(items->get());
  DataMaps maps;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PyList_GetItem(items->get(), i);
    PyObject* key_object = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    // Each key must convert to a std::string; a key that does not ends the parse with that error.
    Result<std::string> key = bridge::FromPy<std::string>::convert(key_object);
    if (!key) {
      return fail(std::move(key.error()));
    }
    std::string subject = "data key '" + *key + "'";
    Result<RealNumbers> numbers = real_numbers(value, subject);
    if (!numbers) {
      return fail(std::move(numbers.error()));
    }
    // A cheap check per key; the full comparison runs once at the end, so a large dict stays linear.
    Status unchanged = same_entries(dict, items->get(), i, i + 1);
    if (!unchanged) {
      return fail(std::move(unchanged.error()));
    }
    const std::vector<std::uint64_t>& shape = numbers->shape;
    // A scalar gives an empty shape and is refused; so are three or more dimensions.
    if (shape.empty()) {
      return fail(bridge::value_error(subject + " must be a 1-D or 2-D array, got a scalar; wrap a single value in a list"));
    }
    if (shape.size() > 2) {
      return fail(bridge::value_error(subject + " must be a 1-D or 2-D array, got " + std::to_string(shape.size()) +
                                      " dimensions"));
    }
    // An empty 1-D or 2-D array, such as shape (0,) or (3, 0), has no values and is refused.
    if (numbers->values.empty()) {
      return fail(bridge::value_error(subject + " must contain at least one value"));
    }
    // The first non-finite value is reported: for [1.0, nan] the message says "NaN at flat index
    // 1".
    for (std::size_t j = 0; j < numbers->values.size(); ++j) {
      if (!std::isfinite(numbers->values[j])) {
        return fail(bridge::value_error(subject + " contains non-finite value " + finite_text(numbers->values[j]) +
                                        " at flat index " + std::to_string(j)));
      }
    }
    // A key repeated through equal str subclasses keeps one rank: the later entry wins.
    if (shape.size() == 1) {
      maps.matrices.erase(*key);
      maps.vectors[*key] = std::move(numbers->values);
    } else {
      maps.vectors.erase(*key);
      // The values are in C order, so rows is shape[0] and cols is shape[1], and their product
      // equals the number of values.
      maps.matrices[*key] = MatrixValues{std::move(numbers->values), shape[0], shape[1]};
    }
  }
  // The full comparison catches changes to entries converted earlier, such as a later value's
  // conversion replacing an earlier key's value.
  Status unchanged = same_entries(dict, items->get(), 0, count);
  if (!unchanged) {
    return fail(std::move(unchanged.error()));
  }
  return maps;
}

Status validate_expr_keys(std::span<const KeyUse> uses, const VectorMap& vectors, const MatrixMap& matrices) {
  // Uses are checked in order and the first missing key ends the check; a key bound only at the
  // other rank counts as missing.
  for (const KeyUse& use : uses) {
    if (use.kind == KeyUse::Kind::Vector) {
      if (!vectors.contains(use.key)) {
        return fail(missing_key("data key", use.key, "1-D", sorted_keys(vectors)));
      }
    } else if (!matrices.contains(use.key)) {
      return fail(missing_key("matrix key", use.key, "2-D", sorted_keys(matrices)));
    }
  }
  return {};
}

Status validate_data_keys(std::string_view observed_key, std::span<const KeyUse> uses, const VectorMap& vectors,
                          const MatrixMap& matrices) {
  std::string observed(observed_key);
  // The observed key must be a 1-D key and is checked before any key the expression uses.
  if (!vectors.contains(observed)) {
    return fail(missing_key("observed key", observed, "1-D", sorted_keys(vectors)));
  }
  return validate_expr_keys(uses, vectors, matrices);
}

std::vector<KeyUse> expr_key_uses(const zorvik_core::model::spec::MuExpr& expr) {
  using zorvik_core::model::spec::MuExpr;
  // Trees may be as deep as a Python loop made them: walk with an explicit stack, left operand first.
  std::vector<KeyUse> uses;
  std::vector<const MuExpr*> stack{&expr};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    // Data, Gather and ParamTimesData name a 1-D key through key(); MatVec names a 2-D key through
    // data_key(); other kinds add nothing, but their children are still walked.
    switch (e->kind()) {
      case MuExpr::Kind::Data:
      case MuExpr::Kind::Gather:
      case MuExpr::Kind::ParamTimesData:
        uses.push_back(KeyUse{KeyUse::Kind::Vector, e->key()});
        break;
      case MuExpr::Kind::MatVec:
        uses.push_back(KeyUse{KeyUse::Kind::Matrix, e->data_key()});
        break;
      default:
        break;
    }
    // The right child is pushed before the left so the left is popped first: a node with left Data
    // 'x' and right MatVec 'A' yields x, then A.
    if (e->right() != nullptr) {
      stack.push_back(e->right());
    }
    if (e->left() != nullptr) {
      stack.push_back(e->left());
    }
  }
  return uses;
}

Status validate_expr_keys(const zorvik_core::model::spec::MuExpr& expr, const VectorMap& vectors,
                          const MatrixMap& matrices) {
  std::vector<KeyUse> uses = expr_key_uses(expr);
  return validate_expr_keys(uses, vectors, matrices);
}

Status validate_data_keys(std::string_view observed_key, const zorvik_core::model::spec::MuExpr& expr,
                          const VectorMap& vectors, const MatrixMap& matrices) {
  std::string observed(observed_key);
  if (!vectors.contains(observed)) {
    return fail(missing_key("observed key", observed, "1-D", sorted_keys(vectors)));
  }
  return validate_expr_keys(expr, vectors, matrices);
}

zorvik_core::data::DataInputs data_inputs_from_maps(const VectorMap& vectors, const MatrixMap& matrices) {
  zorvik_core::data::DataInputs inputs;
  // Each map's values are copied into a new shared const vector; the maps passed in stay as they
  // are.
  for (const auto& [key, values] : vectors) {
    inputs.vectors.emplace(key, std::make_shared<const std::vector<double>>(values));
  }
  for (const auto& [key, matrix] : matrices) {
    inputs.matrices.emplace(key, zorvik_core::data::MatrixBinding{
                                     std::make_shared<const std::vector<double>>(matrix.values), matrix.rows,
                                     matrix.cols});
  }
  return inputs;
}

void merge_data_overrides(VectorMap& base_vectors, MatrixMap& base_matrices, VectorMap override_vectors,
                          MatrixMap override_matrices) {
  // An override replaces a base entry of the same key at either rank; matrices are applied after
  // vectors, so a key present in both override maps ends up a matrix.
  for (auto& [key, values] : override_vectors) {
    base_matrices.erase(key);
    base_vectors.insert_or_assign(key, std::move(values));
  }
  for (auto& [key, matrix] : override_matrices) {
    base_vectors.erase(key);
    base_matrices.insert_or_assign(key, std::move(matrix));
  }
}

Status validate_matrix_storage(const MatrixMap& matrices) {
  // Keys are checked in sorted order, so the reported key is the first failing one in that order.
  for (const std::string& key : sorted_keys(matrices)) {
    const MatrixValues& matrix = matrices.at(key);
    auto product = zorvik_platform::arith::checked_mul(matrix.rows, matrix.cols);
    // checked_mul refuses a rows * cols product that overflows; a product unequal to the value
    // count is refused too, as with 2 rows, 3 cols and 5 values.
    if (!product || *product != matrix.values.size()) {
      return fail(bridge::value_error("invalid matrix shape for " + key));
    }
  }
  return {};
}

}  // namespace zorvik_py
