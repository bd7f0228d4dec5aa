/*
 * Implements the checks and lookups declared alongside, each returning at its first failure as a
 * ModelError. validate_constants runs check_prior over every prior variant, then checks constant
 * likelihood scales. validate_model_references checks observation names and then passes the
 * declared names and the references gathered by model_reference_set to param_ref. resolve_hyper
 * and resolve_hyper_value need a named hyperparameter's value to be recorded already, so callers
 * have to process priors in declaration order.
 */
#include "core/model/validate.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace zorvik_core::model::validate {

using namespace spec::prior;

namespace {

std::unexpected<ModelError> invalid(std::string message) {
  return std::unexpected(ModelError::invalid(std::move(message)));
}

// Only a constant can be checked here; a hyperparameter that names a parameter has no value yet
// and passes.
Status check_hyper_scale(const HyperParam& h) {
  if (const auto* c = h.as_const()) return validate_positive_finite("prior scale/rate", c->value);
  return {};
}

Status check_prior(const PriorSpec& prior) {
  return std::visit(
      [](const auto& p) -> Status {
        using T = std::decay_t<decltype(p)>;
        // These three share a sigma hyperparameter; their mu is not checked, since any finite or
        // named location is accepted here.
        if constexpr (std::is_same_v<T, Normal> || std::is_same_v<T, LogNormal> ||
                      std::is_same_v<T, HalfNormal>) {
          return check_hyper_scale(p.sigma);
        } else if constexpr (std::is_same_v<T, Exponential>) {
          return check_hyper_scale(p.rate);
        } else if constexpr (std::is_same_v<T, StudentT>) {
          // nu is checked before sigma, so when both are bad the message names nu.
          if (auto s = validate_positive_finite("nu", p.nu); !s) return s;
          return validate_positive_finite("sigma", p.sigma);
        } else if constexpr (std::is_same_v<T, Uniform>) {
          // >= refuses equal bounds. A NaN bound makes the comparison false, but the width check
          // then refuses the NaN width; bounds of -1e308 and 1e308 pass this line but overflow to
          // an infinite width and are refused.
          if (p.lower >= p.upper) return invalid("uniform bounds must be increasing");
          return validate_positive_finite("uniform width", p.upper - p.lower);
        } else if constexpr (std::is_same_v<T, Bernoulli>) {
          // The negated form makes a NaN probability fail, which p < 0 || p > 1 would let through.
          if (!(p.p >= 0.0 && p.p <= 1.0)) return invalid("Bernoulli probability must be in [0,1]");
          return {};
        } else if constexpr (std::is_same_v<T, Poisson>) {
          return validate_positive_finite("Poisson rate", p.lam);
        } else if constexpr (std::is_same_v<T, Gamma> || std::is_same_v<T, Beta>) {
          if (auto s = validate_positive_finite("alpha", p.alpha); !s) return s;
          return validate_positive_finite("beta", p.beta);
        } else {
          // A prior kind added to the variant without its own branch stops the build here instead
          // of going unchecked.
          static_assert(std::is_same_v<T, VectorNormal>);
          // Zero length is reported before sigma is checked.
          if (p.n == 0) return invalid("vector parameter length must be positive");
          return validate_positive_finite("sigma", p.sigma);
        }
      },
      prior.value);
}

}  // namespace

Status validate_finite(std::string_view label, double x) {
  if (!std::isfinite(x)) return invalid(std::string(label) + " must be finite");
  return {};
}

Status validate_positive_finite(std::string_view label, double x) {
  if (!std::isfinite(x)) return invalid(std::string(label) + " must be finite");
  // The negated form refuses zero and negatives; finiteness is tested first, so NaN gets the
  // "finite" message.
  if (!(x > 0.0)) return invalid(std::string(label) + " must be > 0");
  return {};
}

Status validate_constants(const std::vector<PriorSpec>& priors, const std::vector<LikelihoodSpec>& likelihoods) {
  for (const PriorSpec& prior : priors) {
    if (auto s = check_prior(prior); !s) return s;
  }
  for (const LikelihoodSpec& lik : likelihoods) {
    // A likelihood without a scale, or with a named scale parameter, is skipped.
    if (lik.sigma) {
      if (const auto* c = lik.sigma->as_const()) {
        if (auto s = validate_positive_finite("likelihood scale", c->value); !s) return s;
      }
    }
  }
  return {};
}

// Taken by value, so sorting leaves the caller's vector alone; {"b","a"} gives "a, b", and an
// empty vector gives "".
std::string sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

std::expected<graph::NodeId, ModelError> resolve_hyper(const HyperParam& hyper, graph::Graph& graph,
                                                       const ValueNodes& value_nodes) {
  // Each call adds a new Const node; equal constants are not shared between calls.
  if (const auto* c = hyper.as_const()) return graph.add_node(graph::op::Const{c->value});
  const std::string& name = hyper.as_param()->name;
  auto it = value_nodes.find(name);
  if (it == value_nodes.end()) {
    return std::unexpected(ModelError::reference("hyperparameter '" + name +
                                                 "' has no value node. Declare it before the prior that "
                                                 "references it."));
  }
  return it->second;
}

std::expected<double, ModelError> resolve_hyper_value(const HyperParam& hyper, const Values& values,
                                                      std::string_view context) {
  if (const auto* c = hyper.as_const()) return c->value;
  const std::string& name = hyper.as_param()->name;
  auto it = values.find(name);
  if (it == values.end()) {
    std::vector<std::string> available;
    available.reserve(values.size());
    // The unordered map iterates in no fixed order, so the names are sorted to keep the message
    // stable.
    for (const auto& [k, v] : values) available.push_back(k);
    return std::unexpected(ModelError::reference(
        "parameter '" + name + "' referenced by " + std::string(context) +
        " has no value yet. It must be declared before the parameter that depends on it. Available at this "
        "point: [" +
        sorted_names(std::move(available)) + "]"));
  }
  return it->second;
}

ModelError param_error(param_ref::ParamRefError error) { return ModelError::reference(error.message()); }

// Only Normal, LogNormal, HalfNormal and Exponential contribute; every other prior kind yields an
// empty list, and constant hyperparameters add nothing.
std::vector<std::pair<std::string_view, std::string>> prior_hyper_refs(const PriorSpec& prior) {
  std::vector<std::pair<std::string_view, std::string>> refs;
  auto add = [&](std::string_view label, const HyperParam& h) {
    if (const auto* p = h.as_param()) refs.emplace_back(label, p->name);
  };
  if (const auto* p = std::get_if<Normal>(&prior.value)) {
    add("mu", p->mu);
    add("sigma", p->sigma);
  } else if (const auto* p = std::get_if<LogNormal>(&prior.value)) {
    add("mu", p->mu);
    add("sigma", p->sigma);
  } else if (const auto* p = std::get_if<HalfNormal>(&prior.value)) {
    add("sigma", p->sigma);
  } else if (const auto* p = std::get_if<Exponential>(&prior.value)) {
    add("rate", p->rate);
  }
  return refs;
}

std::pair<std::vector<std::string>, std::vector<param_ref::ParamReference>> model_reference_set(
    const std::vector<PriorSpec>& priors, const std::vector<LikelihoodSpec>& likelihoods) {
  std::vector<std::string> declared;
  declared.reserve(priors.size());
  for (const PriorSpec& p : priors) declared.push_back(p.name());
  std::vector<param_ref::ParamReference> refs;
  // Prior references carry the index of their prior as the third field; likelihood references
  // below carry std::nullopt.
  for (std::uint64_t i = 0; i < priors.size(); ++i) {
    for (auto& [label, name] : prior_hyper_refs(priors[i])) {
      refs.push_back({std::move(name), "prior '" + priors[i].name() + "' hyperparameter " + std::string(label), i});
    }
  }
  for (const LikelihoodSpec& lik : likelihoods) {
    std::vector<std::string> names;
    spec::collect_expr_param_names(lik.mu_expr, names);
    const std::string context = "the linear predictor of likelihood '" + lik.name + "'";
    for (std::string& name : names) refs.push_back({std::move(name), context, std::nullopt});
    if (lik.sigma) {
      if (const auto* p = lik.sigma->as_param()) {
        refs.push_back({p->name, "the scale parameter of likelihood '" + lik.name + "'", std::nullopt});
      }
    }
  }
  return {std::move(declared), std::move(refs)};
}

Status validate_model_references(const std::vector<PriorSpec>& priors,
                                 const std::vector<LikelihoodSpec>& likelihoods) {
  std::unordered_set<std::string_view> prior_names;
  for (const PriorSpec& p : priors) prior_names.insert(p.name());
  std::unordered_set<std::string_view> seen;
  for (const LikelihoodSpec& lik : likelihoods) {
    // The sets hold string_views into the priors' and likelihoods' own strings, valid only during
    // this call. An empty name, a repeated name and a name shared with a prior all get the same
    // message.
    if (lik.name.empty() || !seen.insert(lik.name).second || prior_names.contains(lik.name)) {
      return invalid("observation name '" + lik.name + "' must be unique and distinct from parameter names");
    }
  }
  auto [declared, refs] = model_reference_set(priors, likelihoods);
  // param_ref reports a failure as an optional error; an empty optional means every reference
  // passed.
  if (auto err = param_ref::validate_param_references(declared, refs)) {
    return std::unexpected(param_error(std::move(*err)));
  }
  return {};
}

Status reject_potentials_for_prior_predictive(const spec::NamedExprs& potentials) {
  // Any potential at all refuses, whatever its expression.
  if (!potentials.empty()) {
    return invalid(
        "prior predictive simulation is not defined for models with potentials; custom density terms do not "
        "supply a prior random generator");
  }
  return {};
}

Status reject_discrete_priors_for_gradient_sampling(const std::vector<PriorSpec>& priors) {
  std::string names;
  bool any = false;
  for (const PriorSpec& p : priors) {
    // Names are joined in declaration order, not sorted: a Poisson z declared before a Bernoulli a
    // gives "z, a".
    if (p.kind() == PriorSpec::Kind::Bernoulli || p.kind() == PriorSpec::Kind::Poisson) {
      if (any) names += ", ";
      names += p.name();
      any = true;
    }
  }
  if (!any) return {};
  return invalid("Discrete prior parameter(s) [" + names +
                 "] cannot be sampled with HMC/NUTS. Bernoulli and Poisson priors are currently supported only "
                 "by sample_prior_predictive(); posterior inference requires continuous parameters or explicit "
                 "marginalisation.");
}

}  // namespace zorvik_core::model::validate
