// Compilation: the layout of worked examples, the node forms of expressions, the order and texts of failures,
// and log densities of compiled models against independent closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>

#include "core/graph/autodiff.hpp"
#include "model/model_test_support.hpp"

namespace {

using namespace model_test;
using zorvik_core::graph::Graph;
using zorvik_core::graph::OpCode;
using zorvik_core::graph::ParamTransform;
namespace op = zorvik_core::graph::op;
namespace compile = zorvik_core::model::compile;

// Compiles a spec against its own vectors and matrices. A failure is recorded as a non-fatal
// expectation and an empty definition is returned, so the caller's own checks then fail rather
// than the test aborting here.
CompiledDefinition compiled(const ModelSpec& spec) {
  auto r = compile::compile(spec, spec.vectors, spec.matrices);
  // The ternary reads error() only when r holds no value.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : CompiledDefinition{};
}

// Collects the op code of each log-density term in graph order, so a test can compare the whole
// sequence of terms at once.
std::vector<OpCode> term_codes(const Graph& g) {
  std::vector<OpCode> codes;
  for (auto id : g.logp_terms) codes.push_back(zorvik_core::graph::op_code(g.nodes[id].op));
  return codes;
}

// Three priors in which theta's location and scale are the parameters mu and tau. There is one
// Normal likelihood with mean theta and fixed sigma 1 over three observed values.
ModelSpec eight_schools() {
  ModelSpec s;
  s.priors = {normal("mu", C(0), C(5)), half_normal("tau", C(1)), normal("theta", P("mu"), P("tau"))};
  s.likelihoods.push_back(likelihood(LikelihoodFamily::Normal, "y", param("theta"), SigmaSpec::constant(1.0), "y"));
  s.vectors["y"] = {1.0, -2.0, 0.5};
  return s;
}

// Eight schools compiles with theta non-centred. Theta is stored as the raw coordinate
// 'theta__raw' with an identity transform, tau sits on the log scale, and the display rule
// rebuilds theta from mu, tau and the raw coordinate at position 2.
TEST(ModelCompile, HierarchicalNormalIsNonCentredWithRawCoordinateAndDisplayRule) {
  const ModelSpec spec = eight_schools();
  const CompiledDefinition def = compiled(spec);
  const Graph& g = def.graph;
  // Coordinates follow the order in which the priors are declared; only the non-centred name
  // changes.
  EXPECT_EQ(g.param_names, (std::vector<std::string>{"mu", "tau", "theta__raw"}));
  EXPECT_EQ(g.transforms, (std::vector<ParamTransform>{ParamTransform::identity(), ParamTransform::log(),
                                                        ParamTransform::identity()}));
  ASSERT_EQ(def.display.size(), 3u);
  EXPECT_EQ(def.display[0], (DisplayParamSpec{DisplayParamSpec::Plain{"mu", 0}}));
  EXPECT_EQ(def.display[1], (DisplayParamSpec{DisplayParamSpec::Plain{"tau", 1}}));
  EXPECT_EQ(def.display[2], (DisplayParamSpec{DisplayParamSpec::NonCentered{"theta", P("mu"), P("tau"), 2}}));
  // The three prior terms come first in declaration order, then tau's positivity check, then the
  // observation term. The raw coordinate's term is the third entry.
  EXPECT_EQ(term_codes(g), (std::vector<OpCode>{OpCode::NormalLogp, OpCode::HalfNormalLogp, OpCode::NormalLogp,
                                                OpCode::PositiveSupport, OpCode::ObsLogp}));
  // The support term watches tau's value (the Exp node), and the raw term is standard normal.
  const auto& support = std::get<op::PositiveSupport>(g.nodes[g.logp_terms[3]].op);
  EXPECT_EQ(zorvik_core::graph::op_code(g.nodes[support.operand].op), OpCode::Exp);
  // The raw term's location and scale are constant nodes 0 and 1, so it is a standard normal.
  const auto& raw = std::get<op::NormalLogp>(g.nodes[g.logp_terms[2]].op);
  EXPECT_EQ(std::get<op::Const>(g.nodes[raw.mu].op).value, 0.0);
  EXPECT_EQ(std::get<op::Const>(g.nodes[raw.sigma].op).value, 1.0);
  EXPECT_EQ(def.likelihood_names, (std::vector<std::string>{"y"}));
  // The observation's mean is the broadcast of theta's value mu + tau * raw.
  const auto& obs = std::get<op::ObsLogp>(g.nodes[g.logp_terms[4]].op);
  // The mean node is an Add, which is where mu + tau * raw is formed before the broadcast.
  const auto& bc = std::get<op::BroadcastToObs>(g.nodes[obs.mean].op);
  EXPECT_EQ(zorvik_core::graph::op_code(g.nodes[bc.value].op), OpCode::Add);
}

// A Normal prior is non-centred when either hyperparameter references a parameter, and not when
// both are constants. LogNormal is not non-centred even with a parameter location.
TEST(ModelCompile, AutoNonCentringRule) {
  const compile::MatrixProducts none;
  EXPECT_TRUE(compile::should_auto_noncenter(normal("a", C(0), P("tau")), none));
  EXPECT_TRUE(compile::should_auto_noncenter(normal("a", P("mu"), C(1)), none));
  EXPECT_FALSE(compile::should_auto_noncenter(normal("a", C(0), C(1)), none));
  EXPECT_FALSE(compile::should_auto_noncenter(log_normal("a", P("mu"), C(1)), none));
  // Listing 'a' as promoted to length 3 by a matrix product suppresses non-centring even though
  // its location is a parameter.
  EXPECT_FALSE(compile::should_auto_noncenter(normal("a", P("mu"), C(1)), {{"a", 3}}));
}

// The likelihood mean is X @ beta. X holds six values laid out as 2 by 3, so beta must become a
// vector of length 3, matching the two observations. Tau is declared first so that beta's prior
// may reference it.
ModelSpec matvec_model(PriorSpec beta_prior) {
  ModelSpec s;
  s.priors = {half_normal("tau", C(1)), std::move(beta_prior)};
  s.likelihoods.push_back(
      likelihood(LikelihoodFamily::Normal, "y", MuExpr::mat_vec("beta", "X"), SigmaSpec::constant(1.0), "y"));
  s.vectors["y"] = {1.0, 2.0};
  s.matrices["X"] = NamedMatrix{{1, 2, 3, 4, 5, 6}, 2, 3};
  return s;
}

TEST(ModelCompile, MatrixProductPromotesScalarPriorToVector) {
  const CompiledDefinition def = compiled(matvec_model(normal("beta", C(0), C(2))));
  const Graph& g = def.graph;
  // The promoted scalar prior expands into beta[0]..beta[2] after tau, taking coordinates 1 to 3.
  // This is why the vector term starts at 1 with length 3.
  EXPECT_EQ(g.param_names, (std::vector<std::string>{"tau", "beta[0]", "beta[1]", "beta[2]"}));
  EXPECT_EQ(def.matrix_products, (compile::MatrixProducts{{"beta", 3}}));
  EXPECT_EQ(term_codes(g), (std::vector<OpCode>{OpCode::HalfNormalLogp, OpCode::VectorNormalLogp, OpCode::ObsLogp}));
  const auto& vn = std::get<op::VectorNormalLogp>(g.nodes[g.logp_terms[1]].op);
  EXPECT_EQ(vn.start, 1u);
  EXPECT_EQ(vn.len, 3u);
  ASSERT_EQ(def.display.size(), 4u);
  // Each element gets its own plain display entry; its index is the coordinate position, here 3
  // for beta[2].
  EXPECT_EQ(def.display[3], (DisplayParamSpec{DisplayParamSpec::Plain{"beta[2]", 3}}));
  // A promoted Normal is never non-centred: hierarchical hyperparameters are refused instead.
  EXPECT_EQ(compile_message(matvec_model(normal("beta", C(0), P("tau")))),
            "Parameter 'beta' is used in a matrix multiply (@) but has hierarchical hyperparameters. Hierarchical "
            "vector params are not yet supported.");
}

// Every non-Normal hierarchical or discrete prior on a name used with @ has its own refusal text.
TEST(ModelCompile, PromotionRefusals) {
  const struct {
    PriorSpec prior;
    const char* message;
  } cases[] = {
      {half_normal("beta", P("tau")),
       "Parameter 'beta' is used in a matrix multiply (@) but has a hierarchical sigma. Hierarchical vector params "
       "are not yet supported."},
      {exponential("beta", P("tau")),
       "Parameter 'beta' is used in a matrix multiply (@) but has a hierarchical rate. Hierarchical vector params "
       "are not yet supported."},
      {log_normal("beta", C(0), P("tau")),
       "Parameter 'beta' is used in a matrix multiply (@) but has hierarchical LogNormal hyperparameters. "
       "Hierarchical vector params are not yet supported."},
      {bernoulli("beta", 0.5),
       "Parameter 'beta' is used with @ but has a Bernoulli prior. Discrete distributions cannot be auto-promoted "
       "to vector params."},
      {poisson("beta", 2.0),
       "Parameter 'beta' is used with @ but has a Poisson prior. Discrete distributions cannot be auto-promoted to "
       "vector params."},
  };
  // Each case builds a fresh two-observation model, so only the beta prior differs between cases.
  for (const auto& c : cases) EXPECT_EQ(compile_message(matvec_model(c.prior)), c.message);
}

// Six deterministics exercise which additions fold into a LinearPredictor and which stay
// elementwise nodes. There is one deterministic per combination of parameter-times-data, scalar
// and data operands.
TEST(ModelCompile, LinearSubExpressionsCollapseIntoLinearPredictors) {
  ModelSpec s;
  s.priors = {normal("a", C(0), C(1)), normal("b", C(0), C(1)), normal("c", C(0), C(1))};
  s.vectors = {{"x", {1, 2}}, {"z", {3, 4}}, {"y", {0, 0}}};
  s.deterministics = {
      {"lin", add(ptd("b", "x"), param("a"))},
      {"two_intercepts", add(param("a"), param("c"))},
      {"shifted", add(constant(1.0), data("x"))},
      {"nested", MuExpr::unary(ElementwiseOp::Exp, add(ptd("b", "x"), add(ptd("c", "z"), constant(2.0))))},
      {"vector_sum", add(data("x"), data("z"))},
      {"shift_right", add(data("x"), param("a"))},
  };
  const CompiledDefinition def = compiled(s);
  const Graph& g = def.graph;
  // Outputs keep the declaration order of the deterministics; the second member of each entry is
  // the node id.
  auto node_of = [&](std::size_t k) -> const zorvik_core::graph::Op& { return g.nodes[g.outputs[k].second].op; };

  // b*x + a becomes one predictor: a single coefficient for column x, with a's node as the
  // intercept.
  const auto& lin = std::get<op::LinearPredictor>(node_of(0));
  EXPECT_EQ(lin.coefficients.size(), 1u);
  ASSERT_TRUE(lin.intercept);
  EXPECT_EQ(*lin.intercept, g.node_names.at("a"));
  EXPECT_EQ(g.schema.vectors[lin.columns[0]].key, "x");

  // Two scalar parameters with no data term stay a plain Add of their named nodes.
  const auto& two = std::get<op::Add>(node_of(1));
  EXPECT_EQ(two.a, g.node_names.at("a"));
  EXPECT_EQ(two.b, g.node_names.at("c"));

  // A constant plus data has no parameter-times-data term, so it becomes a scalar-plus-vector node
  // rather than a predictor.
  const auto& shifted = std::get<op::ScalarAddVector>(node_of(2));
  EXPECT_EQ(std::get<op::Const>(g.nodes[shifted.scalar].op).value, 1.0);
  EXPECT_EQ(zorvik_core::graph::op_code(g.nodes[shifted.vector].op), OpCode::Data);

  // A linear tree inside another node still becomes one predictor, terms in left-to-right order.
  const auto& exp = std::get<op::Elementwise>(node_of(3));
  // Elementwise keeps its operand in field a, which here is the collapsed predictor.
  const auto& inner = std::get<op::LinearPredictor>(g.nodes[exp.a].op);
  ASSERT_EQ(inner.columns.size(), 2u);
  EXPECT_EQ(g.schema.vectors[inner.columns[0]].key, "x");
  EXPECT_EQ(g.schema.vectors[inner.columns[1]].key, "z");
  // The constant 2.0 at the tail of the nested sum becomes the predictor's intercept.
  EXPECT_EQ(std::get<op::Const>(g.nodes[*inner.intercept].op).value, 2.0);

  // Data plus data is a VectorAdd, with no scalar and no predictor involved.
  EXPECT_EQ(zorvik_core::graph::op_code(node_of(4)), OpCode::VectorAdd);
  // With the parameter on the right, the scalar slot still holds a's node, so operand order does
  // not decide the node form.
  const auto& right = std::get<op::ScalarAddVector>(node_of(5));
  EXPECT_EQ(right.scalar, g.node_names.at("a"));

  // Each data reference stores its own copy: x is stored five times.
  std::size_t x_slots = 0;
  // The x references are in lin, shifted, nested, vector_sum and shift_right; two_intercepts has
  // none, giving 5.
  for (const auto& slot : g.schema.vectors) x_slots += slot.key == "x";
  EXPECT_EQ(x_slots, 5u);
}

// A scalar mean is wrapped in BroadcastToObs. The broadcast shares the observation term's slot, so
// its length follows the 50 observed values.
TEST(ModelCompile, ScalarMeanIsBroadcastToTheObservations) {
  ModelSpec s;
  s.priors = {normal("mu", C(0), C(1))};
  s.likelihoods.push_back(likelihood(LikelihoodFamily::Normal, "y", param("mu"), SigmaSpec::constant(1), "y"));
  s.vectors["y"] = std::vector<double>(50, 0.25);
  const CompiledDefinition def = compiled(s);
  // The likelihood term is taken as the last log-density term because it comes after the prior
  // terms.
  const auto& obs = std::get<op::ObsLogp>(def.graph.nodes[def.graph.logp_terms.back()].op);
  const auto& bc = std::get<op::BroadcastToObs>(def.graph.nodes[obs.mean].op);
  EXPECT_EQ(bc.slot, obs.slot);
  EXPECT_EQ(def.graph.observations[bc.slot].size(), 50u);
}

// Each family validates its observed values. The message names the offending value and its index.
// -0.0 counts as zero for the count and binary families, NaN prints as 'NaN' and infinity as
// 'inf'. The smallest positive double passes the LogNormal check, zero passes the Exponential
// check, and 1e20 counts as an integer.
TEST(ModelCompile, ObservedValuesAreCheckedPerFamily) {
  const struct {
    LikelihoodFamily family;
    std::vector<double> y;
    const char* message;
  } cases[] = {
      {LikelihoodFamily::PoissonLog, {0, 1, 2.5},
       "Poisson-log likelihood 'y' requires non-negative integer observed values; found 2.5 at index 2"},
      {LikelihoodFamily::PoissonLog, {3, -0.0}, "ok"},
      {LikelihoodFamily::PoissonLog, {1, -1}, "Poisson-log likelihood 'y' requires non-negative integer observed values; found -1 at index 1"},
      {LikelihoodFamily::BernoulliLogit, {0, 1, 2},
       "Bernoulli-logit likelihood 'y' requires binary observed values; found 2 at index 2"},
      {LikelihoodFamily::BernoulliLogit, {-0.0, NAN},
       "Bernoulli-logit likelihood 'y' requires binary observed values; found NaN at index 1"},
      {LikelihoodFamily::LogNormal, {1, 0}, "LogNormal likelihood 'y' requires strictly positive observed values; found 0 at index 1"},
      {LikelihoodFamily::LogNormal, {5e-324}, "ok"},
      {LikelihoodFamily::ExponentialLog, {0, 2}, "ok"},
      {LikelihoodFamily::ExponentialLog, {INFINITY},
       "Exponential likelihood 'y' requires non-negative observed values; found inf at index 0"},
      {LikelihoodFamily::NegativeBinomialLog, {1e20, 0.001},
       "NegativeBinomial likelihood 'y' requires non-negative integer observed values; found 0.001 at index 1"},
      {LikelihoodFamily::Normal, {-1e300, 0.5}, "ok"},
  };
  // Each case uses the same one-prior model with mean mu and constant sigma 1; only the family and
  // the observed values change.
  for (const auto& c : cases) {
    ModelSpec s;
    s.priors = {normal("mu", C(0), C(1))};
    s.likelihoods.push_back(likelihood(c.family, "y", param("mu"), SigmaSpec::constant(1), "y"));
    s.vectors["y"] = c.y;
    EXPECT_EQ(compile_message(s), c.message);
  }
}

// Failures of the driver's steps and of expression building; where several faults exist, the earlier step
// reports.
TEST(ModelCompile, FailureTextsKindsAndOrder) {
  using K = ModelError::Kind;
  // Abbreviations for the table: lik and det build edits that append one likelihood or one
  // deterministic to the base model.
  const LikelihoodFamily N = LikelihoodFamily::Normal;
  auto lik = [](LikelihoodSpec l) { return [l](ModelSpec& s) { s.likelihoods.push_back(l); }; };
  // The default name 'd' lets most cases skip naming; cases about name clashes pass their own.
  auto det = [](MuExpr e, std::string name = "d") {
    return [e, name](ModelSpec& s) { s.deterministics.emplace_back(name, e); };
  };
  // Each case pairs an edit of the shared base model with the error kind and the exact text the
  // first failing step must produce.
  const struct {
    std::function<void(ModelSpec&)> edit;
    K kind;
    std::string message;
  } cases[] = {
      // Constants come first, even before a reference failure.
      {[&](ModelSpec& s) {
         // This case holds two faults, the unknown 'nope' and a NaN scale on sigma's replaced
         // prior; only the NaN is reported.
         lik(likelihood(N, "y", param("nope"), SigmaSpec::constant(1), "y"))(s);
         s.priors[1] = half_normal("sigma", C(NAN));
       },
       K::Invalid, "prior scale/rate must be finite"},
      {lik(likelihood(N, "y", param("mu"), SigmaSpec::constant(0), "y")), K::Invalid,
       "likelihood scale must be > 0"},
      {[](ModelSpec& s) { s.potentials = {{"p", data("x")}}; }, K::Invalid,
       "potentials must have unique names and scalar expressions"},
      {[](ModelSpec& s) { s.potentials = {{"p", param("mu")}, {"p", param("mu")}}; }, K::Invalid,
       "potentials must have unique names and scalar expressions"},
      {[](ModelSpec& s) { s.potentials = {{"", param("mu")}}; }, K::Invalid,
       "potentials must have unique names and scalar expressions"},
      {lik(likelihood(N, "mu", param("mu"), SigmaSpec::constant(1), "y")), K::Invalid,
       "observation name 'mu' must be unique and distinct from parameter names"},
      {lik(likelihood(N, "y", param("muu"), SigmaSpec::constant(1), "y")), K::Reference,
       "unknown parameter 'muu' referenced by the linear predictor of likelihood 'y'. Did you mean 'mu'? Declared "
       "parameters: [mu, sigma]"},
      {det(MuExpr::mat_vec("mu", "M")), K::Invalid, "Missing matrix key 'M' in data dict"},
      {lik(likelihood(N, "y", ptd("mu", "nox"), SigmaSpec::constant(1), "y")), K::Invalid, "Missing data key: nox"},
      {lik(likelihood(N, "y", param("mu"), SigmaSpec::constant(1), "noy")), K::Invalid,
       "Missing observed data key: noy"},
      // The observed key is looked up before the missing scale is noticed.
      {lik(likelihood(N, "y", param("mu"), std::nullopt, "noy")), K::Invalid, "Missing observed data key: noy"},
      {lik(likelihood(N, "y", param("mu"), std::nullopt, "y")), K::Invalid, "Normal likelihood 'y' is missing sigma"},
      {lik(likelihood(LikelihoodFamily::LogNormal, "y", param("mu"), std::nullopt, "y")), K::Invalid,
       "LogNormal likelihood 'y' is missing sigma"},
      {lik(likelihood(LikelihoodFamily::NegativeBinomialLog, "y", param("mu"), std::nullopt, "g")), K::Invalid,
       "NegativeBinomial likelihood 'y' is missing alpha"},
      // A scale naming a vector parameter lists only the scalar parameters.
      {[&](ModelSpec& s) {
         // v is a vector parameter of length 2. Using it as a likelihood scale is refused as a
         // reference fault.
         s.priors.push_back(vector_normal("v", 2, 0, 1));
         lik(likelihood(N, "y", param("mu"), SigmaSpec::param("v"), "y"))(s);
       },
       K::Reference, "scale parameter 'v' is not a scalar parameter of this model. Scalar parameters: [mu, sigma]"},
      {det(data("nox")), K::Invalid, "missing data key nox"},
      {det(MuExpr::gather("mu", "g")), K::Invalid, "indexing requires a vector parameter"},
      {[&](ModelSpec& s) {
         // Declaring v lets the gather pass the vector-parameter check, so the failure moves on to
         // the absent index key.
         s.priors.push_back(vector_normal("v", 2, 0, 1));
         det(MuExpr::gather("v", "nog"))(s);
       },
       K::Invalid, "missing index key nog"},
      {[&](ModelSpec& s) {
         // The matrix M exists with shape 2 by 1, so the only fault left is that 'w' was never
         // declared as a vector parameter.
         s.matrices["M"] = NamedMatrix{{1, 2}, 2, 1};
         det(MuExpr::mat_vec("w", "M"))(s);
       },
       K::Invalid, "Unknown vector param 'w' \u2014 did you call vector_normal_prior?"},
      // Parameters inside potentials and deterministics are checked only while they are built.
      {det(param("z")), K::Reference,
       "parameter 'z' used in a linear predictor is not a scalar parameter of this model. Scalar parameters: [mu, "
       "sigma]"},
      {det(add(ptd("mu", "x"), param("z"))), K::Reference,
       "parameter 'z' used in the intercept of a linear predictor is not a scalar parameter of this model. Scalar "
       "parameters: [mu, sigma]"},
      {det(param("mu"), "mu"), K::Invalid, "deterministic name collides with another output"},
      {[&](ModelSpec& s) {
         // 'y' is already taken by the observation, so a deterministic of that name collides.
         lik(likelihood(N, "y", param("mu"), SigmaSpec::constant(1), "y"))(s);
         det(param("mu"), "y")(s);
       },
       K::Invalid, "deterministic name collides with another output"},
      {[&](ModelSpec& s) {
         // Two deterministics share the name 'd'; the uniqueness check rejects the second.
         det(param("mu"), "d")(s);
         det(param("sigma"), "d")(s);
       },
       K::Invalid, "output name 'd' is not unique"},
      {[&](ModelSpec& s) {
         // The elements of v are named v[0] and v[1], so a deterministic named v[0] clashes with
         // an element name.
         s.priors.push_back(vector_normal("v", 2, 0, 1));
         det(param("mu"), "v[0]")(s);
       },
       K::Invalid, "output name 'v[0]' is not unique"},
      {[&](ModelSpec& s) {
         // theta's location is the parameter mu, so theta is auto non-centred and creates
         // 'theta__raw', which the deterministic then duplicates.
         s.priors.push_back(normal("theta", P("mu"), C(1)));
         det(param("mu"), "theta__raw")(s);
       },
       K::Invalid, "output name 'theta__raw' is not unique"},
      // Shape failures come from the graph's own check, unchanged.
      {[&](ModelSpec& s) {
         // x and z both fall in dimension 'obs' but have lengths 2 and 3. The graph's shape check
         // reports z against x's length.
         s.vectors["z"] = {1, 2, 3};
         det(add(data("x"), data("z")))(s);
       },
       K::Invalid, "'z' has length 3, expected 2 (from 'obs')"},
  };
  // The base model has scalar priors mu and sigma and vectors x, y and g of length 2. Each edit
  // must make compilation fail.
  for (const auto& c : cases) {
    ModelSpec s;
    s.priors = {normal("mu", C(0), C(1)), half_normal("sigma", C(1))};
    s.vectors = {{"x", {1, 2}}, {"y", {0.5, 1.5}}, {"g", {0, 1}}};
    c.edit(s);
    auto r = compile::compile(s, s.vectors, s.matrices);
    // Stops the test at the first case that unexpectedly compiles, since error() could not be read
    // after that.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
  }
}

// dimensions maps data keys to dimension names; the key 'unused' names no data and is accepted
// without complaint. Two vector slots arise: x, from the likelihood's mu*x, and z, from the sum.
// Only x is renamed, to 'time'.
TEST(ModelCompile, DimensionNamesRenameListedSlots) {
  ModelSpec s;
  s.priors = {normal("mu", C(0), C(1)), vector_normal("w", 2, 0, 1)};
  s.vectors = {{"x", {1, 2}}, {"y", {0, 1}}};
  s.matrices["X"] = NamedMatrix{{1, 2, 3, 4}, 2, 2};
  s.likelihoods.push_back(
      likelihood(LikelihoodFamily::Normal, "y", add(ptd("mu", "x"), MuExpr::mat_vec("w", "X")), SigmaSpec::constant(1), "y"));
  // z is not listed: its slot keeps "obs", where its own length 3 conflicts with nothing.
  s.vectors["z"] = {1, 2, 3};
  s.deterministics = {{"zs", MuExpr::sum(data("z"))}};
  s.dimensions = {{"x", "time"}, {"y", "time"}, {"X", "time"}, {"unused", "nothing"}};
  const CompiledDefinition def = compiled(s);
  ASSERT_EQ(def.graph.schema.vectors.size(), 2u);
  EXPECT_EQ(def.graph.schema.vectors[0].dim, "time");
  EXPECT_EQ(def.graph.schema.vectors[1].dim, "obs");
  EXPECT_EQ(def.graph.schema.observations[0].dim, "time");
  EXPECT_EQ(def.graph.schema.matrices[0].dim, "time");
  // Without the renaming the lengths 2 and 3 would share "obs".
  s.dimensions.clear();
  // Once the mapping is cleared, x, y and z all share 'obs', and z's length 3 conflicts with the
  // length 2 already seen.
  EXPECT_EQ(compile_message(s), "'z' has length 3, expected 2 (from 'obs')");
}

// The parameter vector is limited to 25000000 values. mu plus a v of 25000000 gives 25000001,
// which is one too many.
TEST(ModelCompile, DeclaredSizesAreCheckedBeforeAllocation) {
  ModelSpec s;
  s.priors = {normal("mu", C(0), C(1)), vector_normal("v", 25'000'000, 0, 1)};
  EXPECT_EQ(compile_message(s),
            "the model's parameter vector would hold 25000001 values, above the safety limit of 25000000; reduce the "
            "length of 'v'");
  // 1 + UINT64_MAX cannot be represented in 64 bits, so the overflow gets its own message instead
  // of a count.
  s.priors = {normal("mu", C(0), C(1)), vector_normal("v", UINT64_MAX, 0, 1)};
  EXPECT_EQ(compile_message(s),
            "the model's parameter vector size overflows the safety limit of 25000000 values; reduce the length of 'v'");
  // A matrix that claims more columns than it holds is refused before its parameter is laid out.
  ModelSpec m = matvec_model(normal("beta", C(0), C(1)));
  // The matrix claims 2^40 columns while holding only 2 values. beta would need 1099511627776
  // coordinates, plus tau gives 1099511627777, and the size check reports this first.
  m.matrices["X"] = NamedMatrix{{1, 2}, 1, 1ull << 40};
  EXPECT_EQ(compile_message(m),
            "the model's parameter vector would hold 1099511627777 values, above the safety limit of 25000000; reduce "
            "the length of 'beta'");
}

// into_model consumes the definition. It keeps the display rules and likelihood names, empties the
// graph's observed values while the schema still describes one observation slot, and returns a
// definition with its vectors emptied and its priors equal to the spec's.
TEST(ModelCompile, IntoModelKeepsOrdersAndDropsData) {
  const ModelSpec spec = eight_schools();
  CompiledDefinition def = compiled(spec);
  const auto display = def.display;
  const GraphModelParts parts = CompiledDefinition::into_model(std::move(def), spec);
  EXPECT_EQ(parts.display, display);
  EXPECT_EQ(parts.likelihood_names, (std::vector<std::string>{"y"}));
  EXPECT_TRUE(parts.graph->observations.empty());
  EXPECT_EQ(parts.graph->schema.observations.size(), 1u);
  EXPECT_TRUE(parts.definition.vectors.empty());
  EXPECT_EQ(parts.definition.priors, spec.priors);
}

// ----- log densities against closed forms

constexpr double half_log_two_pi = 0.91893853320467274178;

// Normal log density: -z²/2 - log s - log(2π)/2 with z = (x - mu)/s.
double normal_lpdf(double x, double mu, double s) {
  const double z = (x - mu) / s;
  return -0.5 * z * z - std::log(s) - half_log_two_pi;
}
// Written as -log1p(exp(-x)), which avoids overflow of exp for large positive x.
double log_sigmoid(double x) { return -std::log1p(std::exp(-x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// Student-t log density with nu degrees of freedom, location mu and scale s.
double student_t_lpdf(double x, double nu, double mu, double s) {
  const double z = (x - mu) / s;
  return std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5 * std::log(nu * std::numbers::pi) - std::log(s) -
         (nu + 1) / 2 * std::log1p(z * z / nu);
}
// Densities on the log coordinate u of a positive value e^u, Jacobian included.
double half_normal_on_log(double u, double s) {
  // v = e^u is the positive value. The trailing + u is log(dv/du), added to the half-normal log
  // density 0.5·log(2/π) - log s - v²/(2s²).
  const double v = std::exp(u);
  return 0.5 * std::log(2 / std::numbers::pi) - std::log(s) - v * v / (2 * s * s) + u;
}
// Gamma with shape a and rate b on the log coordinate. An exponential with rate λ is the case a =
// 1, which is how the test below uses it.
double gamma_on_log(double u, double a, double b) {
  return a * std::log(b) - std::lgamma(a) + (a - 1) * u - b * std::exp(u) + u;
}
// Beta density of logistic(x) with its Jacobian.
double beta_on_logit(double x, double a, double b) {
  // The final log p + log(1 - p) is log(dp/dx), since the logistic function's derivative is p(1 -
  // p).
  const double p = sigmoid(x);
  return std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + (a - 1) * std::log(p) + (b - 1) * std::log1p(-p) +
         std::log(p) + std::log1p(-p);
}
// For Uniform(lo, hi) on the logit interval, the density 1/(hi - lo) cancels the Jacobian factor
// (hi - lo). Only log σ(x) + log σ(-x) remains, e.g. width 4 for (-1, 3).
double interval_jacobian(double x) { return log_sigmoid(x) + log_sigmoid(-x); }

// Builds an evaluator for the graph and returns its forward-pass log density at the unconstrained
// point x.
double log_density(const Graph& g, const std::vector<double>& x) {
  auto ev = zorvik_core::autodiff::Evaluator::try_new(g);
  EXPECT_TRUE(ev.has_value()) << (ev ? "" : ev.error());
  return ev->forward(g, x);
}

// One model uses every prior kind and every likelihood family, plus a potential and a
// deterministic. The compiled log density is compared with a sum of closed forms at random
// unconstrained points.
TEST(ModelCompile, LogDensityMatchesClosedFormsForEveryPriorAndFamily) {
  ModelSpec s;
  s.priors = {
      normal("mu", C(0.5), C(2)),         // 0
      half_normal("tau", C(1.5)),         // 1 log
      normal("theta", P("mu"), P("tau")), // 2 raw
      exponential("lam", C(2)),           // 3 log
      log_normal("ln", C(0.1), C(0.7)),   // 4 log
      student_t("t", 4, 0.3, 2),          // 5
      uniform("u", -1, 3),                // 6 interval
      gamma("g", 2, 3),                   // 7 log
      beta("b", 2, 5),                    // 8 logit
      vector_normal("v", 3, 0.2, 1.5),    // 9..11
      normal("w", C(-0.5), C(0.8)),       // 12..13, promoted by X
      half_normal("s2", P("tau")),        // 14 log
      exponential("e2", P("lam")),        // 15 log
      log_normal("l2", P("mu"), P("tau")),// 16 log
  };
  // All data vectors have length 4, matching the four observations shared by every likelihood.
  const std::vector<double> x = {0.2, -1.1, 0.7, 1.3};
  const std::vector<double> gidx = {0, 2, 1, 2};
  const std::vector<double> y_normal = {0.3, -0.4, 1.2, 2.0};
  const std::vector<double> y_bern = {1, 0, 0, 1};
  const std::vector<double> y_count = {0, 3, 1, 7};
  const std::vector<double> y_pos = {0.5, 2.5, 0.1, 1.0};
  s.vectors = {{"x", x}, {"g", gidx}, {"yn", y_normal}, {"yb", y_bern}, {"yc", y_count}, {"yp", y_pos}};
  // X holds 8 values as 4 rows by 2 columns, read row-major below as X[2i] and X[2i+1].
  const std::vector<double> X = {1, 0.5, -1, 2, 0.3, 0.3, 2, -0.7};
  s.matrices["X"] = NamedMatrix{X, 4, 2};
  using F = LikelihoodFamily;
  // The six likelihoods cover the scalar-parameter scale tau, a matrix product promoting w, an
  // indexed vector plus a constant, a non-centred theta as log rate, an elementwise sine of data
  // and a parameter times data.
  s.likelihoods = {
      likelihood(F::Normal, "y1", add(ptd("mu", "x"), param("t")), SigmaSpec::param("tau"), "yn"),
      likelihood(F::BernoulliLogit, "y2", MuExpr::mat_vec("w", "X"), std::nullopt, "yb"),
      likelihood(F::PoissonLog, "y3", add(MuExpr::gather("v", "g"), constant(0.2)), std::nullopt, "yc"),
      likelihood(F::ExponentialLog, "y4", param("theta"), std::nullopt, "yp"),
      likelihood(F::LogNormal, "y5", MuExpr::unary(ElementwiseOp::Sin, data("x")), SigmaSpec::constant(0.8), "yp"),
      likelihood(F::NegativeBinomialLog, "y6", MuExpr::binary(ElementwiseOp::Mul, param("g"), data("x")),
                 SigmaSpec::param("lam"), "yc"),
  };
  // The potential adds sum(b·x) to the density. The deterministic only adds an output, so it
  // contributes no term below.
  s.potentials = {{"pot", MuExpr::sum(MuExpr::binary(ElementwiseOp::Mul, param("b"), data("x")))}};
  s.deterministics = {{"det", add(param("u"), constant(1))}};
  const CompiledDefinition def = compiled(s);
  const Graph& g = def.graph;
  // 9 scalar coordinates, 3 for v, 2 for the promoted w and 3 hierarchical scalars give 17.
  ASSERT_EQ(g.dim, 17u);

  // A fixed seed keeps the five trials reproducible. A spread of 0.7 keeps the exponentials of the
  // coordinates moderate.
  std::mt19937_64 rng(20260101);
  std::normal_distribution<double> draw(0.0, 0.7);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<double> q(g.dim);
    for (double& v : q) v = draw(rng);
    // Maps the coordinates to values: tau and lam are exponentials of their log coordinates, and
    // theta is rebuilt as mu + tau·raw from its non-centred coordinate.
    const double mu = q[0], tau = std::exp(q[1]), theta = mu + tau * q[2], lam = std::exp(q[3]);
    const double t = q[5], u = -1 + 4 * sigmoid(q[6]), gg = std::exp(q[7]), b = sigmoid(q[8]);
    // The LogNormal priors appear as normal densities of their log coordinate, because the
    // lognormal density times the Jacobian e^u equals the normal density of u.
    double expect = normal_lpdf(q[0], 0.5, 2) + half_normal_on_log(q[1], 1.5) + normal_lpdf(q[2], 0, 1) +
                    gamma_on_log(q[3], 1, 2) + normal_lpdf(q[4], 0.1, 0.7) + student_t_lpdf(q[5], 4, 0.3, 2) +
                    interval_jacobian(q[6]) + gamma_on_log(q[7], 2, 3) + beta_on_logit(q[8], 2, 5);
    for (int k = 9; k < 12; ++k) expect += normal_lpdf(q[k], 0.2, 1.5);
    for (int k = 12; k < 14; ++k) expect += normal_lpdf(q[k], -0.5, 0.8);
    // l2 is LogNormal, so despite its parameter hyperparameters it is not non-centred and stays a
    // normal in its log coordinate with mu and tau.
    expect += half_normal_on_log(q[14], tau) + gamma_on_log(q[15], 1, lam) + normal_lpdf(q[16], mu, tau);
    (void)u;
    for (int i = 0; i < 4; ++i) {
      expect += normal_lpdf(y_normal[i], mu * x[i] + t, tau);
      // The linear predictor for y2 is row i of X times the promoted w coordinates 12 and 13.
      const double eta2 = X[2 * i] * q[12] + X[2 * i + 1] * q[13];
      expect += y_bern[i] * eta2 - std::log1p(std::exp(eta2));
      // gidx is 0, 2, 1, 2, so the four observations read v's coordinates 9, 11, 10 and 11.
      const double eta3 = q[9 + static_cast<int>(gidx[i])] + 0.2;
      expect += y_count[i] * eta3 - std::exp(eta3) - std::lgamma(y_count[i] + 1);
      // An exponential with log rate theta has log density theta - y·e^theta.
      expect += theta - y_pos[i] * std::exp(theta);
      const double ly = std::log(y_pos[i]);
      // LogNormal of y: the normal density of log y, minus log y from the change of variable.
      expect += normal_lpdf(ly, std::sin(x[i]), 0.8) - ly;
      // The negative binomial mean is exp(g·x), using the gamma-distributed value g, with lam as
      // alpha.
      const double m6 = std::exp(gg * x[i]), y6 = y_count[i];
      expect += std::lgamma(y6 + lam) - std::lgamma(lam) - std::lgamma(y6 + 1) + lam * std::log(lam / (lam + m6)) +
                y6 * std::log(m6 / (lam + m6));
      expect += b * x[i];
    }
    // The tolerance is relative, 1e-9 of the expected magnitude.
    EXPECT_NEAR(log_density(g, q), expect, 1e-9 * std::abs(expect)) << "trial " << trial;
  }
}

// Each of the seven priors is used with M and so is promoted to length 2. The coordinates pair up
// in declaration order: a is 0-1, b 2-3, c 4-5, d 6-7, e 8-9, f 10-11 and h 12-13.
TEST(ModelCompile, LogDensityOfPromotedPriorsMatchesClosedForms) {
  ModelSpec s;
  s.priors = {half_normal("a", C(1.5)), exponential("b", C(2)), log_normal("c", C(0.1), C(0.7)),
              student_t("d", 3, 0.5, 2), uniform("e", -2, 1), gamma("f", 2, 3), beta("h", 2, 5)};
  // M holds 2 values as 1 row by 2 columns, so each promoted vector has length 2.
  s.matrices["M"] = NamedMatrix{{1, 2}, 1, 2};
  for (const char* name : {"a", "b", "c", "d", "e", "f", "h"}) {
    s.deterministics.emplace_back(std::string("out_") + name, MuExpr::mat_vec(name, "M"));
  }
  const CompiledDefinition def = compiled(s);
  const Graph& g = def.graph;
  ASSERT_EQ(g.dim, 14u);
  // The spot checks cover the log, interval and logit transforms at the first coordinate of a, e
  // and h.
  EXPECT_EQ(g.transforms[0], ParamTransform::log());
  EXPECT_EQ(g.transforms[8], ParamTransform::interval(-2, 1));
  EXPECT_EQ(g.transforms[12], ParamTransform::logit());
  std::mt19937_64 rng(7);
  std::normal_distribution<double> draw(0.0, 0.7);
  std::vector<double> q(g.dim);
  for (double& v : q) v = draw(rng);
  double expect = 0;
  // Both elements of every vector share their prior's hyperparameters, so each k adds one term per
  // prior.
  for (int k = 0; k < 2; ++k) {
    expect += half_normal_on_log(q[k], 1.5) + gamma_on_log(q[2 + k], 1, 2) + normal_lpdf(q[4 + k], 0.1, 0.7) +
              student_t_lpdf(q[6 + k], 3, 0.5, 2) + interval_jacobian(q[8 + k]) + gamma_on_log(q[10 + k], 2, 3) +
              beta_on_logit(q[12 + k], 2, 5);
  }
  EXPECT_NEAR(log_density(g, q), expect, 1e-9 * std::abs(expect));
}

// Discrete priors read their coordinate directly as the value, with no transform. Bernoulli gives
// log p or log(1 - p), and Poisson gives k·log λ - λ - log k!.
TEST(ModelCompile, DiscretePriorsAreLogMassesOfTheirCoordinate) {
  ModelSpec s;
  s.priors = {bernoulli("z", 0.3), poisson("k", 2.5)};
  const CompiledDefinition def = compiled(s);
  // z = 1 gives log 0.3. k = 3 gives 3·log 2.5 - 2.5 - log 6.
  EXPECT_NEAR(log_density(def.graph, {1.0, 3.0}), std::log(0.3) + 3 * std::log(2.5) - 2.5 - std::log(6.0), 1e-12);
  // z = 0 gives log 0.7. k = 0 leaves only -2.5.
  EXPECT_NEAR(log_density(def.graph, {0.0, 0.0}), std::log(0.7) - 2.5, 1e-12);
}

}  // namespace
