// Checks a model specification must pass before or while it becomes a graph: numeric constants of priors and
// likelihoods, observation names, parameter references, the resolution of hyperparameters, and the two
// refusals that depend on what the caller means to do with a specification.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/model/param_ref.hpp"
#include "core/model/spec.hpp"

namespace zorvik_core::model::validate {

using spec::HyperParam;
using spec::LikelihoodSpec;
using spec::ModelError;
using spec::PriorSpec;

using Status = std::expected<void, ModelError>;
// Parameter name -> node carrying its value on the natural scale.
using ValueNodes = std::unordered_map<std::string, graph::NodeId>;
// Parameter name -> value.
using Values = std::unordered_map<std::string, double>;

// "{} must be finite".
Status validate_finite(std::string_view label, double x);
// "{} must be finite", then "{} must be > 0".
Status validate_positive_finite(std::string_view label, double x);

// The constants of every prior in declaration order, then every likelihood's constant scale.
Status validate_constants(const std::vector<PriorSpec>& priors, const std::vector<LikelihoodSpec>& likelihoods);

// A Const node holding the number, or the value node of the named earlier parameter.
std::expected<graph::NodeId, ModelError> resolve_hyper(const HyperParam& hyper, graph::Graph& graph,
                                                       const ValueNodes& value_nodes);
// The number, or the value stored under the named parameter.
std::expected<double, ModelError> resolve_hyper_value(const HyperParam& hyper, const Values& values,
                                                      std::string_view context);

// The Reference kind of ModelError with the error's text.
ModelError param_error(param_ref::ParamRefError error);

// (label, name) of every hyperparameter of one prior that names a parameter.
std::vector<std::pair<std::string_view, std::string>> prior_hyper_refs(const PriorSpec& prior);

// Declared names and every reference made by priors and likelihoods, in check order.
std::pair<std::vector<std::string>, std::vector<param_ref::ParamReference>> model_reference_set(
    const std::vector<PriorSpec>& priors, const std::vector<LikelihoodSpec>& likelihoods);

// Observation names, then parameter references.
Status validate_model_references(const std::vector<PriorSpec>& priors,
                                 const std::vector<LikelihoodSpec>& likelihoods);

Status reject_potentials_for_prior_predictive(const spec::NamedExprs& potentials);
Status reject_discrete_priors_for_gradient_sampling(const std::vector<PriorSpec>& priors);

// Names joined by ", " after sorting in ascending byte order.
std::string sorted_names(std::vector<std::string> names);

}  // namespace zorvik_core::model::validate
