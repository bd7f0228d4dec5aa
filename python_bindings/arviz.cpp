/*
 * Exports a model fit to ArviZ: to_arviz gathers posterior draws, sampler statistics, observed
 * data and, on request, pointwise log likelihoods and thinned posterior predictive draws into one
 * dict of groups, then passes it to the module's from_dict in the form its generation expects. The
 * generation is the leading number of ArviZ's __version__, and it also decides whether groups of
 * the built container are read and replaced as attributes or as items. Thinned predictive draws
 * get their draw coordinate relabelled afterwards, because the labels are read from the built
 * container's posterior group.
 */
#include "python_bindings/arviz.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/model/fit.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/fit_result.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/modelling/prediction_binding.hpp"

namespace zorvik_py {

using bridge::fail;
using bridge::Maybe;
using bridge::Ref;
using bridge::Result;
using bridge::Status;
using zorvik_core::model::fit::ModelFit;

namespace {

// An optional "+" and one or more ASCII digits, nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_generation(std::string_view text) {
  // Only one leading '+' is dropped, so "++1" fails, and "+" alone becomes empty and is rejected
  // like the empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow test before the multiply: value * 10 + digit fits exactly when value <= (max -
    // digit) / 10. For "18446744073709551616" the last digit meets value 1844674407370955161
    // against a bound of 1844674407370955160 and is rejected; ending in 5, the bound is
    // 1844674407370955161 and it passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<Ref> attribute(PyObject* object, const char* name) { return bridge::check(PyObject_GetAttrString(object, name)); }

Result<Ref> item(PyObject* object, const char* key) {
  Result<Ref> name = bridge::to_python(key);
  if (!name) return name;
  return bridge::check(PyObject_GetItem(object, name->get()));
}

// The dataset of one group: an item holding a `dataset` in later generations, an attribute in generation 0.
Result<Ref> group_dataset(std::uint64_t generation, PyObject* idata, const char* group) {
  if (generation == 0) return attribute(idata, group);
  Result<Ref> node = item(idata, group);
  if (!node) return node;
  return attribute(node->get(), "dataset");
}

}  // namespace

Result<std::uint64_t> arviz_api_generation(PyObject* arviz) {
  Result<Ref> version = attribute(arviz, "__version__");
  if (!version) return fail(std::move(version.error()));
  Result<std::string> text = bridge::FromPy<std::string>::convert(version->get());
  if (!text) return fail(std::move(text.error()));
  const std::string_view whole(*text);
  // Only the text before the first '.' is parsed; without a '.', find gives npos and substr keeps
  // the whole string. So "0.17.1" yields 0 and "1.0.0" yields 1, while "1rc1.0" fails because only
  // digits are accepted.
  const std::optional<std::uint64_t> generation = parse_generation(whole.substr(0, whole.find('.')));
  if (!generation) {
    return fail(bridge::value_error("cannot determine the ArviZ API generation from version '" + *text + "'"));
  }
  return *generation;
}

Result<Ref> arviz_from_groups_versioned(PyObject* arviz, std::uint64_t generation, Ref groups) {
  Result<Ref> from_dict = attribute(arviz, "from_dict");
  if (!from_dict) return from_dict;
  if (generation != 0) {
    // Generation 1 and later: the groups dict is the one positional argument.
    return bridge::check(PyObject_CallFunctionObjArgs(from_dict->get(), groups.get(), nullptr));
  }
  // Generation 0: no positional arguments, and the groups dict supplies the keywords, so each
  // group name becomes a keyword argument.
  Result<Ref> no_args = bridge::make_tuple({});
  if (!no_args) return no_args;
  return bridge::check(PyObject_Call(from_dict->get(), no_args->get(), groups.get()));
}

Status assign_posterior_predictive_draw_coords(std::uint64_t generation, PyObject* idata,
                                               const std::vector<std::uint64_t>& kept) {
  std::vector<std::int64_t> indices(kept.begin(), kept.end());
  const std::size_t shape[] = {indices.size()};
  Result<Ref> positions = bridge::array_from_vector(std::move(indices), shape);
  if (!positions) return fail(std::move(positions.error()));
  Result<Ref> posterior = group_dataset(generation, idata, "posterior");
  if (!posterior) return fail(std::move(posterior.error()));
  Result<Ref> draw = attribute(posterior->get(), "draw");
  if (!draw) return fail(std::move(draw.error()));
  Result<Ref> values = attribute(draw->get(), "values");
  if (!values) return fail(std::move(values.error()));
  // Indexing the posterior's draw values by the kept positions yields the labels at those
  // positions, not the positions themselves; with draw labels 100, 101, ... and kept {0, 5}, the
  // labels are {100, 105}.
  Result<Ref> labels = bridge::check(PyObject_GetItem(values->get(), positions->get()));
  if (!labels) return fail(std::move(labels.error()));
  Result<Ref> predictive = group_dataset(generation, idata, "posterior_predictive");
  if (!predictive) return fail(std::move(predictive.error()));
  Result<Ref> assign = attribute(predictive->get(), "assign_coords");
  if (!assign) return fail(std::move(assign.error()));
  DictFiller keywords;
  keywords.set("draw", std::move(labels));
  Result<Ref> keyword_dict = std::move(keywords).done();
  if (!keyword_dict) return fail(std::move(keyword_dict.error()));
  Result<Ref> no_args = bridge::make_tuple({});
  if (!no_args) return fail(std::move(no_args.error()));
  // assign_coords returns a relabelled dataset, so it must be stored back into idata: as an
  // attribute in generation 0, as an item later.
  Result<Ref> relabelled = bridge::check(PyObject_Call(assign->get(), no_args->get(), keyword_dict->get()));
  if (!relabelled) return fail(std::move(relabelled.error()));
  if (generation == 0) {
    return bridge::check_status(PyObject_SetAttrString(idata, "posterior_predictive", relabelled->get()));
  }
  Result<Ref> key = bridge::to_python("posterior_predictive");
  if (!key) return fail(std::move(key.error()));
  return bridge::check_status(PyObject_SetItem(idata, key->get(), relabelled->get()));
}

namespace {

// Per post-warm-up transition: the step size and whether it diverged, as (chain, draw) arrays.
Result<std::pair<Ref, Ref>> sampler_stat_arrays(const ModelFit& fit) {
  const zorvik_core::sampler::SampleResult& posterior = *fit.posterior();
  const std::size_t chains = fit.num_chains();
  const std::size_t draws = fit.num_draws();
  // Telemetry holds one transition list per chain, warm-up included; the chain counts must agree
  // before chain c is indexed below.
  if (posterior.transitions.size() != chains) {
    return fail(bridge::value_error("Sampler telemetry has " + std::to_string(posterior.transitions.size()) +
                                    " chains, but posterior samples have " + std::to_string(chains) + " chains"));
  }
  // Row-major (chain, draw) buffers: chain c, draw d is entry c * draws + d, so with 1000 draws
  // chain 1, draw 2 is entry 1002.
  std::vector<double> step_size(chains * draws, 0.0);
  std::vector<unsigned char> diverging(chains * draws, 0);
  for (std::size_t c = 0; c < chains; ++c) {
    std::size_t kept = 0;
    // Counting first means the fill loop below never writes past chain c's row, and a chain with
    // too few kept transitions is reported instead of left partly zero.
    for (const auto& t : posterior.transitions[c]) kept += t.is_warmup ? 0 : 1;
    if (kept != draws) {
      return fail(bridge::value_error("Sampler telemetry for chain " + std::to_string(c) + " has " +
                                      std::to_string(kept) + " posterior transitions, expected " +
                                      std::to_string(draws)));
    }
    // d counts only post-warm-up transitions, so warm-up entries anywhere in the list leave no
    // gaps.
    std::size_t d = 0;
    for (const auto& t : posterior.transitions[c]) {
      if (t.is_warmup) continue;
      step_size[c * draws + d] = t.step_size;
      diverging[c * draws + d] = t.divergent ? 1 : 0;
      ++d;
    }
  }
  const std::size_t shape[] = {chains, draws};
  Result<Ref> steps = bridge::array_from_vector(std::move(step_size), shape);
  if (!steps) return fail(std::move(steps.error()));
  Result<Ref> divergent = bridge::array_filled<bool>(shape, [&](std::span<bool> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = diverging[i] != 0;
  });
  if (!divergent) return fail(std::move(divergent.error()));
  return std::pair{std::move(*steps), std::move(*divergent)};
}

// likelihood name -> a copy of the training observations it observes.
Result<Ref> observed_data(const ModelFit& fit) {
  // The graph is a local value, and the observation vectors read below are references into it.
  const zorvik_core::graph::Graph graph = fit.graph();
  const std::vector<zorvik_core::graph::ObservationHead> heads = graph.observation_heads();
  const std::vector<std::string>& names = fit.model().likelihood_names;
  DictFiller out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names are paired with observation heads by position; a missing head or a slot past the
    // stored observations fails the whole export rather than dropping one group.
    if (i >= heads.size()) {
      return fail(bridge::value_error("observation metadata for likelihood '" + names[i] + "' is unavailable"));
    }
    if (heads[i].slot >= graph.observations.size()) {
      return fail(bridge::value_error("observed payload for likelihood '" + names[i] + "' is unavailable"));
    }
    const std::vector<double>& observed = graph.observations[heads[i].slot];
    const std::size_t shape[] = {observed.size()};
    out.set(names[i], bridge::array_from_vector(observed, shape));
  }
  return std::move(out).done();
}

// likelihood name -> (chain, kept draw, observation) simulated values.
Result<Ref> predictive_group(const ModelFit& fit, zorvik_core::model::fit::PredictiveDraws draws, std::size_t kept) {
  const std::vector<std::string>& names = fit.model().likelihood_names;
  DictFiller out;
  // Names, value blocks and lengths are paired by index and the loop stops at the shortest, so a
  // likelihood without predictive values is left out rather than reported.
  for (std::size_t i = 0; i < names.size() && i < draws.values.size() && i < draws.lengths.size(); ++i) {
    // Each block is laid out as (chains, kept, observations): 4 chains, 250 kept draws and 30
    // observations make a 4 x 250 x 30 array of 30000 values.
    out.set(names[i], shaped_array(std::move(draws.values[i]), {fit.num_chains(), kept, draws.lengths[i]}));
  }
  return std::move(out).done();
}

Result<Ref> to_arviz(bridge::Shared<FitResult> self, Maybe<bool> include_ppc_arg,
                     std::optional<std::uint64_t> ppc_samples, Maybe<std::uint64_t> ppc_seed_arg,
                     Maybe<bool> include_log_likelihood_arg) {
  const bool include_ppc = include_ppc_arg.value_or(false);
  const std::uint64_t ppc_seed = ppc_seed_arg.value_or(42);
  const bool include_log_likelihood = include_log_likelihood_arg.value_or(true);
  // ArviZ is imported on every call, and a failed import returns before any fit data is read.
  Result<Ref> arviz = bridge::check(PyImport_ImportModule("arviz"));
  if (!arviz) return arviz;

  const ModelFit& fit = *self->fit;
  const bool has_likelihoods = !fit.model().likelihood_names.empty();
  // Sampler statistics are checked against the posterior before export_draws runs, so inconsistent
  // telemetry fails first.
  Result<std::pair<Ref, Ref>> stats = sampler_stat_arrays(fit);
  if (!stats) return fail(std::move(stats.error()));

  // With no likelihood there is nothing to evaluate or simulate, so both optional groups are
  // skipped whatever the arguments ask.
  const bool want_log_likelihood = include_log_likelihood && has_likelihoods;
  const bool want_predictive = include_ppc && has_likelihoods;
  // Only export_draws runs through without_lock; every Python object here is built after it
  // returns, from its result.
  auto computed = bridge::without_lock(
      [&] { return export_draws(fit, want_log_likelihood, want_predictive, ppc_samples, ppc_seed); });
  if (!computed) return fail(model_error(std::move(computed.error())));

  DictFiller groups;
  groups.set("posterior", samples_by_chain(*fit.display_posterior()));
  DictFiller sample_stats;
  sample_stats.set("step_size", std::move(stats->first)).set("diverging", std::move(stats->second));
  groups.set("sample_stats", std::move(sample_stats).done());
  if (has_likelihoods) {
    Result<Ref> observed = observed_data(fit);
    if (!observed) return observed;
    groups.set("observed_data", std::move(observed));
  }
  if (computed->log_likelihood) {
    Result<Ref> pointwise = log_likelihood_dict(fit, std::move(*computed->log_likelihood));
    if (!pointwise) return pointwise;
    groups.set("log_likelihood", std::move(pointwise));
  }
  std::vector<std::uint64_t> kept;
  if (computed->predictive) {
    // The second member holds the kept draw indices; their count is the draw axis length of the
    // predictive arrays.
    kept = std::move(computed->predictive->second);
    Result<Ref> predictive = predictive_group(fit, std::move(computed->predictive->first), kept.size());
    if (!predictive) return predictive;
    groups.set("posterior_predictive", std::move(predictive));
  }
  Result<Ref> group_dict = std::move(groups).done();
  if (!group_dict) return group_dict;

  // One generation value drives both the from_dict call and the relabelling, so both address the
  // container's groups the same way.
  Result<std::uint64_t> generation = arviz_api_generation(arviz->get());
  if (!generation) return fail(std::move(generation.error()));
  Result<Ref> idata = arviz_from_groups_versioned(arviz->get(), *generation, std::move(*group_dict));
  if (!idata) return idata;
  // When every draw is kept, no relabelling happens and the predictive group keeps the draw
  // coordinate from_dict gave it.
  if (computed->predictive && kept.size() < fit.num_draws()) {
    Status relabelled = assign_posterior_predictive_draw_coords(*generation, idata->get(), kept);
    if (!relabelled) return fail(std::move(relabelled.error()));
  }
  return idata;
}

}  // namespace

bridge::MethodEntry fit_to_arviz_method() {
  // The text up to the "--" line is the signature Python exposes for introspection; the rest is
  // the docstring.
  return bridge::method<&to_arviz>(
      "to_arviz",
      "to_arviz($self, include_ppc=False, ppc_samples=None, ppc_seed=42, include_log_likelihood=True)\n--\n\n"
      "Convert the fit to ArviZ's version-native inference container.\n\n"
      "Requires ArviZ (pip install arviz). Returns an arviz.InferenceData on ArviZ 0.x, or an\n"
      "xarray.DataTree on ArviZ 1.x, with the groups:\n"
      "  posterior            (n_chains x n_draws) arrays for every parameter\n"
      "  sample_stats         diverging (bool) and step_size per draw\n"
      "  observed_data        the fitted response vector of each likelihood\n"
      "  log_likelihood       (n_chains x n_draws x n_obs) pointwise values\n"
      "  posterior_predictive simulated observations (only with include_ppc=True)\n\n"
      "posterior_predictive is exported on the posterior's own (chain, draw, obs) axes: predictive draw\n"
      "(c, d) is the one generated from posterior draw (c, d), as LOO/PSIS and per-chain predictive\n"
      "diagnostics need. ppc_samples thins the draw axis rather than a flattened list of samples: the same\n"
      "ppc_samples // n_chains draw indices are kept in every chain, and the posterior_predictive group's\n"
      "draw coordinate records which posterior draws they were, so that\n"
      "idata.posterior.sel(draw=idata.posterior_predictive.draw) recovers the matching parameters.\n\n"
      "Examples:\n"
      "    idata = fit.to_arviz()\n"
      "    az.plot_trace(idata)\n"
      "    az.plot_pair(idata, divergences=True)\n"
      "    idata = fit.to_arviz(include_ppc=True)\n"
      "    az.plot_ppc(idata)");
}

}  // namespace zorvik_py
