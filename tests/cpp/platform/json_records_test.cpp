// Record, choice and untagged-enum reading through small fixtures shaped like the system's documents:
// a data schema (records, struct and unit variants, u64 content), an expression tree (newtype, tuple
// and struct variants, a unit-only choice, recursion) and a sampler transition (an optional field and
// an untagged enum), inside an envelope with a name-to-value map.
#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = zorvik_platform::json;

namespace fixture {

// ---- data schema
struct SlotKind {
  // Vector is a unit variant with no payload. Observation and Matrix are struct variants whose
  // single fields are likelihood and n_cols. Fields of the inactive variants keep whatever they
  // held, and the defaulted operator== compares all three members.
  enum Tag { Vector, Observation, Matrix } tag = Vector;
  std::string likelihood;
  // Read with the name "usize", so errors read "expected usize". Per the schema test, -1 is
  // refused as an invalid value, and 2.0 and 1e3 as invalid types: floating point syntax is not
  // taken for an integer even when the value is whole.
  std::uint64_t n_cols = 0;
  bool operator==(const SlotKind&) const = default;
};
struct Slot {
  std::string key;
  SlotKind kind;
  std::string dim;
  bool operator==(const Slot&) const = default;
};
struct Schema {
  // The declared order of these lists is also the position order of the array form [vectors,
  // observations, matrices], and the order in which a missing field is reported.
  std::vector<Slot> vectors, observations, matrices;
  bool operator==(const Schema&) const = default;
};

// Each entry pairs a key with a reader that fills the target in place. With one field, the
// unknown-field message reads "expected `n_cols`"; with two it reads "`a` or `b`"; with three or
// more it reads "one of ...".
constexpr json::Field<SlotKind> observation_fields[] = {
    {"likelihood", [](json::Reader& r, SlotKind& k) { return r.read_string(k.likelihood); }},
};
// The record's text is the "expected ..." part of errors, for example "expected struct variant
// SlotKind::Observation with 1 element" when its array form is empty.
constexpr json::Record<SlotKind> observation_record{"struct variant SlotKind::Observation", observation_fields};
constexpr json::Field<SlotKind> matrix_fields[] = {
    {"n_cols", [](json::Reader& r, SlotKind& k) { return r.read_u64(k.n_cols, "usize"); }},
};
constexpr json::Record<SlotKind> matrix_record{"struct variant SlotKind::Matrix", matrix_fields};
// Table order fixes the order of names in "unknown variant" messages. The shape tells read_variant
// what payload to demand. The unit Vector is accepted as "Vector" or {"Vector":null}, but
// {"Vector":1} fails "expected unit". A struct variant given as a bare string fails "invalid type:
// unit variant, expected struct variant".
constexpr json::Variant<SlotKind> slot_kinds[] = {
    {"Vector", json::VariantShape::Unit,
     [](json::Reader&, SlotKind& k) {
       // Each variant reader sets the tag first and then fills only that variant's fields.
       k.tag = SlotKind::Vector;
       return json::ok();
     }},
    {"Observation", json::VariantShape::Struct,
     [](json::Reader& r, SlotKind& k) {
       k.tag = SlotKind::Observation;
       // read_record takes the payload either as an object or as an array in field order, so
       // {"Observation":["y_lik"]} also reads.
       return json::read_record(r, observation_record, k);
     }},
    {"Matrix", json::VariantShape::Struct,
     [](json::Reader& r, SlotKind& k) {
       k.tag = SlotKind::Matrix;
       return json::read_record(r, matrix_record, k);
     }},
};
// The fixture's read_value overloads are what the test helpers below call, unqualified, for each
// top-level type.
json::Status read_value(json::Reader& r, SlotKind& k) { return json::read_variant(r, slot_kinds, k); }

constexpr json::Field<Slot> slot_fields[] = {
    {"key", json::member<&Slot::key>},
    {"kind", json::member<&Slot::kind>},
    {"dim", json::member<&Slot::dim>},
};
json::Status read_value(json::Reader& r, Slot& s) {
  // The Record is rebuilt on each call from the constexpr field table. "struct DataSlot" is the
  // name that appears in errors.
  return json::read_record(r, json::Record<Slot>{"struct DataSlot", slot_fields}, s);
}

constexpr json::Field<Schema> schema_fields[] = {
    {"vectors", json::member<&Schema::vectors>},
    {"observations", json::member<&Schema::observations>},
    {"matrices", json::member<&Schema::matrices>},
};
json::Status read_value(json::Reader& r, Schema& s) {
  return json::read_record(r, json::Record<Schema>{"struct DataSchema", schema_fields}, s);
}

// Writes the canonical form only: Vector as a bare string, the others as a one-member object
// holding an object. The array and {"Vector":null} forms the reader accepts are never produced.
void write_value(json::Writer& w, const SlotKind& k) {
  switch (k.tag) {
    case SlotKind::Vector: w.string("Vector"); return;
    case SlotKind::Observation:
      w.begin_object();
      w.key("Observation");
      w.begin_object();
      json::write_field(w, "likelihood", k.likelihood);
      w.end_object();
      w.end_object();
      return;
    case SlotKind::Matrix:
      w.begin_object();
      w.key("Matrix");
      w.begin_object();
      json::write_field(w, "n_cols", k.n_cols);
      w.end_object();
      w.end_object();
      return;
  }
}
// Members are written in declared order; the round-trip tests compare against exactly this order.
void write_value(json::Writer& w, const Slot& s) {
  w.begin_object();
  json::write_field(w, "key", s.key);
  json::write_field(w, "kind", s.kind);
  json::write_field(w, "dim", s.dim);
  w.end_object();
}
void write_value(json::Writer& w, const Schema& s) {
  w.begin_object();
  json::write_field(w, "vectors", s.vectors);
  json::write_field(w, "observations", s.observations);
  json::write_field(w, "matrices", s.matrices);
  w.end_object();
}

// ---- expressions
constexpr std::string_view op_names[] = {"Add", "Exp", "Log"};

struct Expr {
  // Only the fields for the current tag carry meaning. Data uses key, Unary uses op and
  // operands[0], Sum uses operands[0], Const uses value, Add uses operands[0] and [1], and Gather
  // uses param_name and data_key.
  enum Tag { Data, Unary, Sum, Const, Add, Gather } tag = Const;
  std::string key;
  std::size_t op = 0;
  double value = 0.0;
  std::string param_name, data_key;
  // A vector of the enclosing type is allowed since C++17, which is what makes the tree recursive.
  std::vector<Expr> operands;
};

// Declared ahead because the variant readers below recurse into it before its definition.
json::Status read_value(json::Reader& r, Expr& e);

constexpr json::Field<Expr> gather_fields[] = {
    {"param_name", json::member<&Expr::param_name>},
    {"data_key", json::member<&Expr::data_key>},
};
constexpr json::Record<Expr> gather_record{"struct variant Expr::Gather", gather_fields};
// Newtype means the payload is the inner value itself, Tuple an array of fixed length, and Struct
// an object (or array) read through a Record.
constexpr json::Variant<Expr> expr_kinds[] = {
    {"Data", json::VariantShape::Newtype,
     [](json::Reader& r, Expr& e) {
       e.tag = Expr::Data;
       // The payload must be a JSON string; {"Data":5} fails "expected a string".
       return r.read_string(e.key);
     }},
    {"Unary", json::VariantShape::Tuple,
     [](json::Reader& r, Expr& e) {
       e.tag = Expr::Unary;
       // Sized before reading so the element callback can fill operands[0] in place. read_tuple
       // calls the callback once per index and demands exactly 2 elements: one element gives
       // "invalid length 1", and a third gives "trailing characters".
       e.operands.resize(1);
       return r.read_tuple(
           2,
           [&](json::Reader& rr, std::size_t i) {
             // Element 0 is the operator name, as "Exp" or as {"Exp":null}; element 1 is the
             // operand expression.
             return i == 0 ? rr.read_unit_variant(op_names, e.op) : read_value(rr, e.operands[0]);
           },
           "tuple variant Expr::Unary");
     }},
    {"Sum", json::VariantShape::Newtype,
     [](json::Reader& r, Expr& e) {
       e.tag = Expr::Sum;
       e.operands.resize(1);
       // Sum wraps one expression directly with no array, so each Sum adds exactly one object
       // level; the nesting test relies on this.
       return read_value(r, e.operands[0]);
     }},
    {"Const", json::VariantShape::Newtype,
     [](json::Reader& r, Expr& e) {
       e.tag = Expr::Const;
       // Integer syntax is accepted: {"Const":1} reads as 1.0 and is written back as 1.0.
       return r.read_f64(e.value);
     }},
    {"Add", json::VariantShape::Tuple,
     [](json::Reader& r, Expr& e) {
       e.tag = Expr::Add;
       e.operands.resize(2);
       // Index i selects operands[0] or operands[1], so both operands are read in order into
       // storage sized above.
       return r.read_tuple(
           2, [&](json::Reader& rr, std::size_t i) { return read_value(rr, e.operands[i]); }, "tuple variant Expr::Add");
     }},
    {"Gather", json::VariantShape::Struct,
     [](json::Reader& r, Expr& e) {
       e.tag = Expr::Gather;
       return json::read_record(r, gather_record, e);
     }},
};
json::Status read_value(json::Reader& r, Expr& e) { return json::read_variant(r, expr_kinds, e); }

// Every case writes exactly one key inside the one object opened here and closed after the switch.
// Unary writes the operator as a bare string even if it was read in object form.
void write_value(json::Writer& w, const Expr& e) {
  w.begin_object();
  switch (e.tag) {
    case Expr::Data: json::write_field(w, "Data", e.key); break;
    case Expr::Unary:
      w.key("Unary");
      w.begin_array();
      w.string(op_names[e.op]);
      write_value(w, e.operands[0]);
      w.end_array();
      break;
    case Expr::Sum:
      w.key("Sum");
      write_value(w, e.operands[0]);
      break;
    case Expr::Const: json::write_field(w, "Const", e.value); break;
    // Writes the two-element operands vector as a JSON array, matching the tuple form the reader
    // expects.
    case Expr::Add: json::write_field(w, "Add", e.operands); break;
    case Expr::Gather:
      w.key("Gather");
      w.begin_object();
      json::write_field(w, "param_name", e.param_name);
      json::write_field(w, "data_key", e.data_key);
      w.end_object();
      break;
  }
  w.end_object();
}

// ---- sampler transition: an optional field and an untagged number-or-name
struct Transition {
  bool is_warmup = false;
  double energy_error = 0.0;
  // Absent or null reads as nullopt, because the field entry below is marked optional. An empty
  // value is written as null.
  std::optional<std::uint64_t> tree_depth;
};

// energy_error uses a custom reader in place of json::member. read_untagged parses the whole value
// first and passes it to the callback. A false return becomes "data did not match any variant of
// untagged enum EnergyError", placed at the end of that value: for {"energy_error":"inf",...} the
// position is column 21, the closing quote of "inf".
json::Status read_energy(json::Reader& r, Transition& t) {
  static constexpr std::string_view specials[] = {"positive_infinity", "negative_infinity", "nan"};
  // values[i] is the result for specials[i], so the two arrays must stay in the same order.
  const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  const auto special = [&](std::string_view name) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (name == specials[i]) {
        t.energy_error = values[i];
        return true;
      }
    }
    return false;
  };
  return r.read_untagged("EnergyError", [&](const json::Value& v) {
    if (v.is_number()) {
      // Any number syntax is taken; 3 gives 3.0. A number too large for a double, such as 1e999,
      // fails earlier with "number out of range", before this callback runs.
      t.energy_error = v.as_f64();
      return true;
    }
    // Only the three exact names match, so "inf" is refused.
    if (v.kind == json::Value::Kind::String) return special(v.text);
    // Accepts the object form {"nan":null}. A non-null member value such as {"nan":1} falls
    // through to false.
    if (v.kind == json::Value::Kind::Object && v.members.size() == 1 &&
        v.members[0].second.kind == json::Value::Kind::Null) {
      return special(v.members[0].first);
    }
    return false;
  });
}

// Declared order is the array-form order [is_warmup, energy_error, tree_depth]. Even though
// tree_depth is optional, the array form needs all three positions: [true,1.5] fails with invalid
// length 2, while a null third element reads as nullopt.
constexpr json::Field<Transition> transition_fields[] = {
    {"is_warmup", json::member<&Transition::is_warmup>},
    {"energy_error", read_energy},
    {"tree_depth", json::member<&Transition::tree_depth>, true},
};
json::Status read_value(json::Reader& r, Transition& t) {
  return json::read_record(r, json::Record<Transition>{"struct Transition", transition_fields}, t);
}

void write_value(json::Writer& w, const Transition& t) {
  w.begin_object();
  json::write_field(w, "is_warmup", t.is_warmup);
  w.key("energy_error");
  // NaN is tested first and written as the name "nan". Infinities are split by sign, and every
  // finite value, including -0.0, goes through f64. Only the string forms are written, never the
  // one-member object forms.
  if (std::isnan(t.energy_error)) {
    w.string("nan");
  } else if (std::isinf(t.energy_error)) {
    w.string(t.energy_error < 0 ? "negative_infinity" : "positive_infinity");
  } else {
    w.f64(t.energy_error);
  }
  json::write_field(w, "tree_depth", t.tree_depth);
  w.end_object();
}

// ---- envelope
struct Artifact {
  std::string format;
  // Read as u32: 4294967296 and -1 fail as invalid values, and 1.0 fails as an invalid type.
  std::uint32_t version = 0;
  Schema schema;
  std::vector<Transition> transitions;
  // std::map orders keys by byte value, so "B" is written before "a" and "b". Per the round-trip
  // test, when a key is repeated in the input the later value is kept.
  std::map<std::string, std::vector<double>> vectors;
};

// Five fields, so the array form of Artifact must have exactly five elements; four gives "invalid
// length 4".
constexpr json::Field<Artifact> artifact_fields[] = {
    {"format", json::member<&Artifact::format>},
    {"version", json::member<&Artifact::version>},
    {"schema", json::member<&Artifact::schema>},
    {"transitions", json::member<&Artifact::transitions>},
    {"vectors", json::member<&Artifact::vectors>},
};
json::Status read_value(json::Reader& r, Artifact& a) {
  return json::read_record(r, json::Record<Artifact>{"struct Artifact", artifact_fields}, a);
}

void write_value(json::Writer& w, const Artifact& a) {
  w.begin_object();
  json::write_field(w, "format", a.format);
  json::write_field(w, "version", a.version);
  json::write_field(w, "schema", a.schema);
  json::write_field(w, "transitions", a.transitions);
  json::write_field(w, "vectors", a.vectors);
  w.end_object();
}

}  // namespace fixture

namespace {

template <class T>
json::Result<T> read(const std::string& text, std::uint32_t max_depth = 127) {
  // read_text parses the whole text with the given nesting limit and fails on anything after the
  // top value. The default of 127 is the deepest nesting the nesting test accepts. The unqualified
  // read_value call resolves to the fixture overload for T.
  return json::read_text<T>(text, max_depth, [](json::Reader& r, T& v) { return read_value(r, v); });
}

template <class T>
std::string outcome(const std::string& text, std::uint32_t max_depth = 127) {
  auto v = read<T>(text, max_depth);
  // Both outcomes are collapsed to one string, so each case table is a plain list of expected
  // texts.
  return v ? "ok" : v.error().message();
}

template <class T>
std::string written(const T& value) {
  json::Writer w;
  write_value(w, value);
  // take is called on an rvalue so the finished buffer is moved out of the writer.
  return std::move(w).take();
}

// Reads text as T and writes it back.
template <class T>
std::string rewritten(const std::string& text) {
  auto v = read<T>(text);
  // A read failure is returned as its message, so it shows up as a mismatch with the expected
  // output.
  if (!v) return v.error().message();
  return written(*v);
}

struct Case {
  std::string text;
  // message is the full expected error, or "ok" when success is expected.
  std::string message;
};

}  // namespace

TEST(JsonRecords, SchemaMessagesAndPositions) {
  // Columns are 1-based and point at the last character consumed. In {"vectors":[],"vectors":[]}
  // the second key ends with its closing quote at column 23, and in {"observations":[]} the
  // closing brace sits at column 19.
  const Case cases[] = {
      {R"({"vectors":[],"observations":[],"matrices":[],"extra":1})",
       "unknown field `extra`, expected one of `vectors`, `observations`, `matrices` at line 1 column 53"},
      {R"({"Vectors":[],"observations":[],"matrices":[]})",
       "unknown field `Vectors`, expected one of `vectors`, `observations`, `matrices` at line 1 column 10"},
      // Reported at the repeated key, before its value is read.
      {R"({"vectors":[],"vectors":[]})", "duplicate field `vectors` at line 1 column 23"},
      // Reported at the closing brace, first missing in declared order.
      {R"({"observations":[]})", "missing field `vectors` at line 1 column 19"},
      {R"({"vectors":[{"key":"x","kind":"Vector"}],"observations":[],"matrices":[]})",
       "missing field `dim` at line 1 column 39"},
      {R"({"vectors":[{"key":"x","kind":"vector","dim":"obs"}],"observations":[],"matrices":[]})",
       "unknown variant `vector`, expected one of `Vector`, `Observation`, `Matrix` at line 1 column 38"},
      {R"([[{"key":"y","kind":"Observation","dim":"obs"}],[],[]])",
       "invalid type: unit variant, expected struct variant at line 1 column 33"},
      {"[[],[]]", "invalid length 2, expected struct DataSchema with 3 elements at line 1 column 7"},
      {"[[],[],[],[]]", "trailing characters at line 1 column 11"},
      {"[[],[],[],]", "trailing comma at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected struct DataSchema at line 1 column 1"},
      {"null", "invalid type: null, expected struct DataSchema at line 1 column 4"},
      {"[[5],[],[]]", "invalid type: integer `5`, expected struct DataSlot at line 1 column 3"},
      {"[[[\"x\",\"Vector\"]],[],[]]", "invalid length 2, expected struct DataSlot with 3 elements at line 1 column 16"},
      {R"([[["x",{"Matrix":5},"obs"]],[],[]])",
       "invalid type: integer `5`, expected struct variant SlotKind::Matrix at line 1 column 18"},
      {R"([[["x",{5:null},"obs"]],[],[]])",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"([[["y",{"Observation":[]},"obs"]],[],[]])",
       "invalid length 0, expected struct variant SlotKind::Observation with 1 element at line 1 column 24"},
      {R"([[["X",{"Matrix":{"cols":3}},"obs"]],[],[]])", "unknown field `cols`, expected `n_cols` at line 1 column 24"},
      {R"([[["x",{"Vector":null,"Matrix":null},"obs"]],[],[]])", "expected value at line 1 column 21"},
      {R"([[["x",{},"obs"]],[],[]])", "expected value at line 1 column 9"},
      {R"([[["x",["Vector"],"obs"]],[],[]])", "expected value at line 1 column 8"},
      {R"([[["x",{"Vector":1},"obs"]],[],[]])", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"([[["X",{"Matrix":[-1]},"obs"]],[],[]])",
       "invalid value: integer `-1`, expected usize at line 1 column 20"},
      {R"([[["X",{"Matrix":[2.0]},"obs"]],[],[]])",
       "invalid type: floating point `2.0`, expected usize at line 1 column 21"},
      {R"([[["X",{"Matrix":[1e3]},"obs"]],[],[]])",
       "invalid type: floating point `1000.0`, expected usize at line 1 column 21"},
      {R"({"vectors":{},"observations":[],"matrices":[]})",
       "invalid type: map, expected a sequence at line 1 column 11"},
  };
  // Streaming c.text into the failure message shows which input failed.
  for (const auto& c : cases) EXPECT_EQ(outcome<fixture::Schema>(c.text), c.message) << c.text;
}

TEST(JsonRecords, ExpressionMessagesAndPositions) {
  // A variant must be a string or an object with exactly one member. That is why "5", "null", "[]"
  // and "{}" all fail "expected value", and {"Const":1.0,"Data":"x"} fails at the comma in column
  // 12.
  const Case cases[] = {
      {R"({"Unary":["Exp"]})", "invalid length 1, expected tuple variant Expr::Unary with 2 elements at line 1 column 16"},
      {R"({"Add":[{"Const":1.0},{"Const":2.0},{"Const":3.0}]})", "trailing characters at line 1 column 37"},
      {R"({"Add":[{"Const":1.0},{"Const":2.0},]})", "trailing comma at line 1 column 37"},
      {R"({"Gather":{"param_name":"a","data_key":"g","extra":"x"}})",
       "unknown field `extra`, expected `param_name` or `data_key` at line 1 column 50"},
      {R"({"Gather":{"param_name":"w"}})", "missing field `data_key` at line 1 column 28"},
      {R"({"Gather":{}})", "missing field `param_name` at line 1 column 12"},
      {R"({"Gather":["a"]})", "invalid length 1, expected struct variant Expr::Gather with 2 elements at line 1 column 15"},
      {R"({"Gather":["a","g","h"]})", "trailing characters at line 1 column 20"},
      {R"({"Gather":"a"})", "invalid type: string \"a\", expected struct variant Expr::Gather at line 1 column 13"},
      {R"({"data":"x"})",
       "unknown variant `data`, expected one of `Data`, `Unary`, `Sum`, `Const`, `Add`, `Gather` at line 1 column 7"},
      {R"("data")", "unknown variant `data`, expected one of `Data`, `Unary`, `Sum`, `Const`, `Add`, `Gather` at line 1 column 6"},
      {R"("Data")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"({"Sum":"Unary"})", "invalid type: unit variant, expected tuple variant at line 1 column 14"},
      {R"({"Sum":"Gather"})", "invalid type: unit variant, expected struct variant at line 1 column 15"},
      {R"({"Const":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"Data":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"Const":1.0,"Data":"x"})", "expected value at line 1 column 12"},
      {R"({"Const":1.0)", "EOF while parsing an object at line 1 column 12"},
      {"{}", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {R"({"Unary":["exp",{"Const":1.0}]})", "unknown variant `exp`, expected one of `Add`, `Exp`, `Log` at line 1 column 15"},
      {R"({"Unary":[{"Exp":1},{"Data":"x"}]})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"Unary":{"Exp":null}})", "invalid type: map, expected tuple variant Expr::Unary at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<fixture::Expr>(c.text), c.message) << c.text;

  // An error without a place of its own is placed where the enclosing list stopped.
  auto list = json::read_text<std::vector<fixture::Expr>>(
      R"([{"Sum":"Data"}])", 127, [](json::Reader& r, std::vector<fixture::Expr>& v) { return json::read_value(r, v); });
  // ASSERT stops the test here, so error() is only read when reading has failed.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "invalid type: unit variant, expected newtype variant at line 1 column 14");
}

TEST(JsonRecords, TransitionMessagesAndPositions) {
  // Each untagged mismatch is placed at the last character of the refused value; for the array
  // [1.0] that is the closing bracket at column 39.
  const Case cases[] = {
      {R"({"energy_error":"inf","is_warmup":true})",
       "data did not match any variant of untagged enum EnergyError at line 1 column 21"},
      {R"({"is_warmup":true,"energy_error":null})",
       "data did not match any variant of untagged enum EnergyError at line 1 column 38"},
      {R"({"is_warmup":true,"energy_error":[1.0]})",
       "data did not match any variant of untagged enum EnergyError at line 1 column 39"},
      {R"({"is_warmup":true,"energy_error":{"nan":1}})",
       "data did not match any variant of untagged enum EnergyError at line 1 column 43"},
      {R"({"is_warmup":true,"energy_error":1e999})", "number out of range at line 1 column 38"},
      {R"({"is_warmup":true})", "missing field `energy_error` at line 1 column 18"},
      {"[true,1.5]", "invalid length 2, expected struct Transition with 3 elements at line 1 column 10"},
      {"[true,1.5,null,null]", "trailing characters at line 1 column 16"},
      {R"({"is_warmup":true,"energy_error":1,"tree_depth":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 50"},
      {R"({"is_warmup":true,"extra":0})",
       "unknown field `extra`, expected one of `is_warmup`, `energy_error`, `tree_depth` at line 1 column 25"},
      {R"({"is_warmup":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      // The place of a key error is after the key and the whitespace that follows it.
      {"{\"is_warmup\":true, \"is_warmup\" :false}", "duplicate field `is_warmup` at line 1 column 31"},
      {"{\"is_warmup\":true,\n  \"extra\"\n  :0}",
       "unknown field `extra`, expected one of `is_warmup`, `energy_error`, `tree_depth` at line 3 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<fixture::Transition>(c.text), c.message) << c.text;

  // Accepted forms: numbers of any syntax, the three names as strings or as one-member objects with
  // null, an optional value absent or null, the array form with every position present.
  const struct {
    const char* text;
    double energy;
    std::optional<std::uint64_t> depth;
  } accepted[] = {
      {R"({"is_warmup":false,"energy_error":3})", 3.0, std::nullopt},
      {R"({"energy_error":-0.5,"tree_depth":null,"is_warmup":true})", -0.5, std::nullopt},
      {R"({"is_warmup":true,"energy_error":"negative_infinity","tree_depth":7})", -INFINITY, 7},
      {R"({"is_warmup":true,"energy_error":{"positive_infinity":null}})", INFINITY, std::nullopt},
      {"[true,-2,18446744073709551615]", -2.0, 18446744073709551615ULL},
      {"[true,\"positive_infinity\",null]", INFINITY, std::nullopt},
  };
  for (const auto& a : accepted) {
    auto t = read<fixture::Transition>(a.text);
    ASSERT_TRUE(t.has_value()) << a.text << ": " << t.error().message();
    EXPECT_EQ(t->energy_error, a.energy) << a.text;
    EXPECT_EQ(t->tree_depth, a.depth) << a.text;
  }
  // NaN is checked on its own because NaN never compares equal to itself, so EXPECT_EQ against a
  // table value could not pass.
  auto nan = read<fixture::Transition>(R"({"is_warmup":false,"energy_error":{"nan":null}})");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->energy_error));
}

// The array form of a record holds all its values in declared order and reads like the object form;
// the writer always produces the object form.
TEST(JsonRecords, ArrayFormReadsLikeObjectForm) {
  // The one form the writer produces; each entry of forms must rewrite to exactly these bytes.
  const std::string canonical =
      R"({"vectors":[{"key":"x","kind":"Vector","dim":"obs"}],)"
      R"("observations":[{"key":"y","kind":{"Observation":{"likelihood":"y_lik"}},"dim":"obs"}],)"
      R"("matrices":[{"key":"X","kind":{"Matrix":{"n_cols":3}},"dim":"obs"}]})";
  const std::string forms[] = {
      canonical,
      R"([[["x","Vector","obs"]],[["y",{"Observation":["y_lik"]},"obs"]],[["X",{"Matrix":[3]},"obs"]]])",
      " { \"matrices\" : [ { \"dim\" : \"obs\" , \"kind\" : { \"Matrix\" : { \"n_cols\" : 3 } } , \"key\" : \"X\" } ] ,\n"
      "   \"observations\":[{\"kind\":{\"Observation\":{\"likelihood\":\"y\\u005flik\"}},\"key\":\"y\",\"dim\":\"obs\"}],\r\n"
      "\t\"\\u0076ectors\":[{\"key\":\"x\",\"kind\":{\"Vector\":null},\"dim\":\"obs\"}] } ",
  };
  for (const auto& text : forms) EXPECT_EQ(rewritten<fixture::Schema>(text), canonical) << text;
  // The empty array form still writes all three keys, each with an empty list.
  EXPECT_EQ(rewritten<fixture::Schema>("[[],[],[]]"), R"({"vectors":[],"observations":[],"matrices":[]})");
}

// Writing, reading and writing again gives the same bytes; non-canonical input (other member order,
// whitespace, array forms, integer syntax for doubles, repeated map keys, object forms of names) is
// written back in the canonical form.
TEST(JsonRecords, RoundTripBytes) {
  fixture::Artifact a;
  // Covers a quote, a backslash, a control byte and a two-byte UTF-8 sequence. The expected output
  // escapes the first three and copies the UTF-8 bytes through as they are.
  a.format = "t\"\\\x01\xc3\xa9";
  // The largest u32, and below, the largest u64 for n_cols, both written as plain integers.
  a.version = 4294967295U;
  const auto slot = [](const char* key, fixture::SlotKind::Tag tag, const char* dim) {
    fixture::Slot s;
    s.key = key;
    s.kind.tag = tag;
    s.dim = dim;
    return s;
  };
  a.schema.vectors.push_back(slot("x", fixture::SlotKind::Vector, "obs"));
  a.schema.observations.push_back(slot("y", fixture::SlotKind::Observation, "time"));
  a.schema.observations[0].kind.likelihood = "lik";
  a.schema.matrices.push_back(slot("X", fixture::SlotKind::Matrix, "obs"));
  a.schema.matrices[0].kind.n_cols = 18446744073709551615ULL;
  // Covers a signed zero, NaN, negative infinity, a small exponent, and tree_depth both empty and
  // zero.
  a.transitions = {{true, -0.0, std::nullopt},
                   {false, std::numeric_limits<double>::quiet_NaN(), 10},
                   {false, -std::numeric_limits<double>::infinity(), 3},
                   {false, 1.5e-7, 0}};
  // Written as 1e+16, 0.1, 5e-324 and -2.0: whole doubles keep a ".0", and an empty vector writes
  // as [].
  a.vectors = {{"b", {1e16, 0.1, 5e-324}}, {"a", {}}, {"B", {-2.0}}};
  const std::string text = written(a);
  EXPECT_EQ(text,
            R"({"format":"t\"\\\u0001é","version":4294967295,"schema":{"vectors":[{"key":"x","kind":"Vector","dim":"obs"}],)"
            R"("observations":[{"key":"y","kind":{"Observation":{"likelihood":"lik"}},"dim":"time"}],)"
            R"("matrices":[{"key":"X","kind":{"Matrix":{"n_cols":18446744073709551615}},"dim":"obs"}]},)"
            R"("transitions":[{"is_warmup":true,"energy_error":-0.0,"tree_depth":null},)"
            R"({"is_warmup":false,"energy_error":"nan","tree_depth":10},)"
            R"({"is_warmup":false,"energy_error":"negative_infinity","tree_depth":3},)"
            R"({"is_warmup":false,"energy_error":1.5e-7,"tree_depth":0}],)"
            R"("vectors":{"B":[-2.0],"a":[],"b":[1e+16,0.1,5e-324]}})");
  // The written text must read back and write to identical bytes, making it a fixed point.
  EXPECT_EQ(rewritten<fixture::Artifact>(text), text);

  // Repeated key "b" keeps [3]. 2.50 and 1E2 become 2.5 and 100.0, the first transition is in
  // array form, the second uses the object form of a name, and members appear out of order.
  const std::string loose =
      R"({ "vectors" : {"b":[9],"a":[2.50,1E2],"b":[3]}, "transitions":[[true,"nan",null],)"
      R"({"energy_error":{"positive_infinity":null},"is_warmup":false,"tree_depth":4}],)"
      R"("schema":[[],[],[]], "version":1, "format":"f"})";
  EXPECT_EQ(rewritten<fixture::Artifact>(loose),
            R"({"format":"f","version":1,"schema":{"vectors":[],"observations":[],"matrices":[]},)"
            R"("transitions":[{"is_warmup":true,"energy_error":"nan","tree_depth":null},)"
            R"({"is_warmup":false,"energy_error":"positive_infinity","tree_depth":4}],"vectors":{"a":[2.5,100.0],"b":[3.0]}})");

  const std::string expr = R"({"Add":[{"Unary":["Exp",{"Data":"x"}]},{"Sum":{"Gather":{"param_name":"a","data_key":"g"}}}]})";
  EXPECT_EQ(rewritten<fixture::Expr>(expr), expr);
  // {"Log":null}, {"Const":1} and Gather's reversed members are all rewritten to canonical form.
  EXPECT_EQ(rewritten<fixture::Expr>(R"({"Add":[{"Unary":[{"Log":null},{"Const":1}]},{"Sum":{"Gather":{"data_key":"g","param_name":"a"}}}]})"),
            R"({"Add":[{"Unary":["Log",{"Const":1.0}]},{"Sum":{"Gather":{"param_name":"a","data_key":"g"}}}]})");
  // The array form of a struct variant maps positions to fields in declared order.
  EXPECT_EQ(rewritten<fixture::Expr>(R"({"Gather":["a","g"]})"), R"({"Gather":{"param_name":"a","data_key":"g"}})");
}

TEST(JsonRecords, EnvelopeMessages) {
  const Case cases[] = {
      {R"({"format":"f","version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 27"},
      {R"({"format":"f","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"format":"f","version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"(["f",1,[[],[],[]],[]])", "invalid length 4, expected struct Artifact with 5 elements at line 1 column 21"},
      {R"({"format":"f","version":1,"schema":[[],[],[]],"transitions":[],"vectors":[]})",
       "invalid type: sequence, expected a map at line 1 column 73"},
      {R"({"format":"f","version":1,"schema":[[],[],[]],"transitions":[],"vectors":{}} {})",
       "trailing characters at line 1 column 78"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<fixture::Artifact>(c.text), c.message) << c.text;
}

// Every expression object is one level and the array of a tuple variant one more; the 128th level is
// refused at its opening brace or bracket, with any reader limit.
TEST(JsonRecords, NestingBoundaryInRecursiveRecords) {
  // n Sum wrappers around one Data object make n+1 object levels. Each {"Sum": prefix is 7
  // characters, so with 127 wrappers the refused 128th brace is at column 127×7+1 = 890.
  const auto sums = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"Sum":)";
    s += R"({"Data":"x"})";
    s.append(static_cast<std::size_t>(n), '}');
    return s;
  };
  EXPECT_EQ(outcome<fixture::Expr>(sums(126)), "ok");  // 127 levels
  EXPECT_EQ(outcome<fixture::Expr>(sums(127)), "recursion limit exceeded at line 1 column 890");
  // Each wrapper is an object plus an array, so two levels, and the Const object adds one: 63
  // wrappers make 127 levels. With 64, the 128th level is the 64th wrapper's bracket at 63×16+10 =
  // 1018.
  const auto unaries = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"Unary":["Exp",)";
    s += R"({"Const":1.0})";
    for (int i = 0; i < n; ++i) s += "]}";
    return s;
  };
  EXPECT_EQ(outcome<fixture::Expr>(unaries(63)), "ok");  // 127 levels
  EXPECT_EQ(outcome<fixture::Expr>(unaries(64)), "recursion limit exceeded at line 1 column 1018");
  // With a limit of 4, sums(3) has exactly 4 levels. sums(4) is refused at the Data brace at
  // column 4×7+1 = 29.
  EXPECT_EQ(outcome<fixture::Expr>(sums(3), 4), "ok");
  EXPECT_EQ(outcome<fixture::Expr>(sums(4), 4), "recursion limit exceeded at line 1 column 29");
  // A deep tree is written without limit; reading it back fails cleanly.
  EXPECT_EQ(outcome<fixture::Expr>(sums(100000)), "recursion limit exceeded at line 1 column 890");
}
