// Prior building blocks: layout of the nodes they append and the densities they evaluate to.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/graph/distributions.hpp"
#include "core/graph/graph.hpp"

namespace {

using namespace zorvik_core;
using namespace zorvik_core::graph;
namespace dist = zorvik_core::distributions;

// Lists the opcodes of the nodes from index from to the end, which are the nodes a builder has
// just appended.
std::vector<OpCode> codes(const Graph& g, std::size_t from) {
  std::vector<OpCode> out;
  for (std::size_t i = from; i < g.nodes.size(); ++i) out.push_back(op_code(g.nodes[i].op));
  return out;
}

TEST(PriorBuilders, AppendTheirNodesInOrderAndRegisterOneTerm) {
  Graph g;
  const NodeId mean = g.add_node(op::Const{0.5});
  const NodeId scale = g.add_node(op::Const{2.0});

  // from is the first index the next builder will fill. The return value is checked against it:
  // Normal and StudentT return the Param node, while the transformed priors return the node right
  // after it.
  std::size_t from = g.nodes.size();
  EXPECT_EQ(dist::Normal::prior_with_nodes(g, "n", mean, scale), from);
  EXPECT_EQ(codes(g, from), (std::vector<OpCode>{OpCode::Param, OpCode::NormalLogp}));
  // The registered term is the last node appended, the logp node, not the Param.
  EXPECT_EQ(g.logp_terms.back(), from + 1);

  from = g.nodes.size();
  EXPECT_EQ(dist::StudentT::prior(g, "t", 3.0, 0.0, 1.0), from);
  // Literal arguments each become their own Const node, here 3.0, 0.0 and 1.0 in argument order.
  EXPECT_EQ(codes(g, from), (std::vector<OpCode>{OpCode::Param, OpCode::Const, OpCode::Const, OpCode::Const,
                                                 OpCode::StudentTLogp}));

  from = g.nodes.size();
  // Uniform adds no logp node. Its term is the IntervalJacobian, and it returns the Interval node
  // at from + 1.
  EXPECT_EQ(dist::Uniform::prior(g, "u", -1.0, 1.0), from + 1);
  EXPECT_EQ(codes(g, from), (std::vector<OpCode>{OpCode::Param, OpCode::Interval, OpCode::IntervalJacobian}));
  const auto& jac = std::get<op::IntervalJacobian>(g.nodes[from + 2].op);
  // start 2 is the coordinate of this Param, the third parameter after n and t, and len 1 covers
  // just that coordinate.
  EXPECT_EQ(jac.start, 2u);
  EXPECT_EQ(jac.len, 1u);

  from = g.nodes.size();
  // Exponential is built as a GammaLogp with a constant shape of 1.0 and the passed node as the
  // rate.
  EXPECT_EQ(dist::Exponential::prior_with_node_rate(g, "e", scale), from + 1);
  // Exactly one constant, 1.0, even though the rate is itself a constant node.
  EXPECT_EQ(codes(g, from), (std::vector<OpCode>{OpCode::Param, OpCode::Exp, OpCode::Const, OpCode::GammaLogp}));
  EXPECT_EQ(std::get<op::Const>(g.nodes[from + 2].op).value, 1.0);
  // The rate node is referenced directly, not copied into a new Const.
  EXPECT_EQ(std::get<op::GammaLogp>(g.nodes[from + 3].op).beta, scale);

  from = g.nodes.size();
  EXPECT_EQ(dist::LogNormal::prior_with_nodes(g, "l", mean, scale), from + 1);
  EXPECT_EQ(codes(g, from), (std::vector<OpCode>{OpCode::Param, OpCode::Exp, OpCode::NormalLogp}));

  from = g.nodes.size();
  // Literal shape and rate add two Consts, each after the Exp node.
  EXPECT_EQ(dist::Gamma::prior(g, "g", 2.0, 3.0), from + 1);
  EXPECT_EQ(codes(g, from),
            (std::vector<OpCode>{OpCode::Param, OpCode::Exp, OpCode::Const, OpCode::Const, OpCode::GammaLogp}));

  // Six scalar priors add one coordinate each.
  EXPECT_EQ(g.dim, 6u);
  EXPECT_EQ(g.param_names, (std::vector<std::string>{"n", "t", "u", "e", "l", "g"}));
  // Normal and StudentT need no transform, Uniform maps onto its bounds, and the three
  // positive-valued priors use log.
  EXPECT_EQ(g.transforms, (std::vector<ParamTransform>{ParamTransform::identity(), ParamTransform::identity(),
                                                        ParamTransform::interval(-1, 1), ParamTransform::log(),
                                                        ParamTransform::log(), ParamTransform::log()}));
  EXPECT_EQ(g.logp_terms.size(), 6u);
  // Terms are strictly increasing, so they are registered in build order.
  for (std::size_t i = 1; i < g.logp_terms.size(); ++i) EXPECT_LT(g.logp_terms[i - 1], g.logp_terms[i]);
}

// Each prior's term, evaluated at an unconstrained point, equals the density of the constrained value times
// the transform's Jacobian.
TEST(PriorBuilders, TermsAreDensitiesWithJacobians) {
  Graph g;
  const NodeId mean = g.add_node(op::Const{0.5});
  const NodeId scale = g.add_node(op::Const{2.0});
  dist::Normal::prior_with_nodes(g, "n", mean, scale);
  dist::StudentT::prior(g, "t", 3.0, 0.0, 1.5);
  const NodeId u = dist::Uniform::prior(g, "u", -1.0, 3.0);
  dist::Exponential::prior_with_node_rate(g, "e", scale);
  dist::LogNormal::prior_with_nodes(g, "l", mean, scale);
  dist::Gamma::prior(g, "g", 2.0, 3.0);
  auto ev = autodiff::Evaluator::try_new(g);
  ASSERT_TRUE(ev.has_value()) << ev.error();

  // One unconstrained coordinate per prior, in the order n, t, u, e, l, g.
  const std::vector<double> x = {0.3, -0.8, 0.4, -0.2, 0.7, 0.1};
  ev->forward(g, x);
  // Each term node holds a single value, read at element 0.
  const auto term = [&](int k) { return ev->vec_elem(g.logp_terms[k], 0); };
  const double pi = M_PI;
  // This is Normal(0.5, 2) at 0.3 with no Jacobian, because the transform is the identity.
  EXPECT_NEAR(term(0), -0.5 * std::pow((0.3 - 0.5) / 2.0, 2) - std::log(2.0 * std::sqrt(2 * pi)), 1e-14);
  const double z = -0.8 / 1.5;
  // StudentT with nu 3, mu 0 and sigma 1.5: lgamma((nu+1)/2) - lgamma(nu/2) - log(nu*pi)/2 -
  // log(sigma) - (nu+1)/2 * log1p(z^2/nu). lgamma limits the precision, hence the looser
  // tolerance.
  EXPECT_NEAR(term(1),
              std::lgamma(2.0) - std::lgamma(1.5) - 0.5 * std::log(3 * pi) - std::log(1.5) -
                  2.0 * std::log1p(z * z / 3.0),
              1e-9);
  // lg = logistic(0.4), about 0.5987, so the value is -1 + 4*lg, about 1.395.
  const double lg = 1 / (1 + std::exp(-0.4));
  EXPECT_NEAR(ev->vec_elem(u, 0), -1.0 + 4.0 * lg, 1e-15);
  EXPECT_NEAR(term(2), std::log(lg * (1 - lg)), 1e-14);  // uniform density constant; only the Jacobian
  const double e = std::exp(-0.2);
  // Exponential with rate 2 at v = e^-0.2 gives log 2 - 2v, plus the log Jacobian of exp, which is
  // x itself (-0.2).
  EXPECT_NEAR(term(3), std::log(2.0) - 2.0 * e + (-0.2), 1e-14);
  // For LogNormal the -log v in the density cancels the +x Jacobian, leaving the normal density of
  // x = 0.7 itself.
  EXPECT_NEAR(term(4), -0.5 * std::pow((0.7 - 0.5) / 2.0, 2) - std::log(2.0 * std::sqrt(2 * pi)), 1e-14);
  const double v = std::exp(0.1);
  // Gamma with shape 2 and rate 3: 2 log 3 - lgamma 2 + (2-1) log v - 3v, plus the Jacobian 0.1.
  EXPECT_NEAR(term(5), 2.0 * std::log(3.0) - std::lgamma(2.0) + std::log(v) - 3.0 * v + 0.1, 1e-9);

  // The uniform value approaches its bounds at the ends of the line.
  std::vector<double> far = x;
  // logistic(-40) is about 4e-18, so the value is within 1e-15 of the lower bound.
  far[2] = -40.0;
  ev->forward(g, far);
  EXPECT_NEAR(ev->vec_elem(u, 0), -1.0, 1e-15);
  far[2] = 40.0;
  ev->forward(g, far);
  EXPECT_NEAR(ev->vec_elem(u, 0), 3.0, 1e-15);
}

}  // namespace
