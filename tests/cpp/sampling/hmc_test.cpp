/*
 * Tests the fixed-length HMC chain runner on targets whose behaviour is known. The targets are a
 * flat density, a spike that makes every trajectory diverge, Gaussian targets for acceptance
 * counting and moment recovery, and a step-by-step replay of the leapfrog integrator and the
 * Metropolis test. Most tests copy the ChaCha8 generator before the run and replay the expected
 * draws on the copy. The final next_u64 comparison then proves the chain consumed exactly those
 * variates in that order.
 */
#include "core/sampling/hmc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sampling/analytic_targets.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace hmc = zorvik_core::hmc;
namespace mm = zorvik_core::mass_matrix;
namespace pg = zorvik_core::progress;
using zorvik_core::sampler::TargetLayout;
using zorvik_platform::random::ChaCha8;

namespace {

// The step defaults to 0.0 and the metric is always diagonal unless a test overrides it.
hmc::ChainSettings settings(std::uint64_t steps, std::uint64_t warmup, std::uint64_t draws, double step = 0.0) {
  hmc::ChainSettings s;
  s.step_size = step;
  s.target_accept = 0.8;
  s.steps = steps;
  s.warmup = warmup;
  s.draws = draws;
  s.metric = mm::MetricKind::Diag;
  return s;
}

}  // namespace

TEST(HmcChain, RecordsAndRandomUseOnAFlatTarget) {
  // ΔH = 0 everywhere: α = 1 and every proposal is accepted. Each iteration draws dim normals and one uniform;
  // a fixed step with warm-up 20 (no slow window) leaves nothing else to draw.
  zorvik_test::FlatTarget target;
  const auto layout = TargetLayout::scalars(3);
  ChaCha8 rng(31);
  // The copy made before the run is the generator the expected draws are replayed on.
  ChaCha8 replay = rng;
  const auto r = hmc::run_chain(target, layout, settings(7, 20, 30, 0.25), rng, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->transitions.size(), 50u);
  std::vector<double> x(3, 0.0);
  for (std::size_t i = 0; i < 50; ++i) {
    const auto& t = r->transitions[i];
    EXPECT_FALSE(t.tree_depth.has_value());
    EXPECT_EQ(t.num_leapfrog_steps, 7u);
    EXPECT_EQ(t.accept_prob, 1.0);
    EXPECT_TRUE(t.accepted);
    EXPECT_EQ(t.is_warmup, i < 20);
    // The gradient is zero, so the momentum never changes and each coordinate moves 7·ε·z per
    // iteration; the normals are drawn in coordinate order.
    for (double& v : x) v += 7 * t.step_size * zorvik_platform::random::standard_normal(replay);
    // One uniform is still drawn for the accept test even though α = 1.
    zorvik_platform::random::uniform01(replay);
    if (i >= 20) {
      // A relative tolerance is used because the chain sums seven steps of ε·p while the replay
      // multiplies once, so the rounding differs.
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(r->samples[i - 20][j], x[j], 1e-12 * std::max(1.0, std::abs(x[j])));
    }
  }
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
  EXPECT_EQ(r->accept_rate, 1.0);
}

TEST(HmcChain, DivergentTransitionsAreRejectedAndDrawNoUniform) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double outside;  // log density away from the origin
    double accept_prob;
  };
  // −∞: ΔH = +∞ gives α = 0; −2000: ΔH ≈ 2000 > 1000 gives α = exp(−ΔH), which underflows to 0.
  for (const Case c : {Case{-inf, 0.0}, Case{-2000.0, 0.0}}) {
    zorvik_test::SpikeTarget target(c.outside);
    const auto layout = TargetLayout::scalars(2);
    pg::ProgressState progress(15, 1, 10, 5, 3);
    ChaCha8 rng(8);
    ChaCha8 replay = rng;
    const auto r = hmc::run_chain(target, layout, settings(3, 5, 10, 0.5), rng, std::nullopt, &progress);
    ASSERT_TRUE(r.has_value());
    for (const auto& t : r->transitions) {
      EXPECT_TRUE(t.divergent);
      EXPECT_FALSE(t.accepted);
      EXPECT_EQ(t.accept_prob, c.accept_prob);
      EXPECT_EQ(t.num_leapfrog_steps, 3u);
    }
    // With every proposal rejected, every kept sample stays at the origin.
    for (const auto& d : r->samples) EXPECT_EQ(std::vector<double>(d.begin(), d.end()), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(r->divergences, 10u);  // warm-up divergences are recorded but not counted
    EXPECT_EQ(progress.divergences.load(), 10u);
    // done counts all 15 iterations, the 5 warm-up ones plus the 10 draws.
    EXPECT_EQ(progress.done.load(), 15u);
    EXPECT_EQ(r->accept_rate, 0.0);
    // The replay takes 15 iterations × 2 normals and no uniforms, since divergent transitions draw
    // none.
    for (int i = 0; i < 15 * 2; ++i) zorvik_platform::random::standard_normal(replay);
    EXPECT_EQ(rng.next_u64(), replay.next_u64());
  }
}

TEST(HmcChain, AcceptRateCountsAcceptedProposalsNotTheMeanStatistic) {
  zorvik_test::NormalTarget target({0.0, 3.0}, {1.0, 0.5});
  const auto layout = TargetLayout::scalars(2);
  ChaCha8 rng(19);
  // A low target acceptance so that many proposals are rejected.
  auto s = settings(5, 200, 400, 0.9);
  s.target_accept = 0.5;
  const auto r = hmc::run_chain(target, layout, s, rng, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value());
  std::uint64_t accepted = 0;
  double mean_alpha = 0.0;
  for (std::size_t i = 200; i < r->transitions.size(); ++i) {
    const auto& t = r->transitions[i];
    accepted += t.accepted;
    mean_alpha += t.accept_prob / 400.0;
    EXPECT_LE(t.accept_prob, 1.0);
    // A non-positive energy error gives α = exp(min(−ΔH, 0)) = 1, and −ΔH ≥ 0 exceeds ln u for any
    // u < 1.
    if (t.energy_error <= 0.0) {
      EXPECT_TRUE(t.accepted);  // α = 1 is always accepted
      EXPECT_EQ(t.accept_prob, 1.0);
    }
  }
  EXPECT_EQ(r->accept_rate, static_cast<double>(accepted) / 400.0);
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, 400u);
  // The accepted fraction and the mean α are different statistics, so once some proposals are
  // rejected they differ.
  EXPECT_NE(r->accept_rate, mean_alpha);
}

TEST(HmcChain, RecoversMomentsWithAdaptation) {
  zorvik_test::NormalTarget target({2.0, -1.0, 0.0}, {0.5, 1.0, 4.0});
  TargetLayout layout;
  layout.dim = 3;
  // The layout has a scalar block on coordinate 0 and a two-coordinate block on 1 and 2; the sds
  // 0.5, 1 and 4 differ, so the metric must adapt for the moments to come out right.
  layout.spans = {{0, 1}, {1, 2}};
  ChaCha8 rng(55);
  auto s = settings(10, 500, 3000);
  s.metric = mm::MetricKind::Auto;
  const auto r = hmc::run_chain(target, layout, s, rng, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value());
  for (std::size_t j = 0; j < 3; ++j) {
    std::vector<double> col;
    for (const auto& d : r->samples) col.push_back(d[j]);
    const auto m = zorvik_test::moments(col);
    EXPECT_NEAR(m.mean, target.mean[j], 4 * m.mcse_mean) << j;
    EXPECT_NEAR(m.sd, target.sd[j], 4 * m.mcse_sd) << j;
  }
  // After warm-up, every transition uses the final adapted step size.
  for (std::size_t i = 500; i < r->transitions.size(); ++i) EXPECT_EQ(r->transitions[i].step_size, r->step_size);
  EXPECT_GT(r->accept_rate, 0.6);
}

TEST(HmcChain, ReplaysTheMetropolisTestOnLogUniforms) {
  // One-coordinate normal (mean 1, sd 2) replayed from a copy of the generator: the momentum, L leapfrog steps
  // with full momentum steps between the half steps, and acceptance when −ΔH > ln u for the next uniform, which
  // a divergent transition does not draw. Warm-up 1 ends on a step near 3.6, where about a quarter are rejected.
  zorvik_test::NormalTarget target({1.0}, {2.0});
  zorvik_test::NormalTarget replay_target({1.0}, {2.0});
  const auto layout = TargetLayout::scalars(1);
  ChaCha8 rng(23);
  ChaCha8 replay = rng;
  const std::uint64_t steps = 4;
  const auto r = hmc::run_chain(target, layout, settings(steps, 1, 300, 0.25), rng, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value());
  std::vector<double> x = {0.0}, g(1), y(1), gy(1);
  // The replay starts at x = 0 with the gradient and log density evaluated there.
  double lx = replay_target.log_density_and_gradient(x, g);
  std::uint64_t rejected = 0;
  for (std::size_t i = 0; i < r->transitions.size(); ++i) {
    const auto& t = r->transitions[i];
    const double eps = t.step_size;
    const double p0 = zorvik_platform::random::standard_normal(replay);
    // A half momentum step from the current gradient; the factors of 1.0 stand for the unit
    // metric.
    double p = p0 + eps / 2.0 * g[0], ly = lx;
    y = x;
    gy = g;
    for (std::uint64_t k = 1; k <= steps; ++k) {
      y[0] += eps * (p * 1.0);
      ly = replay_target.log_density_and_gradient(y, gy);
      // Full momentum steps fall between position steps but are skipped on the last one, where the
      // closing half step below is taken instead.
      if (k < steps) p += eps * gy[0];
    }
    p += eps / 2.0 * gy[0];
    // ΔH = H(end) − H(start), with H = ½p² − log density.
    const double dh = (0.5 * (p * p) * 1.0 - ly) - (0.5 * (p0 * p0) * 1.0 - lx);
    ASSERT_EQ(t.energy_error, dh) << i;
    // The negated comparison also marks a NaN ΔH as divergent.
    const bool divergent = !(dh <= 1000.0);
    ASSERT_EQ(t.divergent, divergent) << i;
    ASSERT_EQ(t.accept_prob, std::isfinite(dh) ? std::exp(std::min(-dh, 0.0)) : 0.0) << i;
    // The && short-circuits, so a uniform is drawn only for non-divergent transitions.
    const bool accept = !divergent && -dh > std::log(zorvik_platform::random::uniform01(replay));
    ASSERT_EQ(t.accepted, accept) << i;
    if (accept) {
      x = y;
      g = gy;
      lx = ly;
    } else {
      ++rejected;
    }
    if (i > 0) {
      // With one warm-up iteration, transition i yields sample i − 1, which must equal the
      // replayed state after that transition.
      ASSERT_EQ(std::vector<double>(r->samples[i - 1].begin(), r->samples[i - 1].end()), x) << i;
    }
  }
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
  EXPECT_GT(rejected, 10u);
}
