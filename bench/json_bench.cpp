// JSON read and write throughput on a ~50 MB document shaped like a fit artifact: nested arrays of
// draws (doubles of all magnitudes), per-transition records and a few names. Prints MB/s.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"
#include "platform/json/writer.hpp"

namespace json = zorvik_platform::json;

namespace {

// Per-transition record. tree_depth is its only optional member and is absent on every third
// transition of the generated document.
struct Transition {
  bool is_warmup = false;
  bool accepted = false;
  double accept_prob = 0.0;
  double step_size = 0.0;
  std::uint64_t num_leapfrog_steps = 0;
  std::optional<std::uint64_t> tree_depth;
};

struct Doc {
  std::vector<std::string> names;
  std::vector<std::vector<std::vector<double>>> samples;
  std::vector<std::vector<Transition>> transitions;
};

// Field table for reading, mapping JSON names to members. The trailing true appears only on
// tree_depth, the optional member. A round trip needs these names to match those written in
// write_value.
constexpr json::Field<Transition> transition_fields[] = {
    {"is_warmup", json::member<&Transition::is_warmup>},
    {"accepted", json::member<&Transition::accepted>},
    {"accept_prob", json::member<&Transition::accept_prob>},
    {"step_size", json::member<&Transition::step_size>},
    {"num_leapfrog_steps", json::member<&Transition::num_leapfrog_steps>},
    {"tree_depth", json::member<&Transition::tree_depth>, true},
};

// Reader for Transition, built from the field table.
json::Status read_value(json::Reader& r, Transition& t) {
  return json::read_record(r, json::Record<Transition>{"struct Transition", transition_fields}, t);
}

constexpr json::Field<Doc> doc_fields[] = {
    {"param_names", json::member<&Doc::names>},
    {"samples", json::member<&Doc::samples>},
    {"transitions", json::member<&Doc::transitions>},
};

json::Status read_value(json::Reader& r, Doc& d) { return json::read_record(r, json::Record<Doc>{"struct Posterior", doc_fields}, d); }

// Writes the same six names as transition_fields, in the same order.
void write_value(json::Writer& w, const Transition& t) {
  w.begin_object();
  json::write_field(w, "is_warmup", t.is_warmup);
  json::write_field(w, "accepted", t.accepted);
  json::write_field(w, "accept_prob", t.accept_prob);
  json::write_field(w, "step_size", t.step_size);
  json::write_field(w, "num_leapfrog_steps", t.num_leapfrog_steps);
  json::write_field(w, "tree_depth", t.tree_depth);
  w.end_object();
}

void write_value(json::Writer& w, const Doc& d) {
  w.begin_object();
  json::write_field(w, "param_names", d.names);
  json::write_field(w, "samples", d.samples);
  json::write_field(w, "transitions", d.transitions);
  w.end_object();
}

// Builds the document: 4 chains × 2000 draws × 300 doubles (2.4 million values), plus 3000
// transitions per chain, the first 1000 of which are marked as warm-up.
Doc make_doc() {
  const int chains = 4, draws = 2000, params = 300;
  Doc d;
  for (int p = 0; p < params; ++p) d.names.push_back("theta[" + std::to_string(p) + "]");
  std::uint64_t s = 0x243F6A8885A308D3ULL;
  // xorshift64 step with shifts 13, 7 and 17. The top 53 bits times 2^-53 give a double in [0, 1).
  const auto uniform = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  };
  d.samples.resize(chains);
  d.transitions.resize(chains);
  for (int c = 0; c < chains; ++c) {
    for (int i = 0; i < draws; ++i) {
      std::vector<double> row(params);
      // Scales a value in [-0.5, 0.5) by 10^e, where e is an integer from -6 to 5, so the draws
      // span twelve decades of magnitude.
      for (auto& x : row) x = (uniform() - 0.5) * std::pow(10.0, std::floor(uniform() * 12.0) - 6.0);
      d.samples[c].push_back(std::move(row));
    }
    for (int i = 0; i < draws + draws / 2; ++i) {
      // Braced initialisers are evaluated left to right, so s % 1023 and s % 10 read the state
      // left by the uniform() calls before them.
      d.transitions[c].push_back(
          {i < draws / 2, uniform() < 0.8, uniform(), 0.1 + uniform(), 1 + (s % 1023), (i % 3) ? std::optional<std::uint64_t>(s % 10) : std::nullopt});
    }
  }
  return d;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // Three writes and three reads, keeping the fastest time of each.
  const Doc doc = make_doc();
  std::string text;
  double best_write = 1e300, best_read = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    json::Writer w(1 << 20);
    write_value(w, doc);
    // text keeps the last written document, which the reads then parse.
    text = std::move(w).take();
    best_write = std::min(best_write, seconds_since(t0));
  }
  std::size_t checked = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    auto back = json::read_text<Doc>(text, 127, [](json::Reader& r, Doc& d) { return read_value(r, d); });
    // Timing stops before the result is checked.
    best_read = std::min(best_read, seconds_since(t0));
    if (!back) {
      std::fprintf(stderr, "read failed: %s\n", back.error().message().c_str());
      return 1;
    }
    // Shows in the output how many draws of chain 0 were parsed.
    checked = back->samples[0].size();
  }
  // MB here means 10^6 bytes.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document: %.1f MB (%zu draws per chain read back)\n", mb, checked);
  std::printf("JSON write: %.0f MB/s\n", mb / best_write);
  std::printf("JSON read:  %.0f MB/s\n", mb / best_read);
  return 0;
}
