/*
 * Converts a data schema to and from its JSON form. The write_value overloads nest: a schema
 * writes three arrays of slots, and each slot writes its kind. A kind is a bare string for Vector,
 * or a one-key object wrapping the variant's fields. The read_value overloads mirror this through
 * the JSON library's table-driven record and variant readers. to_json and schema_from_json wrap
 * the overloads for a whole text, and the reader bounds nesting by json_max_depth.
 */
#include "core/graph/data_json.hpp"

#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"
#include "platform/json/writer.hpp"

namespace zorvik_core::data {
namespace json = zorvik_platform::json;
namespace {

// Reads the struct body of an Observation into a local first and assigns to out only on success,
// so a failed read returns its status and leaves out untouched.
json::Status read_observation(json::Reader& r, SlotKind& out) {
  static constexpr json::Field<SlotKind::Observation> fields[] = {
      {"likelihood", json::member<&SlotKind::Observation::likelihood>},
  };
  static constexpr json::Record<SlotKind::Observation> record{"struct variant SlotKind::Observation", fields};
  SlotKind::Observation o;
  if (auto s = json::read_record(r, record, o); !s) return s;
  out = std::move(o);
  return json::ok();
}

// Same read-then-assign pattern as read_observation, for the Matrix body.
json::Status read_matrix(json::Reader& r, SlotKind& out) {
  static constexpr json::Field<SlotKind::Matrix> fields[] = {
      {"n_cols", json::member<&SlotKind::Matrix::n_cols>},
  };
  static constexpr json::Record<SlotKind::Matrix> record{"struct variant SlotKind::Matrix", fields};
  SlotKind::Matrix m;
  if (auto s = json::read_record(r, record, m); !s) return s;
  out = m;
  return json::ok();
}

}  // namespace

// The kind is tested for Observation, then Matrix, and anything else is written as the unit string
// "Vector". For example, Matrix with n_cols 3 gives {"Matrix":{"n_cols":3}}.
void write_value(json::Writer& w, const SlotKind& kind) {
  if (const SlotKind::Observation* o = kind.observation()) {
    w.begin_object();
    w.key("Observation");
    w.begin_object();
    w.key("likelihood");
    w.string(o->likelihood);
    w.end_object();
    w.end_object();
  } else if (const SlotKind::Matrix* m = kind.matrix()) {
    w.begin_object();
    w.key("Matrix");
    w.begin_object();
    w.key("n_cols");
    w.u64(m->n_cols);
    w.end_object();
    w.end_object();
  } else {
    w.string("Vector");
  }
}

void write_value(json::Writer& w, const DataSlot& slot) {
  w.begin_object();
  w.key("key");
  w.string(slot.key);
  w.key("kind");
  write_value(w, slot.kind);
  w.key("dim");
  w.string(slot.dim);
  w.end_object();
}

// The initializer list fixes the key order as vectors, observations, matrices, the same order as
// the read table below. An empty schema writes {"vectors":[],"observations":[],"matrices":[]}.
void write_value(json::Writer& w, const DataSchema& schema) {
  w.begin_object();
  for (auto [name, list] : {std::pair{"vectors", &schema.vectors}, std::pair{"observations", &schema.observations},
                            std::pair{"matrices", &schema.matrices}}) {
    w.key(name);
    w.begin_array();
    for (const DataSlot& slot : *list) write_value(w, slot);
    w.end_array();
  }
  w.end_object();
}

// Each table entry pairs a tag name with its shape and the function that fills out. The unit
// Vector entry has no body to read, so its lambda just assigns a fresh Vector.
json::Status read_value(json::Reader& r, SlotKind& out) {
  static constexpr json::Variant<SlotKind> variants[] = {
      {"Vector", json::VariantShape::Unit,
       [](json::Reader&, SlotKind& k) {
         k = SlotKind::Vector{};
         return json::ok();
       }},
      {"Observation", json::VariantShape::Struct, read_observation},
      {"Matrix", json::VariantShape::Struct, read_matrix},
  };
  return json::read_variant(r, variants, out);
}

json::Status read_value(json::Reader& r, DataSlot& out) {
  static constexpr json::Field<DataSlot> fields[] = {
      {"key", json::member<&DataSlot::key>},
      {"kind", json::member<&DataSlot::kind>},
      {"dim", json::member<&DataSlot::dim>},
  };
  static constexpr json::Record<DataSlot> record{"struct DataSlot", fields};
  return json::read_record(r, record, out);
}

json::Status read_value(json::Reader& r, DataSchema& out) {
  static constexpr json::Field<DataSchema> fields[] = {
      {"vectors", json::member<&DataSchema::vectors>},
      {"observations", json::member<&DataSchema::observations>},
      {"matrices", json::member<&DataSchema::matrices>},
  };
  static constexpr json::Record<DataSchema> record{"struct DataSchema", fields};
  return json::read_record(r, record, out);
}

std::string to_json(const DataSchema& schema) {
  json::Writer w;
  write_value(w, schema);
  // take is called on the writer as an rvalue to hand over the finished text.
  return std::move(w).take();
}

json::Result<DataSchema> schema_from_json(std::string_view text) {
  // The lambda exists because read_value is an overload set and cannot be passed as a single
  // function. It selects the DataSchema overload.
  return json::read_text<DataSchema>(text, json_max_depth,
                                     [](json::Reader& r, DataSchema& s) { return read_value(r, s); });
}

}  // namespace zorvik_core::data
