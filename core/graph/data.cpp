/*
 * Checks named user data against a data schema and against a compiled graph, and turns each
 * failure into fixed text. `bind` tests presence and kind, then stray keys, then lengths per
 * dimension name, matrix shapes and finiteness, and returns the first failure. For stray keys it
 * offers a near match found by `edit_distance`. `validate_for` rechecks a binding against a
 * graph's schema and nodes, adding gather index ranges and the observed values each likelihood
 * family accepts. `from_graph` copies a graph's own arrays into a binding and runs `validate_for`.
 * `shares_payload_with` compares the array allocations that two bindings hold under one key.
 */
#include "core/graph/data.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/graph/graph.hpp"
#include "platform/arith/checked.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::data {
namespace {

using zorvik_platform::arith::checked_mul;

// A null payload counts as length 0, so it is reported as empty rather than dereferenced.
std::uint64_t payload_len(const Payload& p) { return p ? p->size() : 0; }

std::string number(double v) { return zorvik_platform::text::format_shortest(v); }

// NaN fails here, but infinities pass, so tests that need finiteness check it separately.
bool is_whole(double v) { return std::floor(v) == v; }

// The observed-value rule of a likelihood family: its name in messages, its requirement and its test.
struct ObservedRule {
  const char* family;
  const char* requirement;
  bool (*accepts)(double);
};

// Bernoulli accepts only exact 0 or 1, and NaN fails every test except the fallback. Values
// outside the enumerators reach the fallback, which accepts anything.
ObservedRule observed_rule(LikelihoodFamily family) {
  switch (family) {
    case LikelihoodFamily::Normal:
      return {"Normal", "finite", [](double v) { return std::isfinite(v); }};
    case LikelihoodFamily::BernoulliLogit:
      return {"Bernoulli-logit", "binary (0 or 1)", [](double v) { return v == 0.0 || v == 1.0; }};
    case LikelihoodFamily::PoissonLog:
      return {"Poisson-log", "non-negative integers",
              [](double v) { return std::isfinite(v) && v >= 0.0 && is_whole(v); }};
    case LikelihoodFamily::ExponentialLog:
      return {"Exponential", "non-negative", [](double v) { return std::isfinite(v) && v >= 0.0; }};
    case LikelihoodFamily::LogNormal:
      return {"LogNormal", "strictly positive", [](double v) { return std::isfinite(v) && v > 0.0; }};
    case LikelihoodFamily::NegativeBinomialLog:
      return {"NegativeBinomial", "non-negative integers",
              [](double v) { return std::isfinite(v) && v >= 0.0 && is_whole(v); }};
  }
  return {"unknown", "valid", [](double) { return true; }};
}

// n_obs: the first observation's length, else the first vector's, else the first matrix's rows, else 1.
std::uint64_t count_observations(const DataBinding& b) {
  // A null first observation yields 0 rather than falling through to the vectors.
  if (!b.observations.empty()) return payload_len(b.observations.front());
  if (!b.vectors.empty()) return payload_len(b.vectors.front());
  if (!b.matrices.empty()) return b.matrices.front().rows;
  return 1;
}

// rows x cols must neither overflow nor differ from the number of stored values.
bool shape_consistent(const MatrixBinding& m) {
  // `checked_mul` is empty on overflow, which counts as inconsistent. For example, 3x4 with 12
  // values passes, while 3x4 with 11 values fails.
  const auto n = checked_mul(m.rows, m.cols);
  return n && *n == payload_len(m.values);
}

std::string slot_name(const std::vector<DataSlot>& slots, std::size_t i, const char* what) {
  // Arrays beyond the schema's slots get a positional name such as "matrix slot 2".
  if (i < slots.size()) return slots[i].key;
  return std::string(what) + " slot " + std::to_string(i);
}

// Wraps any detail alternative into a `BindError`.
BindError error(auto detail) { return BindError{std::move(detail)}; }

}  // namespace

std::string SlotKind::text() const {
  if (const Observation* o = observation()) {
    return "Observation { likelihood: " + zorvik_platform::text::quote_debug(o->likelihood) + " }";
  }
  if (const Matrix* m = matrix()) return "Matrix { n_cols: " + std::to_string(m->n_cols) + " }";
  return "Vector";
}

std::vector<std::string> DataSchema::required_keys() const {
  std::vector<std::string> keys;
  keys.reserve(observations.size() + vectors.size() + matrices.size());
  for (const auto* list : {&observations, &vectors, &matrices}) {
    for (const DataSlot& s : *list) keys.push_back(s.key);
  }
  return keys;
}

std::string BindError::message() const {
  struct Render {
    std::string operator()(const MissingKey& e) const {
      return "missing required " + e.kind.text() + " data key '" + e.key + "'";
    }
    std::string operator()(const UnexpectedKey& e) const {
      std::string s = "unexpected data key '" + e.key + "'";
      if (e.suggestion) s += "; did you mean '" + *e.suggestion + "'?";
      return s;
    }
    std::string operator()(const WrongKind& e) const {
      return "data key '" + e.key + "' has kind " + e.found.text() + ", expected " + e.expected.text();
    }
    std::string operator()(const EmptySlot& e) const { return "data key '" + e.key + "' must not be empty"; }
    std::string operator()(const LengthMismatch& e) const {
      return "'" + e.key + "' has length " + std::to_string(e.length) + ", expected " +
             std::to_string(e.expected) + " (from '" + e.source + "')";
    }
    std::string operator()(const ColumnMismatch& e) const {
      return "matrix '" + e.key + "' has " + std::to_string(e.found) + " columns, expected " +
             std::to_string(e.expected);
    }
    std::string operator()(const ShapeMismatch& e) const {
      return "matrix '" + e.key + "' declares shape " + std::to_string(e.rows) + "x" + std::to_string(e.cols) +
             " but contains " + std::to_string(e.values) + " values";
    }
    std::string operator()(const NonFiniteValue& e) const {
      return "data key '" + e.key + "' contains non-finite value " + number(e.value) + " at flat index " +
             std::to_string(e.index);
    }
    std::string operator()(const InvalidObservedValue& e) const {
      return e.family + " likelihood '" + e.likelihood + "' requires " + e.requirement + " observed values; found " +
             number(e.value) + " at index " + std::to_string(e.index);
    }
    std::string operator()(const GroupIndexOutOfRange& e) const {
      return "group indices in '" + e.key + "' must be integers in [0, " + std::to_string(e.groups) + "); found " +
             number(e.value) + " at index " + std::to_string(e.index);
    }
    std::string operator()(const SchemaMismatch&) const { return "binding was created for a different data schema"; }
  };
  return std::visit(Render{}, detail);
}

std::uint64_t edit_distance(std::string_view a, std::string_view b) {
  // `row` is one DP row: after processing `a[0..i)`, `row[j]` is the distance to `b[0..j)`. For
  // example, "alpah" against "alpha" gives 2, since swapped letters cost two substitutions.
  std::vector<std::uint64_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t diagonal = row[0];  // the previous row's value at j - 1
    row[0] = i + 1;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::uint64_t above = row[j];
      const std::uint64_t substitution = diagonal + (a[i] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      // The old `row[j]` becomes the diagonal for column `j + 1`, so it is saved before the
      // overwrite.
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::expected<DataBinding, BindError> DataBinding::bind(const DataSchema& schema, DataInputs inputs,
                                                        std::string id, bool strict, bool check_finite) {
  // 1-2. Presence and kind; a key given under the other kind is reported where it is missing from its own.
  for (const auto* list : {&schema.observations, &schema.vectors}) {
    // Observation and vector slots both look in the vectors map. If a key sits in both maps, the
    // vector slot accepts it; if it sits only in the matrices map, the result is `WrongKind`.
    for (const DataSlot& slot : *list) {
      if (inputs.vectors.contains(slot.key)) continue;
      if (auto m = inputs.matrices.find(slot.key); m != inputs.matrices.end()) {
        return std::unexpected(error(BindError::WrongKind{slot.key, slot.kind, SlotKind::Matrix{m->second.cols}}));
      }
      return std::unexpected(error(BindError::MissingKey{slot.key, slot.kind}));
    }
  }
  for (const DataSlot& slot : schema.matrices) {
    if (inputs.matrices.contains(slot.key)) continue;
    if (inputs.vectors.contains(slot.key)) {
      return std::unexpected(error(BindError::WrongKind{slot.key, slot.kind, SlotKind::Vector{}}));
    }
    return std::unexpected(error(BindError::MissingKey{slot.key, slot.kind}));
  }

  // 3. Keys no slot expects, the smallest in byte order first.
  if (strict) {
    // These views point into the schema's keys, which outlive this block.
    std::unordered_set<std::string_view> vector_keys, matrix_keys;
    for (const DataSlot& s : schema.observations) vector_keys.insert(s.key);
    for (const DataSlot& s : schema.vectors) vector_keys.insert(s.key);
    for (const DataSlot& s : schema.matrices) matrix_keys.insert(s.key);
    const std::string* first = nullptr;
    // Keeping the byte-smallest stray key across both unordered maps makes the report independent
    // of iteration order. A matrix-slot key given as a vector also counts as stray.
    auto consider = [&](const std::string& key, const std::unordered_set<std::string_view>& expected) {
      if (!expected.contains(key) && (first == nullptr || key < *first)) first = &key;
    };
    for (const auto& [key, values] : inputs.vectors) consider(key, vector_keys);
    for (const auto& [key, matrix] : inputs.matrices) consider(key, matrix_keys);
    if (first != nullptr) {
      std::vector<std::string> required = schema.required_keys();
      // Sorting and deduplicating the keys make the suggestion the byte-smallest required key
      // within distance 2. For example, "betta" with required keys {"alpha", "beta"} suggests
      // "beta".
      std::sort(required.begin(), required.end());
      required.erase(std::unique(required.begin(), required.end()), required.end());
      std::optional<std::string> suggestion;
      for (const std::string& key : required) {
        if (edit_distance(*first, key) <= 2) {
          suggestion = key;
          break;
        }
      }
      return std::unexpected(error(BindError::UnexpectedKey{*first, std::move(suggestion)}));
    }
  }

  // 4. Payloads, emptiness and one length per dimension name (the first key seen fixes it).
  DataBinding binding;
  // Maps each dimension name to its fixed length and the key that fixed it; the views point into
  // the schema.
  std::unordered_map<std::string_view, std::pair<std::uint64_t, const std::string*>> dims;
  auto check_length = [&](const DataSlot& slot, std::uint64_t length) -> std::expected<void, BindError> {
    if (length == 0) return std::unexpected(error(BindError::EmptySlot{slot.key}));
    // Only the first length per dimension is stored; later ones are compared against it.
    // Observations come first, so with `y` of length 100 and then `x` of length 99 on one
    // dimension, the error is `LengthMismatch{x, y, 99, 100}`.
    auto [it, inserted] = dims.try_emplace(slot.dim, length, &slot.key);
    if (!inserted && it->second.first != length) {
      return std::unexpected(error(BindError::LengthMismatch{slot.key, *it->second.second, length, it->second.first}));
    }
    return {};
  };
  binding.observations.reserve(schema.observations.size());
  for (const DataSlot& slot : schema.observations) {
    // Presence was confirmed in steps 1-2, so `at` finds the key. Copying the `Payload` shares the
    // array.
    Payload p = inputs.vectors.at(slot.key);
    if (auto ok = check_length(slot, payload_len(p)); !ok) return std::unexpected(std::move(ok.error()));
    binding.observations.push_back(std::move(p));
  }
  binding.vectors.reserve(schema.vectors.size());
  for (const DataSlot& slot : schema.vectors) {
    Payload p = inputs.vectors.at(slot.key);
    if (auto ok = check_length(slot, payload_len(p)); !ok) return std::unexpected(std::move(ok.error()));
    binding.vectors.push_back(std::move(p));
  }
  binding.matrices.reserve(schema.matrices.size());
  for (const DataSlot& slot : schema.matrices) {
    MatrixBinding m = inputs.matrices.at(slot.key);
    // The shape is checked first, so the column and row checks below see a consistent matrix.
    if (!shape_consistent(m)) {
      return std::unexpected(error(BindError::ShapeMismatch{slot.key, m.rows, m.cols, payload_len(m.values)}));
    }
    // The column count is compared only when the slot's kind carries one.
    if (const SlotKind::Matrix* kind = slot.kind.matrix(); kind != nullptr && kind->n_cols != m.cols) {
      return std::unexpected(error(BindError::ColumnMismatch{slot.key, m.cols, kind->n_cols}));
    }
    // A matrix contributes its row count to its dimension.
    if (auto ok = check_length(slot, m.rows); !ok) return std::unexpected(std::move(ok.error()));
    binding.matrices.push_back(std::move(m));
  }

  // 5. Finiteness.
  if (check_finite) {
    // Reports the first non-finite value in slot order. For a matrix, the index is the row-major
    // flat position.
    auto scan = [](const DataSlot& slot, const Payload& p) -> std::expected<void, BindError> {
      if (!p) return {};
      const std::vector<double>& v = *p;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v[i])) return std::unexpected(error(BindError::NonFiniteValue{slot.key, i, v[i]}));
      }
      return {};
    };
    for (std::size_t i = 0; i < schema.observations.size(); ++i) {
      if (auto ok = scan(schema.observations[i], binding.observations[i]); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    for (std::size_t i = 0; i < schema.vectors.size(); ++i) {
      if (auto ok = scan(schema.vectors[i], binding.vectors[i]); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (std::size_t i = 0; i < schema.matrices.size(); ++i) {
      if (auto ok = scan(schema.matrices[i], binding.matrices[i].values); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  }

  // Runs after all arrays are placed, because the count is read from the stored payloads.
  binding.n_obs = count_observations(binding);
  // The schema is stored so that `validate_for` can compare it with a graph's.
  binding.schema = schema;
  binding.id = std::move(id);
  return binding;
}

std::expected<void, BindError> DataBinding::validate_for(const graph::Graph& graph) const {
  // 1. Schema.
  if (!(schema == graph.schema)) return std::unexpected(error(BindError::SchemaMismatch{}));

  // 2. One length per dimension name; the message names the dimension.
  std::unordered_map<std::string_view, std::uint64_t> dims;
  // Unlike `bind`, this records no key, so the error's source is the dimension name.
  auto record = [&](const DataSlot& slot, std::uint64_t length) -> std::expected<void, BindError> {
    auto [it, inserted] = dims.try_emplace(slot.dim, length);
    if (!inserted && it->second != length) {
      return std::unexpected(error(BindError::LengthMismatch{slot.key, slot.dim, length, it->second}));
    }
    return {};
  };
  // The `min` bound keeps mismatched list sizes from indexing past either list; surplus arrays
  // skip the length step but still face the empty and shape checks.
  for (std::size_t i = 0; i < std::min(schema.observations.size(), observations.size()); ++i) {
    if (auto ok = record(schema.observations[i], payload_len(observations[i])); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (std::size_t i = 0; i < std::min(schema.vectors.size(), vectors.size()); ++i) {
    if (auto ok = record(schema.vectors[i], payload_len(vectors[i])); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (std::size_t i = 0; i < std::min(schema.matrices.size(), matrices.size()); ++i) {
    if (auto ok = record(schema.matrices[i], matrices[i].rows); !ok) return std::unexpected(std::move(ok.error()));
  }

  // 3. Empty data.
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (payload_len(observations[i]) == 0) {
      return std::unexpected(error(BindError::EmptySlot{slot_name(schema.observations, i, "observation")}));
    }
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (payload_len(vectors[i]) == 0) {
      return std::unexpected(error(BindError::EmptySlot{slot_name(schema.vectors, i, "data vector")}));
    }
  }
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    // A matrix is empty if either its rows or its columns are zero.
    if (matrices[i].rows == 0 || matrices[i].cols == 0) {
      return std::unexpected(error(BindError::EmptySlot{slot_name(schema.matrices, i, "matrix")}));
    }
  }

  // 4. Matrix shapes.
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    const MatrixBinding& m = matrices[i];
    if (!shape_consistent(m)) {
      // Matrix shape errors are named by position, not by schema key.
      return std::unexpected(error(BindError::ShapeMismatch{"binding matrix slot " + std::to_string(i), m.rows,
                                                            m.cols, payload_len(m.values)}));
    }
  }

  // 5. Group indices read by gathers: whole numbers in [0, count).
  for (const graph::Node& node : graph.nodes) {
    const auto* gather = std::get_if<graph::op::Gather>(&node.op);
    // A gather checks its indices only when its index node exists and is a `Data` node over a
    // present vector slot; all other gathers are skipped.
    if (gather == nullptr || gather->index >= graph.nodes.size()) continue;
    const auto* index_data = std::get_if<graph::op::Data>(&graph.nodes[gather->index].op);
    if (index_data == nullptr || index_data->slot >= vectors.size() || !vectors[index_data->slot]) continue;
    const std::vector<double>& values = *vectors[index_data->slot];
    const double groups = static_cast<double>(gather->count);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      // The negated test also rejects NaN. For example, with a count of 3, the value 2.0 passes
      // but 3.0 and 1.5 fail.
      if (!(std::isfinite(v) && v >= 0.0 && is_whole(v) && v < groups)) {
        return std::unexpected(error(BindError::GroupIndexOutOfRange{
            slot_name(schema.vectors, index_data->slot, "data vector"), i, v, gather->count}));
      }
    }
  }

  // 6. Observed values allowed by each likelihood family.
  for (const graph::Node& node : graph.nodes) {
    const auto* obs = std::get_if<graph::op::ObsLogp>(&node.op);
    if (obs == nullptr) continue;
    // An observation node pointing past the binding's observation list is reported as a schema
    // mismatch.
    if (obs->slot >= observations.size()) return std::unexpected(error(BindError::SchemaMismatch{}));
    if (!observations[obs->slot]) continue;
    const ObservedRule rule = observed_rule(obs->family);
    const std::vector<double>& values = *observations[obs->slot];
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (rule.accepts(values[i])) continue;
      // The message names the schema's likelihood when the slot has an `Observation` kind, and
      // otherwise the family name.
      std::string likelihood = rule.family;
      if (obs->slot < schema.observations.size()) {
        if (const SlotKind::Observation* o = schema.observations[obs->slot].kind.observation()) {
          likelihood = o->likelihood;
        }
      }
      return std::unexpected(
          error(BindError::InvalidObservedValue{std::move(likelihood), rule.family, rule.requirement, i, values[i]}));
    }
  }
  return {};
}

std::expected<DataBinding, BindError> DataBinding::from_graph(const graph::Graph& graph) {
  // Each graph array is copied once into a new shared payload, so the binding never aliases the
  // graph.
  DataBinding binding;
  binding.vectors.reserve(graph.vectors.size());
  for (const std::vector<double>& v : graph.vectors) {
    binding.vectors.push_back(std::make_shared<const std::vector<double>>(v));
  }
  binding.observations.reserve(graph.observations.size());
  for (const std::vector<double>& v : graph.observations) {
    binding.observations.push_back(std::make_shared<const std::vector<double>>(v));
  }
  binding.matrices.reserve(graph.matrices.size());
  for (const graph::MatrixData& m : graph.matrices) {
    binding.matrices.push_back(MatrixBinding{std::make_shared<const std::vector<double>>(m.values), m.rows, m.cols});
  }
  binding.schema = graph.schema;
  // `n_obs` is set before validation because `validate_for` reports only failures; a failure from
  // it is returned as is.
  binding.id = "0";
  binding.n_obs = count_observations(binding);
  if (auto ok = binding.validate_for(graph); !ok) return std::unexpected(std::move(ok.error()));
  return binding;
}

bool DataBinding::shares_payload_with(const DataBinding& other, std::string_view key) const {
  // Vector slots are searched before observation slots, taking the first slot with a matching key.
  // A matching slot without an array counts as no match.
  auto vector_like = [key](const DataBinding& b) -> const std::vector<double>* {
    auto find = [key](const std::vector<DataSlot>& slots, const std::vector<Payload>& arrays)
        -> std::optional<const std::vector<double>*> {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].key == key) return i < arrays.size() ? arrays[i].get() : nullptr;
      }
      return std::nullopt;
    };
    if (auto v = find(b.schema.vectors, b.vectors)) return *v;
    if (auto o = find(b.schema.observations, b.observations)) return *o;
    return nullptr;
  };
  const std::vector<double>* mine = vector_like(*this);
  const std::vector<double>* theirs = vector_like(other);
  // If only one side finds a vector-like array, the decision passes to the matrix lookup. That
  // lookup returns true only when both sides hold one matrix allocation under `key`.
  if (mine != nullptr && theirs != nullptr) return mine == theirs;

  auto matrix = [key](const DataBinding& b) -> const std::vector<double>* {
    for (std::size_t i = 0; i < b.schema.matrices.size(); ++i) {
      if (b.schema.matrices[i].key == key) return i < b.matrices.size() ? b.matrices[i].values.get() : nullptr;
    }
    return nullptr;
  };
  const std::vector<double>* my_matrix = matrix(*this);
  const std::vector<double>* their_matrix = matrix(other);
  return my_matrix != nullptr && their_matrix != nullptr && my_matrix == their_matrix;
}

}  // namespace zorvik_core::data
