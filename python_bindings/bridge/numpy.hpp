// Exchange with NumPy through ordinary Python calls and the buffer protocol, never NumPy's C headers, so
// one library works with NumPy 1.x and 2.x. NumPy is imported on the first array read or made, never at
// import of the module.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/ndarray.hpp"

namespace zorvik_py::bridge {

// The numpy module (borrowed; imported once and kept).
Result<PyObject*> numpy();
// An attribute of the numpy module, such as "asarray" or "integer" (new reference).
Result<Ref> numpy_attribute(const char* name);

template <class T>
struct ArrayDtype;
template <>
struct ArrayDtype<double> {
  static constexpr const char* name = "float64";
};
template <>
struct ArrayDtype<std::int64_t> {
  static constexpr const char* name = "int64";
};
template <>
struct ArrayDtype<std::uint64_t> {
  static constexpr const char* name = "uint64";
};
template <>
struct ArrayDtype<bool> {
  static constexpr const char* name = "bool";
};

// Storage kept alive by the arrays that view it.
struct NativeStorage {
  virtual ~NativeStorage() = default;
  void* data = nullptr;
  std::size_t bytes = 0;
  bool read_only = false;  // arrays over a result's stored values must not change them
};

template <class T>
struct VectorStorage final : NativeStorage {
  explicit VectorStorage(std::vector<T> values) : values(std::move(values)) {
    data = this->values.data();
    bytes = this->values.size() * sizeof(T);
  }
  std::vector<T> values;
};

// Wraps native storage as a NumPy array of `dtype` and `shape` without copying: a small buffer owner
// exposes the bytes, numpy.frombuffer views them and reshape gives the axes.
Result<Ref> wrap_storage(std::unique_ptr<NativeStorage> storage, const char* dtype,
                         std::span<const std::size_t> shape, std::size_t item_size);

// A new array over a native vector, without copying its values. The vector's size must be the product
// of the shape.
template <class T>
Result<Ref> array_from_vector(std::vector<T> values, std::span<const std::size_t> shape) {
  static_assert(!std::is_same_v<T, bool>, "bool arrays are created and filled in place");
  return wrap_storage(std::make_unique<VectorStorage<T>>(std::move(values)), ArrayDtype<T>::name, shape, sizeof(T));
}
template <class T>
Result<Ref> array_from(NdArray<T> array) {
  return array_from_vector(std::move(array.values), array.shape);
}

// numpy.empty of the shape, returned with a writable view of its C-contiguous elements.
Result<Ref> empty_array(const char* dtype, std::span<const std::size_t> shape, std::size_t item_size, void** data);

// A new array created by NumPy and filled in place: `fill` receives the elements in C order.
template <class T, class Fill>
Result<Ref> array_filled(std::span<const std::size_t> shape, Fill&& fill) {
  void* data = nullptr;
  Result<Ref> array = empty_array(ArrayDtype<T>::name, shape, sizeof(T), &data);
  if (!array) {
    return array;
  }
  std::size_t count = 1;
  for (std::size_t length : shape) {
    count *= length;
  }
  fill(std::span<T>(static_cast<T*>(data), count));
  return array;
}

// A read-only view of a C-contiguous array; the buffer is released with the view.
class ContiguousView {
 public:
  ContiguousView() = default;
  ContiguousView(const ContiguousView&) = delete;
  ContiguousView& operator=(const ContiguousView&) = delete;
  ~ContiguousView();

  const void* data() const { return view_.buf; }
  std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }
  const std::vector<std::size_t>& shape() const { return shape_; }

 private:
  friend Result<std::unique_ptr<ContiguousView>> view_contiguous(PyObject*, std::size_t);
  Py_buffer view_{};
  bool held_ = false;
  std::vector<std::size_t> shape_;
};

// numpy.ascontiguousarray(value, dtype): NumPy's own conversion of any array-like value.
Result<Ref> as_contiguous(PyObject* value, const char* dtype);
// The buffer of an array that is already C-contiguous with elements of `item_size` bytes.
Result<std::unique_ptr<ContiguousView>> view_contiguous(PyObject* array, std::size_t item_size);
// Any array-like value read as a C-contiguous array of `dtype` (numpy.asarray with order "C", which
// keeps a scalar's empty shape).
Result<std::unique_ptr<ContiguousView>> contiguous_view(PyObject* value, const char* dtype, std::size_t item_size);

// The elements of a value as a C-order array of T, copied out once.
template <class T>
Result<NdArray<T>> read_array(PyObject* value) {
  static_assert(!std::is_same_v<T, bool>);
  Result<std::unique_ptr<ContiguousView>> view = contiguous_view(value, ArrayDtype<T>::name, sizeof(T));
  if (!view) {
    return fail(std::move(view.error()));
  }
  NdArray<T> array;
  array.shape = (*view)->shape();
  array.values.resize((*view)->bytes() / sizeof(T));
  if (!array.values.empty()) {
    std::memcpy(array.values.data(), (*view)->data(), (*view)->bytes());
  }
  return array;
}

}  // namespace zorvik_py::bridge
