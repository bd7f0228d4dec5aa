// Small builders for model specifications in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/compile.hpp"
#include "core/model/spec.hpp"

namespace model_test {

using namespace zorvik_core::model::spec;
using zorvik_core::LikelihoodFamily;
using zorvik_core::graph::ElementwiseOp;

// C wraps a fixed number. P names another parameter, and that name is only checked later by
// reference validation.
inline HyperParam C(double x) { return HyperParam::constant(x); }
inline HyperParam P(std::string name) { return HyperParam::param(std::move(name)); }

// Each builder moves its arguments into the matching prior struct, in the struct's field order,
// and it converts to PriorSpec. Swapping two arguments builds a different prior without any error.
inline PriorSpec normal(std::string name, HyperParam mu, HyperParam sigma) {
  return prior::Normal{std::move(name), std::move(mu), std::move(sigma)};
}
inline PriorSpec half_normal(std::string name, HyperParam sigma) {
  return prior::HalfNormal{std::move(name), std::move(sigma)};
}
inline PriorSpec exponential(std::string name, HyperParam rate) {
  return prior::Exponential{std::move(name), std::move(rate)};
}
inline PriorSpec log_normal(std::string name, HyperParam mu, HyperParam sigma) {
  return prior::LogNormal{std::move(name), std::move(mu), std::move(sigma)};
}
// These priors take plain doubles rather than HyperParam, so their constants can never refer to
// another parameter.
inline PriorSpec student_t(std::string name, double nu, double mu, double sigma) {
  return prior::StudentT{std::move(name), nu, mu, sigma};
}
inline PriorSpec uniform(std::string name, double lower, double upper) {
  return prior::Uniform{std::move(name), lower, upper};
}
inline PriorSpec bernoulli(std::string name, double p) { return prior::Bernoulli{std::move(name), p}; }
inline PriorSpec poisson(std::string name, double lam) { return prior::Poisson{std::move(name), lam}; }
inline PriorSpec gamma(std::string name, double a, double b) { return prior::Gamma{std::move(name), a, b}; }
inline PriorSpec beta(std::string name, double a, double b) { return prior::Beta{std::move(name), a, b}; }
// The length is 64-bit so tests can pass values such as 1 << 50 to reach size limits.
inline PriorSpec vector_normal(std::string name, std::uint64_t n, double mu, double sigma) {
  return prior::VectorNormal{std::move(name), n, mu, sigma};
}

// Pass std::nullopt as sigma for families that have no scale, as the PoissonLog tests do.
// observed_key names the data vector used as the observations.
inline LikelihoodSpec likelihood(LikelihoodFamily family, std::string name, MuExpr mu,
                                 std::optional<SigmaSpec> sigma, std::string observed_key) {
  return LikelihoodSpec{family, std::move(name), std::move(mu), std::move(sigma), std::move(observed_key)};
}

inline MuExpr param(std::string n) { return MuExpr::param(std::move(n)); }
inline MuExpr data(std::string k) { return MuExpr::data(std::move(k)); }
inline MuExpr constant(double x) { return MuExpr::constant(x); }
inline MuExpr ptd(std::string p, std::string k) { return MuExpr::param_times_data(std::move(p), std::move(k)); }
inline MuExpr add(MuExpr a, MuExpr b) { return MuExpr::add(std::move(a), std::move(b)); }

// A left-leaning chain Add(Add(...Add(Const 0, Const 1)..., Const 1), Const 1) of the given number of Add nodes.
inline MuExpr deep_chain(std::uint64_t adds, MuExpr leaf = MuExpr::constant(0.0)) {
  MuExpr e = std::move(leaf);
  for (std::uint64_t i = 0; i < adds; ++i) e = MuExpr::add(std::move(e), MuExpr::constant(1.0));
  return e;
}

// The message of a failed compile, or "ok".
inline std::string compile_message(const ModelSpec& spec) {
  // This compiles against the spec's own carried data, so a spec without data fails here instead
  // of getting template placeholders.
  auto r = zorvik_core::model::compile::compile(spec, spec.vectors, spec.matrices);
  return r ? std::string("ok") : r.error().message();
}

}  // namespace model_test
