// State-path draws (forward filtering, backward sampling): the number and order of the normals consumed,
// reproducibility and workspace reuse, the empty series and the static model, and the draws' moments
// against the smoother within Monte Carlo error; transition simulation and multivariate normal draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <string>
#include <vector>

#include "core/forecast/conjugate.hpp"
#include "state_space/state_space_reference.hpp"

namespace {

// Allocations made by this process, to show that a reused workspace allocates nothing.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The replacement below pairs malloc with free; g++ cannot see that the two replaced operators match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ss_test;
using ss::LinearGaussianStateSpace;
using zorvik_platform::random::ChaCha8;
using zorvik_platform::random::standard_normal;

// Whether two generators are at the same point of their streams.
bool same_position(ChaCha8 a, ChaCha8 b) {
  for (int i = 0; i < 4; ++i) {
    if (a.next_u64() != b.next_u64()) return false;
  }
  return true;
}

TEST(StatePaths, ConsumesNPlusTwoNNormalsAndReproduces) {
  const auto model = trend_seasonal_model();
  const auto y = simulate_series(model, 25, 5, 6);
  ChaCha8 rng(41), again(41), counted(41);
  const auto path = model.sample_states_ffbs(y, rng);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(path->states, 26u);
  EXPECT_EQ(path->values.size(), 26u * 13);
  for (std::size_t i = 0; i < 13 + 2 * 13 * 25; ++i) standard_normal(counted);
  EXPECT_TRUE(same_position(rng, counted));
  // Same stream position, same path; a reused workspace gives the same path as a fresh one.
  ss::StatePathWorkspace work;
  ChaCha8 other(7);
  ASSERT_TRUE(model.sample_states_ffbs_into(simulate_series(model, 40, 9, 0), other, work).has_value());
  ASSERT_TRUE(model.sample_states_ffbs_into(y, again, work).has_value());
  EXPECT_EQ(work.path.values, path->values);
  EXPECT_EQ(work.path.states, 26u);
}

TEST(StatePaths, AReusedWorkspaceAllocatesNothing) {
  // A Gibbs chain draws a path every iteration, with new variances each time, on one workspace.
  for (auto model : {trend_seasonal_model(), ar2_model()}) {
    const auto y = simulate_series(model, 50, 6, 7);
    ss::StatePathWorkspace work;
    ChaCha8 rng(2);
    ASSERT_TRUE(model.sample_states_ffbs_into(y, rng, work).has_value());
    std::vector<double> variances(y.size(), 0.7);
    ASSERT_TRUE(model.set_observation_variances(variances).has_value());
    ASSERT_TRUE(model.sample_states_ffbs_into(y, rng, work).has_value());
    const std::uint64_t before = g_allocations.load();
    for (int iteration = 0; iteration < 3; ++iteration) {
      variances[iteration] = 0.5 + iteration;
      ASSERT_TRUE(model.set_observation_variances(variances).has_value());
      model.process_covariance[0] = 0.1 * (iteration + 1);
      ASSERT_TRUE(model.sample_states_ffbs_into(y, rng, work).has_value());
    }
    EXPECT_EQ(g_allocations.load(), before);
  }
}

TEST(StatePaths, EmptySeriesDrawsThePrior) {
  const auto model = ar2_model();
  ChaCha8 rng(3), copy(3);
  const auto path = model.sample_states_ffbs(std::vector<double>{}, rng);
  ASSERT_TRUE(path.has_value());
  ASSERT_EQ(path->states, 1u);
  const auto l0 = *zorvik_core::forecast_common::cholesky(model.initial_covariance, 2);
  const double z0 = standard_normal(copy), z1 = standard_normal(copy);
  EXPECT_DOUBLE_EQ(path->values[0], model.initial_mean[0] + l0[0] * z0);
  EXPECT_DOUBLE_EQ(path->values[1], model.initial_mean[1] + (l0[2] * z0 + l0[3] * z1));
  EXPECT_TRUE(same_position(rng, copy));
}

TEST(StatePaths, StaticModelGivesAConstantPath) {
  const auto model = *LinearGaussianStateSpace::create(2, ss::identity(2), {1.0, 1.0}, {0, 0, 0, 0}, {0.0, 0.0},
                                                       {1.0, 0.3, 0.3, 2.0}, 0.5);
  ChaCha8 rng(8), counted(8);
  const std::vector<double> y = {0.3, kNaN, 1.2, 0.8};
  const auto path = model.sample_states_ffbs(y, rng);
  ASSERT_TRUE(path.has_value());
  for (std::size_t s = 0; s < path->states; ++s) {
    EXPECT_TRUE(std::ranges::equal(path->state(s), path->state(y.size()))) << s;
  }
  for (int i = 0; i < 2 + 2 * 2 * 4; ++i) standard_normal(counted);  // the backward normals are still drawn
  EXPECT_TRUE(same_position(rng, counted));
}

// The backward draw sums each row of B only over the columns that can be nonzero, and all n rows of a sum
// side by side; the path must be the plain statement's bit for bit: x(N) from the last filtered root, then
// m + J (x(s) - a(s)) plus the full 2n-column product with fresh normals. The cases cover +0 columns of B
// (a rank-deficient Q), all-zero rows of B (a static model, where every row sum is a signed zero) and a
// state whose draws are signed zeros, where the sign of an all-zero sum shows.
TEST(StatePaths, BackwardDrawIsThePlainSumBitForBit) {
  struct Case {
    const char* name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
  };
  const auto seasonal = trend_seasonal_model();
  const auto ar2 = ar2_model();
  const auto fixed = *LinearGaussianStateSpace::create(2, ss::identity(2), {1.0, 0.0}, {0, 0, 0, 0}, {-0.0, 0.0},
                                                       {1.0, 0.3, 0.3, 2.0}, 0.5);
  // The second state is exactly zero after the first step: its means, gains and roots are signed zeros.
  const auto pinned = *LinearGaussianStateSpace::create(2, {0.9, 0.0, 0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0, 0.0, 0.0},
                                                        {0.0, -0.0}, {1.0, 0.0, 0.0, 1.0}, 0.5);
  const std::vector<Case> cases = {
      {"trend + seasonal", seasonal, simulate_series(seasonal, 40, 7, 5)},
      {"a state pinned at zero", pinned, simulate_series(pinned, 200, 11, 9)},
      {"ar2", ar2, simulate_series(ar2, 30, 3, 2)},
      {"static", fixed, {0.3, kNaN, 1.2, 0.8}},
      {"static, nothing observed", fixed, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.model.dimension;
    const std::size_t steps = c.y.size();
    const auto pass = c.model.square_root_pass(c.y, ss::PassMode::Sample);
    ASSERT_TRUE(pass.has_value());
    ChaCha8 plain_rng(77), rng(77);
    std::vector<double> expected((steps + 1) * n);
    auto last = ss::sample_from_factor(std::span<const double>(pass->means).subspan(steps * n, n), pass->final_root,
                                       n, n, plain_rng);
    ASSERT_TRUE(last.has_value());
    std::copy(last->begin(), last->end(), expected.begin() + steps * n);
    for (std::size_t s = steps; s >= 1; --s) {
      const auto cond = pass->backward(s - 1);
      std::vector<double> mu(n);
      for (std::size_t i = 0; i < n; ++i) {
        double acc = -0.0;
        for (std::size_t j = 0; j < n; ++j) {
          acc += cond.gain[i * n + j] * (expected[s * n + j] - pass->predicted_means[(s - 1) * n + j]);
        }
        mu[i] = pass->means[(s - 1) * n + i] + acc;
      }
      auto x = ss::sample_from_factor(mu, cond.root, n, 2 * n, plain_rng);
      ASSERT_TRUE(x.has_value());
      std::copy(x->begin(), x->end(), expected.begin() + (s - 1) * n);
    }
    const auto path = c.model.sample_states_ffbs(c.y, rng);
    ASSERT_TRUE(path.has_value());
    ASSERT_EQ(path->values.size(), expected.size());
    for (std::size_t e = 0; e < expected.size(); ++e) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(path->values[e]), std::bit_cast<std::uint64_t>(expected[e])) << e;
    }
    EXPECT_TRUE(same_position(rng, plain_rng));
  }
}

TEST(StatePaths, ZeroTailDrawKeepsTheSignOfAnAllZeroSum) {
  // Rows whose active entries are all signed zeros, over signed-zero means: the draw's zero must carry the
  // sign of the full sum (the +0 tail included), row by row and draw by draw.
  const std::size_t n = 8, k = 6, active = 3;
  std::vector<double> root(n * k, 0.0);
  std::vector<double> mean(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < active; ++j) root[i * k + j] = (i >> j) & 1 ? -0.0 : 0.0;
    mean[i] = i % 2 == 0 ? -0.0 : 0.0;
  }
  root[(n - 1) * k] = 0.25;  // one row with a nonzero sum
  ChaCha8 rng(3), plain_rng(3);
  std::vector<double> normals(k), acc(n), out(n), plain_normals(k), plain(n);
  int negative_zeros = 0;
  for (int draw = 0; draw < 40; ++draw) {
    ASSERT_TRUE(ss::detail::sample_from_zero_tail_root(mean, root.data(), n, k, active, rng, normals.data(),
                                                       acc.data(), out.data()));
    ASSERT_TRUE(ss::sample_from_factor_into(mean, root, n, k, plain_rng, plain_normals, plain));
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(plain[i])) << draw << " " << i;
      negative_zeros += plain[i] == 0.0 && std::signbit(plain[i]) ? 1 : 0;
    }
  }
  EXPECT_GT(negative_zeros, 0);  // the signs do vary
  EXPECT_TRUE(same_position(rng, plain_rng));
}

TEST(StatePaths, DrawsHaveTheSmoothedMomentsWithinMonteCarloError) {
  struct Case {
    const char* name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
  };
  auto trend = *LinearGaussianStateSpace::local_linear_trend(0.3, 0.05, 1.0, 2.0, 0.1, 5.0, 1.0);
  std::vector<Case> cases = {{"local linear trend", trend, simulate_series(trend, 30, 21, 4)},
                             {"AR(2) companion", ar2_model(), simulate_series(ar2_model(), 30, 22, 5)}};
  const int draws = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.model.dimension, len = c.y.size();
    const auto sm = *c.model.smooth(c.y);
    std::vector<double> sum(len * n, 0.0), cross(len * n * n, 0.0);
    ss::StatePathWorkspace work;
    ChaCha8 rng(1234);
    for (int d = 0; d < draws; ++d) {
      ASSERT_TRUE(c.model.sample_states_ffbs_into(c.y, rng, work).has_value());
      for (std::size_t t = 0; t < len; ++t) {
        const auto x = work.path.state(t + 1);  // the state observed by y(t)
        const auto mu = sm.smoothed_mean(t);
        for (std::size_t i = 0; i < n; ++i) {
          sum[t * n + i] += x[i];
          for (std::size_t j = 0; j < n; ++j) cross[(t * n + i) * n + j] += (x[i] - mu[i]) * (x[j] - mu[j]);
        }
      }
    }
    for (std::size_t t = 0; t < len; ++t) {
      const auto mu = sm.smoothed_mean(t);
      const auto p = sm.smoothed_covariance(t);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(sum[t * n + i] / draws, mu[i], 4.5 * std::sqrt(p[i * n + i] / draws)) << "mean t=" << t;
        for (std::size_t j = 0; j < n; ++j) {
          const double pij = p[i * n + j];
          const double mcse = std::sqrt((p[i * n + i] * p[j * n + j] + pij * pij) / draws);
          EXPECT_NEAR(cross[(t * n + i) * n + j] / draws, pij, 4.5 * mcse) << "cov t=" << t << " (" << i << ", " << j << ")";
        }
      }
    }
  }
}

TEST(StatePaths, FailuresAreReturned) {
  const auto model = local_level_model();
  ChaCha8 rng(1);
  EXPECT_EQ(model.sample_states_ffbs(std::vector<double>{1.0, kInf}, rng).error().to_string(),
            "non-finite value: observations may contain finite values or NaN for missing values, but not infinity");
  // A root that overflows the draw.
  const auto r = ss::sample_from_factor(std::vector<double>{1.0}, std::vector<double>{kInf}, 1, 1, rng);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "numerical failure: FFBS produced a non-finite state draw");
}

TEST(TransitionSimulation, DiagonalAndPivotedProcessCovariance) {
  // Q = diag(1, 0): coordinate 1 is exactly T x there, and two normals are drawn all the same.
  const auto diag = *LinearGaussianStateSpace::create(2, {0.5, 0.1, 0.2, 0.9}, {1, 0}, {1, 0, 0, 0}, {0, 0},
                                                      {1, 0, 0, 1}, 1.0);
  ChaCha8 rng(5), copy(5);
  const std::vector<double> x = {1.0, 2.0};
  const auto next = diag.simulate_transition(x, rng);
  ASSERT_TRUE(next.has_value());
  const double z0 = standard_normal(copy);
  standard_normal(copy);
  EXPECT_EQ((*next)[0], (0.5 * 1.0 + 0.1 * 2.0) + z0 * 1.0);
  EXPECT_EQ((*next)[1], 0.2 * 1.0 + 0.9 * 2.0);
  EXPECT_TRUE(same_position(rng, copy));

  // A wrong length or a non-finite state fails before any draw.
  ChaCha8 untouched(5), reference(5);
  EXPECT_EQ(diag.simulate_transition(std::vector<double>{1.0}, untouched).error().to_string(),
            "invalid dimension: state has 1 entries; expected 2");
  EXPECT_EQ(diag.simulate_transition(std::vector<double>{1.0, kNaN}, untouched).error().to_string(),
            "non-finite value: state must contain only finite values");
  EXPECT_TRUE(same_position(untouched, reference));

  // Rank-one Q = [[1, 1], [1, 1]]: both coordinates move by the same amount.
  const auto rank_one = *LinearGaussianStateSpace::create(2, ss::identity(2), {1, 0}, {1, 1, 1, 1}, {0, 0},
                                                          {1, 0, 0, 1}, 1.0);
  EXPECT_FALSE(rank_one.process_diagonal);
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    ChaCha8 g(seed);
    const auto moved = *rank_one.simulate_transition(x, g);
    EXPECT_DOUBLE_EQ(moved[0] - x[0], moved[1] - x[1]);
  }
  // Overflow on the diagonal path is a non-finite state.
  const auto huge = *LinearGaussianStateSpace::create(1, {1e308}, {1}, {1}, {0}, {1}, 1.0);
  ChaCha8 g(1);
  EXPECT_EQ(huge.simulate_transition(std::vector<double>{10.0}, g).error().to_string(),
            "non-finite value: simulated state must contain only finite values");
}

TEST(TransitionSimulation, MultivariateNormalDraws) {
  ChaCha8 rng(9), copy(9);
  const std::vector<double> mu = {1.0, -1.0};
  const std::vector<double> cov = {4.0, 2.0, 2.0, 3.0};
  const auto x = ss::sample_multivariate_normal("initial covariance", mu, cov, 2, rng);
  ASSERT_TRUE(x.has_value());
  // Factor of the correlation matrix scaled back: L = [[2, 0], [1, sqrt(2)]] up to rounding.
  const double z0 = standard_normal(copy), z1 = standard_normal(copy);
  EXPECT_NEAR((*x)[0], 1.0 + 2.0 * z0, 1e-14);
  EXPECT_NEAR((*x)[1], -1.0 + z0 + std::sqrt(2.0) * z1, 1e-14);
  EXPECT_EQ(ss::sample_multivariate_normal("process covariance", mu, std::vector<double>{1, 2, 2, 1}, 2, rng)
                .error()
                .to_string(),
            "numerical failure: process covariance is not positive semidefinite");
  // The mean is the caller's: a non-finite one yields a non-finite draw, which is refused.
  EXPECT_EQ(ss::sample_multivariate_normal("initial covariance", std::vector<double>{kNaN}, std::vector<double>{1.0},
                                           1, rng)
                .error()
                .to_string(),
            "numerical failure: a draw from the initial covariance produced a non-finite state");
}

}  // namespace
