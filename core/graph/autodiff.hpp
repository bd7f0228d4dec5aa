// The evaluator: total log density of a graph at a point (forward sweep) and its gradient (reverse sweep).
//
// Creation checks the graph against its data, fixes the length of every node's value, resolves where every
// operand lives (a broadcast scalar, a bound data array or a slice of the vector buffer) and allocates every
// buffer. The sweeps then run a flat program over those buffers: they never fail, never allocate and never
// look up an operand's kind per element. Quantities that depend only on the data (log-factorials of counts,
// logarithms of log-normal observations, integer group indices) are computed once at creation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "core/graph/scalar_functions.hpp"

namespace zorvik_core::autodiff {

using graph::NodeId;

// Where a node's value lives.
struct NodeKind {
  enum class Tag : std::uint8_t { ScalarValue, BoundData, VectorSlice };
  Tag tag = Tag::ScalarValue;
  std::uint64_t index = 0;  // the vector slot (BoundData) or the offset into the vector buffer (VectorSlice)
  bool operator==(const NodeKind&) const = default;
};

// ----- checks run at creation (also used by Graph::validate_shapes) -----

// The binding must hold every vector, observation and matrix slot the nodes read.
std::expected<void, std::string> validate_slot_coverage(const std::vector<graph::Node>& nodes,
                                                        const data::DataBinding& binding);
// Structure, lengths and dimension names, log-density terms; returns one length per node (0 = scalar).
std::expected<std::vector<std::uint64_t>, std::string> validate_node_lengths(const graph::Graph& graph,
                                                                            const data::DataBinding& binding);
// The binding's own checks against the graph, then slot coverage again.
std::expected<void, std::string> validate_binding_slots(const graph::Graph& graph, const data::DataBinding& binding);

// ----- scalar densities and derivatives shared with other modules -----

double student_t_logp_scalar(double x, double nu, double mu, double sigma);

struct StudentTDerivatives {
  double dx = 0.0;
  double dsigma = 0.0;
  double dnu = 0.0;  // d/dmu is -dx
};
StudentTDerivatives student_t_derivatives(double x, double nu, double mu, double sigma);

// (df/da, df/db) of an elementwise function; b is 0 for one-operand codes.
std::pair<double, double> elementwise_derivatives(graph::ElementwiseOp op, double a, double b);
// Contributions to a and b of an incoming adjoint g; Div and Pow rescue adjoints whose direct formula
// overflows or underflows although the inputs are finite.
std::pair<double, double> elementwise_adjoints(graph::ElementwiseOp op, double g, double a, double b);

// Derivatives of the negative binomial log mass with respect to the log mean and the dispersion.
struct NegativeBinomialDerivatives {
  double deta = 0.0;
  double dalpha = 0.0;
};
NegativeBinomialDerivatives negative_binomial_derivatives(double y, double eta, double alpha);

// Derivative of a transform at unconstrained x.
double transform_derivative(const graph::ParamTransform& t, double x);

namespace detail {

// One operand as the sweeps read it: value at v[k * vs], adjoint accumulated at adj[k * as]. A scalar has
// stride 0 (it broadcasts and its adjoint sums every element's contribution); bound data has its adjoint
// pointed at a sink.
struct Operand {
  const double* v = nullptr;
  std::uint64_t vs = 0;
  double* adj = nullptr;
  std::uint64_t as = 0;
};

// A coefficient of a linear predictor with its data column.
struct Column {
  Operand coefficient;
  const double* values = nullptr;
  std::uint64_t len = 0;
};

// One node compiled for the sweeps.
struct Instr {
  graph::OpCode code = graph::OpCode::Const;
  std::uint8_t sub = 0;        // elementwise op or likelihood family
  bool flag = false;           // has b / intercept / scale; MatVec, Gather: every transform read is Identity
  bool parallel = false;       // MatVec: use the parallel multiply
  NodeId id = 0;
  std::uint64_t len = 0;       // the node's length (0 = scalar)
  double* out = nullptr;       // the node's value (scalar slot or slice)
  double* gout = nullptr;      // the node's adjoint (scalar slot or slice)
  std::array<Operand, 4> in{};
  std::array<double, 4> c{};   // constants
  std::uint64_t start = 0;     // coordinate range start
  std::uint64_t count = 0;     // coordinate range length
  const double* data = nullptr;  // observed vector, or matrix values
  std::uint64_t n = 0;           // observed length, or matrix rows
  std::uint64_t cols = 0;        // matrix columns
  std::uint64_t aux = 0;         // offset into the evaluator's side tables
  std::uint64_t work = 0;        // offset into the per-observation sweep buffer
  // Functions of constant operands, formed once: ln of a constant scale or rate (ln sigma, ln beta), and
  // lgamma and digamma of a constant gamma shape.
  bool has_log_scale = false;
  bool has_shape_terms = false;
  double log_scale = 0.0;
  double lgamma_shape = 0.0;
  double digamma_shape = 0.0;
  // An exponential formed by the forward sweep that the reverse sweep needs again at the same point.
  double forward_exp = 0.0;
  // A constant scale that is a power of two: dividing by it and multiplying by this exact reciprocal round
  // the same real number, so the cheaper product gives the same bits.
  bool has_inverse_scale = false;
  double inverse_scale = 0.0;
  // Elementwise: whether the operands' adjoints reach anything (bound data absorbs them).
  bool a_adjoint_live = true;
  bool b_adjoint_live = true;
  // Operands (bit j for in[j]) whose adjoint slice the reverse sweep writes here before any other step does:
  // this step stores 0.0 + its contribution (the bits an addition to a zeroed slice gives) and zeros where it
  // contributes nothing, so the slice needs no clearing beforehand.
  std::uint8_t assign = 0;
  // Normal and LogNormal observations: the sum over i of (z_i^2 - 1) / sigma, formed by the forward sweep
  // for the scale's adjoint.
  double scale_slope_sum = 0.0;
};

// The operands (bit j for in[j]) to whose adjoints the reverse rule of `ins` adds element by element, and
// how many elements it covers in each.
struct AdjointWrites {
  std::uint8_t operands = 0;
  std::uint64_t len = 0;
};
AdjointWrites adjoint_writes(const Instr& ins);

}  // namespace detail

class Evaluator {
 public:
  // Evaluates a graph with the data stored inside it (bound under the id "0").
  static std::expected<Evaluator, std::string> try_new(const graph::Graph& graph);
  // Evaluates a graph with the caller's binding, which the evaluator keeps.
  static std::expected<Evaluator, std::string> try_with_binding(const graph::Graph& graph,
                                                                data::DataBinding binding);

  Evaluator(Evaluator&&) noexcept = default;
  Evaluator& operator=(Evaluator&&) noexcept = default;
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Total log density at x (at least `dim` values), also kept in log_density(). `graph` must be the graph the
  // evaluator was created for.
  double forward(const graph::Graph& graph, std::span<const double> x);
  // Gradient at x into gradient(); requires a forward sweep at the same x.
  void backward(const graph::Graph& graph, std::span<const double> x);
  // forward then backward.
  void compute(const graph::Graph& graph, std::span<const double> x) {
    forward(graph, x);
    backward(graph, x);
  }

  // Element k of a node's value after a forward sweep (a scalar node broadcasts).
  double vec_elem(NodeId node, std::uint64_t k) const;

  double log_density() const { return log_density_; }
  std::span<const double> gradient() const { return gradient_; }
  const data::DataBinding& binding() const { return binding_; }
  std::span<const std::uint64_t> lengths() const { return lengths_; }
  std::span<const NodeKind> kinds() const { return kinds_; }
  // The value of every scalar node (entries of vector nodes are not meaningful).
  std::span<const double> values() const { return values_; }
  std::span<const double> adjoints() const { return adjoints_; }
  std::span<const std::optional<NodeId>> param_nodes() const { return param_nodes_; }

 private:
  Evaluator() = default;
  void compile(const graph::Graph& graph);
  double obs_logp_forward(detail::Instr& ins);
  void obs_logp_backward(const detail::Instr& ins, double g);

  data::DataBinding binding_;
  std::vector<std::uint64_t> lengths_;
  std::vector<NodeKind> kinds_;
  std::vector<double> values_;
  std::vector<double> vector_values_;
  std::vector<double> adjoints_;
  std::vector<double> vector_adjoints_;
  std::vector<double> gradient_;
  std::vector<std::optional<NodeId>> param_nodes_;
  std::vector<double> scratch_;
  double log_density_ = 0.0;

  // The compiled program and its side tables.
  // Nodes with work in the forward sweep, in node order (constants are written once at creation, data is
  // read in place), and the positions in program_ of those with a rule in the reverse sweep, last first.
  std::vector<detail::Instr> program_;
  std::vector<std::size_t> reverse_steps_;
  std::vector<std::uint64_t> gather_coords_;      // per Gather element: start + index
  std::vector<detail::Column> columns_;           // linear predictor columns
  std::vector<double> obs_cache_;                 // data-only terms of observation densities
  std::vector<std::uint8_t> obs_class_;           // per observation: how its density is formed
  // Per observation, the derivative of its term with respect to the predictor, formed by the forward sweep
  // together with the term (from the same exponential) and scaled by the reverse sweep at the same point.
  std::vector<double> obs_work_;
  // Vector adjoint slices (offset, length) that no step writes first in full, cleared by every reverse sweep;
  // every other slice is written first by the step marked with `assign` (none is, for the builders' graphs).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cleared_slices_;
  std::vector<std::pair<std::uint64_t, NodeId>> param_reads_;  // (coordinate, Param node) for the gradient
  std::unique_ptr<double> sink_ = std::make_unique<double>(0.0);  // adjoint target of data operands
};

}  // namespace zorvik_core::autodiff
