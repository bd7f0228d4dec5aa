#include "core/sampling/nuts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sampling/analytic_targets.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace nuts = zorvik_core::nuts;
namespace hmc = zorvik_core::hmc;
namespace mm = zorvik_core::mass_matrix;
namespace pg = zorvik_core::progress;
using zorvik_core::sampler::TargetLayout;
using zorvik_platform::random::ChaCha8;

namespace {

hmc::ChainSettings settings(std::uint64_t depth, std::uint64_t warmup, std::uint64_t draws, double step = 0.0,
                            mm::MetricKind metric = mm::MetricKind::Auto, double target_accept = 0.8) {
  hmc::ChainSettings s;
  s.step_size = step;
  s.target_accept = target_accept;
  s.steps = depth;
  s.warmup = warmup;
  s.draws = draws;
  s.metric = metric;
  return s;
}

std::vector<double> column(const hmc::ChainResult& r, std::size_t j) {
  std::vector<double> out;
  for (const auto& d : r.samples) out.push_back(d[j]);
  return out;
}

}  // namespace

TEST(NutsChain, DepthOneTreesReplayAsSingleLeapfrogMetropolisSteps) {
  // With max_tree_depth = 1 an iteration draws its momentum, one direction word, takes one leapfrog step and
  // keeps it when exp(min(−ΔH, 0)) > u. Warm-up 20 has no slow window and the step is given, so no search
  // draws momenta: the whole chain can be replayed from a copy of the generator.
  zorvik_test::NormalTarget target({1.0}, {2.0});
  const auto layout = TargetLayout::scalars(1);
  ChaCha8 rng(77);
  ChaCha8 replay = rng;
  const auto r = nuts::run_chain(target, layout, settings(1, 20, 200, 0.9), rng, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->transitions.size(), 220u);

  double x = 0.0;
  auto grad = [](double v) { return -(v - 1.0) / 4.0; };
  auto logp = [](double v) { return -0.5 * (v - 1.0) * (v - 1.0) / 4.0; };
  std::size_t moved = 0;
  for (std::size_t i = 0; i < 220; ++i) {
    const auto& t = r->transitions[i];
    EXPECT_EQ(t.tree_depth, 1u);
    EXPECT_EQ(t.num_leapfrog_steps, 1u);
    EXPECT_EQ(t.is_warmup, i < 20);
    const double p = zorvik_platform::random::standard_normal(replay);
    const double s = replay.next_u32() >= 0x80000000u ? t.step_size : -t.step_size;
    double p1 = p + s / 2 * grad(x);
    const double x1 = x + s * p1;
    p1 = p1 + s / 2 * grad(x1);
    const double dh = (0.5 * p1 * p1 - logp(x1)) - (0.5 * p * p - logp(x));
    const bool divergent = !(dh <= 1000.0);
    EXPECT_EQ(t.divergent, divergent) << i;
    // A divergent leaf ends the trajectory before progressive sampling takes its uniform.
    const bool move = !divergent && std::exp(std::min(-dh, 0.0)) > zorvik_platform::random::uniform01(replay);
    EXPECT_DOUBLE_EQ(t.accept_prob, divergent ? std::exp(-dh) : std::exp(std::min(-dh, 0.0))) << i;
    if (move) {
      x = x1;
      ++moved;
      EXPECT_NEAR(t.energy_error, dh, 1e-12) << i;
    } else {
      EXPECT_EQ(t.energy_error, 0.0) << i;  // the sample stayed the start point
    }
    if (i >= 20) {
      EXPECT_EQ(r->samples[i - 20][0], x) << i;
    }
  }
  EXPECT_GT(moved, 100u);
  EXPECT_LT(moved, 220u);
}

TEST(NutsChain, ModelWithoutParametersReachesTheDepthLimitWithExactRandomUse) {
  // dim = 0: every step has ΔH = 0 and no U-turn, so every trajectory has 2^D − 1 steps. Per doubling j the
  // chain takes a 32-bit direction word, then 2^j − 1 merge uniforms and one progressive-sampling uniform,
  // each a 64-bit output: the 32-bit words shift later 64-bit outputs.
  zorvik_test::FlatTarget target;
  const TargetLayout layout;  // dim 0, no parameters
  const std::uint64_t depth = 4, warmup = 30, draws = 12;
  ChaCha8 rng(5);
  ChaCha8 replay = rng;
  const auto r = nuts::run_chain(target, layout, settings(depth, warmup, draws, 0.5), rng, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value());
  for (const auto& t : r->transitions) {
    EXPECT_EQ(t.tree_depth, depth);
    EXPECT_EQ(t.num_leapfrog_steps, 15u);
    EXPECT_EQ(t.accept_prob, 1.0);
    EXPECT_EQ(t.energy_error, 0.0);
    EXPECT_FALSE(t.divergent);
  }
  EXPECT_EQ(r->samples.size(), draws);
  EXPECT_TRUE(r->samples[0].empty());
  for (std::uint64_t i = 0; i < warmup + draws; ++i)
    for (std::uint64_t j = 0; j < depth; ++j) {
      replay.next_u32();
      for (std::uint64_t k = 0; k < (1u << j); ++k) replay.next_u64();
    }
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

TEST(NutsTree, EnergyErrorOfExactlyOneThousandIsNotDivergent) {
  // A leaf from a point with zero momentum and gradient: ΔH = −L′ − H₀ exactly.
  struct Case {
    double outside;
    bool divergent;
    double accept;
    double log_weight;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {-1000.0, false, std::exp(-1000.0), -1000.0},
      {std::nextafter(-1000.0, -inf), true, std::exp(std::nextafter(-1000.0, -inf)), -inf},
      {-2.0, false, std::exp(-2.0), -2.0},
      {3.0, false, 1.0, 3.0},
      {-inf, true, 0.0, -inf},
      {std::numeric_limits<double>::quiet_NaN(), true, 0.0, -inf},
  };
  for (const Case& c : cases) {
    zorvik_test::SpikeTarget target(c.outside);
    auto metric = mm::MassMatrix::identity(std::vector<mm::BlockSpan>{{0, 1}}, 1);
    ChaCha8 rng(1);
    nuts::PointPool pool(1);
    std::vector<double> work(1);
    nuts::TreeContext ctx{target, metric, rng, pool, work, 1};
    // Off the origin with zero momentum and gradient the leaf stays where it is, at log density `outside`.
    nuts::PhasePoint* z = pool.take();
    z->position[0] = 1.0;
    z->momentum[0] = 0.0;
    z->gradient[0] = 0.0;
    z->log_density = 0.0;
    const double h0 = 0.0;
    const nuts::Subtree t = nuts::build_subtree(ctx, *z, 0, 0.5, h0);
    EXPECT_EQ(t.divergent, c.divergent) << c.outside;
    EXPECT_EQ(t.accept_sum, c.accept) << c.outside;
    EXPECT_EQ(t.log_weight, c.log_weight) << c.outside;
    EXPECT_EQ(t.leapfrogs, 1u);
    EXPECT_EQ(t.accept_count, 1u);
    EXPECT_FALSE(t.turned);
    EXPECT_EQ(t.minus, t.plus);
    EXPECT_EQ(t.plus, t.proposal);
  }
}

TEST(NutsChain, DivergentFirstStepsLeaveTheChainInPlace) {
  // Away from the origin the log density is −∞: every transition diverges on its first step.
  zorvik_test::SpikeTarget target;
  const auto layout = TargetLayout::scalars(2);
  pg::ProgressState progress(30, 1, 20, 10, 2);
  ChaCha8 rng(3);
  const auto r = nuts::run_chain(target, layout, settings(6, 10, 20, 0.1), rng, std::nullopt, &progress);
  ASSERT_TRUE(r.has_value());
  for (const auto& t : r->transitions) {
    EXPECT_EQ(t.tree_depth, 1u);
    EXPECT_EQ(t.num_leapfrog_steps, 1u);
    EXPECT_FALSE(t.accepted);
    EXPECT_TRUE(t.divergent);
    EXPECT_EQ(t.accept_prob, 0.0);
    EXPECT_EQ(t.energy_error, 0.0);
  }
  for (const auto& d : r->samples) EXPECT_EQ(std::vector<double>(d.begin(), d.end()), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r->divergences, 20u);  // warm-up divergences are not counted
  EXPECT_EQ(progress.divergences.load(), 20u);
  EXPECT_EQ(progress.done.load(), 30u);
  EXPECT_EQ(r->accept_rate, 0.0);
}

TEST(NutsChain, StartVectorChecksAndReproducibility) {
  zorvik_test::NormalTarget target = zorvik_test::NormalTarget::standard(3);
  const auto layout = TargetLayout::scalars(3);
  ChaCha8 rng(1);
  const std::vector<double> short_start = {1.0, 2.0};
  EXPECT_EQ(nuts::run_chain(target, layout, settings(5, 10, 10), rng, short_start, nullptr).error(),
            "init must be a finite unconstrained vector of length 3, got length 2");
  const std::vector<double> nan_start = {1.0, NAN, 2.0};
  EXPECT_EQ(nuts::run_chain(target, layout, settings(5, 10, 10), rng, nan_start, nullptr).error(),
            "init must contain only finite unconstrained values");

  const std::vector<double> start = {3.0, -3.0, 0.5};
  ChaCha8 a(99), b(99);
  const auto r1 = nuts::run_chain(target, layout, settings(8, 150, 50), a, start, nullptr);
  const auto r2 = nuts::run_chain(target, layout, settings(8, 150, 50), b, start, nullptr);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->samples, r2->samples);
  EXPECT_EQ(r1->transitions, r2->transitions);
  EXPECT_EQ(r1->accept_rate, r2->accept_rate);
}

TEST(NutsChain, RecoversMomentsAndTracksTheTargetAcceptance) {
  // Independent normals of different scales; a 4000-draw chain after 1000 warm-up iterations.
  zorvik_test::NormalTarget target({1.0, -2.0, 0.0, 5.0}, {0.1, 1.0, 3.0, 10.0});
  const std::vector<mm::BlockSpan> spans = {{0, 1}, {1, 3}};
  TargetLayout layout;
  layout.dim = 4;
  layout.spans = spans;
  for (double target_accept : {0.8, 0.95}) {
    ChaCha8 rng(2024);
    const auto r = nuts::run_chain(target, layout, settings(10, 1000, 4000, 0.0, mm::MetricKind::Auto, target_accept),
                                   rng, std::nullopt, nullptr);
    ASSERT_TRUE(r.has_value());
    // While dual averaging runs (the terminal fast phase, iterations 950-999) the acceptance statistic sits at
    // the target; the kept iterations use exp(x̄), the average log step, which is a little smaller than the
    // last iterates, so their acceptance lies at or somewhat above the target.
    double terminal = 0.0;
    for (std::size_t i = 950; i < 1000; ++i) terminal += r->transitions[i].accept_prob / 50.0;
    EXPECT_NEAR(terminal, target_accept, 0.06);
    EXPECT_GT(r->accept_rate, target_accept - 0.03);
    EXPECT_LT(r->accept_rate, target_accept + 0.13);
    for (std::size_t j = 0; j < 4; ++j) {
      const auto m = zorvik_test::moments(column(*r, j));
      EXPECT_NEAR(m.mean, target.mean[j], 4 * m.mcse_mean) << j;
      EXPECT_NEAR(m.sd, target.sd[j], 4 * m.mcse_sd) << j;
    }
    // Kept iterations use the final step size; accept_prob ≤ 1 and accepted = not divergent everywhere.
    for (std::size_t i = 1000; i < r->transitions.size(); ++i) EXPECT_EQ(r->transitions[i].step_size, r->step_size);
    double mean_alpha = 0.0;
    for (std::size_t i = 0; i < r->transitions.size(); ++i) {
      const auto& t = r->transitions[i];
      EXPECT_LE(t.accept_prob, 1.0);
      EXPECT_EQ(t.accepted, !t.divergent);
      if (i >= 1000) mean_alpha += t.accept_prob / 4000.0;
    }
    EXPECT_NEAR(mean_alpha, r->accept_rate, 1e-12);
  }
}

TEST(NutsChain, DenseMetricTamesAStronglyCorrelatedPair) {
  // ρ = 0.99 with scales 1 and 10: once a dense block is adopted the trajectories shorten sharply against
  // the diagonal metric, and the moments are recovered.
  auto target = zorvik_test::GaussianTarget::correlated_pair(1.0, 10.0, 0.99);
  const auto layout = TargetLayout::one_block(2);
  double mean_steps[2];
  int k = 0;
  for (auto metric : {mm::MetricKind::Auto, mm::MetricKind::Diag}) {
    ChaCha8 rng(7);
    const auto r = nuts::run_chain(target, layout, settings(10, 500, 2000, 0.0, metric), rng, std::nullopt, nullptr);
    ASSERT_TRUE(r.has_value());
    double steps = 0;
    for (std::size_t i = 500; i < r->transitions.size(); ++i) steps += r->transitions[i].num_leapfrog_steps;
    mean_steps[k++] = steps / 2000.0;
    const auto m0 = zorvik_test::moments(column(*r, 0));
    const auto m1 = zorvik_test::moments(column(*r, 1));
    EXPECT_NEAR(m0.mean, 0.0, 4 * m0.mcse_mean);
    EXPECT_NEAR(m1.mean, 0.0, 4 * m1.mcse_mean);
    EXPECT_NEAR(m0.sd, 1.0, 4 * m0.mcse_sd);
    EXPECT_NEAR(m1.sd, 10.0, 4 * m1.mcse_sd);
  }
  EXPECT_LT(mean_steps[0], 6.0);
  EXPECT_GT(mean_steps[1], 3 * mean_steps[0]);
}

TEST(NutsChain, FunnelRecordsDivergencesWithoutFailing) {
  zorvik_test::FunnelTarget target(5);
  const auto layout = TargetLayout::scalars(5);
  pg::ProgressState progress(1500, 1, 1000, 500, 1);
  ChaCha8 rng(12);
  const auto r = nuts::run_chain(target, layout, settings(10, 500, 1000), rng, std::nullopt, &progress);
  ASSERT_TRUE(r.has_value());
  std::uint64_t kept_divergent = 0;
  for (std::size_t i = 500; i < r->transitions.size(); ++i) kept_divergent += r->transitions[i].divergent;
  EXPECT_EQ(r->divergences, kept_divergent);
  EXPECT_EQ(progress.divergences.load(), kept_divergent);
  for (const auto& d : r->samples)
    for (double v : d) EXPECT_TRUE(std::isfinite(v));
}

TEST(NutsPool, PointsAreRecycled) {
  // After a chain every point is back in the pool and the pool holds only as many points as were ever alive.
  zorvik_test::NormalTarget target = zorvik_test::NormalTarget::standard(2);
  auto metric = mm::MassMatrix::identity(std::vector<mm::BlockSpan>{{0, 2}}, 2);
  ChaCha8 rng(4);
  nuts::PointPool pool(2);
  std::vector<double> work(2);
  nuts::TreeContext ctx{target, metric, rng, pool, work, 2};
  nuts::PhasePoint* z = pool.take();
  z->position[0] = 0.3;
  z->position[1] = -0.2;
  z->momentum[0] = 1.0;
  z->momentum[1] = 0.5;
  target.log_density_and_gradient({z->position, 2}, {z->gradient, 2});
  for (int round = 0; round < 20; ++round) {
    const nuts::Subtree t = nuts::build_subtree(ctx, *z, 5, round % 2 ? 0.05 : -0.05, 0.0);
    EXPECT_GE(t.leapfrogs, 1u);
    pool.give(t.minus);
    pool.give(t.plus);
    pool.give(t.proposal);
    EXPECT_EQ(pool.free_count(), pool.allocated() - 1);  // all but z are back
  }
  // At most three points per level of recursion and the leaf are ever alive at once.
  EXPECT_LE(pool.allocated(), 1u + 3u * 6u);
}

namespace {

// A plain value-semantics transcription of one NUTS transition over scalar blocks of an identity metric, used to
// replay a chain from a copy of its generator. It counts how often each branch of the tree building ran, so the
// test can show that the replay went through all of them.
struct ReferenceNuts {
  struct Point {
    std::vector<double> x, p, g;
    double lp = 0.0;
  };
  struct Tree {
    Point minus, plus, proposal;
    double log_weight = 0.0;
    std::uint64_t leapfrogs = 0;
    double accept_sum = 0.0;
    std::uint64_t accept_count = 0;
    bool turned = false, divergent = false;
  };
  zorvik_core::sampler::LogDensityTarget& target;
  ChaCha8& rng;
  std::uint64_t max_depth;
  std::uint64_t merges = 0, divergent_second_halves = 0, turned_subtrees = 0, trajectory_uturns = 0,
                divergent_trajectories = 0;

  static double kinetic(const std::vector<double>& p) {
    double k = 0.0;
    for (double v : p) k += 0.5 * (v * v) * 1.0;
    return k;
  }
  static bool uturn(const Point& minus, const Point& plus) {
    double a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < minus.x.size(); ++i) {
      const double d = plus.x[i] - minus.x[i];
      a += d * plus.p[i];
      b += d * minus.p[i];
    }
    return a < 0.0 || b < 0.0;
  }
  static double log_add(double a, double b) {
    const double m = std::max(a, b);
    if (m == -INFINITY) return -INFINITY;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
  }

  Tree build(const Point& z, std::uint64_t depth, double s, double h0) {
    if (depth == 0) {
      Point q = z;
      for (std::size_t i = 0; i < q.p.size(); ++i) q.p[i] = z.p[i] + s / 2.0 * z.g[i];
      for (std::size_t i = 0; i < q.x.size(); ++i) q.x[i] = z.x[i] + s * (q.p[i] * 1.0);
      q.lp = target.log_density_and_gradient(q.x, q.g);
      for (std::size_t i = 0; i < q.p.size(); ++i) q.p[i] += s / 2.0 * q.g[i];
      const double dh = (kinetic(q.p) - q.lp) - h0;
      Tree t{q, q, q, 0.0, 1, 0.0, 1, false, false};
      if (dh > 1000.0) {
        t.divergent = true;
        t.log_weight = -INFINITY;
        t.accept_sum = dh == INFINITY ? 0.0 : std::exp(-dh);
      } else if (!std::isfinite(dh)) {
        t.divergent = true;
        t.log_weight = -INFINITY;
      } else {
        t.log_weight = -dh;
        t.accept_sum = std::exp(std::min(-dh, 0.0));
      }
      return t;
    }
    Tree first = build(z, depth - 1, s, h0);
    if (first.divergent || first.turned) return first;
    Tree second = build(s > 0 ? first.plus : first.minus, depth - 1, s, h0);
    Tree t = first;
    t.leapfrogs += second.leapfrogs;
    t.accept_sum += second.accept_sum;
    t.accept_count += second.accept_count;
    if (second.divergent) {
      ++divergent_second_halves;
      t.divergent = true;
      t.turned = false;
      return t;
    }
    ++merges;
    const double w = log_add(first.log_weight, second.log_weight);
    const double q = second.log_weight > -INFINITY ? std::exp(second.log_weight - w) : 0.0;
    if (q > zorvik_platform::random::uniform01(rng)) t.proposal = second.proposal;
    if (s > 0) {
      t.plus = second.plus;
    } else {
      t.minus = second.minus;
    }
    t.turned = second.turned || uturn(t.minus, t.plus);
    t.log_weight = w;
    return t;
  }

  // One transition from (x, g, lp) at step eps; returns the record and moves the state.
  zorvik_core::hmc::TransitionStats step(Point& state, double eps, bool warm) {
    for (double& v : state.p) v = zorvik_platform::random::standard_normal(rng);
    const double h0 = kinetic(state.p) - state.lp;
    Point minus = state, plus = state, sample = state;
    std::uint64_t depth = 0, leapfrogs = 0, count = 0;
    double sum = 0.0, weight = 0.0;
    bool divergent = false;
    while (depth < max_depth) {
      const bool forward = rng.next_u32() >= 0x80000000u;
      Tree sub = build(forward ? plus : minus, depth, forward ? eps : -eps, h0);
      leapfrogs += sub.leapfrogs;
      sum += sub.accept_sum;
      count += sub.accept_count;
      ++depth;
      if (sub.divergent) {
        ++divergent_trajectories;
        divergent = true;
        break;
      }
      if (sub.turned) {
        ++turned_subtrees;
        break;
      }
      const double q = sub.log_weight == -INFINITY ? 0.0 : std::exp(std::min(sub.log_weight - weight, 0.0));
      if (q > zorvik_platform::random::uniform01(rng)) sample = sub.proposal;
      weight = log_add(weight, sub.log_weight);
      (forward ? plus : minus) = forward ? sub.plus : sub.minus;
      if (uturn(minus, plus)) {
        ++trajectory_uturns;
        break;
      }
    }
    const double alpha = count > 0 ? std::min(sum / static_cast<double>(count), 1.0) : 0.0;
    const double energy_error = (kinetic(sample.p) - sample.lp) - h0;
    state = sample;
    return {depth, alpha, energy_error, eps, leapfrogs, warm, !divergent, divergent};
  }
};

// Normal with scales 1 and 3 behind a wall at x₀ = 1.5, where the log density drops to −∞.
struct WalledNormal : zorvik_core::sampler::LogDensityTarget {
  zorvik_test::NormalTarget inner{{0.0, 0.0}, {1.0, 3.0}};
  double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
    const double lp = inner.log_density_and_gradient(x, g);
    return x[0] > 1.5 ? -INFINITY : lp;
  }
};

}  // namespace

TEST(NutsChain, ReplaysBitForBitFromAPlainTranscriptionOfTheTransition) {
  // Warm-up 1 has no slow window and a given step searches nothing, so after the momentum every random number
  // comes from the trees: direction words, merge uniforms (none after a divergent second half) and progressive
  // sampling uniforms (none after a divergent or turned subtree).
  WalledNormal target;
  const auto layout = TargetLayout::scalars(2);
  ChaCha8 rng(31);
  ChaCha8 replay_rng = rng;
  const std::uint64_t depth = 6, draws = 400;
  const auto r = nuts::run_chain(target, layout, settings(depth, 1, draws, 0.03), rng, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->transitions.size(), draws + 1);

  WalledNormal replay_target;
  ReferenceNuts ref{replay_target, replay_rng, depth};
  ReferenceNuts::Point state{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, 0.0};
  state.lp = replay_target.log_density_and_gradient(state.x, state.g);
  for (std::size_t i = 0; i < r->transitions.size(); ++i) {
    const auto expected = ref.step(state, r->transitions[i].step_size, i == 0);
    ASSERT_EQ(r->transitions[i], expected) << i;
    if (i > 0) {
      ASSERT_EQ(std::vector<double>(r->samples[i - 1].begin(), r->samples[i - 1].end()), state.x) << i;
    }
  }
  EXPECT_EQ(rng.next_u64(), replay_rng.next_u64());
  EXPECT_GT(ref.merges, 0u);
  EXPECT_GT(ref.divergent_second_halves, 0u);
  EXPECT_GT(ref.divergent_trajectories, 0u);
  EXPECT_GT(ref.turned_subtrees, 0u);
  EXPECT_GT(ref.trajectory_uturns, 0u);
}
