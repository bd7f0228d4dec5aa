// Prior building blocks: each appends one scalar parameter with its prior to a graph under construction.
//
// The parameter takes the next coordinate; its nodes are appended in a fixed order and the prior's term node
// is registered as a log-density term. Log densities on a transformed coordinate carry the transform's log
// Jacobian inside the term's operation, except for the interval transform, whose Jacobian is the term.
// The builders do not check their numbers; the compiler's constant checks run before them.
#pragma once

#include <string>

#include "core/graph/graph.hpp"

namespace zorvik_core::distributions {

using graph::Graph;
using graph::NodeId;

struct Normal {
  // Identity coordinate p with Normal(mean, scale); returns p.
  static NodeId prior_with_nodes(Graph& graph, std::string name, NodeId mean, NodeId scale);
};

struct StudentT {
  // Identity coordinate p with Student-t(nu, mu, sigma); returns p.
  static NodeId prior(Graph& graph, std::string name, double nu, double mu, double sigma);
};

struct Uniform {
  // Interval coordinate mapped into (lower, upper); returns the Interval node.
  static NodeId prior(Graph& graph, std::string name, double lower, double upper);
};

struct Exponential {
  // Log coordinate with Exponential(rate) expressed as Gamma(1, rate); returns the Exp node.
  static NodeId prior_with_node_rate(Graph& graph, std::string name, NodeId rate);
};

struct LogNormal {
  // Log coordinate p with Normal(mean, scale) on p itself (no Jacobian needed); returns the Exp node.
  static NodeId prior_with_nodes(Graph& graph, std::string name, NodeId mean, NodeId scale);
};

struct Gamma {
  // Log coordinate with Gamma(alpha, beta) (rate beta); returns the Exp node.
  static NodeId prior(Graph& graph, std::string name, double alpha, double beta);
};

}  // namespace zorvik_core::distributions
