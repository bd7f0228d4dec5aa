// Square-root filter and smoother: agreement with a covariance-form filter and RTS smoother on three models
// with missing values, the hand-computed one-step case, missing-only and empty series, the static pass, the
// row orthogonalisation (its order rules and the vectorised kernel against the plain statement), failures,
// and an ill-conditioned model where the covariance form breaks down and the square-root form does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "core/state_space/matrix_kernels.hpp"
#include "core/state_space/pass_engine.hpp"
#include "platform/random/uniform.hpp"
#include "state_space/state_space_reference.hpp"

namespace {

using namespace ss_test;
using ss::LinearGaussianStateSpace;

// |got - want| within rel * scale, the scale of a covariance entry being sqrt(P_ii P_jj) of the reference.
void expect_block_near(std::span<const double> got, const Mat& want, std::size_t n, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), n * n) << what;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double scale = std::sqrt(std::fabs(want[i * n + i] * want[j * n + j])) + 1e-300;
      EXPECT_NEAR(got[i * n + j], want[i * n + j], rel * scale) << what << " (" << i << ", " << j << ")";
    }
  }
}

void expect_mean_near(std::span<const double> got, const std::vector<double>& want, const Mat& cov, double rel,
                      const std::string& what) {
  const std::size_t n = want.size();
  ASSERT_EQ(got.size(), n) << what;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(got[i], want[i], rel * (std::fabs(want[i]) + std::sqrt(cov[i * n + i]))) << what << " [" << i << "]";
  }
}

struct NamedModel {
  const char* name;
  LinearGaussianStateSpace model;
  std::vector<double> y;
};

std::vector<NamedModel> reference_cases() {
  std::vector<NamedModel> cases;
  auto ll = local_level_model();
  cases.push_back({"local level", ll, simulate_series(ll, 80, 11, 7)});
  auto ts = trend_seasonal_model();
  cases.push_back({"trend + seasonal(12)", ts, simulate_series(ts, 120, 12, 9)});
  auto ar = ar2_model();
  cases.push_back({"AR(2) companion", ar, simulate_series(ar, 90, 13, 5)});
  // Time-varying rows through static regression on a local linear trend.
  auto trend = *LinearGaussianStateSpace::local_linear_trend(0.1, 0.01, 0.5, 1.0, 0.0, 4.0, 1.0);
  ss::ObservationRows exog;
  for (int t = 0; t < 70; ++t) exog.push_back({std::sin(0.3 * t), t % 3 == 0 ? 1.0 : 0.0});
  auto reg = *trend.with_static_regression(exog, std::vector<double>{0.0, 1.0},
                                           std::vector<double>{2.0, 0.3, 0.3, 1.0});
  cases.push_back({"static regression", reg, simulate_series(reg, 70, 14, 6)});
  return cases;
}

TEST(SquareRootKalman, MatchesCovarianceFormFilterAndSmoother) {
  for (const auto& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.model.dimension;
    const Reference ref = reference_smoother(c.model, c.y);
    const auto sm = c.model.smooth(c.y);
    ASSERT_TRUE(sm.has_value()) << sm.error().to_string();
    const auto fl = c.model.filter(c.y);
    ASSERT_TRUE(fl.has_value());
    ASSERT_EQ(sm->length(), c.y.size());
    EXPECT_NEAR(sm->log_likelihood(), ref.log_likelihood, 1e-9 * std::fabs(ref.log_likelihood));
    // The filter alone runs the same pass.
    EXPECT_EQ(fl->log_likelihood, sm->log_likelihood());
    EXPECT_EQ(fl->filtered_means, sm->filter.filtered_means);
    EXPECT_EQ(fl->filtered_covariances, sm->filter.filtered_covariances);
    for (std::size_t t = 0; t < c.y.size(); ++t) {
      const std::string at = " at t=" + std::to_string(t);
      const auto& f = sm->filter;
      expect_mean_near(f.predicted_mean(t), ref.predicted_means[t], ref.predicted_covs[t], 1e-9, "predicted mean" + at);
      expect_block_near(f.predicted_covariance(t), ref.predicted_covs[t], n, 1e-9, "predicted cov" + at);
      expect_mean_near(f.filtered_mean(t), ref.filtered_means[t], ref.filtered_covs[t], 1e-9, "filtered mean" + at);
      expect_block_near(f.filtered_covariance(t), ref.filtered_covs[t], n, 1e-9, "filtered cov" + at);
      expect_mean_near(sm->smoothed_mean(t), ref.smoothed_means[t], ref.smoothed_covs[t], 1e-9, "smoothed mean" + at);
      expect_block_near(sm->smoothed_covariance(t), ref.smoothed_covs[t], n, 1e-9, "smoothed cov" + at);
    }
    // Missing values skip the update.
    for (std::size_t t = 0; t < c.y.size(); ++t) {
      if (std::isnan(c.y[t])) {
        EXPECT_TRUE(std::ranges::equal(sm->filter.filtered_mean(t), sm->filter.predicted_mean(t)));
      }
    }
  }
}

TEST(SquareRootKalman, OneObservationByHand) {
  const auto model = *LinearGaussianStateSpace::local_level(1.0, 1.0, 0.0, 1.0);
  const auto r = model.smooth(std::vector<double>{0.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->filter.predicted_means, std::vector<double>{0.0});
  EXPECT_DOUBLE_EQ(r->filter.predicted_covariances[0], 2.0);
  EXPECT_EQ(r->filter.filtered_means[0], 0.0);
  EXPECT_DOUBLE_EQ(r->filter.filtered_covariances[0], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(r->log_likelihood(), -0.5 * (std::log(3.0) + std::log(2.0 * std::numbers::pi)));
  EXPECT_EQ(r->smoothed_means, r->filter.filtered_means);
  EXPECT_EQ(r->smoothed_covariances, r->filter.filtered_covariances);
}

std::string explosive_update_message() {
  auto explosive = *LinearGaussianStateSpace::create(1, {1e200}, {1.0}, {1.0}, {1e200}, {1.0}, 1.0);
  return explosive.filter(std::vector<double>{1.0}).error().message;
}

TEST(SquareRootKalman, MissingOnlyAndEmptySeries) {
  const auto model = ar2_model();
  const std::vector<double> missing(4, kNaN);
  const auto r = model.smooth(missing);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->log_likelihood(), 0.0);
  std::vector<double> m = model.initial_mean;
  for (std::size_t t = 0; t < missing.size(); ++t) {
    m = ss::mat_vec(model.transition, m, 2);  // T^(t+1) a0
    EXPECT_TRUE(std::ranges::equal(r->filter.predicted_mean(t), m));
    EXPECT_TRUE(std::ranges::equal(r->filter.filtered_mean(t), m));
  }
  const auto empty = model.smooth(std::vector<double>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->length(), 0u);
  EXPECT_EQ(empty->log_likelihood(), 0.0);
  EXPECT_TRUE(empty->filter.filtered_means.empty());
  EXPECT_TRUE(empty->smoothed_covariances.empty());
  const auto pass = model.square_root_pass(std::vector<double>{}, ss::PassMode::Smooth);
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->means, model.initial_mean);
  const auto p0 = ss::root_covariance(pass->final_root, 2, 2);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(p0[i], model.initial_covariance[i], 1e-15);
  // An observed value with an overflowing prediction fails in the update instead.
  EXPECT_EQ(explosive_update_message(), "square-root Kalman recursion failed");
}

TEST(SquareRootKalman, StaticTransitionSmoothsToTheLastFilteredMean) {
  // T = I, Q = 0: the state never moves, so every smoothed mean is the last filtered one.
  auto model = *LinearGaussianStateSpace::create(2, ss::identity(2), {1.0, 0.5}, {0, 0, 0, 0}, {0.0, 1.0},
                                                 {4.0, 1.0, 1.0, 3.0}, 0.7);
  const std::vector<double> y = {1.0, 2.5, kNaN, 0.4, 1.1};
  const auto pass = model.square_root_pass(y, ss::PassMode::Smooth);
  ASSERT_TRUE(pass.has_value());
  for (std::size_t t = 0; t < y.size(); ++t) {
    const auto b = pass->backward(t);
    EXPECT_TRUE(std::ranges::equal(b.gain, ss::identity(2)));
    EXPECT_TRUE(std::ranges::all_of(b.root, [](double v) { return v == 0.0; }));
  }
  const auto sm = model.smooth(y);
  ASSERT_TRUE(sm.has_value());
  const auto last = sm->filter.filtered_mean(y.size() - 1);
  for (std::size_t t = 0; t < y.size(); ++t) {
    EXPECT_TRUE(std::ranges::equal(sm->smoothed_mean(t), last)) << t;
  }
}

TEST(SquareRootKalman, ModesShareTheForwardPass) {
  const auto model = trend_seasonal_model();
  const auto y = simulate_series(model, 40, 3, 4);
  const auto filter = *model.square_root_pass(y, ss::PassMode::Filter);
  const auto smooth = *model.square_root_pass(y, ss::PassMode::Smooth);
  const auto sample = *model.square_root_pass(y, ss::PassMode::Sample);
  EXPECT_TRUE(filter.backward_gains.empty());
  EXPECT_TRUE(sample.predicted_covariances.empty());
  EXPECT_TRUE(sample.filtered_covariances.empty());
  EXPECT_EQ(smooth.backward_gains.size(), 40u * 13 * 13);
  EXPECT_EQ(smooth.backward_roots.size(), 40u * 13 * 26);
  for (const auto* p : {&smooth, &sample}) {
    EXPECT_EQ(p->means, filter.means);
    EXPECT_EQ(p->predicted_means, filter.predicted_means);
    EXPECT_EQ(p->final_root, filter.final_root);
    EXPECT_EQ(p->log_likelihood, filter.log_likelihood);
  }
  EXPECT_EQ(sample.backward_gains, smooth.backward_gains);
  EXPECT_EQ(sample.backward_roots, smooth.backward_roots);
}

TEST(SquareRootKalman, FailuresAreNumericalErrorsNeverResults) {
  auto model = local_level_model();
  // A model whose P0 lost positive definiteness through its public fields fails, even on an empty series.
  auto broken = model;
  broken.initial_covariance = {-1.0};
  for (const auto& y : {std::vector<double>{}, std::vector<double>{1.0}}) {
    const auto r = broken.filter(y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "numerical failure: square-root Kalman recursion failed");
  }
  // Public lists changed out of shape are refused, never read out of bounds, also by the unvalidated pass.
  auto reshaped = model;
  reshaped.transition = {1.0, 0.0};
  EXPECT_EQ(reshaped.filter(std::vector<double>{1.0}).error().to_string(),
            "numerical failure: square-root Kalman recursion failed");
  const auto rows = *model.with_observation_rows({{1.0}});
  EXPECT_EQ(rows.square_root_pass(std::vector<double>{1.0, 2.0}, ss::PassMode::Filter).error().to_string(),
            "invalid dimension: observation row count has 1 entries; expected 2");
  zorvik_platform::random::ChaCha8 g(3);
  EXPECT_FALSE(reshaped.simulate_transition(std::vector<double>{1.0}, g).has_value());
  // Values so large that the predicted mean overflows.
  auto explosive = *LinearGaussianStateSpace::create(1, {1e200}, {1.0}, {1.0}, {1e200}, {1.0}, 1.0);
  const auto r = explosive.smooth(std::vector<double>{kNaN, 2.0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ss::StateSpaceError::Kind::NumericalFailure);
  EXPECT_EQ(r.error().message, "filtered state mean at index 0 contains a non-finite value");
  // A transition so small that the backward gain overflows: filtering is fine, but smoothing and the state
  // sampler, which need the backward conditionals, fail at the lowest such time.
  const auto vanishing = *LinearGaussianStateSpace::create(1, {1e-310}, {1.0}, {0.0}, {0.0}, {1.0}, 1.0);
  const std::vector<double> two = {1.0, 2.0};
  EXPECT_TRUE(vanishing.filter(two).has_value());
  const std::string conditional = "numerical failure: backward conditional at index 0 contains a non-finite value";
  EXPECT_EQ(vanishing.smooth(two).error().to_string(), conditional);
  EXPECT_EQ(vanishing.square_root_pass(two, ss::PassMode::Smooth).error().to_string(), conditional);
  zorvik_platform::random::ChaCha8 rng(1);
  EXPECT_EQ(vanishing.sample_states_ffbs(two, rng).error().to_string(), conditional);
  // Infinite observations are refused before any arithmetic; NaN is missing.
  const auto inf = model.smooth(std::vector<double>{1.0, -kInf});
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().to_string(),
            "non-finite value: observations may contain finite values or NaN for missing values, but not infinity");
}

TEST(SquareRootKalman, PerTimeBlocksAreRefusedBeyondTheValueLimit) {
  // 13 states: 169 values per time, so 150,000 times need 25,350,000 > 25,000,000 values per block.
  const auto model = trend_seasonal_model();
  const std::vector<double> y(150'000, kNaN);
  for (const ss::StateSpaceError& e : {model.filter(y).error(), model.smooth(y).error()}) {
    EXPECT_EQ(e.kind, ss::StateSpaceError::Kind::InvalidParameter);
    EXPECT_TRUE(e.message.starts_with(
        "state-space per-time covariances would materialize 25350000 values, above the safety limit of 25 million"))
        << e.message;
  }
  // A product that overflows 64 bits is refused as such, before anything is sized.
  auto wide = model;
  wide.dimension = std::uint64_t{1} << 32;
  EXPECT_TRUE(wide.smooth(std::vector<double>{1.0}).error().message.starts_with(
      "state-space per-time covariances size overflows"));
}

// ---- row orthogonalisation ------------------------------------------------------------------------------

TEST(OrthogonalRows, OrderRulesAndRankDeficiency) {
  // Ties go to the later row: in the 2 x 2 identity the second row becomes basis row 0.
  const auto id = ss::orthogonal_rows(std::vector<double>{1, 0, 0, 1}, 2, 2);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->pivots, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(id->basis, (std::vector<double>{0, 1, 1, 0}));
  EXPECT_EQ(id->coefficients, (std::vector<double>{0, 1, 1, 0}));
  // A zero row and a repeated row leave the rank at 1; coefficients reproduce every row.
  const std::vector<double> a = {3, 4, 0, 0, 6, 8};
  const auto r = ss::orthogonal_rows(a, 3, 2);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->pivots.size(), 1u);
  EXPECT_EQ(r->pivots[0], 2u);
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t c = 0; c < 2; ++c) {
      double s = 0.0;
      for (std::size_t i = 0; i < 3; ++i) s += r->coefficients[row * 3 + i] * r->basis[i * 2 + c];
      EXPECT_NEAR(s, a[row * 2 + c], 1e-14);
    }
  }
  EXPECT_EQ(r->basis[2], 0.0);  // rows beyond the rank are zero
  EXPECT_FALSE(ss::orthogonal_rows(std::vector<double>{1, kNaN}, 1, 2).has_value());
  EXPECT_FALSE(ss::orthogonal_rows(std::vector<double>{1, kInf}, 1, 2).has_value());
}

TEST(OrthogonalRows, VectorisedKernelReproducesThePlainAlgorithmBitForBit) {
  // Random pre-arrays with the structure the pass produces: +0 columns (a process root with zero columns),
  // signed zeros, zero rows, repeated (rank-deficient) rows and rows of very different scales.
  zorvik_platform::random::ChaCha8 rng(99);
  ss::kernels::OrthogonalRows kernel;
  int cases = 0;
  for (std::size_t m : {1u, 2u, 3u, 5u, 8u, 13u, 17u}) {
    for (std::size_t k : {m + 1, 2 * m, 3 * m}) {
      for (int rep = 0; rep < 6; ++rep) {
        std::vector<double> a(m * k);
        for (auto& v : a) v = zorvik_platform::random::standard_normal(rng) * std::ldexp(1.0, rep * 7 - 20);
        for (std::size_t c = 0; c < k; ++c) {
          if (c % 4 == 3 || (rep % 2 == 1 && c + 2 >= k)) {
            for (std::size_t r = 0; r < m; ++r) a[r * k + c] = 0.0;
          }
        }
        if (m > 2 && rep >= 2) {
          for (std::size_t c = 0; c < k; ++c) a[1 * k + c] = a[0 * k + c] * -2.0;  // collinear pair
        }
        if (m > 3 && rep >= 3) {
          for (std::size_t c = 0; c < k; ++c) a[(m - 1) * k + c] = 0.0;
          a[(m - 1) * k] = -0.0;
        }
        const auto plain = ss::orthogonal_rows(a, m, k);
        ASSERT_TRUE(plain.has_value());
        std::vector<double> coef(m * m), basis(m * k);
        std::vector<std::size_t> pivots(m);
        std::size_t rank = 0;
        ASSERT_TRUE(kernel.run(a.data(), m, k, coef.data(), basis.data(), pivots.data(), rank));
        ASSERT_EQ(rank, plain->pivots.size());
        pivots.resize(rank);
        EXPECT_EQ(pivots, plain->pivots);
        for (std::size_t i = 0; i < m * m; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(coef[i]), std::bit_cast<std::uint64_t>(plain->coefficients[i]))
              << "m=" << m << " k=" << k << " rep=" << rep << " entry " << i;
        }
        for (std::size_t i = 0; i < m * k; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(basis[i]), std::bit_cast<std::uint64_t>(plain->basis[i]));
        }
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 7 * 3 * 6);
}

TEST(MatrixKernels, ProductsReproduceThePlainSumsBitForBit) {
  // The products run several output rows side by side in registers (odd row counts leave one over); every
  // entry must still be its plain sum in increasing index order, signed zeros included.
  zorvik_platform::random::ChaCha8 rng(5);
  const auto fill = [&](std::vector<double>& v) {
    for (std::size_t e = 0; e < v.size(); ++e) {
      v[e] = e % 5 == 1 ? 0.0 : e % 7 == 2 ? -0.0 : zorvik_platform::random::standard_normal(rng);
    }
  };
  const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 12u, 13u, 16u, 17u}) {
    SCOPED_TRACE(n);
    std::vector<double> a(n * n), b(n * n), out(n * n), plain(n * n);
    fill(a);
    fill(b);
    ss::kernels::mat_mul(a.data(), b.data(), n, out.data());
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double acc = 0.0;
        for (std::size_t k = 0; k < n; ++k) acc += a[i * n + k] * b[k * n + j];
        plain[i * n + j] = acc;
      }
    }
    EXPECT_TRUE(same_bits(out, plain)) << "mat_mul";
    for (std::size_t k : {std::size_t{0}, n, 2 * n + 1}) {
      std::vector<double> m(n * k), cov(n * n), scratch(n * std::max<std::size_t>(k, 1));
      fill(m);
      ss::kernels::root_covariance(m.data(), n, k, cov.data(), scratch.data());
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          double acc = -0.0;
          for (std::size_t l = 0; l < k; ++l) acc += m[i * k + l] * m[j * k + l];
          plain[i * n + j] = acc;
        }
      }
      EXPECT_TRUE(same_bits(cov, plain)) << "root_covariance k=" << k;
    }
  }
}

TEST(SquareRootKalman, RegisterBlockedConditionalsReproduceThePlainLoopsBitForBit) {
  // The backward conditionals of small models are formed by register-blocked kernels; the plain loops are the
  // statement of the algorithm. Both must give the same bits, including with a full-rank process covariance
  // (no +0 columns in the prediction pre-array) and with per-time rows.
  std::vector<NamedModel> cases = reference_cases();
  auto full = *LinearGaussianStateSpace::create(3, {0.9, 0.1, 0.0, 0.0, 0.8, 0.2, 0.1, 0.0, 0.7}, {1.0, 0.5, 0.0},
                                                {1.0, 0.3, 0.1, 0.3, 0.8, 0.2, 0.1, 0.2, 0.5}, {0, 0, 0},
                                                {2, 0, 0, 0, 2, 0, 0, 0, 2}, 0.4);
  cases.push_back({"full-rank Q", full, simulate_series(full, 30, 15, 4)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::detail::PassEngine fast, plain;
    plain.scratch.plain_only = true;
    ss::SquareRootPass a, b;
    ASSERT_TRUE(fast.run(c.model, c.y, ss::PassMode::Sample, a).has_value());
    ASSERT_TRUE(plain.run(c.model, c.y, ss::PassMode::Sample, b).has_value());
    ASSERT_EQ(a.backward_gains.size(), b.backward_gains.size());
    EXPECT_EQ(0, std::memcmp(a.backward_gains.data(), b.backward_gains.data(), a.backward_gains.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(a.backward_roots.data(), b.backward_roots.data(), a.backward_roots.size() * sizeof(double)));
  }
}

// ---- conditioning -----------------------------------------------------------------------------------------

TEST(SquareRootKalman, IllConditionedModelStaysSymmetricAndPositive) {
  // Two nearly identical states with almost no process noise, observed through nearly collinear rows with a
  // tiny observation variance: the covariance P - K f K' cancels almost everything, and in the covariance
  // form its rounding leaves a matrix that is no longer positive semidefinite. The square-root form keeps a
  // root, so every covariance is exactly symmetric with a non-negative determinant.
  const std::size_t n = 2;
  auto base = *LinearGaussianStateSpace::create(n, {1.0, 0.0, 0.0, 1.0}, {1.0, 1.0}, {1e-14, 0.0, 0.0, 1e-14},
                                                {0.0, 0.0}, {1e8, 0.0, 0.0, 1e8}, 1e-10);
  ss::ObservationRows rows;
  std::vector<double> y;
  for (int t = 0; t < 40; ++t) {
    const double e = (t % 2 == 0 ? 1.0 : -1.0) * 1e-8;
    rows.push_back({1.0, 1.0 + e});
    y.push_back(2.0 + 0.001 * t);
  }
  const auto model = *base.with_observation_rows(rows);
  const Reference ref = reference_smoother(model, y);
  const auto det = [](std::span<const double> p) { return p[0] * p[3] - p[1] * p[2]; };
  bool reference_broke = false;
  for (const Mat& p : ref.filtered_covs) {
    reference_broke = reference_broke || p[0] < 0.0 || p[3] < 0.0 || det(p) < 0.0 || p[1] != p[2];
  }
  EXPECT_TRUE(reference_broke) << "the fixture no longer defeats the covariance form";
  const auto sm = model.smooth(y);
  ASSERT_TRUE(sm.has_value()) << sm.error().to_string();
  for (std::size_t t = 0; t < y.size(); ++t) {
    for (const auto p : {sm->filter.filtered_covariance(t), sm->filter.predicted_covariance(t),
                         sm->smoothed_covariance(t)}) {
      ASSERT_TRUE(std::ranges::all_of(p, [](double v) { return std::isfinite(v); }));
      EXPECT_EQ(p[1], p[2]);
      EXPECT_GE(p[0], 0.0);
      EXPECT_GE(p[3], 0.0);
      EXPECT_GE(det(p), -1e-12 * p[0] * p[3]) << t;
    }
  }
  EXPECT_TRUE(std::isfinite(sm->log_likelihood()));
}

}  // namespace
