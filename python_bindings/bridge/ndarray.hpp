// A plain n-dimensional container: values in C order and one length per axis. Results are shaped in it
// before they become NumPy arrays; inputs arrive in it from NumPy.
#pragma once

#include <cstddef>
#include <vector>

namespace zorvik_py::bridge {

template <class T>
struct NdArray {
  std::vector<T> values;
  std::vector<std::size_t> shape;

  std::size_t rank() const { return shape.size(); }
  // Flat C-order offset of an element; the indices must be in range.
  template <class... I>
  std::size_t offset(I... indices) const {
    const std::size_t list[] = {static_cast<std::size_t>(indices)...};
    std::size_t flat = 0;
    for (std::size_t axis = 0; axis < sizeof...(I); ++axis) {
      flat = flat * shape[axis] + list[axis];
    }
    return flat;
  }
  template <class... I>
  T& at(I... indices) {
    return values[offset(indices...)];
  }
  template <class... I>
  const T& at(I... indices) const {
    return values[offset(indices...)];
  }
};

}  // namespace zorvik_py::bridge
