// The saved-model document {"format":"zorvik.structural.model","version":1,"model":{...}} and the JSON
// forms of the configuration, its components and variance specifications, which the saved posterior embeds
// unchanged.
#include <cstdint>
#include <string>
#include <utility>

#include "core/structural/components.hpp"
#include "core/structural/internal.hpp"
#include "platform/json/records.hpp"

namespace zorvik_core::structural {

namespace json = zorvik_platform::json;
using json::Reader;
using json::Writer;

namespace {

// The tag and version that to_json writes and from_json requires. from_json compares both exactly
// after parsing and before validation, so a text with version 2, or with another tag, is refused
// even when its configuration is well formed.
constexpr std::string_view kModelFormat = "zorvik.structural.model";
constexpr std::uint32_t kModelVersion = 1;

}  // namespace

// The record readers and writers join the JSON layer's by-type defaults (found by argument-dependent
// lookup), so the lists holding them are read and written by its sequence helpers.
json::Status read_value(Reader& r, VarianceParameter& v);
// Declared ahead of the field tables below, whose innovations and observation_variance entries
// read through these overloads; the definitions follow the tables.
json::Status read_value(Reader& r, Component& c);

// ---- writing

void write_value(Writer& w, const VarianceParameter& v) {
  // A variance specification is written as an object with one key naming its kind: {"Fixed":
  // value} or {"InverseGamma": {"shape": s, "scale": c}}. Only the active kind's members are
  // written, so the inactive ones do not survive a round trip.
  w.begin_object();
  // Kind has only two values, so anything that is not Fixed is written as InverseGamma.
  if (v.is_fixed()) {
    w.key("Fixed");
    w.f64(v.value);
  } else {
    w.key("InverseGamma");
    w.begin_object();
    w.key("shape");
    w.f64(v.shape);
    w.key("scale");
    w.f64(v.scale);
    w.end_object();
  }
  w.end_object();
}

// The keys and their order match component_fields below, which is what reading uses. Renaming a
// key here without the same change there leaves saved texts unreadable.
void write_value(Writer& w, const Component& c) {
  w.begin_object();
  json::write_field(w, "name", c.name);
  json::write_field(w, "transition", c.transition);
  json::write_field(w, "observation", c.observation);
  json::write_field(w, "initial_mean", c.initial_mean);
  json::write_field(w, "initial_covariance", c.initial_covariance);
  json::write_field(w, "innovations", c.innovations);
  // Only the flag is stored. The exogenous columns a regression block owns are not saved; they
  // follow again from the blocks' list order.
  json::write_field(w, "regression", c.regression);
  w.end_object();
}

namespace {

// ---- reading

constexpr json::Field<VarianceParameter> inverse_gamma_fields[] = {
    {"shape", json::member<&VarianceParameter::shape>},
    {"scale", json::member<&VarianceParameter::scale>},
};
constexpr json::Record<VarianceParameter> inverse_gamma_record{"struct variant VarianceParameter::InverseGamma",
                                                                inverse_gamma_fields};

// The two accepted shapes of a variance specification. Each lambda sets kind before reading its
// payload: a bare number for Fixed, or an object with shape and scale for InverseGamma.
constexpr json::Variant<VarianceParameter> variance_variants[] = {
    {"Fixed", json::VariantShape::Newtype,
     [](Reader& r, VarianceParameter& v) {
       v.kind = VarianceParameter::Kind::Fixed;
       return r.read_f64(v.value);
     }},
    {"InverseGamma", json::VariantShape::Struct,
     [](Reader& r, VarianceParameter& v) {
       v.kind = VarianceParameter::Kind::InverseGamma;
       return json::read_record(r, inverse_gamma_record, v);
     }},
};

// Each entry binds a key to a member and reads it with that member type's reader, so innovations
// goes through the VarianceParameter reader and name through the string reader.
constexpr json::Field<Component> component_fields[] = {
    {"name", json::member<&Component::name>},
    {"transition", json::member<&Component::transition>},
    {"observation", json::member<&Component::observation>},
    {"initial_mean", json::member<&Component::initial_mean>},
    {"initial_covariance", json::member<&Component::initial_covariance>},
    {"innovations", json::member<&Component::innovations>},
    {"regression", json::member<&Component::regression>},
};
constexpr json::Record<Component> component_record{"struct Component", component_fields};

// Only student_df carries the trailing flag, on the one optional member; an absent value means a
// Gaussian observation error.
constexpr json::Field<StructuralConfig> config_fields[] = {
    {"components", json::member<&StructuralConfig::components>},
    {"observation_variance", json::member<&StructuralConfig::observation_variance>},
    {"student_df", json::member<&StructuralConfig::student_df>, true},
};
constexpr json::Record<StructuralConfig> config_record{"struct StructuralConfig", config_fields};

// The outer document. format starts empty and version at 0, and from_json checks both after the
// whole text is read.
struct SavedModel {
  std::string format;
  std::uint32_t version = 0;
  StructuralConfig model;
};

constexpr json::Field<SavedModel> saved_model_fields[] = {
    {"format", json::member<&SavedModel::format>},
    {"version", json::member<&SavedModel::version>},
    {"model", json::member<&SavedModel::model>},
};
constexpr json::Record<SavedModel> saved_model_record{"struct SavedModel", saved_model_fields};

}  // namespace

// The reset gives kind Fixed with every number at 0. The chosen variant then sets kind and its own
// fields, and the rest stay 0, so a value built with fixed() or inverse_gamma() reads back equal
// under the defaulted operator==.
json::Status read_value(Reader& r, VarianceParameter& v) {
  v = VarianceParameter{};
  return json::read_variant(r, variance_variants, v);
}

json::Status read_value(Reader& r, Component& c) { return json::read_record(r, component_record, c); }

json::Status read_value(Reader& r, StructuralConfig& config) { return json::read_record(r, config_record, config); }

// The keys mirror config_record. This object is embedded as "model" in the saved model and as
// "config" in the saved posterior.
void write_value(Writer& w, const StructuralConfig& config) {
  w.begin_object();
  json::write_field(w, "components", config.components);
  json::write_field(w, "observation_variance", config.observation_variance);
  json::write_field(w, "student_df", config.student_df);
  w.end_object();
}

namespace detail {

StateSpaceError reader_error(const json::Error& e) { return invalid(e.message()); }

// This checks the writer's own record of what it wrote, after writing. Any non-finite number fails
// first, then any depth above kJsonMaxDepth: a depth of 127 passes and 128 fails.
Status check_written(const Writer& w) {
  if (w.wrote_nonfinite()) {
    return std::unexpected(invalid("cannot write a non-finite number: it would be written as null and refused when read back"));
  }
  if (w.max_depth() > kJsonMaxDepth) {
    return std::unexpected(invalid("the text would nest " + std::to_string(w.max_depth()) +
                                   " levels of arrays and objects, above the reader's limit of " +
                                   std::to_string(kJsonMaxDepth)));
  }
  return {};
}

// Returns at the first component whose name is not UTF-8. Callers run it before writing, so no
// text is produced for such a configuration.
Status check_names(const StructuralConfig& config) {
  for (const Component& c : config.components) {
    if (!json::is_utf8(c.name)) {
      return std::unexpected(invalid("component names must be valid UTF-8 text to be written as JSON"));
    }
  }
  return {};
}

}  // namespace detail

// The order is validate, names, write, then the post-write check. An invalid configuration is
// never serialized, and a text that could not be read back is discarded rather than returned.
Result<std::string> StructuralConfig::to_json() const {
  if (auto s = validate(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = detail::check_names(*this); !s) return std::unexpected(std::move(s.error()));
  // The initial text capacity. A configuration text longer than 256 bytes makes the writer regrow.
  Writer w(256);
  w.begin_object();
  json::write_field(w, "format", kModelFormat);
  json::write_field(w, "version", kModelVersion);
  json::write_field(w, "model", *this);
  w.end_object();
  if (auto s = detail::check_written(w); !s) return std::unexpected(std::move(s.error()));
  return std::move(w).take();
}

// Parsing uses the same depth limit the writer is checked against, then checks the format and
// version, and only then validates the configuration.
Result<StructuralConfig> StructuralConfig::from_json(std::string_view text) {
  auto read = json::read_text<SavedModel>(
      text, detail::kJsonMaxDepth, [](Reader& r, SavedModel& m) { return json::read_record(r, saved_model_record, m); });
  if (!read) return std::unexpected(detail::reader_error(read.error()));
  if (read->version != kModelVersion || read->format != kModelFormat) {
    return std::unexpected(invalid("unsupported structural model format/version"));
  }
  if (auto s = read->model.validate(); !s) return std::unexpected(std::move(s.error()));
  return std::move(read->model);
}

}  // namespace zorvik_core::structural
