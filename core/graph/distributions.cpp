/*
 * Builds scalar priors. Each builder first appends one parameter through add_param_with_transform,
 * which takes the next coordinate. It then adds any constant nodes and finally registers the
 * log-density term. Because node ids are handed out in sequence, this order fixes the ids the
 * builders produce. Builders return either the parameter node itself or the node that maps it to
 * the constrained scale.
 */
#include "core/graph/distributions.hpp"

namespace zorvik_core::distributions {

namespace op = graph::op;
using graph::ParamTransform;

NodeId Normal::prior_with_nodes(Graph& graph, std::string name, NodeId mean, NodeId scale) {
  const NodeId p = graph.add_param_with_transform(std::move(name), ParamTransform::identity());
  graph.add_term(op::NormalLogp{p, mean, scale});
  return p;
}

NodeId StudentT::prior(Graph& graph, std::string name, double nu, double mu, double sigma) {
  const NodeId p = graph.add_param_with_transform(std::move(name), ParamTransform::identity());
  const NodeId nu_node = graph.add_node(op::Const{nu});
  const NodeId mu_node = graph.add_node(op::Const{mu});
  const NodeId sigma_node = graph.add_node(op::Const{sigma});
  graph.add_term(op::StudentTLogp{p, nu_node, mu_node, sigma_node});
  return p;
}

NodeId Uniform::prior(Graph& graph, std::string name, double lower, double upper) {
  const NodeId p = graph.add_param_with_transform(std::move(name), ParamTransform::interval(lower, upper));
  // This relies on add_param_with_transform having just raised dim by one. If dim was 3, p sits at
  // coordinate 3, dim becomes 4, and 4 - 1 gives 3. Reading dim before that call would name the
  // wrong coordinate.
  const std::uint64_t coordinate = graph.dim - 1;
  const NodeId value = graph.add_node(op::Interval{p, lower, upper});
  // The Jacobian term refers to the coordinate range directly (start coordinate, length 1), not to
  // a node, so it reads no operands.
  graph.add_term(op::IntervalJacobian{coordinate, 1, lower, upper});
  return value;
}

NodeId Exponential::prior_with_node_rate(Graph& graph, std::string name, NodeId rate) {
  const NodeId p = graph.add_param_with_transform(std::move(name), ParamTransform::log());
  const NodeId value = graph.add_node(op::Exp{p});
  const NodeId one = graph.add_node(op::Const{1.0});
  // The density is evaluated on p, the log coordinate, through GammaLogp's log_value input, with
  // shape fixed at the constant 1.
  graph.add_term(op::GammaLogp{p, one, rate});
  return value;
}

NodeId LogNormal::prior_with_nodes(Graph& graph, std::string name, NodeId mean, NodeId scale) {
  const NodeId p = graph.add_param_with_transform(std::move(name), ParamTransform::log());
  const NodeId value = graph.add_node(op::Exp{p});
  // The Normal density applies to p itself, so the returned exp(p) is log-normally distributed.
  graph.add_term(op::NormalLogp{p, mean, scale});
  return value;
}

NodeId Gamma::prior(Graph& graph, std::string name, double alpha, double beta) {
  const NodeId p = graph.add_param_with_transform(std::move(name), ParamTransform::log());
  const NodeId value = graph.add_node(op::Exp{p});
  const NodeId alpha_node = graph.add_node(op::Const{alpha});
  const NodeId beta_node = graph.add_node(op::Const{beta});
  graph.add_term(op::GammaLogp{p, alpha_node, beta_node});
  return value;
}

}  // namespace zorvik_core::distributions
