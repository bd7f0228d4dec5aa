// The computation graph: the compiled form of a model.
//
// Nodes are stored flat in evaluation order (a node reads only earlier nodes) over one flat vector of
// unconstrained parameters. The graph also carries the data it was compiled with, the parameter layout, the
// log-density terms and the named outputs. Builders append without checking; the evaluator's set-up checks
// (autodiff) and `validate_shapes` report inconsistencies later. A finished graph is never mutated and is
// shared read-only between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/data.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "core/graph/scalar_functions.hpp"

namespace zorvik_core::graph {

using NodeId = std::uint64_t;

// Elementwise functions of one or two operands; the codes are shared with the expression language.
enum class ElementwiseOp : std::uint8_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  Div = 3,
  Pow = 4,
  Neg = 5,
  Exp = 6,
  Log = 7,
  Sigmoid = 8,
  Sqrt = 9,
  Tanh = 10,
  Softplus = 11,
  Sin = 12,
  Cos = 13,
};

inline constexpr std::size_t elementwise_op_count = 14;

// "Add" ... "Cos".
std::string_view elementwise_op_name(ElementwiseOp op);
// The op of an exact (case-sensitive) name.
std::optional<ElementwiseOp> elementwise_op_from_name(std::string_view name);
// The op of a one-byte code 0..13.
std::optional<ElementwiseOp> elementwise_op_from_code(std::uint8_t code);
// JSON form: the name as a string. Read from the string or from a one-member object {"Name": null}; an
// unknown name fails with the reader's unknown-variant error listing the 14 names in code order.
void write_elementwise_op(zorvik_platform::json::Writer& writer, ElementwiseOp op);
zorvik_platform::json::Status read_elementwise_op(zorvik_platform::json::Reader& reader, ElementwiseOp& out);

// Add, Sub, Mul, Div and Pow take two operands; the rest take one.
constexpr bool elementwise_op_is_binary(ElementwiseOp op) { return static_cast<std::uint8_t>(op) <= 4; }

// Map of one coordinate from the unconstrained to the constrained scale.
struct ParamTransform {
  enum class Kind : std::uint8_t { Identity = 0, Log = 1, Logit = 2, Interval = 3 };

  Kind kind = Kind::Identity;
  double lower = 0.0;  // Interval only
  double upper = 0.0;  // Interval only

  static constexpr ParamTransform identity() { return {}; }
  static constexpr ParamTransform log() { return {Kind::Log, 0.0, 0.0}; }
  static constexpr ParamTransform logit() { return {Kind::Logit, 0.0, 0.0}; }
  static constexpr ParamTransform interval(double lower, double upper) { return {Kind::Interval, lower, upper}; }

  // The constrained value of unconstrained x; the interval map is computed from the nearer bound.
  double apply(double x) const;

  bool operator==(const ParamTransform& o) const {
    if (kind != o.kind) return false;
    return kind != Kind::Interval || (lower == o.lower && upper == o.upper);
  }
};

inline double ParamTransform::apply(double x) const {
  switch (kind) {
    case Kind::Identity:
      return x;
    case Kind::Log:
      return std::exp(x);
    case Kind::Logit:
      return autodiff::logistic(x);
    case Kind::Interval:
      break;
  }
  // From the nearer bound, so values close to either bound keep their precision; where the logistic
  // underflows into the subnormal range the width is scaled by two half-exponentials instead.
  const double w = upper - lower;
  if (x >= 0.0) {
    const double em = std::exp(-x);
    const double s = em / (em + 1.0);
    if (std::isfinite(w) && s < autodiff::smallest_normal) {
      const double e = std::exp(-x / 2.0);
      return upper - w * e * e;
    }
    return upper - w * s;
  }
  const double ep = std::exp(x);
  const double s = ep / (1.0 + ep);
  if (std::isfinite(w) && s < autodiff::smallest_normal) {
    const double e = std::exp(x / 2.0);
    return lower + w * e * e;
  }
  return lower + w * s;
}

// First coordinate and number of coordinates of one declared parameter.
struct ParamSpan {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  bool operator==(const ParamSpan&) const = default;
};

// A stored row-major matrix.
struct MatrixData {
  std::vector<double> values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// The operations, in dispatch-code order (the variant index is the code).
namespace op {
struct Elementwise {
  ElementwiseOp op = ElementwiseOp::Add;
  NodeId a = 0;
  std::optional<NodeId> b;  // absent for one-operand codes
};
struct Gather {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  NodeId index = 0;  // a Data node of group indices
};
struct Sum {
  NodeId operand = 0;
};
struct BroadcastToObs {
  NodeId value = 0;
  std::uint64_t slot = 0;  // observation slot
};
struct Param {
  std::uint64_t coordinate = 0;
};
struct Const {
  double value = 0.0;
};
struct Data {
  std::uint64_t slot = 0;  // vector slot
};
struct Add {
  NodeId a = 0, b = 0;
};
struct Mul {
  NodeId a = 0, b = 0;
};
struct Exp {
  NodeId operand = 0;
};
struct Sigmoid {
  NodeId operand = 0;
};
struct Interval {
  NodeId operand = 0;
  double lower = 0.0, upper = 0.0;
};
struct ScalarMulVector {
  NodeId scalar = 0, vector = 0;
};
struct VectorAdd {
  NodeId a = 0, b = 0;
};
struct ScalarAddVector {
  NodeId scalar = 0, vector = 0;
};
struct BroadcastToRows {
  NodeId value = 0;
};
struct NormalLogp {
  NodeId x = 0, mu = 0, sigma = 0;
};
struct ObsLogp {
  LikelihoodFamily family = LikelihoodFamily::Normal;
  NodeId mean = 0;                // linear predictor on the link scale
  std::optional<NodeId> scale;    // sigma, or alpha for the negative binomial
  std::uint64_t slot = 0;         // observation slot
};
struct HalfNormalLogp {
  NodeId log_value = 0, sigma = 0;
};
struct StudentTLogp {
  NodeId x = 0, nu = 0, mu = 0, sigma = 0;
};
struct PositiveSupport {
  NodeId operand = 0;
};
struct BernoulliLogp {
  NodeId value = 0, p = 0;
};
struct PoissonLogp {
  NodeId value = 0, rate = 0;
};
struct GammaLogp {
  NodeId log_value = 0, alpha = 0, beta = 0;
};
struct LinearPredictor {
  std::optional<NodeId> intercept;
  std::vector<NodeId> coefficients;
  std::vector<std::uint64_t> columns;  // vector slots, one per coefficient
};
struct MatVec {
  std::optional<NodeId> intercept;
  std::uint64_t matrix = 0;  // matrix slot
  std::uint64_t start = 0, len = 0;
};
struct VectorNormalLogp {
  std::uint64_t start = 0, len = 0;
  double mu = 0.0, sigma = 1.0;
};
struct VectorHalfNormalLogp {
  std::uint64_t start = 0, len = 0;
  double sigma = 1.0;
};
struct VectorStudentTLogp {
  std::uint64_t start = 0, len = 0;
  double nu = 1.0, mu = 0.0, sigma = 1.0;
};
struct VectorGammaLogp {
  std::uint64_t start = 0, len = 0;
  double alpha = 1.0, beta = 1.0;
};
struct BetaLogp {
  std::uint64_t start = 0, len = 0;
  double alpha = 1.0, beta = 1.0;
};
struct IntervalJacobian {
  std::uint64_t start = 0, len = 0;
  double lower = 0.0, upper = 1.0;
};
}  // namespace op

using Op = std::variant<op::Elementwise, op::Gather, op::Sum, op::BroadcastToObs, op::Param, op::Const, op::Data,
                        op::Add, op::Mul, op::Exp, op::Sigmoid, op::Interval, op::ScalarMulVector, op::VectorAdd,
                        op::ScalarAddVector, op::BroadcastToRows, op::NormalLogp, op::ObsLogp, op::HalfNormalLogp,
                        op::StudentTLogp, op::PositiveSupport, op::BernoulliLogp, op::PoissonLogp, op::GammaLogp,
                        op::LinearPredictor, op::MatVec, op::VectorNormalLogp, op::VectorHalfNormalLogp,
                        op::VectorStudentTLogp, op::VectorGammaLogp, op::BetaLogp, op::IntervalJacobian>;

// Dispatch codes of the op kinds (the variant index).
enum class OpCode : std::uint8_t {
  Elementwise = 0,
  Gather,
  Sum,
  BroadcastToObs,
  Param,
  Const,
  Data,
  Add,
  Mul,
  Exp,
  Sigmoid,
  Interval,
  ScalarMulVector,
  VectorAdd,
  ScalarAddVector,
  BroadcastToRows,
  NormalLogp,
  ObsLogp,
  HalfNormalLogp,
  StudentTLogp,
  PositiveSupport,
  BernoulliLogp,
  PoissonLogp,
  GammaLogp,
  LinearPredictor,
  MatVec,
  VectorNormalLogp,
  VectorHalfNormalLogp,
  VectorStudentTLogp,
  VectorGammaLogp,
  BetaLogp,
  IntervalJacobian,
};
static_assert(std::variant_size_v<Op> == 32);

inline OpCode op_code(const Op& op) { return static_cast<OpCode>(op.index()); }

// Calls f(NodeId) for every node an operation reads, in checking order: the fields in declared order, except
// that a linear predictor gives its coefficients before its intercept.
template <class F>
void for_each_operand(const Op& o, F&& f) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, op::Elementwise>) {
          f(n.a);
          if (n.b) f(*n.b);
        } else if constexpr (std::is_same_v<T, op::ObsLogp>) {
          f(n.mean);
          if (n.scale) f(*n.scale);
        } else if constexpr (std::is_same_v<T, op::Gather>) {
          f(n.index);
        } else if constexpr (std::is_same_v<T, op::Sum> || std::is_same_v<T, op::Exp> ||
                             std::is_same_v<T, op::Sigmoid> || std::is_same_v<T, op::Interval> ||
                             std::is_same_v<T, op::PositiveSupport>) {
          f(n.operand);
        } else if constexpr (std::is_same_v<T, op::BroadcastToObs> || std::is_same_v<T, op::BroadcastToRows>) {
          f(n.value);
        } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Mul> ||
                             std::is_same_v<T, op::VectorAdd>) {
          f(n.a);
          f(n.b);
        } else if constexpr (std::is_same_v<T, op::ScalarMulVector> || std::is_same_v<T, op::ScalarAddVector>) {
          f(n.scalar);
          f(n.vector);
        } else if constexpr (std::is_same_v<T, op::HalfNormalLogp>) {
          f(n.log_value);
          f(n.sigma);
        } else if constexpr (std::is_same_v<T, op::BernoulliLogp>) {
          f(n.value);
          f(n.p);
        } else if constexpr (std::is_same_v<T, op::PoissonLogp>) {
          f(n.value);
          f(n.rate);
        } else if constexpr (std::is_same_v<T, op::NormalLogp>) {
          f(n.x);
          f(n.mu);
          f(n.sigma);
        } else if constexpr (std::is_same_v<T, op::GammaLogp>) {
          f(n.log_value);
          f(n.alpha);
          f(n.beta);
        } else if constexpr (std::is_same_v<T, op::StudentTLogp>) {
          f(n.x);
          f(n.nu);
          f(n.mu);
          f(n.sigma);
        } else if constexpr (std::is_same_v<T, op::LinearPredictor>) {
          for (NodeId c : n.coefficients) f(c);
          if (n.intercept) f(*n.intercept);
        } else if constexpr (std::is_same_v<T, op::MatVec>) {
          if (n.intercept) f(*n.intercept);
        }
      },
      o);
}

struct Node {
  Op op;
  std::optional<std::string> name;
  NodeId id = 0;
};

// One likelihood term as prediction needs it.
struct ObservationHead {
  LikelihoodFamily family = LikelihoodFamily::Normal;
  NodeId mean = 0;
  std::optional<NodeId> scale;
  std::uint64_t slot = 0;
  std::string likelihood;  // the slot's likelihood name, else the term node's name, else empty
  std::string dimension;   // the slot's dimension name, else "obs"
  std::uint64_t len = 0;   // length of the stored observed vector (0 when the graph stores none)
};

// Failure of `Graph::validate_shapes`; displayed as its message alone.
struct GraphShapeError {
  std::string message;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<std::vector<double>> vectors;
  std::vector<std::vector<double>> observations;
  std::vector<MatrixData> matrices;
  data::DataSchema schema;
  std::vector<std::string> param_names;
  std::vector<ParamTransform> transforms;
  std::vector<ParamSpan> param_spans;
  std::vector<NodeId> logp_terms;
  std::vector<std::pair<std::string, NodeId>> outputs;
  std::unordered_map<std::string, NodeId> node_names;
  std::uint64_t dim = 0;

  // ----- builders (no argument checks) -----
  NodeId add_node(Op op, std::optional<std::string> name = std::nullopt);
  NodeId add_data(std::string key, std::vector<double> values);
  std::uint64_t store_named_data_vec(std::string key, std::vector<double> values);
  std::uint64_t add_named_obs_data(std::string key, std::vector<double> values, std::string likelihood);
  std::uint64_t store_named_matrix(std::string key, std::vector<double> values, std::uint64_t rows,
                                   std::uint64_t cols);
  NodeId add_param_with_transform(std::string name, ParamTransform transform);
  std::uint64_t add_vector_params_with_transform(const std::string& name, std::uint64_t n,
                                                 ParamTransform transform);

  void normal_obs_logp(NodeId mean, NodeId sigma, std::uint64_t slot);
  void obs_logp_lognormal(NodeId mean, NodeId sigma, std::uint64_t slot);
  void obs_logp_negative_binomial_log(NodeId mean, NodeId alpha, std::uint64_t slot);
  void obs_logp_bernoulli_logit(NodeId mean, std::uint64_t slot);
  void obs_logp_poisson_log(NodeId mean, std::uint64_t slot);
  void obs_logp_exponential_log(NodeId mean, std::uint64_t slot);
  void vector_normal_logp(std::uint64_t start, std::uint64_t len, double mu, double sigma);
  void vector_half_normal_logp(std::uint64_t start, std::uint64_t len, double sigma);
  void vector_gamma_logp(std::uint64_t start, std::uint64_t len, double alpha, double beta);
  void positive_support(NodeId node);

  // Appends an unnamed node and registers it as a log-density term.
  NodeId add_term(Op op);

  // ----- queries and copies of a finished graph -----
  // A deep copy without its data payloads (the schema keeps every slot).
  Graph structure_only() const;
  // The structure with copies of a binding's data as its payloads; nothing is checked.
  Graph with_binding(const data::DataBinding& binding) const;
  // One head per observation term, in node order.
  std::vector<ObservationHead> observation_heads() const;
  // The smallest unconstrained coordinate the node's value depends on.
  std::optional<std::uint64_t> reachable_param(NodeId node) const;
  // Binds the graph's own data and runs the node checks; success carries n_obs.
  std::expected<std::uint64_t, GraphShapeError> validate_shapes() const;
};

}  // namespace zorvik_core::graph
