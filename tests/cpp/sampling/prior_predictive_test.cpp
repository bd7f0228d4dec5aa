/*
 * Tests prior predictive sampling end to end. Small model specs go through mc::compile, then
 * pp::prior_predictive or pp::sample_prior_draw draws from a ChaCha8 stream. Draws are checked
 * against closed-form CDFs with a chi-square test. Exact generator use is checked by replaying a
 * twin generator with the same seed and comparing the next 64-bit output, which also shows that
 * refusals consume nothing. Other tests check the refusal messages for bad parameters, failing
 * draws, mismatched priors and oversized requests.
 */
#include "core/sampling/prior_predictive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/model/compile.hpp"
#include "core/sampling/sampler_records.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"
#include "platform/random_test_support.hpp"

namespace pp = zorvik_core::prior_sampling;
namespace ms = zorvik_core::model::spec;
namespace mc = zorvik_core::model::compile;
namespace rnd = zorvik_platform::random;
namespace rt = random_test;
using ms::HyperParam;
using ms::MuExpr;
using ms::PriorSpec;
namespace prior = ms::prior;

namespace {

// c makes a fixed hyperparameter; p refers to another prior by name, which makes the prior
// hierarchical, as the non-centred test below shows.
HyperParam c(double x) { return HyperParam::constant(x); }
HyperParam p(std::string name) { return HyperParam::param(std::move(name)); }

// The spec is kept next to its compiled definition because sampling needs the spec's priors as
// well as the definition's graph, display and matrix products.
struct Compiled {
  ms::ModelSpec spec;
  ms::CompiledDefinition def;
};

// On a compile error the message is recorded and the process aborts, because every caller uses the
// definition directly and a test cannot go on without one.
Compiled compile(ms::ModelSpec spec, const ms::NamedMatrices& matrices = {}) {
  auto def = mc::compile(spec, spec.vectors, matrices);
  if (!def) {
    ADD_FAILURE() << def.error().message();
    std::abort();
  }
  return {std::move(spec), std::move(*def)};
}

ms::ModelSpec priors_only(std::vector<PriorSpec> priors) {
  ms::ModelSpec spec;
  spec.priors = std::move(priors);
  return spec;
}

// Returns the expected unchanged so that refusal tests can inspect error().
std::expected<pp::PriorPredictive, ms::ModelError> run(const Compiled& m, std::uint64_t n, rnd::ChaCha8& rng) {
  return pp::prior_predictive(m.def.graph, m.spec.priors, m.def.display, m.def.matrix_products, n, rng);
}

// The generator is derived from the seed through stream_seed with the prior tag, so the same seed
// gives identical columns, as the repeat run in the columns test checks.
pp::PriorPredictive run_ok(const Compiled& m, std::uint64_t n, std::uint64_t seed) {
  rnd::ChaCha8 rng(rnd::stream_seed(seed, rnd::kTagPriorGn));
  auto r = run(m, n, rng);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

double student_t_cdf(double t, double nu) {
  const double tail = 0.5 * rt::beta_i(nu / 2.0, 0.5, nu / (nu + t * t));
  return t > 0 ? 1.0 - tail : tail;
}

// Sums the pmf for k = 0..floor(x) through term·λ/(k+1), starting from e^−λ. For x = 1.5 and λ = 4
// this is e^−4·(1 + 4) ≈ 0.0916. The half-integer bin edges used below make each floor land on a
// whole count.
double poisson_cdf(double x, double lam) {
  if (x < 0) return 0.0;
  double term = std::exp(-lam), sum = 0.0;
  for (int k = 0; k <= static_cast<int>(std::floor(x)); ++k) {
    sum += term;
    term *= lam / (k + 1);
  }
  return sum;
}

}  // namespace

// The displayed draws of every prior kind follow the prior's own distribution.
TEST(PriorPredictive, EveryPriorKindFollowsItsDistribution) {
  // Each case pairs a prior with its closed-form CDF and bin edges; chi_square compares the binned
  // counts of 20000 draws with the CDF differences. The Bernoulli case has a single edge, 0.5, and
  // so two bins.
  const double pi = std::numbers::pi;
  const struct {
    const char* what;
    PriorSpec prior;
    std::function<double(double)> cdf;
    std::vector<double> edges;
  } cases[] = {
      {"Normal", prior::Normal{"x", c(1.0), c(2.0)}, [](double x) { return rt::normal_cdf((x - 1.0) / 2.0); },
       rt::grid(-5.0, 7.0, 0.5)},
      {"HalfNormal", prior::HalfNormal{"x", c(1.5)}, [](double x) { return 2.0 * rt::normal_cdf(x / 1.5) - 1.0; },
       rt::grid(0.1, 5.0, 0.2)},
      {"Exponential", prior::Exponential{"x", c(2.0)}, [](double x) { return 1.0 - std::exp(-2.0 * x); },
       rt::grid(0.05, 3.0, 0.1)},
      {"LogNormal", prior::LogNormal{"x", c(0.5), c(0.4)},
       [](double x) { return rt::normal_cdf((std::log(x) - 0.5) / 0.4); }, rt::grid(0.5, 5.0, 0.15)},
      {"StudentT nu=3", prior::StudentT{"x", 3.0, 1.0, 2.0}, [](double x) { return student_t_cdf((x - 1.0) / 2.0, 3.0); },
       rt::grid(-8.0, 10.0, 0.5)},
      {"StudentT nu=1", prior::StudentT{"x", 1.0, 0.0, 1.0}, [pi](double x) { return 0.5 + std::atan(x) / pi; },
       rt::grid(-10.0, 10.0, 0.5)},
      {"Uniform", prior::Uniform{"x", -1.0, 3.0}, [](double x) { return (x + 1.0) / 4.0; }, rt::grid(-0.8, 2.8, 0.2)},
      {"Bernoulli", prior::Bernoulli{"x", 0.3}, [](double x) { return x < 0 ? 0.0 : x < 1 ? 0.7 : 1.0; }, {0.5}},
      {"Poisson", prior::Poisson{"x", 4.0}, [](double x) { return poisson_cdf(x, 4.0); }, rt::grid(0.5, 12.5, 1.0)},
      {"Gamma alpha=0.5", prior::Gamma{"x", 0.5, 2.0}, [](double x) { return rt::gamma_p(0.5, 2.0 * x); },
       rt::grid(0.01, 2.0, 0.05)},
      {"Gamma alpha=2.5", prior::Gamma{"x", 2.5, 1.5}, [](double x) { return rt::gamma_p(2.5, 1.5 * x); },
       rt::grid(0.2, 5.0, 0.2)},
      {"Beta", prior::Beta{"x", 2.0, 3.0}, [](double x) { return rt::beta_i(2.0, 3.0, x); }, rt::grid(0.05, 0.95, 0.05)},
      {"Beta small shapes", prior::Beta{"x", 0.5, 0.7}, [](double x) { return rt::beta_i(0.5, 0.7, x); },
       rt::grid(0.05, 0.95, 0.05)},
  };
  for (const auto& k : cases) {
    const auto m = compile(priors_only({k.prior}));
    // Every case uses seed 17, so each prior starts from the same stream position.
    const auto r = run_ok(m, 20000, 17);
    ASSERT_EQ(r.parameters.size(), 1u) << k.what;
    // A single scalar prior gives exactly one column, holding its displayed draws.
    const auto chi = rt::chi_square(r.parameters[0], k.edges, k.cdf);
    EXPECT_TRUE(chi.passes()) << k.what << ": chi-square " << chi.statistic << " on " << chi.df << " df";
  }

  // A vector parameter: every coordinate is an independent N(mu, sigma^2) column.
  const auto m = compile(priors_only({prior::VectorNormal{"v", 3, -1.0, 0.5}}));
  const auto r = run_ok(m, 20000, 18);
  // A VectorNormal of length 3 yields three columns, each checked against N(−1, 0.5²). The grid
  // spans the mean ±3 sd.
  ASSERT_EQ(r.parameters.size(), 3u);
  for (const auto& column : r.parameters) {
    const auto chi = rt::chi_square(column, rt::grid(-2.5, 0.5, 0.1), [](double x) { return rt::normal_cdf((x + 1.0) / 0.5); });
    EXPECT_TRUE(chi.passes()) << chi.statistic;
  }
}

// The draws a prior takes from the generator, in order: the Gamma draw of a shape below 1 is one variate of
// shape + 1 then one open uniform; the Beta raw value is ln G1 - ln G2 with alpha's variate first; a
// Bernoulli takes one 64-bit output whatever p is.
TEST(PriorPredictive, DrawsConsumeTheGeneratorInTheStatedOrder) {
  {
    // For shape 0.5 the draw is log G − log rate + log U / shape, with G of shape 1.5. Here U is
    // an open uniform taken after G. Matching the next outputs proves nothing more was consumed.
    rnd::ChaCha8 rng(3), twin(3);
    const double got = pp::log_gamma(0.5, 2.0, rng).value();
    const double g = rnd::Gamma::create(1.5, 1.0)->sample(twin);
    const double u = rnd::open01(twin);
    EXPECT_EQ(got, std::log(g) - std::log(2.0) + std::log(u) / 0.5);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  {
    rnd::ChaCha8 rng(4), twin(4);
    // For shape 2, one Gamma(2, 1) variate is scaled by rate 0.5 and no uniform follows.
    const double got = pp::log_gamma(2.0, 0.5, rng).value();
    EXPECT_EQ(got, std::log(rnd::Gamma::create(2.0, 1.0)->sample(twin)) - std::log(0.5));
    EXPECT_EQ(rng.next_u64(), twin.next_u64());  // no uniform for a shape of at least 1
  }
  {
    // Beta(2, 0.5) is drawn as log-odds: raw = log G1 − log G2 with unit rates and the alpha draw
    // first. Logistic of the raw value equals G1/(G1+G2).
    const auto m = compile(priors_only({prior::Beta{"b", 2.0, 0.5}}));
    rnd::ChaCha8 rng(5), twin(5);
    const auto draw = pp::sample_prior_draw(m.def.graph, m.spec.priors, m.def.display, m.def.matrix_products, rng).value();
    const double g1 = pp::log_gamma(2.0, 1.0, twin).value();
    const double g2 = pp::log_gamma(0.5, 1.0, twin).value();
    ASSERT_EQ(draw.raw.size(), 1u);
    EXPECT_EQ(draw.raw[0], g1 - g2);
    EXPECT_EQ(draw.displayed[0], zorvik_core::autodiff::logistic(g1 - g2));
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  // With p at 0 or at 1 every draw equals p, yet each of the 50 draws still takes exactly one
  // 64-bit output, so later stream positions do not depend on p.
  for (const double prob : {0.0, 1.0}) {
    const auto m = compile(priors_only({prior::Bernoulli{"z", prob}}));
    rnd::ChaCha8 rng(6), twin(6);
    const auto r = run(m, 50, rng).value();
    for (const double x : r.parameters[0]) EXPECT_EQ(x, prob);
    for (int i = 0; i < 50; ++i) twin.next_u64();
    EXPECT_EQ(rng.next_u64(), twin.next_u64()) << prob;
  }
}

TEST(PriorPredictive, HelperRefusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, negative zero, negatives, infinity and NaN all get the same message from positive and
  // from either argument of log_gamma.
  for (const double bad : {0.0, -0.0, -1.0, inf, nan}) {
    EXPECT_EQ(pp::positive(bad).error(), "prior parameters must be finite and positive");
    rnd::ChaCha8 rng(1), twin(1);
    EXPECT_EQ(pp::log_gamma(bad, 1.0, rng).error(), "prior parameters must be finite and positive");
    EXPECT_EQ(pp::log_gamma(1.0, bad, rng).error(), "prior parameters must be finite and positive");
    // log_gamma refuses before drawing, so the generator is still at its start.
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  // The smallest subnormal double is accepted, so positive has no magnitude floor above zero.
  EXPECT_EQ(pp::positive(4.9e-324).value(), 4.9e-324);
  for (const double bad : {inf, -inf, nan}) EXPECT_EQ(pp::finite(bad).error(), "unconstrained prior draw is not representable");
  EXPECT_EQ(pp::logit_stable(0.5), 0.0);
  // log(0.25/0.75) = −ln 3.
  EXPECT_NEAR(pp::logit_stable(0.25), -std::log(3.0), 1e-15);
}

// A hierarchical Normal is non-centred: its raw coordinate is the standard normal alone and its displayed
// value is tau + 2 z, so its marginal is N(0, 1 + 4).
TEST(PriorPredictive, HierarchicalNormalIsDrawnNonCentred) {
  // Theta's mean is the drawn tau. Its raw coordinate is the standard normal z alone, and its
  // displayed value is tau + 2z.
  const auto m = compile(priors_only({prior::Normal{"tau", c(0.0), c(1.0)}, prior::Normal{"theta", p("tau"), c(2.0)}}));
  rnd::ChaCha8 rng(rnd::stream_seed(8, rnd::kTagPriorGn));
  std::vector<double> theta;
  for (int s = 0; s < 20000; ++s) {
    const auto draw = pp::sample_prior_draw(m.def.graph, m.spec.priors, m.def.display, m.def.matrix_products, rng).value();
    ASSERT_EQ(draw.raw.size(), 2u);
    ASSERT_EQ(draw.displayed[0], draw.raw[0]);
    ASSERT_EQ(draw.displayed[1], draw.displayed[0] + 2.0 * draw.raw[1]);
    theta.push_back(draw.displayed[1]);
  }
  // Marginal variance is 1 + 2² = 5, hence the √5 scale.
  const auto chi = rt::chi_square(theta, rt::grid(-6.0, 6.0, 0.4), [](double x) { return rt::normal_cdf(x / std::sqrt(5.0)); });
  EXPECT_TRUE(chi.passes()) << chi.statistic;
}

// Outputs and observations: a scalar output gets one value per draw, a vector one its elements in order,
// and observation column h holds len values per draw.
TEST(PriorPredictive, ColumnsOfOutputsAndObservations) {
  ms::ModelSpec spec = priors_only({prior::Normal{"mu", c(0.0), c(1.0)}, prior::HalfNormal{"sigma", c(1.0)}});
  spec.vectors["x"] = {1.0, 2.0, 3.0};
  spec.dimensions["x"] = "t";
  spec.vectors["y"] = {0.0, 0.0, 0.0, 0.0};
  spec.likelihoods.push_back({zorvik_core::LikelihoodFamily::Normal, "y_obs", MuExpr::param("mu"),
                              ms::SigmaSpec::param("sigma"), "y"});
  spec.deterministics.emplace_back("twice", MuExpr::binary(zorvik_core::graph::ElementwiseOp::Mul, MuExpr::param("mu"),
                                                           MuExpr::constant(2.0)));
  spec.deterministics.emplace_back("shifted", MuExpr::binary(zorvik_core::graph::ElementwiseOp::Add, MuExpr::param("mu"),
                                                             MuExpr::data("x")));
  const auto m = compile(spec);
  const std::uint64_t n = 5000;
  const auto r = run_ok(m, n, 21);
  // "twice" is scalar, so it reports length 0 but still gets one value per draw; "shifted" adds
  // the 3-element x and gets 3.
  EXPECT_EQ(r.deterministic_lengths, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(r.observation_lengths, (std::vector<std::uint64_t>{4}));
  ASSERT_EQ(r.parameters.size(), 2u);
  ASSERT_EQ(r.deterministics[0].size(), n);
  ASSERT_EQ(r.deterministics[1].size(), 3 * n);
  ASSERT_EQ(r.observations[0].size(), 4 * n);
  std::vector<double> standardized;
  for (std::uint64_t s = 0; s < n; ++s) {
    const double mu = r.parameters[0][s], sigma = r.parameters[1][s];
    ASSERT_EQ(r.deterministics[0][s], mu * 2.0);
    // Element j of draw s sits at s·3 + j, and x[j] = j + 1.
    for (std::uint64_t j = 0; j < 3; ++j) ASSERT_EQ(r.deterministics[1][s * 3 + j], mu + (j + 1.0));
    // Each simulated observation is standardised by its own draw's mu and sigma, so all 4n values
    // should be N(0, 1) whatever the prior draw.
    for (std::uint64_t j = 0; j < 4; ++j) standardized.push_back((r.observations[0][s * 4 + j] - mu) / sigma);
  }
  const auto chi = rt::chi_square(standardized, rt::grid(-3.0, 3.0, 0.25), rt::normal_cdf);
  EXPECT_TRUE(chi.passes()) << chi.statistic;

  // No draws: empty columns, nothing consumed.
  rnd::ChaCha8 rng(2), twin(2);
  // Zero draws still report the column counts and lengths, with empty columns and no randomness
  // used.
  const auto none = run(m, 0, rng).value();
  EXPECT_EQ(none.parameters.size(), 2u);
  EXPECT_TRUE(none.parameters[0].empty() && none.observations[0].empty() && none.deterministics[1].empty());
  EXPECT_EQ(none.deterministic_lengths, r.deterministic_lengths);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());

  // Same seed, same numbers; swapping two independent priors changes them.
  const auto again = run_ok(m, n, 21);
  EXPECT_EQ(again.observations, r.observations);
  EXPECT_EQ(again.parameters, r.parameters);
  // After the swap, mu is drawn from a later part of the same stream, so its column differs. This
  // shows that draws follow the order of the priors.
  ms::ModelSpec swapped = spec;
  std::swap(swapped.priors[0], swapped.priors[1]);
  const auto other = run_ok(compile(swapped), n, 21);
  EXPECT_NE(other.parameters[1], r.parameters[0]);
}

// A prior multiplied by a data matrix with 3 columns becomes 3 coordinates per draw.
TEST(PriorPredictive, MatrixProductPromotesThePriorToAVector) {
  // mat_vec against a matrix of 2 rows and 3 columns turns beta into 3 coordinates. With mean 0
  // and scale 1 the displayed values equal the raw ones.
  ms::ModelSpec spec = priors_only({prior::Normal{"beta", c(0.0), c(1.0)}});
  spec.vectors["y"] = {0.0, 0.0};
  spec.likelihoods.push_back({zorvik_core::LikelihoodFamily::Normal, "y_obs", MuExpr::mat_vec("beta", "X"),
                              ms::SigmaSpec::constant(1.0), "y"});
  const auto m = compile(spec, {{"X", ms::NamedMatrix{{1, 0, 0, 0, 1, 0}, 2, 3}}});
  rnd::ChaCha8 rng(9);
  const auto draw = pp::sample_prior_draw(m.def.graph, m.spec.priors, m.def.display, m.def.matrix_products, rng).value();
  EXPECT_EQ(draw.raw.size(), 3u);
  EXPECT_EQ(draw.displayed, draw.raw);
  const auto r = run_ok(m, 10, 1);
  EXPECT_EQ(r.parameters.size(), 3u);
}

TEST(PriorPredictive, FailuresEndTheSimulation) {
  const double lots = 1e300;
  const struct {
    const char* what;
    ms::ModelSpec spec;
    std::string message;
  } cases[] = {
      {"hierarchical scale drawn negative",
       priors_only({prior::Normal{"s", c(-0.5), c(1e-300)}, prior::HalfNormal{"h", p("s")}}), "sigma must be > 0"},
      {"Poisson rate beyond exact counts", priors_only({prior::Poisson{"k", lots}}),
       "Poisson rate outside the supported exact-count range"},
      {"overflowing output",
       [] {
         // A mean of 800 lies far above ln of the largest double (about 709.8), so exp(mu)
         // overflows on practically every draw.
         auto s = priors_only({prior::Normal{"mu", c(800.0), c(1.0)}});
         s.deterministics.emplace_back("big", MuExpr::unary(zorvik_core::graph::ElementwiseOp::Exp, MuExpr::param("mu")));
         return s;
       }(),
       "deterministic 'big' is nonfinite in a prior predictive draw"},
  };
  for (const auto& k : cases) {
    const auto m = compile(k.spec);
    rnd::ChaCha8 rng(1);
    const auto r = run(m, 10, rng);
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
    EXPECT_EQ(r.error().kind, ms::ModelError::Kind::Invalid) << k.what;
  }

  // Priors that do not make the graph's coordinates.
  const auto m = compile(priors_only({prior::Normal{"a", c(0.0), c(1.0)}, prior::Normal{"b", c(0.0), c(1.0)}}));
  rnd::ChaCha8 rng(1);
  // Supplying fewer priors than the graph has coordinates is caught by comparing the raw count
  // with the compiled dimension.
  const std::vector<PriorSpec> fewer = {m.spec.priors[0]};
  const auto r = pp::prior_predictive(m.def.graph, fewer, m.def.display, m.def.matrix_products, 1, rng);
  EXPECT_EQ(r.error().message(), "prior sampler produced 1 raw values, but the compiled model requires 2");
}

// n_samples x values per draw may reach 1,000,000,000 and not exceed it; the values per draw are the display
// entries, the observed values and max(length, 1) per output, at least 1.
TEST(PriorPredictive, SizeGuard) {
  const std::uint64_t heads[] = {3};
  const std::uint64_t outputs[] = {0, 4};
  // The count is display entries plus observed lengths plus max(length, 1) per output: 2 + 3 + 1 +
  // 4 = 10.
  EXPECT_EQ(pp::values_per_draw(2, heads, outputs), 10u);
  // With nothing at all a draw still counts 1, so a request is never sized at zero per draw.
  EXPECT_EQ(pp::values_per_draw(0, {}, {}), 1u);
  const std::uint64_t huge[] = {~0ULL, 5};
  // Sums that would pass 2⁶⁴ saturate at the maximum instead of wrapping.
  EXPECT_EQ(pp::values_per_draw(7, huge, {}), ~0ULL);

  ms::ModelSpec spec = priors_only({prior::Normal{"mu", c(0.0), c(1.0)}, prior::HalfNormal{"sigma", c(1.0)}});
  spec.vectors["y"] = {0.0, 0.0, 0.0};
  spec.vectors["x"] = {1.0, 2.0, 3.0, 4.0};
  spec.dimensions["x"] = "t";
  spec.likelihoods.push_back({zorvik_core::LikelihoodFamily::Normal, "y_obs", MuExpr::param("mu"),
                              ms::SigmaSpec::param("sigma"), "y"});
  spec.deterministics.emplace_back("scalar", MuExpr::param("mu"));
  spec.deterministics.emplace_back("vector", MuExpr::binary(zorvik_core::graph::ElementwiseOp::Mul, MuExpr::param("mu"),
                                                            MuExpr::data("x")));
  // The two display entries are mu and sigma.
  const auto full = compile(spec);              // 2 + 3 + 1 + 4 = 10 values per draw
  const auto params = compile(priors_only({prior::Normal{"a", c(0.0), c(1.0)}, prior::Normal{"b", c(0.0), c(1.0)},
                                           prior::Normal{"c", c(0.0), c(1.0)}}));  // display entries only
  const auto nothing = compile(priors_only({}));  // counts 1
  const std::string advice = "; reduce n_samples or the number of observations";
  // Each case is just over the limit. 100,000,001 × 10 = 1,000,000,010, 333,333,334 × 3 =
  // 1,000,000,002 and 1,000,000,001 × 1. 2⁶² × 10 overflows 64 bits and gets its own message.
  const struct {
    const Compiled* model;
    std::uint64_t n;
    std::string message;
  } cases[] = {
      {&full, 100'000'001, "prior predictive sampling would hold 1000000010 values, above the safety limit of 1000000000" + advice},
      {&params, 333'333'334, "prior predictive sampling would hold 1000000002 values, above the safety limit of 1000000000" + advice},
      {&nothing, 1'000'000'001, "prior predictive sampling would hold 1000000001 values, above the safety limit of 1000000000" + advice},
      {&full, 1ULL << 62, "prior predictive sampling size overflows the safety limit of 1000000000 values" + advice},
  };
  for (const auto& k : cases) {
    rnd::ChaCha8 rng(1), twin(1);
    const auto r = run(*k.model, k.n, rng);
    ASSERT_FALSE(r.has_value()) << k.n;
    EXPECT_EQ(r.error().message(), k.message);
    // The size refusal happens before any draw is taken.
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  // At the limit the guard lets the request through (shown on its own: running it would fill 8 GB).
  const std::uint64_t factors[] = {100'000'000, 10};
  // 100,000,000 × 10 equals kValueLimit exactly, and a product equal to the limit passes.
  EXPECT_TRUE(zorvik_core::sampler::check_request_size("prior predictive sampling", factors, pp::kValueLimit, "").has_value());
}
