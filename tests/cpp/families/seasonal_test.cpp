// Seasonal local level family: settings and data checks, the Gibbs sweep replayed from its streams,
// terminal states against the Kalman filter with the variances held fixed, recovery of known variances,
// reproducibility across pools, and the predictive forecast.
#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/families/seasonal.hpp"
#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/state_space/state_space.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace bs = zorvik_core::bayesian_seasonal;
namespace ss = zorvik_core::state_space;
namespace rnd = zorvik_platform::random;
using namespace family_test;

// Defaults to period 4 with zero starting effects, which sum to zero as the checks require. Each
// chain runs 10 warmup plus 20 draws at thin 1, so it keeps 20 draws. Most tests change only the
// fields they exercise.
bs::SeasonalLocalLevelConfig small_config(std::uint64_t period = 4) {
  bs::SeasonalLocalLevelConfig c;
  c.period = period;
  c.initial_level = 0.0;
  c.initial_seasonal_effects.assign(period, 0.0);
  c.initial_level_variance = 10.0;
  c.initial_seasonal_variance = 4.0;
  c.level_variance_prior = {2.0, 0.5};
  c.seasonal_variance_prior = {2.0, 0.1};
  c.observation_variance_prior = {2.0, 1.0};
  c.chains = 2;
  c.warmup = 10;
  c.draws = 20;
  c.thin = 1;
  c.seed = 9;
  return c;
}

// Level random walk plus the dummy seasonal recursion plus noise; every `gap`-th value missing.
std::vector<double> simulate_seasonal(std::size_t n, std::size_t period, double ql, double qs, double h,
                                      std::uint64_t seed, std::size_t gap = 0) {
  rnd::ChaCha8 gen(seed);
  // Holds the period - 1 most recent seasonal effects, newest first. These fixed cosine values
  // start the cycle and need not sum to zero.
  std::vector<double> effects(period - 1);  // newest first
  for (std::size_t i = 0; i < effects.size(); ++i) effects[i] = 3.0 * std::cos(1.3 * static_cast<double>(i + 1));
  double level = 2.0;
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    // The level takes a random-walk step with variance ql at every step, whether or not the value
    // is later hidden.
    level += std::sqrt(ql) * rnd::standard_normal(gen);
    double carried = 0.0;
    for (double e : effects) carried += e;
    // Under the dummy seasonal rule, the new effect is minus the sum of the previous period - 1
    // effects plus noise of variance qs. So any period consecutive effects sum to that noise
    // alone.
    const double s = -carried + std::sqrt(qs) * rnd::standard_normal(gen);
    // Shifts the older effects one slot toward the end and drops the oldest. For period 2 there is
    // one slot, and the loop body never runs.
    for (std::size_t i = effects.size(); i-- > 1;) effects[i] = effects[i - 1];
    effects[0] = s;
    // Noise is drawn even for values that become missing, so the random sequence, and every kept
    // value, is the same for any `gap`.
    const double v = level + s + std::sqrt(h) * rnd::standard_normal(gen);
    // With gap 7, the indices 6, 13, 20 and 27 become NaN. A gap of 0 hides nothing.
    y[t] = (gap != 0 && t % gap == gap - 1) ? kNaN : v;
  }
  return y;
}

// ---- settings and observations ------------------------------------------------------------------------

TEST(SeasonalFit, RefusesSettingsAndDataInOrder) {
  const std::vector<double> ok = {1.0, 2.0, 3.0, 4.0};
  // Each case may break several things, but only the first check reached is named. Period 1 beats
  // the NaN effect, the effect count beats the NaN level, and a zero chain count is refused before
  // the infinite observation. The size case keeps 7 values per draw at period 4 (3 variances and 4
  // state entries): 3,571,429 × 7 = 25,000,003. The overflow case multiplies 2^62 chains by 2
  // draws by 7 values.
  const std::vector<SeriesRefusal<bs::SeasonalLocalLevelConfig>> cases = {
      {"period", [](auto& c) { c.period = 1; c.initial_seasonal_effects = {kNaN}; }, ok,
       "invalid configuration: seasonal period must be at least 2"},
      {"effect count", [](auto& c) { c.initial_seasonal_effects = {1.0, -1.0, 0.0}; c.initial_level = kNaN; }, ok,
       "invalid configuration: initial seasonal effects have 3 entries; expected 4"},
      {"initial level", [](auto& c) { c.initial_level = kInf; }, ok,
       "invalid configuration: initial level and seasonal effects must be finite"},
      {"effect value", [](auto& c) { c.initial_seasonal_effects[2] = kNaN; }, ok,
       "invalid configuration: initial level and seasonal effects must be finite"},
      {"sum", [](auto& c) { c.period = 2; c.initial_seasonal_effects = {1.0, -0.5}; }, ok,
       "invalid configuration: initial seasonal effects must sum to zero"},
      {"level variance", [](auto& c) { c.initial_level_variance = 0.0; c.initial_seasonal_variance = 0.0; }, ok,
       "invalid configuration: initial level variance must be finite and strictly positive"},
      {"seasonal variance", [](auto& c) { c.initial_seasonal_variance = kInf; }, ok,
       "invalid configuration: initial seasonal variance must be finite and strictly positive"},
      {"level prior first",
       [](auto& c) { c.level_variance_prior.shape = -1.0; c.seasonal_variance_prior.shape = 0.0; }, ok,
       "invalid configuration: level-variance prior shape must be finite and strictly positive"},
      {"seasonal prior", [](auto& c) { c.seasonal_variance_prior.scale = 0.0; }, ok,
       "invalid configuration: seasonal-variance prior scale must be finite and strictly positive"},
      {"observation prior", [](auto& c) { c.observation_variance_prior.shape = kNaN; }, ok,
       "invalid configuration: observation-variance prior shape must be finite and strictly positive"},
      {"schedule before observations", [](auto& c) { c.chains = 0; }, {kInf},
       "invalid configuration: number of chains must be positive"},
      {"infinite", [](auto&) {}, {1.0, kInf, 2.0, 3.0},
       "invalid observations: observations may be finite or NaN, but not infinite"},
      {"two finite values", [](auto&) {}, {kNaN, 1.0, 2.0, kNaN},
       "invalid observations: a seasonal local-level fit needs at least 3 finite observations, one per "
       "inferred variance (3); got 2"},
      {"retained size", [](auto& c) { c.chains = 1; c.draws = 3'571'429; }, ok,
       "invalid configuration: seasonal fit would materialize 25000003 values, above the safety limit of 25 "
       "million" + kReduce},
      {"retained overflow", [](auto& c) { c.chains = 1ULL << 62; c.draws = 2; }, ok,
       "invalid configuration: seasonal fit size overflows and exceeds the safety limit of 25 million values" +
           kReduce},
  };
  // Applies each case's change to a fresh small_config, fits its series, and compares the error
  // text.
  expect_refusals(cases, small_config(),
                  [](const auto& k, const auto& config) { return bs::fit_bayesian_seasonal_local_level(k.y, config); });
}

TEST(SeasonalFit, RefusesAWorkingSetAboveTheLimit) {
  // 3 * 12 * 12 * (N + 1) with N = 57,870 is 25,000,272.
  std::vector<double> y(57'870, kNaN);
  y[0] = 1.0;
  y[1] = 2.0;
  y[2] = 3.0;
  auto config = small_config(12);
  // Only three values are finite, which is exactly the minimum, so the observation check passes.
  // The kept draws are just 2 × 20 × 15 = 600 values. The refusal therefore comes from the
  // length-dependent product in the comment above.
  const auto r = bs::fit_bayesian_seasonal_local_level(y, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid configuration: seasonal fit would materialize 25000272 values, above the safety limit of 25 "
            "million" + kReduce);
}

TEST(SeasonalFit, AcceptsPeriodTwoThreeFiniteValuesAndANearlyZeroCycle) {
  // Uses period 2, the smallest allowed. The series has exactly three finite values, one per
  // inferred variance.
  auto config = small_config(2);
  config.initial_seasonal_effects = {1.0, -1.0 + 1e-11};  // the sum 1e-11 is within 1e-10 * max(2, 1)
  const std::vector<double> y = {kNaN, 1.0, kNaN, 3.0, 0.5, kNaN};
  const auto fit = bs::fit_bayesian_seasonal_local_level(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_EQ(fit->period, 2u);
  ASSERT_EQ(fit->chains.size(), 2u);
  EXPECT_EQ(fit->chains[1].size(), 20u);
  // The terminal state holds the level and period - 1 effects, so it has 2 entries at period 2.
  // The names below likewise list 3 variances, the level and one effect.
  EXPECT_EQ(fit->chains[1][3].terminal_state.size(), 2u);
  EXPECT_EQ(fit->parameter_names(), (std::vector<std::string>{"level_variance", "seasonal_variance",
                                                              "observation_variance", "terminal_level",
                                                              "terminal_seasonal[0]"}));
  const auto report = fit->diagnostics();
  ASSERT_EQ(report.params.size(), 5u);
  EXPECT_EQ(report.params[4].name, "terminal_seasonal[0]");
}

// ---- Gibbs sweep --------------------------------------------------------------------------------------

// The sweep replayed from the streams' definition on a model of the state-space code: the path, then the
// level, seasonal and observation variances.
std::vector<bs::SeasonalLocalLevelPosteriorDraw> replay_chain(const std::vector<double>& y,
                                                              const bs::SeasonalLocalLevelConfig& c,
                                                              std::uint64_t chain, std::uint64_t iterations) {
  const std::size_t p = c.period;
  // Seed, family tag and chain index give each chain its own start and sweep streams. The starting
  // variances come from the start stream, in the order level, seasonal, observation, and that
  // order must match the fit.
  ChainStreams streams(c.seed, rnd::kTagSeasFit, chain);
  rnd::ChaCha8& rng = streams.sweep;
  double ql = start_variance(streams.start, c.level_variance_prior);
  double qs = start_variance(streams.start, c.seasonal_variance_prior);
  double h = start_variance(streams.start, c.observation_variance_prior);
  // Only finite values inform the observation variance. The level and seasonal variances below use
  // y.size(), because the state moves at every step, missing or not.
  const std::uint64_t k = finite_count(y);
  std::vector<bs::SeasonalLocalLevelPosteriorDraw> out;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    // The model is rebuilt every iteration with the variances drawn in the previous one.
    auto model = ss::LinearGaussianStateSpace::seasonal_local_level(
        p, c.initial_seasonal_effects, ql, qs, h, c.initial_level, c.initial_level_variance,
        c.initial_seasonal_variance);
    EXPECT_TRUE(model);
    // The path uses the sweep stream before the three variance draws, so this order is part of
    // what the fit must reproduce. state(0) is the initial state and state(t) follows the t-th
    // value, giving y.size() + 1 states.
    const auto path = model->sample_states_ffbs(y, rng);
    EXPECT_TRUE(path);
    double sl = 0.0, sq = 0.0, so = 0.0;
    for (std::size_t t = 1; t <= y.size(); ++t) {
      const auto prev = path->state(t - 1);
      const auto cur = path->state(t);
      // The previous p - 1 effects sit in slots 1 to p - 1, so the seasonal innovation is cur[1]
      // plus their sum. At p = 3 this is cur[1] + prev[1] + prev[2].
      double carried = prev[1];
      for (std::size_t i = 2; i < p; ++i) carried += prev[i];
      sl += (cur[0] - prev[0]) * (cur[0] - prev[0]);
      sq += (cur[1] + carried) * (cur[1] + carried);
      // Missing values add nothing to the observation residual sum.
      if (!std::isnan(y[t - 1])) so += (y[t - 1] - cur[0] - cur[1]) * (y[t - 1] - cur[0] - cur[1]);
    }
    // Each draw gets the count of squared terms and their half-sum. All three use the same sweep
    // stream, in this order.
    ql = draw_variance(y.size(), 0.5 * sl, c.level_variance_prior, rng);
    qs = draw_variance(y.size(), 0.5 * sq, c.seasonal_variance_prior, rng);
    h = draw_variance(k, 0.5 * so, c.observation_variance_prior, rng);
    const auto last = path->state(y.size());
    // Each draw pairs the variances drawn in this iteration with the terminal state of the path
    // sampled under the previous variances.
    out.push_back({ql, qs, h, std::vector<double>(last.begin(), last.end())});
  }
  return out;
}

TEST(SeasonalFit, FollowsTheChainStreamsAndRetainsThinnedIterations) {
  const auto y = simulate_seasonal(30, 3, 0.2, 0.05, 0.5, 4, 7);
  auto config = small_config(3);
  config.initial_seasonal_effects = {1.0, 0.5, -1.5};
  config.initial_level = 1.0;
  config.warmup = 2;
  config.draws = 2;
  // Two warmup steps plus two blocks of three give 8 iterations. The last of each block is kept: 2
  // + 3 - 1 = 4 and 2 + 6 - 1 = 7.
  config.thin = 3;  // 8 iterations; 4 and 7 are kept
  const auto fit = bs::fit_bayesian_seasonal_local_level(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  // Both chains are checked, so each must follow its own streams rather than a shared one.
  for (std::uint64_t c = 0; c < 2; ++c) {
    const auto all = replay_chain(y, config, c, 8);
    ASSERT_EQ(fit->chains[c].size(), 2u);
    EXPECT_EQ(fit->chains[c][0], all[4]) << "chain " << c;
    EXPECT_EQ(fit->chains[c][1], all[7]) << "chain " << c;
  }
}

TEST(SeasonalFit, TerminalStatesMatchTheFilterWhenTheVariancesAreHeldFixed) {
  // Priors of shape 1e7 pin each variance to its scale / (shape + 1) within about 0.03%, so the terminal
  // state of every iteration is an exact draw from the last filtered moments of the model with those
  // variances.
  const double ql = 0.3, qs = 0.1, h = 0.8;
  const auto y = simulate_seasonal(40, 4, ql, qs, h, 12, 9);
  auto config = small_config(4);
  const double a = 1e7;
  // Scale q × (a + 1) puts the pinned value at q. The roughly 20 extra units of shape from 40
  // steps are negligible beside 1e7.
  config.level_variance_prior = {a, ql * (a + 1.0)};
  config.seasonal_variance_prior = {a, qs * (a + 1.0)};
  config.observation_variance_prior = {a, h * (a + 1.0)};
  config.chains = 4;
  config.warmup = 5;
  config.draws = 1500;
  const auto fit = bs::fit_bayesian_seasonal_local_level(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  auto model = ss::LinearGaussianStateSpace::seasonal_local_level(4, config.initial_seasonal_effects, ql, qs, h,
                                                                  config.initial_level,
                                                                  config.initial_level_variance,
                                                                  config.initial_seasonal_variance);
  ASSERT_TRUE(model);
  const auto filtered = model->filter(y);
  ASSERT_TRUE(filtered);
  // Time index y.size() - 1 is the last step. The covariance is row-major 4×4, so diagonal entry i
  // sits at i * 4 + i.
  const auto mean = filtered->filtered_mean(y.size() - 1);
  const auto cov = filtered->filtered_covariance(y.size() - 1);
  SampleMoments moments(4);
  for (const auto& chain : fit->chains) {
    for (const auto& d : chain) moments.add(d.terminal_state);
  }
  // There are 4 × 1500 = 6000 draws. With the variances fixed, each path is drawn from the same
  // distribution regardless of earlier paths, so standard-error bounds apply.
  const double np = moments.count();
  for (std::size_t i = 0; i < 4; ++i) {
    const double m = moments.mean(i);
    const double v = moments.variance(i);
    const double var = cov[i * 4 + i];
    // The mean must fall within 4.5 standard errors. For a normal sample the variance has relative
    // spread sqrt(2 / n). With n = 6000 that is 0.0183, giving a bound of about 8.2% of var.
    EXPECT_NEAR(m, mean[i], 4.5 * std::sqrt(var / np)) << "coordinate " << i;
    EXPECT_NEAR(v, var, 4.5 * var * std::sqrt(2.0 / np)) << "coordinate " << i;
  }
}

TEST(SeasonalFit, RecoversKnownVariancesFromASeriesWithGaps) {
  const double ql = 0.2, qs = 0.05, h = 1.0;
  // Gap 41 hides indices 40, 81, …, 573, which is 14 values, leaving 586 finite.
  const auto y = simulate_seasonal(600, 4, ql, qs, h, 2718, 41);
  auto config = small_config(4);
  config.level_variance_prior = {1.0, 0.1};
  config.seasonal_variance_prior = {1.0, 0.01};
  config.observation_variance_prior = {1.0, 0.1};
  // Wide initial variances of 100 let the data, not the start, settle the level and effects.
  config.initial_level_variance = 100.0;
  config.initial_seasonal_variance = 100.0;
  config.chains = 2;
  config.warmup = 150;
  config.draws = 250;
  config.seed = 17;
  const auto fit = bs::fit_bayesian_seasonal_local_level(y, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  const auto report = fit->diagnostics();
  // Period 4 gives 3 variances, the level and 4 seasonal entries, which is 7 parameters.
  ASSERT_EQ(report.params.size(), 7u);
  EXPECT_EQ(report.params[0].name, "level_variance");
  EXPECT_EQ(report.params[6].name, "terminal_seasonal[2]");
  // Each variance must lie within 4 posterior standard deviations of the value used to simulate.
  EXPECT_NEAR(report.params[0].mean, ql, 4.0 * report.params[0].std);
  EXPECT_NEAR(report.params[1].mean, qs, 4.0 * report.params[1].std);
  EXPECT_NEAR(report.params[2].mean, h, 4.0 * report.params[2].std);
  // Samples are indexed by chain and then draw. Each is a flat vector in parameter_names order,
  // with the terminal state after the three variances.
  const auto samples = fit->parameter_samples();
  const auto& d = fit->chains[1][5];
  EXPECT_EQ(samples[1][5], (std::vector<double>{d.level_variance, d.seasonal_variance, d.observation_variance,
                                                d.terminal_state[0], d.terminal_state[1], d.terminal_state[2],
                                                d.terminal_state[3]}));
}

TEST(SeasonalFit, SameSeedSameDrawsAndForecastsWithAnyWorkerCount) {
  const auto y = simulate_seasonal(48, 4, 0.2, 0.05, 0.5, 33, 10);
  auto config = small_config(4);
  config.chains = 3;
  // The same fit runs with one and with three workers. Results are compared exactly, so no value
  // may depend on which worker ran a chain.
  const auto one = on_workers(1, [&] { return bs::fit_bayesian_seasonal_local_level(y, config); });
  const auto three = on_workers(3, [&] { return bs::fit_bayesian_seasonal_local_level(y, config); });
  ASSERT_TRUE(one && three);
  EXPECT_EQ(one->chains, three->chains);
  const auto f1 = on_workers(1, [&] { return one->forecast(7, 5); });
  // Both forecasts come from the same posterior, so any difference could only come from the worker
  // count.
  const auto f3 = on_workers(3, [&] { return one->forecast(7, 5); });
  ASSERT_TRUE(f1 && f3);
  EXPECT_TRUE(std::ranges::equal(f1->level_paths.values(), f3->level_paths.values()));
  EXPECT_TRUE(std::ranges::equal(f1->seasonal_paths.values(), f3->seasonal_paths.values()));
  EXPECT_TRUE(std::ranges::equal(f1->cumulative_observation_paths.values(),
                                 f3->cumulative_observation_paths.values()));
}

// ---- forecast ------------------------------------------------------------------------------------------

TEST(SeasonalForecast, ReplaysEachDrawAndAccumulatesTheObservations) {
  bs::SeasonalLocalLevelPosterior posterior;
  posterior.period = 3;
  // Chain 0 has two draws and chain 1 has one, giving three paths in total. Each terminal state
  // has period = 3 entries.
  posterior.chains = {{{0.5, 0.2, 1.0, {10.0, 1.0, -2.0}}, {0.1, 0.3, 0.4, {-1.0, 0.5, 0.25}}},
                      {{1.0, 1.0, 2.0, {0.0, 0.0, 0.0}}}};
  const std::uint64_t h = 5, seed = 77;
  const auto f = posterior.forecast(h, seed);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->horizon(), h);
  for (std::size_t c = 0; c < posterior.chains.size(); ++c) {
    // Each chain gets its own stream from the seed, forecast tag and chain index. Draws within a
    // chain consume it one after another.
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagSeasFcs, c));
    for (std::size_t d = 0; d < posterior.chains[c].size(); ++d) {
      const auto& draw = posterior.chains[c][d];
      std::vector<double> x = draw.terminal_state;
      double total = 0.0;
      for (std::size_t t = 0; t < h; ++t) {
        // Three normals per step, in order: level, seasonal, observation. EXPECT_EQ below needs
        // exactly this order and arithmetic.
        const double z1 = rnd::standard_normal(rng);
        const double z2 = rnd::standard_normal(rng);
        const double z3 = rnd::standard_normal(rng);
        const double level = x[0] + std::sqrt(draw.level_variance) * z1;
        // Minus the two carried effects, plus noise. For the first draw, x = {10, 1, -2}, so s =
        // sqrt(0.2) × z2 + 1.
        const double s = std::sqrt(draw.seasonal_variance) * z2 - (x[1] + x[2]);
        // The new effect becomes newest and the older one shifts down. The oldest is dropped.
        x = {level, s, x[1]};
        const double y = std::sqrt(draw.observation_variance) * z3 + (level + s);
        total += y;
        EXPECT_EQ(f->level_paths.at(c, d, t), level);
        EXPECT_EQ(f->seasonal_paths.at(c, d, t), s);
        EXPECT_EQ(f->observation_paths.at(c, d, t), y);
        EXPECT_EQ(f->cumulative_observation_paths.at(c, d, t), total);
      }
    }
  }
  // The 0 quantile must equal the minimum over all three paths at each step.
  const std::vector<double> zero = {0.0};
  const auto lq = f->level_quantiles(zero);
  const auto sq = f->seasonal_quantiles(zero);
  const auto oq = f->observation_quantiles(zero);
  const auto cq = f->cumulative_observation_quantiles(zero);
  ASSERT_TRUE(lq && sq && oq && cq);
  const auto cm = f->cumulative_observation_means();
  const auto om = f->observation_means();
  const auto lm = f->level_means();
  const auto sm = f->seasonal_means();
  ASSERT_TRUE(cm && om && lm && sm);
  for (std::size_t t = 0; t < h; ++t) {
    double lo[4] = {kInf, kInf, kInf, kInf};
    double sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      // path(k) numbers paths across chains: 0 and 1 come from chain 0, and 2 from chain 1.
      lo[0] = std::min(lo[0], f->level_paths.path(k)[t]);
      lo[1] = std::min(lo[1], f->seasonal_paths.path(k)[t]);
      lo[2] = std::min(lo[2], f->observation_paths.path(k)[t]);
      lo[3] = std::min(lo[3], f->cumulative_observation_paths.path(k)[t]);
      sum += f->cumulative_observation_paths.path(k)[t];
    }
    EXPECT_EQ((*lq)[0].values[t], lo[0]);
    EXPECT_EQ((*sq)[0].values[t], lo[1]);
    EXPECT_EQ((*oq)[0].values[t], lo[2]);
    EXPECT_EQ((*cq)[0].values[t], lo[3]);
    // Means are checked to a relative tolerance, since summation order may differ from this loop.
    EXPECT_NEAR((*cm)[t], sum / 3.0, 1e-9 * (1.0 + std::fabs(sum)));
  }
}

TEST(SeasonalForecast, RefusesBadRequestsAndDraws) {
  const bs::SeasonalLocalLevelPosteriorDraw good{1.0, 1.0, 1.0, {0.0, 0.0}};
  struct Case {
    const char* name;
    std::uint64_t period;
    std::vector<std::vector<bs::SeasonalLocalLevelPosteriorDraw>> chains;
    std::uint64_t horizon;
    std::string text;
  };
  // The same text covers a period below 2, no chains, and any empty chain.
  const std::string empty = "invalid configuration: posterior must contain a valid period and non-empty chains";
  // Zero horizon is refused before the posterior is checked. The terminal state must have exactly
  // period entries, all finite. In the first overflow draw, level ≈ 1.7e308 and s ≈ 1.7e308, so
  // their sum exceeds the largest double. Size counts 4 series per draw and step: 2 × 3,125,001 ×
  // 4 = 25,000,008. In the last case, kU64Max / 4 + 1 steps times 4 overflows 64 bits.
  const std::vector<Case> cases = {
      {"zero horizon", 1, {}, 0, "invalid configuration: forecast horizon must be positive"},
      {"period", 1, {{good}}, 2, empty},
      {"no chain", 2, {}, 2, empty},
      {"empty chain", 2, {{good}, {}}, 2, empty},
      {"level variance", 2, {{good, {0.0, 1.0, 1.0, {0.0, 0.0}}}}, 2,
       "numerical failure: level variance must be finite and strictly positive"},
      {"seasonal variance", 2, {{{1.0, kNaN, 1.0, {0.0, 0.0}}}}, 2,
       "numerical failure: seasonal variance must be finite and strictly positive"},
      {"observation variance", 2, {{{1.0, 1.0, kInf, {0.0, 0.0}}}}, 2,
       "numerical failure: observation variance must be finite and strictly positive"},
      {"terminal length", 2, {{{1.0, 1.0, 1.0, {0.0, 0.0, 0.0}}}}, 2,
       "numerical failure: posterior terminal seasonal state is invalid"},
      {"terminal value", 2, {{{1.0, 1.0, 1.0, {0.0, kNaN}}}}, 2,
       "numerical failure: posterior terminal seasonal state is invalid"},
      {"overflow", 2, {{{1.0, 1.0, 1.0, {1.7e308, -1.7e308}}, {1.0, 1.0, 1.0, {1e308, 1e308}}}}, 3,
       "numerical failure: seasonal forecast simulation overflowed"},
      {"size", 2, {{good, good}}, 3'125'001,
       "invalid configuration: seasonal forecast would materialize 25000008 values, above the safety limit of "
       "25 million" + kReduce},
      {"size overflow", 2, {{good}}, kU64Max / 4 + 1,
       "invalid configuration: seasonal forecast size overflows and exceeds the safety limit of 25 million "
       "values" + kReduce},
  };
  expect_refusals(cases, [](const Case& k) {
    // Aggregate order is chains first, then period. Every case forecasts with seed 1.
    bs::SeasonalLocalLevelPosterior p{k.chains, k.period};
    return p.forecast(k.horizon, 1);
  });
}

}  // namespace
