// Local linear trend family: settings and data checks, the two-state filter and backward sampler against a
// textbook smoother, the Gibbs fit's streams and recovery of known variances, reproducibility across
// pools, and the predictive forecast.
#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/families/local_linear_trend.hpp"
#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace bt = zorvik_core::bayesian_trend;
namespace rnd = zorvik_platform::random;
using namespace family_test;

// The initial covariance is row-major 2 × 2: level variance 10, slope variance 1, no correlation.
// The slope prior's scale, 0.1, is smaller than the other two.
bt::LocalLinearTrendConfig small_config() {
  bt::LocalLinearTrendConfig c;
  c.initial_mean = {0.0, 0.0};
  c.initial_covariance = {10.0, 0.0, 0.0, 1.0};
  c.level_variance_prior = {2.0, 1.0};
  c.slope_variance_prior = {2.0, 0.1};
  c.observation_variance_prior = {2.0, 1.0};
  c.chains = 2;
  c.warmup = 10;
  c.draws = 20;
  c.thin = 1;
  c.seed = 3;
  return c;
}

// level_t = level + slope + w, slope_t = slope + u, y = level_t + v; every `gap`-th value missing.
std::vector<double> simulate_trend(std::size_t n, double ql, double qs, double h, std::uint64_t seed,
                                   std::size_t gap = 0, double* last_level = nullptr, double* last_slope = nullptr) {
  rnd::ChaCha8 gen(seed);
  double level = 5.0, slope = 0.2;
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    // The level moves by the slope from before the slope's own update.
    level += slope + std::sqrt(ql) * rnd::standard_normal(gen);
    slope += std::sqrt(qs) * rnd::standard_normal(gen);
    // With gap 7 the missing indices are 6, 13, 20 and so on. A missing step draws no observation
    // variate, so gaps shift every later draw of gen.
    y[t] = (gap != 0 && t % gap == gap - 1) ? kNaN : level + std::sqrt(h) * rnd::standard_normal(gen);
  }
  // The optional outputs return the true final state, for comparison with the posterior terminal
  // values.
  if (last_level) *last_level = level;
  if (last_slope) *last_slope = slope;
  return y;
}

// ---- settings and observations ------------------------------------------------------------------------

TEST(LocalLinearTrendFit, RefusesSettingsAndDataInOrder) {
  const std::vector<double> ok = {1.0, 2.0, 3.0};
  // Paired bad values pin the order: mean, covariance finiteness, symmetry, definiteness, then the
  // level, slope and observation priors, schedule, observations. The asymmetric off-diagonals
  // differ by 1e-8, beyond 1e-10 × sqrt(4 × 1) = 2e-10. [[1, 2], [2, 1]] has determinant -3 and
  // [[1, 1], [1, 1]] determinant 0. Retained size is 5 chains × 1,000,001 draws × 5 values =
  // 25,000,025, and 2^62 × 8 = 2^65 overflows.
  const std::vector<SeriesRefusal<bt::LocalLinearTrendConfig>> cases = {
      {"initial mean", [](auto& c) { c.initial_mean[1] = kInf; c.initial_covariance[0] = kNaN; }, ok,
       "invalid configuration: initial mean must contain only finite values"},
      {"initial covariance", [](auto& c) { c.initial_covariance[2] = kNaN; c.initial_covariance[1] = 5.0; }, ok,
       "invalid configuration: initial covariance must contain only finite values"},
      {"asymmetric", [](auto& c) { c.initial_covariance = {4.0, 1.0, 1.0 + 1e-8, 1.0}; }, ok,
       "invalid configuration: initial covariance must be symmetric"},
      {"indefinite", [](auto& c) { c.initial_covariance = {1.0, 2.0, 2.0, 1.0}; }, ok,
       "invalid configuration: initial covariance must be strictly positive definite"},
      {"singular", [](auto& c) { c.initial_covariance = {1.0, 1.0, 1.0, 1.0}; c.level_variance_prior.shape = 0; },
       ok, "invalid configuration: initial covariance must be strictly positive definite"},
      {"level prior first",
       [](auto& c) { c.level_variance_prior.scale = 0.0; c.slope_variance_prior.shape = 0.0; }, ok,
       "invalid configuration: level-variance prior scale must be finite and strictly positive"},
      {"slope prior", [](auto& c) { c.slope_variance_prior.shape = kNaN; }, ok,
       "invalid configuration: slope-variance prior shape must be finite and strictly positive"},
      {"observation prior", [](auto& c) { c.observation_variance_prior.scale = kInf; }, ok,
       "invalid configuration: observation-variance prior scale must be finite and strictly positive"},
      {"schedule before observations", [](auto& c) { c.draws = 0; }, {kInf},
       "invalid configuration: number of posterior draws must be positive"},
      {"infinite before the finite count", [](auto&) {}, {1.0, -kInf},
       "invalid observations: observations may be finite or NaN, but not infinite"},
      {"two finite values", [](auto&) {}, {1.0, kNaN, 2.0, kNaN},
       "invalid observations: a local-linear-trend fit needs at least 3 finite observations, one per inferred "
       "variance (3); got 2"},
      {"retained size", [](auto& c) { c.chains = 5; c.draws = 1'000'001; }, ok,
       "invalid configuration: local-linear-trend fit would materialize 25000025 values, above the safety "
       "limit of 25 million" + kReduce},
      {"retained overflow", [](auto& c) { c.chains = 1ULL << 62; c.draws = 8; }, ok,
       "invalid configuration: local-linear-trend fit size overflows and exceeds the safety limit of 25 "
       "million values" + kReduce},
  };
  expect_refusals(cases, small_config(),
                  [](const auto& k, const auto& config) { return bt::fit_bayesian_local_linear_trend(k.y, config); });
}

TEST(LocalLinearTrendFit, RefusesAWorkingSetAboveTheLimit) {
  // 14 * (N + 1) with N = 1,785,714 is 25,000,010; three finite values, the rest missing.
  std::vector<double> y(1'785'714, kNaN);
  y[0] = 1.0;
  y[5] = 2.0;
  y[9] = 3.0;
  // One chain and one draw keep the retained 5 values small, so only the working set can trip the
  // limit.
  auto config = small_config();
  config.chains = 1;
  config.draws = 1;
  const auto r = bt::fit_bayesian_local_linear_trend(y, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid configuration: local-linear-trend fit would materialize 25000010 values, above the safety "
            "limit of 25 million" + kReduce);
}

TEST(LocalLinearTrendFit, AcceptsThreeFiniteValuesAndANearlySymmetricCovariance) {
  // The off-diagonals differ by 1e-11 against a scale of sqrt(4) * sqrt(1) = 2: within 1e-10 * 2.
  auto config = small_config();
  config.initial_covariance = {4.0, 0.5, 0.5 + 1e-11, 1.0};
  // Exactly three finite values, the minimum for three variances, with NaN at both ends.
  const std::vector<double> y = {kNaN, 1.0, kNaN, 2.0, 4.0, kNaN};
  const auto r = bt::fit_bayesian_local_linear_trend(y, config);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->chains.size(), 2u);
  // At thin 1 each chain keeps draws = 20 entries.
  EXPECT_EQ(r->chains[0].size(), 20u);
}

// ---- filter and backward sampler -----------------------------------------------------------------------

// A textbook Kalman filter and Rauch-Tung-Striebel smoother of the two-state trend, with general 2 x 2
// algebra (P' = (I - K Z) P, smoothed covariance C + J (S' - P) J^T), independent of the engine's forms.
struct Mat2 {
  double a, b, c, d;  // [[a, b], [c, d]]
};
// Row-major 2 × 2 product.
Mat2 mul(Mat2 x, Mat2 y) {
  return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}
Mat2 tr(Mat2 x) { return {x.a, x.c, x.b, x.d}; }
Mat2 add(Mat2 x, Mat2 y) { return {x.a + y.a, x.b + y.b, x.c + y.c, x.d + y.d}; }
Mat2 sub(Mat2 x, Mat2 y) { return {x.a - y.a, x.b - y.b, x.c - y.c, x.d - y.d}; }
// Inverse from the adjugate divided by the determinant.
Mat2 inv(Mat2 x) {
  const double det = x.a * x.d - x.b * x.c;
  return {x.d / det, -x.b / det, -x.c / det, x.a / det};
}

struct Smoothed {
  // mean[i] is (level, slope) and cov[i] its covariance; index 0 is the prior.
  std::vector<std::array<double, 2>> mean;
  std::vector<Mat2> cov;
};

// The forward pass predicts with T = [[1, 1], [0, 1]] and Q = diag(ql, qs) and observes only the
// level, Z = [1, 0]. So the innovation variance is P.a + h, and the gain is P's first column over
// it. The backward pass uses J = C T^T P^{-1}.
Smoothed plain_smoother(const std::vector<double>& y, std::array<double, 2> m0, Mat2 c0, double ql, double qs,
                        double h) {
  const std::size_t n = y.size();
  const Mat2 t{1, 1, 0, 1};
  const Mat2 q{ql, 0, 0, qs};
  // pm and pcov hold the prediction for step j at index j + 1. Their index 0 is never written or
  // read.
  std::vector<std::array<double, 2>> fm(n + 1), pm(n + 1);
  std::vector<Mat2> fcov(n + 1), pcov(n + 1);
  fm[0] = m0;
  fcov[0] = c0;
  for (std::size_t j = 0; j < n; ++j) {
    pm[j + 1] = {fm[j][0] + fm[j][1], fm[j][1]};
    pcov[j + 1] = add(mul(mul(t, fcov[j]), tr(t)), q);
    if (std::isnan(y[j])) {
      // A missing value keeps the prediction as the filtered state.
      fm[j + 1] = pm[j + 1];
      fcov[j + 1] = pcov[j + 1];
      continue;
    }
    const Mat2& p = pcov[j + 1];
    const double f = p.a + h;
    const double k0 = p.a / f, k1 = p.c / f;
    const double v = y[j] - pm[j + 1][0];
    fm[j + 1] = {pm[j + 1][0] + k0 * v, pm[j + 1][1] + k1 * v};
    // With Z = [1, 0], I - K Z changes only the first column, to (1 - k0, -k1).
    const Mat2 ikz{1 - k0, 0, -k1, 1};
    fcov[j + 1] = mul(ikz, p);
  }
  Smoothed s{fm, fcov};
  for (std::size_t k = n; k-- > 0;) {
    // J is filtered covariance times T^T times the inverse predicted covariance of the next step.
    const Mat2 j = mul(mul(fcov[k], tr(t)), inv(pcov[k + 1]));
    const std::array<double, 2> d{s.mean[k + 1][0] - pm[k + 1][0], s.mean[k + 1][1] - pm[k + 1][1]};
    s.mean[k] = {fm[k][0] + j.a * d[0] + j.b * d[1], fm[k][1] + j.c * d[0] + j.d * d[1]};
    // The smoothed covariance adds J (S' - P) J^T; it equals the filtered covariance when S' = P.
    s.cov[k] = add(fcov[k], mul(mul(j, sub(s.cov[k + 1], pcov[k + 1])), tr(j)));
  }
  return s;
}

TEST(LocalLinearTrendSampler, SampledPathsMatchTheSmootherMomentsAcrossMissingValues) {
  const std::vector<double> y = {0.3, 1.1, kNaN, 2.9, kNaN, kNaN, 5.2, 5.8, 7.4, kNaN};
  const std::array<double, 2> m0{0.5, -0.2};
  const std::array<double, 4> c0{3.0, 0.4, 0.4, 0.8};
  const double ql = 0.3, qs = 0.05, h = 0.6;
  // The same c0 goes to the smoother as the Mat2 rows [[3, 0.4], [0.4, 0.8]].
  const auto plain = plain_smoother(y, m0, {3.0, 0.4, 0.4, 0.8}, ql, qs, h);
  const std::size_t paths = 20000;
  const std::size_t n1 = y.size() + 1;
  std::vector<SampleMoments> at(n1, SampleMoments(2));  // (level, slope) at each time
  rnd::ChaCha8 rng(77);
  for (std::size_t k = 0; k < paths; ++k) {
    const auto x = bt::sample_trend_states_ffbs(y, rng, m0, c0, ql, qs, h);
    ASSERT_TRUE(x) << x.error().to_string();
    ASSERT_EQ(x->size(), n1);
    // Each path holds n + 1 = 11 states, index 0 being the initial state.
    for (std::size_t i = 0; i < n1; ++i) at[i].add((*x)[i]);
  }
  const double np = static_cast<double>(paths);
  for (std::size_t i = 0; i < n1; ++i) {
    const double m_l = at[i].mean(0), m_s = at[i].mean(1);
    const double v_l = at[i].variance(0);
    const double v_s = at[i].variance(1);
    const double c_ls = at[i].covariance(0, 1);
    const Mat2& c = plain.cov[i];
    // 4.5 Monte Carlo standard errors of the means, variances and covariance of a normal sample.
    EXPECT_NEAR(m_l, plain.mean[i][0], 4.5 * std::sqrt(c.a / np)) << "level " << i;
    EXPECT_NEAR(m_s, plain.mean[i][1], 4.5 * std::sqrt(c.d / np)) << "slope " << i;
    EXPECT_NEAR(v_l, c.a, 4.5 * c.a * std::sqrt(2.0 / np)) << "level variance " << i;
    EXPECT_NEAR(v_s, c.d, 4.5 * c.d * std::sqrt(2.0 / np)) << "slope variance " << i;
    // The covariance tolerance uses the normal-sample standard error sqrt((a d + b^2) / n).
    EXPECT_NEAR(c_ls, c.b, 4.5 * std::sqrt((c.a * c.d + c.b * c.b) / np)) << "covariance " << i;
  }
}

TEST(LocalLinearTrendSampler, ReportsInvalidVariancesAndStates) {
  const std::array<double, 2> m0{0.0, 0.0};
  const std::array<double, 4> c0{1.0, 0.0, 0.0, 1.0};
  const std::vector<double> y = {1.0, 2.0};
  struct Case {
    std::vector<double> y;
    std::array<double, 2> m0;
    double ql, qs, h;
    const char* text;
  };
  // m0 = inf fails at the first prediction, time 0. The test expects slope variance 1.7e308 to be
  // accepted and the second prediction, time 1, to go non-finite. With ql = h = 1e308 the
  // prediction stays finite, but the predicted level variance plus h passes the double range. The
  // swing from 1e308 to -1e308 makes the filtered state at time 2 overflow.
  const std::vector<Case> cases = {
      {y, m0, 0.0, 1.0, 1.0, "numerical failure: level variance must be finite and strictly positive"},
      {y, m0, 1.0, kNaN, 1.0, "numerical failure: slope variance must be finite and strictly positive"},
      {y, m0, 1.0, 1.0, -1.0, "numerical failure: observation variance must be finite and strictly positive"},
      {y, {kInf, 0.0}, 1.0, 1.0, 1.0, "numerical failure: predicted state at time 0 contains a non-finite value"},
      {y, m0, 1.0, 1.7e308, 1.0, "numerical failure: predicted state at time 1 contains a non-finite value"},
      {y, m0, 1e308, 1.0, 1e308, "numerical failure: innovation variance must be finite and strictly positive"},
      {{1.0, 1e308, -1e308}, m0, 1.0, 1.0, 1.0,
       "numerical failure: filtered state at time 2 contains a non-finite value"},
  };
  for (const auto& k : cases) {
    rnd::ChaCha8 rng(1);
    const auto r = bt::sample_trend_states_ffbs(k.y, rng, k.m0, c0, k.ql, k.qs, k.h);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().to_string(), k.text);
  }
  rnd::ChaCha8 rng(1);
  // [[1, 2], [2, 1]] has determinant -3, so it is not positive definite.
  const auto bad = bt::sample_bivariate_normal({0.0, 0.0}, {1.0, 2.0, 2.0, 1.0}, rng);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "numerical failure: normal covariance is not positive definite");
  // The off-diagonals 3 and -1 average to 1: [[1, 1], [1, 1]] is singular.
  const auto singular = bt::validate_computed_state("filtered", 4, {0.0, 0.0}, {1.0, 3.0, -1.0, 1.0});
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().to_string(), "numerical failure: filtered covariance at time 4 is not positive definite");
  // Off-diagonals 1.5 and -0.5 average 0.5, giving determinant 1 - 0.25 = 0.75 > 0. An unsymmetric
  // input is accepted when its averaged form is positive definite.
  EXPECT_TRUE(bt::validate_computed_state("predicted", 0, {1.0, 2.0}, {1.0, 1.5, -0.5, 1.0}));
}

// ---- Gibbs fit -----------------------------------------------------------------------------------------

// The sweep replayed from the streams' definition: the state path, then the level, slope and observation
// variances from the same path.
std::vector<bt::LocalLinearTrendPosteriorDraw> replay_chain(const std::vector<double>& y,
                                                            const bt::LocalLinearTrendConfig& c,
                                                            std::uint64_t chain, std::uint64_t iterations) {
  // Three start variances come from the start stream in order level, slope, observation.
  ChainStreams streams(c.seed, rnd::kTagFitTren, chain);
  rnd::ChaCha8& rng = streams.sweep;
  double ql = start_variance(streams.start, c.level_variance_prior);
  double qs = start_variance(streams.start, c.slope_variance_prior);
  double h = start_variance(streams.start, c.observation_variance_prior);
  const std::uint64_t k = finite_count(y);
  std::vector<bt::LocalLinearTrendPosteriorDraw> out;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    // States are drawn under the previous sweep's variances, which are the start values on the
    // first sweep.
    const auto x = bt::sample_trend_states_ffbs(y, rng, c.initial_mean, c.initial_covariance, ql, qs, h);
    EXPECT_TRUE(x);
    double sl = 0.0, ss = 0.0, so = 0.0;
    for (std::size_t t = 1; t <= y.size(); ++t) {
      // The level disturbance subtracts the previous slope, matching level_t = level + slope + w.
      const double dl = (*x)[t][0] - (*x)[t - 1][0] - (*x)[t - 1][1];
      const double ds = (*x)[t][1] - (*x)[t - 1][1];
      sl += dl * dl;
      ss += ds * ds;
      // Observation t - 1 pairs with state t, since index 0 is the prior state.
      if (!std::isnan(y[t - 1])) so += (y[t - 1] - (*x)[t][0]) * (y[t - 1] - (*x)[t][0]);
    }
    ql = draw_variance(y.size(), 0.5 * sl, c.level_variance_prior, rng);
    qs = draw_variance(y.size(), 0.5 * ss, c.slope_variance_prior, rng);
    // The level and slope variances count all n steps; the observation variance counts only the k
    // finite values. They are drawn in that order from the sweep stream.
    h = draw_variance(k, 0.5 * so, c.observation_variance_prior, rng);
    // A stored draw holds the three variances, then the terminal level and slope.
    out.push_back({ql, qs, h, x->back()[0], x->back()[1]});
  }
  return out;
}

TEST(LocalLinearTrendFit, FollowsTheChainStreamsAndRetainsThinnedIterations) {
  // 40 points with ql 0.2, qs 0.01, h 0.5 and seed 8, every 7th value missing.
  const auto y = simulate_trend(40, 0.2, 0.01, 0.5, 8, 7);
  auto config = small_config();
  config.warmup = 2;
  config.draws = 2;
  config.thin = 3;  // 8 iterations; 4 and 7 are kept
  const auto fit = bt::fit_bayesian_local_linear_trend(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  ASSERT_EQ(fit->chains.size(), 2u);
  for (std::uint64_t c = 0; c < 2; ++c) {
    const auto all = replay_chain(y, config, c, 8);
    ASSERT_EQ(fit->chains[c].size(), 2u);
    EXPECT_EQ(fit->chains[c][0], all[4]) << "chain " << c;
    EXPECT_EQ(fit->chains[c][1], all[7]) << "chain " << c;
  }
  EXPECT_NE(fit->chains[0][0], fit->chains[1][0]);
}

TEST(LocalLinearTrendFit, SameSeedSameDrawsAndForecastsWithAnyWorkerCount) {
  const auto y = simulate_trend(80, 0.2, 0.01, 0.5, 21, 11);
  auto config = small_config();
  config.chains = 4;
  const auto one = on_workers(1, [&] { return bt::fit_bayesian_local_linear_trend(y, config); });
  const auto three = on_workers(3, [&] { return bt::fit_bayesian_local_linear_trend(y, config); });
  ASSERT_TRUE(one && three);
  EXPECT_EQ(one->chains, three->chains);
  // Forecasts at horizon 6 with seed 99 must match in all three path arrays.
  const auto f1 = on_workers(1, [&] { return one->forecast(6, 99); });
  const auto f3 = on_workers(3, [&] { return one->forecast(6, 99); });
  ASSERT_TRUE(f1 && f3);
  EXPECT_TRUE(std::ranges::equal(f1->level_paths.values(), f3->level_paths.values()));
  EXPECT_TRUE(std::ranges::equal(f1->slope_paths.values(), f3->slope_paths.values()));
  EXPECT_TRUE(std::ranges::equal(f1->observation_paths.values(), f3->observation_paths.values()));
}

TEST(LocalLinearTrendFit, RecoversKnownVariancesFromASeriesWithGaps) {
  const double ql = 0.5, qs = 0.02, h = 2.0;
  double last_level = 0.0, last_slope = 0.0;
  // 1500 points with every 37th missing; the true final level and slope come back through the
  // pointers.
  const auto y = simulate_trend(1500, ql, qs, h, 4242, 37, &last_level, &last_slope);
  auto config = small_config();
  // The initial mean level of 5 matches the simulation's starting level, with variance 100.
  config.initial_mean = {5.0, 0.0};
  config.initial_covariance = {100.0, 0.0, 0.0, 1.0};
  config.level_variance_prior = {1.0, 0.1};
  config.slope_variance_prior = {1.0, 0.001};
  config.observation_variance_prior = {1.0, 0.1};
  config.chains = 4;
  config.warmup = 300;
  config.draws = 300;
  config.seed = 5;
  const auto fit = bt::fit_bayesian_local_linear_trend(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  const auto report = fit->diagnostics();
  ASSERT_EQ(report.params.size(), 5u);
  const std::vector<std::string> names = {"level_variance", "slope_variance", "observation_variance",
                                          "terminal_level", "terminal_slope"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(report.params[i].name, names[i]);
  EXPECT_EQ(report.chains, 4u);
  EXPECT_EQ(report.draws, 300u);
  // Each posterior mean must lie within four of its posterior standard deviations of the true
  // value.
  EXPECT_NEAR(report.params[0].mean, ql, 4.0 * report.params[0].std);
  EXPECT_NEAR(report.params[1].mean, qs, 4.0 * report.params[1].std);
  EXPECT_NEAR(report.params[2].mean, h, 4.0 * report.params[2].std);
  EXPECT_NEAR(report.params[3].mean, last_level, 4.0 * report.params[3].std);
  EXPECT_NEAR(report.params[4].mean, last_slope, 4.0 * report.params[4].std);
  const auto samples = fit->parameter_samples();
  ASSERT_EQ(samples.size(), 4u);
  // parameter_samples is indexed by chain, then draw, and lists a draw's five fields in field
  // order.
  EXPECT_EQ(samples[2][7], (std::vector<double>{fit->chains[2][7].level_variance, fit->chains[2][7].slope_variance,
                                                fit->chains[2][7].observation_variance,
                                                fit->chains[2][7].terminal_level, fit->chains[2][7].terminal_slope}));
}

// ---- forecast ------------------------------------------------------------------------------------------

TEST(LocalLinearTrendForecast, ReplaysEachDrawWithTheSlopeBeforeItsUpdate) {
  bt::LocalLinearTrendPosterior posterior;
  // Chains of two draws and one draw give 3 flattened paths. Fields are the level, slope and
  // observation variances, then terminal level and slope.
  posterior.chains = {{{0.5, 0.1, 2.0, 10.0, 1.0}, {0.2, 0.3, 1.0, -3.0, -0.5}}, {{1.5, 0.05, 0.1, 4.0, 0.0}}};
  const std::uint64_t h = 4, seed = 321;
  const auto f = posterior.forecast(h, seed);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->horizon(), h);
  for (std::size_t c = 0; c < posterior.chains.size(); ++c) {
    // One stream per chain, read with three normals per step: level noise, slope noise,
    // observation noise.
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagFrcstTr, c));
    for (std::size_t d = 0; d < posterior.chains[c].size(); ++d) {
      const auto& draw = posterior.chains[c][d];
      double level = draw.terminal_level, slope = draw.terminal_slope;
      for (std::size_t t = 0; t < h; ++t) {
        const double z1 = rnd::standard_normal(rng);
        const double z2 = rnd::standard_normal(rng);
        const double z3 = rnd::standard_normal(rng);
        // The level moves with the slope from before this step's update; the observation adds
        // noise to the new level.
        level = level + slope + std::sqrt(draw.level_variance) * z1;
        slope = slope + std::sqrt(draw.slope_variance) * z2;
        EXPECT_EQ(f->level_paths.at(c, d, t), level);
        EXPECT_EQ(f->slope_paths.at(c, d, t), slope);
        EXPECT_EQ(f->observation_paths.at(c, d, t), level + std::sqrt(draw.observation_variance) * z3);
      }
    }
  }
  // The accessors read their own arrays: the 1 quantile of each is that array's per-step maximum.
  const std::vector<double> one = {1.0};
  const auto lq = f->level_quantiles(one);
  const auto sq = f->slope_quantiles(one);
  const auto oq = f->observation_quantiles(one);
  const auto lm = f->level_means();
  const auto sm = f->slope_means();
  const auto om = f->observation_means();
  ASSERT_TRUE(lq && sq && oq && lm && sm && om);
  for (std::size_t t = 0; t < h; ++t) {
    double ml = -kInf, ms = -kInf, mo = -kInf, sum_s = 0.0;
    // k runs over the 3 flattened paths.
    for (std::size_t k = 0; k < 3; ++k) {
      ml = std::max(ml, f->level_paths.path(k)[t]);
      ms = std::max(ms, f->slope_paths.path(k)[t]);
      mo = std::max(mo, f->observation_paths.path(k)[t]);
      sum_s += f->slope_paths.path(k)[t];
    }
    EXPECT_EQ((*lq)[0].values[t], ml);
    EXPECT_EQ((*sq)[0].values[t], ms);
    EXPECT_EQ((*oq)[0].values[t], mo);
    EXPECT_NEAR((*sm)[t], sum_s / 3.0, 1e-12);
  }
  EXPECT_EQ(lm->size(), h);
  EXPECT_EQ(om->size(), h);
}

TEST(LocalLinearTrendForecast, RefusesBadRequestsAndDraws) {
  const bt::LocalLinearTrendPosteriorDraw good{1.0, 1.0, 1.0, 0.0, 0.0};
  struct Case {
    const char* name;
    std::vector<std::vector<bt::LocalLinearTrendPosteriorDraw>> chains;
    std::uint64_t horizon;
    std::string text;
  };
  // The level-variance case puts its bad draw second in its chain, so draws after the first are
  // checked. -0.0 is refused as not strictly positive. In "overflow", 1.7e308 + 1.7e308 is
  // infinite at the first step. Size is 4 × 1000 draws × 2084 steps × 3 arrays = 25,008,000, and
  // (2^64 - 1)/3 + 1 steps × 3 arrays does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"zero horizon", {{good}}, 0, "invalid configuration: forecast horizon must be positive"},
      {"no chain", {}, 2, "invalid configuration: every posterior chain must contain at least one draw"},
      {"empty chain", {{good}, {}}, 2, "invalid configuration: every posterior chain must contain at least one draw"},
      {"level variance", {{good, {0.0, 1.0, 1.0, 0.0, 0.0}}}, 2,
       "numerical failure: level variance must be finite and strictly positive"},
      {"slope variance", {{{1.0, kInf, 1.0, 0.0, 0.0}}}, 2,
       "numerical failure: slope variance must be finite and strictly positive"},
      {"observation variance", {{{1.0, 1.0, -0.0, 0.0, 0.0}}}, 2,
       "numerical failure: observation variance must be finite and strictly positive"},
      {"terminal slope", {{{1.0, 1.0, 1.0, 0.0, kNaN}}}, 2,
       "numerical failure: posterior terminal state is not finite"},
      {"overflow", {{{1.0, 1.0, 1.0, 1.7e308, 1.7e308}}}, 2,
       "numerical failure: posterior predictive simulation overflowed"},
      {"size", std::vector(4, std::vector(1000, good)), 2084,
       "invalid configuration: local-linear-trend forecast would materialize 25008000 values, above the "
       "safety limit of 25 million" + kReduce},
      {"size overflow", {{good}}, kU64Max / 3 + 1,
       "invalid configuration: local-linear-trend forecast size overflows and exceeds the safety limit of 25 "
       "million values" + kReduce},
  };
  expect_refusals(cases, [](const Case& k) {
    bt::LocalLinearTrendPosterior p{k.chains};
    return p.forecast(k.horizon, 1);
  });
  // A default forecast has no paths, so its horizon is 0 and its slope summaries fail.
  bt::TrendPosteriorPredictiveForecast empty;
  EXPECT_EQ(empty.horizon(), 0u);
  ASSERT_FALSE(empty.slope_means());
  EXPECT_EQ(empty.slope_means().error().to_string(),
            "invalid configuration: forecast must contain at least one non-empty path per chain");
}

}  // namespace
