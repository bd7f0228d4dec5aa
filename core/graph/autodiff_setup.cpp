// Evaluator creation: the checks of a graph against its data, node lengths, and the compiled program.
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/graph/autodiff.hpp"
#include "core/graph/count_sampling.hpp"
#include "platform/arith/checked.hpp"

namespace zorvik_core::autodiff {

using graph::Graph;
using graph::Node;
using graph::Op;
using graph::OpCode;
namespace op = graph::op;

namespace {

// Joins texts and decimal integers into one message.
template <class... T>
std::string cat(const T&... parts) {
  std::string out;
  const auto add = [&](const auto& p) {
    // Integral parts, including unsigned ids and counts, go through std::to_string. Everything
    // else must be appendable to a std::string, such as a string literal, a std::string or a
    // std::string_view.
    if constexpr (std::is_integral_v<std::decay_t<decltype(p)>>) {
      out += std::to_string(p);
    } else {
      out += p;
    }
  };
  (add(parts), ...);
  return out;
}

// An unbound (null) payload counts as zero elements. The length checks then treat it the same as a
// scalar length.
std::uint64_t payload_size(const data::Payload& p) { return p ? p->size() : 0; }

// These operations must end Pass 2 of validate_node_lengths with a nonzero length. A zero length
// there is reported as a vector operation with no elements.
bool is_vector_kind(OpCode c) {
  switch (c) {
    case OpCode::Gather:
    case OpCode::BroadcastToObs:
    case OpCode::ScalarMulVector:
    case OpCode::VectorAdd:
    case OpCode::ScalarAddVector:
    case OpCode::BroadcastToRows:
    case OpCode::LinearPredictor:
    case OpCode::MatVec:
      return true;
    default:
      return false;
  }
}

// Operands that must be scalars, in reporting order.
template <class F>
void for_each_scalar_operand(const Op& o, F&& f) {
  // The callback runs once per scalar-only operand, in the order the errors report them. Optional
  // scale and intercept operands are visited only when present, and each LinearPredictor
  // coefficient is visited. Op kinds not named here have no scalar-only operands.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, op::BroadcastToObs> || std::is_same_v<T, op::BroadcastToRows>) {
          f(n.value);
        } else if constexpr (std::is_same_v<T, op::Exp> || std::is_same_v<T, op::Sigmoid> ||
                             std::is_same_v<T, op::Interval> || std::is_same_v<T, op::PositiveSupport>) {
          f(n.operand);
        } else if constexpr (std::is_same_v<T, op::ScalarMulVector> || std::is_same_v<T, op::ScalarAddVector>) {
          f(n.scalar);
        } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Mul>) {
          f(n.a);
          f(n.b);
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
        } else if constexpr (std::is_same_v<T, op::ObsLogp>) {
          if (n.scale) f(*n.scale);
        } else if constexpr (std::is_same_v<T, op::MatVec>) {
          if (n.intercept) f(*n.intercept);
        } else if constexpr (std::is_same_v<T, op::LinearPredictor>) {
          if (n.intercept) f(*n.intercept);
          for (NodeId c : n.coefficients) f(c);
        }
      },
      o);
}

// The coordinate range a node reads directly, if any.
std::optional<std::pair<std::uint64_t, std::uint64_t>> coordinate_range(const Op& o) {
  // Returns (start, count) of the parameter coordinates the op reads, so a Param on coordinate 4
  // gives (4, 1). Ops without a parameter span give nullopt and skip the bound check against dim.
  return std::visit(
      [](const auto& n) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, op::Param>) {
          return std::pair{n.coordinate, std::uint64_t{1}};
        } else if constexpr (std::is_same_v<T, op::Gather>) {
          return std::pair{n.start, n.count};
        } else if constexpr (std::is_same_v<T, op::MatVec> || std::is_same_v<T, op::VectorNormalLogp> ||
                             std::is_same_v<T, op::VectorHalfNormalLogp> ||
                             std::is_same_v<T, op::VectorStudentTLogp> || std::is_same_v<T, op::VectorGammaLogp> ||
                             std::is_same_v<T, op::BetaLogp> || std::is_same_v<T, op::IntervalJacobian>) {
          return std::pair{n.start, n.len};
        } else {
          return std::nullopt;
        }
      },
      o);
}

// A valid group index: finite, whole, in [0, count) (-0 counts as 0).
bool valid_group_index(double v, std::uint64_t count) {
  // With count 3, the value 2.0 passes, while 2.5, 3.0, -1.0, NaN and infinity all fail. Passing
  // this check is what lets compile add the value as an offset to the gather start.
  return std::isfinite(v) && v >= 0.0 && std::floor(v) == v && v < static_cast<double>(count);
}

}  // namespace

std::expected<void, std::string> validate_slot_coverage(const std::vector<Node>& nodes,
                                                        const data::DataBinding& binding) {
  // Checks only that each slot index is below the number of bound slots of its kind, not that the
  // payload behind it is non-null. It stops at the first failing node and returns one fixed
  // message.
  const std::uint64_t nv = binding.vectors.size();
  const std::uint64_t no = binding.observations.size();
  const std::uint64_t nm = binding.matrices.size();
  bool ok = true;
  for (const Node& node : nodes) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, op::Data>) {
            ok = ok && n.slot < nv;
          } else if constexpr (std::is_same_v<T, op::LinearPredictor>) {
            for (std::uint64_t s : n.columns) ok = ok && s < nv;
          } else if constexpr (std::is_same_v<T, op::BroadcastToObs> || std::is_same_v<T, op::ObsLogp>) {
            ok = ok && n.slot < no;
          } else if constexpr (std::is_same_v<T, op::MatVec>) {
            ok = ok && n.matrix < nm;
          }
        },
        node.op);
    if (!ok) return std::unexpected(std::string("binding does not provide every data slot referenced by graph"));
  }
  return {};
}

// Returns one length per node: 0 for a scalar, the element count for a vector. It runs three
// passes: structure and names, then lengths and dimension names in node order, then the check that
// every log-density term is scalar. The first failure ends the check with a message.
std::expected<std::vector<std::uint64_t>, std::string> validate_node_lengths(const Graph& graph,
                                                                            const data::DataBinding& binding) {
  using Err = std::unexpected<std::string>;
  const auto& nodes = graph.nodes;
  const std::uint64_t n = nodes.size();

  // Pass 1: structure.
  for (std::uint64_t j = 0; j < n; ++j) {
    const Node& node = nodes[j];
    // Ids equal to positions and operands strictly earlier make the list a topological order. Pass
    // 2 and compile rely on this, because each operand's length and storage must already be known
    // when its reader is met.
    if (node.id != j) return Err(cat("node at position ", j, " carries id ", node.id));
    std::optional<NodeId> late;
    graph::for_each_operand(node.op, [&](NodeId o) {
      if (!late && o >= j) late = o;
    });
    if (late) return Err(cat("node ", j, " reads node ", *late, ", which is not an earlier node"));
    if (auto range = coordinate_range(node.op)) {
      // The saturating add keeps a huge start plus count from wrapping to a small end. For
      // example, start 5 with count 3 gives end 8, which is refused when dim is 7.
      const std::uint64_t end = zorvik_platform::arith::saturating_add(range->first, range->second);
      if (end > graph.dim) {
        return Err(cat("node ", j, " reads parameters ", range->first, "..", end, " of ", graph.dim));
      }
    }
  }
  // Terms and outputs are used later as node indices, so each must name an existing node.
  for (NodeId t : graph.logp_terms) {
    if (t >= n) return Err(cat("graph output refers to node ", t, ", past the last node"));
  }
  for (const auto& [name, id] : graph.outputs) {
    if (id >= n) return Err(cat("graph output refers to node ", id, ", past the last node"));
  }
  {
    // Parameter names are seeded first, so a likelihood or output name may not repeat a parameter
    // name, another likelihood name or another output name. An empty name is refused as well.
    // Repeats among the parameter names themselves collapse in the set and are not reported here.
    std::unordered_set<std::string_view> names(graph.param_names.begin(), graph.param_names.end());
    const auto claim = [&](std::string_view name) -> std::expected<void, std::string> {
      if (name.empty() || !names.insert(name).second) {
        return Err(cat("output name '", name, "' must be unique"));
      }
      return {};
    };
    for (const auto& slot : graph.schema.observations) {
      // Only observation slots that carry a likelihood name claim one.
      if (const auto* obs = slot.kind.observation()) {
        if (auto r = claim(obs->likelihood); !r) return Err(r.error());
      }
    }
    for (const auto& [name, id] : graph.outputs) {
      if (auto r = claim(name); !r) return Err(r.error());
    }
  }

  // Pass 2: lengths and dimension names.
  static const std::string obs_dim = "obs";
  // These return the schema's dimension name, or "obs" for a slot the schema does not describe.
  // They return references to schema strings or to the static fallback, so the pointers kept in
  // dims stay valid through this pass.
  const auto vector_dim = [&](std::uint64_t s) -> const std::string& {
    return s < graph.schema.vectors.size() ? graph.schema.vectors[s].dim : obs_dim;
  };
  const auto observation_dim = [&](std::uint64_t s) -> const std::string& {
    return s < graph.schema.observations.size() ? graph.schema.observations[s].dim : obs_dim;
  };
  const auto matrix_dim = [&](std::uint64_t s) -> const std::string& {
    return s < graph.schema.matrices.size() ? graph.schema.matrices[s].dim : obs_dim;
  };
  // The slot reads below are in range once slot coverage has passed; callers that skip it get its text.
  if (auto r = validate_slot_coverage(nodes, binding); !r) return Err(r.error());
  // dims holds one pointer to a dimension name per node, or null when the node has none, as with
  // scalars.
  std::vector<std::uint64_t> lengths(n, 0);
  std::vector<const std::string*> dims(n, nullptr);

  for (std::uint64_t j = 0; j < n; ++j) {
    const Op& o = nodes[j].op;
    std::uint64_t len = 0;
    const std::string* dim = nullptr;
    std::optional<std::string> failure;

    // Merges two operand shapes. A scalar (0) adopts the other's length, so 0 and 5 give 5, 5 and
    // 5 give 5, and 4 and 5 fail. Dimension names follow the same rule, with null standing for no
    // dimension.
    const auto combine = [&](NodeId a, NodeId b) {
      const std::uint64_t la = lengths[a], lb = lengths[b];
      if (la != 0 && lb != 0 && la != lb) {
        failure = cat("expression shape mismatch: lengths ", la, " and ", lb);
        return;
      }
      len = la > lb ? la : lb;
      const std::string* da = dims[a];
      const std::string* db = dims[b];
      if (da && db && *da != *db) {
        failure = cat("expression dimensions '", *da, "' and '", *db, "' differ");
        return;
      }
      dim = da ? da : db;
    };

    std::visit(
        [&](const auto& nd) {
          using T = std::decay_t<decltype(nd)>;
          if constexpr (std::is_same_v<T, op::Elementwise>) {
            if (nd.b) {
              combine(nd.a, *nd.b);
            } else {
              len = lengths[nd.a];
              dim = dims[nd.a];
            }
          } else if constexpr (std::is_same_v<T, op::VectorAdd>) {
            combine(nd.a, nd.b);
          } else if constexpr (std::is_same_v<T, op::Gather>) {
            // The index vector must be a Data node, so its values can be checked here and turned
            // into coordinates at compile time. Values are checked only when the slot has a
            // payload. An unbound index gives length 0, which the vector check below refuses.
            const auto* data_node = std::get_if<op::Data>(&nodes[nd.index].op);
            if (!data_node) {
              failure = "group indices must be data";
              return;
            }
            if (data_node->slot < binding.vectors.size() && binding.vectors[data_node->slot]) {
              for (double v : *binding.vectors[data_node->slot]) {
                if (!valid_group_index(v, nd.count)) {
                  failure = cat("group indices must be integers in [0, ", nd.count, ")");
                  return;
                }
              }
            }
            len = lengths[nd.index];
            dim = dims[nd.index];
          } else if constexpr (std::is_same_v<T, op::BroadcastToObs>) {
            len = payload_size(binding.observations[nd.slot]);
            dim = &observation_dim(nd.slot);
          } else if constexpr (std::is_same_v<T, op::Data>) {
            len = payload_size(binding.vectors[nd.slot]);
            dim = &vector_dim(nd.slot);
          } else if constexpr (std::is_same_v<T, op::ScalarMulVector> || std::is_same_v<T, op::ScalarAddVector>) {
            len = lengths[nd.vector];
            dim = dims[nd.vector];
          } else if constexpr (std::is_same_v<T, op::BroadcastToRows>) {
            // The length is the binding's observation count, and the dimension is named by the
            // first observation slot.
            len = binding.n_obs;
            dim = graph.schema.observations.empty() ? &obs_dim : &graph.schema.observations.front().dim;
          } else if constexpr (std::is_same_v<T, op::ObsLogp>) {
            // ObsLogp itself keeps length 0: it is one scalar log density over the whole
            // observation vector. The predictor's length and dimension must equal the
            // observation's exactly, and a predictor with no dimension fails.
            if (lengths[nd.mean] != payload_size(binding.observations[nd.slot])) {
              failure = "observation and predictor lengths differ";
              return;
            }
            if (!dims[nd.mean] || *dims[nd.mean] != observation_dim(nd.slot)) {
              failure = "observation and predictor dimensions differ";
              return;
            }
          } else if constexpr (std::is_same_v<T, op::LinearPredictor>) {
            // With no columns, the length stays 0, so the vector check after the visit reports
            // this node as having no elements.
            if (nd.columns.empty()) return;
            len = payload_size(binding.vectors[nd.columns.front()]);
            for (std::uint64_t s : nd.columns) {
              if (payload_size(binding.vectors[s]) != len) {
                failure = "linear predictor data lengths differ";
                return;
              }
            }
            dim = &vector_dim(nd.columns.front());
            for (std::uint64_t s : nd.columns) {
              if (vector_dim(s) != *dim) {
                failure = "linear predictor dimensions differ";
                return;
              }
            }
          } else if constexpr (std::is_same_v<T, op::MatVec>) {
            const data::MatrixBinding& m = binding.matrices[nd.matrix];
            // rows times cols must not overflow and must equal the stored value count, and cols
            // must equal the parameter span. For example, rows 3, cols 2 and len 2 need 6 values
            // and give a vector of length 3.
            const auto entries = zorvik_platform::arith::checked_mul(m.rows, m.cols);
            if (m.cols != nd.len || !entries || *entries != payload_size(m.values)) {
              failure = "matrix shape does not match parameter span";
              return;
            }
            len = m.rows;
            dim = &matrix_dim(nd.matrix);
          }
        },
        o);
    // Each node is checked in a fixed order: its op's own rule, then the non-empty vector rule,
    // then the scalar-operand rule. So a node reports at most one failure.
    if (failure) return Err(*failure);

    const OpCode code = graph::op_code(o);
    if (is_vector_kind(code) && len == 0) {
      return Err(cat("vector operation at node ", j, " has no elements"));
    }
    std::optional<std::string> scalar_failure;
    // Every scalar-only operand must have length 0. The first vector operand met is the one
    // reported.
    for_each_scalar_operand(o, [&](NodeId s) {
      if (!scalar_failure && lengths[s] != 0) {
        scalar_failure =
            cat("node ", j, " reads node ", s, " as a scalar, but it is a vector of length ", lengths[s]);
      }
    });
    if (scalar_failure) return Err(*scalar_failure);
    // The entries are recorded only after every check passes, because later nodes read them as
    // operand shapes.
    lengths[j] = len;
    dims[j] = dim;
  }

  // Pass 3: terms are scalars.
  for (NodeId t : graph.logp_terms) {
    // The terms are added into one log density, so each must already be a scalar.
    if (lengths[t] != 0) {
      return Err(cat("log-density term node ", t, " is a vector of length ", lengths[t], "; sum it first"));
    }
  }
  return lengths;
}

std::expected<void, std::string> validate_binding_slots(const Graph& graph, const data::DataBinding& binding) {
  // Binding-level checks run first, and their error is reduced to its message text.
  if (auto r = binding.validate_for(graph); !r) return std::unexpected(r.error().message());
  return validate_slot_coverage(graph.nodes, binding);
}

// ----- creation -----

std::expected<Evaluator, std::string> Evaluator::try_new(const Graph& graph) {
  // Builds the binding from data the graph carries and passes it to try_with_binding. A failure
  // here returns the binding error's message.
  auto binding = data::DataBinding::from_graph(graph);
  if (!binding) return std::unexpected(binding.error().message());
  return try_with_binding(graph, std::move(*binding));
}

std::expected<Evaluator, std::string> Evaluator::try_with_binding(const Graph& graph, data::DataBinding binding) {
  // Slot coverage runs before the length pass, so every slot index that pass reads is in range.
  // The binding's own checks follow the length pass.
  if (auto r = validate_slot_coverage(graph.nodes, binding); !r) return std::unexpected(r.error());
  auto lengths = validate_node_lengths(graph, binding);
  if (!lengths) return std::unexpected(lengths.error());
  if (auto r = validate_binding_slots(graph, binding); !r) return std::unexpected(r.error());

  // Invariants the builders keep and the sweeps rely on; a hand-assembled graph that breaks one is refused
  // here rather than read out of bounds (or met as an internal error) in the middle of a sweep.
  if (graph.transforms.size() != graph.dim) {
    // compile indexes transforms by gathered and MatVec coordinates, so there must be exactly one
    // transform per coordinate.
    return std::unexpected(cat("graph has ", graph.transforms.size(), " parameter transforms for ", graph.dim,
                               " coordinates"));
  }
  for (std::uint64_t j = 0; j < graph.nodes.size(); ++j) {
    if (const auto* lp = std::get_if<op::LinearPredictor>(&graph.nodes[j].op)) {
      // compile pairs coefficient k with column k, so the two counts must match.
      if (lp->coefficients.size() != lp->columns.size()) {
        return std::unexpected(cat("linear predictor at node ", j, " has ", lp->coefficients.size(),
                                   " coefficients for ", lp->columns.size(), " columns"));
      }
    }
  }
  for (const Node& node : graph.nodes) {
    if (const auto* obs = std::get_if<op::ObsLogp>(&node.op)) {
      // The Normal, LogNormal and NegativeBinomialLog families are refused without a scale. Any
      // other family is accepted with or without one.
      if (obs->scale) continue;
      switch (obs->family) {
        case LikelihoodFamily::Normal:
          return std::unexpected(std::string("Normal obs logp requires sigma"));
        case LikelihoodFamily::LogNormal:
          return std::unexpected(std::string("LogNormal obs logp requires sigma"));
        case LikelihoodFamily::NegativeBinomialLog:
          return std::unexpected(std::string("NegativeBinomial obs logp requires alpha"));
        default:
          break;
      }
    }
  }

  Evaluator ev;
  ev.binding_ = std::move(binding);
  ev.lengths_ = std::move(*lengths);
  const std::uint64_t n = graph.nodes.size();

  // Each node gets a storage kind. BoundData reads the binding in place by slot, a vector takes a
  // slice of vector_values_ at a running offset, and a scalar uses its own cell in values_. For
  // non-data lengths 0, 3, 0, 4, the slices start at 0 and 3, and the vector buffers hold 7
  // elements.
  ev.kinds_.resize(n);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (const auto* d = std::get_if<op::Data>(&graph.nodes[i].op)) {
      ev.kinds_[i] = NodeKind{NodeKind::Tag::BoundData, d->slot};
    } else if (ev.lengths_[i] >= 1) {
      ev.kinds_[i] = NodeKind{NodeKind::Tag::VectorSlice, offset};
      offset = zorvik_platform::arith::saturating_add(offset, ev.lengths_[i]);
    } else {
      ev.kinds_[i] = NodeKind{NodeKind::Tag::ScalarValue, 0};
    }
  }
  // Maps each coordinate to the Param node that reads it. When several Param nodes read one
  // coordinate, the last one is kept, and coordinates no Param reads stay empty. Pass 1 already
  // checked each coordinate against dim.
  ev.param_nodes_.assign(graph.dim, std::nullopt);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (const auto* p = std::get_if<op::Param>(&graph.nodes[i].op)) ev.param_nodes_[p->coordinate] = i;
  }
  // Every buffer reaches its final size before compile, because compile stores raw pointers into
  // these vectors, and resizing one afterwards would reallocate its storage.
  ev.values_.assign(n, 0.0);
  ev.adjoints_.assign(n, 0.0);
  ev.vector_values_.assign(offset, 0.0);
  ev.vector_adjoints_.assign(offset, 0.0);
  ev.gradient_.assign(graph.dim, 0.0);
  ev.scratch_.assign(graph.dim, 0.0);
  ev.log_density_ = 0.0;
  ev.compile(graph);
  return ev;
}

// ----- compilation into the flat program -----

namespace {

// ln k! as the Poisson mass forms it for k < 16: ln 2 + ... + ln(k - 1), then ln k.
double small_log_factorial(double k) {
  // For k = 5, the loop adds ln 2, ln 3 and ln 4, and then ln 5 is added; k = 1 gives ln 1 = 0.
  // The only caller passes whole values from 1 to 15.
  const int n = static_cast<int>(k);
  double f = 0.0;
  for (int i = 2; i < n; ++i) f += std::log(static_cast<double>(i));
  f += std::log(k);
  return f;
}

// Sorts observations for the Poisson cache: non-finite, negative and fractional values fail.
bool whole_nonnegative(double y) { return std::isfinite(y) && y >= 0.0 && std::floor(y) == y; }

// Marks a constant scale that is a power of two (far from the ends of the exponent range), whose reciprocal
// is exact.
void note_inverse_scale(detail::Instr& ins, std::optional<double> scale) {
  // std::frexp returns a mantissa in [0.5, 1), which is exactly 0.5 only for powers of two. So 4
  // gives 0.5 with exponent 3 and inverse 0.25, while 3 gives 0.75 and is skipped. Zero, negative,
  // NaN and infinite scales are skipped before this test.
  if (!scale || !(*scale > 0.0) || !std::isfinite(*scale)) return;
  int exponent = 0;
  if (std::frexp(*scale, &exponent) != 0.5 || exponent < -1000 || exponent > 1000) return;
  ins.has_inverse_scale = true;
  ins.inverse_scale = 1.0 / *scale;
}

}  // namespace

// Turns the node list into program_, one instruction per node except Const and Data, with operand
// pointers into the evaluator's buffers. It then derives the reverse-step order and the parameter
// reads. For each vector adjoint slice, it also decides whether the first writer stores into it or
// each sweep clears it. Side tables such as gather_coords_, columns_ and the obs tables are
// appended to, and instructions refer to them by aux and work offsets.
void Evaluator::compile(const Graph& graph) {
  using detail::Operand;
  const std::uint64_t n = graph.nodes.size();
  program_.clear();
  program_.reserve(n);
  double* const sink = sink_.get();
  static const double zero = 0.0;

  // An operand is a value pointer and an adjoint pointer, each with a step: scalars step 0 over
  // their own cells, and vector slices step 1 over their slice. Bound data reads its payload with
  // step 1, or the shared zero when the slot is unbound. Its adjoints go to the sink with step 0,
  // so they all land in one shared cell.
  const auto operand = [&](NodeId id) -> Operand {
    const NodeKind& k = kinds_[id];
    switch (k.tag) {
      case NodeKind::Tag::ScalarValue:
        return Operand{&values_[id], 0, &adjoints_[id], 0};
      case NodeKind::Tag::BoundData:
        return Operand{binding_.vectors[k.index] ? binding_.vectors[k.index]->data() : &zero, 1, sink, 0};
      case NodeKind::Tag::VectorSlice:
        return Operand{&vector_values_[k.index], 1, &vector_adjoints_[k.index], 1};
    }
    return {};
  };
  // Fills unused input positions: it reads 0 and sends its adjoint to the sink.
  const Operand absent{&zero, 0, sink, 0};

  // Only Const nodes yield a compile-time value. For those, the log and, for powers of two, the
  // reciprocal are precomputed on the instruction.
  const auto const_value = [&](NodeId id) -> std::optional<double> {
    if (const auto* c = std::get_if<op::Const>(&graph.nodes[id].op)) return c->value;
    return std::nullopt;
  };
  const auto constant_log = [&](detail::Instr& ins, std::optional<double> v) {
    if (v) {
      ins.has_log_scale = true;
      ins.log_scale = std::log(*v);
    }
  };

  for (std::uint64_t i = 0; i < n; ++i) {
    const Op& o = graph.nodes[i].op;
    detail::Instr ins;
    ins.code = graph::op_code(o);
    ins.id = i;
    ins.len = lengths_[i];
    const Operand self = operand(i);
    // The output pointer is the node's own value storage. The const_cast is needed because an
    // Operand holds its value pointer as const.
    ins.out = const_cast<double*>(self.v);
    ins.gout = self.adj;

    std::visit(
        [&](const auto& nd) {
          using T = std::decay_t<decltype(nd)>;
          if constexpr (std::is_same_v<T, op::Elementwise>) {
            ins.sub = static_cast<std::uint8_t>(nd.op);
            ins.flag = nd.b.has_value();
            ins.in[0] = operand(nd.a);
            ins.in[1] = nd.b ? operand(*nd.b) : absent;
            // The adjoint flags are false for bound-data operands, whose adjoint writes would only
            // reach the sink.
            ins.a_adjoint_live = kinds_[nd.a].tag != NodeKind::Tag::BoundData;
            ins.b_adjoint_live = nd.b && kinds_[*nd.b].tag != NodeKind::Tag::BoundData;
          } else if constexpr (std::is_same_v<T, op::Gather>) {
            ins.start = nd.start;
            ins.count = nd.count;
            // aux is where this gather's coordinates begin in gather_coords_. Pass 2 proved every
            // index whole and below count, so start 10 with indices 0, 2, 1 yields coordinates 10,
            // 12, 11. flag stays true only if each of them has the identity transform. The index
            // payload exists, because a Gather with length 0 was refused.
            ins.aux = gather_coords_.size();
            const auto& idx = *binding_.vectors[kinds_[nd.index].index];
            ins.flag = true;
            for (std::uint64_t l = 0; l < ins.len; ++l) {
              const std::uint64_t c = nd.start + static_cast<std::uint64_t>(idx[l]);
              gather_coords_.push_back(c);
              if (graph.transforms[c].kind != graph::ParamTransform::Kind::Identity) ins.flag = false;
            }
          } else if constexpr (std::is_same_v<T, op::Sum> || std::is_same_v<T, op::Exp> ||
                               std::is_same_v<T, op::Sigmoid> || std::is_same_v<T, op::PositiveSupport>) {
            ins.in[0] = operand(nd.operand);
            // n is the operand's length, which is 0 when the operand is a scalar.
            ins.n = lengths_[nd.operand];
          } else if constexpr (std::is_same_v<T, op::Interval>) {
            ins.in[0] = operand(nd.operand);
            ins.c = {nd.lower, nd.upper, 0.0, 0.0};
          } else if constexpr (std::is_same_v<T, op::BroadcastToObs> || std::is_same_v<T, op::BroadcastToRows>) {
            ins.in[0] = operand(nd.value);
          } else if constexpr (std::is_same_v<T, op::Param>) {
            ins.start = nd.coordinate;
          } else if constexpr (std::is_same_v<T, op::Const>) {
            ins.c[0] = nd.value;
          } else if constexpr (std::is_same_v<T, op::Data>) {
            // read in place
          } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Mul> ||
                               std::is_same_v<T, op::VectorAdd>) {
            ins.in[0] = operand(nd.a);
            ins.in[1] = operand(nd.b);
          } else if constexpr (std::is_same_v<T, op::ScalarMulVector> || std::is_same_v<T, op::ScalarAddVector>) {
            ins.in[0] = operand(nd.scalar);
            ins.in[1] = operand(nd.vector);
          } else if constexpr (std::is_same_v<T, op::NormalLogp>) {
            ins.in = {operand(nd.x), operand(nd.mu), operand(nd.sigma), absent};
            constant_log(ins, const_value(nd.sigma));
            note_inverse_scale(ins, const_value(nd.sigma));
          } else if constexpr (std::is_same_v<T, op::HalfNormalLogp>) {
            ins.in = {operand(nd.log_value), operand(nd.sigma), absent, absent};
            constant_log(ins, const_value(nd.sigma));
          } else if constexpr (std::is_same_v<T, op::StudentTLogp>) {
            ins.in = {operand(nd.x), operand(nd.nu), operand(nd.mu), operand(nd.sigma)};
          } else if constexpr (std::is_same_v<T, op::BernoulliLogp>) {
            ins.in = {operand(nd.value), operand(nd.p), absent, absent};
          } else if constexpr (std::is_same_v<T, op::PoissonLogp>) {
            ins.in = {operand(nd.value), operand(nd.rate), absent, absent};
          } else if constexpr (std::is_same_v<T, op::GammaLogp>) {
            ins.in = {operand(nd.log_value), operand(nd.alpha), operand(nd.beta), absent};
            constant_log(ins, const_value(nd.beta));
            // A constant shape lets lgamma and digamma of it be computed once, here.
            if (const auto a = const_value(nd.alpha)) {
              ins.has_shape_terms = true;
              ins.lgamma_shape = lgamma(*a);
              ins.digamma_shape = digamma(*a);
            }
          } else if constexpr (std::is_same_v<T, op::ObsLogp>) {
            ins.sub = static_cast<std::uint8_t>(nd.family);
            ins.flag = nd.scale.has_value();
            ins.in[0] = operand(nd.mean);
            ins.in[1] = nd.scale ? operand(*nd.scale) : absent;
            if (nd.scale) {
              constant_log(ins, const_value(*nd.scale));
              note_inverse_scale(ins, const_value(*nd.scale));
            }
            // ins.aux and ins.work are offsets into obs_class_ and obs_work_, and obs_work_ gains
            // one zeroed cell per observation. Only PoissonLog and LogNormal append class entries,
            // with two cache values per element.
            const auto& y = *binding_.observations[nd.slot];
            ins.data = y.data();
            ins.n = y.size();
            ins.aux = obs_class_.size();
            ins.work = obs_work_.size();
            obs_work_.resize(obs_work_.size() + y.size(), 0.0);
            // Data-only parts of the densities, formed exactly as the per-element formulas form them.
            if (nd.family == LikelihoodFamily::PoissonLog) {
              // Class 0 marks values that are not whole and non-negative, and class 1 marks a
              // zero. Class 2 is a count below 16 with ln k! cached (k = 3 caches ln 2 + ln 3).
              // Class 3 is a larger count with 0.5(ln k + ln 2π) and the Stirling correction.
              for (double v : y) {
                if (!whole_nonnegative(v)) {
                  obs_class_.push_back(0);
                  obs_cache_.insert(obs_cache_.end(), {0.0, 0.0});
                } else if (v == 0.0) {
                  obs_class_.push_back(1);
                  obs_cache_.insert(obs_cache_.end(), {0.0, 0.0});
                } else if (v < 16.0) {
                  obs_class_.push_back(2);
                  obs_cache_.insert(obs_cache_.end(), {small_log_factorial(v), 0.0});
                } else {
                  obs_class_.push_back(3);
                  obs_cache_.insert(obs_cache_.end(), {0.5 * (std::log(v) + ln_two_pi),
                                                       count_sampling::stirling_correction(v)});
                }
              }
            } else if (nd.family == LikelihoodFamily::LogNormal) {
              for (double v : y) {
                obs_class_.push_back(0);
                // Caches ln y for each LogNormal observation.
                obs_cache_.insert(obs_cache_.end(), {std::log(v), 0.0});
              }
            }
          } else if constexpr (std::is_same_v<T, op::LinearPredictor>) {
            ins.flag = nd.intercept.has_value();
            ins.in[0] = nd.intercept ? operand(*nd.intercept) : absent;
            // Each coefficient k becomes one Column pairing its operand with the data of column k.
            // aux marks the first of these Columns and count says how many there are.
            ins.aux = columns_.size();
            ins.count = nd.coefficients.size();
            for (std::size_t k = 0; k < nd.coefficients.size(); ++k) {
              const auto& col = *binding_.vectors[nd.columns[k]];
              columns_.push_back(detail::Column{operand(nd.coefficients[k]), col.data(), col.size()});
            }
          } else if constexpr (std::is_same_v<T, op::MatVec>) {
            // flag records whether every coordinate in the span has the identity transform. c[0]
            // is 1 with an intercept and 0 without.
            ins.flag = true;
            for (std::uint64_t m = 0; m < nd.len; ++m) {
              if (graph.transforms[nd.start + m].kind != graph::ParamTransform::Kind::Identity) ins.flag = false;
            }
            ins.in[0] = nd.intercept ? operand(*nd.intercept) : absent;
            ins.c[0] = nd.intercept ? 1.0 : 0.0;
            ins.start = nd.start;
            ins.count = nd.len;
            const data::MatrixBinding& mb = binding_.matrices[nd.matrix];
            ins.data = mb.values ? mb.values->data() : nullptr;
            ins.n = mb.rows;
            ins.cols = mb.cols;
            // Matrices of at least 100000 entries are marked parallel. The saturating product
            // makes an overflowing size count as large.
            ins.parallel = zorvik_platform::arith::saturating_mul(mb.rows, mb.cols) >= 100000;
          } else if constexpr (std::is_same_v<T, op::VectorNormalLogp>) {
            ins.start = nd.start;
            ins.count = nd.len;
            ins.c = {nd.mu, nd.sigma, 0.0, 0.0};
            constant_log(ins, nd.sigma);
            note_inverse_scale(ins, nd.sigma);
          } else if constexpr (std::is_same_v<T, op::VectorHalfNormalLogp>) {
            ins.start = nd.start;
            ins.count = nd.len;
            ins.c = {nd.sigma, 0.0, 0.0, 0.0};
            constant_log(ins, nd.sigma);
          } else if constexpr (std::is_same_v<T, op::VectorStudentTLogp>) {
            ins.start = nd.start;
            ins.count = nd.len;
            ins.c = {nd.nu, nd.mu, nd.sigma, 0.0};
          } else if constexpr (std::is_same_v<T, op::VectorGammaLogp> || std::is_same_v<T, op::BetaLogp>) {
            ins.start = nd.start;
            ins.count = nd.len;
            ins.c = {nd.alpha, nd.beta, 0.0, 0.0};
            constant_log(ins, nd.beta);
            // Here the shape is a node constant, so its lgamma is always precomputed.
            ins.has_shape_terms = true;
            ins.lgamma_shape = lgamma(nd.alpha);
          } else if constexpr (std::is_same_v<T, op::IntervalJacobian>) {
            ins.start = nd.start;
            ins.count = nd.len;
            ins.c = {nd.lower, nd.upper, 0.0, 0.0};
          }
        },
        o);
    // Const values are written once into values_ and Data is read in place, so neither becomes an
    // instruction.
    switch (ins.code) {
      case OpCode::Const:
        values_[i] = ins.c[0];
        break;
      case OpCode::Data:
        break;
      default:
        program_.push_back(ins);
    }
  }
  reverse_steps_.clear();
  // Builds the reverse sweep order: program indices from last to first, skipping Param and
  // PositiveSupport steps.
  for (std::size_t k = program_.size(); k-- > 0;) {
    const OpCode code = program_[k].code;
    if (code != OpCode::Param && code != OpCode::PositiveSupport) reverse_steps_.push_back(k);
  }

  param_reads_.clear();
  // Collects (coordinate, Param node) pairs in coordinate order, only for coordinates that some
  // Param reads.
  for (std::uint64_t c = 0; c < param_nodes_.size(); ++c) {
    if (param_nodes_[c]) param_reads_.emplace_back(c, *param_nodes_[c]);
  }

  // The reverse sweep meets a vector node's consumers last first, so the last consumer in node order writes
  // its adjoint slice first: that step stores instead of adding, when it covers the whole slice. A slice
  // whose first writer covers only part of it is cleared by every sweep instead.
  struct FirstWriter {
    std::size_t step = 0;
    std::uint8_t operand = 0;
    std::uint64_t len = 0;
  };
  // The keys are slice start addresses, which is what operand() puts in an Operand's adjoint
  // pointer for a vector slice.
  std::unordered_map<const double*, NodeId> slice_node;  // adjoint slice -> its vector node
  for (std::uint64_t i = 0; i < n; ++i) {
    if (kinds_[i].tag == NodeKind::Tag::VectorSlice) slice_node.emplace(&vector_adjoints_[kinds_[i].index], i);
  }
  std::vector<std::optional<FirstWriter>> first_writer(n);
  // For each vector node, records the highest-numbered step that writes its adjoint slice (adjoint
  // step 1), because the reverse sweep runs that step first. Example: node 4, length 5, read by
  // steps 2 and 7, ends with step 7. If step 7 writes all 5 elements, its operand bit is set in
  // assign.
  for (std::size_t k = 0; k < program_.size(); ++k) {
    detail::Instr& ins = program_[k];
    ins.assign = 0;
    const detail::AdjointWrites writes = detail::adjoint_writes(ins);
    for (std::uint8_t j = 0; j < 4; ++j) {
      if ((writes.operands & (1u << j)) == 0 || ins.in[j].as != 1) continue;
      const auto found = slice_node.find(ins.in[j].adj);
      if (found == slice_node.end()) continue;
      auto& w = first_writer[found->second];
      // A later step takes over; within one step the lowest operand writes each element first.
      if (!w || w->step < k) w = FirstWriter{k, j, writes.len};
    }
  }
  cleared_slices_.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (kinds_[i].tag != NodeKind::Tag::VectorSlice) continue;
    const std::uint64_t offset = kinds_[i].index;
    const auto& w = first_writer[i];
    if (!w) continue;  // no step writes it: it keeps the zeros it was created with
    // A first writer that covers the full length can store instead of add. A partial one would
    // leave stale elements, so the whole slice is listed in cleared_slices_ as (offset, length).
    if (w->len == lengths_[i]) {
      program_[w->step].assign |= static_cast<std::uint8_t>(1u << w->operand);
    } else {
      cleared_slices_.emplace_back(offset, lengths_[i]);
    }
  }
}

// Reports which operand adjoints a step writes, as a bitmask over in[0..3], and how many elements,
// counting a scalar as one. Elementwise writes operand 0, plus operand 1 when binary. Sum writes
// its operand's n elements, or 1 for a scalar. ScalarMulVector and ScalarAddVector report only the
// vector in in[1], VectorAdd reports both, and ObsLogp reports the mean's n elements. Other codes
// report nothing, so those steps never take the storing role.
detail::AdjointWrites detail::adjoint_writes(const Instr& ins) {
  const std::uint64_t len = ins.len > 0 ? ins.len : 1;
  switch (ins.code) {
    case OpCode::Elementwise:
      return {static_cast<std::uint8_t>(ins.flag ? 0b11 : 0b01), len};
    case OpCode::Sum:
      return {0b01, ins.n > 0 ? ins.n : 1};
    case OpCode::ScalarMulVector:
    case OpCode::ScalarAddVector:
      return {0b10, ins.len};
    case OpCode::VectorAdd:
      return {0b11, ins.len};
    case OpCode::ObsLogp:
      return {0b01, ins.n};
    default:
      return {};
  }
}

}  // namespace zorvik_core::autodiff
