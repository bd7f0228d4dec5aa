/*
 * Builds the placeholder data under which a specification compiles before real data is bound.
 * template_data_for_spec starts from copies of the specification's own vectors and matrices and
 * records each VectorNormal prior's length. It then passes every likelihood's mu expression, every
 * potential and every deterministic to template_visit, which only adds keys that are missing. A
 * last pass turns a [0.0] placeholder into [1.0] on keys observed by a LogNormal likelihood. The
 * first error from any walk is returned as it stands.
 */
#include "core/model/templates.hpp"

#include <vector>

#include "core/model/compile.hpp"

namespace zorvik_core::model::validate {

using spec::ModelError;
using spec::MuExpr;

// Walks the tree depth-first with an explicit stack instead of recursion, so a deeply nested
// expression cannot exhaust the call stack.
std::expected<void, ModelError> template_visit(const MuExpr& expr, spec::NamedVectors& vectors,
                                               spec::NamedMatrices& matrices, const VectorNormalLengths& lengths) {
  std::vector<const MuExpr*> stack{&expr};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case MuExpr::Kind::Data:
      case MuExpr::Kind::Gather:
      case MuExpr::Kind::ParamTimesData:
        // try_emplace leaves an existing vector untouched, so real data and any earlier
        // placeholder win; only a missing key gets [0.0].
        vectors.try_emplace(e->key(), std::vector<double>{0.0});
        break;
      case MuExpr::Kind::MatVec: {
        // A matrix already under the data key, whether the specification's own or one added
        // earlier in the walk, is kept and its width is not compared with the parameter's length.
        if (matrices.contains(e->data_key())) break;
        auto it = lengths.find(e->name());
        if (it == lengths.end()) {
          return std::unexpected(ModelError::invalid(
              "cannot compile matrix '" + e->data_key() + "' without bound data: declare '" + e->name() +
              "' with vector_normal_prior so its column count is structural"));
        }
        const std::uint64_t n = it->second;
        // The limit is checked before allocating; for example, a VectorNormal of length 3 yields a
        // 1 x 3 matrix of ones.
        if (n > compile::coordinate_limit) {
          return std::unexpected(ModelError::invalid(
              "placeholder matrix '" + e->data_key() + "' would hold " + std::to_string(n) +
              " values, above the safety limit of " + std::to_string(compile::coordinate_limit) +
              "; reduce the length of '" + e->name() + "'"));
        }
        matrices.emplace(e->data_key(), spec::NamedMatrix{std::vector<double>(n, 1.0), 1, n});
        break;
      }
      default:
        break;
    }
    // The left child is pushed last so it is popped first: left subtrees are visited before right
    // ones.
    if (e->right()) stack.push_back(e->right());
    if (e->left()) stack.push_back(e->left());
  }
  return {};
}

std::expected<TemplateData, ModelError> template_data_for_spec(const spec::ModelSpec& spec) {
  TemplateData data{spec.vectors, spec.matrices};
  auto& [vectors, matrices] = data;
  VectorNormalLengths lengths;
  for (const spec::PriorSpec& p : spec.priors) {
    // insert_or_assign lets a later prior with the same name replace the length of an earlier one.
    if (const auto* v = std::get_if<spec::prior::VectorNormal>(&p.value)) lengths.insert_or_assign(v->name, v->n);
  }
  auto visit = [&](const MuExpr& e) { return template_visit(e, vectors, matrices, lengths); };
  for (const spec::LikelihoodSpec& lik : spec.likelihoods) {
    if (auto s = visit(lik.mu_expr); !s) return std::unexpected(s.error());
    // Runs after the visit, so a key the expression already read as data keeps [0.0] here; the
    // final pass handles that case.
    vectors.try_emplace(lik.observed_key, std::vector<double>{1.0});
  }
  for (const auto& [name, e] : spec.potentials) {
    if (auto s = visit(e); !s) return std::unexpected(s.error());
  }
  for (const auto& [name, e] : spec.deterministics) {
    if (auto s = visit(e); !s) return std::unexpected(s.error());
  }
  // A key read as data and observed by a strictly positive family would get the data placeholder 0.0, which
  // that family refuses as an observation; 1.0 serves both uses (as a group index it needs two groups, which
  // real data satisfying both uses needs too).
  for (const spec::LikelihoodSpec& lik : spec.likelihoods) {
    // Tests spec.vectors rather than the working map, so only placeholders are changed and real
    // observations are never rewritten.
    if (lik.family != LikelihoodFamily::LogNormal || spec.vectors.contains(lik.observed_key)) continue;
    std::vector<double>& values = vectors[lik.observed_key];
    // Only the exact [0.0] placeholder is replaced; a [1.0] already set for an observed key stays
    // as it is.
    if (values == std::vector<double>{0.0}) values = {1.0};
  }
  return data;
}

}  // namespace zorvik_core::model::validate
