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

constexpr std::string_view kModelFormat = "zorvik.structural.model";
constexpr std::uint32_t kModelVersion = 1;

// ---- writing

void write_variance(Writer& w, const VarianceParameter& v) {
  w.begin_object();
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

void write_component(Writer& w, const Component& c) {
  w.begin_object();
  json::write_field(w, "name", c.name);
  json::write_field(w, "transition", c.transition);
  json::write_field(w, "observation", c.observation);
  json::write_field(w, "initial_mean", c.initial_mean);
  json::write_field(w, "initial_covariance", c.initial_covariance);
  w.key("innovations");
  w.begin_array();
  for (const VarianceParameter& v : c.innovations) write_variance(w, v);
  w.end_array();
  json::write_field(w, "regression", c.regression);
  w.end_object();
}

// ---- reading

constexpr json::Field<VarianceParameter> inverse_gamma_fields[] = {
    {"shape", json::member<&VarianceParameter::shape>},
    {"scale", json::member<&VarianceParameter::scale>},
};
constexpr json::Record<VarianceParameter> inverse_gamma_record{"struct variant VarianceParameter::InverseGamma",
                                                                inverse_gamma_fields};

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

json::Status read_variance(Reader& r, VarianceParameter& v) {
  v = VarianceParameter{};
  return json::read_variant(r, variance_variants, v);
}

constexpr json::Field<Component> component_fields[] = {
    {"name", json::member<&Component::name>},
    {"transition", json::member<&Component::transition>},
    {"observation", json::member<&Component::observation>},
    {"initial_mean", json::member<&Component::initial_mean>},
    {"initial_covariance", json::member<&Component::initial_covariance>},
    {"innovations",
     [](Reader& r, Component& c) {
       c.innovations.clear();
       return r.read_seq([&](Reader& rr) { return read_variance(rr, c.innovations.emplace_back()); });
     }},
    {"regression", json::member<&Component::regression>},
};
constexpr json::Record<Component> component_record{"struct Component", component_fields};

constexpr json::Field<StructuralConfig> config_fields[] = {
    {"components",
     [](Reader& r, StructuralConfig& c) {
       c.components.clear();
       return r.read_seq(
           [&](Reader& rr) { return json::read_record(rr, component_record, c.components.emplace_back()); });
     }},
    {"observation_variance", [](Reader& r, StructuralConfig& c) { return read_variance(r, c.observation_variance); }},
    {"student_df", json::member<&StructuralConfig::student_df>, true},
};
constexpr json::Record<StructuralConfig> config_record{"struct StructuralConfig", config_fields};

struct SavedModel {
  std::string format;
  std::uint32_t version = 0;
  StructuralConfig model;
};

constexpr json::Field<SavedModel> saved_model_fields[] = {
    {"format", json::member<&SavedModel::format>},
    {"version", json::member<&SavedModel::version>},
    {"model", [](Reader& r, SavedModel& m) { return detail::read_config(r, m.model); }},
};
constexpr json::Record<SavedModel> saved_model_record{"struct SavedModel", saved_model_fields};

// The length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

}  // namespace

namespace detail {

void write_config(Writer& w, const StructuralConfig& config) {
  w.begin_object();
  w.key("components");
  w.begin_array();
  for (const Component& c : config.components) write_component(w, c);
  w.end_array();
  w.key("observation_variance");
  write_variance(w, config.observation_variance);
  json::write_field(w, "student_df", config.student_df);
  w.end_object();
}

json::Status read_config(Reader& r, StructuralConfig& config) { return json::read_record(r, config_record, config); }

StateSpaceError reader_error(const json::Error& e) { return invalid(e.message()); }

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

Status check_names(const StructuralConfig& config) {
  for (const Component& c : config.components) {
    for (std::size_t i = 0; i < c.name.size();) {
      const std::size_t len = utf8_sequence(c.name, i);
      if (len == 0) {
        return std::unexpected(invalid("component names must be valid UTF-8 text to be written as JSON"));
      }
      i += len;
    }
  }
  return {};
}

}  // namespace detail

Result<std::string> StructuralConfig::to_json() const {
  if (auto s = validate(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = detail::check_names(*this); !s) return std::unexpected(std::move(s.error()));
  Writer w(256);
  w.begin_object();
  json::write_field(w, "format", kModelFormat);
  json::write_field(w, "version", kModelVersion);
  w.key("model");
  detail::write_config(w, *this);
  w.end_object();
  if (auto s = detail::check_written(w); !s) return std::unexpected(std::move(s.error()));
  return std::move(w).take();
}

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
