/*
 * Tests the dynamic GLM forecast and prior predictive simulations against posteriors built by
 * hand. They cover refusals before any drawing, the size limit, paths reproduced draw by draw from
 * the per-chain random stream, family moments, overflow and underflow errors, and results that do
 * not depend on the worker count. `constant_posterior` makes every draw identical, so each cell's
 * outcome depends only on the stream. Several tests rebuild the exact stream with
 * `chain_stream_seed` and the forecast tag, then consume normals in the order the forecast uses
 * them.
 */
#include "core/dynamic_glm/dynamic_glm_forecast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
namespace rnd = zorvik_platform::random;

// A posterior whose every draw is the same: one group per entry of `intercepts` (component 0) with
// `occurrence` as the component-1 intercept, fixed states `state`, no features.
dg::DynamicGlmPosterior constant_posterior(Family family, std::vector<double> intercepts, double state,
                                           double occurrence, std::uint64_t chains, std::uint64_t draws) {
  dg::DynamicGlmConfig c = config(family);
  c.process_sd = 0.0;
  // Shared state noise is turned on only for a nonzero state: with zero group noise the states
  // must be identical across groups, which holds here, and with both scales zero they must be
  // exactly zero.
  c.shared_process_sd = state == 0.0 ? 0.0 : 1.0;
  c.chains = chains;
  c.draws = draws;
  dg::DynamicGlmPosterior p;
  p.config = c;
  p.groups = intercepts.size();
  // Two time points, so each state path below holds two entries and the last one starts the
  // forecast.
  p.time_count = 2;
  p.features = 0;
  p.observed_count = 0;
  const std::size_t k_count = dg::family_components(family);
  dg::DynamicGlmDraw draw;
  for (std::size_t k = 0; k < k_count; ++k) {
    // Component 0 has a population intercept of 0; any further component, such as the hurdle
    // occurrence, uses `occurrence` for both the population and every group.
    draw.population_coefficients.push_back({k == 0 ? 0.0 : occurrence});
    std::vector<std::vector<double>> betas;
    std::vector<std::vector<double>> states;
    for (const double b : intercepts) {
      betas.push_back({k == 0 ? b : occurrence});
      states.push_back({state, state});
    }
    draw.coefficients.push_back(betas);
    draw.states.push_back(states);
  }
  // Every chain holds `draws` copies of the same draw.
  p.chains.assign(chains, std::vector<dg::DynamicGlmDraw>(draws, draw));
  // Validation requires one evaluation count per chain.
  p.likelihood_evaluations.assign(chains, 1);
  return p;
}

TEST(DynamicGlmForecast, RefusalsBeforeSimulation) {
  const dg::DynamicGlmConfig gaussian = config(Family::Gaussian);
  const auto p = random_posterior(gaussian, 2, 4, 2);
  // Each refusal is checked in the order the forecast applies it: steps first, then whether future
  // exog is present, its shape, and exposure for a non-count family.
  expect_invalid(p.forecast(0, nullptr, nullptr, 1), "steps must be positive");
  expect_invalid(p.forecast(3, nullptr, nullptr, 1), "future exog required for every fitted feature");
  const dg::Cube exog(2, std::vector<std::vector<double>>(3, std::vector<double>(2, 0.5)));
  const dg::Cube short_exog(2, std::vector<std::vector<double>>(2, std::vector<double>(2, 0.5)));
  // Two time rows where three steps need three.
  expect_invalid(p.forecast(3, &short_exog, nullptr, 1), "exog must have shape [group,time,feature] with finite values");
  const dg::Panel exposure(2, std::vector<double>(3, 1.0));
  expect_invalid(p.forecast(3, &exog, &exposure, 1), "exposure is supported only for count families");
  EXPECT_TRUE(p.forecast(3, &exog, nullptr, 1).has_value());

  // 2 chains x 20 draws x 2 groups x steps x 4 values against the limit.
  expect_invalid(p.forecast(78'126, nullptr, nullptr, 1),
                 "future exog required for every fitted feature");
  const dg::Cube long_exog(2, std::vector<std::vector<double>>(78'126, std::vector<double>(2, 0.5)));
  // 2 x 20 x 2 x 4 = 320 values per step, and 320 x 78,126 = 25,000,320, the first horizon above
  // the 25 million limit, because 78,125 steps give exactly 25 million.
  expect_invalid(p.forecast(78'126, &long_exog, nullptr, 1),
                 "dynamic GLM would materialize 25000320 values, above the safety limit of 25 million" + kReduce);

  // The posterior is checked first of all.
  auto broken = p;
  broken.likelihood_evaluations.pop_back();
  // Steps of 0 would also be refused, but the broken evaluation count is reported first.
  expect_invalid(broken.forecast(0, nullptr, nullptr, 1), "invalid posterior dimensions");
}

// The simulation's draws, in the order a caller can reproduce: per step the state normals (component by
// component, shared first), then per group the family's draws.
TEST(DynamicGlmForecast, GaussianPathsFollowTheChainStream) {
  const dg::DynamicGlmConfig c = [] {
    auto c = config(Family::Gaussian);
    c.chains = 1;
    c.draws = 2;
    return c;
  }();
  // One feature, so each group coefficient vector holds an intercept and a slope.
  const auto p = random_posterior(c, 2, 3, 1);
  const std::size_t steps = 3;
  dg::Cube exog(2, std::vector<std::vector<double>>(steps, std::vector<double>(1)));
  for (std::size_t g = 0; g < 2; ++g) {
    // Exog varies by step and by group, so a swapped index would change eta.
    for (std::size_t s = 0; s < steps; ++s) exog[g][s][0] = 0.5 * static_cast<double>(s) - static_cast<double>(g);
  }
  const auto f = p.forecast(steps, &exog, nullptr, 99);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->occurrence.empty());
  EXPECT_TRUE(f->positive_mean.empty());
  ASSERT_EQ(f->mean.values().size(), 2u * 2 * steps);

  // One chain, so the single stream for chain 0 feeds both draws in turn and is not reseeded
  // between them.
  rnd::ChaCha8 rng(rnd::chain_stream_seed(99, rnd::kTagFcstDglm, 0));
  for (std::size_t d = 0; d < 2; ++d) {
    const auto& draw = p.chains[0][d];
    // Each group's path starts from its state at the last fitted time, index 2 of the 3.
    std::vector<double> x = {draw.states[0][0][2], draw.states[0][1][2]};
    for (std::size_t s = 0; s < steps; ++s) {
      const double shared = rnd::standard_normal(rng);
      // Each group adds its own normal, scaled by process_sd, to the shared normal scaled by
      // shared_process_sd; all state normals of a step come before any observation normal.
      for (double& xg : x) xg = (c.process_sd * rnd::standard_normal(rng) + c.shared_process_sd * shared) + xg;
      for (std::size_t g = 0; g < 2; ++g) {
        const auto& beta = draw.coefficients[0][g];
        // The grouping of the additions and the -0.0 start of the feature sum follow the
        // forecast's own arithmetic, because EXPECT_EQ compares bit for bit.
        const double eta = (x[g] + beta[0]) + (-0.0 + exog[g][s][0] * beta[1]);
        EXPECT_EQ(f->mean.at(0, d, g, s), eta);
        // The observation normal for group g is drawn after the state normals of that step, one
        // per group.
        EXPECT_EQ(f->observation.at(0, d, g, s), eta + c.observation_sd * rnd::standard_normal(rng));
      }
    }
  }
}

TEST(DynamicGlmForecast, ZeroExposureGivesZerosWithoutDrawing) {
  const auto p = constant_posterior(Family::Poisson, {1.2}, 0.0, 0.0, 1, 1);
  // Step 0 has zero exposure and step 1 has exposure 3.
  const dg::Panel exposure = {{0.0, 3.0}};
  const auto f = p.forecast(2, nullptr, &exposure, 4);
  ASSERT_TRUE(f.has_value());
  // Zero exposure gives a mean and observation of exactly 0, and no Poisson draw is consumed for
  // that cell.
  EXPECT_EQ(f->mean.at(0, 0, 0, 0), 0.0);
  EXPECT_EQ(f->observation.at(0, 0, 0, 0), 0.0);
  // Two state normals per step and the one Poisson draw of step 1.
  rnd::ChaCha8 rng(rnd::chain_stream_seed(4, rnd::kTagFcstDglm, 0));
  // Steps 0 and 1 each draw a shared and an own normal even though both scales are zero, which
  // makes four normals before the only Poisson draw.
  for (int i = 0; i < 4; ++i) rnd::standard_normal(rng);
  // Log exposure acts as an offset: exp(log 3 + 1.2), with a state of 0.
  const double mean = std::exp(std::log(3.0) + 1.2);
  EXPECT_EQ(f->mean.at(0, 0, 0, 1), mean);
  EXPECT_EQ(f->observation.at(0, 0, 0, 1), *zorvik_core::count_sampling::poisson(rng, mean));
}

TEST(DynamicGlmForecast, HurdleRecordsOccurrenceAndPositiveMean) {
  // q = 0: occurrence 0.5; one uniform per cell, a normal only for a positive outcome.
  const auto p = constant_posterior(Family::HurdleLogNormal, {0.4}, 0.0, 0.0, 1, 1);
  const std::size_t steps = 40;
  const auto f = p.forecast(steps, nullptr, nullptr, 8);
  ASSERT_TRUE(f.has_value());
  const double sigma = p.config.observation_sd;
  // The lognormal mean is exp(0.4 + sigma^2 / 2).
  const double positive = std::exp(0.5 * (sigma * sigma) + 0.4);
  rnd::ChaCha8 rng(rnd::chain_stream_seed(8, rnd::kTagFcstDglm, 0));
  std::size_t zeros = 0;
  for (std::size_t s = 0; s < steps; ++s) {
    for (int i = 0; i < 4; ++i) rnd::standard_normal(rng);  // two components, shared then own
    EXPECT_EQ(f->occurrence.at(0, 0, 0, s), 0.5);
    EXPECT_EQ(f->positive_mean.at(0, 0, 0, s), positive);
    // The overall mean is the positive mean times the occurrence probability of 0.5.
    EXPECT_EQ(f->mean.at(0, 0, 0, s), positive * 0.5);
    // A uniform in [0, 1) from the top 53 bits of one 64-bit word, rebuilt here to predict the
    // occurrence decision.
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
    // A positive outcome draws one extra normal from the stream; a zero outcome draws none, so
    // later cells depend on this branch.
    if (0.5 > u) {
      EXPECT_EQ(f->observation.at(0, 0, 0, s), std::exp(0.4 + sigma * rnd::standard_normal(rng)));
    } else {
      EXPECT_EQ(f->observation.at(0, 0, 0, s), 0.0);
      ++zeros;
    }
  }
  // Forty steps must produce both outcomes, so both branches above are exercised.
  EXPECT_GT(zeros, 0u);
  EXPECT_LT(zeros, steps);
}

// With every draw identical and no state noise each observation is an independent draw of the family at
// the recorded mean; its sample moments must match the closed forms within Monte Carlo error.
TEST(DynamicGlmForecast, ObservationMomentsMatchTheFamily) {
  struct Case {
    Family family;
    double eta;
    double occurrence;
  };
  const Case cases[] = {{Family::Poisson, 1.5, 0.0},
                        {Family::Poisson, 4.0, 0.0},  // the transformed-rejection range of the sampler
                        {Family::NegativeBinomial, 2.0, 0.0},
                        {Family::Gaussian, -0.7, 0.0},
                        {Family::HurdleLogNormal, 0.3, 0.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dg::family_name(c.family)) + " eta " + std::to_string(c.eta));
    // Two chains of 2000 identical draws give 4000 observations from a single step and group.
    const auto p = constant_posterior(c.family, {c.eta}, 0.0, c.occurrence, 2, 2000);
    const auto f = p.forecast(1, nullptr, nullptr, 31);
    ASSERT_TRUE(f.has_value());
    const double sigma = p.config.observation_sd;
    double mean = 0.0, variance = 0.0, fourth = 0.0;
    switch (c.family) {
      // The fourth central moment of a Poisson is mean(1 + 3 mean); the standard error of the
      // sample variance is about sqrt(fourth / n).
      case Family::Poisson: mean = std::exp(c.eta); variance = mean; fourth = mean * (1 + 3 * mean); break;
      case Family::NegativeBinomial: {
        mean = std::exp(c.eta);
        variance = mean + mean * mean / p.config.dispersion;
        fourth = 3.0 * variance * variance * 2.0;  // generous: heavier tail than normal
        break;
      }
      case Family::Gaussian: mean = c.eta; variance = sigma * sigma; fourth = 3 * variance * variance; break;
      case Family::HurdleLogNormal: {
        // The occurrence probability is the logistic of the component-1 intercept, 1 / (1 +
        // e^-0.8) here.
        const double prob = 1.0 / (1.0 + std::exp(-c.occurrence));
        const double m1 = std::exp(c.eta + 0.5 * sigma * sigma);
        const double m2 = std::exp(2 * c.eta + 2 * sigma * sigma);
        mean = prob * m1;
        variance = prob * m2 - mean * mean;
        // The raw fourth moment of the positive part stands in for the central one, which makes
        // the tolerance wider.
        fourth = prob * std::exp(4 * c.eta + 8 * sigma * sigma);
        break;
      }
    }
    const auto obs = f->observation.values();
    const double n = static_cast<double>(obs.size());
    double s1 = 0.0;
    for (const double v : obs) s1 += v;
    const double sample_mean = s1 / n;
    double s2 = 0.0;
    for (const double v : obs) s2 += (v - sample_mean) * (v - sample_mean);
    const double sample_variance = s2 / (n - 1);
    // Both moments must fall within four standard errors of the closed form.
    EXPECT_NEAR(sample_mean, mean, 4.0 * std::sqrt(variance / n));
    EXPECT_NEAR(sample_variance, variance, 4.0 * std::sqrt(fourth / n));
    // The recorded mean is the closed-form mean itself; it is not a sample.
    for (const double m : f->mean.values()) EXPECT_DOUBLE_EQ(m, mean);
  }
}

TEST(DynamicGlmForecast, ZeroProcessScalesKeepTheMeanAtTheLastState) {
  auto c = config(Family::Gaussian);
  c.process_sd = 0.0;
  c.shared_process_sd = 0.0;
  c.chains = 1;
  c.draws = 3;
  auto p = random_posterior(c, 2, 3, 0);
  const auto f = p.forecast(4, nullptr, nullptr, 2);
  ASSERT_TRUE(f.has_value());
  for (std::size_t d = 0; d < 3; ++d) {
    for (std::size_t g = 0; g < 2; ++g) {
      // With both process scales at zero the state stays at its last fitted value, so each step's
      // mean is that state plus the intercept.
      const double expected = (p.chains[0][d].states[0][g][2] + p.chains[0][d].coefficients[0][g][0]) + 0.0;
      for (std::size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(f->mean.at(0, d, g, s), expected);
        // Observation noise moves every observation away from its mean.
        EXPECT_NE(f->observation.at(0, d, g, s), expected);
      }
    }
  }
}

TEST(DynamicGlmForecast, RangeFailuresAreReportedNotClipped) {
  struct Case {
    Family family;
    double eta;
    const char* message;
  };
  const Case cases[] = {
      {Family::Poisson, 40.0, "Poisson rate outside supported numerical range; no draws clipped or removed"},
      {Family::Poisson, -800.0, "positive count mean underflowed; no draws clipped or removed"},
      {Family::NegativeBinomial, 800.0, "Poisson rate outside supported numerical range; no draws clipped or removed"},
      {Family::Gaussian, 1e308, "predictive value overflowed; no draws clipped or removed"},
      {Family::HurdleLogNormal, 800.0, "positive predictive mean overflowed; no draws clipped or removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // An occurrence intercept of 30 applies only to the hurdle case; the other families have no
    // second component.
    auto p = constant_posterior(c.family, {c.eta}, 0.0, 30.0, 1, 1);
    // For Gaussian, eta 1e308 plus noise scaled by 1e308 overflows to infinity.
    p.config.observation_sd = c.family == Family::Gaussian ? 1e308 : p.config.observation_sd;
    const auto f = p.forecast(20, nullptr, nullptr, 3);
    // Twenty steps are requested, but the first out-of-range cell fails the whole forecast rather
    // than being dropped.
    ASSERT_FALSE(f.has_value());
    expect_error(f.error(), Kind::NumericalFailure, c.message);
  }
}

// Chain 1 overflows its Poisson rate and chain 2 underflows its mean: the lowest failing chain's error is
// the one reported, on one worker or several.
TEST(DynamicGlmForecast, LowestFailingChainIsReported) {
  auto p = constant_posterior(Family::Poisson, {0.5}, 0.0, 0.0, 4, 3);
  // Population and group intercepts are set together so that each edited chain still passes the
  // same checks as before.
  for (auto& draw : p.chains[1]) draw.coefficients[0][0][0] = draw.population_coefficients[0][0] = 40.0;
  for (auto& draw : p.chains[2]) draw.coefficients[0][0][0] = draw.population_coefficients[0][0] = -800.0;
  for (const std::size_t workers : {1, 2, 4}) {
    // With 1, 2 or 4 workers the chains may finish in any order, yet chain 1's error wins over
    // chain 2's.
    const auto f = on_workers(workers, [&] { return p.forecast(2, nullptr, nullptr, 6); });
    ASSERT_FALSE(f.has_value());
    expect_error(f.error(), Kind::NumericalFailure,
                 "Poisson rate outside supported numerical range; no draws clipped or removed");
  }
  // With chain 1 made healthy, chain 2's underflow is the lowest failure left.
  p.chains[1] = p.chains[0];
  const auto only_two = p.forecast(2, nullptr, nullptr, 6);
  ASSERT_FALSE(only_two.has_value());
  expect_error(only_two.error(), Kind::NumericalFailure, "positive count mean underflowed; no draws clipped or removed");
}

TEST(DynamicGlmForecast, SameSeedSamePathsForEveryWorkerCount) {
  auto c = config(Family::NegativeBinomial);
  c.chains = 3;
  const auto p = random_posterior(c, 3, 4, 0);
  // Zero exposures in two groups take the path that skips the draw.
  const dg::Panel exposure = {{1, 2, 0}, {0.5, 0.5, 0.5}, {3, 0, 1}};
  const auto one = on_workers(1, [&] { return p.forecast(3, nullptr, &exposure, 10); });
  const auto three = on_workers(3, [&] { return p.forecast(3, nullptr, &exposure, 10); });
  ASSERT_TRUE(one.has_value() && three.has_value());
  // The full result matches, not just the observations.
  EXPECT_EQ(*one, *three);
  // Seed 11 gives a different stream and so different observations.
  EXPECT_NE(one->observation, p.forecast(3, nullptr, &exposure, 11)->observation);
}

TEST(DynamicGlmPriorPredictive, ShapesRefusalsAndStreams) {
  auto c = config(Family::Poisson);
  c.chains = 2;
  c.draws = 3;
  expect_invalid(dg::prior_predictive(c, 0, 5, nullptr, nullptr), "groups and steps must be positive");
  expect_invalid(dg::prior_predictive(c, 4, 0, nullptr, nullptr), "groups and steps must be positive");
  auto bad = c;
  bad.dispersion = 0.0;
  // The bad dispersion is reported even though zero groups would also be refused, so the
  // configuration is checked before the shape.
  expect_invalid(dg::prior_predictive(bad, 0, 5, nullptr, nullptr), "dispersion must be finite and positive");
  const dg::Panel exposure(4, std::vector<double>(5, 1.0));
  auto gaussian = c;
  gaussian.family = Family::Gaussian;
  expect_invalid(dg::prior_predictive(gaussian, 4, 5, nullptr, &exposure),
                 "exposure is supported only for count families");
  auto huge = c;
  huge.draws = 1'000'000;
  expect_invalid(dg::prior_predictive(huge, 4, 5, nullptr, nullptr),
                 "dynamic GLM would materialize 160000000 values, above the safety limit of 25 million" + kReduce);

  const auto f = dg::prior_predictive(c, 4, 5, nullptr, nullptr);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_EQ(f->mean.chains(), 2u);
  EXPECT_EQ(f->mean.draws(1), 3u);
  EXPECT_EQ(f->mean.groups(), 4u);
  EXPECT_EQ(f->mean.steps(), 5u);
  EXPECT_EQ(f->observation.values().size(), 2u * 3 * 4 * 5);
  EXPECT_TRUE(f->occurrence.empty());
  // Two calls with the same configuration give equal results, since the seed comes from the
  // configuration.
  EXPECT_EQ(*f, *dg::prior_predictive(c, 4, 5, nullptr, nullptr));

  // The prior draws: per chain n standard normals per draw from PRIRDGLM, decoded, states set to 0; then
  // forecast under PPFCDGLM with the same seed, which differs from the fit forecast's stream.
  const auto layout = dg::Layout::checked(4, 1, 1, 1);
  dg::DynamicGlmPosterior pseudo;
  pseudo.config = c;
  pseudo.groups = 4;
  pseudo.time_count = 1;
  // No likelihood was evaluated for prior draws, but each chain still needs its entry.
  pseudo.likelihood_evaluations = {0, 0};
  for (std::uint64_t chain = 0; chain < 2; ++chain) {
    // One stream per chain under the prior tag, reseeded for each chain; the draws of a chain
    // share it in order.
    rnd::ChaCha8 rng(rnd::chain_stream_seed(c.seed, rnd::kTagPrirDglm, chain));
    std::vector<dg::DynamicGlmDraw> draws;
    std::vector<double> z(layout->dimension());
    for (int d = 0; d < 3; ++d) {
      for (double& v : z) v = rnd::standard_normal(rng);
      auto draw = layout->decode(z, c);
      // Each group's single state entry is set to 0, so the paths start from zero.
      for (auto& path : draw.states[0]) path[0] = 0.0;
      draws.push_back(draw);
    }
    pseudo.chains.push_back(draws);
  }
  // The prior predictive equals a forecast of this pseudo-posterior under the prior-predictive tag
  // with the configuration's seed.
  EXPECT_EQ(*pseudo.forecast_in_domain(5, nullptr, nullptr, c.seed, rnd::kTagPpfcDglm), *f);
  // An ordinary forecast uses the fit forecast tag and so a different stream.
  EXPECT_NE(pseudo.forecast(5, nullptr, nullptr, c.seed)->observation, f->observation);
}

// One Gaussian group from the prior: at step s the mean is N(initial_mean, coefficient_sd^2 + group_sd^2 +
// (s + 1)(process_sd^2 + shared_process_sd^2)) and the observation adds observation_sd^2.
TEST(DynamicGlmPriorPredictive, GaussianMomentsMatchTheClosedForm) {
  auto c = config(Family::Gaussian);
  c.initial_mean = 2.0;
  c.coefficient_sd = 0.8;
  c.group_sd = 0.6;
  c.process_sd = 0.3;
  c.shared_process_sd = 0.4;
  c.observation_sd = 0.5;
  c.chains = 4;
  c.draws = 2000;
  c.seed = 123;
  const std::size_t steps = 6;
  const auto f = dg::prior_predictive(c, 1, steps, nullptr, nullptr);
  ASSERT_TRUE(f.has_value());
  // 4 chains x 2000 draws.
  const double n = 8000.0;
  for (std::size_t s = 0; s < steps; ++s) {
    // 0.8^2 + 0.6^2 + (s + 1)(0.3^2 + 0.4^2); for example, at s = 0 this is 1.0 + 0.25 = 1.25, and
    // the observation adds 0.5^2 to reach 1.5.
    const double base = 0.64 + 0.36 + static_cast<double>(s + 1) * (0.09 + 0.16);
    for (const auto* paths : {&f->mean, &f->observation}) {
      const double variance = base + (paths == &f->observation ? 0.25 : 0.0);
      double s1 = 0.0, s2 = 0.0;
      for (std::size_t chain = 0; chain < 4; ++chain) {
        for (std::size_t d = 0; d < 2000; ++d) s1 += paths->at(chain, d, 0, s);
      }
      const double mean = s1 / n;
      for (std::size_t chain = 0; chain < 4; ++chain) {
        for (std::size_t d = 0; d < 2000; ++d) s2 += std::pow(paths->at(chain, d, 0, s) - mean, 2);
      }
      EXPECT_NEAR(mean, 2.0, 4.0 * std::sqrt(variance / n)) << "step " << s;
      // The sample variance of normals has standard error variance * sqrt(2 / (n - 1)).
      EXPECT_NEAR(s2 / (n - 1), variance, 4.0 * variance * std::sqrt(2.0 / (n - 1))) << "step " << s;
    }
  }
}

TEST(DynamicGlmForecast, PanelSummaries) {
  // Two chains of one draw, two groups, two steps.
  dg::PanelPaths paths({1, 1}, 2, 2);
  // Values are laid out as chain, draw, group, step: chain 0 holds group 0 = (1, 2) and group 1 =
  // (10, 20), and chain 1 holds (3, 4) and (30, 40).
  const double values[] = {1, 2, 10, 20, 3, 4, 30, 40};
  std::copy(std::begin(values), std::end(values), paths.values().begin());
  // Each group and step is averaged over all draws: group 0, step 0 is (1 + 3) / 2 = 2.
  EXPECT_EQ(*paths.group_means(), (std::vector<double>{2, 3, 20, 30}));
  const double probabilities[] = {0.0, 0.5};
  const auto q = paths.group_quantiles(probabilities);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)[0], (std::vector<double>{1, 2, 10, 20}));
  // The 0.5 quantile of two values lies midway between them, as 2 between 1 and 3.
  EXPECT_EQ((*q)[1], (std::vector<double>{2, 3, 20, 30}));
  // The sums run over groups for each draw and step: chain 0, step 0 is 1 + 10 = 11.
  EXPECT_EQ(*paths.group_sums(), (std::vector<double>{11, 22, 33, 44}));
  paths.values()[3] = 1.7e308;
  paths.values()[1] = 1.7e308;
  // Indices 1 and 3 are chain 0's step 1 for both groups, and their sum of 3.4e308 overflows, so
  // no sums are returned.
  EXPECT_FALSE(paths.group_sums().has_value());
  const double bad[] = {1.5};
  // A probability above 1 is refused.
  ASSERT_FALSE(paths.group_quantiles(bad).has_value());
}

}  // namespace
