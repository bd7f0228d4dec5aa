#include "core/sampling/step_size_adaptation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sampling/analytic_targets.hpp"
#include "platform/random/ziggurat.hpp"

namespace ad = zorvik_core::adaptation;
namespace mm = zorvik_core::mass_matrix;
using ad::WarmupWindow;
using zorvik_platform::random::ChaCha8;

TEST(WarmupWindows, ScheduleTable) {
  const struct {
    std::uint64_t w;
    std::vector<WarmupWindow> windows;
  } cases[] = {
      {0, {}},
      {1, {}},
      {30, {}},
      {34, {}},  // I = 5, E = 9: still too short
      {50, {{7, 25}}},
      {100, {{15, 40}, {40, 75}}},
      {200, {{30, 55}, {55, 175}}},
      {500, {{75, 100}, {100, 150}, {150, 250}, {250, 450}}},
      {1000, {{75, 100}, {100, 150}, {150, 250}, {250, 450}, {450, 950}}},
      {2000, {{75, 100}, {100, 150}, {150, 250}, {250, 450}, {450, 850}, {850, 1950}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::warmup_windows(c.w), c.windows) << "W = " << c.w;
  // Huge warm-ups neither overflow nor leave a gap.
  const auto big = ad::warmup_windows(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(big.front().start, 75u);
  for (std::size_t i = 1; i < big.size(); ++i) EXPECT_EQ(big[i].start, big[i - 1].end);
  EXPECT_EQ(big.back().end, std::numeric_limits<std::uint64_t>::max() - 50);
}

namespace {

const std::vector<mm::BlockSpan> two_scalars = {{0, 1}, {1, 1}};

}  // namespace

TEST(DualAveraging, AcceptanceAboveOneOrNaNCountsAsOne) {
  zorvik_test::NormalTarget target = zorvik_test::NormalTarget::standard(2);
  const std::vector<double> x = {0.1, 0.2};
  std::vector<double> work(2);
  double results[3];
  const double alphas[3] = {1.0, 1.2, std::numeric_limits<double>::quiet_NaN()};
  for (int k = 0; k < 3; ++k) {
    ad::WarmupAdapter adapter(two_scalars, 2, 1000, mm::MetricKind::Diag, 0.8, 0.5);
    auto metric = mm::MassMatrix::identity(two_scalars, 2);
    ChaCha8 rng(1);
    results[k] = adapter.after_transition(0, x, target, alphas[k], metric, rng, work);
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  // t = 1: η = 1/11, H̄ = (0.8 − 1)/11, log ε = ln 5 − 20·H̄.
  EXPECT_NEAR(results[0], std::exp(std::log(5.0) + 20.0 * 0.2 / 11.0), 1e-12);
}

TEST(DualAveraging, ShortWarmupOnlyAdaptsTheStepAndEndsOnTheAverage) {
  // W = 30 has no slow window: the metric stays the identity and iteration 29 returns exp(x̄).
  zorvik_test::NormalTarget target = zorvik_test::NormalTarget::standard(2);
  ad::WarmupAdapter adapter(two_scalars, 2, 30, mm::MetricKind::Auto, 0.8, 1.0);
  auto metric = mm::MassMatrix::identity(two_scalars, 2);
  ChaCha8 rng(5);
  std::vector<double> work(2), x = {0.3, -0.4};
  double last = 0.0;
  for (std::uint64_t a = 0; a < 30; ++a) {
    const double alpha = (a % 3 == 0) ? 0.4 : 0.95;
    last = adapter.after_transition(a, x, target, alpha, metric, rng, work);
    if (a < 29) {
      const double log_eps = adapter.mu() - std::sqrt(static_cast<double>(adapter.t())) / 0.05 * adapter.h_bar();
      EXPECT_DOUBLE_EQ(last, std::exp(log_eps));
    }
  }
  EXPECT_EQ(last, std::exp(adapter.x_bar()));
  EXPECT_EQ(adapter.t(), 30u);
  for (const auto& b : metric.blocks) EXPECT_EQ(b.values[0], 1.0);
}

TEST(WarmupAdapter, MetricChangesAtWindowEndsFollowedByAStepSearch) {
  // W = 500 with a target of standard deviations 3 and 0.5: the metric changes after iterations 99, 149, 249
  // and 449; each change restarts dual averaging (t = 0) from a freshly searched step.
  zorvik_test::NormalTarget target({0.0, 0.0}, {3.0, 0.5});
  ad::WarmupAdapter adapter(two_scalars, 2, 500, mm::MetricKind::Auto, 0.8, 0.3);
  auto metric = mm::MassMatrix::identity(two_scalars, 2);
  ChaCha8 rng(9);
  ChaCha8 draws(10);
  std::vector<double> work(2), x(2);
  std::vector<std::uint64_t> changes;
  for (std::uint64_t a = 0; a < 500; ++a) {
    x[0] = 3.0 * zorvik_platform::random::standard_normal(draws);
    x[1] = 0.5 * zorvik_platform::random::standard_normal(draws);
    const double before = metric.blocks[0].values[0];
    const double eps = adapter.after_transition(a, x, target, 0.8, metric, rng, work);
    EXPECT_TRUE(eps >= 1e-10 && eps <= 1000.0);
    if (metric.blocks[0].values[0] != before) {
      changes.push_back(a);
      EXPECT_EQ(adapter.t(), 0u);
      EXPECT_EQ(adapter.mu(), std::log(10.0 * eps));
      EXPECT_EQ(adapter.x_bar(), std::log(eps));
    }
  }
  EXPECT_EQ(changes, (std::vector<std::uint64_t>{99, 149, 249, 449}));
  EXPECT_EQ(adapter.window_index(), 4u);
  // The last window's estimate (200 draws) is close to the variances, shrunk by 200/205.
  EXPECT_NEAR(metric.blocks[0].values[0], 9.0 * 200 / 205, 1.5);
  EXPECT_NEAR(metric.blocks[1].values[0], 0.25 * 200 / 205, 0.05);
}

TEST(WarmupAdapter, ShortScheduleAndModelsWithoutParameters) {
  // W = 50 and 49 have one window, [7, 25) and [7, 24), each closing with 25 iterations left: estimated then.
  // A model without parameters has no block to estimate and keeps going on the step size alone.
  zorvik_test::NormalTarget target({0.0}, {2.0});
  const std::vector<mm::BlockSpan> one = {{0, 1}};
  struct Case {
    std::uint64_t warmup;
    std::vector<mm::BlockSpan> spans;
    std::int64_t change_at;
  };
  const Case cases[] = {{50, one, 24}, {49, one, 23}, {50, {}, -1}};
  for (const Case& c : cases) {
    const std::uint64_t dim = c.spans.size();
    ad::WarmupAdapter adapter(c.spans, dim, c.warmup, mm::MetricKind::Auto, 0.8, 0.5);
    auto metric = mm::MassMatrix::identity(c.spans, dim);
    ChaCha8 rng(2);
    std::vector<double> work(dim), x(dim);
    std::int64_t changed_at = -1;
    double last = 0.0;
    for (std::uint64_t a = 0; a < c.warmup; ++a) {
      if (dim > 0) x[0] = 2.0 * std::sin(static_cast<double>(a));
      const std::uint64_t t_before = adapter.t();
      last = adapter.after_transition(a, x, target, 0.7, metric, rng, work);
      if (adapter.t() == 0 && t_before > 0) changed_at = static_cast<std::int64_t>(a);
    }
    EXPECT_EQ(changed_at, c.change_at) << c.warmup;
    EXPECT_EQ(last, std::exp(adapter.x_bar()));
  }
}

TEST(StepSizeSearch, StartsInsideTheRangeAndHalvesOnAHopelessTarget) {
  // Every probe is −∞ away from the start point, so the search halves until the next step would leave
  // [1e-10, 1000]; the number of evaluations (one at the start, one per probe) shows where it started.
  const double two_m33 = std::ldexp(1.0, -33);
  const struct {
    double x0;
    double result;
    std::uint64_t probes;
  } cases[] = {
      {1.0, two_m33, 34},
      {0.0, two_m33, 34},
      {-3.0, two_m33, 34},
      {std::numeric_limits<double>::quiet_NaN(), two_m33, 34},
      {std::numeric_limits<double>::infinity(), two_m33, 34},
      {1e-12, 1e-10, 1},
      {5000.0, 1000.0 * std::ldexp(1.0, -43), 44},
  };
  for (const auto& c : cases) {
    zorvik_test::SpikeTarget target;
    auto metric = mm::MassMatrix::identity(two_scalars, 2);
    ad::StepSizeWorkspace ws(2);
    std::vector<double> work(2);
    ChaCha8 rng(3);
    const std::vector<double> x = {0.0, 0.0};
    EXPECT_EQ(ad::find_reasonable_step_size(target, x, metric, rng, c.x0, ws, work), c.result) << c.x0;
    EXPECT_EQ(target.evaluations, 1 + c.probes) << c.x0;
  }
  EXPECT_NEAR(two_m33, 1.164e-10, 1e-13);
}

TEST(StepSizeSearch, DoublingStopsBelowTheUpperBoundAndDrawsOneMomentumPerProbe) {
  // A flat target accepts every step: doubling from 1 reaches 1024, outside the range, so 512 is returned
  // after probes at 1, 2, …, 512 (ten momentum draws of dim normals each).
  zorvik_test::FlatTarget target;
  const std::vector<mm::BlockSpan> spans = {{0, 3}};
  auto metric = mm::MassMatrix::identity(spans, 3);
  ad::StepSizeWorkspace ws(3);
  std::vector<double> work(3), x = {0.5, 0.5, 0.5};
  ChaCha8 rng(4), replay(4);
  EXPECT_EQ(ad::find_reasonable_step_size(target, x, metric, rng, 1.0, ws, work), 512.0);
  for (int i = 0; i < 30; ++i) zorvik_platform::random::standard_normal(replay);
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

TEST(StepSizeSearch, ProbeRatioOfOneLeapfrogStep) {
  // Standard normal in 1-D from x = 1 with step ε: r = p − ε/2, x′ = 1 + ε·r, r′ = r − ε/2·x′.
  zorvik_test::NormalTarget target = zorvik_test::NormalTarget::standard(1);
  const std::vector<mm::BlockSpan> one = {{0, 1}};
  auto metric = mm::MassMatrix::identity(one, 1);
  ad::StepSizeWorkspace ws(1);
  std::vector<double> work(1);
  const std::vector<double> x = {1.0};
  ws.gradient[0] = -1.0;
  ChaCha8 rng(8), replay(8);
  const double eps = 0.7;
  const double ratio = ad::probe_log_ratio(target, x, metric, rng, -0.5, eps, ws, work);
  const double p = zorvik_platform::random::standard_normal(replay);
  const double r = p + eps / 2 * -1.0;
  const double x1 = 1.0 + eps * r;
  const double r1 = r + eps / 2 * -x1;
  EXPECT_DOUBLE_EQ(ratio, (-0.5 * x1 * x1 - 0.5 * r1 * r1) - (-0.5 - 0.5 * p * p));
  // A non-finite ratio reads as −∞.
  zorvik_test::SpikeTarget nan_target(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(ad::probe_log_ratio(nan_target, x, metric, rng, 0.0, eps, ws, work),
            -std::numeric_limits<double>::infinity());
}
