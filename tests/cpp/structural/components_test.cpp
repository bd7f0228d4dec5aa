// Structural components and configuration: variance specifications and their conjugate draw, the five
// component constructors, validation order and size refusals, block-diagonal assembly and observation rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "core/structural/components.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"
#include "structural/structural_support.hpp"

namespace {

using namespace structural_support;
namespace rnd = zorvik_platform::random;
using st::Component;
using st::StructuralConfig;
using st::VarianceParameter;

// Shared expected messages, compared exactly through error_text in several tests.
const std::string kVarianceText =
    "invalid parameter: variance requires a finite nonnegative fixed value or positive inverse-gamma shape and "
    "scale";
const std::string kComponentsText =
    "invalid parameter: components require unique nonempty names, positive dimensions and one variance per "
    "coordinate";
const std::string kDesignText =
    "invalid parameter: design must have one finite row per time and match total regression features";
// Aggregate order: components, observation noise variance (fixed 1 by default), then the optional
// Student-t degrees of freedom.
StructuralConfig config_of(std::vector<Component> components, VarianceParameter noise = fixed(1.0),
                           std::optional<double> df = std::nullopt) {
  return StructuralConfig{std::move(components), noise, df};
}

// A one-state level with an inverse-gamma innovation prior and initial mean 0; the name parameter
// lets tests build duplicates or empty names.
Component level(const char* name = "level", double initial_variance = 10.0) {
  return Component::level(name, ig(2.0, 0.5), 0.0, initial_variance);
}

// ---- VarianceParameter ------------------------------------------------------------------------------------

TEST(VarianceParameter, ValidatesFixedValuesAndInverseGammaParameters) {
  struct Case {
    VarianceParameter v;
    bool ok;
  };
  // Fixed values accept zero of either sign and refuse any negative, even -1e-300; inverse gamma
  // needs shape and scale both finite and positive.
  const Case cases[] = {
      {fixed(0.0), true},        {fixed(-0.0), true},      {fixed(3.5), true},         {fixed(-1e-300), false},
      {fixed(kInf), false},      {fixed(kNaN), false},     {ig(2.0, 1.0), true},       {ig(2.0, 0.0), false},
      {ig(0.0, 1.0), false},     {ig(kInf, 1.0), false},   {ig(1.0, kNaN), false},     {ig(-1.0, 1.0), false},
  };
  for (const Case& c : cases) {
    auto r = c.v.validate();
    // Streams the three fields so a failing case can be told apart.
    EXPECT_EQ(r.has_value(), c.ok) << c.v.value << " " << c.v.shape << " " << c.v.scale;
    if (!c.ok) {
      EXPECT_EQ(error_text(r), kVarianceText);
    }
  }
  EXPECT_EQ(fixed(2.5).point_value(), 2.5);
  // Scale 3 / (shape 2 + 1) = 1.
  EXPECT_EQ(ig(2.0, 3.0).point_value(), 1.0);  // the prior mode scale / (shape + 1)
}

// Comparing the next output of the used generator with a fresh one of the same seed shows the
// fixed sample consumed no random state.
TEST(VarianceParameter, FixedSampleLeavesTheGeneratorAlone) {
  rnd::ChaCha8 used(5);
  rnd::ChaCha8 fresh(5);
  auto v = fixed(2.0).sample(10, used, 4.0);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 2.0);
  EXPECT_EQ(used.next_u64(), fresh.next_u64());
}

TEST(VarianceParameter, InverseGammaSampleIsTheConjugateDraw) {
  // Shape 2 and scale 1 with 10 squared terms summing to 4: Gamma shape 7, rate 3, and the variance 1 / g.
  rnd::ChaCha8 a(11);
  rnd::ChaCha8 b(11);
  auto v = ig(2.0, 1.0).sample(10, a, 4.0);
  ASSERT_TRUE(v);
  // Shape 2 + 10 / 2 = 7 and rate 1 + 4 / 2 = 3; the second argument 1/3 is the reciprocal of that
  // rate.
  auto gamma = rnd::Gamma::create(7.0, 1.0 / 3.0);
  ASSERT_TRUE(gamma);
  // Exact equality holds only if the sample takes one gamma draw from the same stream and inverts
  // it.
  EXPECT_EQ(*v, 1.0 / gamma->sample(b));
  // Both generators must end at the same position, so no extra numbers were drawn.
  EXPECT_EQ(a.next_u64(), b.next_u64());

  // A conditional that cannot be formed keeps its numerical-failure kind and prints both values.
  rnd::ChaCha8 c(1);
  // Scale 1 + (-inf) / 2 is -inf, which appears in the message.
  auto bad = ig(2.0, 1.0).sample(10, c, -kInf);
  EXPECT_EQ(error_text(bad), "numerical failure: invalid inverse-gamma conditional (shape=7, scale=-inf)");
}

// ---- constructors -----------------------------------------------------------------------------------------

TEST(Component, TrendDamping) {
  // Damping 1 gives the row-major transition [[1,1],[0,1]], the undamped local linear trend; the
  // observation reads the level only.
  auto ok = Component::trend("trend", ig(2, 1), ig(2, 1), {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, 1.0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transition, (std::vector<double>{1.0, 1.0, 0.0, 1.0}));
  EXPECT_EQ(ok->observation, (std::vector<double>{1.0, 0.0}));
  // Damping 0.8 scales the trend in both rows: level += 0.8 trend and trend *= 0.8.
  auto damped = Component::trend("trend", ig(2, 1), fixed(0.5), {1.0, 2.0}, {1.0, 0.0, 0.0, 1.0}, 0.8);
  ASSERT_TRUE(damped);
  EXPECT_EQ(damped->transition, (std::vector<double>{1.0, 0.8, 0.0, 0.8}));
  EXPECT_EQ(damped->innovations, (std::vector<VarianceParameter>{ig(2, 1), fixed(0.5)}));
  // 4.9e-324 is the smallest positive double and still lies inside (0,1].
  EXPECT_TRUE(Component::trend("t", ig(2, 1), ig(2, 1), {0, 0}, {1, 0, 0, 1}, 4.9e-324));  // subnormal passes
  // Zero of either sign, negatives, the next double above 1, NaN and infinity all fall outside
  // (0,1].
  for (double damping : {0.0, -0.0, -0.5, 1.0000000000000002, kNaN, kInf}) {
    auto r = Component::trend("trend", ig(2, 1), ig(2, 1), {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, damping);
    EXPECT_EQ(error_text(r), "invalid parameter: trend damping must lie in (0,1]") << damping;
  }
}

TEST(Component, SeasonalPeriodHarmonicsAndSize) {
  const std::string period_text = "invalid parameter: seasonality requires finite period > 2*harmonics > 0";
  // The period must exceed 2*harmonics strictly: 4.0 with two harmonics is refused, 4.0001 is
  // accepted.
  EXPECT_EQ(error_text(Component::seasonal("s", 4.0, 2, ig(2, 1), 1.0)), period_text);
  EXPECT_TRUE(Component::seasonal("s", 4.0001, 2, ig(2, 1), 1.0));
  EXPECT_EQ(error_text(Component::seasonal("s", 12.0, 0, ig(2, 1), 1.0)), period_text);
  EXPECT_EQ(error_text(Component::seasonal("s", kInf, 1, ig(2, 1), 1.0)), period_text);
  EXPECT_EQ(error_text(Component::seasonal("s", kNaN, 1, ig(2, 1), 1.0)), period_text);
  // Harmonics past 2^63, or whose squared width overflows, are refused before any size arithmetic.
  EXPECT_EQ(error_text(Component::seasonal("s", 1e300, std::uint64_t{1} << 63, ig(2, 1), 1.0)),
            "invalid parameter: too many harmonics");
  // 2^62 harmonics give width 2^63, whose square does not fit in 64 bits.
  EXPECT_EQ(error_text(Component::seasonal("s", 1e300, std::uint64_t{1} << 62, ig(2, 1), 1.0)),
            "invalid parameter: too many harmonics");
  // 3 (2h)^2: 1443 harmonics give 24,986,988 values, 1444 give 25,021,632.
  EXPECT_TRUE(st::allocation("seasonal component", 3, 2886, 2886, 1));
  // 1444 harmonics give width 2888, and 3 * 2888^2 = 25,021,632 exceeds 25,000,000.
  EXPECT_EQ(error_text(Component::seasonal("s", 1e6, 1444, ig(2, 1), 1.0)),
            with_advice("invalid parameter: seasonal component would materialize 25021632 values, above the safety limit of "
            "25 million"));

  auto s = Component::seasonal("s", 12.0, 1, ig(2, 1), 3.0);
  ASSERT_TRUE(s);
  // lambda = 2 pi / 12 = pi / 6; the block is the row-major rotation [[cos, sin], [-sin, cos]].
  const double lambda = 6.283185307179586 / 12.0;
  EXPECT_EQ(s->transition, (std::vector<double>{std::cos(lambda), std::sin(lambda), -std::sin(lambda),
                                                std::cos(lambda)}));
  EXPECT_NEAR(s->transition[0], std::cos(std::numbers::pi / 6), 1e-15);
  EXPECT_EQ(s->observation, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(s->initial_mean, (std::vector<double>{0.0, 0.0}));
  // The last constructor argument times the identity: 3 on each diagonal entry.
  EXPECT_EQ(s->initial_covariance, (std::vector<double>{3.0, 0.0, 0.0, 3.0}));

  // Two harmonics: rotation blocks on the diagonal, observation 1 at each block's first coordinate.
  auto s2 = Component::seasonal("s", 7.0, 2, fixed(0.1), 1.0);
  ASSERT_TRUE(s2);
  // The second harmonic uses frequency 2 * 2 pi / 7, and its block occupies rows and columns 2 and
  // 3 of the 4 x 4 matrix; entries between blocks stay zero.
  const double l2 = (2.0 * 6.283185307179586) / 7.0;
  EXPECT_EQ(s2->transition[2 * 4 + 2], std::cos(l2));
  EXPECT_EQ(s2->transition[2 * 4 + 3], std::sin(l2));
  EXPECT_EQ(s2->transition[3 * 4 + 2], -std::sin(l2));
  EXPECT_EQ(s2->transition[0 * 4 + 2], 0.0);
  EXPECT_EQ(s2->observation, (std::vector<double>{1.0, 0.0, 1.0, 0.0}));
  // All four coordinates share the one innovation variance.
  EXPECT_EQ(s2->innovations, std::vector<VarianceParameter>(4, fixed(0.1)));
}

TEST(Component, ArStationarityAndCompanionForm) {
  // Wraps Component::ar with zero initial mean and an identity initial covariance sized to the
  // coefficient count.
  const auto ar = [](std::vector<double> phi) {
    const std::size_t p = phi.size();
    std::vector<double> cov(p * p, 0.0);
    for (std::size_t i = 0; i < p; ++i) cov[i * p + i] = 1.0;
    return Component::ar("ar", std::move(phi), ig(2, 1), std::vector<double>(p, 0.0), cov);
  };
  const std::string unstable = "invalid parameter: AR coefficients must define a stable process";
  const std::string empty = "invalid parameter: AR coefficients must be finite and nonempty";
  EXPECT_TRUE(ar({0.5}));
  EXPECT_TRUE(ar({1.2, -0.5}));
  EXPECT_TRUE(ar({0.9999999999}));
  // Coefficients of 1 or -1 sit on the stability boundary and are refused, while 0.9999999999
  // passes.
  EXPECT_EQ(error_text(ar({1.0})), unstable);
  EXPECT_EQ(error_text(ar({-1.0})), unstable);
  EXPECT_EQ(error_text(ar({0.5, 0.6})), unstable);  // second stage (0.5 + 0.6 * 0.5) / 0.64 = 1.25
  // Empty and non-finite coefficients share one message.
  EXPECT_EQ(error_text(ar({})), empty);
  EXPECT_EQ(error_text(ar({kNaN})), empty);

  auto ar3 = ar({0.3, 0.2, 0.1});
  ASSERT_TRUE(ar3);
  // Companion form: the first row holds the coefficients and the subdiagonal ones shift the lags
  // down.
  EXPECT_EQ(ar3->transition, (std::vector<double>{0.3, 0.2, 0.1, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(ar3->observation, (std::vector<double>{1, 0, 0}));
  // Only the first coordinate gets the given innovation; the lag coordinates get fixed zero.
  EXPECT_EQ(ar3->innovations, (std::vector<VarianceParameter>{ig(2, 1), fixed(0.0), fixed(0.0)}));
  const StructuralConfig config = config_of({*ar3});
  EXPECT_TRUE(config.validate());
  // One name per coordinate, including the fixed-zero lags, built as component name plus
  // innovation index.
  EXPECT_EQ(config.variance_names(), (std::vector<std::string>{"ar.innovation[0]", "ar.innovation[1]",
                                                               "ar.innovation[2]"}));
}

TEST(Component, RegressionBlockIsAnIdentityRandomWalk) {
  // Arguments are initial mean, initial covariance and one innovation per coordinate; the
  // observation is zero because design values are placed per time by observation_rows.
  const Component r = Component::regression_block("x", {1.0, 2.0}, {1, 0, 0, 1}, {fixed(0.0), ig(3, 1)});
  EXPECT_TRUE(r.regression);
  EXPECT_EQ(r.transition, (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(r.observation, (std::vector<double>{0, 0}));
  EXPECT_EQ(r.dimension(), 2u);
}

// ---- validation -------------------------------------------------------------------------------------------

TEST(StructuralConfig, ValidationRefusesInOrder) {
  // Each mutated copy breaks exactly one rule so each case isolates one check.
  Component no_innovation = level("a");
  no_innovation.innovations.clear();
  Component empty_mean = level("a");
  empty_mean.initial_mean.clear();
  Component bad_innovation = level("a");
  bad_innovation.innovations = {fixed(-1.0)};
  // A two-state trend with three covariance values still constructs; only validate checks the
  // size.
  auto three_cov = Component::trend("t", ig(2, 1), ig(2, 1), {0, 0}, {1, 0, 1}, 1.0);
  ASSERT_TRUE(three_cov);
  Component asymmetric = *Component::trend("t", ig(2, 1), ig(2, 1), {0, 0}, {1, 0.5, 0.4, 1}, 1.0);
  Component non_finite = Component::level("a", ig(2, 1), kNaN, 1.0);

  struct Case {
    const char* name;
    StructuralConfig config;
    std::string text;
  };
  // Each config breaks one rule and the expected text names the check that refused it; the
  // empty-mean case puts a valid component first, so validation must reach the second.
  const Case cases[] = {
      {"no component", config_of({}), "invalid parameter: at least one component is required"},
      {"repeated name", config_of({level("a"), level("a")}), kComponentsText},
      {"empty name", config_of({level("")}), kComponentsText},
      {"empty initial mean", config_of({level("b"), empty_mean}), kComponentsText},
      {"innovation count", config_of({no_innovation}), kComponentsText},
      {"invalid innovation", config_of({bad_innovation}), kVarianceText},
      {"zero initial variance", config_of({level("a", 0.0)}),
       "matrix is not positive definite: initial covariance must be strictly positive definite"},
      {"three covariance values", config_of({*three_cov}),
       "invalid dimension: initial covariance has 3 entries; expected 4"},
      {"asymmetric covariance", config_of({asymmetric}),
       "matrix is not symmetric: initial covariance differs at (1, 0) and (0, 1)"},
      {"non-finite mean", config_of({non_finite}), "non-finite value: initial mean must contain only finite values"},
      {"invalid noise", config_of({level()}, ig(0.0, 1.0)), kVarianceText},
      {"zero noise", config_of({level()}, fixed(0.0)), "invalid parameter: observation variance must be positive"},
      {"df of one", config_of({level()}, fixed(1.0), 1.0),
       "invalid parameter: Student-t degrees of freedom must be finite and greater than one for conditional mean "
       "forecasts"},
      {"infinite df", config_of({level()}, fixed(1.0), kInf),
       "invalid parameter: Student-t degrees of freedom must be finite and greater than one for conditional mean "
       "forecasts"},
  };
  // The case name is streamed to identify a failing case.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.config.validate()), c.text) << c.name;

  // Degrees of freedom just above one are accepted, and so is an inverse-gamma noise prior with
  // finite df.
  EXPECT_TRUE(config_of({level()}, fixed(1.0), 1.0000001).validate());
  EXPECT_TRUE(config_of({level()}, ig(2.0, 1.0), 1000.0).validate());
  // A fixed innovation of zero (either sign) is valid; as observation variance it is not.
  EXPECT_TRUE(config_of({Component::level("l", fixed(-0.0), 0.0, 1.0)}).validate());
}

TEST(StructuralConfig, SizeRefusalsComeBeforeAnyMatrixIsBuilt) {
  // Components carrying no matrices at all: the size test must refuse before the block is handed to the
  // state-space constructor (which would complain about the missing transition instead).
  const auto bare = [](std::size_t d) {
    // A default component with no transition, observation or covariance; only the mean and
    // innovations are sized d.
    Component c;
    c.name = "big";
    c.initial_mean.assign(d, 0.0);
    c.innovations.assign(d, fixed(0.0));
    return c;
  };
  // 4 * 2501^2 = 25,020,004 exceeds 25 million.
  EXPECT_EQ(error_text(config_of({bare(2501)}).validate()),
            with_advice("invalid parameter: structural component would materialize 25020004 values, above the safety limit "
            "of 25 million"));
  // 4 * 2500^2 = 25,000,000 is at the limit, so the size check passes and the transition check
  // runs, expecting 2500^2 = 6,250,000 entries.
  EXPECT_EQ(error_text(config_of({bare(2500)}).validate()),
            "invalid dimension: transition has 0 entries; expected 6250000");
  // The whole state: 2501 level components pass one by one and fail together.
  std::vector<Component> many;
  // Each level has dimension 1, so the total state of 2501 gives the same 4 * 2501^2 count.
  for (int i = 0; i < 2501; ++i) {
    std::string name = "c";
    name += std::to_string(i);
    many.push_back(Component::level(std::move(name), fixed(1.0), 0.0, 1.0));
  }
  EXPECT_EQ(error_text(config_of(many).validate()),
            with_advice("invalid parameter: structural state would materialize 25020004 values, above the safety limit of 25 "
            "million"));
  // d whose square passes 2^62 overflows 4 d^2.
  EXPECT_EQ(error_text(st::allocation("structural component", 4, std::uint64_t{1} << 31, std::uint64_t{1} << 31, 1)),
            with_advice("invalid parameter: structural component size overflows and exceeds the safety limit of 25 million "
            "values"));
}

// ---- assembly and rows ------------------------------------------------------------------------------------

TEST(StructuralConfig, BuildAssemblesBlockDiagonalModel) {
  auto trend = Component::trend("trend", ig(2, 1), fixed(0.25), {1.0, 2.0}, {4.0, 0.5, 0.5, 3.0}, 0.9);
  ASSERT_TRUE(trend);
  // Dimension 1 from the level plus 2 from the trend gives 3.
  const StructuralConfig config = config_of({Component::level("level", ig(2, 3), 5.0, 10.0), *trend}, ig(1, 4));
  EXPECT_EQ(config.dimension(), 3u);
  EXPECT_EQ(config.variance_names(),
            (std::vector<std::string>{"level.innovation[0]", "trend.innovation[0]", "trend.innovation[1]"}));
  ASSERT_EQ(config.priors().size(), 3u);
  // priors() returns pointers into the components' innovations in state order; index 2 is the
  // trend's second innovation.
  EXPECT_EQ(config.priors()[2], &config.components[1].innovations[1]);

  // One variance per state coordinate, then the observation variance.
  auto model = config.build(std::vector<double>{0.5, 0.75, 0.125}, 2.0);
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->dimension, 3u);
  // Block diagonal: the level's 1 at (0,0), the damped trend block in rows and columns 1 and 2.
  EXPECT_EQ(model->transition, (std::vector<double>{1, 0, 0, 0, 1, 0.9, 0, 0, 0.9}));
  // The observation concatenates the component rows: level 1, trend [1, 0].
  EXPECT_EQ(model->observation, (std::vector<double>{1, 1, 0}));
  // Level mean 5, then the trend mean 1, 2.
  EXPECT_EQ(model->initial_mean, (std::vector<double>{5, 1, 2}));
  EXPECT_EQ(model->initial_covariance, (std::vector<double>{10, 0, 0, 0, 4, 0.5, 0, 0.5, 3}));
  EXPECT_EQ(model->process_covariance, (std::vector<double>{0.5, 0, 0, 0, 0.75, 0, 0, 0, 0.125}));
  EXPECT_EQ(model->observation_variance, 2.0);
  EXPECT_TRUE(model->process_diagonal);

  // The template uses every point value: 3 / 3 = 1, 1 / 3, the fixed 0.25, and 4 / 2 = 2.
  auto point = config.template_model();
  ASSERT_TRUE(point);
  EXPECT_EQ(point->process_covariance, (std::vector<double>{1, 0, 0, 0, 1.0 / 3.0, 0, 0, 0, 0.25}));
  EXPECT_EQ(point->observation_variance, 2.0);

  // Two variances for three coordinates are refused.
  EXPECT_EQ(error_text(config.build(std::vector<double>{0.5, 0.75}, 2.0)),
            "invalid parameter: innovation variance dimension mismatch");
  // A negative diagonal variance makes the process covariance fail the semidefinite check.
  EXPECT_EQ(error_text(config.build(std::vector<double>{0.5, -0.75, 0.1}, 2.0)),
            "matrix is not positive semidefinite: process covariance must be positive semidefinite");

  // with_variances changes the diagonal and the constant observation variance only.
  st::with_variances(*model, std::vector<double>{7, 8, 9}, 3.0);
  EXPECT_EQ(model->process_covariance, (std::vector<double>{7, 0, 0, 0, 8, 0, 0, 0, 9}));
  EXPECT_EQ(model->observation_variance, 3.0);
}

TEST(StructuralConfig, ObservationRowsPlaceExogenousColumns) {
  const StructuralConfig config =
      config_of({level("level"), Component::regression_block("x", {0, 0}, {1, 0, 0, 1}, {fixed(0), fixed(0)})});
  using Rows = std::vector<std::vector<double>>;
  // Two times, each design row holding two features for the two-state regression block.
  auto rows = config.observation_rows(2, Rows{{3, 4}, {5, 6}});
  ASSERT_TRUE(rows);
  // The level contributes 1 and the regression columns take the design values.
  EXPECT_EQ(*rows, (Rows{{1, 3, 4}, {1, 5, 6}}));
  // Refused cases: fewer rows than times, an extra feature, and a non-finite value.
  for (const Rows& bad : {Rows{{3, 4}}, Rows{{3, 4}, {5, 6, 7}}, Rows{{3, kNaN}, {5, 6}}}) {
    EXPECT_EQ(error_text(config.observation_rows(2, bad)), kDesignText);
  }
  // A missing design is refused when regression components exist.
  EXPECT_EQ(error_text(config.observation_rows(2, std::nullopt)), kDesignText);

  // Regression columns follow component order even when the blocks are not adjacent.
  const StructuralConfig split = config_of({Component::regression_block("a", {0}, {1}, {fixed(0)}), level("l"),
                                            Component::regression_block("b", {0}, {1}, {fixed(0)})});
  auto split_rows = split.observation_rows(1, Rows{{7, 8}});
  ASSERT_TRUE(split_rows);
  // Design columns are consumed in component order: a takes 7, the level gives 1, b takes 8.
  EXPECT_EQ(*split_rows, (Rows{{7, 1, 8}}));

  // Without regression components exog may only hold empty rows, one per time.
  const StructuralConfig plain = config_of({level("l")});
  // A missing design and empty rows give the same result.
  EXPECT_EQ(*plain.observation_rows(2, std::nullopt), (Rows{{1}, {1}}));
  EXPECT_EQ(*plain.observation_rows(2, Rows{{}, {}}), (Rows{{1}, {1}}));
  // Features without regression components are refused, and the row count must equal the number of
  // times.
  EXPECT_EQ(error_text(plain.observation_rows(2, Rows{{1}, {1}})), kDesignText);
  EXPECT_EQ(error_text(plain.observation_rows(3, Rows{{}, {}})), kDesignText);
  // Zero times give an empty result.
  EXPECT_TRUE(plain.observation_rows(0, std::nullopt)->empty());
}

}  // namespace
