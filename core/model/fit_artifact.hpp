// The records of the graph fit artifact (a saved posterior with its model, training data and telemetry),
// their JSON readers and writers, and the checks a read posterior must pass before it becomes a fit again.
//
// Nothing in a read artifact is trusted: sizes come only from the text itself (every array is as long as
// the text that holds it), and every draw is checked against the rebuilt model down to a finite log density
// and gradient.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/model/model_artifact.hpp"
#include "core/model/spec.hpp"
#include "core/sampling/sampler.hpp"
#include "core/sampling/sampler_records.hpp"
#include "platform/json/error.hpp"

namespace zorvik_platform::json {
class Reader;
class Writer;
}  // namespace zorvik_platform::json

namespace zorvik_core::model::fit_artifact {

using spec::ModelError;
// Draws as the artifact text holds them: [chain][draw][coordinate], each draw its own list.
using DrawRows = std::vector<std::vector<std::vector<double>>>;

inline constexpr std::string_view fit_artifact_format = "zorvik.graph-fit";
inline constexpr std::uint32_t fit_artifact_version = 2;
inline constexpr std::string_view constrained_coordinate_space = "constrained_graph_parameters";
// Nesting a fit artifact text may use, counted from its outermost value: the embedded model definition is
// read under the same 127-level limit as a model artifact, and the writer refuses anything deeper.
inline constexpr std::uint32_t fit_artifact_max_depth = 127;
inline constexpr std::string_view error_prefix = "invalid graph fit artifact: ";

// "invalid graph fit artifact: {message}".
ModelError invalid(std::string_view message);

enum class SpecialEnergyError : std::uint8_t { PositiveInfinity = 0, NegativeInfinity = 1, NaN = 2 };

// A finite number, or one of the special values of a divergent transition.
struct EnergyError {
  std::variant<double, SpecialEnergyError> value;

  static EnergyError of(double x);  // the number when finite, else its special value
  bool operator==(const EnergyError&) const = default;
};

struct Transition {
  bool is_warmup = false;
  bool accepted = false;
  double accept_prob = 0.0;
  EnergyError energy_error;
  bool divergent = false;
  double step_size = 0.0;
  std::uint64_t num_leapfrog_steps = 0;
  std::optional<std::uint64_t> tree_depth;  // absent for static HMC

  static Transition from_core(const hmc::TransitionStats& stats);
  // The telemetry record, after the checks a restored transition must pass.
  std::expected<hmc::TransitionStats, ModelError> into_core() const;
};

struct Posterior {
  std::string coordinate_space;
  std::vector<std::string> param_names;
  DrawRows samples;
  std::optional<DrawRows> unconstrained_samples;
  std::vector<double> accept_rates;
  std::vector<double> step_sizes;
  std::vector<std::uint64_t> divergences;
  std::vector<std::vector<Transition>> transitions;
};

// A training matrix: row-major values, rows, cols. JSON: an array of three.
struct TrainingMatrix {
  std::vector<double> values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  bool operator==(const TrainingMatrix&) const = default;
};

struct TrainingData {
  std::map<std::string, std::vector<double>> vectors;
  std::map<std::string, TrainingMatrix> matrices;
};

struct Artifact {
  std::string format;
  std::uint32_t version = 0;
  native::ModelArtifact model;
  TrainingData training;
  Posterior posterior;
};

// ----- JSON
// Appends the artifact; fails when the embedded model cannot be written so that it reads back.
std::expected<void, ModelError> write_artifact(zorvik_platform::json::Writer& w, const Artifact& artifact);
void write_value(zorvik_platform::json::Writer& w, const Transition& t);
void write_value(zorvik_platform::json::Writer& w, const EnergyError& e);
void write_value(zorvik_platform::json::Writer& w, const TrainingData& t);
void write_value(zorvik_platform::json::Writer& w, const Posterior& p);

zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, Artifact& out);
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, TrainingData& out);
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, TrainingMatrix& out);
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, Posterior& out);
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, Transition& out);
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, EnergyError& out);

// A whole artifact text; a reading failure carries the reader's message with its position, prefixed.
std::expected<Artifact, ModelError> artifact_from_json(std::string_view text);

// ----- checks
// The checks of the per-chain telemetry (counts, acceptance rates, step sizes, transitions, warm-up flags,
// divergence counts) against C chains of D draws; converts the transitions. The writer runs the same
// checks, so that it never writes a fit the reader would refuse.
std::expected<std::vector<std::vector<hmc::TransitionStats>>, ModelError> validate_telemetry(
    const Posterior& posterior, std::uint64_t chains, std::uint64_t draws);

// The restored sampling result of a read posterior, checked against the model's graph bound to the restored
// training data (`bound_graph`) for the given artifact version.
std::expected<sampler::SampleResult, ModelError> validate_posterior(Posterior posterior,
                                                                   const graph::Graph& bound_graph,
                                                                   std::uint32_t version);

// The unconstrained point of a constrained draw: the inverse transform of each coordinate (identity, log,
// logit, interval logit), for the first min(draw length, transforms) coordinates. Nothing is clamped.
std::vector<double> constrained_draw_to_raw(std::span<const double> draw,
                                            std::span<const graph::ParamTransform> transforms);
void constrained_draw_to_raw_into(std::span<const double> draw, std::span<const graph::ParamTransform> transforms,
                                  std::vector<double>& out);

}  // namespace zorvik_core::model::fit_artifact
