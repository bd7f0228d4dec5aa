/*
 * Checks the conjugate Bayesian AR(p) family: prior validation, fit refusals and size limits,
 * exact replay of the posterior draws, Monte Carlo moments, reproducibility across worker and
 * chain counts, and recursive forecasts. The reference posterior is rebuilt here without the
 * family's code. closed_form accumulates the normal-inverse-gamma update from rows [1, y_(t-1),
 * ..., y_(t-p)], and gauss_solve solves with the posterior precision. Replay tests recreate each
 * chain's ChaCha8 stream from chain_stream_seed with the fit or forecast tag and consume variates
 * in the family's order, so any reordering breaks them. hand_posterior assembles posteriors
 * directly for the forecast tests.
 */
#include "core/families/bayesian_ar.hpp"

#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/forecast/conjugate.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace ar = zorvik_core::bayesian_ar;
namespace fc = zorvik_core::forecast_common;
namespace rnd = zorvik_platform::random;
namespace par = zorvik_platform::parallel;
using Kind = fc::BayesianForecastError::Kind;
using namespace family_test;
using Matrix = std::vector<std::vector<double>>;

// An AR(2) series y_t = 0.5 + 0.6 y_(t-1) - 0.2 y_(t-2) + e_t, e_t ~ N(0, 0.49).
std::vector<double> ar2_series(std::size_t n, std::uint64_t seed = 11) {
  // The first two values are fixed at 1.0 and 0.8; each later value uses the two before it. The
  // factor 0.7 on a standard normal gives the innovation variance 0.49.
  rnd::ChaCha8 rng(seed);
  std::vector<double> y{1.0, 0.8};
  while (y.size() < n) {
    const std::size_t t = y.size();
    y.push_back(0.5 + 0.6 * y[t - 1] - 0.2 * y[t - 2] + 0.7 * rnd::standard_normal(rng));
  }
  return y;
}

// Prior over (intercept, lag 1, lag 2): the precision is symmetric with a positive diagonal larger
// than each row's off-diagonal sum, hence positive definite. The variance prior has shape 3 and
// scale 2.
ar::NormalInverseGammaPrior ar2_prior() {
  return ar::NormalInverseGammaPrior{
      {0.0, 0.1, 0.0}, {{2.0, 0.3, 0.0}, {0.3, 1.5, 0.1}, {0.0, 0.1, 1.0}}, 3.0, 2.0};
}

// Zero mean and identity precision for k coefficients, shape 2 and scale 1. A fit accepts it only
// when k equals order + 1.
ar::NormalInverseGammaPrior default_prior(std::size_t k) {
  Matrix precision(k, std::vector<double>(k, 0.0));
  for (std::size_t i = 0; i < k; ++i) precision[i][i] = 1.0;
  return ar::NormalInverseGammaPrior{std::vector<double>(k, 0.0), precision, 2.0, 1.0};
}

// Aggregate order of the config: prior, AR order, chains, draws per chain, seed.
ar::BayesianArConfig config(ar::NormalInverseGammaPrior prior, std::uint64_t order, std::uint64_t chains,
                            std::uint64_t draws, std::uint64_t seed = 5) {
  return ar::BayesianArConfig{std::move(prior), order, chains, draws, seed};
}

// Solves A x = b by Gaussian elimination with partial pivoting: an independent route to the posterior mean.
std::vector<double> gauss_solve(Matrix a, std::vector<double> b) {
  // a and b are taken by value because elimination overwrites them. a must be nonsingular, since a
  // zero pivot would divide by zero.
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      // Partial pivoting picks the largest magnitude in column c, so every elimination factor f
      // has magnitude at most 1.
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t j = c; j < n; ++j) a[r][j] -= f * a[c][j];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  // Back substitution from i = n - 1 down to 0. The i-- > 0 test stops before the unsigned index
  // wraps.
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= a[i][j] * x[j];
    x[i] = s / a[i][i];
  }
  return x;
}

// The textbook normal-inverse-gamma update, written without the family's code.
struct ClosedForm {
  Matrix precision;          // Lambda_n
  std::vector<double> mean;  // m_n
  Matrix covariance_unit;    // Lambda_n^-1
  // a_n and b_n of the posterior inverse gamma on the innovation variance.
  double shape = 0.0;
  double scale = 0.0;
};

ClosedForm closed_form(const std::vector<double>& y, std::size_t p, const ar::NormalInverseGammaPrior& prior) {
  // k = p + 1 coefficients: the intercept, then lags 1 to p.
  const std::size_t k = p + 1;
  ClosedForm cf;
  cf.precision = prior.coefficient_precision;
  // rhs starts as Lambda_0 m_0 and gains x_t y_t for each row, giving Lambda_0 m_0 + X^T y.
  std::vector<double> rhs(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) rhs[i] += prior.coefficient_precision[i][j] * prior.coefficient_mean[j];
  }
  double yy = 0.0;
  // Conditional likelihood: only t >= p has all p lags, so there are size - p rows. For example,
  // 60 values with p = 2 give 58 rows.
  for (std::size_t t = p; t < y.size(); ++t) {
    std::vector<double> x{1.0};
    for (std::size_t j = 1; j <= p; ++j) x.push_back(y[t - j]);
    for (std::size_t i = 0; i < k; ++i) {
      rhs[i] += x[i] * y[t];
      for (std::size_t j = 0; j < k; ++j) cf.precision[i][j] += x[i] * x[j];
    }
    yy += y[t] * y[t];
  }
  // m_n = Lambda_n^-1 (Lambda_0 m_0 + X^T y), solved rather than inverted.
  cf.mean = gauss_solve(cf.precision, rhs);
  cf.covariance_unit.assign(k, std::vector<double>(k));
  // Each solve of Lambda_n x = e_j gives column j of Lambda_n^-1.
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> e(k, 0.0);
    e[j] = 1.0;
    const auto col = gauss_solve(cf.precision, e);
    for (std::size_t i = 0; i < k; ++i) cf.covariance_unit[i][j] = col[i];
  }
  double prior_q = 0.0, post_q = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      prior_q += prior.coefficient_mean[i] * prior.coefficient_precision[i][j] * prior.coefficient_mean[j];
      post_q += cf.mean[i] * cf.precision[i][j] * cf.mean[j];
    }
  }
  // a_n = a_0 + n / 2 over the n = size - p rows; with ar2_prior and 60 values, a_n = 3 + 29 = 32.
  cf.shape = prior.variance_shape + 0.5 * static_cast<double>(y.size() - p);
  // b_n = b_0 + (y^T y + m_0^T Lambda_0 m_0 - m_n^T Lambda_n m_n) / 2, the residual sum in
  // completed-square form.
  cf.scale = prior.variance_scale + 0.5 * (yy + prior_q - post_q);
  return cf;
}

// ---- Prior ---------------------------------------------------------------------------------------------

TEST(NormalInverseGammaPrior, RefusesInvalidPriorsInOrder) {
  struct Case {
    std::vector<double> mean;
    Matrix precision;
    double shape, scale;
    std::string text;
  };
  const Matrix id2{{1, 0}, {0, 1}};
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Each text is the first refusal its case reaches, so the list also pins the order of checks. A
  // single coefficient is refused because it leaves no lag. A wrong row count or a short row both
  // report the expected 2 by 2 shape.
  const std::vector<Case> cases = {
      {{0.0}, {{1}}, 1, 1, "coefficient prior must include an intercept and at least one lag"},
      {{0, nan}, id2, 1, 1, "coefficient prior mean must contain only finite values"},
      {{0, 0}, {{1, 0}}, 1, 1, "coefficient prior precision must have shape 2 by 2"},
      {{0, 0}, {{1, 0}, {0}}, 1, 1, "coefficient prior precision must have shape 2 by 2"},
      {{0, 0}, {{1, 0}, {inf, 1}}, 1, 1, "coefficient prior precision must contain only finite values"},
      {{0, 0}, {{1, 0.5}, {0.5 + 1e-9, 1}}, 1, 1, "coefficient prior precision must be symmetric"},
      // Asymmetry is tested before the variance prior, the variance prior before definiteness.
      {{0, 0}, {{1, 2}, {2, 1}}, 0, 1, "variance prior shape must be finite and strictly positive"},
      {{0, 0}, id2, 1, nan, "variance prior scale must be finite and strictly positive"},
      {{0, 0}, {{1, 2}, {2, 1}}, 1, 1, "coefficient prior precision must be positive definite"},
  };
  for (const Case& c : cases) {
    // create returns an expected-like result that converts to bool, so ASSERT_FALSE tests for the
    // refusal.
    auto r = ar::NormalInverseGammaPrior::create(c.mean, c.precision, c.shape, c.scale);
    ASSERT_FALSE(r) << c.text;
    expect_error(r.error(), Kind::InvalidConfiguration, c.text);
  }
}

TEST(NormalInverseGammaPrior, SymmetryToleranceIsRelativeToTheDiagonalScale) {
  // Scale s = sqrt(1e6 * 1e6) = 1e6: a difference of 5e-7 is within 1e-12 * s, 2e-6 is not.
  const Matrix close{{1e6, 3.0}, {3.0 + 5e-7, 1e6}};
  const Matrix far{{1e6, 3.0}, {3.0 + 2e-6, 1e6}};
  // A symmetric prior with a large positive diagonal is accepted, so a refusal here could only
  // come from the symmetry test.
  EXPECT_TRUE(ar::NormalInverseGammaPrior::create({0, 0}, close, 1, 1));
  auto r = ar::NormalInverseGammaPrior::create({0, 0}, far, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "coefficient prior precision must be symmetric");
}

TEST(NormalInverseGammaPrior, FitChecksThePriorAgainstTheOrder) {
  // Order 2 needs three coefficients but default_prior(2) has two, so the fit reports the length 3
  // it requires.
  auto r = ar::fit_bayesian_ar(ar2_series(20), config(default_prior(2), 2, 1, 1));
  ASSERT_FALSE(r);
  expect_error(r.error(), Kind::InvalidConfiguration, "coefficient prior mean must have length 3");
}

// ---- Fit refusals --------------------------------------------------------------------------------------

TEST(BayesianArFit, RefusesSettingsAndObservationsInOrder) {
  const auto y = ar2_series(10);
  std::vector<double> with_nan = y;
  with_nan[4] = std::nan("");
  struct Case {
    std::vector<double> y;
    ar::BayesianArConfig cfg;
    Kind kind;
    std::string text;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Order max makes order + 1 wrap. Order 2^32 - 1 gives k = 2^32, whose k * k = 2^64 overflows 64
  // bits. Three observations leave AR(3) no row. The NaN series is refused even with zero chains,
  // so observations are checked before chain and draw counts.
  const std::vector<Case> cases = {
      {y, config(default_prior(2), 0, 1, 1), Kind::InvalidConfiguration, "AR order must be at least one"},
      {y, config(default_prior(2), max, 1, 1), Kind::InvalidConfiguration,
       "AR order is too large to represent its coefficients"},
      {y, config(default_prior(2), (std::uint64_t{1} << 32) - 1, 1, 1), Kind::InvalidConfiguration,
       "AR coefficient precision dimensions overflow"},
      {{1, 2, 3}, config(default_prior(4), 3, 1, 1), Kind::InvalidObservations,
       "AR(3) requires more than 3 observations for its conditional likelihood"},
      {with_nan, config(default_prior(2), 1, 0, 0), Kind::InvalidObservations,
       "AR observations must all be finite; missing values are not currently supported"},
      {y, config(default_prior(2), 1, 0, 0), Kind::InvalidConfiguration, "number of chains must be positive"},
      {y, config(default_prior(2), 1, 1, 0), Kind::InvalidConfiguration, "number of posterior draws must be positive"},
  };
  for (const Case& c : cases) {
    auto r = ar::fit_bayesian_ar(c.y, c.cfg);
    ASSERT_FALSE(r) << c.text;
    expect_error(r.error(), c.kind, c.text);
  }
}

TEST(BayesianArFit, SizeLimitCountsCoefficientsAndVariancePerDraw) {
  const auto y = ar2_series(10);
  // Order 3: five values per draw. 5,000,000 draws make exactly 25,000,000 values and pass the size test,
  // which the later prior-length refusal shows without materialising them.
  auto at_limit = ar::fit_bayesian_ar(y, config(default_prior(2), 3, 2, 2'500'000));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message, "coefficient prior mean must have length 4");

  // One draw over the limit: 5,000,001 draws times 5 values is 25,000,005.
  auto above = ar::fit_bayesian_ar(y, config(default_prior(4), 3, 1, 5'000'001));
  ASSERT_FALSE(above);
  expect_error(above.error(), Kind::InvalidConfiguration,
               "AR posterior would materialize 25000005 values, above the safety limit of 25 million" + kReduce);

  // 2^62 chains times 2 draws times 2 values at order 1 is 2^64, which wraps 64 bits, so the size
  // is reported as overflowing.
  auto overflow = ar::fit_bayesian_ar(y, config(default_prior(2), 1, std::uint64_t{1} << 62, 2));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(),
            "invalid configuration: AR posterior size overflows and exceeds the safety limit of 25 million values" +
                kReduce);
}

TEST(BayesianArFit, RefusesAPosteriorPrecisionThatOverflows) {
  // Twelve values of 1e200: each product x_i y_t is 1e400, which overflows to infinity in the
  // right-hand side.
  std::vector<double> y(12, 1e200);
  auto r = ar::fit_bayesian_ar(y, config(default_prior(2), 1, 1, 1));
  ASSERT_FALSE(r);
  expect_error(r.error(), Kind::NumericalFailure, "posterior right-hand side contains a non-finite value");
}

// ---- The posterior is the closed-form normal-inverse-gamma -----------------------------------------------

TEST(BayesianArFit, DrawsReplayTheExactConjugateStream) {
  // Each draw takes, from the chain's stream: one gamma variate for 1 / sigma^2, then k standard normals z,
  // then coefficients = u sqrt(sigma^2) + m with L^T u = z. Replaying that with the closed-form posterior
  // checks the conjugate parameters (a, b, Lambda_n, m_n) and the stream order at once.
  const auto y = ar2_series(60);
  const auto prior = ar2_prior();
  const std::uint64_t seed = 42;
  // Two chains of three draws with a fixed seed, replayed below against the closed form.
  auto fit = ar::fit_bayesian_ar(y, config(prior, 2, 2, 3, seed));
  ASSERT_TRUE(fit) << fit.error().to_string();
  const ClosedForm cf = closed_form(y, 2, prior);
  std::vector<double> flat;
  for (const auto& row : cf.precision) flat.insert(flat.end(), row.begin(), row.end());
  // Cholesky factor L of Lambda_n, taken from the row-major 3 by 3 copy; value() fails the test if
  // Lambda_n is not positive definite.
  const auto l = fc::cholesky(flat, 3).value();
  // The gamma takes shape a_n and second argument 1 / b_n; the reciprocal of each sample is a
  // variance draw.
  const auto gamma = rnd::Gamma::create(cf.shape, 1.0 / cf.scale).value();
  for (std::size_t c = 0; c < 2; ++c) {
    // Each chain's stream depends only on the seed, the AR fit tag and the chain index, so it can
    // be recreated without running the other chains.
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagFitArP, c));
    ASSERT_EQ(fit->draws[c].size(), 3u);
    for (const ar::BayesianArPosteriorDraw& draw : fit->draws[c]) {
      const double variance = 1.0 / gamma.sample(rng);
      std::vector<double> z(3);
      for (double& v : z) v = rnd::standard_normal(rng);
      // With Lambda_n = L L^T, u = L^-T z has covariance Lambda_n^-1. Scaling u by sigma and
      // adding m_n gives the coefficients' conditional posterior.
      const auto u = fc::solve_lower_transpose(l, 3, z);
      EXPECT_NEAR(draw.innovation_variance, variance, 1e-11 * variance);
      ASSERT_EQ(draw.coefficients.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(draw.coefficients[i], u[i] * std::sqrt(variance) + cf.mean[i], 1e-10) << "c=" << c << " i=" << i;
      }
    }
  }
  EXPECT_EQ(fit->order, 2u);
  // The posterior keeps the last p values, oldest first, as the starting lags of a forecast.
  EXPECT_EQ(fit->terminal_observations, (std::vector<double>{y[58], y[59]}));
}

TEST(BayesianArFit, MomentsMatchTheClosedFormPosterior) {
  const auto y = ar2_series(60);
  const auto prior = ar2_prior();
  // Four chains of 4000 give 16,000 independent draws for the moment checks.
  auto fit = ar::fit_bayesian_ar(y, config(prior, 2, 4, 4000, 7));
  ASSERT_TRUE(fit);
  const ClosedForm cf = closed_form(y, 2, prior);
  const double a = cf.shape, b = cf.scale;
  // Inverse-gamma mean b / (a - 1) and standard deviation mean / sqrt(a - 2); here a = 32, so both
  // exist.
  const double var_mean = b / (a - 1.0);
  const double var_sd = var_mean / std::sqrt(a - 2.0);

  std::vector<std::vector<double>> samples;  // [draw][parameter]
  for (const auto& chain : fit->draws) {
    for (const auto& d : chain) samples.push_back({d.coefficients[0], d.coefficients[1], d.coefficients[2],
                                                   d.innovation_variance});
  }
  const double n = static_cast<double>(samples.size());
  std::vector<double> mean(4, 0.0);
  for (const auto& s : samples) {
    for (std::size_t j = 0; j < 4; ++j) mean[j] += s[j] / n;
  }
  auto cov = [&](std::size_t i, std::size_t j) {
    double acc = 0.0;
    for (const auto& s : samples) acc += (s[i] - mean[i]) * (s[j] - mean[j]);
    // Dividing by n - 1 gives the unbiased sample covariance.
    return acc / (n - 1.0);
  };
  // Marginally beta is multivariate t with covariance E[sigma^2] Lambda_n^-1. Draws are independent, so the
  // Monte Carlo standard error of a mean is sd / sqrt(n); of a (co)variance about sqrt((s_ii s_jj + s_ij^2) / n)
  // (the t has 2a > 60 degrees of freedom, close enough to normal tails).
  for (std::size_t i = 0; i < 3; ++i) {
    const double sd = std::sqrt(var_mean * cf.covariance_unit[i][i]);
    // A tolerance of 4.5 standard errors makes a spurious failure very unlikely over the many
    // checks.
    EXPECT_NEAR(mean[i], cf.mean[i], 4.5 * sd / std::sqrt(n)) << "coefficient " << i;
  }
  EXPECT_NEAR(mean[3], var_mean, 4.5 * var_sd / std::sqrt(n));
  // The variance of an inverse gamma's sample variance involves its excess kurtosis.
  const double kurtosis = (30.0 * a - 66.0) / ((a - 3.0) * (a - 4.0));
  // The sample variance's standard error is about sigma^2 sqrt((2 + excess kurtosis) / n), allowed
  // five times over.
  EXPECT_NEAR(cov(3, 3), var_sd * var_sd, 5.0 * var_sd * var_sd * std::sqrt((2.0 + kurtosis) / n));
  for (auto [i, j] : {std::pair<std::size_t, std::size_t>{0, 0}, {1, 1}, {2, 2}, {0, 1}, {1, 2}}) {
    const double exact = var_mean * cf.covariance_unit[i][j];
    const double sii = var_mean * cf.covariance_unit[i][i], sjj = var_mean * cf.covariance_unit[j][j];
    // The factor 1.1 widens the normal-theory standard error for the t's slightly heavier tails.
    EXPECT_NEAR(cov(i, j), exact, 5.0 * std::sqrt((sii * sjj + exact * exact) * 1.1 / n)) << i << "," << j;
  }
}

TEST(BayesianArFit, SameSeedGivesTheSameDrawsForAnyWorkerCountAndChainCount) {
  const auto y = ar2_series(40);
  const auto cfg = config(ar2_prior(), 2, 3, 50, 99);
  // The same fit, run with one and with three workers, must give identical draws.
  auto one = on_workers(1, [&] { return ar::fit_bayesian_ar(y, cfg); });
  auto three = on_workers(3, [&] { return ar::fit_bayesian_ar(y, cfg); });
  ASSERT_TRUE(one && three);
  // A two-chain fit with the same seed must equal the first two chains of the three-chain fit,
  // since a chain's stream depends only on the seed and its index.
  auto fewer = ar::fit_bayesian_ar(y, config(ar2_prior(), 2, 2, 50, 99));
  ASSERT_TRUE(fewer);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t d = 0; d < 50; ++d) {
      const auto& a = one->draws[c][d];
      const auto& b = three->draws[c][d];
      EXPECT_EQ(a.coefficients, b.coefficients);
      EXPECT_EQ(a.innovation_variance, b.innovation_variance);
      if (c < 2) {
        EXPECT_EQ(a.coefficients, fewer->draws[c][d].coefficients);
      }
    }
  }
  auto other_seed = ar::fit_bayesian_ar(y, config(ar2_prior(), 2, 1, 1, 100));
  ASSERT_TRUE(other_seed);
  // A different seed must change the very first variance draw.
  EXPECT_NE(other_seed->draws[0][0].innovation_variance, one->draws[0][0].innovation_variance);
}

TEST(BayesianArPosterior, DiagnosticsNameInterceptLagsAndVariance) {
  auto fit = ar::fit_bayesian_ar(ar2_series(40), config(default_prior(4), 3, 2, 20));
  ASSERT_TRUE(fit);
  // Names run intercept, lag_1 to lag_p, then innovation_variance, matching the coefficient order.
  EXPECT_EQ(fit->parameter_names(),
            (std::vector<std::string>{"intercept", "lag_1", "lag_2", "lag_3", "innovation_variance"}));
  const auto report = fit->diagnostics();
  ASSERT_EQ(report.params.size(), 5u);
  EXPECT_EQ(report.params[4].name, "innovation_variance");
  EXPECT_EQ(report.chains, 2u);
  EXPECT_EQ(report.draws, 20u);
  const auto samples = fit->parameter_samples();
  // parameter_samples is indexed [chain][draw][parameter], with the variance as the last
  // parameter.
  EXPECT_EQ(samples[1][7].back(), fit->draws[1][7].innovation_variance);
  EXPECT_EQ(samples[1][7][2], fit->draws[1][7].coefficients[2]);
}

// ---- Forecast ------------------------------------------------------------------------------------------

ar::BayesianArPosterior hand_posterior(std::vector<std::vector<ar::BayesianArPosteriorDraw>> draws,
                                       std::vector<double> terminal) {
  ar::BayesianArPosterior p;
  // The order is taken from the terminal length so the two agree. with_order below sets them apart
  // to reach the mismatch checks.
  p.order = terminal.size();
  p.terminal_observations = std::move(terminal);
  p.draws = std::move(draws);
  return p;
}

TEST(BayesianArForecast, RecursionFeedsSimulatedValuesBackAsLags) {
  // Lag 1 multiplies the most recent value: the terminal observations (oldest first) and then the values
  // simulated so far. One normal per step from the chain's forecast stream.
  const ar::BayesianArPosteriorDraw d0{{0.3, 0.5, -0.25}, 0.64};
  const ar::BayesianArPosteriorDraw d1{{-1.0, 0.9, 0.05}, 2.25};
  // Chain 0 holds d0 and d1 and chain 1 holds d1 alone: three draws in all.
  const auto post = hand_posterior({{d0, d1}, {d1}}, {2.0, 4.0});
  const std::uint64_t seed = 8;
  auto fc_result = post.forecast(4, seed);
  ASSERT_TRUE(fc_result) << fc_result.error().to_string();
  for (std::size_t c = 0; c < 2; ++c) {
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagFrcstAr, c));
    for (std::size_t d = 0; d < post.draws[c].size(); ++d) {
      const auto& draw = post.draws[c][d];
      std::vector<double> history = post.terminal_observations;
      for (std::size_t i = 0; i < 4; ++i) {
        // Lag 1 reads the newest value. At step 0 with d0: mu = 0.3 + 0.5 * 4 - 0.25 * 2 = 1.8.
        const double mu = draw.coefficients[0] + draw.coefficients[1] * history[history.size() - 1] +
                          draw.coefficients[2] * history[history.size() - 2];
        // One normal per step, drawn in draw order from the chain's forecast stream.
        const double value = rnd::standard_normal(rng) * std::sqrt(draw.innovation_variance) + mu;
        EXPECT_DOUBLE_EQ(fc_result->conditional_mean_paths.at(c, d, i), mu) << c << d << i;
        EXPECT_DOUBLE_EQ(fc_result->observation_paths.at(c, d, i), value) << c << d << i;
        history.push_back(value);
      }
    }
  }
  EXPECT_EQ(fc_result->horizon(), 4u);
  // A default-constructed forecast has no paths and so a horizon of 0.
  EXPECT_EQ(ar::BayesianArForecast{}.horizon(), 0u);

  // The summaries read the right arrays: the mean of step 0 pools three draws.
  const auto means = fc_result->conditional_mean_means().value();
  const double m0 = (fc_result->conditional_mean_paths.at(0, 0, 0) + fc_result->conditional_mean_paths.at(0, 1, 0) +
                     fc_result->conditional_mean_paths.at(1, 0, 0)) /
                    3.0;
  EXPECT_NEAR(means[0], m0, 1e-12);
  const double probs[] = {0.0, 1.0};
  // Probabilities 0 and 1 must give the minimum and maximum over the three pooled draws.
  const auto q = fc_result->observation_quantiles(probs).value();
  for (std::size_t i = 0; i < 4; ++i) {
    const double a = fc_result->observation_paths.at(0, 0, i), b = fc_result->observation_paths.at(0, 1, i),
                 c = fc_result->observation_paths.at(1, 0, i);
    EXPECT_EQ(q[0].values[i], std::min({a, b, c}));
    EXPECT_EQ(q[1].values[i], std::max({a, b, c}));
  }
}

TEST(BayesianArForecast, RefusesInvalidRequestsAndPosteriorsInOrder) {
  const ar::BayesianArPosteriorDraw good{{0.1, 0.5}, 1.0};
  const double nan = std::nan("");
  struct Case {
    ar::BayesianArPosterior post;
    std::uint64_t horizon;
    std::string text;
  };
  // Sets the order on a built posterior so it can disagree with the terminal length.
  auto with_order = [](ar::BayesianArPosterior p, std::uint64_t order) {
    p.order = order;
    return p;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // With order 1 and one draw, 12,500,001 steps give 25,000,002 values, twice the horizon. A
  // maximal horizon overflows the history length, the horizon plus the order. A draw with only an
  // intercept is refused as lacking coefficients.
  const std::vector<Case> cases = {
      {hand_posterior({{good}}, {1.0}), 0, "forecast horizon must be positive"},
      {with_order(hand_posterior({{good}}, {}), 0), 3, "AR order must be positive"},
      {with_order(hand_posterior({{good}}, {1.0}), 2), 3,
       "posterior terminal observations must contain one finite value per lag"},
      {hand_posterior({{good}}, {nan}), 3, "posterior terminal observations must contain one finite value per lag"},
      {hand_posterior({}, {1.0}), 3, "every posterior chain must contain at least one draw"},
      {hand_posterior({{good}, {}}, {1.0}), 3, "every posterior chain must contain at least one draw"},
      {hand_posterior({{good}}, {1.0}), max, "AR forecast history length overflows"},
      {hand_posterior({{good}}, {1.0}), 12'500'001,
       "AR forecast would materialize 25000002 values, above the safety limit of 25 million" + kReduce},
      // H x D at 2^63 counts as overflow (twice it would wrap).
      {hand_posterior({{good}}, {1.0}), std::uint64_t{1} << 63,
       "AR forecast size overflows and exceeds the safety limit of 25 million values" + kReduce},
      {hand_posterior({{good, {{0.1}, 1.0}}}, {1.0}), 3,
       "each posterior draw must contain finite intercept and lag coefficients"},
      {hand_posterior({{{{0.1, nan}, 1.0}}}, {1.0}), 3,
       "each posterior draw must contain finite intercept and lag coefficients"},
      {hand_posterior({{{{0.1, 0.5}, 0.0}}}, {1.0}), 3, "innovation variance must be finite and strictly positive"},
  };
  for (const Case& c : cases) {
    auto r = c.post.forecast(c.horizon, 1);
    ASSERT_FALSE(r) << c.text;
    // Every forecast refusal here, including the size limits, is of the InvalidConfiguration kind.
    expect_error(r.error(), Kind::InvalidConfiguration, c.text);
  }
}

TEST(BayesianArForecast, ExplosiveDrawFailsInsteadOfReturningInfinity) {
  // Each step multiplies by 10 from 1e300: finite through step 8 (1e308), infinite at step 9. Chain 0 is
  // harmless, so the error names chain 1.
  const ar::BayesianArPosteriorDraw calm{{0.0, 0.5}, 1.0};
  const ar::BayesianArPosteriorDraw explosive{{0.0, 10.0}, 1.0};
  // The first chain holds two calm draws; the second holds the explosive one, whose terminal value
  // 1e300 is multiplied by 10 each step.
  const auto post = hand_posterior({{calm, calm}, {explosive}}, {1e300});
  auto r = post.forecast(20, 3);
  ASSERT_FALSE(r);
  expect_error(r.error(), Kind::NumericalFailure,
               "recursive AR forecast left the floating-point range at step 9 of 20 for chain 1, draw 0 "
               "(coefficients [0.0, 10.0]); AR posterior draws are not restricted to the stationary region and "
               "this one grows without bound. Shorten the horizon, or remove nonstationary draws or use a prior "
               "concentrated on stationary coefficients before forecasting");
}

TEST(BayesianArForecast, FittedForecastIsReproducibleAcrossWorkerCounts) {
  auto fit = ar::fit_bayesian_ar(ar2_series(50), config(ar2_prior(), 2, 3, 40, 4));
  ASSERT_TRUE(fit);
  // The same posterior and forecast seed, with one and with four workers, must give bit-identical
  // paths.
  auto one = on_workers(1, [&] { return fit->forecast(6, 17); });
  auto four = on_workers(4, [&] { return fit->forecast(6, 17); });
  ASSERT_TRUE(one && four);
  const auto a = one->observation_paths.values();
  const auto b = four->observation_paths.values();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  // Three chains of 40 draws pool to 120 draws.
  EXPECT_EQ(one->observation_paths.total_draws(), 120u);
}

// ---- Routines ------------------------------------------------------------------------------------------

TEST(BayesianArRoutines, RegressionRowQuadraticFormAndFiniteness) {
  const std::vector<double> y{1, 2, 3, 4, 5};
  // For t = 3 and p = 2 the row is [1, y[2], y[1]] = [1, 3, 2]. t = 1 has too few lags, and t = 5
  // is past the end.
  EXPECT_EQ(ar::regression_row(y, 3, 2).value(), (std::vector<double>{1, 3, 2}));
  EXPECT_FALSE(ar::regression_row(y, 1, 2));
  EXPECT_FALSE(ar::regression_row(y, 5, 2));

  const Matrix m{{2, 1}, {1, 3}};
  // [1, -1] times M times [1, -1]^T = 2 - 1 - 1 + 3 = 3.
  EXPECT_EQ(ar::quadratic_form(m, std::vector<double>{1, -1}).value(), 3.0);
  // A small negative value (rounding) is clamped to zero; a clearly negative one is a failure.
  const Matrix indefinite{{1, 0}, {0, -1}};
  // (0, 1e-6) gives -1e-12, which is clamped to zero. (0, 1e-3) gives -1e-6, which is refused.
  EXPECT_EQ(ar::quadratic_form(indefinite, std::vector<double>{0, 1e-6}).value(), 0.0);
  auto neg = ar::quadratic_form(indefinite, std::vector<double>{0, 1e-3});
  ASSERT_FALSE(neg);
  expect_error(neg.error(), Kind::NumericalFailure, "prior quadratic form is invalid");

  // 1e308 * 10 + 1e308 overflows to infinity.
  auto product = ar::matrix_vector_product(Matrix{{1e308, 1e308}}, std::vector<double>{10, 1});
  ASSERT_FALSE(product);
  expect_error(product.error(), Kind::NumericalFailure, "matrix-vector product contains a non-finite value");
  // The message begins with the given label, followed by "contains a non-finite value".
  auto finite = ar::ensure_finite_vector("posterior mean", std::vector<double>{1, std::nan("")});
  ASSERT_FALSE(finite);
  EXPECT_EQ(finite.error().message, "posterior mean contains a non-finite value");
}

}  // namespace
