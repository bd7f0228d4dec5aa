/*
 * Connects native buffers and NumPy arrays by calling into the numpy module, which is imported on
 * first use and cached. wrap_storage gives native storage to NumPy without copying. A private
 * _NativeBuffer instance owns the storage and exposes it through the buffer protocol,
 * numpy.frombuffer views it as a flat array, and reshape gives that array its shape. empty_array
 * allocates through numpy.empty and returns the data pointer so the caller can fill it.
 * contiguous_view converts any input to a C-ordered array of the given dtype and holds its buffer
 * while native code reads it.
 */
#include "python_bindings/bridge/numpy.hpp"

#include "python_bindings/bridge/class_def.hpp"

namespace zorvik_py::bridge {

namespace {

// The owner of native storage behind arrays made without copying.
struct NativeBuffer {
  std::unique_ptr<NativeStorage> storage;
  static const ClassDef<NativeBuffer>& python_class();
};

// PyBuffer_FillInfo stores self in view->obj with a new reference, so the owner, and with it the
// storage, lives as long as any array viewing it. The read-only flag makes a request for a
// writable view fail.
int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  Instance<NativeBuffer>* instance = downcast<NativeBuffer>(self);
  if (instance == nullptr) {
    PyErr_SetString(PyExc_TypeError, "not a native buffer");
    // On failure the buffer protocol expects obj to be null.
    view->obj = nullptr;
    return -1;
  }
  NativeStorage& storage = *instance->value().storage;
  return PyBuffer_FillInfo(view, self, storage.data, static_cast<Py_ssize_t>(storage.bytes),
                           storage.read_only ? 1 : 0, flags);
}

const ClassDef<NativeBuffer>& NativeBuffer::python_class() {
  static const ClassDef<NativeBuffer> def{
      .name = "_NativeBuffer",
      .doc = "Native memory viewed by NumPy arrays.",
      .constructor = std::nullopt,
      .methods = {},
      .properties = {},
      .slots = {make_slot(Py_bf_getbuffer, &get_buffer)},
  };
  return def;
}

// Keeps the reference from the first successful import for the whole process; a failed import is
// tried again on the next call.
PyObject* numpy_module = nullptr;

Result<Ref> shape_tuple(std::span<const std::size_t> shape) {
  std::vector<Ref> items;
  items.reserve(shape.size());
  for (std::size_t length : shape) {
    Result<Ref> item = to_python(static_cast<std::uint64_t>(length));
    if (!item) {
      return item;
    }
    items.push_back(std::move(*item));
  }
  return make_tuple(std::move(items));
}

// The product of the axis lengths, so {3, 4} gives 12, an empty shape gives 1 and any zero-length
// axis gives 0.
std::size_t element_count(std::span<const std::size_t> shape) {
  std::size_t count = 1;
  for (std::size_t length : shape) {
    count *= length;
  }
  return count;
}

Result<Ref> call_numpy(const char* function, std::vector<Ref> args) {
  Result<Ref> callable = numpy_attribute(function);
  if (!callable) {
    return callable;
  }
  Result<Ref> tuple = make_tuple(std::move(args));
  if (!tuple) {
    return tuple;
  }
  return check(PyObject_CallObject(callable->get(), tuple->get()));
}

}  // namespace

Result<PyObject*> numpy() {
  if (numpy_module == nullptr) {
    numpy_module = PyImport_ImportModule("numpy");
    if (numpy_module == nullptr) {
      return fetched();
    }
  }
  return numpy_module;
}

Result<Ref> numpy_attribute(const char* name) {
  Result<PyObject*> module = numpy();
  if (!module) {
    return fail(std::move(module.error()));
  }
  return check(PyObject_GetAttrString(*module, name));
}

Result<Ref> wrap_storage(std::unique_ptr<NativeStorage> storage, const char* dtype,
                         std::span<const std::size_t> shape, std::size_t item_size) {
  // A shape of {2, 3} with 8-byte items needs exactly 48 bytes; any mismatch is treated as a bug
  // and throws.
  if (storage->bytes != element_count(shape) * item_size) {
    throw InternalFailure("array storage does not match its shape");
  }
  Result<Ref> owner = make_instance(NativeBuffer{std::move(storage)});
  if (!owner) {
    return owner;
  }
  Result<Ref> dtype_name = to_python(dtype);
  if (!dtype_name) {
    return dtype_name;
  }
  // frombuffer returns a one-axis array over the owner's bytes, and that array's buffer keeps the
  // owner alive.
  Result<Ref> flat = call_numpy("frombuffer", {std::move(*owner), std::move(*dtype_name)});
  if (!flat) {
    return flat;
  }
  Result<Ref> axes = shape_tuple(shape);
  if (!axes) {
    return axes;
  }
  // reshape is called with one tuple argument, so a flat array of 6 items and shape {2, 3} becomes
  // a 2 by 3 array.
  Result<Ref> reshape = check(PyObject_GetAttrString(flat->get(), "reshape"));
  if (!reshape) {
    return reshape;
  }
  Result<Ref> args = make_tuple({std::move(*axes)});
  if (!args) {
    return args;
  }
  return check(PyObject_CallObject(reshape->get(), args->get()));
}

Result<Ref> empty_array(const char* dtype, std::span<const std::size_t> shape, std::size_t item_size, void** data) {
  Result<Ref> axes = shape_tuple(shape);
  if (!axes) {
    return axes;
  }
  Result<Ref> dtype_name = to_python(dtype);
  if (!dtype_name) {
    return dtype_name;
  }
  Result<Ref> array = call_numpy("empty", {std::move(*axes), std::move(*dtype_name)});
  if (!array) {
    return array;
  }
  Py_buffer view;
  // The request fails unless the array is C-contiguous and writable, so the caller can fill the
  // data in C order.
  if (PyObject_GetBuffer(array->get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
    return fetched();
  }
  if (static_cast<std::size_t>(view.len) != element_count(shape) * item_size) {
    PyBuffer_Release(&view);
    throw InternalFailure("numpy.empty returned an array of an unexpected size");
  }
  // The array owns its memory; the pointer stays valid while the array lives.
  *data = view.buf;
  // Releasing the view does not free the memory: *data stays valid for as long as the returned
  // array lives.
  PyBuffer_Release(&view);
  return array;
}

ContiguousView::~ContiguousView() {
  if (held_) {
    PyBuffer_Release(&view_);
  }
}

Result<Ref> as_contiguous(PyObject* value, const char* dtype) {
  Result<Ref> dtype_name = to_python(dtype);
  if (!dtype_name) {
    return dtype_name;
  }
  return call_numpy("ascontiguousarray", {Ref::borrow(value), std::move(*dtype_name)});
}

Result<std::unique_ptr<ContiguousView>> view_contiguous(PyObject* array, std::size_t item_size) {
  auto view = std::make_unique<ContiguousView>();
  // PyBUF_FORMAT asks for the element format as well. Holding the buffer keeps the array alive
  // until the ContiguousView destructor releases it.
  if (PyObject_GetBuffer(array, &view->view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    return fetched();
  }
  view->held_ = true;  // the buffer keeps the array alive
  for (int axis = 0; axis < view->view_.ndim; ++axis) {
    view->shape_.push_back(static_cast<std::size_t>(view->view_.shape[axis]));
  }
  // Both the item size and the total byte count must match, so a 3 by 4 array of 8-byte values
  // must have exactly 96 bytes.
  if (static_cast<std::size_t>(view->view_.itemsize) != item_size ||
      view->bytes() != element_count(view->shape_) * item_size) {
    throw InternalFailure("a contiguous array has an unexpected buffer layout");
  }
  return view;
}

Result<std::unique_ptr<ContiguousView>> contiguous_view(PyObject* value, const char* dtype, std::size_t item_size) {
  // asarray with order "C" rather than ascontiguousarray, which would give a scalar one axis.
  Result<Ref> asarray = numpy_attribute("asarray");
  if (!asarray) {
    return fail(std::move(asarray.error()));
  }
  Result<Ref> args = make_tuple({Ref::borrow(value)});
  // Builds the keyword dict {"dtype": dtype, "order": "C"} for asarray.
  Result<Ref> keywords = check(Py_BuildValue("{s:s,s:s}", "dtype", dtype, "order", "C"));
  if (!args || !keywords) {
    // Both objects are built before either is checked, and the first failure found is the one
    // returned.
    return fail(!args ? std::move(args.error()) : std::move(keywords.error()));
  }
  Result<Ref> array = check(PyObject_Call(asarray->get(), args->get(), keywords->get()));
  if (!array) {
    return fail(std::move(array.error()));
  }
  return view_contiguous(array->get(), item_size);
}

}  // namespace zorvik_py::bridge
