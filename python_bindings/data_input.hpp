// Strict numeric input: every Python value that becomes numbers goes through real_numbers, which refuses
// what NumPy would silently turn into numbers (booleans, integers float64 cannot hold, long doubles it
// cannot hold, masked entries, objects) instead of rounding or dropping anything. Data dicts are parsed
// into named 1-D vectors and 2-D row-major matrices. Every message begins with a subject chosen by the
// caller. Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/graph/data.hpp"
#include "core/model/expr.hpp"
#include "core/model/spec.hpp"
#include "python_bindings/bridge/error.hpp"

namespace zorvik_py {

struct RealNumbers {
  std::vector<double> values;        // C order of the logical array
  std::vector<std::uint64_t> shape;  // empty for a scalar
};

// Converts any Python or NumPy value into float64 values and a shape, or refuses it.
bridge::Result<RealNumbers> real_numbers(PyObject* value, std::string_view subject);

// ValueError for an integer that float64 cannot hold exactly; the flat index is named when given.
bridge::Error inexact_integer(std::string_view subject, std::string_view digits,
                              std::optional<std::uint64_t> flat_index);

// True when float64 holds the integer exactly.
bool exact_in_float64(std::int64_t value);
bool exact_in_float64(std::uint64_t value);

// The values as float64, refusing the first (in C order) that float64 cannot hold exactly.
bridge::Result<std::vector<double>> exact_integers(std::span<const std::int64_t> values, std::string_view subject);
bridge::Result<std::vector<double>> exact_integers(std::span<const std::uint64_t> values, std::string_view subject);

// Refuses floats wider than 8 bytes that did not survive the conversion to float64 (NaN and infinities
// pass). `input` is the original array, `converted` its float64 conversion.
bridge::Status exact_long_doubles(PyObject* numpy, PyObject* input, PyObject* converted, std::string_view subject);

// Row-major values, rows x cols of them: the engine's own record, so parsed data reaches a specification
// without conversion.
using MatrixValues = zorvik_core::model::spec::NamedMatrix;

using VectorMap = std::unordered_map<std::string, std::vector<double>>;
using MatrixMap = std::unordered_map<std::string, MatrixValues>;

// Named data: 1-D entries in `vectors`, 2-D entries in `matrices`; a key stands in at most one of them.
struct DataMaps {
  VectorMap vectors;
  MatrixMap matrices;
};

// Parses a data dict: str keys, 1-D or 2-D values, at least one value, all finite. The first failing key
// in dict order ends the parse; nothing partial is returned.
bridge::Result<DataMaps> parse_data_dict(PyObject* dict);

// One data key an expression reads: a 1-D key (data, gather, parameter times data) or a matrix key.
struct KeyUse {
  enum class Kind { Vector, Matrix };
  Kind kind = Kind::Vector;
  std::string key;
};

// Checks the keys an expression reads, in the order of its depth-first walk (left operand first),
// stopping at the first missing one.
bridge::Status validate_expr_keys(std::span<const KeyUse> uses, const VectorMap& vectors, const MatrixMap& matrices);
// Checks a likelihood's observed key, then the keys its mean expression reads.
bridge::Status validate_data_keys(std::string_view observed_key, std::span<const KeyUse> uses,
                                  const VectorMap& vectors, const MatrixMap& matrices);

// The keys an expression reads, in the order of its depth-first walk (left operand first).
std::vector<KeyUse> expr_key_uses(const zorvik_core::model::spec::MuExpr& expr);
bridge::Status validate_expr_keys(const zorvik_core::model::spec::MuExpr& expr, const VectorMap& vectors,
                                  const MatrixMap& matrices);
bridge::Status validate_data_keys(std::string_view observed_key, const zorvik_core::model::spec::MuExpr& expr,
                                  const VectorMap& vectors, const MatrixMap& matrices);

// Lays the overrides over the base maps: an override wins, and may move a key from one rank to the other.
void merge_data_overrides(VectorMap& base_vectors, MatrixMap& base_matrices, VectorMap override_vectors,
                          MatrixMap override_matrices);

// Every matrix must hold rows x cols values (the product not overflowing 64 bits).
bridge::Status validate_matrix_storage(const MatrixMap& matrices);

// The engine's raw data inputs: every vector and matrix copied into shared immutable storage.
zorvik_core::data::DataInputs data_inputs_from_maps(const VectorMap& vectors, const MatrixMap& matrices);

// Map keys in sorted order, so messages listing them are deterministic.
template <class Map>
std::vector<std::string> sorted_keys(const Map& map);

}  // namespace zorvik_py
