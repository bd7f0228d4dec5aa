#include "core/model/model_artifact.hpp"

#include <span>
#include <utility>

#include "core/graph/data_json.hpp"
#include "core/model/spec_json.hpp"
#include "core/sampling/sampler_records.hpp"
#include "platform/arith/checked.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"
#include "platform/json/writer.hpp"

namespace zorvik_core::model::native {

namespace json = zorvik_platform::json;
using spec::ModelError;

namespace {

constexpr json::Field<ModelArtifact> artifact_fields[] = {
    {"format", json::member<&ModelArtifact::format>},
    {"version", json::member<&ModelArtifact::version>},
    {"definition", [](json::Reader& r, ModelArtifact& a) { return spec::read_model_spec(r, a.definition); }},
    {"schema", [](json::Reader& r, ModelArtifact& a) { return data::read_value(r, a.schema); }},
};
constexpr json::Record<ModelArtifact> artifact_record{"struct ModelArtifact", artifact_fields};

}  // namespace

std::expected<void, ModelError> validate_restore_sizes(const ModelArtifact& artifact) {
  // Every matrix slot is checked for its kind and width first, in slot order, so that a restore reports
  // these refusals before the size limits below, whatever else the text declares.
  for (const auto& slot : artifact.schema.matrices) {
    const auto* m = slot.kind.matrix();
    if (m == nullptr) return std::unexpected(ModelError::invalid("invalid matrix schema"));
    if (m->n_cols < 1 || m->n_cols > max_matrix_columns) {
      return std::unexpected(ModelError::invalid("matrix column count must be between 1 and 1000000"));
    }
  }
  // The schema is the only record of matrix widths: a one-row placeholder of that width stands in for each,
  // so the widths are summed before any placeholder is allocated.
  std::uint64_t columns = 0;
  for (const auto& slot : artifact.schema.matrices) {
    columns += slot.kind.matrix()->n_cols;  // at most one million per slot, and no text holds 2^44 slots
    const std::uint64_t width[] = {columns};
    if (auto r = sampler::check_request_size("graph model artifact matrix columns", width, max_artifact_coordinates,
                                             "a restored model may declare at most this many matrix columns");
        !r) {
      return std::unexpected(ModelError::invalid(std::move(r.error())));
    }
  }
  // A vector prior's length is one number in the text, but compiling it costs memory and time per coordinate:
  // a few hundred bytes of text must not make a restore allocate gigabytes.
  std::uint64_t coordinates = 0;
  bool overflow = false;
  for (const auto& prior : artifact.definition.priors) {
    const auto* vector = std::get_if<spec::prior::VectorNormal>(&prior.value);
    const auto sum = zorvik_platform::arith::checked_add(coordinates, vector != nullptr ? vector->n : 1);
    overflow = overflow || !sum;
    coordinates = sum.value_or(zorvik_platform::arith::u64_max);
  }
  // An overflowing sum is reported as such: the product of the largest count and 2 overflows too.
  const std::uint64_t sum_factors[] = {coordinates};
  const std::uint64_t overflow_factors[] = {zorvik_platform::arith::u64_max, 2};
  const std::span<const std::uint64_t> factors = overflow ? std::span<const std::uint64_t>(overflow_factors)
                                                          : std::span<const std::uint64_t>(sum_factors);
  if (auto r = sampler::check_request_size("graph model artifact parameters", factors, max_artifact_coordinates,
                                           "a restored model may declare at most this many parameter coordinates");
      !r) {
    return std::unexpected(ModelError::invalid(std::move(r.error())));
  }
  return {};
}

std::expected<void, ModelError> write_model_artifact(json::Writer& w, const ModelArtifact& artifact) {
  // Never write a model that restoring would refuse.
  if (auto sizes = validate_restore_sizes(artifact); !sizes) return sizes;
  w.begin_object();
  json::write_field(w, "format", artifact.format);
  json::write_field(w, "version", artifact.version);
  if (auto s = spec::write_model_spec(w, "definition", artifact.definition); !s) return s;
  w.key("schema");
  data::write_value(w, artifact.schema);
  w.end_object();
  return {};
}

json::Status read_model_artifact(json::Reader& r, ModelArtifact& out) {
  return json::read_record(r, artifact_record, out);
}

std::expected<ModelArtifact, ModelError> model_artifact_from_json(std::string_view text) {
  auto read = json::read_text<ModelArtifact>(text, model_artifact_max_depth, read_model_artifact);
  if (!read) return std::unexpected(ModelError::invalid("invalid graph model artifact: " + read.error().message()));
  return std::move(*read);
}

std::expected<void, ModelError> validate_parameter_limit(const ModelArtifact& artifact, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const auto& prior : artifact.definition.priors) {
    const auto* vector = std::get_if<spec::prior::VectorNormal>(&prior.value);
    const auto sum = zorvik_platform::arith::checked_add(total, vector != nullptr ? vector->n : 1);
    if (!sum) return std::unexpected(ModelError::invalid("artifact parameter count overflow"));
    total = *sum;
    if (total > limit) {
      return std::unexpected(ModelError::invalid("artifact model parameter dimensions exceed posterior axis"));
    }
  }
  for (const auto& slot : artifact.schema.matrices) {
    const auto* m = slot.kind.matrix();
    if (m != nullptr && m->n_cols > limit) {
      return std::unexpected(ModelError::invalid("artifact matrix width exceeds posterior parameter axis"));
    }
  }
  return {};
}

}  // namespace zorvik_core::model::native
