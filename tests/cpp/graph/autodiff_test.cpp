// Evaluator creation checks, forward values and reverse-sweep gradients.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/graph/count_sampling.hpp"
#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "core/graph/negative_binomial.hpp"
#include "core/graph/observation.hpp"
#include "core/graph/vector_math.hpp"
#include "platform/parallel/thread_pool.hpp"

namespace {

using namespace zorvik_core;
using namespace zorvik_core::graph;
using autodiff::Evaluator;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Creates an evaluator from the graph's own stored data; a creation error is reported as a test
// failure with the evaluator's message.
Evaluator make(const Graph& g) {
  auto ev = Evaluator::try_new(g);
  if (!ev) ADD_FAILURE() << "evaluator creation failed: " << ev.error();
  return std::move(*ev);
}

// Binds the graph's stored data by key without the binding's own graph checks, then creates the evaluator
// with it, so that the creation order (slot coverage, node checks, binding checks) decides the message.
std::string creation_error(const Graph& g) {
  data::DataInputs inputs;
  const auto share = [](const std::vector<double>& v) { return std::make_shared<const std::vector<double>>(v); };
  // Data vectors and observations both go into the same vector map under their schema keys.
  for (std::size_t i = 0; i < g.vectors.size(); ++i) inputs.vectors[g.schema.vectors[i].key] = share(g.vectors[i]);
  for (std::size_t i = 0; i < g.observations.size(); ++i) {
    inputs.vectors[g.schema.observations[i].key] = share(g.observations[i]);
  }
  for (std::size_t i = 0; i < g.matrices.size(); ++i) {
    inputs.matrices[g.schema.matrices[i].key] =
        data::MatrixBinding{share(g.matrices[i].values), g.matrices[i].rows, g.matrices[i].cols};
  }
  auto binding = data::DataBinding::bind(g.schema, std::move(inputs), "0", false, false);
  // The 'bind: ' prefix keeps a binding failure apart from an evaluator message in the expected
  // texts.
  if (!binding) return "bind: " + binding.error().message();
  auto ev = Evaluator::try_with_binding(g, std::move(*binding));
  // '<created>' marks success, so a case whose graph builds fails by showing that text in place of
  // the expected message.
  return ev ? std::string("<created>") : ev.error();
}

// ----- creation checks -----

struct CheckCase {
  // Source of the test name; characters that are not letters or digits become underscores.
  const char* what;
  std::function<Graph()> build;
  // The exact text expected, compared as a whole string.
  const char* message;
};

class CreationChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CreationChecks, ReportTheStatedText) { EXPECT_EQ(creation_error(GetParam().build()), GetParam().message); }

// One identity-transformed scalar parameter, node 0, coordinate 0; most cases below start from it.
Graph with_param() {
  Graph g;
  g.add_param_with_transform("p", ParamTransform::identity());
  return g;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CreationChecks,
    ::testing::Values(
        CheckCase{"term past the last node",
                  [] {
                    Graph g;
                    // A term that names node 0 in a graph with no nodes. Terms are reported with
                    // the same 'graph output' wording as outputs.
                    g.logp_terms.push_back(0);
                    return g;
                  },
                  "graph output refers to node 0, past the last node"},
        CheckCase{"output past the last node",
                  [] {
                    Graph g = with_param();
                    // Node 9 does not exist: with_param has only node 0.
                    g.outputs.emplace_back("o", 9);
                    return g;
                  },
                  "graph output refers to node 9, past the last node"},
        CheckCase{"id mismatch",
                  [] {
                    Graph g = with_param();
                    // The node's id no longer equals its position in the node list.
                    g.nodes[0].id = 4;
                    return g;
                  },
                  "node at position 0 carries id 4"},
        CheckCase{"forward reference",
                  [] {
                    Graph g = with_param();
                    // The new node is node 1 and reads itself, which counts as a forward
                    // reference.
                    g.add_node(op::Add{0, 1});
                    return g;
                  },
                  "node 1 reads node 1, which is not an earlier node"},
        CheckCase{"param past dim",
                  [] {
                    Graph g;
                    g.add_vector_params_with_transform("v", 5, ParamTransform::identity());
                    // Parameter 5 in a graph of dimension 5; the message shows the read range as
                    // 5..6, one past the index.
                    g.add_node(op::Param{5});
                    return g;
                  },
                  "node 0 reads parameters 5..6 of 5"},
        CheckCase{"saturating range end",
                  [] {
                    Graph g = with_param();
                    // Start 2 plus the largest length would wrap to 1; the check saturates the end
                    // at the largest uint64 value, so the range is still rejected.
                    g.add_node(op::VectorNormalLogp{2, std::numeric_limits<std::uint64_t>::max(), 0.0, 1.0});
                    return g;
                  },
                  "node 1 reads parameters 2..18446744073709551615 of 1"},
        CheckCase{"output named like a parameter",
                  [] {
                    Graph g = with_param();
                    // The name clashes with parameter 'p'.
                    g.outputs.emplace_back("p", 0);
                    return g;
                  },
                  "output name 'p' must be unique"},
        CheckCase{"output named like a likelihood",
                  [] {
                    Graph g = with_param();
                    // The likelihood is named 'lik', and the output below reuses that name.
                    g.add_named_obs_data("y", {1.0}, "lik");
                    g.outputs.emplace_back("lik", 0);
                    return g;
                  },
                  "output name 'lik' must be unique"},
        CheckCase{"empty output name",
                  [] {
                    Graph g = with_param();
                    // An empty name is rejected with the same uniqueness message.
                    g.outputs.emplace_back("", 0);
                    return g;
                  },
                  "output name '' must be unique"},
        CheckCase{"elementwise shape mismatch",
                  [] {
                    Graph g;
                    const NodeId a = g.add_data("a", {1, 2, 3});
                    // store_named_data_vec stores slot 1 without adding a node; the Data node
                    // below reads it.
                    g.store_named_data_vec("b", {1, 2, 3, 4});
                    // Lengths and dimensions both differ here, yet the length message is reported,
                    // so lengths are checked first.
                    g.schema.vectors[1].dim = "other";
                    const NodeId b = g.add_node(op::Data{1});
                    g.add_node(op::Elementwise{ElementwiseOp::Add, a, b});
                    return g;
                  },
                  "expression shape mismatch: lengths 3 and 4"},
        CheckCase{"elementwise dimension mismatch",
                  [] {
                    Graph g;
                    const NodeId a = g.add_data("a", {1, 2, 3});
                    g.store_named_data_vec("b", {1, 2, 3});
                    // Same length, different dimension: only the dimension check can fire. The
                    // message shows 'obs' for the vector added by add_data.
                    g.schema.vectors[1].dim = "other";
                    const NodeId b = g.add_node(op::Data{1});
                    g.add_node(op::Elementwise{ElementwiseOp::Add, a, b});
                    return g;
                  },
                  "expression dimensions 'obs' and 'other' differ"},
        CheckCase{"group indices not data",
                  [] {
                    Graph g = with_param();
                    const NodeId c = g.add_node(op::Const{0.0});
                    // The index operand is a constant node rather than data.
                    g.add_node(op::Gather{0, 1, c});
                    return g;
                  },
                  "group indices must be data"},
        CheckCase{"group index fraction",
                  [] {
                    Graph g;
                    g.add_vector_params_with_transform("v", 3, ParamTransform::identity());
                    // 2.5 is inside the range but not an integer.
                    const NodeId idx = g.add_data("g", {0, 2.5});
                    g.add_node(op::Gather{0, 3, idx});
                    return g;
                  },
                  "group indices must be integers in [0, 3)"},
        CheckCase{"group index too large",
                  [] {
                    Graph g;
                    g.add_vector_params_with_transform("v", 3, ParamTransform::identity());
                    // 3 equals the length; the range [0, 3) is half-open.
                    const NodeId idx = g.add_data("g", {3});
                    g.add_node(op::Gather{0, 3, idx});
                    return g;
                  },
                  "group indices must be integers in [0, 3)"},
        CheckCase{"scalar mean of an observation",
                  [] {
                    Graph g = with_param();
                    g.add_named_obs_data("y", {1.0, 2.0}, "lik");
                    const NodeId s = g.add_node(op::Const{1.0});
                    // The mean is node 0, a scalar, while there are two observations.
                    g.normal_obs_logp(0, s, 0);
                    return g;
                  },
                  "observation and predictor lengths differ"},
        CheckCase{"observation dimension differs",
                  [] {
                    Graph g;
                    const NodeId x = g.add_data("x", {1.0, 2.0});
                    g.add_named_obs_data("y", {1.0, 2.0}, "lik");
                    // Same length as x, but on a different dimension from x's.
                    g.schema.observations[0].dim = "time";
                    const NodeId s = g.add_node(op::Const{1.0});
                    g.normal_obs_logp(x, s, 0);
                    return g;
                  },
                  "observation and predictor dimensions differ"},
        CheckCase{"data slot not bound",
                  [] {
                    Graph g;
                    g.add_data("a", {1});
                    g.add_data("b", {1});
                    // Slot 2 is never stored. Slot coverage is checked before node checks, so the
                    // out-of-range Param below is not the reported fault.
                    g.add_node(op::Data{2});
                    g.add_node(op::Param{7});  // a graph fault, reported after coverage
                    return g;
                  },
                  "binding does not provide every data slot referenced by graph"},
        CheckCase{"matrix shape and span",
                  [] {
                    Graph g;
                    g.add_vector_params_with_transform("b", 3, ParamTransform::identity());
                    // A 4 x 2 matrix against a span of 3 coefficients.
                    g.store_named_matrix("X", std::vector<double>(8, 1.0), 4, 2);
                    g.add_node(op::MatVec{std::nullopt, 0, 0, 3});
                    return g;
                  },
                  "matrix shape does not match parameter span"},
        CheckCase{"vector read as a scalar",
                  [] {
                    Graph g = with_param();
                    const NodeId mu = g.add_data("m", {1, 2, 3, 4});
                    const NodeId s = g.add_node(op::Const{1.0});
                    // Nodes are the parameter 0, the data 1, the constant 2 and this term 3; node
                    // 1 holds four elements where a scalar mean is needed.
                    g.add_term(op::NormalLogp{0, mu, s});
                    return g;
                  },
                  "node 3 reads node 1 as a scalar, but it is a vector of length 4"},
        CheckCase{"vector term",
                  [] {
                    Graph g;
                    const NodeId x = g.add_data("x", {1, 2});
                    // A vector node listed directly as a log-density term.
                    g.logp_terms.push_back(x);
                    return g;
                  },
                  "log-density term node 0 is a vector of length 2; sum it first"},
        CheckCase{"linear predictor lengths",
                  [] {
                    Graph g = with_param();
                    g.store_named_data_vec("a", {1, 2});
                    g.store_named_data_vec("b", {1, 2, 3});
                    g.schema.vectors[1].dim = "other";
                    // Both coefficients are node 0; the columns are data slots 0 and 1, of lengths
                    // 2 and 3.
                    g.add_node(op::LinearPredictor{std::nullopt, {0, 0}, {0, 1}});
                    return g;
                  },
                  "linear predictor data lengths differ"},
        CheckCase{"linear predictor dimensions",
                  [] {
                    Graph g = with_param();
                    g.store_named_data_vec("a", {1, 2});
                    g.store_named_data_vec("b", {1, 2});
                    g.schema.vectors[1].dim = "other";
                    // Equal lengths but different dimensions, so only the dimension message can
                    // fire.
                    g.add_node(op::LinearPredictor{std::nullopt, {0, 0}, {0, 1}});
                    return g;
                  },
                  "linear predictor dimensions differ"},
        CheckCase{"empty vector operation",
                  [] {
                    Graph g = with_param();
                    // Empty coefficient and column lists leave the operation with no elements.
                    g.add_node(op::LinearPredictor{0, {}, {}});
                    return g;
                  },
                  "vector operation at node 1 has no elements"},
        CheckCase{"binding fault after graph checks",
                  [] {
                    Graph g;
                    const NodeId x = g.add_data("x", {1.0, 2.0});
                    g.add_named_obs_data("y", {0.0, 0.5}, "lik");
                    // 0.5 at index 1 is not binary; this is found only after the graph checks
                    // pass.
                    g.obs_logp_bernoulli_logit(x, 0);
                    return g;
                  },
                  "Bernoulli-logit likelihood 'lik' requires binary (0 or 1) observed values; found 0.5 at index 1"},
        CheckCase{"graph fault before data fault",
                  [] {
                    Graph g;
                    const NodeId x = g.add_data("x", {1.0, 2.0});
                    g.add_named_obs_data("y", {0.0, 0.5}, "lik");
                    g.obs_logp_bernoulli_logit(x, 0);
                    // The same graph plus a duplicate output name: the graph fault is reported in
                    // place of the data fault.
                    g.outputs.emplace_back("lik", x);
                    return g;
                  },
                  "output name 'lik' must be unique"},
        CheckCase{"missing sigma",
                  [] {
                    Graph g;
                    const NodeId x = g.add_data("x", {1.0});
                    g.add_named_obs_data("y", {1.0}, "lik");
                    // A Normal observation term built with no sigma node.
                    g.add_term(op::ObsLogp{LikelihoodFamily::Normal, x, std::nullopt, 0});
                    return g;
                  },
                  "Normal obs logp requires sigma"},
        CheckCase{"transforms short of dim",
                  [] {
                    Graph g = with_param();
                    // Clearing the transform list leaves one coordinate without a transform.
                    g.transforms.clear();
                    return g;
                  },
                  "graph has 0 parameter transforms for 1 coordinates"},
        CheckCase{"linear predictor columns short",
                  [] {
                    Graph g = with_param();
                    g.add_data("a", {1, 2});
                    g.add_node(op::LinearPredictor{std::nullopt, {0, 0}, {0, 0}});
                    // The column is removed after the node was added, leaving two coefficients for
                    // one column.
                    std::get<op::LinearPredictor>(g.nodes.back().op).columns.pop_back();
                    return g;
                  },
                  "linear predictor at node 2 has 2 coefficients for 1 columns"},
        CheckCase{"missing alpha",
                  [] {
                    Graph g;
                    const NodeId x = g.add_data("x", {1.0});
                    g.add_named_obs_data("y", {1.0}, "lik");
                    // A negative binomial term built with no alpha node.
                    g.add_term(op::ObsLogp{LikelihoodFamily::NegativeBinomialLog, x, std::nullopt, 0});
                    return g;
                  },
                  "NegativeBinomial obs logp requires alpha"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
      // Test parameter names may contain only letters, digits and underscores, so every other
      // character is replaced.
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// The lengths list runs in node order: scalars report 0 and vectors their element count.
TEST(EvaluatorSetup, LengthsKindsAndParamNodes) {
  Graph g;
  g.add_param_with_transform("a", ParamTransform::identity());
  const NodeId x = g.add_data("x", {1, 2, 3});
  const NodeId second_reader = g.add_node(op::Param{0});
  const NodeId scaled = g.add_node(op::ScalarMulVector{second_reader, x});
  const NodeId one = g.add_node(op::Elementwise{ElementwiseOp::Exp, second_reader, std::nullopt});
  // Broadcasting to observation slot 0 takes the length 3 of the observation 'y', which is added
  // after this node.
  const NodeId bcast = g.add_node(op::BroadcastToObs{one, 0});
  g.add_named_obs_data("y", {1, 2, 3}, "lik");
  // Creation alone fixes lengths, kinds and parameter nodes; no sweep has run yet.
  Evaluator ev = make(g);
  EXPECT_EQ(std::vector<std::uint64_t>(ev.lengths().begin(), ev.lengths().end()),
            (std::vector<std::uint64_t>{0, 3, 0, 3, 0, 3}));
  using Tag = autodiff::NodeKind::Tag;
  // Data nodes point at their bound slot; x reads slot 0.
  EXPECT_EQ(ev.kinds()[x], (autodiff::NodeKind{Tag::BoundData, 0}));
  EXPECT_EQ(ev.kinds()[scaled], (autodiff::NodeKind{Tag::VectorSlice, 0}));
  // Computed vectors are given consecutive slices: scaled starts at 0 and bcast at 3, right after
  // scaled's three elements.
  EXPECT_EQ(ev.kinds()[bcast], (autodiff::NodeKind{Tag::VectorSlice, 3}));
  EXPECT_EQ(ev.kinds()[one], (autodiff::NodeKind{Tag::ScalarValue, 0}));
  // Coordinate 0 is read by nodes 0 and 2; the map keeps the later reader.
  EXPECT_EQ(ev.param_nodes()[0], second_reader);  // the later reader wins
  EXPECT_EQ(ev.gradient().size(), 1u);
  // Before any sweep the total reads as 0.
  EXPECT_EQ(ev.log_density(), 0.0);

  const std::vector<double> at = {0.5};
  ev.forward(g, at);
  EXPECT_EQ(ev.vec_elem(x, 2), 3.0);
  // 0.5 times the data element 2.0.
  EXPECT_EQ(ev.vec_elem(scaled, 1), 1.0);
  // Element 7 is past any vector here; a scalar returns its one value at every index.
  EXPECT_EQ(ev.vec_elem(one, 7), std::exp(0.5));  // scalars broadcast
  EXPECT_EQ(ev.vec_elem(bcast, 2), std::exp(0.5));
}

// The binding's lengths replace the graph's: the structure was built with two values, while the
// binding supplies three.
TEST(EvaluatorSetup, BindingFromTheCallerIsCheckedAgainstTheGraph) {
  Graph g;
  const NodeId x = g.add_data("x", {1.0, 2.0});
  g.add_named_obs_data("y", {1.0, 2.0}, "lik");
  const NodeId s = g.add_node(op::Const{1.0});
  g.normal_obs_logp(x, s, 0);
  const Graph shape = g.structure_only();

  data::DataInputs inputs;
  inputs.vectors["x"] = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 3});
  inputs.vectors["y"] = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 4});
  auto binding = data::DataBinding::bind(shape.schema, std::move(inputs), "b", true, true);
  ASSERT_TRUE(binding.has_value());
  auto ev = Evaluator::try_with_binding(shape, *binding);
  ASSERT_TRUE(ev.has_value()) << ev.error();
  // With x = {1, 2, 3}, y = {1, 2, 4} and sigma 1, the residuals are 0, 0, 1, giving three
  // normalising constants of -0.5 ln(2 pi) plus -0.5 for the last residual.
  EXPECT_DOUBLE_EQ(ev->forward(shape, {}), 3 * -0.9189385332046727 - 0.5);

  // A structure-only graph has no data of its own.
  EXPECT_FALSE(Evaluator::try_new(shape).has_value());

  data::DataBinding other = *binding;
  // Changing one dimension name in a copy of the binding is enough for the schema comparison to
  // reject it.
  other.schema.vectors[0].dim = "time";
  EXPECT_EQ(Evaluator::try_with_binding(shape, other).error(), "binding was created for a different data schema");
}

// ----- forward values -----

TEST(ForwardSweep, EmptyGraphIsNegativeZero) {
  // With no terms, the total is the sign-bit zero, and the gradient has no coordinates.
  Graph g;
  Evaluator ev = make(g);
  const double v = ev.forward(g, {});
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::signbit(v));
  ev.backward(g, {});
  EXPECT_TRUE(ev.gradient().empty());
}

// Each node is evaluated in the forward sweep even when it is not a term, so its value can be read
// with vec_elem.
TEST(ForwardSweep, ScalarDensitiesAndTransforms) {
  Graph g;
  const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId one = g.add_node(op::Const{1.0});
  const NodeId sigma = g.add_node(op::Const{1.0});
  const NodeId normal = g.add_node(op::NormalLogp{p, zero, sigma});
  const NodeId interval = g.add_node(op::Interval{p, 2.0, 5.0});
  const NodeId sum_scalar = g.add_node(op::Sum{interval});
  const NodeId v = g.add_data("v", {1.0, 2.0, 4.0});
  const NodeId sum_vector = g.add_node(op::Sum{v});
  const NodeId half = g.add_node(op::Const{0.5});
  const NodeId bern_half = g.add_node(op::BernoulliLogp{half, half});
  const NodeId bern_one = g.add_node(op::BernoulliLogp{one, half});
  const NodeId pos = g.add_node(op::PositiveSupport{zero});
  const NodeId pois = g.add_node(op::PoissonLogp{one, one});
  // Only the normal term counts toward the total; the other nodes are checked one by one.
  g.logp_terms = {normal};
  Evaluator ev = make(g);
  const std::vector<double> at = {0.0};
  // The standard normal at 0: -0.5 ln(2 pi).
  EXPECT_EQ(ev.forward(g, at), -0.9189385332046727);
  // Interval maps 0 to 2 + (5 - 2) * logistic(0) = 2 + 3 * 0.5 = 3.5.
  EXPECT_EQ(ev.vec_elem(interval, 0), 3.5);
  EXPECT_EQ(ev.vec_elem(sum_scalar, 0), 3.5);
  EXPECT_EQ(ev.vec_elem(sum_vector, 0), 7.0);
  // The first operand is the observation: 0.5 is not 0 or 1, so its log mass is -inf.
  EXPECT_EQ(ev.vec_elem(bern_half, 0), -inf);
  EXPECT_EQ(ev.vec_elem(bern_one, 0), std::log(0.5));
  // 0 lies outside the positive support.
  EXPECT_EQ(ev.vec_elem(pos, 0), -inf);
  // Count 1 at rate 1: ln(e^-1 / 1!) = -1.
  EXPECT_EQ(ev.vec_elem(pois, 0), -1.0);
}

// Zero, negative, NaN and infinite scales give -inf with a zero gradient, not NaN. The smallest
// subnormal is a valid scale: -0.919 - ln(5e-324) ≈ -0.919 + 744.4 ≈ 743.5.
TEST(ForwardSweep, NormalScaleOutsideTheSupport) {
  for (double sigma : {0.0, -1.0, nan, inf, 5e-324}) {
    Graph g;
    const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
    const NodeId mu = g.add_node(op::Const{0.0});
    const NodeId s = g.add_node(op::Const{sigma});
    g.add_term(op::NormalLogp{p, mu, s});
    Evaluator ev = make(g);
    const std::vector<double> at = {0.0};
    const double v = ev.forward(g, at);
    if (sigma == 5e-324) {
      EXPECT_EQ(v, -0.9189385332046727 - std::log(sigma));
    } else {
      EXPECT_EQ(v, -inf) << sigma;
    }
    ev.backward(g, at);
    // The gradient must stay 0 rather than NaN. For the subnormal scale it is 0 too, since x
    // equals mu.
    EXPECT_EQ(ev.gradient()[0], 0.0);
  }
}

// A term id listed twice is summed twice. At 1.5 each copy gives -1.125 - 0.919 and slope -1.5, so
// the gradient is -3.0.
TEST(ForwardSweep, TermListedTwiceCountsTwice) {
  Graph g;
  const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
  const NodeId mu = g.add_node(op::Const{0.0});
  const NodeId s = g.add_node(op::Const{1.0});
  const NodeId t = g.add_term(op::NormalLogp{p, mu, s});
  g.logp_terms.push_back(t);
  Evaluator ev = make(g);
  const std::vector<double> at = {1.5};
  ev.compute(g, at);
  EXPECT_EQ(ev.log_density(), 2 * (-0.5 * 1.5 * 1.5 - 0.9189385332046727));
  EXPECT_EQ(ev.gradient()[0], -3.0);
}

TEST(ForwardSweep, IntervalJacobianDegenerateBounds) {
  // Equal bounds, reversed bounds, infinite bounds, and a width of 1e308 - (-1e308) that overflows
  // all give -inf with a zero gradient.
  for (auto [lo, hi] : std::vector<std::pair<double, double>>{{1, 1}, {2, 1}, {0, inf}, {-inf, 0}, {-1e308, 1e308}}) {
    Graph g;
    g.add_param_with_transform("p", ParamTransform::interval(lo, hi));
    g.add_term(op::IntervalJacobian{0, 1, lo, hi});
    Evaluator ev = make(g);
    const std::vector<double> at = {0.3};
    EXPECT_EQ(ev.forward(g, at), -inf) << lo << " " << hi;
    ev.backward(g, at);
    EXPECT_EQ(ev.gradient()[0], 0.0);
  }
}

TEST(ForwardSweep, MatVecReadsRawOrTransformedCoordinates) {
  for (bool log_coordinate : {false, true}) {
    Graph g;
    g.add_vector_params_with_transform("b", 2, ParamTransform::identity());
    // With a log transform, MatVec reads the coordinate through exp, not its raw value.
    if (log_coordinate) g.transforms[1] = ParamTransform::log();
    const NodeId icpt = g.add_node(op::Const{0.25});
    // Row-major 3 x 2: row 0 is {1, 2}, row 2 is {5, 6}.
    g.store_named_matrix("X", {1, 2, 3, 4, 5, 6}, 3, 2);
    const NodeId mv = g.add_node(op::MatVec{icpt, 0, 0, 2});
    Evaluator ev = make(g);
    const std::vector<double> at = {0.5, -1.0};
    ev.forward(g, at);
    const double b1 = log_coordinate ? std::exp(-1.0) : -1.0;
    EXPECT_EQ(ev.vec_elem(mv, 0), 0.25 + (1 * 0.5 + 2 * b1));
    EXPECT_EQ(ev.vec_elem(mv, 2), 0.25 + (5 * 0.5 + 6 * b1));
  }
}

TEST(ForwardSweep, ObservationFamiliesMatchTheirClosedForms) {
  const std::vector<double> eta = {-0.7, 0.2, 1.3};
  struct Family {
    LikelihoodFamily family;
    std::vector<double> y;
    double scale;
    std::function<double(double, double, double)> term;
  };
  // A scale of 0 in this table means the family takes no scale node; the negative binomial passes
  // alpha as its scale.
  const std::vector<Family> families = {
      {LikelihoodFamily::Normal, {0.1, -2.0, 3.5}, 1.7,
       [](double y, double e, double s) { return -0.5 * std::pow((y - e) / s, 2) - std::log(s * std::sqrt(2 * M_PI)); }},
      {LikelihoodFamily::BernoulliLogit, {0, 1, 1}, 0.0,
       [](double y, double e, double) {
         const double p = 1 / (1 + std::exp(-e));
         return y == 1 ? std::log(p) : std::log(1 - p);
       }},
      {LikelihoodFamily::PoissonLog, {0, 3, 20}, 0.0,
       [](double y, double e, double) { return y * e - std::exp(e) - std::lgamma(y + 1); }},
      {LikelihoodFamily::ExponentialLog, {0.0, 0.4, 2.0}, 0.0,
       [](double y, double e, double) { return e - y * std::exp(e); }},
      {LikelihoodFamily::LogNormal, {0.3, 1.0, 7.0}, 0.6,
       [](double y, double e, double s) {
         return -0.5 * std::pow((std::log(y) - e) / s, 2) - std::log(y * s * std::sqrt(2 * M_PI));
       }},
      {LikelihoodFamily::NegativeBinomialLog, {0, 2, 17}, 2.5,
       [](double y, double e, double a) {
         const double mu = std::exp(e);
         return std::lgamma(y + a) - std::lgamma(a) - std::lgamma(y + 1) + a * std::log(a / (a + mu)) +
                y * std::log(mu / (a + mu));
       }},
  };
  for (const Family& f : families) {
    Graph g;
    const NodeId mean = g.add_data("eta", eta);
    g.add_named_obs_data("y", f.y, "lik");
    std::optional<NodeId> scale;
    if (f.scale != 0.0) scale = g.add_node(op::Const{f.scale});
    g.add_term(op::ObsLogp{f.family, mean, scale, 0});
    Evaluator ev = make(g);
    double expected = 0.0;
    for (std::size_t i = 0; i < eta.size(); ++i) expected += f.term(f.y[i], eta[i], f.scale);
    // The graph has no parameters, so forward is given an empty point.
    EXPECT_NEAR(ev.forward(g, {}), expected, 1e-9 * std::fabs(expected)) << static_cast<int>(f.family);
  }
}

// Counts are scored with masses whose data-only parts are formed once per evaluator; the result must be the
// count masses' own, bit for bit.
TEST(ForwardSweep, CountObservationsAgreeBitForBitWithTheLogMasses) {
  // Counts 0..40 plus large values; etas run from one whose rate underflows to 0 (-800) to one
  // whose rate overflows (710, past ln of the largest double, about 709.78).
  std::vector<double> y;
  for (int k = 0; k <= 40; ++k) y.push_back(k);
  for (double big : {99.0, 1000.0, 123456.0}) y.push_back(big);
  std::vector<double> etas = {-800.0, -30.0, -3.0, -0.1, 0.0, 0.7, 2.0, 2.8, 3.0, 4.6, 7.0, 11.7, 700.0, 710.0};
  for (double e : etas) {
    for (LikelihoodFamily family : {LikelihoodFamily::PoissonLog, LikelihoodFamily::NegativeBinomialLog}) {
      for (double yi : y) {
        Graph g;
        const NodeId mean = g.add_data("eta", {e});
        g.add_named_obs_data("y", {yi}, "lik");
        std::optional<NodeId> scale;
        if (family == LikelihoodFamily::NegativeBinomialLog) scale = g.add_node(op::Const{3.5});
        g.add_term(op::ObsLogp{family, mean, scale, 0});
        Evaluator ev = make(g);
        double expected;
        if (family == LikelihoodFamily::NegativeBinomialLog) {
          expected = negative_binomial::log_mass(yi, e, 3.5);
        } else {
          // Reproduces the evaluator's choice of form. An infinite rate gives -inf; a rate below
          // the smallest normal double (2.2250738585072014e-308), zero included, uses the direct
          // formula; otherwise the count mass.
          const double lambda = vector_math::exp(e);
          if (lambda == inf) {
            expected = -inf;
          } else if (lambda < 2.2250738585072014e-308) {
            expected = yi * e - lambda - autodiff::lgamma(yi + 1);
          } else {
            expected = count_sampling::log_mass(yi, lambda);
          }
        }
        const double got = ev.forward(g, {});
        EXPECT_EQ(got, 0.0 + expected) << "y=" << yi << " eta=" << e << " family " << static_cast<int>(family);
      }
    }
  }
}

// At eta = -800 the rate underflows to 0, so only the direct form stays finite: 3 * (-800) - 0 -
// ln 3! = -2400 - 1.7918.
TEST(ForwardSweep, PoissonUnderflowedRateUsesTheDirectForm) {
  Graph g;
  const NodeId mean = g.add_data("eta", {-800.0});
  g.add_named_obs_data("y", {3.0}, "lik");
  g.obs_logp_poisson_log(mean, 0);
  Evaluator ev = make(g);
  EXPECT_NEAR(ev.forward(g, {}), -2401.7918, 1e-4);
}

// ----- gradients -----

// Central differences of the total at x along every coordinate.
std::vector<double> numeric_gradient(Evaluator& ev, const Graph& g, std::vector<double> x) {
  std::vector<double> grad(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The step is relative to |x| with a floor of 1, so coordinates near 0 still get a step of
    // 1e-6.
    const double h = 1e-6 * std::max(1.0, std::fabs(x[i]));
    const double keep = x[i];
    x[i] = keep + h;
    const double up = ev.forward(g, x);
    x[i] = keep - h;
    const double down = ev.forward(g, x);
    x[i] = keep;
    grad[i] = (up - down) / (2 * h);
  }
  return grad;
}

// Each case builds a fresh graph; coordinates are drawn uniformly from [low, high).
struct GradientCase {
  const char* what;
  std::function<Graph()> build;
  double low = -1.5;
  double high = 1.5;
};

class Gradients : public ::testing::TestWithParam<GradientCase> {};

TEST_P(Gradients, AgreeWithCentralDifferences) {
  const Graph g = GetParam().build();
  Evaluator ev = make(g);
  // A fixed seed, so the same four points are drawn on every run.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> u(GetParam().low, GetParam().high);
  for (int point = 0; point < 4; ++point) {
    std::vector<double> x(g.dim);
    for (double& v : x) v = u(rng);
    ev.compute(g, x);
    const double total = ev.log_density();
    // A non-finite total would make the differences meaningless, so the case stops there.
    ASSERT_TRUE(std::isfinite(total)) << "total " << total;
    const std::vector<double> analytic(ev.gradient().begin(), ev.gradient().end());
    const std::vector<double> numeric = numeric_gradient(ev, g, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(analytic[i], numeric[i], 2e-5 * std::max(1.0, std::fabs(numeric[i])))
          << "coordinate " << i << " at point " << point;
    }
  }
}

// Scalar parameters a (identity), s (log) and a vector v of 3 coordinates read through a Gather with
// group indices {0, 2, 1, 2}; data w of length 4 on dimension "obs".
struct Fixture {
  // a, s, s_value and v are nodes 0, 1, 2 and the Gather; the vector's coordinates are 2, 3 and 4,
  // the span later cases pass as start 2, count 3.
  Graph g;
  NodeId a, s, s_value, v, w;
};

Fixture fixture(ParamTransform vector_transform = ParamTransform::identity()) {
  Fixture f;
  f.a = f.g.add_param_with_transform("a", ParamTransform::identity());
  f.s = f.g.add_param_with_transform("s", ParamTransform::log());
  f.s_value = f.g.add_node(op::Exp{f.s});
  const std::uint64_t start = f.g.add_vector_params_with_transform("v", 3, vector_transform);
  // Index 2 appears twice, so coordinate 2 of v sums two contributions in the reverse sweep.
  const NodeId idx = f.g.add_data("group", {0, 2, 1, 2});
  f.v = f.g.add_node(op::Gather{start, 3, idx});
  f.w = f.g.add_data("w", {0.5, -1.0, 2.0, 0.25});
  return f;
}

// Sums a vector node into a scalar term, weighted by data so that every element's adjoint differs.
void weighted_term(Fixture& f, NodeId vec) {
  // Weights all differ, so a wrong element order in the adjoints shows up as a wrong gradient.
  const NodeId weights = f.g.add_data("weights", {1.0, -0.5, 0.75, 2.0});
  const NodeId prod = f.g.add_node(op::Elementwise{ElementwiseOp::Mul, vec, weights});
  f.g.add_term(op::Sum{prod});
}

GradientCase elementwise_case(ElementwiseOp op, bool positive_operand) {
  return GradientCase{
      elementwise_op_name(op).data(),
      [op, positive_operand] {
        // Log, Sqrt, Pow and Div put v under the log transform, so v is positive and can serve as
        // a base or a divisor.
        Fixture f = fixture(positive_operand ? ParamTransform::log() : ParamTransform::identity());
        NodeId node;
        if (elementwise_op_is_binary(op)) {
          // vector (op) scalar and scalar (op) vector, so both operand roles are exercised.
          const NodeId left = f.g.add_node(op::Elementwise{op, f.v, f.s_value});
          const NodeId right = f.g.add_node(op::Elementwise{op, f.s_value, f.v});
          node = f.g.add_node(op::Elementwise{ElementwiseOp::Add, left, right});
        } else {
          node = f.g.add_node(op::Elementwise{op, f.v, std::nullopt});
        }
        weighted_term(f, node);
        return f.g;
      }};
}

std::vector<GradientCase> gradient_cases() {
  std::vector<GradientCase> cases;
  // Codes 0..13 are expected to map to the 14 operations named in the frozen table; the result is
  // dereferenced without a check.
  for (std::uint8_t code = 0; code < 14; ++code) {
    const ElementwiseOp op = *elementwise_op_from_code(code);
    const bool positive = op == ElementwiseOp::Log || op == ElementwiseOp::Sqrt || op == ElementwiseOp::Pow ||
                          op == ElementwiseOp::Div;
    cases.push_back(elementwise_case(op, positive));
  }
  cases.push_back({"gather_logit_and_interval", [] {
                     Fixture f = fixture(ParamTransform::logit());
                     const std::uint64_t start = f.g.add_vector_params_with_transform(
                         "u", 2, ParamTransform::interval(-2.0, 3.0));
                     // Indices {1, 0, 1, 1} read the second interval coordinate three times.
                     const NodeId idx = f.g.add_data("g2", {1, 0, 1, 1});
                     const NodeId u = f.g.add_node(op::Gather{start, 2, idx});
                     const NodeId both = f.g.add_node(op::VectorAdd{f.v, u});
                     weighted_term(f, both);
                     return f.g;
                   }});
  cases.push_back({"broadcasts_and_scalar_vector_ops", [] {
                     Fixture f = fixture();
                     f.g.add_named_obs_data("y", {1, 2, 3, 4}, "lik");
                     const NodeId b_obs = f.g.add_node(op::BroadcastToObs{f.a, 0});
                     const NodeId b_rows = f.g.add_node(op::BroadcastToRows{f.s_value});
                     const NodeId m = f.g.add_node(op::ScalarMulVector{f.s_value, f.v});
                     const NodeId p = f.g.add_node(op::ScalarAddVector{f.a, m});
                     const NodeId s1 = f.g.add_node(op::VectorAdd{b_obs, b_rows});
                     const NodeId s2 = f.g.add_node(op::VectorAdd{s1, p});
                     // A scalar operand of VectorAdd must be broadcast in the forward sweep and
                     // summed back in the reverse sweep.
                     const NodeId s3 = f.g.add_node(op::VectorAdd{s2, f.a});  // a scalar operand of VectorAdd
                     // Squaring makes each adjoint depend on the forward value, so a wrong value
                     // in the sums also shows in the gradient.
                     const NodeId sq = f.g.add_node(op::Elementwise{ElementwiseOp::Mul, s3, s3});
                     weighted_term(f, sq);
                     return f.g;
                   }});
  cases.push_back({"scalar_arithmetic", [] {
                     Fixture f = fixture();
                     const NodeId sum = f.g.add_node(op::Add{f.a, f.s_value});
                     const NodeId prod = f.g.add_node(op::Mul{sum, f.a});
                     const NodeId e = f.g.add_node(op::Exp{prod});
                     const NodeId sg = f.g.add_node(op::Sigmoid{f.a});
                     const NodeId iv = f.g.add_node(op::Interval{f.a, -1.0, 4.0});
                     const NodeId total = f.g.add_node(op::Add{e, sg});
                     const NodeId total2 = f.g.add_node(op::Mul{total, iv});
                     f.g.add_term(op::Sum{total2});
                     return f.g;
                   }});
  cases.push_back({"scalar_densities", [] {
                     Fixture f = fixture();
                     const NodeId c1 = f.g.add_node(op::Const{1.3});
                     const NodeId c2 = f.g.add_node(op::Const{0.4});
                     f.g.add_term(op::NormalLogp{f.a, c1, f.s_value});
                     f.g.add_term(op::NormalLogp{c2, f.a, f.s_value});
                     f.g.add_term(op::HalfNormalLogp{f.a, f.s_value});
                     // exp(a) keeps the degrees of freedom positive whatever a is.
                     const NodeId nu = f.g.add_node(op::Exp{f.a});
                     f.g.add_term(op::StudentTLogp{f.a, nu, c2, f.s_value});
                     f.g.add_term(op::StudentTLogp{c1, f.s_value, f.a, nu});
                     f.g.add_term(op::GammaLogp{f.a, f.s_value, nu});
                     const NodeId p = f.g.add_node(op::Sigmoid{f.a});
                     const NodeId one = f.g.add_node(op::Const{1.0});
                     const NodeId zero = f.g.add_node(op::Const{0.0});
                     f.g.add_term(op::BernoulliLogp{one, p});
                     f.g.add_term(op::BernoulliLogp{zero, p});
                     const NodeId three = f.g.add_node(op::Const{3.0});
                     f.g.add_term(op::PoissonLogp{three, f.s_value});
                     f.g.add_term(op::PoissonLogp{zero, f.s_value});
                     f.g.add_term(op::PositiveSupport{f.s_value});
                     return f.g;
                   }});
  cases.push_back({"linear_predictor", [] {
                     Fixture f = fixture();
                     const std::uint64_t c0 = f.g.store_named_data_vec("c0", {1.0, 2.0, -1.0, 0.5});
                     const std::uint64_t c1 = f.g.store_named_data_vec("c1", {0.0, 1.5, 3.0, -2.0});
                     // eta_i = a + s_value * c0_i + a * c1_i; a enters twice, so its gradient adds
                     // the intercept and coefficient contributions.
                     const NodeId lp = f.g.add_node(op::LinearPredictor{f.a, {f.s_value, f.a}, {c0, c1}});
                     const NodeId sq = f.g.add_node(op::Elementwise{ElementwiseOp::Mul, lp, lp});
                     weighted_term(f, sq);
                     return f.g;
                   }});
  // One case per transform, checking the chain rule through each transform's slope inside MatVec.
  for (auto transform : {ParamTransform::identity(), ParamTransform::log(), ParamTransform::interval(-1, 2)}) {
    cases.push_back({transform.kind == ParamTransform::Kind::Identity ? "matvec_identity"
                     : transform.kind == ParamTransform::Kind::Log    ? "matvec_log"
                                                                      : "matvec_interval",
                     [transform] {
                       Fixture f = fixture();
                       const std::uint64_t start = f.g.add_vector_params_with_transform("b", 2, transform);
                       // 4 x 2 row-major; the two products with and without the intercept share b,
                       // so each b coordinate receives contributions through both.
                       f.g.store_named_matrix("X", {1, 2, -1, 0.5, 3, 0, 0.25, -2}, 4, 2);
                       const NodeId mv = f.g.add_node(op::MatVec{f.a, 0, start, 2});
                       const NodeId mv2 = f.g.add_node(op::MatVec{std::nullopt, 0, start, 2});
                       const NodeId both = f.g.add_node(op::Elementwise{ElementwiseOp::Mul, mv, mv2});
                       weighted_term(f, both);
                       return f.g;
                     }});
  }
  cases.push_back({"vector_densities", [] {
                     Fixture f = fixture();
                     // Vector densities read coordinates 2..4 directly by span, not through the
                     // Gather.
                     f.g.vector_normal_logp(2, 3, 0.3, 1.7);
                     f.g.vector_half_normal_logp(2, 3, 0.8);
                     f.g.add_term(op::VectorStudentTLogp{2, 3, 3.5, -0.2, 1.1});
                     f.g.vector_gamma_logp(2, 3, 2.0, 1.5);
                     f.g.add_term(op::BetaLogp{2, 3, 2.5, 1.5});
                     f.g.add_term(op::IntervalJacobian{2, 3, -1.0, 3.0});
                     return f.g;
                   }});
  // Constant scales that are powers of two (divisions by them may become products with their reciprocal).
  cases.push_back({"power_of_two_scales", [] {
                     Fixture f = fixture();
                     const NodeId two = f.g.add_node(op::Const{2.0});
                     const NodeId quarter = f.g.add_node(op::Const{0.25});
                     const NodeId c1 = f.g.add_node(op::Const{1.3});
                     f.g.add_term(op::NormalLogp{f.a, c1, two});
                     f.g.add_term(op::NormalLogp{c1, f.a, quarter});
                     f.g.add_named_obs_data("y", {0.3, -1.0, 2.0, 0.5}, "lik");
                     const NodeId mean = f.g.add_node(op::ScalarAddVector{f.a, f.v});
                     f.g.add_term(op::ObsLogp{LikelihoodFamily::Normal, mean, quarter, 0});
                     const NodeId bmean = f.g.add_node(op::BroadcastToObs{f.a, 0});
                     f.g.add_term(op::ObsLogp{LikelihoodFamily::Normal, bmean, two, 0});
                     f.g.vector_normal_logp(2, 3, 0.3, 0.5);
                     return f.g;
                   }});
  // Outcomes fit each family's support: binary for Bernoulli, integers for the count families,
  // positive values for LogNormal.
  const std::vector<std::pair<LikelihoodFamily, std::vector<double>>> families = {
      {LikelihoodFamily::Normal, {0.3, -1.0, 2.0, 0.5}},
      {LikelihoodFamily::BernoulliLogit, {0, 1, 1, 0}},
      {LikelihoodFamily::PoissonLog, {0, 1, 4, 17}},
      {LikelihoodFamily::ExponentialLog, {0.0, 0.5, 2.0, 1.0}},
      {LikelihoodFamily::LogNormal, {0.3, 1.0, 2.0, 5.0}},
      {LikelihoodFamily::NegativeBinomialLog, {0, 1, 4, 40}},
  };
  // Indexed by the family's integer value, so the order must follow the enum's order.
  static const char* family_names[] = {"obs_normal", "obs_bernoulli", "obs_poisson",
                                       "obs_exponential", "obs_lognormal", "obs_negative_binomial"};
  for (const auto& [family, y] : families) {
    cases.push_back({family_names[static_cast<int>(family)], [family, y] {
                       Fixture f = fixture();
                       f.g.add_named_obs_data("y", y, "lik");
                       const NodeId mean = f.g.add_node(op::ScalarAddVector{f.a, f.v});
                       std::optional<NodeId> scale;
                       // Only these three families take a scale; exp(s) keeps it positive.
                       if (family == LikelihoodFamily::Normal || family == LikelihoodFamily::LogNormal ||
                           family == LikelihoodFamily::NegativeBinomialLog) {
                         scale = f.s_value;
                       }
                       f.g.add_term(op::ObsLogp{family, mean, scale, 0});
                       // A second term whose mean is a broadcast scalar.
                       const NodeId bmean = f.g.add_node(op::BroadcastToObs{f.a, 0});
                       f.g.add_term(op::ObsLogp{family, bmean, scale, 0});
                       return f.g;
                     }});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryOpKind, Gradients, ::testing::ValuesIn(gradient_cases()),
                         [](const ::testing::TestParamInfo<GradientCase>& info) {
                           return std::string(info.param.what);
                         });

// FNV-1a over the bits of the total, the gradient, every node's elements and every scalar adjoint.
std::uint64_t evaluation_digest(const Evaluator& ev) {
  // Same byte-wise hash as node_digest in the frozen model tests, with the total and the gradient
  // hashed first.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&h](double v) {
    std::uint64_t b = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
      h = (h ^ (b & 0xff)) * 0x100000001b3ULL;
      b >>= 8;
    }
  };
  add(ev.log_density());
  for (double v : ev.gradient()) add(v);
  for (NodeId id = 0; id < ev.lengths().size(); ++id) {
    // Scalar nodes report length 0 but hold one value.
    const std::uint64_t n = ev.lengths()[id] > 0 ? ev.lengths()[id] : 1;
    for (std::uint64_t k = 0; k < n; ++k) add(ev.vec_elem(id, k));
  }
  for (double a : ev.adjoints()) add(a);
  return h;
}

// Every value, adjoint and gradient bit of the graphs above at one fixed point, frozen: a change in how the
// sweeps dispatch or fuse operations must not move any of them.
TEST(FrozenBits, EveryOpKindAtAFixedPoint) {
  // A case with no entry is reported with its digest already formatted for pasting into this
  // table.
  const std::map<std::string, std::uint64_t> frozen = {
      {"power_of_two_scales", 0x8c73fc641511e964ULL},
      {"Add", 0x681399a9bbc4d424ULL},
      {"Sub", 0x54959d89e738d212ULL},
      {"Mul", 0x566b61c1bd87549aULL},
      {"Div", 0x90c5c7d795db66faULL},
      {"Pow", 0xb8d02ce1743cb8a8ULL},
      {"Neg", 0x9244cb1aae1e08a4ULL},
      {"Exp", 0xd9cc3b5e827c7f5bULL},
      {"Log", 0xa9634fd898b8ce25ULL},
      {"Sigmoid", 0x2d5b6a919fa57763ULL},
      {"Sqrt", 0xd5bf346168abfda9ULL},
      {"Tanh", 0xa53e061c36cdeab9ULL},
      {"Softplus", 0xe90f74248c8a760fULL},
      {"Sin", 0xa5529f59b6b915f1ULL},
      {"Cos", 0xe240bbc1e5e7303eULL},
      {"gather_logit_and_interval", 0xa7eb7c39562d3b3fULL},
      {"broadcasts_and_scalar_vector_ops", 0xa05cd123000487bbULL},
      {"scalar_arithmetic", 0xa7f30e52f72f8215ULL},
      {"scalar_densities", 0xca48564a4cde8d9bULL},
      {"linear_predictor", 0x02fbce2108764abcULL},
      {"matvec_identity", 0x4cfa8e1e3c05a789ULL},
      {"matvec_log", 0xb5b7a89d4cbdda5aULL},
      {"matvec_interval", 0xa84a1a98c32880bcULL},
      {"vector_densities", 0x34a1a5d5072bf249ULL},
      {"obs_normal", 0x5d4a2e931cf971f8ULL},
      {"obs_bernoulli", 0x4e3e19e74e39a77bULL},
      {"obs_poisson", 0xc733d98824faa5f0ULL},
      {"obs_exponential", 0xd6ccf393c8242f6dULL},
      {"obs_lognormal", 0xdcaad401e1db0e58ULL},
      {"obs_negative_binomial", 0x94787e725d5e69f5ULL},
  };
  for (const GradientCase& c : gradient_cases()) {
    const Graph g = c.build();
    Evaluator ev = make(g);
    std::vector<double> x(g.dim);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // A fixed point from (i * 7 + 3) mod 11. For coordinate 0 the fraction is 3 / 11, so x0 =
      // -1.5 + 3 * 3 / 11 ≈ -0.682; coordinate 1 gets 10 / 11, so x1 ≈ 1.227.
      x[i] = c.low + (c.high - c.low) * static_cast<double>((i * 7 + 3) % 11) / 11.0;
    }
    ev.compute(g, x);
    const auto it = frozen.find(c.what);
    char got[32];
    std::snprintf(got, sizeof got, "0x%016llxULL", static_cast<unsigned long long>(evaluation_digest(ev)));
    if (it == frozen.end()) {
      ADD_FAILURE() << "no frozen digest for {\"" << c.what << "\", " << got << "}";
      continue;
    }
    EXPECT_EQ(evaluation_digest(ev), it->second) << c.what << ": " << got;
  }
}

TEST(ReverseSweep, NormalGradientIsMinusX) {
  Graph g;
  const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
  const NodeId mu = g.add_node(op::Const{0.0});
  const NodeId s = g.add_node(op::Const{1.0});
  g.add_term(op::NormalLogp{p, mu, s});
  // Added after the term, so coordinate 1 is read by no node and its gradient must be exactly 0.
  g.add_param_with_transform("unused", ParamTransform::identity());
  Evaluator ev = make(g);
  const std::vector<double> at = {0.75, 3.0};
  ev.compute(g, at);
  EXPECT_EQ(ev.gradient()[0], -0.75);
  EXPECT_EQ(ev.gradient()[1], 0.0);  // a coordinate read by no node
}

TEST(ReverseSweep, GatherSumsGroupContributionsTimesTheTransformSlope) {
  Graph g;
  g.add_vector_params_with_transform("v", 2, ParamTransform::log());
  // Coordinate 0 appears once, with weight 3; coordinate 1 appears with weights 1, 2 and 4,
  // summing to 7. Each sum is then scaled by the exp slope.
  const NodeId idx = g.add_data("g", {1, 1, 0, 1});
  const NodeId v = g.add_node(op::Gather{0, 2, idx});
  const NodeId w = g.add_data("w", {1.0, 2.0, 3.0, 4.0});
  const NodeId prod = g.add_node(op::Elementwise{ElementwiseOp::Mul, v, w});
  g.add_term(op::Sum{prod});
  Evaluator ev = make(g);
  const std::vector<double> at = {0.5, -0.25};
  ev.compute(g, at);
  EXPECT_DOUBLE_EQ(ev.gradient()[0], 3.0 * std::exp(0.5));
  EXPECT_DOUBLE_EQ(ev.gradient()[1], 7.0 * std::exp(-0.25));
}

TEST(ReverseSweep, ZeroAdjointsNeverTurnInfiniteSlopesIntoNaN) {
  // An output that reaches no term (log of 0 has an infinite slope) must leave the gradient untouched.
  Graph g;
  const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
  const NodeId zero = g.add_node(op::Const{0.0});
  // p * 0 is 0, so log gives -inf and its slope 1/0 is infinite. That node's adjoint is 0, and 0 *
  // inf would be NaN if it were propagated.
  const NodeId prod = g.add_node(op::Mul{p, zero});
  const NodeId lg = g.add_node(op::Elementwise{ElementwiseOp::Log, prod, std::nullopt});
  g.outputs.emplace_back("out", lg);
  const NodeId s = g.add_node(op::Const{1.0});
  g.add_term(op::NormalLogp{p, zero, s});
  Evaluator ev = make(g);
  const std::vector<double> at = {2.0};
  ev.compute(g, at);
  // Only the normal term reaches p: its slope at 2 is -2.
  EXPECT_EQ(ev.gradient()[0], -2.0);
}

// A one-operand code given a second operand ignores it in value, but the operand still receives g times the
// zero derivative: nothing for a finite adjoint, NaN for an infinite one. Exp, whose slope is its own value,
// must not skip that second contribution.
TEST(ReverseSweep, OneOperandCodesPassGTimesZeroToASecondOperand) {
  for (ElementwiseOp code : {ElementwiseOp::Exp, ElementwiseOp::Neg, ElementwiseOp::Sin}) {
    for (double scale : {2.0, inf}) {
      Graph g;
      const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
      const NodeId q = g.add_param_with_transform("q", ParamTransform::identity());
      const NodeId f = g.add_node(op::Elementwise{code, p, q});
      const NodeId c = g.add_node(op::Const{scale});
      g.add_term(op::Mul{f, c});
      Evaluator ev = make(g);
      const std::vector<double> at = {0.5, 3.0};
      ev.compute(g, at);
      const std::string what = std::string(elementwise_op_name(code)) + " scale " + std::to_string(scale);
      // An infinite adjoint times the zero derivative is NaN. A finite adjoint contributes exactly
      // 0.
      if (std::isinf(scale)) {
        EXPECT_TRUE(std::isnan(ev.gradient()[1])) << what;
      } else {
        EXPECT_EQ(ev.gradient()[1], 0.0) << what;
      }
    }
  }
}

// Far in the tail the interval map's slope underflows; the contribution is formed so that a large adjoint
// still brings it back into range.
TEST(ReverseSweep, IntervalSlopeFarInTheTail) {
  Graph g;
  const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
  // Interval(-1, 2) has slope 3 * logistic'(p). At p = 800 this is about 3e^-800, below the
  // smallest subnormal, so it is 0 if formed on its own.
  const NodeId iv = g.add_node(op::Interval{p, -1.0, 2.0});
  const NodeId big = g.add_node(op::Const{1e300});
  const NodeId prod = g.add_node(op::Mul{iv, big});
  g.add_term(op::Sum{prod});
  Evaluator ev = make(g);
  const std::vector<double> at = {800.0};
  ev.compute(g, at);
  const double c = std::exp(-400.0);
  // The adjoint is multiplied in between the two half-exponentials: 1e300 * e^-400 ≈ 1.9e126, then
  // times e^-400 ≈ 3.6e-48, then times 3.
  EXPECT_EQ(ev.gradient()[0], ((1e300 * c) * c) * 3.0);
  EXPECT_NEAR(ev.gradient()[0], 3e300 * std::exp(-800.0 + 700.0) * std::exp(-700.0), 1e-60);

  // The transform's own slope at a subnormal logistic uses the two half-exponentials.
  EXPECT_EQ(autodiff::transform_derivative(ParamTransform::interval(0, 1), 720.0),
            (1.0 * std::exp(-360.0)) * std::exp(-360.0));
  EXPECT_EQ(autodiff::transform_derivative(ParamTransform::logit(), 0.0), 0.25);
  EXPECT_EQ(autodiff::transform_derivative(ParamTransform::log(), 1.0), std::exp(1.0));
}

TEST(ElementwiseAdjoints, DivAndPowRescueAndEdgeCases) {
  using autodiff::elementwise_adjoints;
  using autodiff::elementwise_derivatives;
  // -a/(b b) overflows; the scaled ratio recovers -g a / b^2.
  const auto [p, q] = elementwise_adjoints(ElementwiseOp::Div, 1e-300, 1e300, 1e-10);
  EXPECT_EQ(p, 1e-300 / 1e-10);
  EXPECT_NEAR(q, -1e20, 1e20 * 1e-15);
  // Pow at a = 0.
  EXPECT_EQ(elementwise_derivatives(ElementwiseOp::Pow, 0.0, 2.0).second, 0.0);
  EXPECT_EQ(elementwise_derivatives(ElementwiseOp::Pow, 0.0, -1.0).second, -inf);
  // d/da is b a^(b - 1), which is 0 when b = 0.
  EXPECT_EQ(elementwise_derivatives(ElementwiseOp::Pow, 3.0, 0.0).first, 0.0);
  // Pow's d/da underflows for a huge base with a large negative exponent; rescued through the scaled ratio.
  const auto [pa, pb] = elementwise_adjoints(ElementwiseOp::Pow, 1e200, 1e10, -40.0);
  // (The power 2^(P - floor P) is not exact, so only about 13 digits agree.)
  EXPECT_NEAR(pa, -4e-209, 4e-209 * 1e-12);
  // And d/db = g a^b ln a with a^b underflowing: the scaled power product.
  EXPECT_NEAR(pb, 1e-200 * std::log(1e10), 2.3e-199 * 1e-12);
  // d/db where a^b ln a overflows but g brings it back: mantissas and exponents assembled once.
  const double qb = elementwise_adjoints(ElementwiseOp::Pow, 1e-10, 1e10, 30.8).second;
  EXPECT_NEAR(qb, 1e-10 * std::pow(1e10, 30.8) * std::log(1e10), 1e286);
  EXPECT_TRUE(std::isinf(elementwise_derivatives(ElementwiseOp::Pow, 1e10, 30.8).second));
  // Log divides the adjoint directly.
  EXPECT_EQ(elementwise_adjoints(ElementwiseOp::Log, 3.0, 4.0, 0.0).first, 0.75);
  // Tanh far in the tail keeps a tiny but nonzero slope.
  EXPECT_GT(elementwise_derivatives(ElementwiseOp::Tanh, 360.0, 0.0).first, 0.0);
}

TEST(ScalarFunctions, DigammaValues) {
  using autodiff::digamma;
  // The asymptotic series from x >= 8 is good to a few 1e-10.
  EXPECT_NEAR(digamma(1.0), -0.5772156649015329, 1e-9);
  EXPECT_NEAR(digamma(0.5), -1.9635100260214235, 1e-9);
  EXPECT_NEAR(digamma(10.0), 2.251752589066721, 1e-10);
  EXPECT_NEAR(digamma(-0.5), 0.03648997397857652, 1e-9);
  // Poles at 0 and the negative integers, as well as -inf and NaN, give NaN; +inf gives +inf.
  EXPECT_TRUE(std::isnan(digamma(-1.0)));
  EXPECT_TRUE(std::isnan(digamma(0.0)));
  EXPECT_TRUE(std::isnan(digamma(-inf)));
  EXPECT_TRUE(std::isnan(digamma(nan)));
  EXPECT_EQ(digamma(inf), inf);
}

TEST(ScalarFunctions, SoftplusLogisticAndSeriesLogGamma) {
  EXPECT_EQ(autodiff::softplus(0.0), std::log(2.0));
  // e^-800 underflows, so softplus returns its argument exactly at 800 and 0 at -800.
  EXPECT_EQ(autodiff::softplus(800.0), 800.0);
  EXPECT_EQ(autodiff::softplus(-800.0), 0.0);
  EXPECT_EQ(autodiff::logistic(-800.0), 0.0);
  EXPECT_EQ(autodiff::logistic(0.0), 0.5);
  EXPECT_NEAR(autodiff::lgamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(autodiff::lgamma(2.0), 0.0, 2e-15);
  EXPECT_NEAR(autodiff::lgamma(10.0), std::log(362880.0), 1e-12);
  EXPECT_NEAR(autodiff::lgamma(0.5), 0.5 * std::log(M_PI), 1e-9);
  // Poles of the gamma function give +inf here rather than NaN.
  EXPECT_EQ(autodiff::lgamma_or_inf(0.0), inf);
  EXPECT_EQ(autodiff::lgamma_or_inf(-2.0), inf);
}

TEST(ScalarFunctions, NegativeBinomialDerivativesAtZeroAndAgainstDifferences) {
  const double alpha = 2.5, eta = 0.8;
  const double mu = std::exp(eta);
  // At y = 0 the log mass is alpha ln(alpha / (alpha + mu)). With f = -mu / (alpha + mu), the eta
  // slope is -alpha mu / (alpha + mu) and the alpha slope is log1p(f) - f.
  const auto d0 = autodiff::negative_binomial_derivatives(0.0, eta, alpha);
  const double f = -mu / (alpha + mu);
  EXPECT_NEAR(d0.deta, -alpha * mu / (alpha + mu), 1e-14);
  EXPECT_NEAR(d0.dalpha, -(f - std::log1p(f)), 1e-14);
  for (double y : {0.0, 1.0, 3.0, 25.0, 400.0}) {
    for (double a : {0.3, 2.5, 40.0}) {
      const auto d = autodiff::negative_binomial_derivatives(y, eta, a);
      const double h = 1e-6;
      const double de = (negative_binomial::log_mass(y, eta + h, a) - negative_binomial::log_mass(y, eta - h, a)) / (2 * h);
      const double da = (negative_binomial::log_mass(y, eta, a + h) - negative_binomial::log_mass(y, eta, a - h)) / (2 * h);
      EXPECT_NEAR(d.deta, de, 1e-6 * std::max(1.0, std::fabs(de))) << y << " " << a;
      EXPECT_NEAR(d.dalpha, da, 1e-6 * std::max(1.0, std::fabs(da))) << y << " " << a;
    }
  }
  // A non-integer count gives zero derivatives.
  const auto bad = autodiff::negative_binomial_derivatives(1.5, eta, alpha);
  EXPECT_EQ(bad.deta, 0.0);
  EXPECT_EQ(bad.dalpha, 0.0);
}

TEST(ScalarFunctions, StudentTDerivativesAtTheCentre) {
  // Arguments are x, nu, mu, sigma. At x = mu the x slope is 0 and the sigma slope is -1 / sigma =
  // -0.5 for any nu.
  const auto d = autodiff::student_t_derivatives(1.0, 4.0, 1.0, 2.0);
  EXPECT_EQ(d.dx, 0.0);
  EXPECT_DOUBLE_EQ(d.dsigma, -1.0 / 2.0);
  // nu = 0 and sigma = -1 are outside the parameter space.
  EXPECT_EQ(autodiff::student_t_logp_scalar(0.0, 0.0, 0.0, 1.0), -inf);
  EXPECT_EQ(autodiff::student_t_logp_scalar(0.0, 1.0, 0.0, -1.0), -inf);
  // Cauchy at its centre: -ln(pi).
  EXPECT_NEAR(autodiff::student_t_logp_scalar(0.0, 1.0, 0.0, 1.0), -std::log(M_PI), 1e-9);
}

// Large products take the parallel multiply; the values must not depend on it.
TEST(ReverseSweep, LargeMatVecMatchesASmallLoop) {
  const std::uint64_t rows = 25000, cols = 4;
  std::vector<double> m(rows * cols);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& v : m) v = u(rng);
  Graph g;
  g.add_vector_params_with_transform("b", cols, ParamTransform::identity());
  g.store_named_matrix("X", m, rows, cols);
  const NodeId mv = g.add_node(op::MatVec{std::nullopt, 0, 0, cols});
  const NodeId sq = g.add_node(op::Elementwise{ElementwiseOp::Mul, mv, mv});
  g.add_term(op::Sum{sq});
  Evaluator ev = make(g);
  const std::vector<double> b = {0.5, -1.0, 0.25, 2.0};
  ev.compute(g, b);
  // A plain loop gives the reference: total = sum of eta^2, and gradient_c = sum of 2 eta X_rc.
  double total = 0.0;
  std::vector<double> grad(cols, 0.0);
  for (std::uint64_t r = 0; r < rows; ++r) {
    double eta = 0.0;
    for (std::uint64_t c = 0; c < cols; ++c) eta += m[r * cols + c] * b[c];
    total += eta * eta;
    for (std::uint64_t c = 0; c < cols; ++c) grad[c] += 2 * eta * m[r * cols + c];
  }
  EXPECT_NEAR(ev.log_density(), total, 1e-9 * total);
  // The gradient tolerance is relative to the total, since single coordinates may cancel toward 0.
  for (std::uint64_t c = 0; c < cols; ++c) EXPECT_NEAR(ev.gradient()[c], grad[c], 1e-9 * std::fabs(total));

  // Bit-identical whatever the number of workers that run the product.
  const std::vector<double> reference(ev.gradient().begin(), ev.gradient().end());
  const double reference_total = ev.log_density();
  // Pools of 1 and 3 workers must reproduce the process-wide pool's result bit for bit, not only
  // within tolerance.
  for (std::size_t workers : {1u, 3u}) {
    auto pool = zorvik_platform::parallel::ThreadPool::build(workers);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    (*pool)->install([&] { ev.compute(g, b); });
    EXPECT_EQ(ev.log_density(), reference_total);
    EXPECT_EQ(std::vector<double>(ev.gradient().begin(), ev.gradient().end()), reference);
  }
}

// ----- vectorised observation terms -----

// The summed Bernoulli-logit, Poisson-log and exponential terms are, bit for bit, the pointwise log densities
// added in observation order, over logits from far below to far above zero and over lengths that leave a
// partial vector at the end; each gradient coordinate (the mean reads one parameter per observation) is the
// term's derivative.
TEST(ObservationTerms, EqualThePointwiseDensitiesAndTheirDerivatives) {
  std::vector<double> etas = {0.0, -0.0, 1e-300, -1e-300, 0.5, -0.5, 3.0, -3.0, 20.0, -20.0, 36.8, -36.8,
                              40.0, -40.0, 300.0, -300.0, 700.0, -700.0, 745.5, -745.5, 800.0, -800.0};
  std::mt19937_64 rng(7);
  // A fixed seed adds 15 reproducible etas in [-12, 12).
  for (int i = 0; i < 15; ++i) etas.push_back(std::uniform_real_distribution<double>(-12.0, 12.0)(rng));
  struct Family {
    LikelihoodFamily family;
    // Poisson and exponential drop etas beyond 700, where exp approaches overflow; Bernoulli keeps
    // them all.
    double eta_limit;  // |eta| beyond which the family's term is not finite (left out)
    std::function<double(std::size_t)> y;
    std::function<long double(long double, long double)> slope;  // d term / d eta
  };
  const std::vector<Family> families = {
      {LikelihoodFamily::BernoulliLogit, 1e9, [](std::size_t i) { return static_cast<double>((i / 2) % 2); },
       [](long double y, long double e) { return y - 1.0L / (1.0L + std::exp(-e)); }},
      {LikelihoodFamily::PoissonLog, 700.0, [](std::size_t i) { return static_cast<double>((i * 7) % 23); },
       [](long double y, long double e) { return y - std::exp(e); }},
      {LikelihoodFamily::ExponentialLog, 700.0, [](std::size_t i) { return 0.25 * static_cast<double>(i % 9); },
       [](long double y, long double e) { return 1.0L - y * std::exp(e); }},
  };
  for (const Family& f : families) {
    std::vector<double> eta, y;
    for (double e : etas) {
      if (std::fabs(e) > f.eta_limit) continue;
      y.push_back(f.y(eta.size()));
      eta.push_back(e);
    }
    // The full list, a single observation, and six, taken from the front of the list.
    for (std::size_t n : {eta.size(), std::size_t{1}, std::size_t{6}}) {
      Graph g;
      // One identity coordinate per observation, read through an index-i Gather, so gradient
      // coordinate i is the derivative of term i alone.
      const std::uint64_t start = g.add_vector_params_with_transform("eta", n, ParamTransform::identity());
      std::vector<double> index(n);
      for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<double>(i);
      const NodeId idx = g.add_data("i", index);
      const NodeId mean = g.add_node(op::Gather{start, n, idx});
      g.add_named_obs_data("y", std::vector<double>(y.begin(), y.begin() + n), "lik");
      g.add_term(op::ObsLogp{f.family, mean, std::nullopt, 0});
      Evaluator ev = make(g);
      const std::vector<double> x(eta.begin(), eta.begin() + n);
      ev.compute(g, x);
      double want = 0.0;
      // Summed in observation order; the dereference expects every kept term to have a value.
      for (std::size_t i = 0; i < n; ++i) want += *observation::log_density(f.family, std::nullopt, y[i], x[i]);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(ev.log_density()), std::bit_cast<std::uint64_t>(-0.0 + want))
          << "family " << static_cast<int>(f.family) << ", n = " << n << ": " << ev.log_density() << " vs " << want;
      for (std::size_t i = 0; i < n; ++i) {
        // The reference slope is formed in long double, so the 4e-16 relative tolerance measures
        // the evaluator's own rounding.
        const long double exact = f.slope(y[i], x[i]);
        const double tolerance = 4e-16 * std::max(1.0, static_cast<double>(std::fabs(exact)));
        EXPECT_NEAR(ev.gradient()[i], static_cast<double>(exact), tolerance)
            << "family " << static_cast<int>(f.family) << ", y = " << y[i] << ", eta = " << x[i];
      }
    }
  }
}

// ----- evaluator reuse -----

// One evaluator moved from point to point gives every bit a fresh evaluator gives at the last point. The
// reverse sweep does not clear the vector adjoints beforehand (each slice's first writer stores into it), so
// this is where stale adjoints would show: among others in the last graph, whose first writers meet a zero
// adjoint at some points (a step skipped whole, and single elements skipped).
TEST(ReverseSweep, ReusedEvaluatorMatchesAFreshOneAtEveryPoint) {
  std::vector<GradientCase> cases = gradient_cases();
  cases.push_back({"zero_adjoints_at_some_points", [] {
                     Graph g;
                     const NodeId p = g.add_param_with_transform("p", ParamTransform::identity());
                     const std::uint64_t v = g.add_vector_params_with_transform("v", 3, ParamTransform::identity());
                     const std::uint64_t q = g.add_vector_params_with_transform("q", 3, ParamTransform::identity());
                     const NodeId idx = g.add_data("i", {0, 1, 2});
                     const NodeId w = g.add_data("w", {0.5, -1.5, 2.0});
                     // v1's last consumer, a Sum skipped when p = 0, writes its adjoint first.
                     const NodeId v1 = g.add_node(op::Gather{v, 3, idx});
                     g.add_term(op::Sum{g.add_node(op::Elementwise{ElementwiseOp::Mul, v1, w})});
                     const NodeId s = g.add_node(op::Sum{v1});
                     g.add_term(op::Mul{s, p});
                     // v2's last consumer, v2 * v2, skips element k when q_k = 0.
                     const NodeId v2 = g.add_node(op::Gather{v, 3, idx});
                     g.add_term(op::Sum{g.add_node(op::Elementwise{ElementwiseOp::Mul, v2, w})});
                     const NodeId sq = g.add_node(op::Elementwise{ElementwiseOp::Mul, v2, v2});
                     const NodeId qs = g.add_node(op::Gather{q, 3, idx});
                     g.add_term(op::Sum{g.add_node(op::Elementwise{ElementwiseOp::Mul, sq, qs})});
                     return g;
                   }});
  for (const GradientCase& c : cases) {
    const Graph g = c.build();
    Evaluator reused = make(g);
    std::vector<std::vector<double>> points;
    for (int k = 0; k < 2; ++k) {
      std::vector<double> x(g.dim), zeros(g.dim);
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Points from (i * 5 + 2k + 1) mod 13; k = 0 and k = 1 give different points from the same
        // rule.
        x[i] = c.low + (c.high - c.low) * static_cast<double>((i * 5 + 2 * k + 1) % 13) / 13.0;
        // Every other coordinate at 0 (the log-scale ones at 0 stay positive after the transform).
        zeros[i] = i % 2 == 0 ? 0.0 : x[i];
      }
      points.push_back(x);
      // In the added graph p is coordinate 0, v is 1..3 and q is 4..6. Zeroing even coordinates
      // sets p, q_0 and q_2 to 0, so the Sum is skipped and elements 0 and 2 of v2 * v2 are
      // skipped.
      points.push_back(zeros);
    }
    // The reused evaluator alternates between full and zeroed points, so any adjoint left from the
    // previous point would change its digest against the fresh one.
    for (std::size_t k = 0; k < points.size(); ++k) {
      reused.compute(g, points[k]);
      Evaluator fresh = make(g);
      fresh.compute(g, points[k]);
      EXPECT_EQ(evaluation_digest(reused), evaluation_digest(fresh)) << c.what << " at point " << k;
    }
  }
}

}  // namespace
