// Gaussian forecasts: the local level's closed forms (marginal, joint and cumulative variances), moment
// propagation of a correlated model against plain matrix algebra, future observation rows, empty horizons
// and series, intervals against closed-form normal quantiles, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "state_space/state_space_reference.hpp"

namespace {

using namespace ss_test;
using ss::LinearGaussianStateSpace;

TEST(GaussianForecast, LocalLevelClosedForms) {
  const double q = 0.5, h = 1.2;
  const auto model = *LinearGaussianStateSpace::local_level(q, h, 3.0, 10.0);
  // The NaN at index 2 is missing, but the last value is observed, so m and p are the moments
  // after an update and every forecast step starts from them.
  const std::vector<double> y = {3.5, 2.0, kNaN, 4.1};
  const auto filtered = *model.filter(y);
  const double m = filtered.filtered_means.back();
  const double p = filtered.filtered_covariances.back();
  const auto f = model.forecast(y, 4);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  ASSERT_EQ(f->horizon, 4u);
  for (std::size_t j = 0; j < 4; ++j) {
    // Exact equality holds because a random walk's transition leaves the mean unchanged, so every
    // step repeats the last filtered mean.
    EXPECT_EQ(f->observation_means[j], m);
    // Each step adds one process variance q, so step j = 0 gives p + q + h and step j = 3 gives p
    // + 4q + h.
    EXPECT_NEAR(f->observation_variances[j], p + (j + 1) * q + h, 1e-12);
    EXPECT_NEAR(f->state_covariances[j], p + (j + 1) * q, 1e-12);
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t lo = std::min(i, j);
      // Two steps of a random walk share only the noise up to the earlier one. For example, i = 0
      // and j = 2 give p + q, and h appears only on the diagonal.
      const double want = p + (lo + 1) * q + (i == j ? h : 0.0);
      // The joint covariance is stored row-major as horizon x horizon, so entry (i, j) sits at i *
      // 4 + j.
      EXPECT_NEAR(f->observation_covariance[i * 4 + j], want, 1e-12) << i << ", " << j;
    }
  }
  EXPECT_EQ(f->cumulative_observation_means[0], f->observation_means[0]);
  EXPECT_EQ(f->cumulative_observation_variances[0], f->observation_variances[0]);
  // The cumulative mean after four steps is the sum of four equal step means.
  EXPECT_NEAR(f->cumulative_observation_means[3], 4 * m, 1e-12);
  // Summing the leading 2 x 2 block gives (p + q + h) + (p + 2q + h) + 2(p + q), which is 4p + 5q
  // + 2h.
  EXPECT_NEAR(f->cumulative_observation_variances[1], 4 * p + 5 * q + 2 * h, 1e-12);
  // Cumulative variances are the sums of the joint covariance's leading blocks, far above the sums of the
  // marginal variances for a random walk.
  for (std::size_t j = 0; j < 4; ++j) {
    double block = 0.0, marginal = 0.0;
    for (std::size_t a = 0; a <= j; ++a) {
      marginal += f->observation_variances[a];
      for (std::size_t b = 0; b <= j; ++b) block += f->observation_covariance[a * 4 + b];
    }
    EXPECT_NEAR(f->cumulative_observation_variances[j], block, 1e-12 * block);
    if (j > 0) {
      // The inequality is strict for j > 0 because every off-diagonal term p + (lo + 1)q is
      // positive here.
      EXPECT_GT(f->cumulative_observation_variances[j], marginal);
    }
  }
}

TEST(GaussianForecast, CorrelatedModelMatchesMatrixAlgebra) {
  const auto model = ar2_model();
  const std::size_t n = 2, h = 6;
  const auto y = simulate_series(model, 30, 4, 7);
  const auto filtered = *model.filter(y);
  // These are the last filtered moments (series length 30, index 29), which the forecast
  // propagates from.
  std::vector<double> m(filtered.filtered_mean(29).begin(), filtered.filtered_mean(29).end());
  Mat p(filtered.filtered_covariance(29).begin(), filtered.filtered_covariance(29).end());
  const auto f = *model.forecast(y, h);
  const Mat tt = transpose(model.transition, n);
  std::vector<Mat> covs;
  for (std::size_t j = 0; j < h; ++j) {
    m = ss::mat_vec(model.transition, m, n);
    // Each step applies P = T P T' + Q, the same moment recursion the forecast must reproduce.
    p = mul(mul(model.transition, p, n), tt, n);
    for (std::size_t e = 0; e < n * n; ++e) p[e] += model.process_covariance[e];
    covs.push_back(p);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(f.state_mean(j)[i], m[i], 1e-12);
    for (std::size_t e = 0; e < n * n; ++e) EXPECT_NEAR(f.state_covariance(j)[e], p[e], 1e-12);
    // The observation variance is the state covariance's first entry plus the observation
    // variance, so this model observes the first state.
    EXPECT_NEAR(f.observation_variances[j], p[0] + model.observation_variance, 1e-12);
  }
  // Cov(y(i), y(j)) = z P(i) (T')^(j - i) z'.
  for (std::size_t i = 0; i < h; ++i) {
    Mat g = covs[i];
    for (std::size_t j = i; j < h; ++j) {
      // Each further step right-multiplies by T', so g holds P(i) (T')^(j - i) when it is
      // compared.
      if (j > i) g = mul(g, tt, n);
      const double want = g[0] + (i == j ? model.observation_variance : 0.0);
      EXPECT_NEAR(f.observation_covariance[i * h + j], want, 1e-12);
      // Exact equality requires the lower triangle to be a bitwise mirror of the upper one.
      EXPECT_EQ(f.observation_covariance[i * h + j], f.observation_covariance[j * h + i]);
    }
  }
}

TEST(GaussianForecast, FutureObservationRows) {
  const double q = 0.5, h = 1.2;
  const auto model = *LinearGaussianStateSpace::local_level(q, h, 3.0, 10.0);
  const std::vector<double> y = {3.5, 2.0};
  const auto filtered = *model.filter(y);
  const double m = filtered.filtered_means.back(), p = filtered.filtered_covariances.back();
  // Two future steps use rows 1 and 2, so the second step's mean and its covariance terms scale by
  // 2.
  const auto f = model.forecast_with_observation_rows(y, {{1.0}, {2.0}});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->observation_means, (std::vector<double>{m, 2 * m}));
  // The row 2 enters squared: 2^2 times the two-step state variance p + 2q, plus h.
  EXPECT_NEAR(f->observation_variances[1], 4 * (p + 2 * q) + h, 1e-12);
  // Entry 1 is Cov(y1, y2) = 1 * 2 * (p + q), with no h because it lies off the diagonal.
  EXPECT_NEAR(f->observation_covariance[1], 2 * (p + q), 1e-12);
  // A time-varying design needs its future rows; its own rows still filter the series.
  const auto tv = *model.with_observation_rows({{1.0}, {0.5}});
  EXPECT_EQ(tv.forecast(y, 3).error().to_string(),
            "invalid parameter: future observation rows are required for a time-varying design");
  // One future row gives a one-step forecast even though the model's own rows cover two times.
  EXPECT_TRUE(tv.forecast_with_observation_rows(y, {{1.0}}).has_value());
  // Future rows are checked before the series is looked at.
  EXPECT_EQ(model.forecast_with_observation_rows(std::vector<double>{kInf}, {{1.0, 2.0}}).error().to_string(),
            "invalid dimension: observation row has 2 entries; expected 1");
  EXPECT_EQ(model.forecast_with_observation_rows(y, {{kNaN}}).error().to_string(),
            "non-finite value: observation rows must contain only finite values");
}

TEST(GaussianForecast, EmptyHorizonAndEmptySeries) {
  const auto model = ar2_model();
  const auto none = model.forecast(std::vector<double>{1.0, 2.0}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->state_means.empty() && none->state_covariances.empty() && none->observation_means.empty() &&
              none->observation_variances.empty() && none->observation_covariance.empty() &&
              none->cumulative_observation_means.empty() && none->cumulative_observation_variances.empty());
  // A zero horizon still filters the series, so an infinite observation is refused.
  EXPECT_FALSE(model.forecast(std::vector<double>{-kInf}, 0).has_value());  // the series is still filtered

  // With an empty series the forecast starts from the initial moments and applies one transition
  // step.
  const auto prior = *model.forecast(std::vector<double>{}, 1);
  const auto m = ss::mat_vec(model.transition, model.initial_mean, 2);
  EXPECT_EQ(prior.observation_means[0], m[0]);
  const Mat p = mul(mul(model.transition, model.initial_covariance, 2), transpose(model.transition, 2), 2);
  EXPECT_NEAR(prior.observation_variances[0], p[0] + model.process_covariance[0] + model.observation_variance, 1e-12);
}

TEST(GaussianForecast, IntervalsAreClosedFormNormalQuantiles) {
  const auto model = *LinearGaussianStateSpace::local_level(0.5, 1.2, 3.0, 10.0);
  const auto f = *model.forecast(std::vector<double>{3.5, 2.0}, 3);
  struct Case {
    double level;
    double z;  // the standard normal quantile at (1 + level) / 2
  };
  const std::vector<Case> cases = {{0.5, 0.6744897501960817},
                                   {0.8, 1.2815515655446004},
                                   {0.95, 1.959963984540054},
                                   {0.99, 2.5758293035489004},
                                   {0.999999, 4.891638475698965}};
  for (const Case& c : cases) {
    const auto pointwise = f.observation_interval(c.level);
    const auto cumulative = f.cumulative_observation_interval(c.level);
    ASSERT_TRUE(pointwise.has_value() && cumulative.has_value());
    for (std::size_t j = 0; j < 3; ++j) {
      const double s = std::sqrt(f.observation_variances[j]);
      // The tolerance is relative to the interval's half-width z * s, which grows with the level.
      EXPECT_NEAR(pointwise->lower[j], f.observation_means[j] - c.z * s, 2e-9 * c.z * s) << c.level;
      EXPECT_NEAR(pointwise->upper[j], f.observation_means[j] + c.z * s, 2e-9 * c.z * s) << c.level;
      const double sc = std::sqrt(f.cumulative_observation_variances[j]);
      // Only the upper cumulative bound is checked, against the cumulative mean and the square
      // root of the cumulative variance.
      EXPECT_NEAR(cumulative->upper[j], f.cumulative_observation_means[j] + c.z * sc, 2e-9 * c.z * sc);
    }
  }
  EXPECT_EQ(ss::normal_quantile(0.5), 0.0);
  // The endpoints map to the infinities instead of failing.
  EXPECT_EQ(ss::normal_quantile(0.0), -kInf);
  EXPECT_EQ(ss::normal_quantile(1.0), kInf);
  EXPECT_NEAR(ss::normal_quantile(0.01), -2.3263478740408408, 3e-9);  // lower tail branch
  // Both signed zeros are refused along with the boundary 1, NaN, infinity and negative levels.
  for (double level : {0.0, -0.0, 1.0, kNaN, kInf, -0.5}) {
    EXPECT_EQ(f.observation_interval(level).error().to_string(),
              "invalid parameter: level must be finite and strictly between 0 and 1");
  }
  // Only the common length of the two lists is used.
  const auto short_list = ss::gaussian_interval(std::vector<double>{1, 2, 3}, std::vector<double>{4}, 0.5);
  EXPECT_EQ(short_list->lower.size(), 1u);
}

TEST(GaussianForecast, Refusals) {
  const auto model = *LinearGaussianStateSpace::local_level(0.5, 1.2, 3.0, 10.0);
  // h * h overflows 64 bits.
  EXPECT_EQ(model.forecast(std::vector<double>{1.0}, std::uint64_t{1} << 32).error().to_string(),
            "invalid parameter: a forecast of 4294967296 steps is too large to represent; reduce the horizon");
  // A horizon whose joint covariance can be counted but never allocated.
  EXPECT_EQ(model.forecast(std::vector<double>{1.0}, std::uint64_t{1} << 31).error().to_string(),
            "invalid parameter: the forecast joint observation covariance (4611686018427387904 entries) cannot be "
            "allocated; reduce the forecast horizon");
  // A direct capacity request of the same size gives the same message, with the label inserted.
  EXPECT_EQ(ss::try_with_capacity(std::uint64_t{1} << 62, "forecast state means").error().to_string(),
            "invalid parameter: the forecast state means (4611686018427387904 entries) cannot be allocated; reduce the "
            "forecast horizon");
  // Propagated moments that overflow are a numerical failure naming the step; nothing non-finite is returned.
  const auto explosive = *LinearGaussianStateSpace::create(1, {1e200}, {1}, {1}, {1}, {1}, 1.0);
  // The error names the earliest step whose propagated moment overflows. With the larger first
  // entry it fails at step 0, and with 1e100 below it fails at step 1.
  EXPECT_EQ(explosive.forecast(std::vector<double>{}, 3).error().to_string(),
            "numerical failure: forecast state at index 0 contains a non-finite value");
  const auto growing = *LinearGaussianStateSpace::create(1, {1e100}, {1}, {1}, {1}, {1}, 1.0);
  EXPECT_EQ(growing.forecast(std::vector<double>{}, 3).error().to_string(),
            "numerical failure: forecast state at index 1 contains a non-finite value");
}

}  // namespace
