// The dynamic GLM artifact: {"version":1,"posterior":{...},"observations":[[...]]}, compact, keys in
// declared order, null for a missing observation. The reader is strict (every key required, unknown and
// duplicate keys refused, records also as arrays of all their values) and checks types only; shapes and
// values are checked afterwards against the posterior, whose own check guards every size before any
// walk over the values.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dynamic_glm/dynamic_glm_posterior.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"
#include "platform/json/writer.hpp"

namespace zorvik_core::dynamic_glm {

namespace json = zorvik_platform::json;

namespace {

// Texts nest at most 8 levels; anything deeper than this is refused by the reader.
constexpr std::uint32_t kMaxDepth = 128;

// read_family casts the index of the matched name straight to Family, so this order is the mapping
// between text and enumerator.
constexpr std::string_view kFamilyNames[] = {"Poisson", "NegativeBinomial", "HurdleLogNormal", "Gaussian"};

// Top-level record of the artifact; a null observation is read as nullopt.
struct Artifact {
  std::uint32_t version = 0;
  DynamicGlmPosterior posterior;
  std::vector<std::vector<std::optional<double>>> observations;
};

}  // namespace

// Declared before the field tables so nested records, such as config inside the posterior and
// draws inside chains, can be read.
json::Status read_value(json::Reader& r, DynamicGlmConfig& out);
json::Status read_value(json::Reader& r, DynamicGlmDraw& out);
json::Status read_value(json::Reader& r, DynamicGlmPosterior& out);

namespace {

json::Status read_family(json::Reader& r, DynamicGlmConfig& out) {
  std::size_t index = 0;
  // The position of the matched name in kFamilyNames becomes the family.
  if (auto s = r.read_unit_variant(kFamilyNames, index); !s) return s;
  out.family = static_cast<Family>(index);
  return json::ok();
}

// These names and their order are the keys the reader requires. write_value for the config emits
// the same keys in the same order, so the two lists must change together.
constexpr json::Field<DynamicGlmConfig> kConfigFields[] = {
    {"family", read_family},
    {"initial_mean", json::member<&DynamicGlmConfig::initial_mean>},
    {"occurrence_initial_mean", json::member<&DynamicGlmConfig::occurrence_initial_mean>},
    {"coefficient_sd", json::member<&DynamicGlmConfig::coefficient_sd>},
    {"group_sd", json::member<&DynamicGlmConfig::group_sd>},
    {"process_sd", json::member<&DynamicGlmConfig::process_sd>},
    {"shared_process_sd", json::member<&DynamicGlmConfig::shared_process_sd>},
    {"observation_sd", json::member<&DynamicGlmConfig::observation_sd>},
    {"dispersion", json::member<&DynamicGlmConfig::dispersion>},
    {"chains", json::member<&DynamicGlmConfig::chains>},
    {"draws", json::member<&DynamicGlmConfig::draws>},
    {"warmup", json::member<&DynamicGlmConfig::warmup>},
    {"thin", json::member<&DynamicGlmConfig::thin>},
    {"seed", json::member<&DynamicGlmConfig::seed>},
};

constexpr json::Field<DynamicGlmDraw> kDrawFields[] = {
    {"population_coefficients", json::member<&DynamicGlmDraw::population_coefficients>},
    {"coefficients", json::member<&DynamicGlmDraw::coefficients>},
    {"states", json::member<&DynamicGlmDraw::states>},
};

constexpr json::Field<DynamicGlmPosterior> kPosteriorFields[] = {
    {"config", json::member<&DynamicGlmPosterior::config>},
    {"chains", json::member<&DynamicGlmPosterior::chains>},
    {"groups", json::member<&DynamicGlmPosterior::groups>},
    {"time_count", json::member<&DynamicGlmPosterior::time_count>},
    {"features", json::member<&DynamicGlmPosterior::features>},
    {"likelihood_evaluations", json::member<&DynamicGlmPosterior::likelihood_evaluations>},
    {"observed_count", json::member<&DynamicGlmPosterior::observed_count>},
};

constexpr json::Field<Artifact> kArtifactFields[] = {
    {"version", json::member<&Artifact::version>},
    {"posterior", json::member<&Artifact::posterior>},
    {"observations", json::member<&Artifact::observations>},
};

}  // namespace

// The writers mirror the readers: by type, so lists of records are written by the JSON layer's sequence
// writer (found by argument-dependent lookup).
void write_value(json::Writer& w, const DynamicGlmConfig& c) {
  // Keys and their order must match kConfigFields.
  w.begin_object();
  json::write_field(w, "family", family_name(c.family));
  json::write_field(w, "initial_mean", c.initial_mean);
  json::write_field(w, "occurrence_initial_mean", c.occurrence_initial_mean);
  json::write_field(w, "coefficient_sd", c.coefficient_sd);
  json::write_field(w, "group_sd", c.group_sd);
  json::write_field(w, "process_sd", c.process_sd);
  json::write_field(w, "shared_process_sd", c.shared_process_sd);
  json::write_field(w, "observation_sd", c.observation_sd);
  json::write_field(w, "dispersion", c.dispersion);
  json::write_field(w, "chains", c.chains);
  json::write_field(w, "draws", c.draws);
  json::write_field(w, "warmup", c.warmup);
  json::write_field(w, "thin", c.thin);
  json::write_field(w, "seed", c.seed);
  w.end_object();
}

// Keys and their order must match kDrawFields.
void write_value(json::Writer& w, const DynamicGlmDraw& d) {
  w.begin_object();
  json::write_field(w, "population_coefficients", d.population_coefficients);
  json::write_field(w, "coefficients", d.coefficients);
  json::write_field(w, "states", d.states);
  w.end_object();
}

// Keys and their order must match kPosteriorFields.
void write_value(json::Writer& w, const DynamicGlmPosterior& p) {
  w.begin_object();
  json::write_field(w, "config", p.config);
  json::write_field(w, "chains", p.chains);
  json::write_field(w, "groups", p.groups);
  json::write_field(w, "time_count", p.time_count);
  json::write_field(w, "features", p.features);
  json::write_field(w, "likelihood_evaluations", p.likelihood_evaluations);
  json::write_field(w, "observed_count", p.observed_count);
  w.end_object();
}

namespace {

// A rough size of the text, so the writer grows its buffer rarely.
std::size_t text_size_hint(const DynamicGlmPosterior& p) {
  // Estimated numbers per draw: per component, (features + 1) * (groups + 1) coefficients plus
  // groups * time_count states. For example, 1 component, 2 features, 3 groups and 10 time points
  // give 3 * 4 + 30 = 42.
  const std::uint64_t per_draw = p.components() * ((p.features + 1) * (p.groups + 1) + p.groups * p.time_count);
  std::uint64_t draws = 0;
  for (const auto& chain : p.chains) draws += chain.size();
  // About 20 characters per number plus 1024, capped at 1 << 30.
  return static_cast<std::size_t>(std::min<std::uint64_t>(draws * per_draw * 20 + 1024, std::uint64_t{1} << 30));
}

}  // namespace

json::Status read_value(json::Reader& r, DynamicGlmConfig& out) {
  return json::read_record(r, json::Record<DynamicGlmConfig>{"struct DynamicGlmConfig", kConfigFields}, out);
}

json::Status read_value(json::Reader& r, DynamicGlmDraw& out) {
  return json::read_record(r, json::Record<DynamicGlmDraw>{"struct DynamicGlmDraw", kDrawFields}, out);
}

json::Status read_value(json::Reader& r, DynamicGlmPosterior& out) {
  return json::read_record(r, json::Record<DynamicGlmPosterior>{"struct DynamicGlmPosterior", kPosteriorFields},
                           out);
}

namespace {
json::Status read_artifact(json::Reader& r, Artifact& out) {
  return json::read_record(r, json::Record<Artifact>{"struct Artifact", kArtifactFields}, out);
}
}  // namespace

// Checks run in order: the group count, each row's length, no infinities, the count of non-NaN
// values against observed_count, and then the family's value range. NaN marks a missing value and
// skips the range checks. For example, 2 groups of 3 time points with one NaN need observed_count
// 5.
std::expected<void, BayesianForecastError> validate_saved_observations(const Panel& observations,
                                                                       const DynamicGlmPosterior& posterior) {
  const auto mismatch = [] {
    // Every failure gives this one message.
    return std::unexpected(invalid("saved observations do not match fitted metadata"));
  };
  if (observations.size() != posterior.groups) return mismatch();
  for (const auto& row : observations) {
    if (row.size() != posterior.time_count) return mismatch();
    for (const double v : row) {
      if (std::isinf(v)) return mismatch();
    }
  }
  std::uint64_t observed = 0;
  for (const auto& row : observations) {
    for (const double v : row) observed += std::isnan(v) ? 0 : 1;
  }
  if (observed != posterior.observed_count) return mismatch();
  const Family family = posterior.config.family;
  for (const auto& row : observations) {
    for (const double v : row) {
      // Gaussian values may be any finite number; the other families need values of at least 0,
      // and the count families also need whole numbers no larger than kMaxExactCount.
      if (std::isnan(v) || family == Family::Gaussian) continue;
      if (v < 0.0) return mismatch();
      if (is_count_family(family) && (v > kMaxExactCount || std::trunc(v) != v)) return mismatch();
    }
  }
  return {};
}

std::expected<std::string, BayesianForecastError> DynamicGlmPosterior::to_json(const Panel& observations) const {
  // The posterior and the observations are both validated before anything is written.
  if (auto v = validate(); !v) return std::unexpected(std::move(v.error()));
  if (auto v = validate_saved_observations(observations, *this); !v) return std::unexpected(std::move(v.error()));
  json::Writer w(text_size_hint(*this));
  w.begin_object();
  // 1 is the only version from_json accepts.
  json::write_field(w, "version", std::uint64_t{1});
  json::write_field(w, "posterior", *this);
  w.key("observations");
  w.begin_array();
  for (const auto& row : observations) {
    w.begin_array();
    for (const double v : row) {
      // A missing observation is written as null; from_json turns it back into a quiet NaN, so
      // missing values survive a round trip.
      if (std::isnan(v)) {
        w.null();
      } else {
        w.f64(v);
      }
    }
    w.end_array();
  }
  w.end_array();
  w.end_object();
  // Both checks above rule these out; a text the reader would refuse is never returned as a success.
  if (w.wrote_nonfinite()) return std::unexpected(invalid("artifact holds a non-finite value"));
  if (w.max_depth() > kMaxDepth) return std::unexpected(invalid("artifact nests too deeply"));
  return std::move(w).take();
}

std::expected<std::pair<DynamicGlmPosterior, Panel>, BayesianForecastError> DynamicGlmPosterior::from_json(
    std::string_view text) {
  // Key strictness and the depth limit are enforced by the reader; its error message is rewrapped
  // as an invalid-input error.
  auto read = json::read_text<Artifact>(text, kMaxDepth, read_artifact);
  if (!read) return std::unexpected(invalid(read.error().message()));
  Artifact& artifact = *read;
  if (artifact.version != 1) return std::unexpected(invalid("unsupported dynamic GLM artifact version"));
  // The posterior is validated before the observations are converted, so
  // validate_saved_observations can rely on its sizes.
  if (auto v = artifact.posterior.validate(); !v) return std::unexpected(std::move(v.error()));
  Panel observations;
  observations.reserve(artifact.observations.size());
  for (const auto& row : artifact.observations) {
    std::vector<double> values;
    values.reserve(row.size());
    // null becomes a quiet NaN, the missing-value marker used by Panel.
    for (const auto& v : row) values.push_back(v ? *v : std::numeric_limits<double>::quiet_NaN());
    observations.push_back(std::move(values));
  }
  if (auto v = validate_saved_observations(observations, artifact.posterior); !v) {
    return std::unexpected(std::move(v.error()));
  }
  return std::pair<DynamicGlmPosterior, Panel>(std::move(artifact.posterior), std::move(observations));
}

}  // namespace zorvik_core::dynamic_glm
