/*
 * Turns the keyword arguments of the sampling entry points into checked SamplerOptions and
 * implements the two module functions. `sample` checks settings first, then model rules and data,
 * then compiles the model, binds its data, builds a GraphModel and hands off to sample_bound,
 * which runs the engine interruptibly. `sample_prior_predictive` refuses potentials, compiles the
 * model and simulates from the priors with a seeded ChaCha8 generator while the lock is released.
 * It then gathers parameters, observations and deterministics into one dict. Each FunctionDef is
 * created on first request and reused afterwards.
 */
#include "python_bindings/modelling/sampling.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "core/graph/data.hpp"
#include "core/sampling/mass_matrix.hpp"
#include "core/model/compile.hpp"
#include "core/model/native.hpp"
#include "core/model/validate.hpp"
#include "core/sampling/prior_predictive.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "python_bindings/modelling/builder.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/fit_result.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/modelling/prediction_binding.hpp"

namespace zorvik_py {

using bridge::Dict;
using bridge::fail;
using bridge::Maybe;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;
using bridge::Status;
namespace smp = zorvik_core::sampler;
namespace validate = zorvik_core::model::validate;

// The checks run in a fixed order and only the first failure is reported. The metric is parsed
// before any number is checked, so a bad metric wins over a bad chain count.
Result<SamplerOptions> SamplerOptions::batch(const RawSamplerSettings& raw) {
  auto refuse = [](std::string text) { return fail(bridge::value_error(std::move(text))); };
  auto metric = zorvik_core::mass_matrix::parse_metric_kind(raw.metric);
  if (!metric) return refuse(std::move(metric.error()));
  if (raw.chains < 1) return refuse("chains must be >= 1");
  if (raw.draws < 1) return refuse("draws must be >= 1");
  if (raw.warmup < 1) return refuse("warmup must be >= 1");
  // IEEE comparison: -0.0 passes.
  if (!std::isfinite(raw.step_size) || raw.step_size < 0.0) {
    return refuse("step_size must be finite and >= 0 (0 enables adaptation)");
  }
  // The interval is open: 0.8 passes, while 0.0, 1.0 and NaN are refused.
  if (!std::isfinite(raw.target_accept) || raw.target_accept <= 0.0 || raw.target_accept >= 1.0) {
    return refuse("target_accept must be finite and strictly between 0 and 1");
  }
  if (raw.max_tree_depth < 1 || raw.max_tree_depth > 63) return refuse("max_tree_depth must be between 1 and 63");
  if (raw.num_leapfrog_steps < 1) return refuse("num_leapfrog_steps must be >= 1");
  if (raw.num_leapfrog_steps > smp::max_leapfrog_steps) return refuse(smp::leapfrog_steps_refusal());
  bool hmc = false;
  // Only these four exact spellings are accepted, so "Nuts" or "Hmc" is refused.
  if (raw.sampler == "hmc" || raw.sampler == "HMC") {
    hmc = true;
  } else if (raw.sampler != "nuts" && raw.sampler != "NUTS") {
    return refuse("Unknown sampler '" + std::string(raw.sampler) + "'. Use 'nuts' or 'hmc'.");
  }
  return SamplerOptions{raw.chains,         raw.draws, raw.warmup, raw.step_size, raw.target_accept,
                        raw.num_leapfrog_steps, raw.max_tree_depth, raw.seed, *metric, hmc, raw.show_progress};
}

Result<SamplerOptions> sampler_options_from_arguments(
    const SamplerDefaults& defaults, const Maybe<std::string>& sampler, const Maybe<std::string>& metric,
    const Maybe<std::uint64_t>& chains, const Maybe<std::uint64_t>& draws, const Maybe<std::uint64_t>& warmup,
    const Maybe<std::uint64_t>& seed, const Maybe<double>& step_size, const Maybe<double>& target_accept,
    const Maybe<std::uint64_t>& max_tree_depth, const Maybe<std::uint64_t>& num_leapfrog_steps,
    const Maybe<bool>& show_progress) {
  // The strings are kept in locals because RawSamplerSettings holds string_views into them, and
  // those views must stay valid through the batch call.
  const std::string sampler_text = sampler.value_or("nuts");
  const std::string metric_text = metric.value_or("auto");
  // Chains, draws, warm-up and tree depth come from the entry point's defaults. For example, with
  // single_run_defaults they are 4, 1000, 500 and 10. The rest are fixed: seed 42, step size 0,
  // target 0.8 and 15 leapfrog steps, with progress on.
  return SamplerOptions::batch(RawSamplerSettings{
      sampler_text, metric_text, chains.value_or(defaults.chains), draws.value_or(defaults.draws),
      warmup.value_or(defaults.warmup), seed.value_or(42), step_size.value_or(0.0), target_accept.value_or(0.8),
      max_tree_depth.value_or(defaults.max_tree_depth), num_leapfrog_steps.value_or(15),
      show_progress.value_or(true)});
}

smp::SamplerConfig SamplerOptions::config(std::uint64_t threads) const {
  smp::SamplerConfig c;
  c.chains = chains;
  c.draws = draws;
  c.warmup = warmup;
  c.step_size = step_size;
  c.target_accept = target_accept;
  c.num_leapfrog_steps = num_leapfrog_steps;
  c.max_tree_depth = max_tree_depth;
  c.seed = seed;
  c.threads = threads;
  c.metric = metric;
  // The hmc flag alone chooses the sampler kind; every other field is copied unchanged.
  c.sampler = hmc ? smp::SamplerKind::Hmc : smp::SamplerKind::Nuts;
  c.show_progress = show_progress;
  return c;
}

Result<FitResult> sample_bound(const zorvik_core::model::native::GraphModel& model,
                               zorvik_core::data::DataBinding binding, const smp::SamplerConfig& config,
                               std::optional<smp::InitList> init) {
  // Two failures are possible. The interruptible wrapper's own error is returned as it is, while
  // an engine failure inside the fit is converted with model_error.
  auto run = bridge::interruptible([&] { return model.sample(std::move(binding), config, std::move(init)); });
  if (!run) return fail(std::move(run.error()));
  auto& fit = *run;
  if (!fit) return fail(model_error(std::move(fit.error())));
  // The fit is stored behind a shared pointer to const, so prediction methods and other result
  // objects can read the same fit.
  return FitResult{std::make_shared<const zorvik_core::model::fit::ModelFit>(std::move(*fit))};
}

namespace {

Status model_checked(validate::Status status) {
  if (!status) return fail(model_error(std::move(status.error())));
  return {};
}

// `data` is converted in its place in the signature, so a non-dict is reported before a later argument's error.
Result<FitResult> sample(Shared<ModelSpecObject> model_spec, std::optional<Dict> data, Maybe<std::uint64_t> chains,
                         Maybe<std::uint64_t> draws, Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> seed,
                         Maybe<std::uint64_t> threads, Maybe<double> step_size, Maybe<double> target_accept,
                         Maybe<std::string> sampler, Maybe<std::uint64_t> max_tree_depth,
                         Maybe<std::uint64_t> num_leapfrog_steps, Maybe<bool> show_progress,
                         std::optional<smp::InitList> init, Maybe<std::string> metric) {
  // Settings are checked before the model and data, so a bad argument is reported without
  // compiling anything.
  Result<SamplerOptions> options =
      sampler_options_from_arguments(single_run_defaults, sampler, metric, chains, draws, warmup, seed,
                                     step_size, target_accept, max_tree_depth, num_leapfrog_steps, show_progress);
  if (!options) return fail(std::move(options.error()));

  const std::shared_ptr<const spec::ModelSpec> model = model_spec->spec;
  // Gradient samplers cannot handle discrete priors, so such a model is refused before its data is
  // merged.
  Status continuous = model_checked(validate::reject_discrete_priors_for_gradient_sampling(model->priors));
  if (!continuous) return fail(std::move(continuous.error()));
  Result<DataMaps> merged = data_with(*model, std::move(data));
  if (!merged) return fail(std::move(merged.error()));
  // An empty data set is refused only when the model has likelihoods; a model without likelihoods
  // samples with no data.
  if (merged->vectors.empty() && merged->matrices.empty() && !model->likelihoods.empty()) {
    return fail(bridge::value_error(
        "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...)."));
  }
  Result<spec::CompiledDefinition> compiled = compile_python_model(*model, merged->vectors, merged->matrices);
  if (!compiled) return fail(std::move(compiled.error()));
  auto binding = zorvik_core::data::DataBinding::from_graph(compiled->graph);
  // A binding failure is raised as a ValueError with the binding's message.
  if (!binding) return fail(bridge::value_error(binding.error().message()));
  const auto graph_model = zorvik_core::model::native::GraphModel::from_parts(
      spec::CompiledDefinition::into_model(std::move(*compiled), *model));

  // A missing threads argument becomes 0.
  return sample_bound(graph_model, std::move(*binding), options->config(threads.value_or(0)), std::move(init));
}

// A flat sample-major list as a (n_samples, width) array, or 1-D when the entry is a scalar per sample. A
// count that does not fill the shape is refused with the same shape error as the fit's predictions.
Result<Ref> per_sample_array(std::vector<double> values, std::uint64_t n_samples, std::uint64_t width,
                             bool one_dimensional) {
  // In the 1-D case the shape is the values' own count, so it cannot fail and n_samples and width
  // are ignored.
  if (one_dimensional) {
    const std::size_t shape[] = {values.size()};
    return bridge::array_from_vector(std::move(values), shape);
  }
  return shaped_array(std::move(values), {n_samples, width});
}

Result<Ref> sample_prior_predictive(Shared<ModelSpecObject> model_spec, std::optional<Dict> data,
                                    Maybe<std::uint64_t> n_samples_arg, Maybe<std::uint64_t> seed_arg) {
  // Defaults are 500 samples and seed 42; zero samples is refused before any compilation.
  const std::uint64_t n_samples = n_samples_arg.value_or(500);
  const std::uint64_t seed = seed_arg.value_or(42);
  if (n_samples == 0) return fail(bridge::value_error("n_samples must be >= 1"));

  const std::shared_ptr<const spec::ModelSpec> model = model_spec->spec;
  Status no_potentials = model_checked(validate::reject_potentials_for_prior_predictive(model->potentials));
  if (!no_potentials) return fail(std::move(no_potentials.error()));
  Result<DataMaps> merged = data_with(*model, std::move(data));
  if (!merged) return fail(std::move(merged.error()));
  Result<spec::CompiledDefinition> compiled = compile_python_model(*model, merged->vectors, merged->matrices);
  if (!compiled) return fail(std::move(compiled.error()));
  const std::vector<zorvik_core::graph::ObservationHead> heads = compiled->graph.observation_heads();

  // The generator is seeded from the user's seed combined with a fixed tag, so the same seed
  // reproduces the same draws.
  auto simulated = bridge::without_lock([&] {
    zorvik_platform::random::ChaCha8 rng(
        zorvik_platform::random::stream_seed(seed, zorvik_platform::random::kTagPriorGn));
    return zorvik_core::prior_sampling::prior_predictive(compiled->graph, model->priors, compiled->display,
                                                         compiled->matrix_products, n_samples, rng);
  });
  if (!simulated) return fail(model_error(std::move(simulated.error())));

  DictFiller out;
  // Parameters are always 1-D arrays of per-sample draws; the loop stops at the shorter of the
  // display list and the results.
  for (std::size_t i = 0; i < compiled->display.size() && i < simulated->parameters.size(); ++i) {
    out.set(compiled->display[i].name(),
            per_sample_array(std::move(simulated->parameters[i]), n_samples, 1, true));
  }
  for (std::size_t i = 0; i < compiled->likelihood_names.size() && i < simulated->observations.size(); ++i) {
    // The width comes from the compiled observation head when one exists for this index, otherwise
    // from the simulated length. For example, a head of length 30 with 500 samples needs 15000
    // values.
    const std::uint64_t m = i < heads.size() ? heads[i].len : simulated->observation_lengths[i];
    out.set(compiled->likelihood_names[i], per_sample_array(std::move(simulated->observations[i]), n_samples, m, false));
  }
  for (std::size_t i = 0; i < compiled->graph.outputs.size() && i < simulated->deterministics.size(); ++i) {
    // k == 0 marks a scalar deterministic, giving a (n_samples,) array; otherwise the array is
    // (n_samples, k).
    const std::uint64_t k = simulated->deterministic_lengths[i];
    out.set(compiled->graph.outputs[i].first,
            per_sample_array(std::move(simulated->deterministics[i]), n_samples, k, k == 0));
  }
  return std::move(out).done();
}

}  // namespace

const bridge::FunctionDef& sample_function() {
  // The definition is built on the first call and kept in a function-local static. The "--" line
  // after the signature is CPython's text-signature marker.
  static const bridge::FunctionDef* def = bridge::function<&sample>(
      "sample(model_spec, data=None, chains=4, draws=1000, warmup=500, seed=42, threads=0, step_size=0.0, "
      "target_accept=0.8, sampler=\"nuts\", max_tree_depth=10, num_leapfrog_steps=15, show_progress=True, "
      "init=None, metric=\"auto\")\n--\n\n");
  return *def;
}

const bridge::FunctionDef& sample_prior_predictive_function() {
  // Built once, the same way as sample_function, with the signature line followed by the
  // docstring.
  static const bridge::FunctionDef* def = bridge::function<&sample_prior_predictive>(
      "sample_prior_predictive(model_spec, data=None, n_samples=500, seed=42)\n--\n\n"
      "Draw parameters from their priors with their exact distributions and run the model forward to simulate\n"
      "observations, to check the priors before fitting. A likelihood is not required: without one the result\n"
      "holds the parameters and deterministics only. Potentials are refused, because a custom density term has\n"
      "no random generator.\n\n"
      "model_spec: a ModelSpec from build(). data: a data dict as for sample(), supplying the predictor\n"
      "columns. n_samples: the number of draws. seed: the seed of the generator.\n\n"
      "Returns a dict: parameter keys map to 1-D arrays of n_samples draws, likelihood keys to (n_samples,\n"
      "n_obs) arrays, deterministic keys to (n_samples,) or (n_samples, k) arrays.");
  return *def;
}

}  // namespace zorvik_py
