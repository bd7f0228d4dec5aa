#include "core/families/hurdle.hpp"

#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/families/local_level.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/forecast/incomplete_gamma.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/beta.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace hu = zorvik_core::hurdle;
namespace ll = zorvik_core::bayesian_forecast;
namespace fc = zorvik_core::forecast_common;
namespace rnd = zorvik_platform::random;
namespace par = zorvik_platform::parallel;
using Kind = fc::BayesianForecastError::Kind;
using namespace family_test;

hu::HurdleLogNormalConfig base_config() {
  hu::HurdleLogNormalConfig c;
  c.process_variance_prior = {3.0, 0.1};
  c.observation_variance_prior = {3.0, 0.5};
  c.occurrence_alpha = 2.0;
  c.occurrence_beta = 3.0;
  c.initial_log_level = 0.0;
  c.initial_variance = 4.0;
  c.process_variance_upper = 5.0;
  c.observation_variance_upper = 5.0;
  c.chains = 2;
  c.draws = 50;
  c.warmup = 50;
  c.thin = 1;
  c.seed = 21;
  return c;
}

// Amounts with zeros: positive with probability 0.7, log-normal around a slowly moving log level.
std::vector<double> hurdle_series(std::size_t n, double w, double v, double p, std::uint64_t seed = 3) {
  rnd::ChaCha8 rng(seed);
  std::vector<double> y;
  double level = 1.0;
  for (std::size_t t = 0; t < n; ++t) {
    level += std::sqrt(w) * rnd::standard_normal(rng);
    const double amount = std::exp(level + std::sqrt(v) * rnd::standard_normal(rng));
    y.push_back(rnd::uniform01(rng) < p ? amount : 0.0);
  }
  return y;
}

// ---- Configuration and observations ---------------------------------------------------------------------

TEST(HurdleConfig, RefusesSettingsInOrder) {
  struct Case {
    void (*edit)(hu::HurdleLogNormalConfig&);
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.occurrence_alpha = 0.0; }, "occurrence alpha must be finite and positive"},
      {[](auto& c) { c.occurrence_beta = kNaN; c.initial_variance = 0; },
       "occurrence beta must be finite and positive"},
      {[](auto& c) { c.initial_variance = -1.0; }, "initial variance must be finite and positive"},
      {[](auto& c) { c.process_variance_upper = kInf; }, "process variance upper bound must be finite and positive"},
      {[](auto& c) { c.observation_variance_upper = 0.0; c.initial_log_level = kNaN; },
       "observation variance upper bound must be finite and positive"},
      {[](auto& c) { c.initial_log_level = -kInf; }, "initial log level must be finite"},
      {[](auto& c) { c.occurrence_alpha = 1e308; c.occurrence_beta = 1e308; },
       "occurrence prior shape sum must be finite"},
      {[](auto& c) { c.process_variance_prior.shape = 0.0; c.observation_variance_prior.scale = kNaN; },
       "inverse-gamma shape must be finite and strictly positive"},
      {[](auto& c) { c.observation_variance_prior.scale = kNaN; c.chains = 0; },
       "inverse-gamma scale must be finite and strictly positive"},
      {[](auto& c) { c.chains = 0; c.draws = 0; }, "number of chains must be positive"},
      {[](auto& c) { c.thin = 0; }, "thinning must be positive"},
      {[](auto& c) { c.warmup = std::numeric_limits<std::uint64_t>::max(); },
       "warmup, draws, and thinning imply too many iterations"},
      // Four values per draw: 6,250,001 draws make 25,000,004.
      {[](auto& c) { c.chains = 1; c.draws = 6'250'001; },
       "hurdle posterior would materialize 25000004 values, above the safety limit of 25 million" + kReduce},
      // chains x draws fits in 64 bits but four times it does not: an overflow, never a wrapped count.
      {[](auto& c) { c.chains = std::uint64_t{1} << 31; c.draws = std::uint64_t{1} << 31; c.warmup = 0; },
       "hurdle posterior size overflows and exceeds the safety limit of 25 million values" + kReduce},
  };
  for (const Case& c : cases) {
    auto cfg = base_config();
    c.edit(cfg);
    auto r = cfg.validate();
    ASSERT_FALSE(r) << c.text;
    expect_error(r.error(), Kind::InvalidConfiguration, c.text);
    auto fit = hu::fit_hurdle_lognormal(std::vector<double>{1.0, 0.0}, cfg);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error().message, c.text);
  }
  auto edge = base_config();
  edge.chains = 2;
  edge.draws = 3'125'000;
  auto schedule = edge.schedule();
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->total(), 50u + 3'125'000u);
}

TEST(HurdleFit, RefusesObservationsAndWorkingSize) {
  struct Case {
    std::vector<double> y;
    std::string text;
  };
  const std::string sign = "hurdle observations must be nonnegative finite values or NaN";
  const std::string none = "at least one observed amount (including zero) is required";
  const std::vector<Case> cases = {
      {{1.0, -0.5}, sign}, {{kInf}, sign}, {{0.0, -kInf}, sign}, {{kNaN, kNaN}, none}, {{}, none}};
  for (const Case& c : cases) {
    auto r = hu::fit_hurdle_lognormal(c.y, base_config());
    ASSERT_FALSE(r) << c.text;
    expect_error(r.error(), Kind::InvalidObservations, c.text);
  }
  // Ten working values per period and chain: 2,500,000 periods in one chain pass (the zeros take the cheap
  // prior-only path), one more does not.
  auto cfg = base_config();
  cfg.chains = 1;
  cfg.draws = 1;
  std::vector<double> zeros(2'500'000, 0.0);
  auto at_limit = hu::fit_hurdle_lognormal(zeros, cfg);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->observation_count, 2'500'000u);
  zeros.push_back(0.0);
  auto above = hu::fit_hurdle_lognormal(zeros, cfg);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().to_string(),
            "invalid configuration: hurdle working state would materialize 25000010 values, above the safety "
            "limit of 25 million" + kReduce);
}

// ---- Occurrence posterior ------------------------------------------------------------------------------

// Mean and variance of the payment probability over every draw, against Beta(a, b) within Monte Carlo
// standard errors (the occurrence draws are independent of each other).
void expect_beta_moments(const hu::HurdleLogNormalPosterior& post, double a, double b) {
  std::vector<double> p;
  for (const auto& chain : post.draws) {
    for (const auto& d : chain) p.push_back(d.payment_probability);
  }
  const double n = static_cast<double>(p.size());
  double mean = 0.0;
  for (double x : p) mean += x / n;
  double var = 0.0;
  for (double x : p) var += (x - mean) * (x - mean) / (n - 1.0);
  const double exact_mean = a / (a + b);
  const double exact_var = a * b / ((a + b) * (a + b) * (a + b + 1.0));
  EXPECT_NEAR(mean, exact_mean, 4.5 * std::sqrt(exact_var / n));
  // A Beta's tails are light; the sample variance's standard error is at most about var * sqrt(2 / n).
  EXPECT_NEAR(var, exact_var, 5.0 * exact_var * std::sqrt(2.0 / n));
}

TEST(HurdleFit, ZerosOnlyDrawFromTheTruncatedPriorsAndTheBetaPosterior) {
  auto cfg = base_config();
  cfg.chains = 4;
  cfg.draws = 2500;
  cfg.process_variance_upper = 0.08;  // well inside the IG(3, 0.1) prior's mass
  cfg.observation_variance_upper = 0.3;
  const std::vector<double> y{0.0, -0.0, kNaN, 0.0, 0.0, kNaN, 0.0};  // k = 5 zeros (-0.0 counts), m = 0
  auto post = hu::fit_hurdle_lognormal(y, cfg);
  ASSERT_TRUE(post) << post.error().to_string();
  EXPECT_EQ(post->observation_count, 7u);
  EXPECT_EQ(post->observed_count, 5u);
  EXPECT_EQ(post->positive_count, 0u);
  ASSERT_EQ(post->draws.size(), 4u);
  for (const auto& chain : post->draws) {
    ASSERT_EQ(chain.size(), 2500u);
    for (const auto& d : chain) {
      EXPECT_LE(d.process_variance, 0.08);
      EXPECT_LE(d.observation_variance, 0.3);
    }
  }
  expect_beta_moments(*post, 2.0, 5.0 + 3.0);

  // The first draw replayed: W, V (one gamma variate per rejection attempt), one normal for the terminal
  // level after 7 random-walk steps, then one Beta variate.
  rnd::ChaCha8 rng(rnd::chain_stream_seed(cfg.seed, rnd::kTagHurdFit, 0));
  const double w = hu::inverse_gamma(rng, 3.0, 0.1, 0.08).value();
  const double v = hu::inverse_gamma(rng, 3.0, 0.5, 0.3).value();
  const double level = 0.0 + rnd::standard_normal(rng) * std::sqrt(w * 7.0 + 4.0);
  const double p = rnd::Beta::create(2.0, 8.0).value().sample(rng);
  EXPECT_EQ(post->draws[0][0], (hu::HurdleLogNormalDraw{p, w, v, level}));
}

TEST(HurdleFit, GibbsOccurrenceDrawsFollowTheBetaPosterior) {
  const auto y = hurdle_series(40, 0.01, 0.25, 0.7);
  std::uint64_t k = 0, m = 0;
  for (double v : y) {
    k += 1;
    m += v > 0.0 ? 1 : 0;
  }
  auto cfg = base_config();
  cfg.chains = 4;
  cfg.draws = 2000;
  cfg.warmup = 20;
  auto post = hu::fit_hurdle_lognormal(y, cfg);
  ASSERT_TRUE(post) << post.error().to_string();
  EXPECT_EQ(post->positive_count, m);
  EXPECT_EQ(post->observed_count, k);
  expect_beta_moments(*post, static_cast<double>(m) + 2.0, static_cast<double>(k - m) + 3.0);
}

TEST(HurdleFit, GibbsChainReplaysWithBetaDrawsOnlyOnRetainedIterations) {
  // warmup 2, draws 2, thin 2: iterations 3 and 5 are retained; only they take a Beta variate from the
  // chain's stream, after the level path and the two capped variances.
  const std::vector<double> y{1.5, 0.0, kNaN, 2.5, 0.7, 0.0, 3.0};
  auto cfg = base_config();
  cfg.chains = 2;
  cfg.warmup = 2;
  cfg.draws = 2;
  cfg.thin = 2;
  auto post = hu::fit_hurdle_lognormal(y, cfg);
  ASSERT_TRUE(post) << post.error().to_string();

  std::vector<double> x;
  for (double v : y) x.push_back(v > 0.0 ? std::log(v) : kNaN);
  const auto beta = rnd::Beta::create(4.0 + 2.0, 2.0 + 3.0).value();
  for (std::size_t c = 0; c < 2; ++c) {
    ChainStreams streams(cfg.seed, rnd::kTagHurdFit, c);
    const double u1 = rnd::uniform_range(streams.start, -2.0, 2.0);
    const double u2 = rnd::uniform_range(streams.start, -2.0, 2.0);
    // Prior modes 0.1 / 4 and 0.5 / 4, both below half their caps.
    double w = 0.025 * std::exp(u1);
    double v = 0.125 * std::exp(u2);
    rnd::ChaCha8& rng = streams.sweep;
    std::vector<hu::HurdleLogNormalDraw> expected;
    for (int o = 0; o < 6; ++o) {
      const auto level = ll::sample_levels_ffbs(x, rng, 0.0, 4.0, w, v).value();
      double ssw = 0.0;
      for (std::size_t t = 1; t < level.size(); ++t) ssw += (level[t] - level[t - 1]) * (level[t] - level[t - 1]);
      w = hu::inverse_gamma(rng, 7 * 0.5 + 3.0, 0.5 * ssw + 0.1, 5.0).value();
      double ssv = 0.0;
      for (std::size_t t = 0; t < x.size(); ++t) {
        if (!std::isnan(x[t])) ssv += (x[t] - level[t + 1]) * (x[t] - level[t + 1]);
      }
      v = hu::inverse_gamma(rng, 4 * 0.5 + 3.0, 0.5 * ssv + 0.5, 5.0).value();
      if (o == 3 || o == 5) expected.push_back({beta.sample(rng), w, v, level.back()});
    }
    ASSERT_EQ(post->draws[c].size(), 2u);
    EXPECT_EQ(post->draws[c][0], expected[0]) << "chain " << c;
    EXPECT_EQ(post->draws[c][1], expected[1]) << "chain " << c;
  }
}

TEST(HurdleFit, RecoversSeverityVariancesFromSimulatedAmounts) {
  const double w_true = 0.02, v_true = 0.3;
  const auto y = hurdle_series(400, w_true, v_true, 0.75, 17);
  auto cfg = base_config();
  cfg.process_variance_prior = {2.0, 0.02};
  cfg.observation_variance_prior = {2.0, 0.3};
  cfg.initial_log_level = 1.0;
  cfg.chains = 2;
  cfg.warmup = 300;
  cfg.draws = 600;
  auto post = hu::fit_hurdle_lognormal(y, cfg);
  ASSERT_TRUE(post) << post.error().to_string();
  auto mean_sd = [&](auto field) {
    std::vector<double> v;
    for (const auto& chain : post->draws) {
      for (const auto& d : chain) v.push_back(field(d));
    }
    double m = 0.0, s = 0.0;
    for (double x : v) m += x / static_cast<double>(v.size());
    for (double x : v) s += (x - m) * (x - m) / static_cast<double>(v.size() - 1);
    return std::pair{m, std::sqrt(s)};
  };
  const auto [w_mean, w_sd] = mean_sd([](const hu::HurdleLogNormalDraw& d) { return d.process_variance; });
  const auto [v_mean, v_sd] = mean_sd([](const hu::HurdleLogNormalDraw& d) { return d.observation_variance; });
  const auto [p_mean, p_sd] = mean_sd([](const hu::HurdleLogNormalDraw& d) { return d.payment_probability; });
  EXPECT_NEAR(w_mean, w_true, 3.0 * w_sd);
  EXPECT_NEAR(v_mean, v_true, 3.0 * v_sd);
  EXPECT_NEAR(p_mean, 0.75, 3.0 * p_sd);
}

TEST(HurdleFit, CapFarBelowTheDataVolatilityHoldsTheVarianceJustBelowIt) {
  // V may not exceed 1e-6 while its conditional scale is at least the prior's 0.5: the cap keeps about
  // e^-500000 of every V conditional's mass. The truncated conditional is still well defined, and its
  // draws lie within a few millionths below the cap.
  auto cfg = base_config();
  cfg.process_variance_upper = 1e6;
  cfg.observation_variance_upper = 1e-6;
  const std::vector<double> y{1.0, 10000.0, 1.0, 10000.0, 1.0, 10000.0};
  auto post = hu::fit_hurdle_lognormal(y, cfg);
  ASSERT_TRUE(post) << post.error().to_string();
  for (const auto& chain : post->draws) {
    for (const auto& d : chain) {
      EXPECT_LE(d.observation_variance, 1e-6);
      EXPECT_GT(d.observation_variance, 1e-6 * (1.0 - 1e-4));
    }
  }
}

// ---- Truncated inverse gamma ---------------------------------------------------------------------------

TEST(HurdleInverseGamma, RefusesBadCapsAndUnrepresentableMassAndNeverExceedsTheCap) {
  rnd::ChaCha8 rng(1);
  for (double cap : {0.0, -1.0, kInf, kNaN}) {
    auto r = hu::inverse_gamma(rng, 2.0, 1.0, cap);
    ASSERT_FALSE(r);
    expect_error(r.error(), Kind::NumericalFailure, "invalid upper-truncated inverse-gamma conditional");
  }
  auto bad = hu::inverse_gamma(rng, 0.0, 1.0, 1.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid inverse-gamma conditional (shape=0, scale=1)");
  // scale / cap overflows: not even the logarithm of the mass under the cap is a double. The loop runs its
  // 100,000 attempts (one gamma variate each) before the fit gives up.
  rnd::ChaCha8 replay = rng;
  auto exhausted = hu::inverse_gamma(rng, 2.0, 1e10, 1e-300);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind, Kind::NumericalFailure);
  const std::string& text = exhausted.error().message;
  EXPECT_EQ(text.rfind("upper-truncated inverse-gamma rejection exhausted 100000 attempts (shape=2, "
                       "scale=10000000000, upper=0.000000000000",
                       0),
            0u)
      << text;
  const std::string tail =
      "1); the conditional's mass under the cap is too small to represent even as a logarithm; raise the cap";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const auto gamma = fc::inverse_gamma_conditional(2.0, 1e10).value();
  for (int i = 0; i < 100'000; ++i) gamma.sample(replay);
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
  // IG(2, 1) has median about 0.6: a cap of 0.5 rejects about half the proposals and keeps every draw below.
  // A cap keeping 1e15 * e^-1e15 of the mass gives draws at the cap to the last digits, never above it.
  for (int i = 0; i < 2000; ++i) {
    const double v = hu::inverse_gamma(rng, 2.0, 1.0, 0.5).value();
    ASSERT_GT(v, 0.0);
    ASSERT_LE(v, 0.5);
    const double w = hu::inverse_gamma(rng, 2.0, 1e6, 1e-9).value();
    ASSERT_LE(w, 1e-9);
    ASSERT_GT(w, 1e-9 * (1.0 - 1e-13));
  }
}

// The rejection loop as it always ran: one gamma variate per attempt, the first 1 / g at or below the cap.
std::optional<double> replay_rejection(rnd::ChaCha8& rng, double shape, double scale, double cap) {
  const auto gamma = fc::inverse_gamma_conditional(shape, scale).value();
  for (int attempt = 0; attempt < 100'000; ++attempt) {
    const double v = 1.0 / gamma.sample(rng);
    if (v <= cap) return v;
  }
  return std::nullopt;
}

TEST(HurdleInverseGamma, KeepsTheRejectionStreamWhileTheCapHoldsAtLeastA256thOfTheMass) {
  // (shape, scale, cap) with the mass under the cap: 0.41, 0.01, 0.005 and 0.0045 (the last two just above
  // the floor of 1/256, where a draw takes some 200 attempts).
  struct Case {
    double shape, scale, cap;
  };
  const Case cases[] = {{2.0, 1.0, 0.5}, {52.0, 70.22950660461532, 1.0}, {0.5, 3.9397192883112093, 1.0},
                        {2.0, 7.5495573974324355, 1.0}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      rnd::ChaCha8 rng(seed);
      rnd::ChaCha8 replay(seed);
      const double v = hu::inverse_gamma(rng, c.shape, c.scale, c.cap).value();
      const auto expected = replay_rejection(replay, c.shape, c.scale, c.cap);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(v, *expected) << c.shape << ", " << c.scale << ", seed " << seed;
      EXPECT_EQ(rng.next_u64(), replay.next_u64()) << c.shape << ", " << c.scale << ", seed " << seed;
    }
  }
}

TEST(HurdleInverseGamma, BelowA256thOfTheMassInvertsTheTruncatedTailFromOneValue) {
  // Shapes 1 and 2 have closed-form tails, Q(1, x) = e^-x and Q(2, x) = (1 + x) e^-x; with X = scale / V,
  // each draw solves ln Q(shape, X) = ln Q(shape, scale / cap) + ln U for the stream's next open uniform U.
  // Masses 0.0025 and 0.0012 (which the rejection loop served until its floor rose to 1/256), e^-25, e^-1000,
  // 3e-12 and e^-1992.
  struct Case {
    double shape, scale, cap;
  };
  const Case cases[] = {{1.0, 6.0, 1.0},   {2.0, 9.0, 1.0},   {1.0, 2.0, 0.08},
                        {1.0, 1.0, 0.001}, {2.0, 3.0, 0.1},   {2.0, 1.0, 0.0005}};
  for (const Case& c : cases) {
    auto log_q = [&](double x) { return c.shape == 1.0 ? -x : std::log1p(x) - x; };
    const double lowest = c.scale / c.cap;
    rnd::ChaCha8 rng(5);
    rnd::ChaCha8 replay(5);
    double shifted_sum = 0.0;
    const int n = 20'000;
    for (int i = 0; i < n; ++i) {
      const double v = hu::inverse_gamma(rng, c.shape, c.scale, c.cap).value();
      ASSERT_LE(v, c.cap);
      const double u = rnd::open01(replay);
      const double x = c.scale / v;
      const double target = log_q(lowest) + std::log(u);
      ASSERT_NEAR(log_q(x), target, 1e-12 * std::fabs(target)) << c.shape << ", " << c.cap << ", draw " << i;
      shifted_sum += x - lowest;
    }
    EXPECT_EQ(rng.next_u64(), replay.next_u64());
    if (c.shape == 1.0) {
      // X - lowest is a standard exponential: its mean is 1 with standard error 1 / sqrt(n).
      EXPECT_NEAR(shifted_sum / n, 1.0, 4.0 / std::sqrt(static_cast<double>(n)));
    }
  }
}

TEST(HurdleInverseGamma, PriorsAtTheEndsOfTheDoubleRangeGiveTheirExactDraws) {
  // Scale 2.2e-308: the precision G / scale overflows whenever the unit gamma variate G exceeds about 4, which
  // used to end the fit; the same stream values at unit scale give the variance scale / G, and every other
  // draw keeps the bits of the rejection loop.
  const double scale = 2.2e-308;
  const auto gamma = fc::inverse_gamma_conditional(2.0, scale).value();
  const auto unit = rnd::Gamma::create(2.0, 1.0).value();
  rnd::ChaCha8 rng(8);
  rnd::ChaCha8 replay(8);
  int overflowed = 0;
  for (int i = 0; i < 2000; ++i) {
    const double v = hu::inverse_gamma(rng, 2.0, scale, 1.0).value();
    rnd::ChaCha8 before = replay;
    const double g = gamma.sample(replay);
    if (std::isinf(g)) {
      ++overflowed;
      const double expected = scale / unit.sample(before);
      ASSERT_EQ(v, expected) << "draw " << i;
      ASSERT_GT(v, 0.0);
    } else {
      ASSERT_EQ(v, 1.0 / g) << "draw " << i;
    }
  }
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
  EXPECT_GT(overflowed, 100);  // P(G > 4) = 5 e^-4, about 9%

  // A subnormal scale has no reciprocal at all: every draw is the exact one, from one value each.
  rnd::ChaCha8 tiny(9);
  rnd::ChaCha8 tiny_replay(9);
  for (int i = 0; i < 100; ++i) {
    const double v = hu::inverse_gamma(tiny, 2.0, 1e-310, 1.0).value();
    ASSERT_GT(v, 0.0);
    ASSERT_LT(v, 1e-300);  // 1e-310 / X, X ~ Gamma(2)
    rnd::open01(tiny_replay);
  }
  EXPECT_EQ(tiny.next_u64(), tiny_replay.next_u64());

  // scale / cap = 1.7e308: X exceeds it by an exponential amount, so V is the cap to the last bit or two.
  rnd::ChaCha8 wide(10);
  for (int i = 0; i < 100; ++i) {
    const double v = hu::inverse_gamma(wide, 2.0, 1.7e308, 1.0).value();
    ASSERT_LE(v, 1.0);
    ASSERT_GE(v, 1.0 - 4e-16);
  }
}

TEST(HurdleInverseGamma, HugeShapesStayUnderTheCapAndOnlyUnrepresentableDrawsFail) {
  // Shapes from 1e13 up leave the variance a handful of doubles below the cap or around scale / shape.
  struct Case {
    double shape, scale, cap;
  };
  const Case cases[] = {{1e13, 1e13, 1.0},         {1e13, 1e13 + 4e8, 1.0}, {1e20, 1e20 * (1 + 1e-9), 1.0},
                        {1e300, 1e300, 2.0},       {1e300, 1.5e300, 1.0},   {1.7e308, 1e300, 1e-8}};
  rnd::ChaCha8 rng(11);
  for (const Case& c : cases) {
    for (int i = 0; i < 200; ++i) {
      const double v = hu::inverse_gamma(rng, c.shape, c.scale, c.cap).value();
      ASSERT_LE(v, c.cap) << c.shape << ", " << c.scale;
      ASSERT_GT(v, 0.0) << c.shape << ", " << c.scale;
    }
  }
  // scale / cap overflows, but the shape is so large that the mass under the cap has a logarithm (about
  // -3e306): the tail beyond scale / cap is narrower than a double's spacing, so the law is the cap itself.
  rnd::ChaCha8 untouched = rng;
  EXPECT_EQ(hu::inverse_gamma(rng, 1.5e308, 1.8e299, 1e-9).value(), 1e-9);
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());

  // IG(1e30, 1e-300) lies near 1e-330, below every positive double, whether drawn by rejection (the
  // precision overflows and the variance is taken at unit scale) or exactly (a subnormal scale).
  for (double scale : {1e-300, 1e-310}) {
    auto r = hu::inverse_gamma(rng, 1e30, scale, 1.0, "process variance");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::NumericalFailure);
    const std::string& text = r.error().message;
    EXPECT_EQ(text.rfind("process variance draw underflows to zero (shape=1000000000000000000000000000000, scale=0.000",
                         0),
              0u)
        << text;
    const std::string tail =
        "1, upper=1): the upper-truncated inverse gamma lies below the smallest positive double; raise the prior "
        "scale or rescale the data";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

TEST(HurdleInverseGamma, ExactDrawsTakeOneValueWhateverTheShapeAndMass) {
  // Masses between 1e-10 and 1e-5 (1e-10, 3e-10, 6e-6 here) used to run the loop's 100,000 attempts before
  // the exact draw; shapes near 0 and in the trillions, and masses beyond the double range, take one value of
  // the stream too.
  struct Case {
    double shape, scale, cap;
  };
  const Case cases[] = {{0.01, 15.6, 1.0},        {3.0, 28.0, 1.0},     {52.0, 89.78488649102853, 1.0},
                        {1e-16, 1e-10, 1.0},       {1e-300, 0.7, 1.0},   {1e-14, 800.0, 1.0},
                        {5e-324, 1e-10, 1.0},      {1e12, 1000039885224.7697, 1.0},
                        {1e6, 1040416.3697960337, 1.0}};
  for (const Case& c : cases) {
    rnd::ChaCha8 rng(12);
    rnd::ChaCha8 replay(12);
    for (int i = 0; i < 50; ++i) {
      const double v = hu::inverse_gamma(rng, c.shape, c.scale, c.cap).value();
      ASSERT_LE(v, c.cap) << c.shape;
      ASSERT_GT(v, 0.0) << c.shape;
      rnd::open01(replay);
    }
    EXPECT_EQ(rng.next_u64(), replay.next_u64()) << c.shape;
  }
}

TEST(HurdleFit, SameSeedGivesTheSameDrawsForAnyWorkerCount) {
  const auto y = hurdle_series(30, 0.01, 0.2, 0.6);
  auto cfg = base_config();
  cfg.chains = 3;
  auto one = on_workers(1, [&] { return hu::fit_hurdle_lognormal(y, cfg); });
  auto three = on_workers(3, [&] { return hu::fit_hurdle_lognormal(y, cfg); });
  ASSERT_TRUE(one && three);
  EXPECT_EQ(one->draws, three->draws);
  EXPECT_EQ(one->parameter_samples()[2][7],
            (std::vector<double>{one->draws[2][7].payment_probability, one->draws[2][7].process_variance,
                                 one->draws[2][7].observation_variance, one->draws[2][7].terminal_log_level}));
  EXPECT_EQ(hu::HurdleLogNormalPosterior::parameter_names(),
            (std::vector<std::string>{"payment_probability", "process_variance", "observation_variance",
                                      "terminal_log_level"}));
  const auto report = one->diagnostics();
  ASSERT_EQ(report.params.size(), 4u);
  EXPECT_EQ(report.params[3].name, "terminal_log_level");
}

// ---- Forecast ------------------------------------------------------------------------------------------

hu::HurdleLogNormalPosterior hand_posterior(std::vector<std::vector<hu::HurdleLogNormalDraw>> draws) {
  hu::HurdleLogNormalPosterior p;
  p.draws = std::move(draws);
  p.observation_count = 10;
  p.observed_count = 10;
  p.positive_count = 5;
  return p;
}

TEST(HurdleForecast, StepsReplayLevelMeanAmountAndOccurrence) {
  // Per step: z1 moves the log level, Q = exp(V / 2 + E), z2 gives the amount exp(z2 sqrt(V) + E), and a
  // uniform u decides it: the observation is the amount when u < p and exactly 0 otherwise.
  const hu::HurdleLogNormalDraw a{0.6, 0.04, 0.09, 1.0};
  const hu::HurdleLogNormalDraw b{0.3, 0.01, 0.25, -0.5};
  const auto post = hand_posterior({{a, b}, {b, a}});
  const std::uint64_t seed = 12, h = 30;
  auto f = post.forecast(h, seed);
  ASSERT_TRUE(f) << f.error().to_string();
  std::size_t zeros = 0, positives = 0;
  for (std::size_t c = 0; c < 2; ++c) {
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagHurdPre, c));
    for (std::size_t d = 0; d < 2; ++d) {
      const auto& draw = post.draws[c][d];
      double e = draw.terminal_log_level;
      for (std::size_t i = 0; i < h; ++i) {
        e += rnd::standard_normal(rng) * std::sqrt(draw.process_variance);
        const double q = std::exp(0.5 * draw.observation_variance + e);
        const double r = std::exp(rnd::standard_normal(rng) * std::sqrt(draw.observation_variance) + e);
        const double u = rnd::uniform01(rng);
        EXPECT_EQ(f->positive_mean_paths.at(c, d, i), q);
        EXPECT_EQ(f->expected_value_paths.at(c, d, i), draw.payment_probability * q);
        const double obs = f->observation_paths.at(c, d, i);
        if (u < draw.payment_probability) {
          EXPECT_EQ(obs, r);
          ++positives;
        } else {
          EXPECT_EQ(obs, 0.0);
          EXPECT_FALSE(std::signbit(obs));
          ++zeros;
        }
      }
    }
  }
  EXPECT_GT(zeros, 0u);
  EXPECT_GT(positives, 0u);
  EXPECT_EQ(f->horizon(), h);
  EXPECT_EQ(hu::HurdleLogNormalForecast{}.horizon(), 0u);
  const auto ev = f->expected_value_means().value();
  EXPECT_NEAR(ev[0],
              (f->expected_value_paths.at(0, 0, 0) + f->expected_value_paths.at(0, 1, 0) +
               f->expected_value_paths.at(1, 0, 0) + f->expected_value_paths.at(1, 1, 0)) / 4.0,
              1e-12);
  const double probs[] = {1.0};
  EXPECT_EQ(f->observation_quantiles(probs).value()[0].values.size(), h);
}

TEST(HurdleForecast, RefusesRequestsAndDrawsInOrder) {
  const hu::HurdleLogNormalDraw good{0.5, 0.1, 0.1, 0.0};
  struct Case {
    std::vector<std::vector<hu::HurdleLogNormalDraw>> draws;
    std::uint64_t horizon;
    Kind kind;
    std::string text;
  };
  const std::string shape = "positive horizon and nonempty equal-length posterior chains required";
  const std::string invalid = "invalid hurdle posterior draw";
  const std::string overflow = "lognormal forecast overflowed or underflowed; inspect log-scale priors";
  const std::vector<Case> cases = {
      {{{good}}, 0, Kind::InvalidConfiguration, shape},
      {{}, 3, Kind::InvalidConfiguration, shape},
      {{{}, {good}}, 3, Kind::InvalidConfiguration, shape},
      {{{good}, {good, good}}, 3, Kind::InvalidConfiguration, shape},
      {{{good}}, 8'333'334, Kind::InvalidConfiguration,
       "hurdle forecast would materialize 25000002 values, above the safety limit of 25 million" + kReduce},
      {{{good}}, std::uint64_t{1} << 63, Kind::InvalidConfiguration,
       "hurdle forecast size overflows and exceeds the safety limit of 25 million values" + kReduce},
      {{{{1.5, 0.1, 0.1, 0.0}}}, 3, Kind::InvalidConfiguration, invalid},
      {{{{kNaN, 0.1, 0.1, 0.0}}}, 3, Kind::InvalidConfiguration, invalid},
      {{{{0.5, 0.0, 0.1, 0.0}}}, 3, Kind::InvalidConfiguration, invalid},
      {{{{0.5, 0.1, kInf, 0.0}}}, 3, Kind::InvalidConfiguration, invalid},
      {{{{0.5, 0.1, 0.1, kInf}}}, 3, Kind::InvalidConfiguration, invalid},
      // exp(800) overflows and exp(-800) underflows to 0: neither becomes a forecast value.
      {{{good}, {{0.5, 1e-6, 0.1, 800.0}}}, 3, Kind::NumericalFailure, overflow},
      {{{{0.5, 1e-6, 0.1, -800.0}}}, 3, Kind::NumericalFailure, overflow},
  };
  for (const Case& c : cases) {
    auto r = hand_posterior(c.draws).forecast(c.horizon, 1);
    ASSERT_FALSE(r) << c.text;
    expect_error(r.error(), c.kind, c.text);
  }
}

TEST(HurdleForecast, FittedForecastIsReproducibleAcrossWorkerCounts) {
  auto cfg = base_config();
  cfg.chains = 3;
  cfg.draws = 20;
  auto post = hu::fit_hurdle_lognormal(hurdle_series(25, 0.01, 0.2, 0.6), cfg);
  ASSERT_TRUE(post);
  auto one = on_workers(1, [&] { return post->forecast(5, 2); });
  auto three = on_workers(3, [&] { return post->forecast(5, 2); });
  ASSERT_TRUE(one && three);
  for (auto [x, y] : {std::pair{&one->observation_paths, &three->observation_paths},
                      std::pair{&one->expected_value_paths, &three->expected_value_paths}}) {
    EXPECT_TRUE(std::equal(x->values().begin(), x->values().end(), y->values().begin(), y->values().end()));
  }
}

// ---- Density -------------------------------------------------------------------------------------------

TEST(HurdleLogp, MatchesTheClosedFormDensity) {
  // Reference values from p / (y sqrt(2 pi s2)) exp(-(ln y - mu)^2 / (2 s2)), and ln(1 - p) at zero.
  struct Case {
    double y, p, mu, s2, expected;
  };
  const std::vector<Case> cases = {
      {2.0, 0.3, 0.5, 0.25, -2.1975230042471208},
      {0.01, 0.9, -3.0, 2.0, 2.590154715349359},
      {150.0, 1.0, 5.0, 0.04, -4.321549783373251},
      {0.0, 0.3, 1.0, 1.0, -0.35667494393873234},
      {-0.0, 0.3, -7.0, 9.0, -0.35667494393873234},  // the zero branch ignores mu and s2
      {0.0, 0.0, 0.0, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const double got = hu::hurdle_lognormal_logp(c.y, c.p, c.mu, c.s2).value();
    EXPECT_NEAR(got, c.expected, 1e-13 * std::max(1.0, std::fabs(c.expected))) << c.y << " " << c.p;
  }
  EXPECT_EQ(hu::hurdle_lognormal_logp(0.0, 1.0, 0.0, 1.0).value(), -kInf);
  EXPECT_EQ(hu::hurdle_lognormal_logp(2.0, 0.0, 0.0, 1.0).value(), -kInf);
}

TEST(HurdleLogp, RefusesInvalidArguments) {
  struct Case {
    double y, p, mu, s2;
  };
  const std::vector<Case> cases = {{-1e-300, 0.5, 0, 1}, {kInf, 0.5, 0, 1}, {kNaN, 0.5, 0, 1},
                                   {1, -0.1, 0, 1},      {1, 1.5, 0, 1},    {1, kNaN, 0, 1},
                                   {1, 0.5, kInf, 1},    {1, 0.5, 0, 0},    {1, 0.5, 0, -1},
                                   {1, 0.5, 0, kInf},    {0, 0.5, 0, kNaN}};
  for (const Case& c : cases) {
    auto r = hu::hurdle_lognormal_logp(c.y, c.p, c.mu, c.s2);
    ASSERT_FALSE(r) << c.y << " " << c.p << " " << c.mu << " " << c.s2;
    expect_error(r.error(), Kind::InvalidConfiguration,
                 "hurdle density needs nonnegative finite y, probability in [0,1], finite log level and positive "
                 "log variance");
  }
}

}  // namespace
