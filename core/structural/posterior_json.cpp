// The saved-posterior document {"format":"zorvik.structural","version":1,"posterior":{...}}.
#include <cstdint>
#include <string>
#include <utility>

#include "core/structural/internal.hpp"
#include "core/structural/structural_fit.hpp"
#include "platform/json/records.hpp"

namespace zorvik_core::structural {

namespace json = zorvik_platform::json;
using json::Reader;
using json::Writer;

namespace {

// The saved posterior's tag differs from the model's "zorvik.structural.model". Because from_json
// compares it exactly, each reader accepts only its own document kind.
constexpr std::string_view kPosteriorFormat = "zorvik.structural";
constexpr std::uint32_t kPosteriorVersion = 1;

}  // namespace

// By-type reader and writer of a draw, so the chains are read and written by the JSON layer's sequence
// helpers (found by argument-dependent lookup).
json::Status read_value(Reader& r, StructuralDraw& draw);

// Keys match draw_fields. states is always present: null when the draw kept no history, otherwise
// one array per stored row.
void write_value(Writer& w, const StructuralDraw& draw) {
  w.begin_object();
  json::write_field(w, "variances", draw.variances);
  json::write_field(w, "observation_variance", draw.observation_variance);
  json::write_field(w, "terminal_state", draw.terminal_state);
  w.key("states");
  // Writing null rather than leaving the key out lets read_states restore an absent history as
  // empty.
  if (!draw.states) {
    w.null();
  } else {
    const StateHistory& h = *draw.states;
    w.begin_array();
    // The history is flat in memory, and row(t) gives the t-th slice. For a fit with N = 3 and D =
    // 2, this writes 4 rows of 2 numbers each.
    for (std::size_t t = 0; t < h.rows; ++t) {
      w.begin_array();
      for (double x : h.row(t)) w.f64(x);
      w.end_array();
    }
    w.end_array();
  }
  w.end_object();
}

namespace {

// A state history: null (absent) or rows of numbers, kept flat; rows of unequal length mark it ragged.
json::Status read_states(Reader& r, std::optional<StateHistory>& out) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  // The reset ensures a previously held history does not survive a null.
  out.reset();
  if (*null) return json::ok();
  StateHistory& h = out.emplace();
  return r.read_seq([&](Reader& rr) {
    // Every inner array appends to the one flat values vector, and its width is how much the
    // vector grew. For rows [1,2] and [3], the widths are 2 then 1, which gives rows 2, width 2,
    // three values and ragged set.
    const std::size_t before = h.values.size();
    json::Status s = rr.read_seq([&](Reader& rv) { return rv.read_f64(h.values.emplace_back()); });
    if (!s) return s;
    const std::size_t width = h.values.size() - before;
    // The first row fixes the width. A later row of a different width only sets the flag, and its
    // numbers are kept.
    if (h.rows == 0) {
      h.width = width;
    } else if (width != h.width) {
      h.ragged = true;
    }
    ++h.rows;
    return json::ok();
  });
}

// Keys match write_value above. states is read by read_states instead of a member reader, and it
// carries the same trailing flag as the optional student_df.
constexpr json::Field<StructuralDraw> draw_fields[] = {
    {"variances", json::member<&StructuralDraw::variances>},
    {"observation_variance", json::member<&StructuralDraw::observation_variance>},
    {"terminal_state", json::member<&StructuralDraw::terminal_state>},
    {"states", [](Reader& r, StructuralDraw& d) { return read_states(r, d.states); }, true},
};
constexpr json::Record<StructuralDraw> draw_record{"struct StructuralDraw", draw_fields};

// config is read through the StructuralConfig reader, so it follows the same form as the saved
// model's "model" object.
constexpr json::Field<StructuralPosterior> posterior_fields[] = {
    {"config", json::member<&StructuralPosterior::config>},
    {"chains", json::member<&StructuralPosterior::chains>},
    {"training_rows", json::member<&StructuralPosterior::training_rows>},
};
constexpr json::Record<StructuralPosterior> posterior_record{"struct StructuralPosterior", posterior_fields};

struct SavedPosterior {
  std::string format;
  std::uint32_t version = 0;
  StructuralPosterior posterior;
};

// The posterior is read by a lambda over posterior_record because SavedPosterior holds it as a
// nested record.
constexpr json::Field<SavedPosterior> saved_fields[] = {
    {"format", json::member<&SavedPosterior::format>},
    {"version", json::member<&SavedPosterior::version>},
    {"posterior", [](Reader& r, SavedPosterior& s) { return json::read_record(r, posterior_record, s.posterior); }},
};
constexpr json::Record<SavedPosterior> saved_record{"struct SavedPosterior", saved_fields};

}  // namespace

json::Status read_value(Reader& r, StructuralDraw& draw) { return json::read_record(r, draw_record, draw); }

// The posterior is validated and its component names checked before anything is written, so a
// failure produces no partial text.
Result<std::string> StructuralPosterior::to_json() const {
  if (auto s = validate(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = detail::check_names(config); !s) return std::unexpected(std::move(s.error()));
  // Roughly 20 bytes a number: enough that a large posterior is written without regrowing the text.
  std::size_t numbers = 0;
  // Per draw this counts the variances, the terminal state, 1 for the observation variance and any
  // stored history. For example, 2 chains of 100 draws with 5 variances, D = 4 and no states give
  // 2000 numbers, a capacity of 256 + 40000 bytes.
  for (const auto& chain : chains) {
    for (const StructuralDraw& d : chain) {
      numbers += d.variances.size() + d.terminal_state.size() + 1 + (d.states ? d.states->values.size() : 0);
    }
  }
  // The training rows are embedded too, so their numbers count toward the capacity.
  for (const auto& row : training_rows) numbers += row.size();
  Writer w(256 + numbers * 20);
  w.begin_object();
  json::write_field(w, "format", kPosteriorFormat);
  json::write_field(w, "version", kPosteriorVersion);
  w.key("posterior");
  w.begin_object();
  json::write_field(w, "config", config);
  json::write_field(w, "chains", chains);
  json::write_field(w, "training_rows", training_rows);
  w.end_object();
  w.end_object();
  // A single non-finite number anywhere, such as in a terminal state, makes the whole write fail.
  if (auto s = detail::check_written(w); !s) return std::unexpected(std::move(s.error()));
  return std::move(w).take();
}

// Same order as the saved model's reader: depth-limited parse, then exact format and version, then
// validation of the whole posterior.
Result<StructuralPosterior> StructuralPosterior::from_json(std::string_view text) {
  auto read = json::read_text<SavedPosterior>(
      text, detail::kJsonMaxDepth, [](Reader& r, SavedPosterior& s) { return json::read_record(r, saved_record, s); });
  if (!read) return std::unexpected(detail::reader_error(read.error()));
  if (read->version != kPosteriorVersion || read->format != kPosteriorFormat) {
    return std::unexpected(invalid("unsupported structural posterior format/version"));
  }
  if (auto s = read->posterior.validate(); !s) return std::unexpected(std::move(s.error()));
  return std::move(read->posterior);
}

}  // namespace zorvik_core::structural
