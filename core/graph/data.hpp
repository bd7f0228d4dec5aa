// Data schema, named inputs and validated data bindings.
//
// A compiled graph reads its data by list and slot index; the schema names every slot so that user data can
// be matched to it by key. Binding checks named user data against a schema once, and the resulting
// `DataBinding` shares the caller's arrays (immutable, reference counted), so copies per chain or per batch
// cell never copy data.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zorvik_core {

// Likelihood families of observation terms, in code order (the code is part of the graph and artifact forms).
enum class LikelihoodFamily : std::uint8_t {
  Normal = 0,
  BernoulliLogit = 1,
  PoissonLog = 2,
  ExponentialLog = 3,
  LogNormal = 4,
  NegativeBinomialLog = 5,
};

namespace graph {
struct Graph;
}

namespace data {

// One immutable float64 array shared by every binding, copy and input that holds it.
using Payload = std::shared_ptr<const std::vector<double>>;

// What a data slot holds.
struct SlotKind {
  struct Vector {
    bool operator==(const Vector&) const = default;
  };
  struct Observation {
    std::string likelihood;  // name of the likelihood term that observes the values
    bool operator==(const Observation&) const = default;
  };
  struct Matrix {
    std::uint64_t n_cols = 0;
    bool operator==(const Matrix&) const = default;
  };

  std::variant<Vector, Observation, Matrix> value;

  SlotKind() = default;
  SlotKind(Vector v) : value(v) {}
  SlotKind(Observation o) : value(std::move(o)) {}
  SlotKind(Matrix m) : value(m) {}

  bool is_vector() const { return std::holds_alternative<Vector>(value); }
  const Observation* observation() const { return std::get_if<Observation>(&value); }
  const Matrix* matrix() const { return std::get_if<Matrix>(&value); }

  // Text form used in binding messages: Vector, Observation { likelihood: "y" }, Matrix { n_cols: 3 }.
  std::string text() const;

  bool operator==(const SlotKind&) const = default;
};

// One expected data item.
struct DataSlot {
  std::string key;
  SlotKind kind;
  std::string dim;  // dimension name; items sharing it must have one length (a matrix counts its rows)

  bool operator==(const DataSlot&) const = default;
};

// Every data item a model reads; a slot's position in its list is its slot index.
struct DataSchema {
  std::vector<DataSlot> vectors;
  std::vector<DataSlot> observations;
  std::vector<DataSlot> matrices;

  // Observation keys, then vector keys, then matrix keys, each group in slot order; duplicates kept.
  std::vector<std::string> required_keys() const;

  bool operator==(const DataSchema&) const = default;
};

// One bound matrix, row-major. Copies share `values`.
struct MatrixBinding {
  Payload values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// Named data before binding. The same key may appear in both maps.
struct DataInputs {
  std::unordered_map<std::string, Payload> vectors;
  std::unordered_map<std::string, MatrixBinding> matrices;
};

// A binding failure; `message()` renders its fixed text.
struct BindError {
  struct MissingKey {
    std::string key;
    SlotKind kind;
  };
  struct UnexpectedKey {
    std::string key;
    std::optional<std::string> suggestion;
  };
  struct WrongKind {
    std::string key;
    SlotKind expected;
    SlotKind found;
  };
  struct EmptySlot {
    std::string key;
  };
  struct LengthMismatch {
    std::string key;
    std::string source;  // the key (bind) or the dimension name (validate_for) that fixed the length
    std::uint64_t length = 0;
    std::uint64_t expected = 0;
  };
  struct ColumnMismatch {
    std::string key;
    std::uint64_t found = 0;
    std::uint64_t expected = 0;
  };
  struct ShapeMismatch {
    std::string key;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t values = 0;
  };
  struct NonFiniteValue {
    std::string key;
    std::uint64_t index = 0;
    double value = 0.0;
  };
  struct InvalidObservedValue {
    std::string likelihood;
    std::string family;
    std::string requirement;
    std::uint64_t index = 0;
    double value = 0.0;
  };
  struct GroupIndexOutOfRange {
    std::string key;
    std::uint64_t index = 0;
    double value = 0.0;
    std::uint64_t groups = 0;
  };
  struct SchemaMismatch {};

  std::variant<MissingKey, UnexpectedKey, WrongKind, EmptySlot, LengthMismatch, ColumnMismatch, ShapeMismatch,
               NonFiniteValue, InvalidObservedValue, GroupIndexOutOfRange, SchemaMismatch>
      detail;

  std::string message() const;
};

// Named data validated against a schema. Immutable once made; copies share every array.
struct DataBinding {
  std::vector<Payload> vectors;       // one per vector slot, in slot order
  std::vector<Payload> observations;  // one per observation slot, in slot order
  std::vector<MatrixBinding> matrices;  // one per matrix slot, in slot order
  DataSchema schema;                  // the schema the data was bound against
  std::string id;                     // dataset identifier ("0" for a graph's own data)
  std::uint64_t n_obs = 1;

  // Binds named inputs to a schema. `strict` refuses keys no slot expects; `check_finite` refuses NaN and
  // infinities. The arrays are shared with the inputs, never copied.
  static std::expected<DataBinding, BindError> bind(const DataSchema& schema, DataInputs inputs, std::string id,
                                                    bool strict, bool check_finite);

  // Checks that this binding fits a graph: same schema, lengths per dimension, no empty data, matrix shapes,
  // group indices and observed values that the graph's likelihood families accept.
  std::expected<void, BindError> validate_for(const graph::Graph& graph) const;

  // The binding of the data stored in a graph (copied once), validated against that graph.
  static std::expected<DataBinding, BindError> from_graph(const graph::Graph& graph);

  // Whether both bindings hold data under `key` in one and the same allocation.
  bool shares_payload_with(const DataBinding& other, std::string_view key) const;
};

// Levenshtein distance over bytes (no transpositions, case-sensitive).
std::uint64_t edit_distance(std::string_view a, std::string_view b);

}  // namespace data
}  // namespace zorvik_core
