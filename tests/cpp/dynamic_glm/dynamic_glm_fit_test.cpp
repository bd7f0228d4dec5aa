/*
 * Runs fit_dynamic_glm end to end on small panels. The tests cover argument refusal order, the
 * retained-values guard, exact counts of likelihood evaluations, the recorded shape, recovery of a
 * simulated Poisson panel, reproducibility across worker counts and chains, and reporting of a
 * failing chain. A fit checks its config first, then the panel's shape, then each cell's value
 * followed by that cell's exposure. small keeps runs short: 2 chains with 5 warm-up iterations and
 * 5 draws.
 */
#include "core/dynamic_glm/dynamic_glm_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/count_sampling.hpp"
#include "dynamic_glm/dynamic_glm_support.hpp"
#include "forecast/pool_support.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

using namespace dglm_test;
using dg::Family;

dg::DynamicGlmConfig small(Family family) {
  dg::DynamicGlmConfig c = config(family);
  c.chains = 2;
  c.draws = 5;
  c.warmup = 5;
  return c;
}

TEST(DynamicGlmFit, RefusesPanelsAndObservationsInOrder) {
  const std::string panel = "y must be a nonempty rectangular group-by-time panel";
  const std::string unsupported =
      "observations must be supported finite values or NaN; counts must be exact nonnegative integers below 2^53";
  const std::string zero_exposure = "positive counts are impossible at zero exposure";
  const dg::Panel zeros = {{0.0, 0.0}};
  struct Case {
    const char* what;
    Family family;
    dg::Panel y;
    const dg::Panel* exposure;
    std::string message;  // empty: accepted
  };
  // Shape is checked before values, so the ragged panel with -1 reports shape. 2^53 is refused
  // while 2^53 - 1 passes, and NaN marks a missing cell. Hurdle amounts may be fractional, and
  // negative zero passes. Zero exposure allows only a zero count or a missing value. The first
  // cell's 2.5 fails before its exposure is looked at, while a 1 at zero exposure fails before the
  // later 2.5 is reached.
  const Case cases[] = {
      {"no rows", Family::Poisson, {}, nullptr, panel},
      {"empty first row", Family::Poisson, {{}}, nullptr, panel},
      {"ragged rows", Family::Gaussian, {{1, 2, 3}, {1, 2, 3, 4}}, nullptr, panel},
      {"ragged rows before bad values", Family::Poisson, {{-1, 2}, {1}}, nullptr, panel},
      {"fractional count", Family::Poisson, {{1, 2.5}}, nullptr, unsupported},
      {"negative count", Family::NegativeBinomial, {{-1, 2}}, nullptr, unsupported},
      {"count 2^53", Family::Poisson, {{9007199254740992.0}}, nullptr, unsupported},
      {"count 2^53 - 1", Family::Poisson, {{9007199254740991.0, kNaN}}, nullptr, ""},
      {"infinite Gaussian value", Family::Gaussian, {{1, -kInf}}, nullptr, unsupported},
      {"fractional amount", Family::HurdleLogNormal, {{0.3, 0.0}}, nullptr, ""},
      {"negative amount", Family::HurdleLogNormal, {{-0.3, 1.0}}, nullptr, unsupported},
      {"negative zero amount", Family::HurdleLogNormal, {{-0.0, 1.0}}, nullptr, ""},
      {"zero count at zero exposure", Family::Poisson, {{0, kNaN}}, &zeros, ""},
      {"positive count at zero exposure", Family::Poisson, {{0, 1}}, &zeros, zero_exposure},
      // Cells are examined in order, each value before its exposure.
      {"bad value before exposure", Family::Poisson, {{2.5, 1}}, &zeros, unsupported},
      {"exposure before value", Family::Poisson, {{1, 2.5}}, &zeros, zero_exposure},
      {"exposure with the Gaussian family", Family::Gaussian, {{0, 1}}, &zeros,
       "exposure is supported only for count families"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fit = dg::fit_dynamic_glm(c.y, nullptr, c.exposure, small(c.family));
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // for a refused fit.
      EXPECT_TRUE(fit.has_value()) << fit.error().to_string();
    } else {
      expect_invalid(fit, c.message);
    }
  }

  // The configuration is checked before the panel.
  dg::DynamicGlmConfig bad = small(Family::Poisson);
  bad.thin = 0;
  // The empty panel would fail too, but thin = 0 is what is reported.
  expect_invalid(dg::fit_dynamic_glm({}, nullptr, nullptr, bad),
                 "finite initial means and positive chains/draws/thin required");

  // A cube whose shape does not follow the panel.
  const dg::Cube exog(1, std::vector<std::vector<double>>(3, std::vector<double>{1.0}));
  // The cube has 3 time steps against the panel's 2.
  expect_invalid(dg::fit_dynamic_glm({{1, 2}}, &exog, nullptr, small(Family::Poisson)),
                 "exog must have shape [group,time,feature] with finite values");
}

TEST(DynamicGlmFit, RetainedValuesAreGuarded) {
  dg::DynamicGlmConfig c = small(Family::Poisson);
  c.chains = 1;
  c.draws = 6'250'001;  // one group, one time: n = 4 latent values per draw
  // 1 chain x 6,250,001 draws x 4 values = 25,000,004, just over the limit.
  expect_invalid(dg::fit_dynamic_glm({{1}}, nullptr, nullptr, c),
                 "dynamic GLM would materialize 25000004 values, above the safety limit of 25 million" + kReduce);
}

// With every value missing each group log-likelihood is 0, so every first proposal is accepted and the
// evaluation count is exactly 1 + iterations * blocks.
TEST(DynamicGlmFit, MissingPanelFollowsThePriorWithOneEvaluationPerBlock) {
  for (const Family family : {Family::Poisson, Family::HurdleLogNormal}) {
    SCOPED_TRACE(std::string(dg::family_name(family)));
    dg::DynamicGlmConfig c = small(family);
    c.chains = 3;
    c.warmup = 3;
    c.draws = 4;
    c.thin = 2;
    const dg::Panel y(3, std::vector<double>(4, kNaN));
    const auto fit = dg::fit_dynamic_glm(y, nullptr, nullptr, c);
    ASSERT_TRUE(fit.has_value()) << fit.error().to_string();
    const std::uint64_t k = dg::family_components(family);
    EXPECT_EQ(fit->observed_count, 0u);
    // Iterations = warmup + draws * thin = 3 + 4 * 2 = 11. Each component has 2 * (G + 1) = 8
    // blocks. Poisson therefore expects 1 + 88 = 89 evaluations per chain, and the two-component
    // hurdle 1 + 176 = 177.
    EXPECT_EQ(fit->likelihood_evaluations, std::vector<std::uint64_t>(3, 1 + (3 + 4 * 2) * 2 * k * (3 + 1)));
    ASSERT_EQ(fit->chains.size(), 3u);
    // Thinning keeps 4 retained draws per chain, not 8.
    for (const auto& chain : fit->chains) EXPECT_EQ(chain.size(), 4u);
  }
}

TEST(DynamicGlmFit, SmallestPanelRecordsItsShape) {
  dg::DynamicGlmConfig c = small(Family::Gaussian);
  c.chains = 1;
  c.warmup = 0;
  c.draws = 1;
  const auto fit = dg::fit_dynamic_glm({{0.4}}, nullptr, nullptr, c);
  ASSERT_TRUE(fit.has_value());
  // 1 + 1 iteration x 4 blocks is a lower bound. With an observed value, evaluations beyond one
  // per block are allowed.
  EXPECT_GE(fit->likelihood_evaluations[0], 5u);
  EXPECT_EQ(fit->groups, 1u);
  EXPECT_EQ(fit->time_count, 1u);
  EXPECT_EQ(fit->features, 0u);
  EXPECT_EQ(fit->observed_count, 1u);
  // The fit records the config it was given, and it compares equal to the input.
  EXPECT_EQ(fit->config, c);
}

// A Poisson panel simulated from a latent vector drawn from the model's prior: the posterior of every
// group's predictor should cover the truth.
TEST(DynamicGlmFit, RecoversASimulatedPoissonPanel) {
  dg::DynamicGlmConfig c = config(Family::Poisson);
  c.initial_mean = 3.0;
  c.coefficient_sd = 0.5;
  c.group_sd = 0.4;
  c.process_sd = 0.15;
  c.shared_process_sd = 0.05;
  c.chains = 2;
  c.draws = 400;
  c.warmup = 300;
  c.seed = 77;
  const std::size_t G = 4, T = 40, F = 1;
  // P = F + 1 columns: an intercept plus one feature slope.
  const auto layout = dg::Layout::checked(G, T, F + 1, 1);
  zorvik_platform::random::ChaCha8 rng(2024);
  std::vector<double> z(layout->dimension());
  for (double& v : z) v = zorvik_platform::random::standard_normal(rng);
  // The truth is decoded from a standard-normal z, so it is a draw from the prior under c.
  const auto truth = layout->decode(z, c);
  dg::Cube exog(G, std::vector<std::vector<double>>(T, std::vector<double>(F)));
  dg::Panel y(G, std::vector<double>(T));
  std::vector<double> true_eta(G * T);
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t t = 0; t < T; ++t) {
      exog[g][t][0] = std::sin(0.3 * static_cast<double>(t) + static_cast<double>(g));
      // The predictor is group intercept + state + feature x group slope. The loop below
      // recomputes it the same way for each posterior draw.
      const double eta = truth.coefficients[0][g][0] + truth.states[0][g][t] + exog[g][t][0] * truth.coefficients[0][g][1];
      true_eta[g * T + t] = eta;
      y[g][t] = *zorvik_core::count_sampling::poisson(rng, std::exp(eta));
    }
  }
  // One missing cell, so 159 observed values remain.
  y[2][7] = kNaN;

  const auto fit = dg::fit_dynamic_glm(y, &exog, nullptr, c);
  ASSERT_TRUE(fit.has_value()) << fit.error().to_string();
  EXPECT_EQ(fit->observed_count, G * T - 1);
  EXPECT_EQ(fit->features, 1u);

  std::vector<double> sum(G * T, 0.0), sum2(G * T, 0.0);
  double n = 0.0;
  for (const auto& chain : fit->chains) {
    for (const auto& draw : chain) {
      n += 1.0;
      for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t t = 0; t < T; ++t) {
          const auto& beta = draw.coefficients[0][g];
          const double eta = beta[0] + draw.states[0][g][t] + exog[g][t][0] * beta[1];
          sum[g * T + t] += eta;
          sum2[g * T + t] += eta * eta;
        }
      }
    }
  }
  std::size_t within = 0;
  double worst = 0.0;
  double signed_sum = 0.0;
  for (std::size_t i = 0; i < G * T; ++i) {
    const double mean = sum[i] / n;
    // Variance from running sums can round to zero or below, so the 1e-12 floor keeps the sd
    // positive.
    const double sd = std::sqrt(std::max(sum2[i] / n - mean * mean, 1e-12));
    signed_sum += (mean - true_eta[i]) / sd;
    const double score = std::fabs(mean - true_eta[i]) / sd;
    worst = std::max(worst, score);
    within += score < 3.0 ? 1 : 0;
  }
  // With integer arithmetic, 160 * 95 / 100 = 152 cells must lie within 3 sd.
  EXPECT_GE(within, G * T * 95 / 100) << "worst z-score " << worst;
  EXPECT_LT(worst, 5.0);
  // No systematic offset: the scores of neighbouring cells are correlated, so their mean is allowed some
  // spread, but a bias of a quarter on the log scale fails this.
  EXPECT_LT(std::fabs(signed_sum / static_cast<double>(G * T)), 1.0);
}

TEST(DynamicGlmFit, SameSeedSameDrawsForEveryWorkerCount) {
  dg::DynamicGlmConfig c = small(Family::NegativeBinomial);
  c.chains = 3;
  const dg::Panel y = count_panel(3, 6);
  const dg::Panel exposure(3, std::vector<double>(6, 2.0));
  // The same fit under 1 and 3 workers must give identical results.
  const auto one = on_workers(1, [&] { return dg::fit_dynamic_glm(y, nullptr, &exposure, c); });
  const auto three = on_workers(3, [&] { return dg::fit_dynamic_glm(y, nullptr, &exposure, c); });
  ASSERT_TRUE(one.has_value() && three.has_value());
  EXPECT_EQ(*one, *three);

  // Chain c's stream depends only on the seed and c: more chains leave the first ones as they were.
  c.chains = 4;
  const auto four = dg::fit_dynamic_glm(y, nullptr, &exposure, c);
  ASSERT_TRUE(four.has_value());
  // Each of the first three chains matches draw for draw.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(four->chains[k], one->chains[k]);
  c.seed += 1;
  const auto other = dg::fit_dynamic_glm(y, nullptr, &exposure, c);
  // A different seed changes chain 0.
  EXPECT_NE(other->chains[0], one->chains[0]);
}

// Chains whose starting point puts the Poisson rate beyond the largest double fail at once; the others run.
// A failure in any chain is reported, whichever chains fail and however they are scheduled.
TEST(DynamicGlmFit, AFailingChainIsNeverHidden) {
  dg::DynamicGlmConfig c = small(Family::Poisson);
  // All group and process scales are zero, so the population intercept alone sets the starting
  // rate.
  c.initial_mean = 705.0;
  c.coefficient_sd = 50.0;
  c.group_sd = 0.0;
  c.process_sd = 0.0;
  c.shared_process_sd = 0.0;
  c.chains = 6;
  // The population intercept starts at 705 + 50 * 0.1 * z0; above ln(DBL_MAX) the rate overflows.
  const auto fails = [&](std::uint64_t seed, std::uint64_t chain) {
    // Rebuilds chain k's stream from the seed, the fit's tag and the chain index, then takes its
    // first normal.
    zorvik_platform::random::ChaCha8 rng(
        zorvik_platform::random::chain_stream_seed(seed, zorvik_platform::random::kTagFitDglm, chain));
    const double b0 = 705.0 + 50.0 * (zorvik_platform::random::standard_normal(rng) * 0.1);
    // ln(DBL_MAX) is about 709.78, so a first normal above about 0.96 makes exp overflow to
    // infinity.
    return !std::isfinite(std::exp(b0));
  };
  std::uint64_t only_last = 0, all_pass = 0;
  // The search stops once it has found a seed where only the last chain fails and a seed where
  // none fail, or after 10000 seeds.
  for (std::uint64_t seed = 1; (only_last == 0 || all_pass == 0) && seed < 10000; ++seed) {
    bool early = false;
    // The || short-circuits, so once an earlier chain fails the remaining ones are not recomputed.
    for (std::uint64_t k = 0; k + 1 < c.chains; ++k) early = early || fails(seed, k);
    const bool last = fails(seed, c.chains - 1);
    if (!early && last && only_last == 0) only_last = seed;
    if (!early && !last && all_pass == 0) all_pass = seed;
  }
  ASSERT_NE(only_last, 0u);
  ASSERT_NE(all_pass, 0u);
  const dg::Panel y = {{1}};
  // The same error must surface under one worker and under four.
  for (const std::size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    c.seed = only_last;
    const auto failed = on_workers(workers, [&] { return dg::fit_dynamic_glm(y, nullptr, nullptr, c); });
    ASSERT_FALSE(failed.has_value());
    expect_error(failed.error(), Kind::NumericalFailure,
                 "initial likelihood is not finite; review data and prior scales");
    // c.seed is reset on each pass, so both seeds are tried under each worker count.
    c.seed = all_pass;
    const auto passed = on_workers(workers, [&] { return dg::fit_dynamic_glm(y, nullptr, nullptr, c); });
    EXPECT_TRUE(passed.has_value());
  }
}

}  // namespace
