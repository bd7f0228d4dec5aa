/*
 * Turns prior kinds and likelihood families into names by indexing tables with the enum value, and
 * reads the declared name from whichever alternative a prior or display entry holds. It also
 * strips a model to its structure: structure_definition copies the five structural fields without
 * vectors or matrices, and into_model pairs that copy with a structure-only graph.
 */
#include "core/model/spec.hpp"

#include <array>

namespace zorvik_core::model::spec {

namespace {

// Indexed by the value of PriorSpec::Kind, so the order here must follow the enum.
constexpr std::array<std::string_view, PriorSpec::kind_count> prior_names = {
    "Normal", "HalfNormal", "Exponential", "LogNormal", "StudentT", "Uniform",
    "Bernoulli", "Poisson", "Gamma", "Beta", "VectorNormal"};

constexpr std::array<std::string_view, likelihood_family_count> family_names = {
    "Normal", "BernoulliLogit", "PoissonLog", "ExponentialLog", "LogNormal", "NegativeBinomialLog"};

}  // namespace

std::string_view prior_kind_name(PriorSpec::Kind kind) { return prior_names[static_cast<std::size_t>(kind)]; }

std::string_view likelihood_family_name(LikelihoodFamily family) {
  return family_names[static_cast<std::size_t>(family)];
}

const std::string& PriorSpec::name() const {
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, value);
}

const std::string& DisplayParamSpec::name() const {
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, value);
}

ModelSpec ModelSpec::structure_definition() const {
  ModelSpec copy;
  copy.dimensions = dimensions;
  copy.potentials = potentials;
  copy.deterministics = deterministics;
  copy.priors = priors;
  copy.likelihoods = likelihoods;
  return copy;
}

// Taken by value so the names and the display list can be moved out; matrix_products and the full
// graph end with the parameter.
GraphModelParts CompiledDefinition::into_model(CompiledDefinition definition, const ModelSpec& spec) {
  GraphModelParts parts;
  parts.definition = spec.structure_definition();
  parts.likelihood_names = std::move(definition.likelihood_names);
  parts.display = std::move(definition.display);
  parts.graph = std::make_shared<const graph::Graph>(definition.graph.structure_only());
  return parts;
}

}  // namespace zorvik_core::model::spec
