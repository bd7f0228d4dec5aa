// Writing a fit as its JSON artifact, and restoring a fit from one with full validation.
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/model/fit.hpp"
#include "core/model/spec_json.hpp"
#include "core/model/validate.hpp"
#include "platform/json/writer.hpp"

namespace zorvik_core::model::fit {

namespace fa = fit_artifact;

namespace {

bool all_finite(const sampler::Draws& draws) {
  for (const auto& chain : draws) {
    for (const double x : chain.values()) {
      if (!std::isfinite(x)) return false;
    }
  }
  return true;
}

// Levels of the fit text above an expression of the embedded model: the artifact, its model, the
// definition, the definition's list, then the likelihood object or the [name, expression] pair.
constexpr std::uint64_t levels_above_expression = 5;

// The refusal of a model whose expressions the saved text could not hold: the reader of the artifact stops
// at 127 levels, and each term added with `+` nests an expression one level deeper (two JSON levels), so a
// sum of about sixty terms written one by one already reaches it. Nothing was read, so the text carries no
// reader's prefix; it names the expression and the way to write the same model shallowly.
std::optional<ModelError> too_deep_to_save(const spec::ModelSpec& definition) {
  std::uint64_t deepest = 0;
  std::string owner;
  const auto consider = [&](const spec::MuExpr& e, std::string_view kind, const std::string& name) {
    const std::uint64_t depth = levels_above_expression + spec::expr_json_depth(e);
    if (depth <= deepest) return;
    deepest = depth;
    owner = std::string(kind) + " '" + name + "'";
  };
  for (const auto& lik : definition.likelihoods) consider(lik.mu_expr, "the mean expression of likelihood", lik.name);
  for (const auto& [name, e] : definition.potentials) consider(e, "potential", name);
  for (const auto& [name, e] : definition.deterministics) consider(e, "deterministic", name);
  if (deepest <= fa::fit_artifact_max_depth) return std::nullopt;
  return ModelError::invalid(
      "cannot save the fit: " + owner + " would nest " + std::to_string(deepest) +
      " levels of arrays and objects in the saved text, above the limit of " +
      std::to_string(fa::fit_artifact_max_depth) +
      " that reading it back allows. Each term added with + nests the expression one level deeper, so a long "
      "sum of terms added one by one cannot be saved. For many predictors, put them in the columns of one data "
      "matrix and take a matrix-vector product instead: beta = vector_normal_prior('beta', k) and beta @ 'X' "
      "keep the expression shallow at any number of predictors.");
}

}  // namespace

std::expected<std::string, ModelError> ModelFit::to_json() const {
  const SampleResult& result = *posterior_;
  if (!all_finite(result.samples) || (result.unconstrained_samples && !all_finite(*result.unconstrained_samples))) {
    return std::unexpected(fa::invalid("posterior positions must be finite"));
  }
  // Before the posterior is copied into the artifact record.
  if (auto refusal = too_deep_to_save(model_.definition)) return std::unexpected(std::move(*refusal));
  fa::Artifact artifact;
  auto& p = artifact.posterior;
  p.coordinate_space = std::string(fa::constrained_coordinate_space);
  p.param_names = result.param_names;
  p.samples = sampler::draws_to_rows(result.samples);
  if (result.unconstrained_samples) p.unconstrained_samples = sampler::draws_to_rows(*result.unconstrained_samples);
  p.accept_rates = result.accept_rates;
  p.step_sizes = result.step_sizes;
  p.divergences = result.divergences;
  p.transitions.reserve(result.transitions.size());
  for (const auto& chain : result.transitions) {
    auto& out = p.transitions.emplace_back();
    out.reserve(chain.size());
    for (const auto& t : chain) out.push_back(fa::Transition::from_core(t));
  }
  // The reader refuses a posterior without draws and telemetry it cannot trust (rates outside [0, 1],
  // non-positive step sizes, warm-up flags or divergence counts that disagree with the draws); such a fit is
  // refused here with the reader's own message rather than written as if it could be restored.
  const std::uint64_t chains = p.samples.size();
  const std::uint64_t draws = chains > 0 ? p.samples[0].size() : 0;
  if (chains == 0 || draws == 0 || model_.graph->dim == 0) {
    return std::unexpected(fa::invalid("posterior must contain chains, draws, and parameters"));
  }
  for (const auto& chain : p.samples) {
    if (chain.size() != draws) return std::unexpected(fa::invalid("posterior draw counts differ between chains"));
  }
  if (auto r = fa::validate_telemetry(p, chains, draws); !r) return std::unexpected(std::move(r.error()));

  artifact.format = std::string(fa::fit_artifact_format);
  artifact.model = model_.artifact();
  auto training_data = training();
  if (!training_data) return std::unexpected(std::move(training_data.error()));
  artifact.training = std::move(*training_data);
  artifact.version = fa::fit_artifact_version;

  zorvik_platform::json::Writer w(128);
  if (auto r = fa::write_artifact(w, artifact); !r) return std::unexpected(fa::invalid(r.error().message()));
  if (w.wrote_nonfinite()) {
    return std::unexpected(fa::invalid("cannot write a non-finite number: it would be written as null and refused when read back"));
  }
  if (w.max_depth() > fa::fit_artifact_max_depth) {
    return std::unexpected(ModelError::invalid("cannot save the fit: the text would nest " +
                                               std::to_string(w.max_depth()) +
                                               " levels of arrays and objects, above the reader's limit of " +
                                               std::to_string(fa::fit_artifact_max_depth)));
  }
  return std::move(w).take();
}

std::expected<ModelFit, ModelError> ModelFit::from_json(std::string_view text) {
  auto read = fa::artifact_from_json(text);
  if (!read) return std::unexpected(std::move(read.error()));
  fa::Artifact& artifact = *read;
  if (artifact.format != fa::fit_artifact_format || (artifact.version != 1 && artifact.version != 2)) {
    return std::unexpected(fa::invalid("unsupported format/version"));
  }
  if (artifact.version == 1 && artifact.posterior.unconstrained_samples) {
    return std::unexpected(fa::invalid("version 1 does not support unconstrained posterior positions"));
  }
  // Before anything is compiled: the model may declare no more coordinates than the posterior stores.
  if (auto r = native::validate_parameter_limit(artifact.model, artifact.posterior.param_names.size()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto model = GraphModel::from_artifact(std::move(artifact.model));
  if (!model) return std::unexpected(std::move(model.error()));
  if (auto r = validate::reject_discrete_priors_for_gradient_sampling(model->definition.priors); !r) {
    return std::unexpected(std::move(r.error()));
  }

  data::DataInputs inputs;
  for (auto& [key, values] : artifact.training.vectors) {
    inputs.vectors.insert_or_assign(key, std::make_shared<const std::vector<double>>(std::move(values)));
  }
  for (auto& [key, m] : artifact.training.matrices) {
    inputs.matrices.insert_or_assign(
        key, data::MatrixBinding{std::make_shared<const std::vector<double>>(std::move(m.values)), m.rows, m.cols});
  }
  auto binding = data::DataBinding::bind(model->graph->schema, std::move(inputs), "restored", true, true);
  if (!binding) return std::unexpected(ModelError::invalid(binding.error().message()));
  if (auto r = binding->validate_for(*model->graph); !r) return std::unexpected(fa::invalid(r.error().message()));
  const graph::Graph bound = model->graph->with_binding(*binding);
  if (auto r = bound.validate_shapes(); !r) return std::unexpected(fa::invalid(r.error().message));

  auto result = fa::validate_posterior(std::move(artifact.posterior), bound, artifact.version);
  if (!result) return std::unexpected(std::move(result.error()));
  auto fit = from_shared(std::move(*model), std::move(*binding), std::make_shared<const SampleResult>(std::move(*result)));
  if (!fit) return std::unexpected(std::move(fit.error()));
  if (!all_finite(fit->display_posterior()->samples)) {
    return std::unexpected(fa::invalid("nonfinite derived parameter draws"));
  }
  return std::move(*fit);
}

}  // namespace zorvik_core::model::fit
