/*
 * Turns a model spec and its named data into a computation graph, together with the names and
 * display entries that go with it. compile runs fixed steps: validation, then the parameter names
 * used in matrix products, then priors in spec order, then likelihoods, potentials and
 * deterministics, then name and shape checks. Priors fill two maps that every later step reads:
 * value_nodes (scalar name to its value node) and vector_params (vector name to its coordinate
 * span). Expressions are built from these maps, so each entry must exist before any expression
 * that reads it. Any failure returns a ModelError, and the partly built graph is dropped with the
 * result.
 */
#include "core/model/compile.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/graph/distributions.hpp"
#include "platform/arith/checked.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::model::compile {

using graph::Graph;
using graph::NodeId;
using graph::ParamTransform;
using spec::HyperParam;
using namespace spec::prior;
namespace op = graph::op;

namespace {

// std::unexpected converts to any std::expected with a ModelError error, so one helper serves
// Status and every node-returning function.
std::unexpected<ModelError> invalid(std::string message) {
  return std::unexpected(ModelError::invalid(std::move(message)));
}

// Refuses a parameter whose coordinates would take the model past the coordinate limit.
Status check_coordinate_count(const Graph& graph, std::uint64_t n, const std::string& name) {
  const std::string advice = "reduce the length of '" + name + "'";
  // An empty result from checked_add means graph.dim + n does not fit in 64 bits; that case is
  // reported on its own, before the limit test.
  const auto total = zorvik_platform::arith::checked_add(graph.dim, n);
  if (!total) {
    return invalid("the model's parameter vector size overflows the safety limit of " +
                   std::to_string(coordinate_limit) + " values; " + advice);
  }
  // The limit itself is allowed: with dim 10 and n equal to the limit minus 10, the total equals
  // the limit and passes.
  if (*total > coordinate_limit) {
    return invalid("the model's parameter vector would hold " + std::to_string(*total) +
                   " values, above the safety limit of " + std::to_string(coordinate_limit) + "; " + advice);
  }
  return {};
}

// Facts about every sub-tree of one expression, computed once from the leaves up, so that building does not
// walk a sub-tree again for each of its ancestors.
struct ExprFacts {
  // Pre-order of the tree: order.nodes[i] is the sub-tree root at index i, order.left and
  // order.right give operand indices, and order.size gives the extent that build_linear uses.
  spec::PreOrder order;
  // 1 when the sub-tree yields one value. Sum, Const and Param do; ParamTimesData and the
  // data-reading leaves do not; Unary copies its operand; Binary and Add need both operands
  // scalar.
  std::vector<std::uint8_t> scalar;
  // Linear shape: a tree of Add nodes whose leaves are ParamTimesData, Param or Const.
  std::vector<std::uint8_t> add_tree;
  // Only 0, 1 or more matters, so capping at 2 keeps the count inside a byte however many leaves
  // the tree has.
  std::vector<std::uint8_t> intercepts;  // Param and Const leaves, saturating at 2
  // Summed with saturation, so a huge tree cannot wrap the count back to zero.
  std::vector<std::uint64_t> terms;      // ParamTimesData leaves

  explicit ExprFacts(const MuExpr& root) : order(root) {
    const std::size_t n = order.nodes.size();
    scalar.assign(n, 0);
    add_tree.assign(n, 0);
    intercepts.assign(n, 0);
    terms.assign(n, 0);
    // Walks from the last index to the first: in pre-order every operand comes after its parent,
    // so both operands' facts are final before the parent reads them.
    for (std::size_t i = n; i-- > 0;) {
      const MuExpr& e = *order.nodes[i];
      switch (e.kind()) {
        case MuExpr::Kind::Sum:
          scalar[i] = 1;
          break;
        case MuExpr::Kind::Const:
        case MuExpr::Kind::Param:
          scalar[i] = 1;
          add_tree[i] = 1;
          intercepts[i] = 1;
          break;
        case MuExpr::Kind::ParamTimesData:
          add_tree[i] = 1;
          terms[i] = 1;
          break;
        case MuExpr::Kind::Unary:
          scalar[i] = scalar[order.left(i)];
          break;
        case MuExpr::Kind::Binary:
          scalar[i] = scalar[order.left(i)] && scalar[order.right(i)];
          break;
        case MuExpr::Kind::Add: {
          const std::uint64_t l = order.left(i), r = order.right(i);
          scalar[i] = scalar[l] && scalar[r];
          add_tree[i] = add_tree[l] && add_tree[r];
          // Example: Add(Param a, Const 1) gives 1 + 1 = 2, so that tree fails linear_predictor
          // and is built operand by operand.
          intercepts[i] = static_cast<std::uint8_t>(std::min(2, intercepts[l] + intercepts[r]));
          terms[i] = zorvik_platform::arith::saturating_add(terms[l], terms[r]);
          break;
        }
        // Every remaining kind (Data, Gather and MatVec among them) keeps all four facts at 0, so
        // it counts as vector-valued and never joins a linear predictor.
        default:
          break;
      }
    }
  }

  // Example: Add(Param a, ParamTimesData(b, x)) has add_tree 1, one intercept and one term, so it
  // qualifies; a lone Param has no term and is built as a leaf instead.
  bool linear_predictor(std::uint64_t i) const { return add_tree[i] && intercepts[i] <= 1 && terms[i] >= 1; }
};

// Returns by value, so the graph receives its own vector and the caller's named data is left as it
// was.
std::vector<double> copy_of(const std::vector<double>& v) { return v; }

// Builds the linear predictor of the linear sub-tree at pre-order index i. Its leaves, in pre-order (left
// operand first), are the contiguous range i .. i + size.
std::expected<NodeId, ModelError> build_linear(Graph& graph, const ExprFacts& facts, std::uint64_t i,
                                               const NamedVectors& vectors, const ValueNodes& value_nodes) {
  op::LinearPredictor lp;
  const MuExpr* intercept = nullptr;
  // Every node of the sub-tree lies in [i, end); the Add nodes among them are passed over, and
  // only leaves contribute.
  const std::uint64_t end = i + facts.order.size[i];
  for (std::uint64_t k = i; k < end; ++k) {
    const MuExpr& e = *facts.order.nodes[k];
    // Data terms are appended in pre-order, so coefficients[j] and columns[j] always belong to the
    // same term.
    if (e.kind() == MuExpr::Kind::ParamTimesData) {
      auto coefficient = lookup_param_value_node(e.name(), value_nodes, "a linear predictor");
      if (!coefficient) return std::unexpected(std::move(coefficient.error()));
      auto it = vectors.find(e.data_key());
      if (it == vectors.end()) return invalid("Missing data key: " + e.data_key());
      lp.coefficients.push_back(*coefficient);
      lp.columns.push_back(graph.store_named_data_vec(e.data_key(), copy_of(it->second)));
    } else if (e.kind() == MuExpr::Kind::Param || e.kind() == MuExpr::Kind::Const) {
      // linear_predictor allowed at most one Param or Const leaf, so this is set once or not at
      // all.
      intercept = &e;
    }
  }
  // With no intercept leaf, lp.intercept keeps whatever op::LinearPredictor's default gives it.
  if (intercept) {
    if (intercept->kind() == MuExpr::Kind::Const) {
      lp.intercept = graph.add_node(op::Const{intercept->value()});
    } else {
      auto node = lookup_param_value_node(intercept->name(), value_nodes, "the intercept of a linear predictor");
      if (!node) return std::unexpected(std::move(node.error()));
      lp.intercept = *node;
    }
  }
  return graph.add_node(std::move(lp));
}

// The nodes of a leaf kind (no operands).
std::expected<NodeId, ModelError> build_leaf(Graph& graph, const MuExpr& e, const NamedVectors& vectors,
                                             const NamedMatrices& matrices, const VectorParams& vector_params,
                                             const ValueNodes& value_nodes) {
  // Each data-reading case fails with a message naming the absent key before any node is added for
  // it.
  switch (e.kind()) {
    case MuExpr::Kind::Data: {
      auto it = vectors.find(e.key());
      if (it == vectors.end()) return invalid("missing data key " + e.key());
      return graph.add_data(e.key(), copy_of(it->second));
    }
    // The name must already be a vector parameter; the Gather node takes its span's start and
    // length, together with a data node made from the index key.
    case MuExpr::Kind::Gather: {
      auto span = vector_params.find(e.name());
      if (span == vector_params.end()) return invalid("indexing requires a vector parameter");
      auto it = vectors.find(e.data_key());
      if (it == vectors.end()) return invalid("missing index key " + e.data_key());
      const NodeId index = graph.add_data(e.data_key(), copy_of(it->second));
      return graph.add_node(op::Gather{span->second.start, span->second.len, index});
    }
    case MuExpr::Kind::Const:
      return graph.add_node(op::Const{e.value()});
    case MuExpr::Kind::ParamTimesData: {
      auto coefficient = lookup_param_value_node(e.name(), value_nodes, "a linear predictor");
      if (!coefficient) return std::unexpected(std::move(coefficient.error()));
      auto it = vectors.find(e.data_key());
      if (it == vectors.end()) return invalid("Missing data key: " + e.data_key());
      const NodeId data = graph.add_data(e.data_key(), copy_of(it->second));
      return graph.add_node(op::ScalarMulVector{*coefficient, data});
    }
    case MuExpr::Kind::Param:
      // Adds no node: the parameter's existing value node is returned, so several uses share it.
      return lookup_param_value_node(e.name(), value_nodes, "a linear predictor");
    case MuExpr::Kind::MatVec: {
      // vector_params holds both VectorNormal priors and priors promoted because they appear in a
      // matrix product, so priors must be built before this runs.
      auto span = vector_params.find(e.name());
      if (span == vector_params.end()) {
        return invalid("Unknown vector param '" + e.name() + "' \u2014 did you call vector_normal_prior?");
      }
      auto it = matrices.find(e.data_key());
      if (it == matrices.end()) return invalid("Missing matrix key '" + e.data_key() + "' in data dict");
      const std::uint64_t slot =
          graph.store_named_matrix(e.data_key(), copy_of(it->second.values), it->second.rows, it->second.cols);
      return graph.add_node(op::MatVec{std::nullopt, slot, span->second.start, span->second.len});
    }
    default:
      break;
  }
  // Reached only for kinds that this switch does not treat as leaves.
  return invalid("internal: expression kind with operands built as a leaf");
}

// Visits the whole tree, left operand first, and records each MatVec's parameter name with its
// matrix's column count; a name used with two matrices keeps the count of the last one visited.
// Returns the first MatVec whose matrix key is absent, else nullptr, leaving products filled up to
// that point.
const MuExpr* walk_matvecs(const MuExpr& root, const NamedMatrices& matrices, MatrixProducts& products) {
  std::vector<const MuExpr*> stack{&root};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    if (e->kind() == MuExpr::Kind::MatVec) {
      auto it = matrices.find(e->data_key());
      if (it == matrices.end()) return e;
      products.insert_or_assign(e->name(), it->second.cols);
    }
    if (e->right()) stack.push_back(e->right());
    if (e->left()) stack.push_back(e->left());
  }
  return nullptr;
}

// Observed-value rule of one family: an empty text when the value is accepted, else the failure message.
std::string check_observed(const LikelihoodSpec& lik, const std::vector<double>& values) {
  auto at = [&](std::string_view head, double v, std::size_t i) {
    return std::string(head) + "; found " + zorvik_platform::text::format_shortest(v) + " at index " +
           std::to_string(i);
  };
  // Returns on the first refused value, so the message reports only that one; an empty vector is
  // accepted.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    switch (lik.family) {
      // Any value, NaN and infinities included, is accepted, so the first element already ends the
      // check.
      case LikelihoodFamily::Normal:
        return {};
      case LikelihoodFamily::BernoulliLogit:
        // Written as a negated test so that NaN, which equals nothing, is refused as well.
        if (!(v == 0.0 || v == 1.0)) {
          return at("Bernoulli-logit likelihood '" + lik.name + "' requires binary observed values", v, i);
        }
        break;
      case LikelihoodFamily::PoissonLog:
        // isfinite refuses NaN and infinities, and the trunc comparison refuses fractions: 3.0
        // passes, while 2.5 fails because 2.5 != 2.0.
        if (!(std::isfinite(v) && v >= 0.0 && v == std::trunc(v))) {
          return at("Poisson-log likelihood '" + lik.name + "' requires non-negative integer observed values", v,
                    i);
        }
        break;
      case LikelihoodFamily::ExponentialLog:
        // Zero is allowed here, unlike LogNormal below, which needs v > 0.
        if (!(std::isfinite(v) && v >= 0.0)) {
          return at("Exponential likelihood '" + lik.name + "' requires non-negative observed values", v, i);
        }
        break;
      case LikelihoodFamily::LogNormal:
        if (!(std::isfinite(v) && v > 0.0)) {
          return at("LogNormal likelihood '" + lik.name + "' requires strictly positive observed values", v, i);
        }
        break;
      case LikelihoodFamily::NegativeBinomialLog:
        if (!(std::isfinite(v) && v >= 0.0 && v == std::trunc(v))) {
          return at("NegativeBinomial likelihood '" + lik.name + "' requires non-negative integer observed values",
                    v, i);
        }
        break;
    }
  }
  return {};
}

}  // namespace

// ----- expressions

std::expected<NodeId, ModelError> lookup_param_value_node(const std::string& name, const ValueNodes& value_nodes,
                                                          std::string_view context) {
  // Only scalar parameters are in value_nodes, so a vector parameter's name also fails here; the
  // message lists every scalar name, joined by validate::sorted_names.
  auto it = value_nodes.find(name);
  if (it != value_nodes.end()) return it->second;
  std::vector<std::string> names;
  names.reserve(value_nodes.size());
  for (const auto& [k, v] : value_nodes) names.push_back(k);
  return std::unexpected(ModelError::reference("parameter '" + name + "' used in " + std::string(context) +
                                               " is not a scalar parameter of this model. Scalar parameters: [" +
                                               validate::sorted_names(std::move(names)) + "]"));
}

// Accepts the same Add-tree shape as ExprFacts::linear_predictor, but also a tree with no data
// term (a lone Param gives just an intercept); a second intercept or any other kind gives nullopt.
std::optional<LinearForm> try_extract_linear(const MuExpr& expr) {
  // Left operand before right: the pre-order of the tree.
  LinearForm form;
  std::vector<const MuExpr*> stack{&expr};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case MuExpr::Kind::Add:
        stack.push_back(e->right());
        stack.push_back(e->left());
        break;
      case MuExpr::Kind::ParamTimesData:
        form.terms.push_back({e->name(), e->data_key()});
        break;
      case MuExpr::Kind::Param:
        if (form.intercept) return std::nullopt;
        form.intercept = e->name();
        break;
      case MuExpr::Kind::Const:
        if (form.intercept) return std::nullopt;
        form.intercept = e->value();
        break;
      default:
        return std::nullopt;
    }
  }
  return form;
}

std::expected<NodeId, ModelError> build_mu_expr(Graph& graph, const MuExpr& expr, const NamedVectors& vectors,
                                                const NamedMatrices& matrices, const VectorParams& vector_params,
                                                const ValueNodes& value_nodes) {
  // Post-order over the tree using explicit stacks rather than recursion. Stage 0 means not yet
  // visited, 1 that the left operand is built, and 2 that the right one is; results holds the node
  // of each finished operand, newest last.
  const ExprFacts facts(expr);
  const auto& order = facts.order;
  struct Frame {
    std::uint64_t i;
    int stage;
  };
  std::vector<Frame> stack{{0, 0}};
  std::vector<NodeId> results;
  while (!stack.empty()) {
    // f is a copy, so its stage is the one read at this step even after stack.back().stage is
    // raised below.
    const Frame f = stack.back();
    const MuExpr& e = *order.nodes[f.i];
    if (f.stage == 0) {
      // A linear sub-tree becomes one LinearPredictor node, and its operands are never visited.
      if (facts.linear_predictor(f.i)) {
        auto node = build_linear(graph, facts, f.i, vectors, value_nodes);
        if (!node) return node;
        results.push_back(*node);
        stack.pop_back();
        continue;
      }
      if (e.arity() == 0) {
        auto node = build_leaf(graph, e, vectors, matrices, vector_params, value_nodes);
        if (!node) return node;
        results.push_back(*node);
        stack.pop_back();
        continue;
      }
      stack.back().stage = 1;
      stack.push_back({order.left(f.i), 0});
      continue;
    }
    // A unary node has no right operand, so at stage 1 it falls through to the combining step.
    if (f.stage == 1 && e.arity() == 2) {
      stack.back().stage = 2;
      stack.push_back({order.right(f.i), 0});
      continue;
    }
    // All operands are built.
    stack.pop_back();
    NodeId node = 0;
    if (e.arity() == 1) {
      const NodeId a = results.back();
      results.pop_back();
      if (e.kind() == MuExpr::Kind::Unary) {
        node = graph.add_node(op::Elementwise{e.op(), a, std::nullopt});
      } else {
        node = graph.add_node(op::Sum{a});
      }
    } else {
      // The right operand was finished last, so it is on top: b comes off before a.
      const NodeId b = results.back();
      results.pop_back();
      const NodeId a = results.back();
      results.pop_back();
      if (e.kind() == MuExpr::Kind::Binary) {
        node = graph.add_node(op::Elementwise{e.op(), a, b});
      } else {
        // ScalarAddVector takes the scalar first, so the operands are swapped when only the right
        // one is scalar; e.g. vector x + Param a gives ScalarAddVector{a, x}.
        const bool sa = facts.scalar[order.left(f.i)];
        const bool sb = facts.scalar[order.right(f.i)];
        if (sa && sb) {
          node = graph.add_node(op::Add{a, b});
        } else if (sa) {
          node = graph.add_node(op::ScalarAddVector{a, b});
        } else if (sb) {
          node = graph.add_node(op::ScalarAddVector{b, a});
        } else {
          node = graph.add_node(op::VectorAdd{a, b});
        }
      }
    }
    results.push_back(node);
  }
  // Every finished sub-tree leaves exactly one node and every combine pops its operands, so only
  // the root's node remains.
  return results.back();
}

// Covers every expression that compile later builds (likelihood means, potentials,
// deterministics), so a prior is known to be promoted before its own build; stops at the first
// missing matrix.
std::expected<MatrixProducts, ModelError> collect_matvec_params(const ModelSpec& spec,
                                                                const NamedMatrices& matrices) {
  MatrixProducts products;
  auto walk = [&](const MuExpr& e) -> Status {
    if (const MuExpr* missing = walk_matvecs(e, matrices, products)) {
      return invalid("Missing matrix key '" + missing->data_key() + "' in data dict");
    }
    return {};
  };
  for (const LikelihoodSpec& lik : spec.likelihoods) {
    if (auto s = walk(lik.mu_expr); !s) return std::unexpected(s.error());
  }
  for (const auto& [name, e] : spec.potentials) {
    if (auto s = walk(e); !s) return std::unexpected(s.error());
  }
  for (const auto& [name, e] : spec.deterministics) {
    if (auto s = walk(e); !s) return std::unexpected(s.error());
  }
  return products;
}

// ----- likelihoods

std::expected<NodeId, ModelError> resolve_sigma(const spec::SigmaSpec& sigma, Graph& graph,
                                                const ValueNodes& value_nodes) {
  // A constant gets a new Const node on each call; otherwise the spec is taken to be a parameter,
  // which must already have a scalar value node.
  if (const auto* c = sigma.as_const()) return graph.add_node(op::Const{c->value});
  const std::string& name = sigma.as_param()->name;
  auto it = value_nodes.find(name);
  if (it != value_nodes.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& [k, v] : value_nodes) names.push_back(k);
  return std::unexpected(ModelError::reference("scale parameter '" + name +
                                               "' is not a scalar parameter of this model. Scalar parameters: [" +
                                               validate::sorted_names(std::move(names)) + "]"));
}

Status build_likelihood_into_graph(Graph& graph, const LikelihoodSpec& lik, const NamedVectors& vectors,
                                   const NamedMatrices& matrices, const VectorParams& vector_params,
                                   const ValueNodes& value_nodes) {
  // Nodes added here stay in the graph if a later step of this function fails; compile then
  // discards the whole result.
  auto mean = build_mu_expr(graph, lik.mu_expr, vectors, matrices, vector_params, value_nodes);
  if (!mean) return std::unexpected(std::move(mean.error()));
  auto it = vectors.find(lik.observed_key);
  if (it == vectors.end()) return invalid("Missing observed data key: " + lik.observed_key);
  const std::uint64_t slot = graph.add_named_obs_data(lik.observed_key, copy_of(it->second), lik.name);
  NodeId mean_node = *mean;
  // A scalar mean is broadcast against the observed slot, so every observation family receives a
  // vector-shaped mean.
  if (lik.mu_expr.is_scalar()) mean_node = graph.add_node(op::BroadcastToObs{mean_node, slot});
  // The values are checked after the slot is stored; the check reads the caller's vector, whose
  // contents match the stored copy.
  if (std::string failure = check_observed(lik, it->second); !failure.empty()) return invalid(std::move(failure));

  // Only the families that need a scale or shape call this; lik.sigma carries sigma for Normal and
  // LogNormal and alpha for NegativeBinomial.
  auto scale = [&](std::string_view missing) -> std::expected<NodeId, ModelError> {
    if (!lik.sigma) return invalid(std::string(missing));
    return resolve_sigma(*lik.sigma, graph, value_nodes);
  };
  switch (lik.family) {
    case LikelihoodFamily::Normal: {
      auto s = scale("Normal likelihood '" + lik.name + "' is missing sigma");
      if (!s) return std::unexpected(std::move(s.error()));
      graph.normal_obs_logp(mean_node, *s, slot);
      break;
    }
    case LikelihoodFamily::LogNormal: {
      auto s = scale("LogNormal likelihood '" + lik.name + "' is missing sigma");
      if (!s) return std::unexpected(std::move(s.error()));
      graph.obs_logp_lognormal(mean_node, *s, slot);
      break;
    }
    case LikelihoodFamily::NegativeBinomialLog: {
      auto s = scale("NegativeBinomial likelihood '" + lik.name + "' is missing alpha");
      if (!s) return std::unexpected(std::move(s.error()));
      graph.obs_logp_negative_binomial_log(mean_node, *s, slot);
      break;
    }
    // These families take no scale, so a sigma given with them is never read.
    case LikelihoodFamily::BernoulliLogit:
      graph.obs_logp_bernoulli_logit(mean_node, slot);
      break;
    case LikelihoodFamily::PoissonLog:
      graph.obs_logp_poisson_log(mean_node, slot);
      break;
    case LikelihoodFamily::ExponentialLog:
      graph.obs_logp_exponential_log(mean_node, slot);
      break;
  }
  return {};
}

// ----- priors

bool should_auto_noncenter(const PriorSpec& prior, const MatrixProducts& matrix_products) {
  // True only for a Normal prior that is not used in a matrix product and has a parameter as mu or
  // sigma; a fully constant Normal stays centred.
  const auto* p = std::get_if<Normal>(&prior.value);
  return p && !matrix_products.contains(p->name) && (p->mu.is_param() || p->sigma.is_param());
}

// Adds one plain entry per coordinate created since first; e.g. first = 3 and dim = 6 after a
// 3-vector give entries for coordinates 3, 4 and 5.
void append_raw_display_params(std::vector<DisplayParamSpec>& display, const Graph& graph, std::uint64_t first) {
  for (std::uint64_t i = first; i < graph.dim; ++i) {
    display.push_back(DisplayParamSpec{DisplayParamSpec::Plain{graph.param_names[i], i}});
  }
}

namespace {

// The promoted form of a prior used in a matrix product with n columns.
Status build_promoted_prior(const PriorSpec& prior, Graph& graph, VectorParams& vector_params, std::uint64_t n) {
  // Makes two passes over the prior kind. The first rejects hierarchical and discrete priors and
  // picks the coordinate transform; the second, once the n coordinates exist, adds the density
  // term.
  const std::string& name = prior.name();
  auto hierarchical = [&](std::string_view what) {
    return invalid("Parameter '" + name + "' is used in a matrix multiply (@) but has " + std::string(what) +
                   ". Hierarchical vector params are not yet supported.");
  };
  auto discrete = [&](std::string_view kind) {
    return invalid("Parameter '" + name + "' is used with @ but has a " + std::string(kind) +
                   " prior. Discrete distributions cannot be auto-promoted to vector params.");
  };
  // Normal and StudentT keep the identity transform; the positive-only kinds use log, Uniform uses
  // its interval and Beta uses logit.
  ParamTransform transform = ParamTransform::identity();
  switch (prior.kind()) {
    case PriorSpec::Kind::Normal: {
      const auto& p = std::get<Normal>(prior.value);
      if (p.mu.is_param() || p.sigma.is_param()) return hierarchical("hierarchical hyperparameters");
      break;
    }
    case PriorSpec::Kind::HalfNormal:
      if (std::get<HalfNormal>(prior.value).sigma.is_param()) return hierarchical("a hierarchical sigma");
      transform = ParamTransform::log();
      break;
    case PriorSpec::Kind::Exponential:
      if (std::get<Exponential>(prior.value).rate.is_param()) return hierarchical("a hierarchical rate");
      transform = ParamTransform::log();
      break;
    case PriorSpec::Kind::LogNormal: {
      const auto& p = std::get<LogNormal>(prior.value);
      if (p.mu.is_param() || p.sigma.is_param()) return hierarchical("hierarchical LogNormal hyperparameters");
      transform = ParamTransform::log();
      break;
    }
    case PriorSpec::Kind::StudentT:
      break;
    case PriorSpec::Kind::Uniform: {
      const auto& p = std::get<Uniform>(prior.value);
      transform = ParamTransform::interval(p.lower, p.upper);
      break;
    }
    case PriorSpec::Kind::Bernoulli:
      return discrete("Bernoulli");
    case PriorSpec::Kind::Poisson:
      return discrete("Poisson");
    case PriorSpec::Kind::Gamma:
      transform = ParamTransform::log();
      break;
    case PriorSpec::Kind::Beta:
      transform = ParamTransform::logit();
      break;
    case PriorSpec::Kind::VectorNormal:
      break;  // never promoted
  }
  // Checked before any coordinate is added, so a refused prior leaves the graph's dimension
  // unchanged.
  if (auto s = check_coordinate_count(graph, n, name); !s) return s;
  const std::uint64_t first = graph.add_vector_params_with_transform(name, n, transform);
  vector_params.insert_or_assign(name, graph::ParamSpan{first, n});
  // Only used for hyperparameters that the first switch already required to be constants.
  auto constant = [](const HyperParam& h) { return h.as_const()->value; };
  switch (prior.kind()) {
    case PriorSpec::Kind::Normal: {
      const auto& p = std::get<Normal>(prior.value);
      graph.vector_normal_logp(first, n, constant(p.mu), constant(p.sigma));
      break;
    }
    case PriorSpec::Kind::HalfNormal:
      graph.vector_half_normal_logp(first, n, constant(std::get<HalfNormal>(prior.value).sigma));
      break;
    case PriorSpec::Kind::Exponential:
      // Exponential(rate) is written as Gamma with shape 1 and the same rate.
      graph.vector_gamma_logp(first, n, 1.0, constant(std::get<Exponential>(prior.value).rate));
      break;
    case PriorSpec::Kind::LogNormal: {
      const auto& p = std::get<LogNormal>(prior.value);
      graph.vector_normal_logp(first, n, constant(p.mu), constant(p.sigma));
      break;
    }
    case PriorSpec::Kind::StudentT: {
      const auto& p = std::get<StudentT>(prior.value);
      graph.add_term(op::VectorStudentTLogp{first, n, p.nu, p.mu, p.sigma});
      break;
    }
    case PriorSpec::Kind::Uniform: {
      const auto& p = std::get<Uniform>(prior.value);
      graph.add_term(op::IntervalJacobian{first, n, p.lower, p.upper});
      break;
    }
    case PriorSpec::Kind::Gamma: {
      const auto& p = std::get<Gamma>(prior.value);
      graph.vector_gamma_logp(first, n, p.alpha, p.beta);
      break;
    }
    case PriorSpec::Kind::Beta: {
      const auto& p = std::get<Beta>(prior.value);
      graph.add_term(op::BetaLogp{first, n, p.alpha, p.beta});
      break;
    }
    // Bernoulli, Poisson and VectorNormal never get here: the first two returned above, and
    // build_prior_into_graph does not send VectorNormal to this function.
    default:
      break;
  }
  return {};
}

// Normal(mu, sigma) with a parameter among mu and sigma, as mu + sigma * raw with raw standard normal.
Status build_noncentered_normal(const Normal& p, Graph& graph, ValueNodes& value_nodes,
                                std::vector<DisplayParamSpec>& display) {
  // first is the index the raw coordinate will take, and it is recorded for the display entry.
  const std::uint64_t first = graph.dim;
  // The only new coordinate is '<name>__raw', with a standard normal density; the named parameter
  // itself is a derived node, not a coordinate.
  const NodeId raw = graph.add_param_with_transform(p.name + "__raw", ParamTransform::identity());
  const NodeId zero = graph.add_node(op::Const{0.0});
  const NodeId one = graph.add_node(op::Const{1.0});
  graph.add_term(op::NormalLogp{raw, zero, one});
  // Hyperparameters are resolved only after the raw coordinate and its term exist, so on failure
  // those two stay in the graph.
  auto mu = validate::resolve_hyper(p.mu, graph, value_nodes);
  if (!mu) return std::unexpected(std::move(mu.error()));
  auto sigma = validate::resolve_hyper(p.sigma, graph, value_nodes);
  if (!sigma) return std::unexpected(std::move(sigma.error()));
  graph.positive_support(*sigma);
  const NodeId scaled = graph.add_node(op::Mul{*sigma, raw});
  const NodeId value = graph.add_node(op::Add{*mu, scaled});
  // Later expressions that name the parameter read mu + sigma * raw through this entry.
  value_nodes.insert_or_assign(p.name, value);
  display.push_back(DisplayParamSpec{DisplayParamSpec::NonCentered{p.name, p.mu, p.sigma, first}});
  return {};
}

// The scalar forms; returns the value node, or nullopt for a vector parameter.
std::expected<std::optional<NodeId>, ModelError> build_scalar_prior(const PriorSpec& prior, Graph& graph,
                                                                    VectorParams& vector_params,
                                                                    const ValueNodes& value_nodes) {
  using R = std::expected<std::optional<NodeId>, ModelError>;
  // Resolves a hyperparameter, constant or named, to a node, using the value nodes of the priors
  // already built.
  auto hyper = [&](const HyperParam& h) { return validate::resolve_hyper(h, graph, value_nodes); };
  return std::visit(
      [&](const auto& p) -> R {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Normal>) {
          auto mu = hyper(p.mu);
          if (!mu) return std::unexpected(std::move(mu.error()));
          auto sigma = hyper(p.sigma);
          if (!sigma) return std::unexpected(std::move(sigma.error()));
          return distributions::Normal::prior_with_nodes(graph, p.name, *mu, *sigma);
        } else if constexpr (std::is_same_v<T, HalfNormal>) {
          auto sigma = hyper(p.sigma);
          if (!sigma) return std::unexpected(std::move(sigma.error()));
          const NodeId param = graph.add_param_with_transform(p.name, ParamTransform::log());
          const NodeId value = graph.add_node(op::Exp{param});
          graph.add_term(op::HalfNormalLogp{param, *sigma});
          return value;
        } else if constexpr (std::is_same_v<T, Exponential>) {
          auto rate = hyper(p.rate);
          if (!rate) return std::unexpected(std::move(rate.error()));
          return distributions::Exponential::prior_with_node_rate(graph, p.name, *rate);
        } else if constexpr (std::is_same_v<T, LogNormal>) {
          auto mu = hyper(p.mu);
          if (!mu) return std::unexpected(std::move(mu.error()));
          auto sigma = hyper(p.sigma);
          if (!sigma) return std::unexpected(std::move(sigma.error()));
          return distributions::LogNormal::prior_with_nodes(graph, p.name, *mu, *sigma);
        } else if constexpr (std::is_same_v<T, StudentT>) {
          return distributions::StudentT::prior(graph, p.name, p.nu, p.mu, p.sigma);
        } else if constexpr (std::is_same_v<T, Uniform>) {
          return distributions::Uniform::prior(graph, p.name, p.lower, p.upper);
        } else if constexpr (std::is_same_v<T, Bernoulli>) {
          // Discrete priors are left untransformed, and the coordinate is itself the value node.
          const NodeId param = graph.add_param_with_transform(p.name, ParamTransform::identity());
          const NodeId prob = graph.add_node(op::Const{p.p});
          graph.add_term(op::BernoulliLogp{param, prob});
          return param;
        } else if constexpr (std::is_same_v<T, Poisson>) {
          const NodeId param = graph.add_param_with_transform(p.name, ParamTransform::identity());
          const NodeId rate = graph.add_node(op::Const{p.lam});
          graph.add_term(op::PoissonLogp{param, rate});
          return param;
        } else if constexpr (std::is_same_v<T, Gamma>) {
          return distributions::Gamma::prior(graph, p.name, p.alpha, p.beta);
        } else if constexpr (std::is_same_v<T, Beta>) {
          // Captured before the coordinate is added: BetaLogp takes a coordinate index, while the
          // value returned is the sigmoid of that coordinate.
          const std::uint64_t first = graph.dim;
          const NodeId param = graph.add_param_with_transform(p.name, ParamTransform::logit());
          const NodeId value = graph.add_node(op::Sigmoid{param});
          graph.add_term(op::BetaLogp{first, 1, p.alpha, p.beta});
          return value;
        } else {
          static_assert(std::is_same_v<T, VectorNormal>);
          if (auto s = check_coordinate_count(graph, p.n, p.name); !s) return std::unexpected(std::move(s.error()));
          const std::uint64_t first = graph.add_vector_params_with_transform(p.name, p.n, ParamTransform::identity());
          vector_params.insert_or_assign(p.name, graph::ParamSpan{first, p.n});
          graph.vector_normal_logp(first, p.n, p.mu, p.sigma);
          // A vector parameter gets no value node; it is found through vector_params instead.
          return std::optional<NodeId>{};
        }
      },
      prior.value);
}

}  // namespace

Status build_prior_into_graph(const PriorSpec& prior, Graph& graph, VectorParams& vector_params,
                              ValueNodes& value_nodes, const MatrixProducts& matrix_products,
                              std::vector<DisplayParamSpec>& display) {
  const std::uint64_t first = graph.dim;
  // A VectorNormal is never promoted, even when its name appears in a matrix product.
  if (prior.kind() != PriorSpec::Kind::VectorNormal) {
    if (auto it = matrix_products.find(prior.name()); it != matrix_products.end()) {
      if (auto s = build_promoted_prior(prior, graph, vector_params, it->second); !s) return s;
      // A promoted prior gets no value node, so a scalar reference to it fails later in
      // lookup_param_value_node.
      append_raw_display_params(display, graph, first);
      return {};
    }
  }
  // Checked after promotion, although should_auto_noncenter also excludes names used in matrix
  // products.
  if (should_auto_noncenter(prior, matrix_products)) {
    return build_noncentered_normal(std::get<Normal>(prior.value), graph, value_nodes, display);
  }
  auto value = build_scalar_prior(prior, graph, vector_params, value_nodes);
  if (!value) return std::unexpected(std::move(value.error()));
  // Only scalar priors get an entry; insert_or_assign lets a later prior of the same name replace
  // an earlier one.
  if (*value) value_nodes.insert_or_assign(prior.name(), **value);
  append_raw_display_params(display, graph, first);
  return {};
}

// ----- the driver

std::expected<CompiledDefinition, ModelError> compile(const ModelSpec& spec, const NamedVectors& vectors,
                                                      const NamedMatrices& matrices) {
  // 1. Constants.
  if (auto s = validate::validate_constants(spec.priors, spec.likelihoods); !s) return std::unexpected(s.error());
  // 2. Potentials.
  {
    // These are views into the spec's own names, which outlive this block. An empty name, a
    // repeated name or a non-scalar expression all fail with the same message.
    std::unordered_set<std::string_view> names;
    for (const auto& [name, e] : spec.potentials) {
      if (name.empty() || !names.insert(name).second || !e.is_scalar()) {
        return invalid("potentials must have unique names and scalar expressions");
      }
    }
  }
  // 3. A new graph.
  CompiledDefinition out;
  Graph& graph = out.graph;
  // 4. Observation names and parameter references.
  if (auto s = validate::validate_model_references(spec.priors, spec.likelihoods); !s) {
    return std::unexpected(s.error());
  }
  // 5. Matrix products.
  auto products = collect_matvec_params(spec, matrices);
  if (!products) return std::unexpected(std::move(products.error()));
  out.matrix_products = std::move(*products);
  // 6. Priors.
  VectorParams vector_params;
  ValueNodes value_nodes;
  // value_nodes holds only the priors built so far when each prior's hyperparameters are resolved.
  for (const PriorSpec& prior : spec.priors) {
    if (auto s = build_prior_into_graph(prior, graph, vector_params, value_nodes, out.matrix_products, out.display);
        !s) {
      return std::unexpected(s.error());
    }
  }
  // 7. Likelihoods.
  for (const LikelihoodSpec& lik : spec.likelihoods) {
    if (auto s = build_likelihood_into_graph(graph, lik, vectors, matrices, vector_params, value_nodes); !s) {
      return std::unexpected(s.error());
    }
  }
  // 8. Potentials.
  for (const auto& [name, e] : spec.potentials) {
    auto node = build_mu_expr(graph, e, vectors, matrices, vector_params, value_nodes);
    if (!node) return std::unexpected(std::move(node.error()));
    // A potential's scalar node is added straight to logp_terms, with no observed data.
    graph.logp_terms.push_back(*node);
  }
  // 9. Deterministics.
  {
    std::unordered_set<std::string_view> taken;
    for (const PriorSpec& p : spec.priors) taken.insert(p.name());
    for (const LikelihoodSpec& l : spec.likelihoods) taken.insert(l.name);
    for (const auto& [name, e] : spec.deterministics) {
      // Only clashes with priors and likelihoods are caught here; duplicate deterministic names
      // are caught by step 11.
      if (taken.contains(name)) return invalid("deterministic name collides with another output");
      auto node = build_mu_expr(graph, e, vectors, matrices, vector_params, value_nodes);
      if (!node) return std::unexpected(std::move(node.error()));
      graph.outputs.emplace_back(name, *node);
    }
  }
  // 10. Dimension names.
  for (auto* slots : {&graph.schema.vectors, &graph.schema.observations, &graph.schema.matrices}) {
    for (data::DataSlot& slot : *slots) {
      if (auto it = spec.dimensions.find(slot.key); it != spec.dimensions.end()) slot.dim = it->second;
    }
  }
  // 11. Unique names across coordinates, likelihoods and outputs.
  {
    std::unordered_set<std::string_view> seen;
    auto check = [&](const std::string& name) -> Status {
      if (!seen.insert(name).second) return invalid("output name '" + name + "' is not unique");
      return {};
    };
    // param_names has an entry per coordinate, so raw names such as '<name>__raw' take part in
    // this check too.
    for (const std::string& name : graph.param_names) {
      if (auto s = check(name); !s) return std::unexpected(s.error());
    }
    for (const LikelihoodSpec& l : spec.likelihoods) {
      if (auto s = check(l.name); !s) return std::unexpected(s.error());
    }
    for (const auto& [name, node] : graph.outputs) {
      if (auto s = check(name); !s) return std::unexpected(s.error());
    }
  }
  // 12. Shapes against the graph's own data.
  if (auto s = graph.validate_shapes(); !s) return invalid(std::move(s.error().message));
  // 13. Assemble.
  out.likelihood_names.reserve(spec.likelihoods.size());
  for (const LikelihoodSpec& l : spec.likelihoods) out.likelihood_names.push_back(l.name);
  return out;
}

}  // namespace zorvik_core::model::compile
