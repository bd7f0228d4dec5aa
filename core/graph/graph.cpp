/*
 * Implements the graph's builders, its copy and query methods, and the name and code maps for
 * elementwise ops. Builders append to parallel vectors. Each data slot adds both its payload and a
 * schema entry, so a slot index means the same entry in each. Each parameter coordinate adds a
 * name and a transform as dim grows. The queries read a finished graph: they copy its structure,
 * rebind its data, collect observation heads, find the smallest reachable coordinate and validate
 * shapes.
 */
#include "core/graph/graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/graph/autodiff.hpp"
#include "core/graph/scalar_functions.hpp"

namespace zorvik_core::graph {

namespace {

// The array index is the op's code, so the order must match ElementwiseOp. For example, "Exp" at
// index 6 is ElementwiseOp::Exp.
constexpr std::array<std::string_view, elementwise_op_count> op_names = {
    "Add", "Sub", "Mul", "Div", "Pow", "Neg", "Exp", "Log", "Sigmoid", "Sqrt", "Tanh", "Softplus", "Sin", "Cos"};

}  // namespace

// Indexes op_names with the enum's value, so op must be one of the 14 enumerators.
std::string_view elementwise_op_name(ElementwiseOp op) { return op_names[static_cast<std::size_t>(op)]; }

// A linear scan with exact, case-sensitive comparison. Any name not in the table gives nullopt.
std::optional<ElementwiseOp> elementwise_op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < op_names.size(); ++i) {
    if (op_names[i] == name) return static_cast<ElementwiseOp>(i);
  }
  return std::nullopt;
}

void write_elementwise_op(zorvik_platform::json::Writer& writer, ElementwiseOp op) {
  writer.string(elementwise_op_name(op));
}

// out is written only after read_unit_variant succeeds. A failure returns its status and leaves
// out as it was.
zorvik_platform::json::Status read_elementwise_op(zorvik_platform::json::Reader& reader, ElementwiseOp& out) {
  std::size_t index = 0;
  if (auto s = reader.read_unit_variant(op_names, index); !s) return s;
  out = static_cast<ElementwiseOp>(index);
  return {};
}

// Codes 0 through 13 map straight to the enum: 13 gives Cos, and 14 or more gives nullopt.
std::optional<ElementwiseOp> elementwise_op_from_code(std::uint8_t code) {
  if (code >= elementwise_op_count) return std::nullopt;
  return static_cast<ElementwiseOp>(code);
}

// ----- builders -----

NodeId Graph::add_node(Op op, std::optional<std::string> name) {
  // The id is the size before the push, so it equals the node's index in nodes. A repeated name
  // overwrites the map entry, so the name then points at the newest node.
  const NodeId id = nodes.size();
  if (name) node_names[*name] = id;
  nodes.push_back(Node{std::move(op), std::move(name), id});
  return id;
}

NodeId Graph::add_data(std::string key, std::vector<double> values) {
  // key is copied into the slot call and moved only afterwards into the node name, so both receive
  // the full string.
  const std::uint64_t slot = store_named_data_vec(key, std::move(values));
  return add_node(op::Data{slot}, std::move(key));
}

std::uint64_t Graph::store_named_data_vec(std::string key, std::vector<double> values) {
  const std::uint64_t slot = vectors.size();
  vectors.push_back(std::move(values));
  // Pushing the payload and the schema entry together keeps vectors[i] and schema.vectors[i]
  // describing the same slot.
  schema.vectors.push_back(data::DataSlot{std::move(key), data::SlotKind::Vector{}, "obs"});
  return slot;
}

std::uint64_t Graph::add_named_obs_data(std::string key, std::vector<double> values, std::string likelihood) {
  const std::uint64_t slot = observations.size();
  observations.push_back(std::move(values));
  schema.observations.push_back(
      data::DataSlot{std::move(key), data::SlotKind::Observation{std::move(likelihood)}, "obs"});
  return slot;
}

std::uint64_t Graph::store_named_matrix(std::string key, std::vector<double> values, std::uint64_t rows,
                                        std::uint64_t cols) {
  const std::uint64_t slot = matrices.size();
  matrices.push_back(MatrixData{std::move(values), rows, cols});
  schema.matrices.push_back(data::DataSlot{std::move(key), data::SlotKind::Matrix{cols}, "obs"});
  return slot;
}

NodeId Graph::add_param_with_transform(std::string name, ParamTransform transform) {
  // The coordinate is read before dim is raised. The name is copied into param_names before being
  // moved into the node.
  const std::uint64_t k = dim;
  dim += 1;
  param_names.push_back(name);
  transforms.push_back(transform);
  param_spans.push_back(ParamSpan{k, 1});
  return add_node(op::Param{k}, std::move(name));
}

// Adds no node, only layout. For name "beta" with n 3 starting at dim 5, it records coordinates
// 5..7 named beta[0], beta[1], beta[2] and returns 5. With n 0, it records a span of length 0 and
// leaves dim unchanged.
std::uint64_t Graph::add_vector_params_with_transform(const std::string& name, std::uint64_t n,
                                                      ParamTransform transform) {
  const std::uint64_t k = dim;
  param_spans.push_back(ParamSpan{k, n});
  dim += n;
  for (std::uint64_t i = 0; i < n; ++i) {
    param_names.push_back(name + "[" + std::to_string(i) + "]");
    transforms.push_back(transform);
  }
  return k;
}

NodeId Graph::add_term(Op op) {
  const NodeId id = add_node(std::move(op));
  logp_terms.push_back(id);
  return id;
}

void Graph::normal_obs_logp(NodeId mean, NodeId sigma, std::uint64_t slot) {
  add_term(op::ObsLogp{LikelihoodFamily::Normal, mean, sigma, slot});
}

void Graph::obs_logp_lognormal(NodeId mean, NodeId sigma, std::uint64_t slot) {
  add_term(op::ObsLogp{LikelihoodFamily::LogNormal, mean, sigma, slot});
}

void Graph::obs_logp_negative_binomial_log(NodeId mean, NodeId alpha, std::uint64_t slot) {
  add_term(op::ObsLogp{LikelihoodFamily::NegativeBinomialLog, mean, alpha, slot});
}

void Graph::obs_logp_bernoulli_logit(NodeId mean, std::uint64_t slot) {
  // Families without a scale operand store nullopt, so for_each_operand visits only the mean.
  add_term(op::ObsLogp{LikelihoodFamily::BernoulliLogit, mean, std::nullopt, slot});
}

void Graph::obs_logp_poisson_log(NodeId mean, std::uint64_t slot) {
  add_term(op::ObsLogp{LikelihoodFamily::PoissonLog, mean, std::nullopt, slot});
}

void Graph::obs_logp_exponential_log(NodeId mean, std::uint64_t slot) {
  add_term(op::ObsLogp{LikelihoodFamily::ExponentialLog, mean, std::nullopt, slot});
}

void Graph::vector_normal_logp(std::uint64_t start, std::uint64_t len, double mu, double sigma) {
  add_term(op::VectorNormalLogp{start, len, mu, sigma});
}

void Graph::vector_half_normal_logp(std::uint64_t start, std::uint64_t len, double sigma) {
  add_term(op::VectorHalfNormalLogp{start, len, sigma});
}

void Graph::vector_gamma_logp(std::uint64_t start, std::uint64_t len, double alpha, double beta) {
  add_term(op::VectorGammaLogp{start, len, alpha, beta});
}

void Graph::positive_support(NodeId node) { add_term(op::PositiveSupport{node}); }

// ----- queries and copies -----

Graph Graph::structure_only() const {
  // Copies every member except the three data payload vectors.
  Graph g;
  g.nodes = nodes;
  g.schema = schema;
  g.param_names = param_names;
  g.transforms = transforms;
  g.param_spans = param_spans;
  g.logp_terms = logp_terms;
  g.outputs = outputs;
  g.node_names = node_names;
  g.dim = dim;
  return g;
}

Graph Graph::with_binding(const data::DataBinding& binding) const {
  Graph g = structure_only();
  g.vectors.reserve(binding.vectors.size());
  // Absent binding entries become empty vectors, so every later slot keeps its index.
  for (const auto& v : binding.vectors) g.vectors.push_back(v ? *v : std::vector<double>{});
  g.observations.reserve(binding.observations.size());
  for (const auto& v : binding.observations) g.observations.push_back(v ? *v : std::vector<double>{});
  g.matrices.reserve(binding.matrices.size());
  for (const auto& m : binding.matrices) {
    g.matrices.push_back(MatrixData{m.values ? *m.values : std::vector<double>{}, m.rows, m.cols});
  }
  return g;
}

std::vector<ObservationHead> Graph::observation_heads() const {
  std::vector<ObservationHead> heads;
  for (const Node& node : nodes) {
    const auto* obs = std::get_if<op::ObsLogp>(&node.op);
    if (!obs) continue;
    ObservationHead h;
    h.family = obs->family;
    h.mean = obs->mean;
    h.scale = obs->scale;
    h.slot = obs->slot;
    // A slot index past the schema yields no slot. The likelihood then falls back to the node's
    // name or stays empty, the dimension becomes "obs", and len becomes 0 when no stored vector
    // exists.
    const data::DataSlot* slot = obs->slot < schema.observations.size() ? &schema.observations[obs->slot] : nullptr;
    if (slot && slot->kind.observation()) {
      h.likelihood = slot->kind.observation()->likelihood;
    } else if (node.name) {
      h.likelihood = *node.name;
    }
    h.dimension = slot ? slot->dim : std::string("obs");
    h.len = obs->slot < observations.size() ? observations[obs->slot].size() : 0;
    heads.push_back(std::move(h));
  }
  return heads;
}

// Walks all ancestors of start and keeps the minimum coordinate seen. Param nodes contribute their
// coordinate. Gather and the span-based ops contribute their start, but only when their count or
// length is nonzero. For example, Add(Exp(Param{3}), Param{1}) gives 1. Ids outside the node list
// are skipped, and nullopt means no coordinate was reached.
std::optional<std::uint64_t> Graph::reachable_param(NodeId start) const {
  // Iterative walk: graphs may be deep chains, and no input may exhaust the native stack.
  std::vector<bool> visited(nodes.size(), false);
  std::vector<NodeId> stack{start};
  std::optional<std::uint64_t> best;
  const auto note = [&](std::uint64_t c) {
    if (!best || c < *best) best = c;
  };
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    // The visited flags stop a node shared by several consumers from being expanded more than
    // once.
    if (id >= nodes.size() || visited[id]) continue;
    visited[id] = true;
    const Op& o = nodes[id].op;
    for_each_operand(o, [&](NodeId n) { stack.push_back(n); });
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, op::Param>) {
            note(n.coordinate);
          } else if constexpr (std::is_same_v<T, op::Gather>) {
            if (n.count > 0) note(n.start);
          } else if constexpr (std::is_same_v<T, op::MatVec> || std::is_same_v<T, op::VectorNormalLogp> ||
                               std::is_same_v<T, op::VectorHalfNormalLogp> ||
                               std::is_same_v<T, op::VectorStudentTLogp> ||
                               std::is_same_v<T, op::VectorGammaLogp> || std::is_same_v<T, op::BetaLogp> ||
                               std::is_same_v<T, op::IntervalJacobian>) {
            if (n.len > 0) note(n.start);
          }
        },
        o);
  }
  return best;
}

// Runs the checks in order: build a binding from the graph's own data, then check slot coverage,
// then node lengths. The later checks need the binding, and the first failure's message is
// returned. On success the result is the binding's n_obs.
std::expected<std::uint64_t, GraphShapeError> Graph::validate_shapes() const {
  auto binding = data::DataBinding::from_graph(*this);
  if (!binding) return std::unexpected(GraphShapeError{binding.error().message()});
  if (auto r = autodiff::validate_slot_coverage(nodes, *binding); !r) {
    return std::unexpected(GraphShapeError{r.error()});
  }
  if (auto r = autodiff::validate_node_lengths(*this, *binding); !r) {
    return std::unexpected(GraphShapeError{r.error()});
  }
  return binding->n_obs;
}

}  // namespace zorvik_core::graph
