// The structural Gibbs fit: checks and size guards before any chain runs, stored state paths, fixed
// variances, reproducibility across worker counts, recovery of a simulated trend + seasonal + regression
// model, and the robustness of Student-t errors to gross outliers.
#include <gtest/gtest.h>

#include "forecast/pool_support.hpp"
#include "structural/structural_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace structural_support;
using st::Component;
using st::StructuralConfig;
using st::StructuralFitOptions;

StructuralFitOptions options(std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup,
                             std::uint64_t seed = 42, bool store_states = false) {
  StructuralFitOptions o;
  o.chains = chains;
  o.draws = draws;
  o.warmup = warmup;
  o.thin = 1;
  o.seed = seed;
  o.store_states = store_states;
  return o;
}

std::vector<double> ramp(std::size_t n) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(0.3 * static_cast<double>(i)) + 0.01 * static_cast<double>(i);
  return y;
}

TEST(StructuralFit, RefusesBeforeAnyChainRuns) {
  const StructuralConfig level = level_config();
  StructuralConfig three = level;  // three inferred variances
  three.components.push_back(Component::level("second", ig(2.0, 0.5), 0.0, 1.0));
  StructuralConfig all_fixed = level;
  all_fixed.components[0].innovations[0] = fixed(0.5);
  all_fixed.observation_variance = fixed(1.0);
  StructuralConfig with_regression = level;
  with_regression.components.push_back(Component::regression_block("x", {0.0}, {1.0}, {fixed(0.0)}));
  StructuralConfig invalid = level;
  invalid.observation_variance = fixed(0.0);

  struct Case {
    const char* name;
    StructuralConfig config;
    std::vector<double> y;
    StructuralFitOptions o;
    std::string text;
  };
  const Case cases[] = {
      {"configuration first", invalid, {1.0, kInf}, options(0, 10, 10),
       "invalid parameter: observation variance must be positive"},
      {"infinity before the schedule", level, {1.0, -kInf}, options(0, 10, 10),
       "invalid parameter: observations may be finite or NaN, but not infinite"},
      {"no finite value, one inferred variance", all_fixed, {kNaN, kNaN}, options(1, 10, 10),
       "invalid parameter: a structural fit needs at least 1 finite observation; got 0"},
      {"three inferred variances", three, {1.0, kNaN, 2.0}, options(1, 10, 10),
       "invalid parameter: a structural fit needs at least 3 finite observations, one per inferred variance (3); "
       "got 2"},
      {"no chains", level, {1.0, 2.0}, options(0, 10, 10), "invalid parameter: number of chains must be positive"},
      {"no draws", level, {1.0, 2.0}, options(1, 0, 10),
       "invalid parameter: number of posterior draws must be positive"},
      {"regression without exog", with_regression, {1.0, 2.0, 3.0}, options(1, 10, 10),
       "invalid parameter: design must have one finite row per time and match total regression features"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(st::fit(c.y, std::nullopt, c.config, c.o)), c.text) << c.name;
}

TEST(StructuralFit, SizeGuardsUseExactCounts) {
  const StructuralConfig level = level_config();
  const Rows bad_exog = {{1.0}};  // refused by the rows step, which follows both guards
  const std::string design =
      "invalid parameter: design must have one finite row per time and match total regression features";
  // Working state: 4 chains x (N + 1) x 1 x 1 x 6.
  {
    std::vector<double> y(1'041'665, 0.5);
    EXPECT_EQ(error_text(st::fit(y, bad_exog, level, options(4, 10, 0))), design);
    y.push_back(0.5);
    EXPECT_EQ(error_text(st::fit(y, bad_exog, level, options(4, 10, 0))),
              with_advice("invalid parameter: structural FFBS working state would materialize 25000008 values, "
                          "above the safety limit of 25 million"));
  }
  // Retained values: 4 x 1000 x 1 x (N + 3) with stored states, 3 without.
  {
    std::vector<double> y(6247, 0.5);
    EXPECT_EQ(error_text(st::fit(y, bad_exog, level, options(4, 1000, 0, 1, true))), design);
    y.push_back(0.5);
    EXPECT_EQ(error_text(st::fit(y, bad_exog, level, options(4, 1000, 0, 1, true))),
              with_advice("invalid parameter: structural posterior would materialize 25004000 values, above the "
                          "safety limit of 25 million"));
    EXPECT_EQ(error_text(st::fit(y, bad_exog, level, options(4, 1000, 0, 1, false))), design);
  }
  // A product that overflows 64 bits is refused as such, never wrapped.
  EXPECT_EQ(error_text(st::fit(std::vector<double>{1.0, 2.0}, std::nullopt, level,
                               options(std::uint64_t{1} << 62, 1, 0))),
            with_advice("invalid parameter: structural FFBS working state size overflows and exceeds the safety "
                        "limit of 25 million values"));
}

TEST(StructuralFit, StoredStatesAndFixedVariances) {
  StructuralConfig c;
  c.components.push_back(Component::level("level", fixed(0.3), 0.0, 5.0));
  auto trend = Component::trend("trend", fixed(0.0), fixed(0.01), {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, 1.0);
  c.components.push_back(*trend);
  c.observation_variance = fixed(0.7);
  std::vector<double> y = ramp(40);
  y[3] = kNaN;
  y[38] = y[39] = kNaN;  // missing at the end: the terminal state is still sampled

  auto with = st::fit(y, std::nullopt, c, options(2, 15, 5, 3, true));
  ASSERT_TRUE(with) << with.error().to_string();
  auto without = st::fit(y, std::nullopt, c, options(2, 15, 5, 3, false));
  ASSERT_TRUE(without);
  EXPECT_EQ(with->training_rows, (Rows(40, std::vector<double>{1.0, 1.0, 0.0})));
  std::vector<double> first_states;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    ASSERT_EQ(with->chains[ch].size(), 15u);
    for (std::size_t d = 0; d < 15; ++d) {
      const st::StructuralDraw& draw = with->chains[ch][d];
      EXPECT_EQ(draw.variances, (std::vector<double>{0.3, 0.0, 0.01}));
      EXPECT_EQ(draw.observation_variance, 0.7);
      ASSERT_TRUE(draw.states);
      EXPECT_EQ(draw.states->rows, 41u);
      EXPECT_EQ(draw.states->width, 3u);
      const auto last = draw.states->row(40);
      EXPECT_EQ(std::vector<double>(last.begin(), last.end()), draw.terminal_state);
      // Storing states changes nothing else: the draws are the same numbers.
      const st::StructuralDraw& plain = without->chains[ch][d];
      EXPECT_FALSE(plain.states);
      EXPECT_EQ(plain.terminal_state, draw.terminal_state);
      first_states.push_back(draw.states->values[0]);
    }
  }
  // The states still vary from draw to draw.
  std::sort(first_states.begin(), first_states.end());
  EXPECT_LT(first_states.front(), first_states.back());
  EXPECT_TRUE(with->validate());
}

TEST(StructuralFit, SameSeedSameDrawsForEveryWorkerCount) {
  const StructuralConfig c = level_config(5.0);  // Student-t: weights drawn every iteration too
  const std::vector<double> y = ramp(60);
  auto one = on_workers(1, [&] { return st::fit(y, std::nullopt, c, options(3, 20, 10, 9)); });
  auto four = on_workers(4, [&] { return st::fit(y, std::nullopt, c, options(3, 20, 10, 9)); });
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_TRUE(four);
  EXPECT_EQ(*one, *four);
  // Chain c depends on the seed and c only, not on how many chains run.
  auto two = st::fit(y, std::nullopt, c, options(2, 20, 10, 9));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->chains[0], one->chains[0]);
  EXPECT_EQ(two->chains[1], one->chains[1]);
  auto other = st::fit(y, std::nullopt, c, options(2, 20, 10, 10));
  ASSERT_TRUE(other);
  EXPECT_NE(other->chains[0], one->chains[0]);
}

// Trend (level and slope) + trigonometric seasonal of period 12 + two static regression coefficients,
// simulated with known values; the posterior must cover each inferred variance and coefficient.
TEST(StructuralFit, RecoversTrendSeasonalRegressionModel) {
  StructuralConfig c;
  c.components.push_back(*Component::trend("trend", ig(3.0, 0.1), fixed(1e-4), {10.0, 0.0}, {100.0, 0.0, 0.0, 1.0},
                                           1.0));
  c.components.push_back(*Component::seasonal("season", 12.0, 2, ig(3.0, 0.02), 4.0));
  c.components.push_back(Component::regression_block("x", {0.0, 0.0}, {100.0, 0.0, 0.0, 100.0},
                                                     {fixed(0.0), fixed(0.0)}));
  c.observation_variance = ig(2.0, 1.0);
  ASSERT_TRUE(c.validate());

  constexpr std::size_t n = 300;
  const std::vector<double> truth_innovations = {0.05, 1e-4, 0.01, 0.01, 0.01, 0.01, 0.0, 0.0};
  constexpr double truth_noise = 0.5;
  const std::vector<double> beta = {1.5, -2.0};
  Rows exog(n);
  zorvik_platform::random::ChaCha8 xrng(77);
  for (auto& row : exog) {
    row = {zorvik_platform::random::standard_normal(xrng), zorvik_platform::random::standard_normal(xrng)};
  }
  StructuralConfig truth_config = c;
  truth_config.components[0].initial_mean = {10.0, 0.05};
  truth_config.components[1].initial_mean = {2.0, 0.0, -1.0, 0.5};
  truth_config.components[2].initial_mean = beta;
  auto rows = truth_config.observation_rows(n, exog);
  ASSERT_TRUE(rows);
  const Simulated sim = simulate(truth_config, truth_innovations, truth_noise, *rows, 2024);

  auto post = st::fit(sim.y, exog, c, options(2, 300, 300, 5));
  ASSERT_TRUE(post) << post.error().to_string();
  const auto names = post->parameter_names();
  const auto samples = post->parameter_samples();
  const std::size_t width = names.size();
  const auto column = [&](std::size_t j) {
    std::vector<double> v;
    for (const auto& chain : samples) {
      for (std::size_t d = 0; d * width < chain.size(); ++d) v.push_back(chain[d * width + j]);
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto covers = [&](std::size_t j, double truth) {
    const std::vector<double> v = column(j);
    const double lo = v[v.size() / 200];
    const double hi = v[v.size() - 1 - v.size() / 200];
    EXPECT_LE(lo, truth) << names[j];
    EXPECT_GE(hi, truth) << names[j];
  };
  ASSERT_EQ(names[0], "trend.innovation[0]");
  covers(0, 0.05);                               // level innovation
  covers(2, 0.01);                               // seasonal innovations
  covers(8, truth_noise);                        // observation variance
  covers(8 + 1 + 6, beta[0]);                    // static coefficients: their terminal states
  covers(8 + 1 + 7, beta[1]);
  // The precisely identified quantities are also close.
  EXPECT_NEAR(moments(column(8)).mean, truth_noise, 0.15);
  EXPECT_NEAR(moments(column(15)).mean, beta[0], 0.1);
  EXPECT_NEAR(moments(column(16)).mean, beta[1], 0.1);
}

// A local level with five gross outliers: Student-t errors keep the level where it is, while the Gaussian
// fit is pulled towards every outlier and inflates its noise variance.
TEST(StructuralFit, StudentTIsRobustToOutliers) {
  StructuralConfig gaussian = level_config();
  gaussian.components[0].innovations[0] = ig(3.0, 0.02);
  gaussian.observation_variance = ig(3.0, 0.5);
  StructuralConfig student = gaussian;
  student.student_df = 3.0;

  constexpr std::size_t n = 150;
  StructuralConfig truth = gaussian;
  const Rows rows(n, std::vector<double>{1.0});
  const Simulated sim = simulate(truth, {0.01}, 0.25, rows, 99);
  std::vector<double> y = sim.y;
  const std::size_t outliers[] = {20, 50, 80, 110, 140};
  for (std::size_t t : outliers) y[t] += 25.0;

  const auto level_error = [&](const StructuralConfig& c, double* noise) {
    auto post = st::fit(y, std::nullopt, c, options(2, 200, 200, 4, true));
    EXPECT_TRUE(post) << post.error().to_string();
    auto parts = post->historical_components();
    EXPECT_TRUE(parts);
    double err = 0.0;
    for (std::size_t t : outliers) {
      double mean = 0.0;
      for (std::size_t c = 0; c < parts->chains; ++c) {
        for (std::size_t d = 0; d < parts->draws; ++d) mean += parts->at(c, d, t, 0);
      }
      mean /= static_cast<double>(parts->chains * parts->draws);
      err += std::fabs(mean - sim.states[t][0]);
    }
    double v = 0.0;
    for (const auto& chain : post->chains) {
      for (const auto& draw : chain) v += draw.observation_variance;
    }
    *noise = v / 400.0;
    return err / 5.0;
  };
  double gaussian_noise = 0.0;
  double student_noise = 0.0;
  const double gaussian_error = level_error(gaussian, &gaussian_noise);
  const double student_error = level_error(student, &student_noise);
  // At the outliers the Gaussian level is pulled off the truth (here by about 0.85 on average, against a
  // noise sd of 0.5); the Student-t level stays within about 0.15 of it.
  EXPECT_GT(gaussian_error, 0.5);
  EXPECT_LT(student_error, 0.3);
  EXPECT_LT(student_error * 3.0, gaussian_error);
  EXPECT_GT(gaussian_noise, 5.0);  // five 25-unit residuals inflate the Gaussian noise (true variance 0.25)
  EXPECT_LT(student_noise, 0.5);   // the t scale stays near it
}

}  // namespace
