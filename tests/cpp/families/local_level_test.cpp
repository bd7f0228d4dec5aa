// Local level family: settings and data checks, the filter and backward sampler, the Gibbs fit's streams
// and recovery of known variances, reproducibility across pools, and the predictive forecast.
#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/families/local_level.hpp"
#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace bf = zorvik_core::bayesian_forecast;
namespace fc = zorvik_core::forecast_common;
namespace rnd = zorvik_platform::random;
namespace par = zorvik_platform::parallel;
using namespace family_test;

// Baseline settings that every case edits: valid priors and 2 chains of 20 warm-up plus 30 kept
// iterations at thin 1. A case's own change is then the only value out of range.
bf::LocalLevelConfig small_config() {
  bf::LocalLevelConfig c;
  c.process_variance_prior = {2.0, 1.0};
  c.observation_variance_prior = {2.0, 1.0};
  c.initial_mean = 0.0;
  c.initial_variance = 10.0;
  c.chains = 2;
  c.warmup = 20;
  c.draws = 30;
  c.thin = 1;
  c.seed = 7;
  return c;
}

// ---- settings and observations ------------------------------------------------------------------------

TEST(LocalLevelFit, RefusesSettingsAndDataInOrder) {
  // Three finite values, one more than the two variances need, so these cases can only be refused
  // for the setting they edit.
  const std::vector<double> ok = {1.0, 2.0, 3.0};
  // Where a case sets two bad values, it expects the message of the one checked first. This pins
  // the order: initial mean, initial variance, process prior shape then scale, observation prior,
  // schedule, observations. The schedule case passes an infinite value yet gets the thinning
  // message. In "retained size", 10 chains × 1,000,000 draws × 3 kept values = 30,000,000. In its
  // overflow case, 2^40 × 2^40 = 2^80 does not fit in 64 bits.
  const std::vector<SeriesRefusal<bf::LocalLevelConfig>> cases = {
      {"initial mean", [](auto& c) { c.initial_mean = kNaN; c.initial_variance = 0.0; }, ok,
       "invalid configuration: initial mean must be finite"},
      {"initial variance", [](auto& c) { c.initial_variance = 0.0; c.process_variance_prior.shape = 0.0; }, ok,
       "invalid configuration: initial variance must be finite and strictly positive"},
      {"process prior before observation prior",
       [](auto& c) { c.process_variance_prior.shape = 0.0; c.observation_variance_prior.shape = 0.0; }, ok,
       "invalid configuration: process-variance prior shape must be finite and strictly positive"},
      {"process prior shape before scale",
       [](auto& c) { c.process_variance_prior.scale = kInf; }, ok,
       "invalid configuration: process-variance prior scale must be finite and strictly positive"},
      {"observation prior", [](auto& c) { c.observation_variance_prior.scale = -1.0; }, ok,
       "invalid configuration: observation-variance prior scale must be finite and strictly positive"},
      {"schedule before observations", [](auto& c) { c.thin = 0; }, {kInf, 1.0},
       "invalid configuration: thinning must be positive"},
      {"too many iterations", [](auto& c) { c.warmup = kU64Max; c.draws = 1; }, ok,
       "invalid configuration: warmup, draws, and thinning imply too many iterations"},
      {"infinite before the finite count", [](auto&) {}, {-kInf},
       "invalid observations: observations may be finite or NaN, but not infinite"},
      {"one finite value", [](auto&) {}, {kNaN, 1.0},
       "invalid observations: a local-level fit needs at least 2 finite observations, one per inferred "
       "variance (2); got 1"},
      {"empty series", [](auto&) {}, {},
       "invalid observations: a local-level fit needs at least 2 finite observations, one per inferred "
       "variance (2); got 0"},
      {"retained size", [](auto& c) { c.chains = 10; c.draws = 1'000'000; }, ok,
       "invalid configuration: local-level fit would materialize 30000000 values, above the safety limit of "
       "25 million" + kReduce},
      {"retained size overflow", [](auto& c) { c.chains = 1ULL << 40; c.draws = 1ULL << 40; }, ok,
       "invalid configuration: local-level fit size overflows and exceeds the safety limit of 25 million "
       "values" + kReduce},
  };
  // The lambda is the fit under test, called with a case's series and its edited settings.
  expect_refusals(cases, small_config(),
                  [](const auto& k, const auto& config) { return bf::fit_bayesian_local_level(k.y, config); });
}

TEST(LocalLevelFit, RefusesAWorkingSetAboveTheLimit) {
  // 3 * (n + 1) working values with n = 8,333,333 is 25,000,002; the retained count is tiny. The series is
  // all NaN but two values, so nothing else fails first.
  std::vector<double> y(8'333'333, kNaN);
  y[0] = 1.0;
  y[1] = 2.0;
  // One chain and one draw keep the retained count at 3 values, so only the series' working set
  // can pass the limit.
  auto config = small_config();
  config.chains = 1;
  config.draws = 1;
  const auto r = bf::fit_bayesian_local_level(y, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid configuration: local-level fit would materialize 25000002 values, above the safety limit "
            "of 25 million" + kReduce);
}

// The prior's own factory checks shape before scale. The first case has both at zero and gets the
// shape message. A scale of -0.0 counts as not strictly positive.
TEST(InverseGammaPrior, ChecksShapeThenScale) {
  // Shape 0.5 and scale 2.0 are finite and positive, so creation succeeds.
  EXPECT_TRUE(bf::InverseGammaPrior::create(0.5, 2.0));
  struct Case {
    double shape, scale;
    const char* text;
  };
  const char* shape = "invalid configuration: inverse-gamma shape must be finite and strictly positive";
  const char* scale = "invalid configuration: inverse-gamma scale must be finite and strictly positive";
  for (const Case& k : {Case{0.0, 0.0, shape}, Case{kNaN, 1.0, shape}, Case{1.0, kInf, scale},
                        Case{1.0, -0.0, scale}}) {
    const auto r = bf::InverseGammaPrior::create(k.shape, k.scale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), k.text);
  }
}

// ---- filter and backward sampler -----------------------------------------------------------------------

// A textbook Kalman filter and Rauch-Tung-Striebel smoother of the local level, written independently of the
// engine's forms: P' = (1 - K) R, and smoothed variances from the usual recursion.
struct Smoothed {
  // Each vector has n + 1 entries. Index 0 is the prior (m0, c0), and index i + 1 is the state
  // after observation i.
  std::vector<double> filtered_mean, filtered_var, mean, var;
};

// The forward pass predicts R = C + W. On an observed value it updates with gain K = R / (R + V);
// a NaN skips the update and carries R forward. The backward pass uses J = C_t / (C_t + W),
// pulling each filtered mean toward the next smoothed mean.
Smoothed plain_smoother(const std::vector<double>& y, double m0, double c0, double w, double v) {
  const std::size_t n = y.size();
  Smoothed s;
  s.filtered_mean.resize(n + 1);
  s.filtered_var.resize(n + 1);
  s.filtered_mean[0] = m0;
  s.filtered_var[0] = c0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = s.filtered_var[i] + w;
    if (std::isnan(y[i])) {
      s.filtered_mean[i + 1] = s.filtered_mean[i];
      s.filtered_var[i + 1] = r;
    } else {
      const double k = r / (r + v);
      s.filtered_mean[i + 1] = s.filtered_mean[i] + k * (y[i] - s.filtered_mean[i]);
      s.filtered_var[i + 1] = (1.0 - k) * r;
    }
  }
  s.mean = s.filtered_mean;
  s.var = s.filtered_var;
  // `t-- > 0` visits n - 1 down to 0 without unsigned wraparound. Index n keeps its filtered
  // values, since the last smoothed state is the last filtered one.
  for (std::size_t t = n; t-- > 0;) {
    const double pred = s.filtered_var[t] + w;
    const double j = s.filtered_var[t] / pred;
    s.mean[t] = s.filtered_mean[t] + j * (s.mean[t + 1] - s.filtered_mean[t]);
    // The smoothed variance is C + J^2 (S_{t+1} - R_{t+1}). Where S equals the prediction R, it
    // stays at the filtered value.
    s.var[t] = s.filtered_var[t] + j * j * (s.var[t + 1] - pred);
  }
  return s;
}

TEST(LocalLevelFilter, MatchesAPlainKalmanFilterAcrossAMissingValue) {
  const std::vector<double> y = {1.0, kNaN, 3.0, 2.5, -1.0};
  // Arguments are initial mean 0.5, initial variance 4.0, W = 0.3 and V = 1.7, in the same order
  // plain_smoother takes them.
  const auto f = bf::filter_local_level(y, 0.5, 4.0, 0.3, 1.7);
  ASSERT_TRUE(f);
  const auto plain = plain_smoother(y, 0.5, 4.0, 0.3, 1.7);
  ASSERT_EQ(f->means.size(), y.size() + 1);
  ASSERT_EQ(f->variances.size(), y.size() + 1);
  // All n + 1 = 6 indices are compared to within 1e-12, including index 0, the prior itself.
  for (std::size_t i = 0; i <= y.size(); ++i) {
    EXPECT_NEAR(f->means[i], plain.filtered_mean[i], 1e-12) << i;
    EXPECT_NEAR(f->variances[i], plain.filtered_var[i], 1e-12) << i;
  }
  // The missing value carries the prediction: same mean, variance grown by W.
  EXPECT_EQ(f->means[2], f->means[1]);
  // An exact comparison holds because adding W is the only arithmetic at a missing step.
  EXPECT_EQ(f->variances[2], f->variances[1] + 0.3);
}

TEST(LocalLevelFilter, RefusesInvalidMomentsWithTheirMessages) {
  const std::vector<double> y = {1.0, 2.0};
  struct Case {
    std::vector<double> y;
    double m0, c0, w, v;
    const char* text;
  };
  // Each case breaks one input, and the last three are finite on entry. In the first overflow
  // case, 1e308 + 1e308 makes the predicted variance infinite. In the next, the prediction 1 +
  // 1e308 stays finite but adding V = 1.7e308 overflows the innovation variance. In the last, the
  // infinite second value gets past the moment checks and is refused as a non-finite filtered
  // level at time 1.
  const std::vector<Case> cases = {
      {y, 0.0, 1.0, 0.0, 1.0, "numerical failure: process variance must be finite and strictly positive"},
      {y, 0.0, 1.0, 1.0, kNaN, "numerical failure: observation variance must be finite and strictly positive"},
      {y, 0.0, -1.0, 1.0, 1.0, "numerical failure: initial state variance must be finite and strictly positive"},
      {y, kInf, 1.0, 1.0, 1.0, "numerical failure: initial level must be finite"},
      {y, 0.0, 1e308, 1e308, 1.0, "numerical failure: predicted state variance must be finite and strictly positive"},
      {y, 0.0, 1.0, 1e308, 1.7e308,
       "numerical failure: innovation variance must be finite and strictly positive"},
      {{1.0, kInf, 2.0}, 0.0, 1.0, 1.0, 1.0, "numerical failure: filtered level at time 1 is not finite"},
  };
  for (const auto& k : cases) {
    const auto r = bf::filter_local_level(k.y, k.m0, k.c0, k.w, k.v);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().to_string(), k.text);
  }
}

TEST(LocalLevelSampler, BackwardSampledLevelsMatchTheSmootherMoments) {
  // Two gaps in a row exercise the backward pass over steps that had no update.
  const std::vector<double> y = {0.4, 1.3, kNaN, kNaN, 2.1, 1.6};
  const double m0 = -0.5, c0 = 3.0, w = 0.4, v = 0.9;
  const auto plain = plain_smoother(y, m0, c0, w, v);
  // With 20,000 paths the standard error of each mean is about 0.7% of that level's smoothed
  // standard deviation.
  const std::size_t paths = 20000;
  const std::size_t n1 = y.size() + 1;
  SampleMoments moments(n1);
  rnd::ChaCha8 rng(2024);
  // The workspace is reused across calls; each successful call leaves a path of n + 1 levels in
  // work.levels.
  bf::LocalLevelWorkspace work(y.size());
  for (std::size_t k = 0; k < paths; ++k) {
    ASSERT_TRUE(bf::sample_levels_ffbs_into(y, rng, m0, c0, w, v, work));
    moments.add(work.levels);
  }
  const double np = static_cast<double>(paths);
  for (std::size_t i = 0; i < n1; ++i) {
    const double mean = moments.mean(i);
    const double var = moments.variance(i);
    // 4.5 Monte Carlo standard errors for the mean and for the variance of a normal sample.
    EXPECT_NEAR(mean, plain.mean[i], 4.5 * std::sqrt(plain.var[i] / np)) << "index " << i;
    EXPECT_NEAR(var, plain.var[i], 4.5 * plain.var[i] * std::sqrt(2.0 / (np - 1.0))) << "index " << i;
  }
}

TEST(LocalLevelSampler, DrawsTheLastLevelFirstAndMatchesTheAllocatingForm) {
  // One observation: mu_1 ~ N(m_1, P_1) from the first variate, then mu_0 from the second.
  const std::vector<double> y = {2.0};
  const double m0 = 0.0, c0 = 1.0, w = 1.0, v = 1.0;
  rnd::ChaCha8 rng(5);
  // The allocating form draws from rng. A second generator with the same seed regenerates the two
  // variates it should have used.
  const auto path = bf::sample_levels_ffbs(y, rng, m0, c0, w, v);
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 2u);
  rnd::ChaCha8 replay(5);
  const double z1 = rnd::standard_normal(replay);
  const double z0 = rnd::standard_normal(replay);
  // m_1 = 4/3 and P_1 = 2/3 (R = 2, F = 3); J = 1/2 and h = 1/2 for t = 0.
  const double mu1 = 4.0 / 3.0 + std::sqrt(2.0 / 3.0) * z1;
  EXPECT_NEAR((*path)[1], mu1, 1e-15);
  EXPECT_NEAR((*path)[0], std::sqrt(0.5) * z0 + 0.5 * mu1, 1e-15);
  // Equal next words show that the sampler consumed exactly the variates of two standard normals.
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

// ---- Gibbs fit -----------------------------------------------------------------------------------------

// The sweep replayed from the streams' definition: the level path, then W from all n steps, then V from the
// k observed values only.
std::vector<bf::LocalLevelPosteriorDraw> replay_chain(const std::vector<double>& y, const bf::LocalLevelConfig& c,
                                                      std::uint64_t chain, std::uint64_t iterations) {
  // The start variances come from a separate start stream, process before observation. Every later
  // variate in the sweep comes from the sweep stream.
  ChainStreams streams(c.seed, rnd::kTagFitLocl, chain);
  rnd::ChaCha8& rng = streams.sweep;
  double w = start_variance(streams.start, c.process_variance_prior);
  double v = start_variance(streams.start, c.observation_variance_prior);
  const std::uint64_t k = finite_count(y);
  std::vector<bf::LocalLevelPosteriorDraw> out;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    // The path is drawn under the previous sweep's w and v (the start values at first). A stored
    // draw therefore pairs new variances with a level path sampled before them.
    const auto mu = bf::sample_levels_ffbs(y, rng, c.initial_mean, c.initial_variance, w, v);
    EXPECT_TRUE(mu);
    double sw = 0.0, sv = 0.0;
    // The sum takes n squared level steps over i = 1..n. Every level is sampled, so missing values
    // still contribute here.
    for (std::size_t i = 1; i <= y.size(); ++i) sw += ((*mu)[i] - (*mu)[i - 1]) * ((*mu)[i] - (*mu)[i - 1]);
    for (std::size_t i = 0; i < y.size(); ++i) {
      // Observation i pairs with level i + 1, because index 0 is the prior level.
      if (!std::isnan(y[i])) sv += (y[i] - (*mu)[i + 1]) * (y[i] - (*mu)[i + 1]);
    }
    // Each draw takes its term count, half its sum of squares and its prior. W is drawn before V
    // from the same sweep stream, so swapping them would change every later draw.
    w = draw_variance(y.size(), 0.5 * sw, c.process_variance_prior, rng);
    v = draw_variance(k, 0.5 * sv, c.observation_variance_prior, rng);
    // A stored draw holds W, V and the terminal level mu_n, in that field order.
    out.push_back({w, v, mu->back()});
  }
  return out;
}

TEST(LocalLevelFit, FollowsTheChainStreamsAndRetainsThinnedIterations) {
  const std::vector<double> y = {1.0, 1.4, kNaN, 0.7, 1.9, kNaN, 2.2};
  auto config = small_config();
  config.chains = 2;
  config.warmup = 2;
  config.draws = 2;
  config.thin = 3;  // 8 iterations; 4 and 7 are kept
  const auto fit = bf::fit_bayesian_local_level(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  ASSERT_EQ(fit->chains.size(), 2u);
  for (std::uint64_t c = 0; c < 2; ++c) {
    // Warm-up covers iterations 0 and 1, and each kept draw ends a block of three: 2, 3, 4 keep 4,
    // and 5, 6, 7 keep 7. That makes 2 + 2 × 3 = 8 iterations to replay.
    const auto all = replay_chain(y, config, c, 8);
    ASSERT_EQ(fit->chains[c].size(), 2u);
    EXPECT_EQ(fit->chains[c][0], all[4]) << "chain " << c;
    EXPECT_EQ(fit->chains[c][1], all[7]) << "chain " << c;
  }
  // Different first draws show that the chains read different streams.
  EXPECT_NE(fit->chains[0][0], fit->chains[1][0]);

  // A single sweep without warm-up keeps the state after the first iteration.
  config.warmup = 0;
  config.draws = 1;
  config.thin = 1;
  const auto one = bf::fit_bayesian_local_level(y, config);
  ASSERT_TRUE(one);
  // With warm-up 0 and thin 1, the single kept draw is iteration 0.
  EXPECT_EQ(one->chains[1][0], replay_chain(y, config, 1, 1)[0]);
}

TEST(LocalLevelFit, SameSeedSameDrawsWithAnyWorkerCountAndChainCount) {
  std::vector<double> y;
  rnd::ChaCha8 gen(11);
  double level = 0.0;
  for (int t = 0; t < 60; ++t) {
    level += 0.3 * rnd::standard_normal(gen);
    // Values at t = 5, 18, 31, 44 and 57 are missing. The level is a random walk with step sd 0.3,
    // observed with unit noise.
    y.push_back(t % 13 == 5 ? kNaN : level + rnd::standard_normal(gen));
  }
  auto config = small_config();
  config.chains = 4;
  // The same fit on a 1-worker and a 3-worker pool must give identical chains.
  const auto one = on_workers(1, [&] { return bf::fit_bayesian_local_level(y, config); });
  const auto three = on_workers(3, [&] { return bf::fit_bayesian_local_level(y, config); });
  ASSERT_TRUE(one && three);
  EXPECT_EQ(one->chains, three->chains);

  config.chains = 2;  // chain c's numbers depend on the seed, the tag and c only
  const auto fewer = bf::fit_bayesian_local_level(y, config);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->chains[0], one->chains[0]);
  EXPECT_EQ(fewer->chains[1], one->chains[1]);

  // Forecasts with seed 99 must match element for element across pools, in both path arrays.
  const auto f1 = on_workers(1, [&] { return one->forecast(5, 99); });
  const auto f3 = on_workers(3, [&] { return one->forecast(5, 99); });
  ASSERT_TRUE(f1 && f3);
  EXPECT_TRUE(std::ranges::equal(f1->level_paths.values(), f3->level_paths.values()));
  EXPECT_TRUE(std::ranges::equal(f1->observation_paths.values(), f3->observation_paths.values()));
}

TEST(LocalLevelFit, RecoversKnownVariances) {
  const double true_w = 0.25, true_v = 1.5;
  const std::size_t n = 500;
  std::vector<double> y(n);
  rnd::ChaCha8 gen(314);
  double level = 3.0;
  for (std::size_t t = 0; t < n; ++t) {
    level += std::sqrt(true_w) * rnd::standard_normal(gen);
    y[t] = level + std::sqrt(true_v) * rnd::standard_normal(gen);
  }
  // A single gap inside the series keeps the missing-value branch in the fit.
  y[100] = kNaN;
  auto config = small_config();
  config.process_variance_prior = {1.0, 0.1};
  config.observation_variance_prior = {1.0, 0.1};
  config.chains = 4;
  config.warmup = 300;
  config.draws = 400;
  config.seed = 1;
  const auto fit = bf::fit_bayesian_local_level(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  const auto report = fit->diagnostics();
  ASSERT_EQ(report.params.size(), 3u);
  EXPECT_EQ(report.params[0].name, "process_variance");
  EXPECT_EQ(report.params[1].name, "observation_variance");
  EXPECT_EQ(report.params[2].name, "terminal_level");
  EXPECT_EQ(report.chains, 4u);
  EXPECT_EQ(report.draws, 400u);
  const auto& w = report.params[0];
  const auto& v = report.params[1];
  // Each variance must lie within four of its posterior standard deviations of the truth.
  EXPECT_NEAR(w.mean, true_w, 4.0 * w.std);
  EXPECT_NEAR(v.mean, true_v, 4.0 * v.std);
  // The true last level gets extra room of 4 sqrt(1.5), about 4.9, on top of four posterior
  // standard deviations.
  EXPECT_NEAR(report.params[2].mean, level, 4.0 * report.params[2].std + 4.0 * std::sqrt(true_v));
}

// ---- forecast ------------------------------------------------------------------------------------------

bf::LocalLevelPosterior hand_posterior() {
  bf::LocalLevelPosterior p;
  // Two chains of two draws each, with fields in the order process variance, observation variance,
  // terminal level.
  p.chains = {{{0.5, 2.0, 10.0}, {0.2, 1.0, -3.0}}, {{1.5, 0.1, 4.0}, {0.7, 0.3, 0.0}}};
  return p;
}

TEST(LocalLevelForecast, ReplaysEachDrawFromItsChainStream) {
  const auto posterior = hand_posterior();
  const std::uint64_t h = 3, seed = 123;
  const auto f = posterior.forecast(h, seed);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->horizon(), h);
  for (std::size_t c = 0; c < 2; ++c) {
    // Each chain has one forecast stream keyed by seed, forecast tag and chain index. It is read
    // across the chain's draws in order, two normals per step: z1 moves the level, and z2 adds
    // observation noise to the moved level.
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagFrcstLl, c));
    for (std::size_t d = 0; d < 2; ++d) {
      const auto& draw = posterior.chains[c][d];
      double level = draw.terminal_level;
      for (std::size_t t = 0; t < h; ++t) {
        const double z1 = rnd::standard_normal(rng);
        const double z2 = rnd::standard_normal(rng);
        level = level + z1 * std::sqrt(draw.process_variance);
        EXPECT_EQ(f->level_paths.at(c, d, t), level) << c << "," << d << "," << t;
        EXPECT_EQ(f->observation_paths.at(c, d, t), z2 * std::sqrt(draw.observation_variance) + level);
      }
    }
  }
  // Summaries read the right arrays: the 0 and 1 quantiles are the per-step extremes.
  const std::vector<double> probs = {0.0, 1.0};
  const auto oq = f->observation_quantiles(probs);
  const auto sq = f->state_quantiles(probs);
  const auto om = f->observation_means();
  const auto sm = f->state_means();
  ASSERT_TRUE(oq && sq && om && sm);
  for (std::size_t t = 0; t < h; ++t) {
    double lo = kInf, hi = -kInf, lo_level = kInf, sum = 0.0;
    // k runs over the 4 flattened paths, 2 chains × 2 draws.
    for (std::size_t k = 0; k < 4; ++k) {
      const double x = f->observation_paths.path(k)[t];
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      lo_level = std::min(lo_level, f->level_paths.path(k)[t]);
      sum += f->level_paths.path(k)[t];
    }
    EXPECT_EQ((*oq)[0].values[t], lo);
    EXPECT_EQ((*oq)[1].values[t], hi);
    EXPECT_EQ((*sq)[0].values[t], lo_level);
    // Means are compared within 1e-12 rather than exactly.
    EXPECT_NEAR((*sm)[t], sum / 4.0, 1e-12);
  }
  EXPECT_EQ(om->size(), h);
}

TEST(LocalLevelForecast, RefusesBadRequestsAndDraws) {
  struct Case {
    const char* name;
    std::vector<std::vector<bf::LocalLevelPosteriorDraw>> chains;
    std::uint64_t horizon;
    std::string text;
  };
  const std::vector<bf::LocalLevelPosteriorDraw> good = {{1.0, 1.0, 0.0}};
  // The process-variance case puts its bad draw in the second chain, after a good one, so later
  // chains are checked too. A chain list with no chains gets the same message as a chain with no
  // draws. Size: 4 chains × 1000 draws × 3126 steps × 2 arrays (level and observation) =
  // 25,008,000. Overflow: (2^64 - 1)/2 + 1 steps × 2 arrays does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"zero horizon", {good}, 0, "invalid configuration: forecast horizon must be positive"},
      {"no chain", {}, 3, "invalid configuration: every posterior chain must contain at least one draw"},
      {"empty chain", {good, {}}, 3, "invalid configuration: every posterior chain must contain at least one draw"},
      {"process variance", {good, {{0.0, 1.0, 0.0}}}, 2,
       "numerical failure: process variance must be finite and strictly positive"},
      {"observation variance", {{{1.0, kInf, 0.0}}}, 2,
       "numerical failure: observation variance must be finite and strictly positive"},
      {"terminal level", {{{1.0, 1.0, kNaN}}}, 2, "numerical failure: posterior terminal level is not finite"},
      {"size", std::vector<std::vector<bf::LocalLevelPosteriorDraw>>(4, std::vector(1000, good[0])), 3126,
       "invalid configuration: local-level forecast would materialize 25008000 values, above the safety limit "
       "of 25 million" + kReduce},
      {"size overflow", {good}, kU64Max / 2 + 1,
       "invalid configuration: local-level forecast size overflows and exceeds the safety limit of 25 million "
       "values" + kReduce},
  };
  expect_refusals(cases, [](const Case& k) {
    bf::LocalLevelPosterior p{k.chains};
    return p.forecast(k.horizon, 1);
  });
}

TEST(LocalLevelForecast, RecordWithoutLevelPathsServesObservationSummaries) {
  bf::PosteriorPredictiveForecast f;
  EXPECT_EQ(f.horizon(), 0u);
  // Only observation paths are filled; the level paths stay empty.
  f.observation_paths = fc::PathArray({1, 1}, 2);
  const double values[] = {1.0, 2.0, 3.0, 4.0};
  std::ranges::copy(values, f.observation_paths.values().begin());
  const auto means = f.observation_means();
  ASSERT_TRUE(means);
  // Read as two paths [1, 2] and [3, 4], the step means are (1 + 3)/2 = 2 and (2 + 4)/2 = 3.
  EXPECT_EQ(*means, (std::vector<double>{2.0, 3.0}));
  // The horizon follows the observation paths: 0 before they were set, 2 after.
  EXPECT_EQ(f.horizon(), 2u);
  const auto states = f.state_means();
  // State summaries read the empty level paths, so the request fails with the path message.
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error().to_string(),
            "invalid configuration: forecast must contain at least one non-empty path per chain");
}

}  // namespace
