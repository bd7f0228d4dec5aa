// Shared fixtures of the dynamic GLM tests: configurations, hand-made posteriors and error checks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dynamic_glm/dynamic_glm.hpp"
#include "forecast/family_support.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace dglm_test {

namespace dg = zorvik_core::dynamic_glm;
namespace fc = zorvik_core::forecast_common;
using Kind = fc::BayesianForecastError::Kind;
using family_test::expect_error;
using family_test::kInf;
using family_test::kNaN;
using family_test::kReduce;

// Small, repeatable settings shared by the tests: two chains of 20 draws after 20 warmup
// iterations, no thinning and a fixed seed. Each field can be overridden after the call, as the
// dispersion loop in the likelihood tests does.
inline dg::DynamicGlmConfig config(dg::Family family) {
  dg::DynamicGlmConfig c;
  c.family = family;
  c.initial_mean = 0.5;
  c.occurrence_initial_mean = 0.2;
  c.coefficient_sd = 1.0;
  c.group_sd = 0.5;
  c.process_sd = 0.1;
  c.shared_process_sd = 0.05;
  c.observation_sd = 0.7;
  c.dispersion = 4.0;
  c.chains = 2;
  c.draws = 20;
  c.warmup = 20;
  c.thin = 1;
  c.seed = 11;
  return c;
}

// ASSERT_FALSE returns from this helper only, so the calling test keeps running after a failed
// refusal. On a refusal, the error must be InvalidConfiguration with exactly the given message.
template <class T>
void expect_invalid(const T& result, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected refusal: " << message;
  expect_error(result.error(), Kind::InvalidConfiguration, message);
}

// A valid posterior whose draws decode standard-normal latent vectors of the fit layout.
inline dg::DynamicGlmPosterior random_posterior(const dg::DynamicGlmConfig& cfg, std::uint64_t groups,
                                                std::uint64_t times, std::uint64_t features,
                                                std::uint64_t seed = 5) {
  const auto layout = dg::Layout::checked(groups, times, features + 1, dg::family_components(cfg.family));
  // Layout::checked gets features + 1 coefficient columns. The predictor test shows column 0 is
  // the intercept, which no feature multiplies.
  EXPECT_TRUE(layout.has_value());
  zorvik_platform::random::ChaCha8 rng(seed);
  dg::DynamicGlmPosterior p;
  p.config = cfg;
  p.groups = groups;
  p.time_count = times;
  p.features = features;
  // observed_count is groups times times, the count for a panel with no missing cells.
  p.observed_count = groups * times;
  std::vector<double> z(layout->dimension());
  // One generator feeds every draw of every chain in turn, so the same seed and shape reproduce
  // the whole posterior. Chains differ only by their place in that single stream.
  for (std::uint64_t c = 0; c < cfg.chains; ++c) {
    std::vector<dg::DynamicGlmDraw> chain;
    for (std::uint64_t d = 0; d < cfg.draws; ++d) {
      for (double& v : z) v = zorvik_platform::random::standard_normal(rng);
      chain.push_back(layout->decode(z, cfg));
    }
    p.chains.push_back(std::move(chain));
    // Chain c records 100 + c evaluations, for example 100 and 101 for the two chains of config().
    p.likelihood_evaluations.push_back(100 + c);
  }
  return p;
}

// A fully observed panel of the given shape, valid for every family (small whole numbers).
inline dg::Panel count_panel(std::size_t groups, std::size_t times) {
  dg::Panel y(groups, std::vector<double>(times));
  for (std::size_t g = 0; g < groups; ++g) {
    // (3g + 5t) mod 7 keeps each value a whole number from 0 to 6, so zeros and positive values
    // both occur. For example, g = 1 and t = 2 give 13 mod 7 = 6.
    for (std::size_t t = 0; t < times; ++t) y[g][t] = static_cast<double>((3 * g + 5 * t) % 7);
  }
  return y;
}

}  // namespace dglm_test
