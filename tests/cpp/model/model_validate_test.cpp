// Constant checks, observation names, parameter references with suggestions, hyperparameter resolution and
// the two refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/validate.hpp"
#include "model/model_test_support.hpp"

namespace {

using namespace model_test;
namespace validate = zorvik_core::model::validate;
namespace param_ref = zorvik_core::param_ref;
using param_ref::ParamRefError;
using param_ref::ParamReference;

// Success is turned into "ok" so that table cases can compare passing and failing results as plain
// strings.
std::string message_of(const validate::Status& s) { return s ? "ok" : s.error().message(); }

TEST(ModelValidate, ConstantChecks) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // 1e308 is close to the double maximum but still finite, so it passes.
  EXPECT_EQ(message_of(validate::validate_finite("x", 1e308)), "ok");
  EXPECT_EQ(message_of(validate::validate_finite("x", -inf)), "x must be finite");
  for (double bad : {0.0, -0.0, -1.0}) {
    EXPECT_EQ(message_of(validate::validate_positive_finite("scale", bad)), "scale must be > 0");
  }
  // NaN and both infinities report "finite" rather than "> 0", even -inf. So the finiteness check
  // runs before the sign check.
  for (double bad : {std::nan(""), inf, -inf}) {
    EXPECT_EQ(message_of(validate::validate_positive_finite("scale", bad)), "scale must be finite");
  }
  // 5e-324 is the smallest positive subnormal, so any strictly positive finite value is accepted.
  EXPECT_EQ(message_of(validate::validate_positive_finite("scale", 5e-324)), "ok");

  // Each prior is validated alone, with no likelihoods. Where several constants are bad, the
  // expected text shows which field is checked first. Examples: nu before sigma, alpha before
  // beta, and vector length before sigma. In the StudentT case with mu NaN, sigma is reported
  // because mu is never checked. For uniform from -1e308 to 1e308, both bounds are finite but the
  // width overflows to infinity.
  const struct {
    PriorSpec prior;
    const char* message;
  } cases[] = {
      {normal("a", C(NAN), C(1)), "ok"},  // mu is not checked
      {normal("a", C(0), C(0)), "prior scale/rate must be > 0"},
      {normal("a", C(0), P("later")), "ok"},  // names are not judged here
      {log_normal("a", C(0), C(-1)), "prior scale/rate must be > 0"},
      {half_normal("a", C(INFINITY)), "prior scale/rate must be finite"},
      {exponential("a", C(0)), "prior scale/rate must be > 0"},
      {student_t("a", 0, 0, 1), "nu must be > 0"},
      {student_t("a", 3, NAN, -1), "sigma must be > 0"},
      {uniform("a", 1, 1), "uniform bounds must be increasing"},
      {uniform("a", 2, 1), "uniform bounds must be increasing"},
      {uniform("a", -INFINITY, 1), "uniform width must be finite"},
      {uniform("a", NAN, 1), "uniform width must be finite"},
      {uniform("a", -1e308, 1e308), "uniform width must be finite"},
      {bernoulli("a", 0), "ok"},
      {bernoulli("a", 1), "ok"},
      {bernoulli("a", std::nextafter(1.0, 2.0)), "Bernoulli probability must be in [0,1]"},
      {bernoulli("a", -0.1), "Bernoulli probability must be in [0,1]"},
      {bernoulli("a", NAN), "Bernoulli probability must be in [0,1]"},
      {poisson("a", 0), "Poisson rate must be > 0"},
      {gamma("a", -1, NAN), "alpha must be > 0"},
      {beta("a", 1, NAN), "beta must be finite"},
      {vector_normal("a", 0, NAN, -1), "vector parameter length must be positive"},
      {vector_normal("a", 2, NAN, -1), "sigma must be > 0"},
  };
  // The prior is wrapped in a one-element list with an empty likelihood list.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(validate::validate_constants({c.prior}, {})), c.message) << c.message;
  }
  // Priors in order, then likelihood scales.
  EXPECT_EQ(message_of(validate::validate_constants(
                {normal("a", C(0), C(1)), gamma("g", 0, 1)},
                {likelihood(LikelihoodFamily::Normal, "y", param("a"), SigmaSpec::constant(-1), "y")})),
            "alpha must be > 0");
  // A NegativeBinomialLog scale of 0 is refused like any other constant likelihood scale.
  EXPECT_EQ(message_of(validate::validate_constants(
                {}, {likelihood(LikelihoodFamily::NegativeBinomialLog, "y", param("a"), SigmaSpec::constant(0), "y")})),
            "likelihood scale must be > 0");
}

// Distances count UTF-8 characters, not bytes. The six-byte first argument holds five characters,
// so it is 5 edits from empty. Replacing its two-byte sequence with one ASCII letter costs 1. A
// four-byte sequence followed by x is one deletion away from x.
TEST(ModelValidate, LevenshteinCountsCharacters) {
  EXPECT_EQ(param_ref::levenshtein("", "abc"), 3u);
  EXPECT_EQ(param_ref::levenshtein("h\xC3\xA9llo", ""), 5u);
  EXPECT_EQ(param_ref::levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(param_ref::levenshtein("h\xC3\xA9llo", "hello"), 1u);
  EXPECT_EQ(param_ref::levenshtein("\xF0\x9F\x98\x80x", "x"), 1u);
}

// The allowed distance grows with the length of the unknown name. Names of length 2 allow 1,
// length 6 allows 2 but not 3, and length 9 allows 3. A 16-character name with 4 edits still gets
// nothing, because the limit is 3. When two declared names are equally close, the earlier one
// wins: sigma over sigmb, and nu over mu2.
TEST(ModelValidate, SuggestionsUseTheAllowedDistanceAndPreferEarlierNames) {
  const struct {
    const char* unknown;
    std::vector<std::string> declared;
    std::optional<std::string> suggestion;
  } cases[] = {
      {"sigmc", {"sigma", "sigmb"}, "sigma"},
      {"ab", {"abc"}, "abc"},
      {"ab", {"xyz"}, std::nullopt},
      {"abcdef", {"abxyef"}, "abxyef"},
      {"abcdef", {"axxxef"}, std::nullopt},
      {"abcdefghi", {"xxxdefghi"}, "xxxdefghi"},  // 9 characters: distance 3 allowed
      {"abcdefghijklmnop", {"abcdefghijklxxxx"}, std::nullopt},  // never more than 3
      {"t\xC3\xA9ta", {"teta"}, "teta"},  // 4 characters, one differs
      {"mu", {"nu", "mu2"}, "nu"},
  };
  for (const auto& c : cases) EXPECT_EQ(param_ref::suggest_name(c.unknown, c.declared), c.suggestion) << c.unknown;
}

// Each reference holds the name, a context phrase and an optional index of the declaration making
// it. Likelihood references have no index, so they can only be unknown, never forward. A reference
// counts as declared later when the target's index is at least the referrer's index, so a prior
// that refers to itself (#0 to #0) fails. tau at #0 used by #2 passes. Declared lists keep
// declaration order, for example [zeta, alpha].
TEST(ModelValidate, ReferenceFailureTexts) {
  const struct {
    std::vector<std::string> declared;
    std::vector<ParamReference> refs;
    std::optional<std::string> message;
  } cases[] = {
      {{}, {{"b", "the linear predictor of likelihood 'y'", std::nullopt}},
       "unknown parameter 'b' referenced by the linear predictor of likelihood 'y'. This model declares no "
       "parameters."},
      {{"sigma", "sigmb"}, {{"sigmc", "prior 'x' hyperparameter sigma", 2}},
       "unknown parameter 'sigmc' referenced by prior 'x' hyperparameter sigma. Did you mean 'sigma'? Declared "
       "parameters: [sigma, sigmb]"},
      {{"zeta", "alpha"}, {{"q", "c", std::nullopt}},
       "unknown parameter 'q' referenced by c. Declared parameters: [zeta, alpha]"},
      {{"y", "tau"}, {{"y", "prior 'y' hyperparameter sigma", 0}},
       "parameter 'y' is referenced by prior 'y' hyperparameter sigma but is declared later (declaration #0 "
       "references declaration #0). Declare 'y' before the prior that uses it."},
      {{"a", "b", "c"}, {{"c", "prior 'a' hyperparameter mu", 0}},
       "parameter 'c' is referenced by prior 'a' hyperparameter mu but is declared later (declaration #0 references "
       "declaration #2). Declare 'c' before the prior that uses it."},
      {{"tau", "b", "c"}, {{"tau", "prior 'c' hyperparameter sigma", 2}}, std::nullopt},
      // Duplicates are found before any reference is looked at.
      {{"a", "b", "c", "a"}, {{"zzz", "c", std::nullopt}},
       "parameter 'a' is declared twice (declarations #0 and #3); references to it would be ambiguous."},
  };
  for (const auto& c : cases) {
    auto err = param_ref::validate_param_references(c.declared, c.refs);
    if (!c.message) {
      EXPECT_FALSE(err.has_value());
      continue;
    }
    ASSERT_TRUE(err.has_value()) << *c.message;
    EXPECT_EQ(err->message(), *c.message);
    // param_error keeps the message text unchanged and tags it with the Reference kind.
    const ModelError e = validate::param_error(*err);
    EXPECT_EQ(e.kind, ModelError::Kind::Reference);
    EXPECT_EQ(e.message(), *c.message);
  }
}

// References come in a fixed order. First come prior hyperparameters, in prior order and mu before
// sigma. Then come likelihood mean terms, left to right, with repeats such as beta kept. Last is
// the likelihood scale. Constant hyperparameters add no entry. Only priors add to the declared
// list, so beta and alpha appear as references but not as declarations.
TEST(ModelValidate, ModelReferenceSetOrderAndContexts) {
  const std::vector<PriorSpec> priors = {normal("mu", C(0), C(1)), half_normal("tau", C(1)),
                                         normal("theta", P("mu"), P("tau")), exponential("r", P("tau")),
                                         log_normal("l", C(0), P("tau"))};
  const std::vector<LikelihoodSpec> liks = {likelihood(LikelihoodFamily::Normal, "y",
                                                       add(ptd("beta", "x"), add(param("alpha"), ptd("beta", "z"))),
                                                       SigmaSpec::param("tau"), "y")};
  auto [declared, refs] = validate::model_reference_set(priors, liks);
  EXPECT_EQ(declared, (std::vector<std::string>{"mu", "tau", "theta", "r", "l"}));
  const std::vector<ParamReference> expected = {
      {"mu", "prior 'theta' hyperparameter mu", 2},
      {"tau", "prior 'theta' hyperparameter sigma", 2},
      {"tau", "prior 'r' hyperparameter rate", 3},
      {"tau", "prior 'l' hyperparameter sigma", 4},
      {"beta", "the linear predictor of likelihood 'y'", std::nullopt},
      {"alpha", "the linear predictor of likelihood 'y'", std::nullopt},
      {"beta", "the linear predictor of likelihood 'y'", std::nullopt},
      {"tau", "the scale parameter of likelihood 'y'", std::nullopt},
  };
  EXPECT_EQ(refs, expected);
}

// Every likelihood here references the undeclared 'unknown'. The first three cases still fail on
// the observation name, which shows that name checks run first. Names clash with a parameter, are
// empty, or repeat another likelihood's name.
TEST(ModelValidate, ObservationNamesAreCheckedBeforeReferences) {
  auto lik = [](std::string name) {
    return likelihood(LikelihoodFamily::Normal, std::move(name), param("unknown"), SigmaSpec::constant(1), "y");
  };
  const std::vector<PriorSpec> priors = {normal("mu", C(0), C(1))};
  const struct {
    std::vector<PriorSpec> priors;
    std::vector<LikelihoodSpec> liks;
    std::string message;
  } cases[] = {
      {priors, {lik("mu")}, "observation name 'mu' must be unique and distinct from parameter names"},
      {priors, {lik("")}, "observation name '' must be unique and distinct from parameter names"},
      {{}, {lik("y"), lik("y")}, "observation name 'y' must be unique and distinct from parameter names"},
      {{}, {lik("y")},
       "unknown parameter 'unknown' referenced by the linear predictor of likelihood 'y'. This model declares no "
       "parameters."},
  };
  for (const auto& c : cases) {
    auto s = validate::validate_model_references(c.priors, c.liks);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Deterministics and potentials are not part of the reference set.
  EXPECT_TRUE(validate::validate_model_references(priors, {}).has_value());
}

TEST(ModelValidate, HyperparameterResolution) {
  zorvik_core::graph::Graph g;
  // tau already maps to node index 7, so resolving it returns 7 directly without adding a node.
  validate::ValueNodes nodes{{"tau", 7}};
  // A constant hyperparameter is appended to the graph as a Const node, and its new index is
  // returned.
  auto c = validate::resolve_hyper(C(2.5), g, nodes);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<zorvik_core::graph::op::Const>(g.nodes[*c].op).value, 2.5);
  EXPECT_EQ(*validate::resolve_hyper(P("tau"), g, nodes), 7u);
  auto missing = validate::resolve_hyper(P("mu"), g, nodes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ModelError::Kind::Reference);
  EXPECT_EQ(missing.error().message(),
            "hyperparameter 'mu' has no value node. Declare it before the prior that references it.");
  EXPECT_EQ(g.nodes.size(), 1u);  // a failed resolution appends nothing

  // In the error, available names are listed as [Beta, alpha, zeta], which is byte order with
  // uppercase first. This differs from the declaration order used in the parameter-reference
  // messages above.
  const validate::Values values{{"zeta", 1.0}, {"Beta", 2.0}, {"alpha", 3.0}};
  EXPECT_EQ(*validate::resolve_hyper_value(P("alpha"), values, "x"), 3.0);
  EXPECT_EQ(*validate::resolve_hyper_value(C(-1), values, "x"), -1.0);
  auto none = validate::resolve_hyper_value(P("mu"), values, "non-centered parameter 'theta'");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ModelError::Kind::Reference);
  EXPECT_EQ(none.error().message(),
            "parameter 'mu' referenced by non-centered parameter 'theta' has no value yet. It must be declared before "
            "the parameter that depends on it. Available at this point: [Beta, alpha, zeta]");
}

TEST(ModelValidate, Refusals) {
  // Any potential at all, even a constant one, refuses prior predictive simulation. An empty list
  // passes.
  EXPECT_EQ(message_of(validate::reject_potentials_for_prior_predictive({})), "ok");
  EXPECT_EQ(message_of(validate::reject_potentials_for_prior_predictive({{"p", constant(1)}})),
            "prior predictive simulation is not defined for models with potentials; custom density terms do not "
            "supply a prior random generator");
  EXPECT_EQ(message_of(validate::reject_discrete_priors_for_gradient_sampling({normal("b", C(0), C(1))})), "ok");
  // Only the discrete priors are named, in declaration order; the continuous b between them is
  // skipped.
  EXPECT_EQ(message_of(validate::reject_discrete_priors_for_gradient_sampling(
                {poisson("a", 1), normal("b", C(0), C(1)), bernoulli("c", 0.5)})),
            "Discrete prior parameter(s) [a, c] cannot be sampled with HMC/NUTS. Bernoulli and Poisson priors are "
            "currently supported only by sample_prior_predictive(); posterior inference requires continuous "
            "parameters or explicit marginalisation.");
}

}  // namespace
