/*
 * Tests how a dynamic GLM posterior flattens its draws into named parameters, state paths and
 * diagnostics, and how `validate` checks a posterior. Parameters are ordered per component:
 * population coefficients, then each group's coefficients and terminal state. Sample vectors, the
 * flat sample block and the diagnostics all follow that name order. Validation checks the
 * configuration and the dimensions before any draw, then draw counts, shapes and finiteness. Zero
 * process or group scales force exact equalities, and -0.0 counts as zero.
 */
#include "core/dynamic_glm/dynamic_glm_posterior.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dynamic_glm/dynamic_glm_support.hpp"

namespace {

using namespace dglm_test;
using dg::Family;

TEST(DynamicGlmPosterior, ParameterNames) {
  const auto poisson = random_posterior(config(Family::Poisson), 2, 3, 1);
  // One feature gives two coefficients per vector, so one component has 2 + 2 x (2 + 1) = 8 names.
  const std::vector<std::string> expected = {"population_beta[0,0]", "population_beta[0,1]", "beta[0,0,0]",
                                             "beta[0,0,1]",          "terminal_state[0,0]",  "beta[0,1,0]",
                                             "beta[0,1,1]",          "terminal_state[0,1]"};
  EXPECT_EQ(poisson.parameter_names(), expected);

  const auto hurdle = random_posterior(config(Family::HurdleLogNormal), 2, 3, 1);
  const auto names = hurdle.parameter_names();
  // Hurdle has two components of 8 names each.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8), expected);
  EXPECT_EQ(names[8], "population_beta[1,0]");
  EXPECT_EQ(names[15], "terminal_state[1,1]");

  const auto plain = random_posterior(config(Family::Gaussian), 12, 3, 0);
  const auto plain_names = plain.parameter_names();
  // No features: one population coefficient plus, for each of 12 groups, one coefficient and one
  // terminal state.
  ASSERT_EQ(plain_names.size(), 1u + 12 * 2);
  EXPECT_EQ(plain_names[0], "population_beta[0,0]");
  EXPECT_EQ(plain_names[23], "beta[0,11,0]");
  EXPECT_EQ(plain_names[24], "terminal_state[0,11]");
}

TEST(DynamicGlmPosterior, SamplesFollowTheNames) {
  const auto p = random_posterior(config(Family::HurdleLogNormal), 2, 3, 1);
  const auto samples = p.parameter_samples();
  const auto block = p.parameter_sample_block();
  const std::size_t width = p.parameter_names().size();
  ASSERT_EQ(samples.size(), 2u);
  // 20 draws per chain.
  ASSERT_EQ(samples[1].size(), 20u);
  ASSERT_EQ(block.size(), 2 * 20 * width);
  const auto& draw = p.chains[1][7];
  const auto& v = samples[1][7];
  ASSERT_EQ(v.size(), width);
  for (std::size_t c = 0; c < 2; ++c) {
    // Each component's 8 values start at c x 8.
    const std::size_t o = c * 8;
    EXPECT_EQ(v[o + 0], draw.population_coefficients[c][0]);
    EXPECT_EQ(v[o + 1], draw.population_coefficients[c][1]);
    // Group 1's intercept sits at 2 + 3 x 1 = 5 within the component.
    EXPECT_EQ(v[o + 5], draw.coefficients[c][1][0]);
    EXPECT_EQ(v[o + 6], draw.coefficients[c][1][1]);
    // The terminal state is the last of the 3 time points.
    EXPECT_EQ(v[o + 7], draw.states[c][1][2]);
  }
  // The block is chain-major, so chain 1, draw 7 starts at row 20 + 7.
  EXPECT_EQ(std::vector<double>(block.begin() + (20 + 7) * width, block.begin() + (20 + 8) * width), v);

  // State paths of one component, [chain][draw][group][time].
  const auto states = p.state_samples(1);
  ASSERT_EQ(states.size(), 2u * 20 * 2 * 3);
  // Chain 1, draw 7, group 1, time 2, flattened as ((1 x 20 + 7) x 2 + 1) x 3 + 2.
  EXPECT_EQ(states[((1 * 20 + 7) * 2 + 1) * 3 + 2], draw.states[1][1][2]);
  EXPECT_EQ(states[0], p.chains[0][0].states[1][0][0]);
  // There are only components 0 and 1, so component 2 gives nothing.
  EXPECT_TRUE(p.state_samples(2).empty());

  const auto report = p.diagnostics();
  ASSERT_EQ(report.params.size(), width);
  EXPECT_EQ(report.chains, 2u);
  EXPECT_EQ(report.draws, 20u);
  double mean = 0.0;
  for (const auto& chain : samples) {
    for (const auto& s : chain) mean += s[4];
  }
  // Column 4 is terminal_state[0,0], averaged over 2 x 20 draws.
  EXPECT_NEAR(report.params[4].mean, mean / 40.0, 1e-12);
  EXPECT_EQ(report.params[4].name, "terminal_state[0,0]");
}

TEST(DynamicGlmPosterior, ValidationRefusesInconsistentRecords) {
  struct Case {
    const char* what;
    void (*edit)(dg::DynamicGlmPosterior&);
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"as made", [](auto&) {}, nullptr},
      {"bad config", [](auto& p) { p.config.process_sd = -1.0; }, "process_sd must be finite and nonnegative"},
      {"no groups", [](auto& p) { p.groups = 0; }, "invalid posterior dimensions"},
      {"no times", [](auto& p) { p.time_count = 0; }, "invalid posterior dimensions"},
      {"chain count", [](auto& p) { p.chains.pop_back(); }, "invalid posterior dimensions"},
      // Dimensions are checked before any draw is looked at.
      {"evaluations length", [](auto& p) { p.likelihood_evaluations.push_back(1); p.chains[0][0].states.clear(); },
       "invalid posterior dimensions"},
      {"feature count at the top", [](auto& p) { p.features = UINT64_MAX; }, "invalid posterior dimensions"},
      {"huge declared panel", [](auto& p) { p.groups = 1ull << 40; p.time_count = 1ull << 40; },
       "dynamic GLM size overflows and exceeds the safety limit of 25 million values; reduce whichever of its "
       "dimensions is large (chains, draws, series length, forecast horizon, or the model's state, component or "
       "group size)"},
      {"huge declared features", [](auto& p) { p.features = 1'000'000; },
       "dynamic GLM would materialize 120000120 values, above the safety limit of 25 million; reduce whichever of "
       "its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, component "
       "or group size)"},
      {"draw count", [](auto& p) { p.chains[1].pop_back(); }, "invalid posterior draw count"},
      {"component count", [](auto& p) { p.chains[1][3].states.push_back({}); }, "invalid component count"},
      {"population length", [](auto& p) { p.chains[0][1].population_coefficients[0].push_back(0.0); },
       "invalid population/group shape or values"},
      {"population NaN", [](auto& p) { p.chains[0][1].population_coefficients[0][1] = kNaN; },
       "invalid population/group shape or values"},
      {"group count", [](auto& p) { p.chains[0][1].coefficients[0].pop_back(); },
       "invalid population/group shape or values"},
      {"coefficient length", [](auto& p) { p.chains[0][1].coefficients[0][1].pop_back(); },
       "invalid coefficients/state shape or values"},
      {"state length", [](auto& p) { p.chains[0][1].states[0][2].push_back(1.0); },
       "invalid coefficients/state shape or values"},
      {"infinite state", [](auto& p) { p.chains[0][1].states[0][2][0] = kInf; },
       "invalid coefficients/state shape or values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = random_posterior(config(Family::Poisson), 3, 4, 1);
    // Each case edits a fresh posterior with 3 groups, 4 times and 1 feature.
    c.edit(p);
    const auto v = p.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(v.has_value()) << v.error().to_string();
    } else {
      expect_invalid(v, c.message);
    }
  }
}

TEST(DynamicGlmPosterior, ZeroScaleRules) {
  const std::string group_rule = "zero group_sd requires group coefficients to equal population coefficients";
  const std::string shared_rule = "zero group process_sd requires identical shared state paths across groups";
  const std::string zero_rule = "zero process scales require identically zero states";

  auto cfg = config(Family::HurdleLogNormal);
  cfg.group_sd = 0.0;
  auto p = random_posterior(cfg, 3, 4, 1);
  EXPECT_TRUE(p.validate().has_value());
  // The smallest possible change to one group coefficient breaks the equality that a zero group_sd
  // requires.
  p.chains[1][2].coefficients[1][2][1] = std::nextafter(p.chains[1][2].coefficients[1][2][1], 10.0);
  expect_invalid(p.validate(), group_rule);
  // A nonzero group_sd lifts the rule.
  p.config.group_sd = 0.1;
  EXPECT_TRUE(p.validate().has_value());

  cfg = config(Family::Gaussian);
  cfg.process_sd = 0.0;
  cfg.shared_process_sd = 0.3;
  p = random_posterior(cfg, 3, 4, 0);
  EXPECT_TRUE(p.validate().has_value());
  // The states are nonzero, but identical across groups.
  EXPECT_NE(p.chains[0][0].states[0][2][3], 0.0);
  // One group's state differs in a single draw.
  p.chains[0][4].states[0][2][3] += 1.0;
  expect_invalid(p.validate(), shared_rule);

  // -0.0 for shared_process_sd counts as zero, so with process_sd at 0 every state must be exactly
  // zero.
  cfg.shared_process_sd = -0.0;
  p = random_posterior(cfg, 3, 4, 0);
  EXPECT_TRUE(p.validate().has_value());
  p.chains[0][0].states[0][0][0] = -0.0;  // negative zero counts as zero
  EXPECT_TRUE(p.validate().has_value());
  // Even a tiny nonzero state breaks the rule.
  p.chains[1][0].states[0][1][2] = 1e-300;
  expect_invalid(p.validate(), zero_rule);
}

}  // namespace
