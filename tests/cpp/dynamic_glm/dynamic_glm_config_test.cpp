/*
 * Checks the dynamic GLM's input guards and its latent layout. Config validation runs its checks
 * in a fixed order and reports the first failure. Design validation looks at the exog cube before
 * the exposure panel. Allocation refuses any product above 25 million values, and any product that
 * overflows. Layout::checked sizes a latent vector as K * (P + T) * (G + 1), matching the
 * population, group, shared and own segments named in the decode test. blocks() lists those slices
 * per component, and decode maps a vector z through the config's scales into coefficients and
 * state paths.
 */
#include "core/dynamic_glm/dynamic_glm_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dynamic_glm/dynamic_glm_support.hpp"

namespace {

using namespace dglm_test;
using dg::Family;

TEST(DynamicGlmConfig, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* what;
    // Captureless generic lambdas convert to this plain function pointer.
    void (*edit)(dg::DynamicGlmConfig&);
    const char* message;  // nullptr: accepted
  };
  // Each of the three standard deviations and dispersion must be positive; a subnormal dispersion
  // passes. The three process and group scales accept zero, including negative zero. Warmup may be
  // 0, but chains, draws and thin may not. Overflow covers both the sum (UINT64_MAX + 1 * 1) and
  // the product (2^33 * 2^31 = 2^64) of warmup + draws * thin.
  const Case cases[] = {
      {"zero coefficient_sd", [](auto& c) { c.coefficient_sd = 0.0; }, "coefficient_sd must be finite and positive"},
      {"nan observation_sd", [](auto& c) { c.observation_sd = kNaN; }, "observation_sd must be finite and positive"},
      {"infinite dispersion", [](auto& c) { c.dispersion = kInf; }, "dispersion must be finite and positive"},
      {"subnormal dispersion", [](auto& c) { c.dispersion = 5e-324; }, nullptr},
      {"negative group_sd", [](auto& c) { c.group_sd = -0.1; }, "group_sd must be finite and nonnegative"},
      {"nan process_sd", [](auto& c) { c.process_sd = kNaN; }, "process_sd must be finite and nonnegative"},
      {"infinite shared", [](auto& c) { c.shared_process_sd = kInf; }, "shared_process_sd must be finite and nonnegative"},
      {"zero scales", [](auto& c) { c.group_sd = 0.0; c.process_sd = -0.0; c.shared_process_sd = 0.0; }, nullptr},
      {"nan initial mean", [](auto& c) { c.initial_mean = kNaN; },
       "finite initial means and positive chains/draws/thin required"},
      {"infinite occurrence mean", [](auto& c) { c.occurrence_initial_mean = -kInf; },
       "finite initial means and positive chains/draws/thin required"},
      {"no chains", [](auto& c) { c.chains = 0; }, "finite initial means and positive chains/draws/thin required"},
      {"no draws", [](auto& c) { c.draws = 0; }, "finite initial means and positive chains/draws/thin required"},
      {"no thin", [](auto& c) { c.thin = 0; }, "finite initial means and positive chains/draws/thin required"},
      {"zero warmup", [](auto& c) { c.warmup = 0; }, nullptr},
      {"sum overflow", [](auto& c) { c.warmup = UINT64_MAX; c.draws = 1; c.thin = 1; }, "iteration count overflow"},
      {"product overflow", [](auto& c) { c.draws = 1ull << 33; c.thin = 1ull << 31; }, "iteration count overflow"},
      {"first failure wins", [](auto& c) { c.coefficient_sd = 0.0; c.process_sd = -1.0; },
       "coefficient_sd must be finite and positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh Gaussian config, so edits never pile up across cases.
    dg::DynamicGlmConfig cfg = config(Family::Gaussian);
    c.edit(cfg);
    const auto v = cfg.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(v.has_value());
    } else {
      expect_invalid(v, c.message);
    }
  }
}

TEST(DynamicGlmConfig, DesignChecks) {
  const dg::Cube exog(2, std::vector<std::vector<double>>(3, std::vector<double>{1.0, 2.0}));
  const dg::Panel exposure(2, std::vector<double>(3, 1.0));
  // Arguments are cube, exposure, groups, times, features and family. A 2 x 3 x 2 cube with unit
  // exposure passes for Poisson.
  EXPECT_TRUE(dg::validate_design(&exog, &exposure, 2, 3, 2, Family::Poisson).has_value());
  // No cube is accepted when zero features are fitted.
  EXPECT_TRUE(dg::validate_design(nullptr, nullptr, 2, 3, 0, Family::Gaussian).has_value());

  const std::string shape = "exog must have shape [group,time,feature] with finite values";
  const std::string exposure_shape = "exposure must have shape [group,time] with finite nonnegative values";
  expect_invalid(dg::validate_design(nullptr, nullptr, 2, 3, 1, Family::Poisson),
                 "future exog required for every fitted feature");
  // A wrong group count, time count or feature count, or a non-finite value, each yields the same
  // shape message.
  expect_invalid(dg::validate_design(&exog, nullptr, 3, 3, 2, Family::Poisson), shape);
  expect_invalid(dg::validate_design(&exog, nullptr, 2, 4, 2, Family::Poisson), shape);
  expect_invalid(dg::validate_design(&exog, nullptr, 2, 3, 1, Family::Poisson), shape);
  dg::Cube bad = exog;
  bad[1][2][1] = kInf;
  expect_invalid(dg::validate_design(&bad, nullptr, 2, 3, 2, Family::Poisson), shape);

  // Rows of zero length are a cube without features.
  const dg::Cube empty_rows(2, std::vector<std::vector<double>>(3));
  EXPECT_EQ(dg::feature_count(&empty_rows), 0u);
  EXPECT_TRUE(dg::validate_design(&empty_rows, nullptr, 2, 3, 0, Family::Gaussian).has_value());

  // The exposure is looked at only after the cube passed; then its family, then its shape and values.
  expect_invalid(dg::validate_design(&bad, &exposure, 2, 3, 2, Family::Gaussian), shape);
  expect_invalid(dg::validate_design(&exog, &exposure, 2, 3, 2, Family::Gaussian),
                 "exposure is supported only for count families");
  expect_invalid(dg::validate_design(nullptr, &exposure, 2, 3, 0, Family::HurdleLogNormal),
                 "exposure is supported only for count families");
  dg::Panel negative = exposure;
  negative[0][1] = -1e-300;
  // Any negative exposure fails, however tiny; negative zero passes as nonnegative.
  expect_invalid(dg::validate_design(nullptr, &negative, 2, 3, 0, Family::NegativeBinomial), exposure_shape);
  negative[0][1] = -0.0;
  EXPECT_TRUE(dg::validate_design(nullptr, &negative, 2, 3, 0, Family::NegativeBinomial).has_value());
  negative[1][0] = kNaN;
  expect_invalid(dg::validate_design(nullptr, &negative, 2, 3, 0, Family::Poisson), exposure_shape);
  // An exposure panel with 3 time steps, checked against 2 expected, fails on shape.
  expect_invalid(dg::validate_design(nullptr, &exposure, 2, 2, 0, Family::Poisson), exposure_shape);
}

TEST(DynamicGlmConfig, AllocationGuard) {
  // 5 x 5,000,000 is exactly 25 million, and that limit itself is accepted.
  EXPECT_TRUE(dg::allocation({5, 5'000'000}).has_value());
  EXPECT_TRUE(dg::allocation({1, 25'000'000, 1}).has_value());
  // 1 x 5 x 5,000,001 = 25,000,005 values, and the message states that exact count.
  expect_invalid(dg::allocation({1, 5, 5'000'001}),
                 "dynamic GLM would materialize 25000005 values, above the safety limit of 25 million" + kReduce);
  // An overflowing product is never wrapped into a small count, even when a later factor is 0.
  expect_invalid(dg::allocation({1ull << 32, 1ull << 32, 0}),
                 "dynamic GLM size overflows and exceeds the safety limit of 25 million values" + kReduce);
}

TEST(DynamicGlmLayout, DimensionOverflowIsRefused) {
  // Each refused case overflows somewhere in K * (P + T) * (G + 1).
  expect_invalid(dg::Layout::checked(1ull << 40, 1ull << 30, 1, 1), "latent layout dimension overflow");
  expect_invalid(dg::Layout::checked(3, UINT64_MAX, 1, 1), "latent layout dimension overflow");
  expect_invalid(dg::Layout::checked(UINT64_MAX, 1, 1, 1), "latent layout dimension overflow");
  // (2^32 - 2 + 1) * (2^31 + 1) = 2^63 + 2^31 - 1 still fits in 64 bits. Only multiplying by K = 2
  // passes 2^64.
  expect_invalid(dg::Layout::checked(1ull << 31, (1ull << 32) - 2, 1, 2), "latent layout dimension overflow");
  const auto ok = dg::Layout::checked(2, 3, 2, 1);
  ASSERT_TRUE(ok.has_value());
  // (P + T) * (G + 1) * K = (2 + 3) * 3 * 1 = 15.
  EXPECT_EQ(ok->dimension(), 15u);
}

TEST(DynamicGlmLayout, BlocksInUpdateOrder) {
  using B = dg::LatentBlock;
  const auto two_groups = dg::Layout::checked(2, 3, 2, 1);
  // Each block is {group, begin, end, component}. They run as population coefficients, each
  // group's coefficients, the shared path, then each group's own innovations.
  const std::vector<B> expected = {{std::nullopt, 0, 2, 0}, {0, 2, 4, 0},  {1, 4, 6, 0},
                                   {std::nullopt, 6, 9, 0}, {0, 9, 12, 0}, {1, 12, 15, 0}};
  EXPECT_EQ(two_groups->blocks(), expected);

  const auto hurdle = dg::Layout::checked(1, 1, 1, 2);
  EXPECT_EQ(hurdle->dimension(), 8u);
  // With K = 2 the same four-block pattern repeats, with component 1 starting at offset 4.
  const std::vector<B> hurdle_blocks = {{std::nullopt, 0, 1, 0}, {0, 1, 2, 0}, {std::nullopt, 2, 3, 0},
                                        {0, 3, 4, 0},            {std::nullopt, 4, 5, 1}, {0, 5, 6, 1},
                                        {std::nullopt, 6, 7, 1}, {0, 7, 8, 1}};
  EXPECT_EQ(hurdle->blocks(), hurdle_blocks);
}

TEST(DynamicGlmLayout, DecodeFollowsTheLatentRoles) {
  // G = 2, T = 3, P = 2, K = 1: z[0..2) population, [2..6) groups, [6..9) shared, [9..15) own innovations.
  dg::DynamicGlmConfig cfg = config(Family::Poisson);
  cfg.initial_mean = 1.0;
  cfg.coefficient_sd = 2.0;
  cfg.group_sd = 0.5;
  cfg.process_sd = 0.25;
  cfg.shared_process_sd = 4.0;
  const std::vector<double> z = {1, -1, 2, 4, -2, 0, 1, 0, -1, 4, 4, 4, 0, 8, 0};
  const auto draw = dg::Layout::checked(2, 3, 2, 1)->decode(z, cfg);
  // Intercept = initial_mean + coefficient_sd * z0 = 1 + 2 * 1 = 3. The slope gets no initial
  // mean: 2 * -1 = -2.
  EXPECT_EQ(draw.population_coefficients, (std::vector<std::vector<double>>{{3.0, -2.0}}));
  // Group coefficients add group_sd * z. Group 0 gets 3 + 0.5 * 2 = 4 and -2 + 0.5 * 4 = 0; group
  // 1 gets 2 and -2.
  EXPECT_EQ(draw.coefficients[0], (std::vector<std::vector<double>>{{4.0, 0.0}, {2.0, -2.0}}));
  // Group 0: own 1, 1, 1 -> increments 5, 1, -3; group 1: own 0, 2, 0 -> increments 4, 2, -4.
  EXPECT_EQ(draw.states[0], (std::vector<std::vector<double>>{{5.0, 6.0, 3.0}, {4.0, 6.0, 2.0}}));
}

TEST(DynamicGlmLayout, ZeroScalesGiveSharedValues) {
  dg::DynamicGlmConfig cfg = config(Family::HurdleLogNormal);
  cfg.group_sd = 0.0;
  cfg.process_sd = 0.0;
  const auto layout = dg::Layout::checked(3, 4, 2, 2);
  // A fixed seed makes z, and so the decoded draw, reproducible.
  zorvik_platform::random::ChaCha8 rng(3);
  std::vector<double> z(layout->dimension());
  for (double& v : z) v = zorvik_platform::random::standard_normal(rng);
  const auto draw = layout->decode(z, cfg);
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t g = 0; g < 3; ++g) {
      // With group_sd and process_sd at zero, every group copies the population coefficients and
      // group 0's path.
      EXPECT_EQ(draw.coefficients[k][g], draw.population_coefficients[k]);
      EXPECT_EQ(draw.states[k][g], draw.states[k][0]);
    }
    // The shared path alone still moves the states away from zero.
    EXPECT_NE(draw.states[k][0][3], 0.0);
  }
  cfg.shared_process_sd = 0.0;
  const auto still = layout->decode(z, cfg);
  for (const auto& component : still.states) {
    // With all process scales at zero every path is zero, so the states carry no initial mean.
    for (const auto& path : component) EXPECT_EQ(path, std::vector<double>(4, 0.0));
  }
}

}  // namespace
