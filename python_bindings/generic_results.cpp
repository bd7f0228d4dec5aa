/*
 * Turns engine sampling results into Python dicts, lists and float64 arrays. DictFiller is the
 * shared builder: each set or put inserts one key, and after the first failure every later insert
 * is skipped, so done() returns that first failure instead of a half-filled dict.
 * parameter_columns transposes the chains' row-per-draw blocks into one column per parameter,
 * which samples_flat and samples_by_chain hand to new arrays of shape (total draws) or (chains,
 * draws). diagnostics_list, transition_diagnostics and sampler_stats fill dicts in a fixed key
 * order, so every result class that calls them reports the same keys in the same order.
 */
#include "python_bindings/generic_results.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

namespace zorvik_py {

using bridge::fail;
using bridge::Ref;
using bridge::Result;

// The dict comes from PyDict_New through bridge::check; if creation fails, dict_ already holds the
// failure and every later set returns at once.
DictFiller::DictFiller() : dict_(bridge::check(PyDict_New())) {}

DictFiller& DictFiller::set(std::string_view key, Result<Ref> value) {
  // Once dict_ holds an error, later keys are skipped, so done() reports the first failure and not
  // a later one.
  if (!dict_) {
    return *this;
  }
  // A failed value replaces the dict with its error, and the entries built so far are dropped with
  // it.
  if (!value) {
    dict_ = fail(std::move(value.error()));
    return *this;
  }
  Result<Ref> name = bridge::to_python(key);
  if (!name) {
    dict_ = fail(std::move(name.error()));
    return *this;
  }
  // A negative return from PyDict_SetItem means the insert failed, and that failure is stored in
  // place of the dict.
  if (PyDict_SetItem(dict_->get(), name->get(), value->get()) < 0) {
    dict_ = bridge::fetched();
  }
  return *this;
}

// Rvalue-qualified so the filler is consumed by the call, as in std::move(out).done(); the dict or
// error is moved out.
Result<Ref> DictFiller::done() && { return std::move(dict_); }

Result<Ref> named_values(const std::vector<std::string>& names, const std::vector<double>& values) {
  DictFiller out;
  // Pairs stop at the shorter list: three names and two values give a two-key dict, and the third
  // name is dropped.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out.put(names[i], values[i]);
  }
  return std::move(out).done();
}

namespace {

// One list per parameter of chains x draws values, slot c * draws + d holding coordinate j of draw d of
// chain c (draws: chain 0's count when `by_chain`, else each chain's own count, chains concatenated).
// The chains' blocks are read row by row and a few dozen columns at a time, so every row is read in whole
// cache lines instead of once per parameter.
std::vector<std::vector<double>> parameter_columns(const SampleResult& result, bool by_chain) {
  const auto& chains = result.samples;
  const std::size_t p = result.param_names.size();
  // draws is chain 0's count; in by_chain mode every chain gets exactly that many slots, so a
  // shorter chain leaves zeros at the end of its block and a longer chain is cut off.
  const std::size_t draws = chains.empty() ? 0 : chains[0].size();
  std::vector<std::size_t> offsets;
  std::size_t total = 0;
  // offsets[c] is where chain c's block starts. Chains of 4 and 3 draws give offsets 0 and 4 in
  // both modes, with total 7 flat and 8 by chain.
  for (const auto& chain : chains) {
    offsets.push_back(total);
    total += by_chain ? draws : chain.size();
  }
  std::vector<std::vector<double>> columns(p, std::vector<double>(total, 0.0));
  constexpr std::size_t block = 32;
  for (std::size_t j0 = 0; j0 < p; j0 += block) {
    for (std::size_t c = 0; c < chains.size(); ++c) {
      const auto& chain = chains[c];
      const std::size_t width = chain.width();
      // j1 also stops at the chain's row width, so a parameter beyond that width keeps its zero
      // fill for that chain.
      const std::size_t j1 = std::min({j0 + block, p, width});
      const std::size_t n = by_chain ? std::min(draws, chain.size()) : chain.size();
      for (std::size_t d = 0; d < n; ++d) {
        const std::span<const double> row = chain[d];
        for (std::size_t j = j0; j < j1; ++j) columns[j][offsets[c] + d] = row[j];
      }
    }
  }
  return columns;
}

}  // namespace

Result<Ref> samples_flat(const SampleResult& result) {
  DictFiller out;
  std::vector<std::vector<double>> columns = parameter_columns(result, false);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    // A one-dimensional shape covering every chain's draws end to end.
    const std::size_t shape[] = {columns[j].size()};
    out.set(result.param_names[j], bridge::array_from_vector(std::move(columns[j]), shape));
  }
  return std::move(out).done();
}

Result<Ref> samples_by_chain(const SampleResult& result) {
  DictFiller out;
  const std::size_t chains = result.samples.size();
  const std::size_t draws = chains == 0 ? 0 : result.samples[0].size();
  std::vector<std::vector<double>> columns = parameter_columns(result, true);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    // Shape (chains, draws) matches the by_chain layout, where chain c's row starts at slot c *
    // draws.
    const std::size_t shape[] = {chains, draws};
    out.set(result.param_names[j], bridge::array_from_vector(std::move(columns[j]), shape));
  }
  return std::move(out).done();
}

Result<Ref> diagnostics_list(const DiagnosticsReport& report) {
  std::vector<Ref> rows;
  rows.reserve(report.params.size());
  auto finite_or_none = [](double x) -> Result<Ref> {
    // fabs(x) < INFINITY is false for both infinities and for NaN, so all three become None.
    if (std::fabs(x) < INFINITY) {
      return bridge::to_python(x);
    }
    return bridge::none();
  };
  for (const auto& p : report.params) {
    DictFiller row;
    row.put("name", p.name)
        .set("mean", finite_or_none(p.mean))
        .set("std", finite_or_none(p.std))
        .set("hdi_3%", finite_or_none(p.hdi_lower))
        .set("hdi_97%", finite_or_none(p.hdi_upper))
        .set("ess_bulk", finite_or_none(p.ess_bulk))
        .set("ess_tail", finite_or_none(p.ess_tail))
        .set("r_hat", finite_or_none(p.r_hat));
    // An infinite R-hat says the chains disagree completely; it is kept (the key stays in its place).
    if (std::fabs(p.r_hat) == INFINITY) {
      // Only plus or minus infinity reaches this branch; a NaN R-hat stays None.
      row.put("r_hat", p.r_hat);
    }
    row.set("mcse_mean", finite_or_none(p.mcse_mean));
    Result<Ref> made = std::move(row).done();
    // The first row that cannot be built fails the whole list, and no partial list is returned.
    if (!made) {
      return made;
    }
    rows.push_back(std::move(*made));
  }
  return bridge::to_python(std::move(rows));
}

Result<Ref> diagnostics(const SampleResult& result) { return diagnostics_list(result.diagnostics()); }

Result<Ref> transition_diagnostics(const SampleResult& result) {
  const zorvik_core::diagnostics::TransitionDiagnostics t = result.transition_diagnostics();
  std::vector<Ref> chains;
  for (const auto& c : t.chains) {
    DictFiller chain;
    chain.put("chain", c.chain)
        .put("transitions", c.transitions)
        .put("warmup_transitions", c.warmup_transitions)
        .put("draw_transitions", c.draw_transitions)
        .put("divergences", c.divergences)
        .put("accepted_transitions", c.accepted_transitions)
        .put("mean_accept_prob", c.mean_accept_prob)
        .put("mean_energy_error", c.mean_energy_error)
        .put("max_abs_energy_error", c.max_abs_energy_error)
        .put("mean_step_size", c.mean_step_size)
        .put("max_tree_depth", c.max_tree_depth)
        .put("total_leapfrog_steps", c.total_leapfrog_steps);
    Result<Ref> made = std::move(chain).done();
    if (!made) {
      return made;
    }
    chains.push_back(std::move(*made));
  }
  DictFiller out;
  out.put("total_transitions", t.total_transitions)
      .put("total_warmup_transitions", t.total_warmup_transitions)
      .put("total_draw_transitions", t.total_draw_transitions)
      .put("total_divergences", t.total_divergences)
      .put("total_leapfrog_steps", t.total_leapfrog_steps)
      .put("mean_accept_prob", t.mean_accept_prob)
      .put("mean_energy_error", t.mean_energy_error)
      .put("max_abs_energy_error", t.max_abs_energy_error)
      .put("chains", std::move(chains));
  return std::move(out).done();
}

Result<Ref> sampler_stats(std::string_view sampler, std::uint64_t chains, std::uint64_t draws,
                          std::string_view diagnostic_coverage) {
  DictFiller out;
  // This common head always reports divergences and acceptance_rate as None and numerical_failures
  // as 0.
  out.put("sampler", sampler)
      .put("chains", chains)
      .put("draws", draws)
      .set("divergences", bridge::none())
      .set("acceptance_rate", bridge::none())
      .put("numerical_failures", std::uint64_t{0})
      .put("diagnostic_coverage", diagnostic_coverage)
      .put("r_hat_method", "rank-normalized folded split")
      .put("independent_chain_comparison", chains >= 2)
      .put("diagnostics_available", draws >= 6);
  return std::move(out).done();
}

}  // namespace zorvik_py
