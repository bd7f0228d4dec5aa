// Graph builders, transforms and the queries and copies of a finished graph.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace {

using namespace zorvik_core;
using namespace zorvik_core::graph;

// A vector parameter adds coordinates, names, transforms and a span, but no graph node.
TEST(GraphBuilders, VectorParamsTakeARunOfCoordinatesWithoutNodes) {
  Graph g;
  g.add_param_with_transform("a", ParamTransform::identity());
  g.add_param_with_transform("s", ParamTransform::log());
  const auto nodes_before = g.nodes.size();
  // The return is the first coordinate of the run: a and s take 0 and 1, so b covers 2 to 4.
  EXPECT_EQ(g.add_vector_params_with_transform("b", 3, ParamTransform::log()), 2u);
  EXPECT_EQ(g.nodes.size(), nodes_before);
  EXPECT_EQ(g.dim, 5u);
  // Element names are the base name with an [i] suffix.
  EXPECT_EQ(g.param_names, (std::vector<std::string>{"a", "s", "b[0]", "b[1]", "b[2]"}));
  ASSERT_EQ(g.transforms.size(), 5u);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(g.transforms[i], ParamTransform::log());
  // There is one {start, len} span per add call, in call order, whether the parameter is scalar or
  // vector.
  EXPECT_EQ(g.param_spans, (std::vector<ParamSpan>{{0, 1}, {1, 1}, {2, 3}}));

  // A vector parameter of length 0 gets an empty span and no names.
  EXPECT_EQ(g.add_vector_params_with_transform("e", 0, ParamTransform::identity()), 5u);
  // The empty run starts at the current dim, 5, and leaves dim and names unchanged.
  EXPECT_EQ(g.param_spans.back(), (ParamSpan{5, 0}));
  EXPECT_EQ(g.param_names.size(), 5u);
}

TEST(GraphBuilders, NamesDataSlotsAndTerms) {
  Graph g;
  const NodeId first = g.add_node(op::Const{1.0}, "c");
  const NodeId second = g.add_node(op::Const{2.0}, "c");
  // A repeated name maps to the latest node, while the earlier node keeps its own name field.
  EXPECT_EQ(g.node_names.at("c"), second);
  EXPECT_EQ(g.nodes[first].name, "c");
  EXPECT_EQ(g.nodes[second].id, second);

  // add_data fills slot 0 and adds a named Data node. store_named_data_vec only stores into slot 1
  // and returns that index, so no node or name entry appears.
  const NodeId data_node = g.add_data("x", {1, 2});
  EXPECT_EQ(g.store_named_data_vec("w", {3}), 1u);
  EXPECT_EQ(std::get<op::Data>(g.nodes[data_node].op).slot, 0u);
  EXPECT_EQ(g.node_names.at("x"), data_node);
  EXPECT_EQ(g.node_names.count("w"), 0u);
  EXPECT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.schema.vectors[1].key, "w");
  // Stored vectors default to dimension "obs".
  EXPECT_EQ(g.schema.vectors[1].dim, "obs");

  // The return is the matrix slot index, and the schema records the last argument, 3, as n_cols.
  EXPECT_EQ(g.store_named_matrix("X", {1, 2, 3, 4, 5, 6}, 2, 3), 0u);
  EXPECT_EQ(g.schema.matrices[0].kind, data::SlotKind(data::SlotKind::Matrix{3}));
  EXPECT_EQ(g.schema.matrices[0].dim, "obs");
  // The return is the observation slot, and the likelihood name is kept in the schema kind.
  EXPECT_EQ(g.add_named_obs_data("y", {0, 1}, "y_lik"), 0u);
  EXPECT_EQ(g.schema.observations[0].kind, data::SlotKind(data::SlotKind::Observation{"y_lik"}));

  // Every term builder appends exactly one unnamed node and one term entry.
  const auto nodes = g.nodes.size();
  g.obs_logp_bernoulli_logit(data_node, 0);
  g.vector_normal_logp(0, 0, 0.0, 1.0);
  g.positive_support(first);
  EXPECT_EQ(g.nodes.size(), nodes + 3);
  // Term ids are appended in call order, one per builder.
  EXPECT_EQ(g.logp_terms, (std::vector<NodeId>{nodes, nodes + 1, nodes + 2}));
  EXPECT_FALSE(g.nodes.back().name.has_value());
  const auto& obs = std::get<op::ObsLogp>(g.nodes[nodes].op);
  EXPECT_EQ(obs.family, LikelihoodFamily::BernoulliLogit);
  EXPECT_FALSE(obs.scale.has_value());
}

TEST(GraphBuilders, ObservationBuildersCarryFamilyAndScale) {
  Graph g;
  const NodeId m = g.add_node(op::Const{0.0});
  const NodeId s = g.add_node(op::Const{1.0});
  // Each call is given a slot equal to its position, and the nodes land at index 2 onward after m
  // and s.
  g.normal_obs_logp(m, s, 0);
  g.obs_logp_lognormal(m, s, 1);
  g.obs_logp_negative_binomial_log(m, s, 2);
  g.obs_logp_poisson_log(m, 3);
  g.obs_logp_exponential_log(m, 4);
  // Families with a second parameter store it as scale, while PoissonLog and ExponentialLog leave
  // it empty.
  const std::vector<std::pair<LikelihoodFamily, bool>> expected = {
      {LikelihoodFamily::Normal, true},
      {LikelihoodFamily::LogNormal, true},
      {LikelihoodFamily::NegativeBinomialLog, true},
      {LikelihoodFamily::PoissonLog, false},
      {LikelihoodFamily::ExponentialLog, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& o = std::get<op::ObsLogp>(g.nodes[2 + i].op);
    EXPECT_EQ(o.family, expected[i].first);
    EXPECT_EQ(o.scale.has_value(), expected[i].second);
    EXPECT_EQ(o.slot, i);
  }
}

TEST(ElementwiseOpNames, RoundTripInCodeOrderAndAreCaseSensitive) {
  const char* names[] = {"Add", "Sub", "Mul", "Div", "Pow", "Neg", "Exp",
                         "Log", "Sigmoid", "Sqrt", "Tanh", "Softplus", "Sin", "Cos"};
  // Codes 0 to 13 follow the order of names, and only codes 0 to 4 (Add to Pow) are binary.
  for (std::uint8_t code = 0; code < 14; ++code) {
    const auto op = elementwise_op_from_code(code);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(elementwise_op_name(*op), names[code]);
    EXPECT_EQ(elementwise_op_from_name(names[code]), op);
    EXPECT_EQ(elementwise_op_is_binary(*op), code <= 4);
  }
  // 14 is one past the last code, and name lookup is case sensitive.
  EXPECT_FALSE(elementwise_op_from_code(14).has_value());
  EXPECT_FALSE(elementwise_op_from_name("add").has_value());
}

TEST(ParamTransformApply, MapsEachKindAndKeepsPrecisionNearIntervalBounds) {
  // identity returns its input, log applies exp, logit applies the logistic, and interval gives lo
  // + (hi - lo) * logistic, so interval(2, 5) at 0 is 2 + 3*0.5 = 3.5.
  EXPECT_EQ(ParamTransform::identity().apply(-2.5), -2.5);
  EXPECT_EQ(ParamTransform::log().apply(1.0), std::exp(1.0));
  EXPECT_EQ(ParamTransform::logit().apply(0.0), 0.5);
  EXPECT_EQ(ParamTransform::interval(2, 5).apply(0.0), 3.5);
  // Where the logistic is subnormal the width is scaled by two half-exponentials.
  const double tail = (1.0 * std::exp(-360.0)) * std::exp(-360.0);
  EXPECT_EQ(ParamTransform::interval(0, 1).apply(-720.0), tail);
  EXPECT_EQ(ParamTransform::interval(0, 1).apply(720.0), 1.0 - tail);
  // The nearer bound is used: values close to the upper bound are exact differences from it.
  EXPECT_EQ(ParamTransform::interval(-1, 1).apply(40.0), 1.0 - 2.0 * (std::exp(-40.0) / (std::exp(-40.0) + 1.0)));
  EXPECT_TRUE(std::isnan(ParamTransform::interval(0, 1).apply(std::nan(""))));
}

// Runs read_elementwise_op as a whole-document read and returns "ok" or the full message, position
// included.
std::string read_op(std::string_view text, ElementwiseOp& op) {
  const auto s = zorvik_platform::json::read_document(
      text, 127, [&](zorvik_platform::json::Reader& r) { return read_elementwise_op(r, op); });
  return s ? std::string("ok") : s.error().message();
}

TEST(ElementwiseOpJson, WritesTheNameAndReadsStringOrNullObject) {
  for (std::uint8_t code = 0; code < 14; ++code) {
    const ElementwiseOp op = *elementwise_op_from_code(code);
    zorvik_platform::json::Writer w;
    write_elementwise_op(w, op);
    std::string quoted(1, '"');
    quoted.append(elementwise_op_name(op));
    quoted.push_back('"');
    EXPECT_EQ(w.text(), quoted);
    ElementwiseOp back = ElementwiseOp::Cos;
    ASSERT_EQ(read_op(w.text(), back), "ok");
    EXPECT_EQ(back, op);
  }
  ElementwiseOp op = ElementwiseOp::Cos;
  // A one-key object with a null value is also accepted, with whitespace around it.
  EXPECT_EQ(read_op(R"({"Add":null})", op), "ok");
  EXPECT_EQ(op, ElementwiseOp::Add);
  EXPECT_EQ(read_op(R"( { "Tanh" : null } )", op), "ok");
  EXPECT_EQ(op, ElementwiseOp::Tanh);
  const std::string unknown = read_op(R"("add")", op);
  // rfind(..., 0) == 0 checks a prefix: all 14 names in code order, followed by the position.
  EXPECT_EQ(unknown.rfind("unknown variant `add`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Pow`, `Neg`, `Exp`, "
                          "`Log`, `Sigmoid`, `Sqrt`, `Tanh`, `Softplus`, `Sin`, `Cos` at line 1 column",
                          0),
            0u)
      << unknown;
  // Refused: a number, a non-null payload, and an object with two keys.
  EXPECT_NE(read_op("3", op), "ok");
  EXPECT_NE(read_op(R"({"Add":1})", op), "ok");
  EXPECT_NE(read_op(R"({"Add":null,"Sub":null})", op), "ok");
}

// A graph with two data vectors, one observation and an output; used by the query tests.
Graph small_model() {
  // b is coordinate 0, x is vector slot 0 with a node, w is slot 1 without a node, y is
  // observation slot 0, and mu = b * x.
  Graph g;
  const NodeId b = g.add_param_with_transform("b", ParamTransform::identity());
  const NodeId x = g.add_data("x", {1, 2, 3});
  g.store_named_data_vec("w", {4, 5, 6});
  const std::uint64_t y = g.add_named_obs_data("y", {0.5, 1.0, 1.5}, "lik");
  const NodeId mu = g.add_node(op::Elementwise{ElementwiseOp::Mul, b, x});
  const NodeId sigma = g.add_node(op::Const{1.0});
  g.normal_obs_logp(mu, sigma, y);
  g.outputs.emplace_back("mu", mu);
  return g;
}

TEST(GraphQueries, StructureOnlyDropsPayloadsAndKeepsTheSchema) {
  const Graph g = small_model();
  // structure_only keeps nodes, terms, dim and schema but empties stored vectors and observations.
  const Graph s = g.structure_only();
  EXPECT_TRUE(s.vectors.empty());
  EXPECT_TRUE(s.observations.empty());
  EXPECT_EQ(s.schema, g.schema);
  EXPECT_EQ(s.schema.vectors.size(), 2u);
  EXPECT_EQ(s.nodes.size(), g.nodes.size());
  EXPECT_EQ(s.logp_terms, g.logp_terms);
  EXPECT_EQ(s.dim, g.dim);
  const auto heads = s.observation_heads();
  ASSERT_EQ(heads.size(), 1u);
  // Head length comes from stored observations, so it is 0 here and 3 in the original.
  EXPECT_EQ(heads[0].len, 0u);
  EXPECT_EQ(g.observation_heads()[0].len, 3u);
}

TEST(GraphQueries, WithBindingThenValidateShapesAcceptsOtherLengths) {
  const Graph g = small_model();
  data::DataInputs inputs;
  // Inputs are keyed by schema key, and all are length 5 instead of the stored 3.
  inputs.vectors["x"] = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 3, 4, 5});
  inputs.vectors["w"] = std::make_shared<const std::vector<double>>(std::vector<double>{1, 1, 1, 1, 1});
  inputs.vectors["y"] = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 3, 4, 5});
  auto binding = data::DataBinding::bind(g.schema, std::move(inputs), "1", true, true);
  ASSERT_TRUE(binding.has_value()) << binding.error().message();
  // with_binding refills the payload from the binding, and validate_shapes then returns the common
  // length, 5.
  const Graph h = g.structure_only().with_binding(*binding);
  ASSERT_EQ(h.vectors.size(), 2u);
  EXPECT_EQ(h.vectors[0], (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(h.observations[0].size(), 5u);
  const auto n = h.validate_shapes();
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 5u);
}

TEST(GraphQueries, ObservationHeadsFollowNodeOrderAndNameFallbacks) {
  Graph g;
  const NodeId x = g.add_data("x", {1, 2});
  g.add_named_obs_data("y0", {1, 2}, "first");
  g.add_named_obs_data("y1", {0, 1}, "second");
  // Heads take their dimension from the schema, so changing it here shows up in heads[0].
  g.schema.observations[1].dim = "time";
  const NodeId s = g.add_node(op::Const{1.0});
  // The slot-1 term is built first, so heads follow node order rather than slot order.
  g.obs_logp_bernoulli_logit(x, 1);
  g.normal_obs_logp(x, s, 0);
  // A term on a slot the schema lacks falls back to the node's name and the dimension "obs".
  g.add_term(op::ObsLogp{LikelihoodFamily::PoissonLog, x, std::nullopt, 7});
  g.nodes.back().name = "orphan";
  const auto heads = g.observation_heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].slot, 1u);
  EXPECT_EQ(heads[0].likelihood, "second");
  EXPECT_EQ(heads[0].dimension, "time");
  EXPECT_EQ(heads[0].family, LikelihoodFamily::BernoulliLogit);
  EXPECT_FALSE(heads[0].scale.has_value());
  EXPECT_EQ(heads[1].slot, 0u);
  EXPECT_EQ(heads[1].likelihood, "first");
  EXPECT_EQ(heads[1].scale, s);
  EXPECT_EQ(heads[1].len, 2u);
  // Slot 7 is absent from the schema, so the head uses the node name, dimension "obs" and length
  // 0.
  EXPECT_EQ(heads[2].likelihood, "orphan");
  EXPECT_EQ(heads[2].dimension, "obs");
  EXPECT_EQ(heads[2].len, 0u);

  EXPECT_TRUE(Graph().observation_heads().empty());
}

TEST(GraphQueries, ReachableParamFindsTheSmallestCoordinate) {
  Graph g;
  // v takes coordinates 0 to 7, so every Param index used below is valid.
  g.add_vector_params_with_transform("v", 8, ParamTransform::identity());
  const NodeId c = g.add_node(op::Const{1.0});
  const NodeId p3 = g.add_node(op::Param{3});
  const NodeId p1 = g.add_node(op::Param{1});
  const NodeId sum = g.add_node(op::Add{p3, p1});
  const NodeId p7 = g.add_node(op::Param{7});
  const NodeId sig = g.add_node(op::Sigmoid{p7});
  const NodeId value = g.add_node(op::Const{1.0});
  const NodeId bern = g.add_node(op::BernoulliLogp{value, sig});
  const NodeId idx = g.add_data("g", {0, 0});
  // A Gather whose second field is 0 reaches no parameter, while the {5, 2} Gather reports 5.
  const NodeId gather0 = g.add_node(op::Gather{2, 0, idx});
  const NodeId gather = g.add_node(op::Gather{5, 2, idx});
  const NodeId both = g.add_node(op::Elementwise{ElementwiseOp::Add, gather, sum});
  const NodeId beta = g.add_node(op::BetaLogp{6, 1, 1.0, 1.0});
  const NodeId empty_beta = g.add_node(op::BetaLogp{0, 0, 1.0, 1.0});

  EXPECT_EQ(g.reachable_param(c), std::nullopt);
  // Both Params 3 and 1 are reachable, and the smaller, 1, wins regardless of operand order.
  EXPECT_EQ(g.reachable_param(sum), 1u);
  EXPECT_EQ(g.reachable_param(bern), 7u);
  EXPECT_EQ(g.reachable_param(gather0), std::nullopt);
  EXPECT_EQ(g.reachable_param(gather), 5u);
  // gather reaches 5 and sum reaches 1, so the minimum over both operands is 1.
  EXPECT_EQ(g.reachable_param(both), 1u);
  EXPECT_EQ(g.reachable_param(beta), 6u);
  // As with Gather, a zero second field reports nothing.
  EXPECT_EQ(g.reachable_param(empty_beta), std::nullopt);
  // An id past the end gives nullopt rather than failing.
  EXPECT_EQ(g.reachable_param(1000), std::nullopt);
}

TEST(GraphQueries, ValidateShapesReportsNodeRulesAndBindingErrorsFirst) {
  Graph g = small_model();
  ASSERT_TRUE(g.validate_shapes().has_value());

  Graph dup = small_model();
  // Node id 0 exists, so only the repeated name "mu" is refused.
  dup.outputs.emplace_back("mu", 0);
  ASSERT_FALSE(dup.validate_shapes().has_value());
  EXPECT_EQ(dup.validate_shapes().error().message, "output name 'mu' must be unique");

  // Stored data that fails the binding's checks is reported before any node rule.
  Graph bad = small_model();
  bad.outputs.emplace_back("mu", 0);
  // w now has length 2 while x and y have 3. The binding check reports this before the duplicate
  // output, naming 'obs' as the source of the expected 3.
  bad.vectors[1] = {1, 2};
  const auto r = bad.validate_shapes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "'w' has length 2, expected 3 (from 'obs')");
}

}  // namespace
