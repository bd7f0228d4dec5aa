// Structure templates: placeholder data under which a specification compiles without its own data.
#include <gtest/gtest.h>

#include "core/model/templates.hpp"
#include "model/model_test_support.hpp"

namespace {

using namespace model_test;
namespace compile = zorvik_core::model::compile;
using zorvik_core::model::validate::template_data_for_spec;

// The spec has scalar a plus vectors g (3) and w (4), so the compiled graph has 1 + 3 + 4 = 8
// parameters. The data keys x, group and z each get a one-element 0.0 vector. The key y is
// observed by PoissonLog and gets 1.0. Matrix X gets one row of ones whose width, 4, is the
// declared length of w.
TEST(ModelTemplates, PlaceholdersForEveryMissingKey) {
  ModelSpec s;
  s.priors = {normal("a", C(0), C(1)), vector_normal("g", 3, 0, 1), vector_normal("w", 4, 0, 1)};
  s.likelihoods = {
      likelihood(LikelihoodFamily::PoissonLog, "counts",
                 add(add(ptd("a", "x"), MuExpr::gather("g", "group")), MuExpr::mat_vec("w", "X")), std::nullopt, "y")};
  s.deterministics = {{"d", MuExpr::unary(ElementwiseOp::Exp, data("z"))}};
  auto t = template_data_for_spec(s);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->first, (NamedVectors{{"x", {0.0}}, {"group", {0.0}}, {"z", {0.0}}, {"y", {1.0}}}));
  // The placeholder matrix is 1 row by 4 columns, and its column count is taken from the vector
  // prior multiplied by X.
  EXPECT_EQ(t->second, (NamedMatrices{{"X", NamedMatrix{{1, 1, 1, 1}, 1, 4}}}));
  // Compiling with the placeholders is the real check here: the template data must be accepted by
  // the same compiler that checks real data.
  auto def = compile::compile(s, t->first, t->second);
  ASSERT_TRUE(def.has_value()) << def.error().message();
  EXPECT_EQ(def->graph.param_names.size(), 8u);
}

// When the spec carries its own vectors and matrices, the template returns them exactly as given.
// Here w is a scalar prior while X has 3 columns, and the carried X is still returned unchanged.
TEST(ModelTemplates, CarriedDataWins) {
  ModelSpec s;
  s.priors = {normal("a", C(0), C(1)), normal("w", C(0), C(1))};
  s.likelihoods = {likelihood(LikelihoodFamily::Normal, "y", add(ptd("a", "x"), MuExpr::mat_vec("w", "X")),
                              SigmaSpec::constant(1), "yobs")};
  s.vectors = {{"x", {1, 2}}, {"yobs", {3, 4}}};
  s.matrices = {{"X", NamedMatrix{{1, 2, 3, 4, 5, 6}, 2, 3}}};
  auto t = template_data_for_spec(s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->first, s.vectors);
  EXPECT_EQ(t->second, s.matrices);
}

// The key k is read as data by the first likelihood and observed by the Normal second one, and it
// gets 0.0. The key y is observed by the PoissonLog first one and read as data by the second, and
// it gets 1.0. The compile at the end shows that both assignments are accepted.
TEST(ModelTemplates, ExpressionPlaceholderComesBeforeTheObservedOne) {
  ModelSpec s;
  s.priors = {normal("a", C(0), C(1))};
  s.likelihoods = {
      likelihood(LikelihoodFamily::PoissonLog, "first", ptd("a", "k"), std::nullopt, "y"),
      likelihood(LikelihoodFamily::Normal, "second", ptd("a", "y"), SigmaSpec::constant(1), "k"),
  };
  auto t = template_data_for_spec(s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->first.at("k"), std::vector<double>{0.0});
  EXPECT_EQ(t->first.at("y"), std::vector<double>{1.0});
  EXPECT_TRUE(compile::compile(s, t->first, t->second).has_value());
}

// A key read as data and observed by a strictly positive family: 0.0 would make the template fail where real
// data compiles, so both uses get a value they accept.
TEST(ModelTemplates, StrictlyPositiveObservationReadAsDataGetsAValueBothUsesAccept) {
  ModelSpec s;
  s.priors = {normal("a", C(0), C(1))};
  // The same key y is both the data multiplied by a and the LogNormal observation.
  s.likelihoods = {likelihood(LikelihoodFamily::LogNormal, "y", ptd("a", "y"), SigmaSpec::constant(1), "y")};
  auto t = template_data_for_spec(s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->first.at("y"), std::vector<double>{1.0});
  auto def = compile::compile(s, t->first, t->second);
  EXPECT_TRUE(def.has_value()) << def.error().message();
}

// The prior is a scalar, so the multiply by X gives no column count, and no placeholder X can be
// shaped.
TEST(ModelTemplates, Failures) {
  ModelSpec s;
  s.priors = {normal("beta", C(0), C(1))};
  s.deterministics = {{"d", MuExpr::sum(MuExpr::mat_vec("beta", "X"))}};
  auto t = template_data_for_spec(s);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, ModelError::Kind::Invalid);
  EXPECT_EQ(t.error().message(),
            "cannot compile matrix 'X' without bound data: declare 'beta' with vector_normal_prior so its column "
            "count is structural");

  // A declared length beyond the coordinate limit is refused before the placeholder is allocated.
  s.priors = {vector_normal("beta", 1ull << 50, 0, 1)};
  // The placeholder would be 1 row by 2^50 columns, which is 1125899906842624 values, so it is
  // refused against the 25000000 limit.
  t = template_data_for_spec(s);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "placeholder matrix 'X' would hold 1125899906842624 values, above the safety limit of 25000000; reduce "
            "the length of 'beta'");
}

}  // namespace
