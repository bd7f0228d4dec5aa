/*
 * Reads, writes and checks the JSON artifact of a fit. Records are read through field tables that
 * bind JSON member names to members, and written by matching writers in the same member order.
 * Energy errors store nonfinite values as one of three names. `artifact_from_json` parses the text
 * within a nesting bound. `validate_posterior` then turns the parsed Posterior into a sampler
 * result by checking shapes, finiteness and agreement of stored unconstrained positions, then a
 * finite density and gradient at every draw, then the telemetry. The inverse transforms rebuild
 * unconstrained coordinates when they are not stored.
 */
#include "core/model/fit_artifact.hpp"

#include <cmath>
#include <utility>

#include "core/graph/autodiff.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"
#include "platform/json/writer.hpp"
#include "platform/parallel/parallel.hpp"

namespace zorvik_core::model::fit_artifact {

namespace json = zorvik_platform::json;
using json::Reader;
using json::Status;
using json::Writer;

ModelError invalid(std::string_view message) {
  // Every artifact error message begins with `error_prefix`.
  std::string text(error_prefix);
  text += message;
  return ModelError::invalid(std::move(text));
}

namespace {

std::unexpected<ModelError> fail(std::string_view message) { return std::unexpected(invalid(message)); }

// `special_of` casts an index in this array to the enum, and the writer indexes the array by the
// enum's value, so the array order and the enum order must match.
constexpr std::string_view special_names[] = {"positive_infinity", "negative_infinity", "nan"};

std::optional<SpecialEnergyError> special_of(std::string_view name) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (name == special_names[i]) return static_cast<SpecialEnergyError>(i);
  }
  return std::nullopt;
}

constexpr json::Field<Transition> transition_fields[] = {
    {"is_warmup", json::member<&Transition::is_warmup>},
    {"accepted", json::member<&Transition::accepted>},
    {"accept_prob", json::member<&Transition::accept_prob>},
    {"energy_error", [](Reader& r, Transition& t) { return read_value(r, t.energy_error); }},
    {"divergent", json::member<&Transition::divergent>},
    {"step_size", json::member<&Transition::step_size>},
    {"num_leapfrog_steps", json::member<&Transition::num_leapfrog_steps>},
    {"tree_depth", json::member<&Transition::tree_depth>, true},
};

constexpr json::Field<Posterior> posterior_fields[] = {
    {"coordinate_space", json::member<&Posterior::coordinate_space>},
    {"param_names", json::member<&Posterior::param_names>},
    {"samples", json::member<&Posterior::samples>},
    {"unconstrained_samples", json::member<&Posterior::unconstrained_samples>, true},
    {"accept_rates", json::member<&Posterior::accept_rates>},
    {"step_sizes", json::member<&Posterior::step_sizes>},
    {"divergences", json::member<&Posterior::divergences>},
    {"transitions", [](Reader& r, Posterior& p) { return json::read_value(r, p.transitions); }},
};

constexpr json::Field<TrainingData> training_fields[] = {
    {"vectors", json::member<&TrainingData::vectors>},
    {"matrices", [](Reader& r, TrainingData& t) { return json::read_value(r, t.matrices); }},
};

constexpr json::Field<Artifact> artifact_fields[] = {
    {"format", json::member<&Artifact::format>},
    {"version", json::member<&Artifact::version>},
    {"model", [](Reader& r, Artifact& a) { return native::read_model_artifact(r, a.model); }},
    {"training", [](Reader& r, Artifact& a) { return read_value(r, a.training); }},
    {"posterior", [](Reader& r, Artifact& a) { return read_value(r, a.posterior); }},
};

}  // namespace

// ----- records

EnergyError EnergyError::of(double x) {
  // NaN is tested first; infinities are then split by their sign bit, so -inf becomes
  // NegativeInfinity and 1.5 stays numeric.
  if (std::isnan(x)) return {SpecialEnergyError::NaN};
  if (std::isinf(x)) return {std::signbit(x) ? SpecialEnergyError::NegativeInfinity : SpecialEnergyError::PositiveInfinity};
  return {x};
}

Transition Transition::from_core(const hmc::TransitionStats& s) {
  Transition t;
  t.is_warmup = s.is_warmup;
  t.accepted = s.accepted;
  t.accept_prob = s.accept_prob;
  t.energy_error = EnergyError::of(s.energy_error);
  t.divergent = s.divergent;
  t.step_size = s.step_size;
  t.num_leapfrog_steps = s.num_leapfrog_steps;
  t.tree_depth = s.tree_depth;
  return t;
}

std::expected<hmc::TransitionStats, ModelError> Transition::into_core() const {
  // Written as negated conjunctions so that NaN fails: every comparison with NaN is false. An
  // accept_prob of 1.2, a step_size of 0 or zero leapfrog steps are all rejected.
  if (!(std::isfinite(accept_prob) && accept_prob >= 0.0 && accept_prob <= 1.0) ||
      !(std::isfinite(step_size) && step_size > 0.0) || num_leapfrog_steps < 1) {
    return fail("transition probabilities, step sizes, or trajectory lengths");
  }
  double energy = 0.0;
  // A named nonfinite energy error is accepted only on a divergent transition, and it becomes the
  // matching double.
  if (const auto* special = std::get_if<SpecialEnergyError>(&energy_error.value)) {
    if (!divergent) return fail("nonfinite energy error on a nondivergent transition");
    switch (*special) {
      case SpecialEnergyError::PositiveInfinity:
        energy = INFINITY;
        break;
      case SpecialEnergyError::NegativeInfinity:
        energy = -INFINITY;
        break;
      case SpecialEnergyError::NaN:
        energy = std::nan("");
        break;
    }
  } else {
    // A numeric energy error must be finite, because `EnergyError::of` always stores nonfinite
    // values under their names.
    energy = std::get<double>(energy_error.value);
    if (!std::isfinite(energy)) return fail("nonfinite numeric energy error");
  }
  hmc::TransitionStats s;
  s.tree_depth = tree_depth;
  s.accept_prob = accept_prob;
  s.energy_error = energy;
  s.step_size = step_size;
  s.num_leapfrog_steps = num_leapfrog_steps;
  s.is_warmup = is_warmup;
  s.accepted = accepted;
  s.divergent = divergent;
  return s;
}

// ----- writers

void write_value(Writer& w, const EnergyError& e) {
  // Finite values are written as JSON numbers and special ones as their name strings; both forms
  // are accepted by the reader below.
  if (const auto* x = std::get_if<double>(&e.value)) {
    w.f64(*x);
  } else {
    w.string(special_names[static_cast<std::size_t>(std::get<SpecialEnergyError>(e.value))]);
  }
}

void write_value(Writer& w, const Transition& t) {
  w.begin_object();
  json::write_field(w, "is_warmup", t.is_warmup);
  json::write_field(w, "accepted", t.accepted);
  json::write_field(w, "accept_prob", t.accept_prob);
  w.key("energy_error");
  write_value(w, t.energy_error);
  json::write_field(w, "divergent", t.divergent);
  json::write_field(w, "step_size", t.step_size);
  json::write_field(w, "num_leapfrog_steps", t.num_leapfrog_steps);
  json::write_field(w, "tree_depth", t.tree_depth);
  w.end_object();
}

void write_value(Writer& w, const TrainingData& t) {
  w.begin_object();
  json::write_field(w, "vectors", t.vectors);
  w.key("matrices");
  w.begin_object();
  // Each matrix is written as the array [values, rows, cols], the three-element tuple the
  // TrainingMatrix reader expects.
  for (const auto& [key, m] : t.matrices) {
    w.key(key);
    w.begin_array();
    json::write_value(w, m.values);
    w.u64(m.rows);
    w.u64(m.cols);
    w.end_array();
  }
  w.end_object();
  w.end_object();
}

void write_value(Writer& w, const Posterior& p) {
  w.begin_object();
  json::write_field(w, "coordinate_space", p.coordinate_space);
  json::write_field(w, "param_names", p.param_names);
  json::write_field(w, "samples", p.samples);
  // The member is left out when there are no unconstrained samples.
  if (p.unconstrained_samples) json::write_field(w, "unconstrained_samples", *p.unconstrained_samples);
  json::write_field(w, "accept_rates", p.accept_rates);
  json::write_field(w, "step_sizes", p.step_sizes);
  json::write_field(w, "divergences", p.divergences);
  w.key("transitions");
  w.begin_array();
  for (const auto& chain : p.transitions) {
    w.begin_array();
    for (const auto& t : chain) write_value(w, t);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

std::expected<void, ModelError> write_artifact(Writer& w, const Artifact& a) {
  w.begin_object();
  json::write_field(w, "format", a.format);
  json::write_field(w, "version", a.version);
  w.key("model");
  // If the model writer fails, its error is returned at once, before training or posterior are
  // written.
  if (auto r = native::write_model_artifact(w, a.model); !r) return r;
  w.key("training");
  write_value(w, a.training);
  w.key("posterior");
  write_value(w, a.posterior);
  w.end_object();
  return {};
}

// ----- readers

Status read_value(Reader& r, EnergyError& out) {
  // Three shapes are accepted: a number, one of the special names as a string, or an object with
  // one member whose key is a special name and whose value is null, such as {"nan": null}. Any
  // other shape is reported as no match.
  return r.read_untagged("EnergyError", [&](const json::Value& v) {
    if (v.is_number()) {
      out.value = v.as_f64();
      return true;
    }
    if (v.kind == json::Value::Kind::String) {
      if (auto s = special_of(v.text)) {
        out.value = *s;
        return true;
      }
      return false;
    }
    if (v.kind == json::Value::Kind::Object && v.members.size() == 1 &&
        v.members[0].second.kind == json::Value::Kind::Null) {
      if (auto s = special_of(v.members[0].first)) {
        out.value = *s;
        return true;
      }
    }
    return false;
  });
}

Status read_value(Reader& r, Transition& out) {
  return json::read_record(r, json::Record<Transition>{"struct Transition", transition_fields}, out);
}

Status read_value(Reader& r, Posterior& out) {
  return json::read_record(r, json::Record<Posterior>{"struct Posterior", posterior_fields}, out);
}

Status read_value(Reader& r, TrainingMatrix& out) {
  // Element 0 holds the values, 1 the row count and 2 the column count; the default branch serves
  // index 2.
  return r.read_tuple(3, [&](Reader& rr, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return json::read_value(rr, out.values);
      case 1:
        return rr.read_u64(out.rows);
      default:
        return rr.read_u64(out.cols);
    }
  }, "a tuple of size 3");
}

Status read_value(Reader& r, TrainingData& out) {
  return json::read_record(r, json::Record<TrainingData>{"struct TrainingData", training_fields}, out);
}

Status read_value(Reader& r, Artifact& out) {
  return json::read_record(r, json::Record<Artifact>{"struct Artifact", artifact_fields}, out);
}

std::expected<Artifact, ModelError> artifact_from_json(std::string_view text) {
  // Nesting is limited to `fit_artifact_max_depth`; a parse failure becomes a prefixed invalid
  // error.
  auto read = json::read_text<Artifact>(text, fit_artifact_max_depth,
                                        [](Reader& r, Artifact& a) { return read_value(r, a); });
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// ----- inverse transforms

void constrained_draw_to_raw_into(std::span<const double> draw, std::span<const graph::ParamTransform> transforms,
                                  std::vector<double>& out) {
  using Kind = graph::ParamTransform::Kind;
  // Only as many coordinates as the shorter of draw and transforms are converted, and `out` is
  // resized to exactly that count.
  const std::size_t n = std::min(draw.size(), transforms.size());
  out.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double x = draw[k];
    const auto& t = transforms[k];
    switch (t.kind) {
      case Kind::Identity:
        out[k] = x;
        break;
      case Kind::Log:
        // Log of x: zero or negative values give -inf or NaN, which `validate_posterior` rejects
        // through its finiteness check.
        out[k] = std::log(x);
        break;
      case Kind::Logit:
        // Logit of x: x = 0.75 gives log 0.75 - log 0.25 = log 3, about 1.0986.
        out[k] = std::log(x) - std::log1p(-x);
        break;
      case Kind::Interval: {
        // The value is rescaled to (0, 1) and then the logit is taken. With lower 2, upper 6 and x
        // = 3, z is 0.25 and the result is about -1.0986.
        const double z = (x - t.lower) / (t.upper - t.lower);
        out[k] = std::log(z) - std::log1p(-z);
        break;
      }
    }
  }
}

std::vector<double> constrained_draw_to_raw(std::span<const double> draw,
                                            std::span<const graph::ParamTransform> transforms) {
  std::vector<double> out;
  constrained_draw_to_raw_into(draw, transforms, out);
  return out;
}

// ----- checks

std::expected<std::vector<std::vector<hmc::TransitionStats>>, ModelError> validate_telemetry(
    const Posterior& p, std::uint64_t chains, std::uint64_t draws) {
  // Each per-chain diagnostic list must have exactly one entry per chain.
  if (p.accept_rates.size() != chains || p.step_sizes.size() != chains || p.divergences.size() != chains ||
      p.transitions.size() != chains) {
    return fail("diagnostic chain dimensions do not match posterior");
  }
  for (const double rate : p.accept_rates) {
    if (!(std::isfinite(rate) && rate >= 0.0 && rate <= 1.0)) {
      return fail("invalid diagnostic acceptance rates or step sizes");
    }
  }
  for (const double step : p.step_sizes) {
    if (!(std::isfinite(step) && step > 0.0)) return fail("invalid diagnostic acceptance rates or step sizes");
  }
  std::vector<std::vector<hmc::TransitionStats>> out;
  out.reserve(chains);
  // The transition count per chain comes from chain 0. Every chain must have that many and at
  // least `draws`; the surplus is warmup.
  const std::uint64_t total = chains > 0 ? p.transitions[0].size() : 0;
  for (std::uint64_t c = 0; c < chains; ++c) {
    const auto& chain = p.transitions[c];
    if (chain.size() != total || total < draws) return fail("diagnostic transition dimensions do not match posterior");
    auto& converted = out.emplace_back();
    converted.reserve(chain.size());
    for (const auto& t : chain) {
      auto s = t.into_core();
      if (!s) return std::unexpected(std::move(s.error()));
      converted.push_back(*s);
    }
    // Warmup must form a prefix. With 1500 transitions and 1000 draws, transitions 0 to 499 must
    // be flagged warmup and the rest must not be.
    const std::uint64_t warmup = total - draws;
    std::uint64_t divergent = 0;
    for (std::uint64_t i = 0; i < chain.size(); ++i) {
      if (chain[i].is_warmup != (i < warmup)) return fail("warmup flags do not match the posterior draw count");
    }
    // Only sampling transitions are counted, and their divergences must equal the recorded count
    // for the chain.
    for (const auto& t : chain) divergent += (!t.is_warmup && t.divergent) ? 1 : 0;
    if (divergent != p.divergences[c]) return fail("divergence counts disagree with transition diagnostics");
  }
  return out;
}

namespace {

bool all_finite(std::span<const double> xs) {
  for (const double x : xs) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Whether a stored unconstrained value maps onto its constrained draw, within a few ulps of the larger of
// the two (plus the interval's width, whose rounding the map carries).
bool agrees(const graph::ParamTransform& t, double u, double x) {
  // `apply` maps the unconstrained value forward. The tolerance is 2^-49, about 1.8e-15, times the
  // width plus the larger magnitude, so for x near 1 about eight units in the last place are
  // allowed.
  const double y = t.apply(u);
  if (!std::isfinite(y)) return false;
  const double width = t.kind == graph::ParamTransform::Kind::Interval ? std::fabs(t.upper - t.lower) : 0.0;
  return std::fabs(y - x) <= std::ldexp(1.0, -49) * (width + std::fmax(std::fabs(y), std::fabs(x)));
}

// Rows every one of which was checked to hold `dim` values, as flat chains. Each chain's rows are released
// once copied, so a restore never holds both forms of the whole posterior.
sampler::Draws flatten_checked(DrawRows& rows, std::uint64_t dim) {
  sampler::Draws out;
  out.reserve(rows.size());
  for (auto& chain : rows) {
    // Each chain container is built with the dimension and then takes the draws in order.
    auto& flat = out.emplace_back(dim);
    flat.reserve(chain.size());
    for (const auto& draw : chain) flat.push_back(draw);
    // Swapping with an empty vector frees the chain's storage, which `clear` alone would keep.
    std::vector<std::vector<double>>().swap(chain);
  }
  return out;
}

}  // namespace

std::expected<sampler::SampleResult, ModelError> validate_posterior(Posterior p, const graph::Graph& graph,
                                                                   std::uint32_t version) {
  // Only the constrained coordinate space is read, and parameter names must match the graph's
  // names in order.
  if (p.coordinate_space != constrained_coordinate_space) return fail("unsupported posterior coordinate space");
  if (p.param_names != graph.param_names) return fail("posterior parameter names/order differ from the model");
  const std::uint64_t chains = p.samples.size();
  const std::uint64_t draws = chains > 0 ? p.samples[0].size() : 0;
  const std::uint64_t dim = graph.dim;
  // An empty posterior, or a graph with no parameters, is rejected before anything is indexed.
  if (chains == 0 || draws == 0 || dim == 0) return fail("posterior must contain chains, draws, and parameters");

  bool transformed = false;
  // A graph counts as transformed if any parameter has a non-identity transform.
  for (const auto& t : graph.transforms) transformed = transformed || t.kind != graph::ParamTransform::Kind::Identity;
  const bool stored = p.unconstrained_samples.has_value();
  // From version 2 on, a transformed graph must carry stored unconstrained positions; earlier
  // versions fall back to computing them.
  if (transformed && version >= 2 && !stored) {
    return fail("version 2 requires unconstrained posterior positions for transformed parameters");
  }
  if (stored) {
    // Stored positions must have the same number of chains as the samples, and the same number of
    // draws in each chain.
    bool shaped = p.unconstrained_samples->size() == chains;
    for (std::size_t c = 0; shaped && c < chains; ++c) shaped = (*p.unconstrained_samples)[c].size() == draws;
    if (!shaped) return fail("unconstrained posterior chain/draw dimensions differ from samples");
  }
  // Stored positions are kept as they are; computed ones only when some transform needs them.
  const bool computed_kept = !stored && transformed;
  const std::span<const graph::ParamTransform> transforms(graph.transforms);

  // Every chain is checked to the end and the lowest failing chain reports, whatever the timing.
  auto checked = zorvik_platform::parallel::run_all_map(chains, [&](std::size_t c) -> std::expected<sampler::ChainDraws, ModelError> {
    const auto& chain = p.samples[c];
    if (chain.size() != draws) return fail("posterior draw counts differ between chains");
    // Each chain builds its own evaluator, so chains share no evaluation state while they run in
    // parallel.
    auto evaluator = autodiff::Evaluator::try_new(graph);
    if (!evaluator) return fail(evaluator.error());
    sampler::ChainDraws kept(computed_kept ? dim : 0);
    if (computed_kept) kept.reserve(draws);
    std::vector<double> raw;
    for (std::uint64_t d = 0; d < draws; ++d) {
      const auto& x = chain[d];
      if (x.size() != dim || !all_finite(x)) return fail("posterior positions have invalid dimensions or nonfinite values");
      std::span<const double> position;
      if (stored) {
        const auto& u = (*p.unconstrained_samples)[c][d];
        if (u.size() != dim || !all_finite(u)) {
          return fail("unconstrained posterior positions have invalid dimensions or nonfinite values");
        }
        // Each stored coordinate must map forward onto its constrained value within the tolerance
        // of `agrees`.
        for (std::uint64_t k = 0; k < dim; ++k) {
          if (!agrees(transforms[k], u[k], x[k])) return fail("unconstrained posterior positions disagree with constrained samples");
        }
        position = u;
      } else {
        // `raw` is reused across draws, and `position` views it only until the next draw.
        constrained_draw_to_raw_into(x, transforms, raw);
        position = raw;
      }
      // A constrained value outside its transform's support, such as a negative value under Log,
      // yields NaN or infinity here.
      if (!all_finite(position)) return fail("posterior position is outside its parameter transform support");
      evaluator->compute(graph, position);
      // The draw must give a finite log density and finite gradient at its unconstrained position.
      if (!std::isfinite(evaluator->log_density()) || !all_finite(evaluator->gradient())) {
        return fail("posterior position has a nonfinite target density or gradient");
      }
      // Computed positions are appended only when they will be kept in the result.
      if (computed_kept) kept.push_back(position);
    }
    return kept;
  });
  // The error's second member is the failure the code marked above as the lowest failing chain.
  if (!checked) return std::unexpected(std::move(checked.error().second));

  // Telemetry is checked only after every draw has passed.
  auto transitions = validate_telemetry(p, chains, draws);
  if (!transitions) return std::unexpected(std::move(transitions.error()));

  sampler::SampleResult result;
  // `p.samples` is released chain by chain while it is flattened.
  result.samples = flatten_checked(p.samples, dim);
  result.accept_rates = std::move(p.accept_rates);
  result.step_sizes = std::move(p.step_sizes);
  result.divergences = std::move(p.divergences);
  result.transitions = std::move(*transitions);
  result.param_names = std::move(p.param_names);
  // Stored positions are flattened; computed ones come from the parallel check. An untransformed
  // posterior without stored positions keeps none, so `position` recomputes them through the
  // identity transforms.
  if (stored) {
    result.unconstrained_samples =
        std::make_shared<const sampler::Draws>(flatten_checked(*p.unconstrained_samples, dim));
  } else if (computed_kept) {
    result.unconstrained_samples = std::make_shared<const sampler::Draws>(std::move(*checked));
  }
  return result;
}

}  // namespace zorvik_core::model::fit_artifact
