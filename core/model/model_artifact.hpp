// The graph model artifact: the versioned JSON form of a compiled model's structure (its specification
// without data, and its data schema). A model is restored by recompiling the stored definition against
// placeholder data; the recompiled schema must equal the stored one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/graph/data.hpp"
#include "core/model/spec.hpp"
#include "platform/json/error.hpp"

namespace zorvik_platform::json {
class Reader;
class Writer;
}  // namespace zorvik_platform::json

namespace zorvik_core::model::native {

inline constexpr std::string_view model_artifact_format = "zorvik.graph-model";
inline constexpr std::uint32_t model_artifact_version = 1;
// A model artifact text may nest 127 levels; the 128th is refused.
inline constexpr std::uint32_t model_artifact_max_depth = 127;
// Widths a restored matrix slot may declare.
inline constexpr std::uint64_t max_matrix_columns = 1'000'000;
// Parameter coordinates a restored model may declare (its priors, a vector prior counting its length).
inline constexpr std::uint64_t max_artifact_coordinates = 1'000'000;

struct ModelArtifact {
  std::string format;
  std::uint32_t version = 0;
  spec::ModelSpec definition;  // structure only: its data maps are never read or written
  data::DataSchema schema;
};

// Appends the artifact as one JSON object. Fails, leaving a partial text, when the definition holds a number
// or a nesting the reader would refuse.
std::expected<void, spec::ModelError> write_model_artifact(zorvik_platform::json::Writer& w,
                                                           const ModelArtifact& artifact);
// Reads one artifact at the reader's position (object or array form).
zorvik_platform::json::Status read_model_artifact(zorvik_platform::json::Reader& r, ModelArtifact& out);

// A whole text; a reading failure is "invalid graph model artifact: {}" with the reader's message.
std::expected<ModelArtifact, spec::ModelError> model_artifact_from_json(std::string_view text);

// The sizes a restore would allocate for: every matrix slot of kind Matrix with a width within
// 1..max_matrix_columns (checked slot by slot first), then matrix widths summed over the schema's slots and
// parameter coordinates summed over the priors, each at most max_artifact_coordinates. Checked before a
// restore allocates anything, and by the writer, so it never writes what a restore refuses.
std::expected<void, spec::ModelError> validate_restore_sizes(const ModelArtifact& artifact);

// The summed coordinates of the declared priors (a VectorNormal counts its length) and every matrix width
// must not exceed `limit`; checked before anything is compiled, so that a small text cannot declare a model
// far larger than the posterior stored beside it.
std::expected<void, spec::ModelError> validate_parameter_limit(const ModelArtifact& artifact, std::uint64_t limit);

}  // namespace zorvik_core::model::native
