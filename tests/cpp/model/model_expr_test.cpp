// Expression trees: the scalar rule, deep copies, parameter-name collection, and trees far deeper than any
// native stack walked by every operation.
#include <gtest/gtest.h>

#include <cmath>

#include "core/model/spec_json.hpp"
#include "core/model/templates.hpp"
#include "model/model_test_support.hpp"

namespace {

using namespace model_test;
namespace compile = zorvik_core::model::compile;

TEST(ModelExpr, ScalarRuleLooksAtShapeOnly) {
  const struct {
    MuExpr e;
    bool scalar;
  } cases[] = {
      {add(constant(1.0), MuExpr::sum(data("x"))), true},
      {add(constant(1.0), data("x")), false},
      {MuExpr::unary(ElementwiseOp::Exp, param("mu")), true},
      {ptd("beta", "x"), false},
      {MuExpr::gather("a", "g"), false},
      {MuExpr::mat_vec("w", "X"), false},
      {MuExpr::sum(MuExpr::mat_vec("w", "X")), true},
      {param("a_vector_parameter"), true},
      {MuExpr::binary(ElementwiseOp::Mul, param("a"), data("x")), false},
      {MuExpr::binary(ElementwiseOp::Mul, param("a"), constant(2)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.is_scalar(), c.scalar);
}

TEST(ModelExpr, CollectParamNamesDepthFirstLeftFirstRepeatsKept) {
  std::vector<std::string> names{"pre"};
  collect_expr_param_names(add(ptd("beta", "x"), add(param("alpha"), ptd("beta", "z"))), names);
  EXPECT_EQ(names, (std::vector<std::string>{"pre", "beta", "alpha", "beta"}));
  names.clear();
  collect_expr_param_names(constant(1.0), names);
  collect_expr_param_names(data("x"), names);
  EXPECT_TRUE(names.empty());
  collect_expr_param_names(MuExpr::sum(MuExpr::mat_vec("beta", "X")), names);
  collect_expr_param_names(MuExpr::binary(ElementwiseOp::Div, MuExpr::gather("g", "k"), param("s")), names);
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "g", "s"}));
}

TEST(ModelExpr, CopiesShareNothingWithTheirSource) {
  auto source = std::make_unique<MuExpr>(
      MuExpr::binary(ElementwiseOp::Pow, add(ptd("b", "x"), constant(2.5)), MuExpr::unary(ElementwiseOp::Neg, param("c"))));
  const MuExpr expected = *source;
  MuExpr copy = *source;
  EXPECT_EQ(copy, expected);
  // Changing the source, then dropping it, leaves the copy as it was.
  *source->left_mut() = param("changed");
  EXPECT_NE(*source, expected);
  source.reset();
  EXPECT_EQ(copy, expected);
  // Assigning a sub-tree of a tree to the tree itself.
  copy = *copy.right();
  EXPECT_EQ(copy, MuExpr::unary(ElementwiseOp::Neg, param("c")));
  MuExpr moved = expected;
  moved = std::move(*moved.left_mut());
  EXPECT_EQ(moved, add(ptd("b", "x"), constant(2.5)));
}

// A tree whose operands were moved away stays a well-formed tree (the default Const 0.0): keeping its kind
// without its operands would leave a Unary, Sum, Binary or Add that every walk reads through a null operand.
TEST(ModelExpr, MovedFromTreesAreWellFormedLeaves) {
  for (MuExpr (*make)() : {+[] { return MuExpr::unary(ElementwiseOp::Exp, data("x")); },
                           +[] { return MuExpr::sum(data("x")); },
                           +[] { return MuExpr::binary(ElementwiseOp::Mul, data("x"), param("a")); },
                           +[] { return add(data("x"), param("a")); }}) {
    MuExpr constructed_from = make();
    MuExpr taken(std::move(constructed_from));
    MuExpr assigned_from = make();
    MuExpr target = constant(1.0);
    target = std::move(assigned_from);
    EXPECT_EQ(taken, make());
    EXPECT_EQ(target, make());
    for (const MuExpr* left : {&constructed_from, &assigned_from}) {
      EXPECT_EQ(*left, constant(0.0));
      EXPECT_TRUE(left->is_scalar());
      EXPECT_EQ(left->node_count(), 1u);
      ModelSpec s;
      s.potentials = {{"p", *left}};
      EXPECT_EQ(compile_message(s), "ok");
    }
  }
}

TEST(ModelExpr, EqualityDistinguishesKindsOpsAndConstantBits) {
  EXPECT_NE(ptd("b", "x"), MuExpr::gather("b", "x"));
  EXPECT_NE(MuExpr::unary(ElementwiseOp::Exp, param("a")), MuExpr::unary(ElementwiseOp::Log, param("a")));
  EXPECT_NE(constant(0.0), constant(-0.0));
  EXPECT_EQ(constant(NAN), constant(NAN));
}

// A chain of a million Add nodes: every operation walks it without native recursion (this test also runs
// under the sanitizers, whose larger frames would overflow the stack of any recursive walk long before).
TEST(ModelExpr, MillionDeepTreesAreCopiedWalkedWrittenAndDestroyed) {
  constexpr std::uint64_t depth = 1'000'000;
  MuExpr chain = deep_chain(depth);
  EXPECT_EQ(chain.depth(), depth + 1);
  EXPECT_EQ(chain.node_count(), 2 * depth + 1);
  EXPECT_TRUE(chain.is_scalar());
  MuExpr copy = chain;
  EXPECT_EQ(copy, chain);
  std::vector<std::string> names;
  collect_expr_param_names(chain, names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(compile::try_extract_linear(chain).has_value());

  // The JSON writer refuses the tree instead of producing a text its reader refuses.
  ModelSpec s;
  s.potentials = {{"chain", std::move(copy)}};
  auto text = model_spec_to_json(s);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, ModelError::Kind::Invalid);
  EXPECT_EQ(text.error().message(),
            "cannot write the model specification as JSON: it nests 2000004 levels of arrays and objects, above the "
            "reader's limit of 127");
}

// Compiling and templating deep trees: each graph node costs far more memory than a tree node, so these use a
// depth that is still far beyond what a recursive walk survives.
TEST(ModelExpr, DeepTreesCompileAndTemplate) {
  constexpr std::uint64_t depth = 200'000;
  // A chain of linear terms under one Sum is one linear predictor, its columns in left-to-right order.
  const std::string keys[] = {"x0", "x1", "x2"};
  MuExpr linear = ptd("b", "x0");
  for (std::uint64_t i = 1; i < depth; ++i) linear = add(std::move(linear), ptd("b", keys[i % 3]));
  auto form = compile::try_extract_linear(linear);
  ASSERT_TRUE(form.has_value());
  ASSERT_EQ(form->terms.size(), depth);
  EXPECT_EQ(form->terms[4].key, "x1");

  ModelSpec s;
  s.priors = {normal("b", C(0), C(1))};
  s.potentials = {{"chain", deep_chain(depth, param("b"))}};
  s.deterministics = {{"total", MuExpr::sum(std::move(linear))},
                      {"deep_unary", [&] {
                         MuExpr e = data("x2");
                         for (std::uint64_t i = 0; i < depth; ++i) e = MuExpr::unary(ElementwiseOp::Tanh, std::move(e));
                         return e;
                       }()}};
  auto templ = zorvik_core::model::validate::template_data_for_spec(s);
  ASSERT_TRUE(templ.has_value());
  EXPECT_EQ(templ->first.size(), 3u);
  auto def = compile::compile(s, templ->first, templ->second);
  ASSERT_TRUE(def.has_value()) << def.error().message();
  const auto& g = def->graph;
  const auto& total = std::get<zorvik_core::graph::op::Sum>(g.nodes[g.outputs[0].second].op);
  EXPECT_EQ(std::get<zorvik_core::graph::op::LinearPredictor>(g.nodes[total.operand].op).columns.size(), depth);
  EXPECT_EQ(zorvik_core::graph::op_code(g.nodes[g.outputs[1].second].op), zorvik_core::graph::OpCode::Elementwise);
}

}  // namespace
