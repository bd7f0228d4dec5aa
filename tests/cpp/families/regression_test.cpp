// State-space regression family and Fourier design: the design columns against their formula (negative
// starts, starts near the 64-bit limits, size guards), configurations over the three bases, the fit's
// checks and its Gibbs sweep replayed from the streams, coefficients and states against the Kalman filter
// with the variances held fixed, recovery of known values, reproducibility across pools, and the forecast.
#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/families/regression.hpp"
#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/state_space/state_space.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace br = zorvik_core::bayesian_regression;
namespace bf = zorvik_core::bayesian_forecast;
namespace bt = zorvik_core::bayesian_trend;
namespace bs = zorvik_core::bayesian_seasonal;
namespace fc = zorvik_core::forecast_common;
namespace ss = zorvik_core::state_space;
namespace rnd = zorvik_platform::random;

using namespace family_test;
using Rows = std::vector<std::vector<double>>;

// Signed 64-bit limits; starts at these values push start + r past the signed range within three
// rows.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// One refusal text shared by fourier_width and fourier_design, so a bad period/harmonics pair is
// reported the same way whether only the width or the whole design is asked for.
const std::string kPeriodText =
    "invalid parameter: period must be at least two; harmonics must be between one and floor(period/2)";

// ---- Fourier design -----------------------------------------------------------------------------------

// The design row of one phase, transcribed from its definition: harmonic j's angle is
// ((j * 2 pi) * phase) / period; sine then cosine, the cosine alone where 2j = period.
std::vector<double> fourier_row(double phase, std::uint64_t period, std::uint64_t harmonics) {
  std::vector<double> row;
  for (std::uint64_t j = 1; j <= harmonics; ++j) {
    // The grouping (j * 2 pi) * phase, then / period, is kept exactly because the tests compare
    // rows with EXPECT_EQ; another order of the same operations can differ in the last bit.
    const double angle = ((static_cast<double>(j) * 6.283185307179586) * phase) / static_cast<double>(period);
    // When 2j equals the period the sine is sin(pi * phase), zero at every integer phase, so that
    // column is dropped; period 4 with j = 2 gives only cos2.
    if (2 * j != period) row.push_back(std::sin(angle));
    row.push_back(std::cos(angle));
  }
  return row;
}

// Width is two columns per harmonic, less one when 2 * harmonics equals the period: (12, 6) gives
// 12 - 1 = 11, (7, 3) gives 6, and (kU64Max, kU64Max / 2) gives kU64Max - 1 because an odd period
// never reaches 2j = period.
TEST(FourierDesign, WidthCountsColumnsAndRefusesInvalidHarmonics) {
  struct Case {
    std::uint64_t period, harmonics, width;
  };
  for (const Case& k : {Case{12, 6, 11}, Case{12, 3, 6}, Case{2, 1, 1}, Case{7, 3, 6}, Case{52, 26, 51},
                        Case{kU64Max, kU64Max / 2, kU64Max - 1}}) {
    const auto w = br::fourier_width(k.period, k.harmonics);
    ASSERT_TRUE(w) << k.period << " " << k.harmonics;
    EXPECT_EQ(*w, k.width) << k.period << " " << k.harmonics;
  }
  struct Bad {
    std::uint64_t period, harmonics;
  };
  // Each pair breaks one rule: 7 is above floor(12/2) = 6, periods 1 and 0 are below two, 0
  // harmonics is below one, and 2 is above floor(3/2) = 1.
  for (const Bad& k : {Bad{12, 7}, Bad{1, 1}, Bad{4, 0}, Bad{0, 0}, Bad{3, 2}}) {
    const auto w = br::fourier_width(k.period, k.harmonics);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), kPeriodText);
    // A design of five rows must fail the same check with the same text, before any row is built.
    const auto d = br::fourier_design(5, k.period, k.harmonics, 0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), kPeriodText);
  }
}

TEST(FourierDesign, MatchesTheFormulaForNegativeAndPositiveStarts) {
  // Period 4 with both harmonics: columns sin1, cos1, cos2.
  const auto small = br::fourier_design(3, 4, 2, 0);
  ASSERT_TRUE(small);
  // Phases 0, 1 and 2 give angles 0, pi/2 and pi for the first harmonic; the tolerance of 1e-15
  // absorbs sin(pi) and cos(pi/2), which are tiny but not exactly zero.
  const Rows expected = {{0, 1, 1}, {1, 0, -1}, {0, -1, 1}};
  ASSERT_EQ(small->size(), 3u);
  for (std::size_t r = 0; r < 3; ++r) {
    ASSERT_EQ((*small)[r].size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR((*small)[r][c], expected[r][c], 1e-15) << r << "," << c;
  }
  // A start of -1 wraps to phase 3 of period 4, and this row must equal the formula exactly.
  const auto back = br::fourier_design(1, 4, 2, -1);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], fourier_row(3.0, 4, 2));

  for (std::uint64_t period : {2u, 7u, 12u, 52u}) {
    // For period 2 both choices are one harmonic, so that case is checked twice.
    for (std::uint64_t harmonics : {std::uint64_t{1}, period / 2}) {
      for (std::int64_t start : {std::int64_t{-3 * 52 - 5}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{13}}) {
        // 2 * period + 3 rows cover more than two full cycles, so every phase appears and the wrap
        // is crossed at least twice.
        const std::uint64_t count = 2 * period + 3;
        const auto d = br::fourier_design(count, period, harmonics, start);
        ASSERT_TRUE(d) << period;
        ASSERT_EQ(d->size(), count);
        const auto p = static_cast<std::int64_t>(period);
        for (std::uint64_t r = 0; r < count; ++r) {
          // C++ % truncates toward zero, so the residue is shifted and reduced again: -161 % 12 =
          // -5, + 12 = 7, % 12 = 7, the non-negative phase of start -161.
          const std::int64_t phase = ((start + static_cast<std::int64_t>(r)) % p + p) % p;
          EXPECT_EQ((*d)[r], fourier_row(static_cast<double>(phase), period, harmonics))
              << "period " << period << " harmonics " << harmonics << " start " << start << " row " << r;
        }
      }
    }
  }
  // Zero rows is accepted rather than refused: the width is still computed from period and
  // harmonics and no values are stored.
  const auto none = br::fourier_design_flat(0, 12, 6, 5);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows, 0u);
  EXPECT_EQ(none->width, 11u);
  EXPECT_TRUE(none->values.empty());
}

TEST(FourierDesign, PhasesNearTheIntegerLimitsAreExact) {
  // start + r leaves the signed 64-bit range on the second row; the phase is still exact. 2^63 = 8 mod 12, so
  // INT64_MAX = 7 and INT64_MIN = 4 (mod 12).
  struct Case {
    std::int64_t start;
    std::uint64_t period;
    std::vector<double> phases;
  };
  const std::vector<Case> cases = {
      {kI64Max, 12, {7, 8, 9}},
      {kI64Min, 12, {4, 5, 6}},
      {kI64Max, kU64Max, {9223372036854775807.0, 9223372036854775808.0, 9223372036854775809.0}},
      {-1, kU64Max, {static_cast<double>(kU64Max - 1), 0, 1}},
      // -2^63 mod (2^64 - 1) = 2^63 - 1, then 2^63 and 2^63 + 1 (each rounded to a double).
      {kI64Min, kU64Max, {9223372036854775807.0, 9223372036854775808.0, 9223372036854775809.0}},
  };
  for (const auto& k : cases) {
    // Period 12 uses six harmonics so the cosine-only column is included; the huge period uses
    // two.
    const std::uint64_t harmonics = k.period == 12 ? 6 : 2;
    const auto d = br::fourier_design_flat(3, k.period, harmonics, k.start);
    ASSERT_TRUE(d) << k.start;
    // The flat design is row-major, rows * width values, so row r is the slice [r * w, (r + 1) *
    // w).
    const auto w = static_cast<std::size_t>(d->width);
    for (std::size_t r = 0; r < 3; ++r) {
      const std::vector<double> row(d->values.begin() + static_cast<std::ptrdiff_t>(r * w),
                                    d->values.begin() + static_cast<std::ptrdiff_t>((r + 1) * w));
      EXPECT_EQ(row, fourier_row(k.phases[r], k.period, harmonics)) << k.start << " row " << r;
      // Even with phases near 2^63 the angle and its sine and cosine must stay finite.
      for (double v : row) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(FourierDesign, RefusesMoreThanTheValueLimit) {
  // Period 2 with one harmonic is one column, so 25,000,001 rows ask for one value above the
  // limit; the refusal text names the exact count.
  const auto big = br::fourier_design(25'000'001, 2, 1, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(),
            "invalid parameter: Fourier design would materialize 25000001 values, above the safety limit of 25 "
            "million" + kReduce);
  // Period 4 with two harmonics has width 3; the product wraps in 64 bits, and the refusal reports
  // an overflow instead of the wrapped count.
  const auto wrapped = br::fourier_design(1ULL << 63, 4, 2, 0);  // 3 * 2^63 wraps to 2^63 in 64 bits
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().to_string(),
            "invalid parameter: Fourier design size overflows and exceeds the safety limit of 25 million values" +
                kReduce);
}

// ---- configurations -----------------------------------------------------------------------------------

br::GaussianCoefficientPrior two_coefficients() {
  // Zero prior mean and covariance 10 * I, written row-major as a 2x2 matrix, for two
  // coefficients.
  return *br::GaussianCoefficientPrior::create({0.0, 0.0}, {10.0, 0.0, 0.0, 10.0});
}

bf::LocalLevelConfig level_config() {
  bf::LocalLevelConfig c;
  // Priors are {shape, scale} pairs: the checks below read scale 0.2 from the second entry here
  // and shape 4.0 from the first entry of the seasonal prior.
  c.process_variance_prior = {2.0, 0.2};
  c.observation_variance_prior = {2.0, 1.0};
  c.initial_mean = 0.0;
  c.initial_variance = 10.0;
  // Two chains of 20 kept draws after 10 warmup iterations, with seed 13 carried into the
  // regression config.
  c.chains = 2;
  c.warmup = 10;
  c.draws = 20;
  c.thin = 1;
  c.seed = 13;
  return c;
}

bt::LocalLinearTrendConfig trend_config() {
  bt::LocalLinearTrendConfig c;
  c.initial_mean = {1.0, 0.5};
  // Row-major 2x2 covariance of level and slope, with 0.5 off the diagonal.
  c.initial_covariance = {10.0, 0.5, 0.5, 1.0};
  c.level_variance_prior = {2.0, 0.2};
  c.slope_variance_prior = {2.0, 0.01};
  c.observation_variance_prior = {2.0, 1.0};
  c.chains = 2;
  c.warmup = 10;
  c.draws = 20;
  c.seed = 13;
  return c;
}

TEST(RegressionConfig, BuildsTheThreeBasesAndTheirInnovations) {
  const auto level = br::RegressionConfig::from_local_level(level_config(), two_coefficients());
  ASSERT_TRUE(level);
  EXPECT_EQ(level->base_model.dimension, 1u);
  EXPECT_EQ(level->base_model.initial_covariance, std::vector<double>{10.0});
  EXPECT_EQ(level->inferred_innovations, std::vector<std::uint64_t>{0});
  EXPECT_EQ(level->innovation_names, std::vector<std::string>{"process_variance"});
  EXPECT_EQ(level->innovation_priors[0].scale, 0.2);
  EXPECT_EQ(level->observation_variance_prior.scale, 1.0);
  EXPECT_EQ(level->coefficient_prior.mean.size(), 2u);
  EXPECT_EQ(level->seed, 13u);
  EXPECT_FALSE(level->seasonal_base);

  const auto trend = br::RegressionConfig::from_trend(trend_config(), two_coefficients());
  ASSERT_TRUE(trend);
  // Row-major transition [[1, 1], [0, 1]]: the level gains the slope each step and the slope
  // carries over; the observation reads the level alone.
  EXPECT_EQ(trend->base_model.transition, (std::vector<double>{1, 1, 0, 1}));
  EXPECT_EQ(trend->base_model.observation, (std::vector<double>{1, 0}));
  EXPECT_EQ(trend->base_model.initial_mean, (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(trend->base_model.initial_covariance, (std::vector<double>{10.0, 0.5, 0.5, 1.0}));
  // Both trend innovations are inferred, in the order level then slope, matching the two names.
  EXPECT_EQ(trend->inferred_innovations, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(trend->innovation_names, (std::vector<std::string>{"level_variance", "slope_variance"}));
  EXPECT_FALSE(trend->seasonal_base);

  bs::SeasonalLocalLevelConfig sc;
  sc.period = 4;
  sc.initial_seasonal_effects = {1.0, -1.0, 2.0, -2.0};
  sc.level_variance_prior = {3.0, 1.0};
  sc.seasonal_variance_prior = {4.0, 1.0};
  const auto seasonal = br::RegressionConfig::from_seasonal(sc, two_coefficients());
  ASSERT_TRUE(seasonal);
  EXPECT_EQ(seasonal->base_model.dimension, 4u);
  EXPECT_EQ(seasonal->innovation_names, (std::vector<std::string>{"level_variance", "seasonal_variance"}));
  EXPECT_EQ(seasonal->innovation_priors[1].shape, 4.0);
  EXPECT_TRUE(seasonal->seasonal_base);

  // These effects sum to 1, so the seasonal base is refused, and the text reports the sum.
  sc.initial_seasonal_effects = {1.0, 0.0, 0.0, 0.0};
  const auto refused = br::RegressionConfig::from_seasonal(sc, two_coefficients());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid parameter: initial seasonal effects must sum to zero; sum is 1");

  const auto empty = br::GaussianCoefficientPrior::create({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid dimension: coefficient prior must not be empty");
  // The matrix [[1, 2], [2, 1]] has eigenvalues 3 and -1, so it is symmetric but not positive
  // definite.
  const auto indefinite = br::GaussianCoefficientPrior::create({0.0, 0.0}, {1.0, 2.0, 2.0, 1.0});
  ASSERT_FALSE(indefinite);
  EXPECT_EQ(indefinite.error().to_string(),
            "matrix is not positive definite: coefficient prior covariance must be strictly positive definite");
}

// ---- fit ----------------------------------------------------------------------------------------------

// A local level (or trend) plus exog . beta plus noise; column 0 a cycle, column 1 a random regressor.
struct Data {
  std::vector<double> y;
  Rows exog;
  // The simulated level after the last step, the value the terminal state should recover.
  double last_level = 0.0;
};

Data simulate_level(std::size_t n, double q, double h, std::vector<double> beta, std::uint64_t seed,
                    std::size_t gap = 0) {
  // Each step takes three normals from this single generator in a fixed order: the regressor, the
  // level innovation, then the observation noise.
  rnd::ChaCha8 gen(seed);
  Data d;
  double level = 1.0;
  for (std::size_t t = 0; t < n; ++t) {
    const std::vector<double> row = {std::sin(0.7 * static_cast<double>(t)), rnd::standard_normal(gen)};
    // Random-walk level starting at 1.0; it moves before the observation at t, so y[0] already
    // sees one step.
    level += std::sqrt(q) * rnd::standard_normal(gen);
    const double v = level + beta[0] * row[0] + beta[1] * row[1] + std::sqrt(h) * rnd::standard_normal(gen);
    // With a gap g, every g-th observation (t % g == g - 1) is replaced by NaN; the exog row is
    // still kept, so rows stay aligned with y including the gaps.
    d.y.push_back((gap != 0 && t % gap == gap - 1) ? kNaN : v);
    d.exog.push_back(row);
  }
  d.last_level = level;
  return d;
}

TEST(RegressionFit, RefusesDataAndSettingsInOrder) {
  const auto base = br::RegressionConfig::from_trend(trend_config(), two_coefficients());
  ASSERT_TRUE(base);
  const std::vector<double> y = {1.0, 2.0, 3.0};
  const Rows x = {{0.0, 1.0}, {1.0, 0.0}, {0.5, 0.5}};
  // A coupling of 1e-300 between the two innovations, tiny but nonzero, so uncorrelatedness must
  // be tested exactly.
  auto correlated = *base;
  correlated.base_model.process_covariance = {1.0, 1e-300, 1e-300, 1.0};
  auto per_time = *base;
  // Per-time observation variances, which variance inference cannot use.
  ASSERT_TRUE(per_time.base_model.set_observation_variances(std::vector<double>{1.0, 1.0, 1.0}));
  struct Case {
    const char* name;
    std::function<void(br::RegressionConfig&)> edit;
    std::vector<double> y;
    Rows x;
    std::string text;
  };
  // Several cases also set thin = 0 or clear names so the earlier check's text must win, showing
  // the order of the checks: observations, then exog rows, then the schedule, then the base and
  // priors.
  const std::vector<Case> cases = {
      {"infinite", [](auto& c) { c.thin = 0; }, {1.0, kInf, 2.0}, x,
       "invalid parameter: observations may be finite or NaN, but not infinite"},
      {"finite count is k + 1", [](auto&) {}, {1.0, kNaN, 2.0}, x,
       "invalid parameter: a regression fit needs at least 3 finite observations, one per inferred variance (3); "
       "got 2"},
      {"exog rows", [](auto& c) { c.thin = 0; }, y, {{0.0, 1.0}},
       "invalid parameter: exog must have one row per observation, including missing observations"},
      {"schedule", [](auto& c) { c.thin = 0; }, y, x, "invalid parameter: thinning must be positive"},
      {"per-time observation variances", [&](auto& c) { c = per_time; c.innovation_names.clear(); }, y, x,
       "invalid parameter: regression variance inference requires a constant observation variance"},
      {"names", [](auto& c) { c.innovation_names.pop_back(); }, y, x,
       "invalid parameter: innovation indices, priors and names must align"},
      {"index beyond the base", [](auto& c) { c.inferred_innovations[1] = 2; }, y, x,
       "invalid parameter: innovation indices, priors and names must align"},
      {"repeated index",
       [](auto& c) { c.inferred_innovations = {1, 1}; c.innovation_priors[0].shape = 0.0; }, y, x,
       "invalid parameter: inferred innovation indices must be unique and uncorrelated with all other "
       "innovations for inverse-gamma conjugacy"},
      {"correlated innovation",
       [&](auto& c) {
         // One inferred innovation leaves two variances, so two finite observations are enough and
         // the coupling check is reached.
         c = correlated;
         c.inferred_innovations = {0};
         c.innovation_priors.pop_back();
         c.innovation_names.pop_back();
       },
       {1.0, 2.0},
       {{0.0, 1.0}, {1.0, 0.0}},
       "invalid parameter: inferred innovation indices must be unique and uncorrelated with all other "
       "innovations for inverse-gamma conjugacy"},
      // Q(1, 0) = 1e-300 passes the symmetry tolerance against Q(0, 1) = 0, but still couples the
      // innovations: the column is tested as well as the row.
      {"correlated through the column",
       [](auto& c) {
         c.base_model.process_covariance = {1.0, 0.0, 1e-300, 1.0};
         c.inferred_innovations = {0};  // row 0 is (1, 0); only column 0 holds the coupling
         c.innovation_priors.pop_back();
         c.innovation_names.pop_back();
       },
       {1.0, 2.0},
       {{0.0, 1.0}, {1.0, 0.0}},
       "invalid parameter: inferred innovation indices must be unique and uncorrelated with all other "
       "innovations for inverse-gamma conjugacy"},
      {"base lists that disagree with its dimension", [](auto& c) { c.base_model.process_covariance = {1.0}; }, y,
       x, "invalid dimension: process covariance has 1 entries; expected 4"},
      {"innovation prior", [](auto& c) { c.innovation_priors[1].scale = kNaN; }, y, x,
       "invalid parameter: slope_variance prior scale must be finite and strictly positive"},
      {"observation prior", [](auto& c) { c.observation_variance_prior.shape = 0.0; }, y, x,
       "invalid parameter: observation_variance prior shape must be finite and strictly positive"},
      {"retained size (2 + 2 + 2 + 1 per draw)", [](auto& c) { c.chains = 1; c.draws = 3'571'429; }, y, x,
       "invalid parameter: regression fit would materialize 25000003 values, above the safety limit of 25 "
       "million" + kReduce},
      {"feature count", [](auto&) {}, y, {{0.0, 1.0}, {1.0}, {0.5, 0.5}},
       "invalid dimension: exog feature count has 1 entries; expected 2"},
      {"exog value", [](auto&) {}, y, {{0.0, 1.0}, {1.0, kNaN}, {0.5, 0.5}},
       "non-finite value: observation rows must contain only finite values"},
      {"empty coefficient prior", [](auto& c) { c.coefficient_prior = {}; }, y, {{}, {}, {}},
       "invalid dimension: coefficient prior must not be empty"},
  };
  // Every case goes through fit_regression with its own y and exog, and must give exactly its
  // listed text.
  expect_refusals(cases, *base, [](const auto& k, const auto& config) { return br::fit_regression(k.y, k.x, config); });
}

TEST(RegressionFit, RefusesAWorkingSetAboveTheLimit) {
  // (N + 1) * 3 * 3 * 3 working values with N = 925,925 is 25,000,002 (local level with two coefficients).
  const auto config = br::RegressionConfig::from_local_level(level_config(), two_coefficients());
  // Only two values are finite, which is enough for a local level (one innovation plus the
  // observation variance), so the working-set limit is the first check to fail.
  std::vector<double> y(925'925, kNaN);
  y[0] = 1.0;
  y[1] = 2.0;
  const Rows x(y.size(), std::vector<double>{0.0, 0.0});
  const auto r = br::fit_regression(y, x, *config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid parameter: regression fit would materialize 25000002 values, above the safety limit of 25 "
            "million" + kReduce);
}

TEST(RegressionFit, CoreErrorsKeepTheirTextAndNumericalKind) {
  rnd::ChaCha8 rng(1);
  // A zero count with these priors leaves a conditional of shape 0, which draw_variance refuses as
  // a numerical failure naming both parameters.
  const auto bad = br::draw_variance(0, 0.0, 1.0, 0.0, rng);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "numerical failure: invalid inverse-gamma conditional (shape=0, scale=1)");
  // Forecast errors are mapped back with their message: invalid observations become an invalid
  // parameter and a numerical failure keeps its kind.
  EXPECT_EQ(br::from_forecast_error(fc::BayesianForecastError::invalid_observations("x")).to_string(),
            "invalid parameter: x");
  EXPECT_EQ(br::from_forecast_error(fc::BayesianForecastError::numerical_failure("y")).to_string(),
            "numerical failure: y");
}

// The sweep replayed from the streams' definition on the augmented model: the joint path, the innovation
// variances from the base transitions, then the observation variance from the observed residuals.
std::vector<br::RegressionDraw> replay_chain(const std::vector<double>& y, const Rows& exog,
                                             const br::RegressionConfig& c, std::uint64_t chain,
                                             std::uint64_t iterations) {
  const std::size_t n = c.base_model.dimension;
  const std::size_t m = c.coefficient_prior.mean.size();
  // The joint state puts the n base states first and the m coefficients after them, so a
  // coefficient sits at index n + col.
  const std::size_t d = n + m;
  const std::size_t k = c.inferred_innovations.size();
  // Each chain has its own streams under the fit tag: the start stream gives only the initial
  // variances and the sweep stream gives every draw after that.
  ChainStreams streams(c.seed, rnd::kTagRegFit, chain);
  rnd::ChaCha8& rng = streams.sweep;
  std::vector<double> v(k);
  // Initial variances come from the start stream in a fixed order, innovations first and then the
  // observation variance; a different order would shift every later draw.
  for (std::size_t j = 0; j < k; ++j) v[j] = start_variance(streams.start, c.innovation_priors[j]);
  double h = start_variance(streams.start, c.observation_variance_prior);
  // The observation variance counts only finite observations, while each innovation variance below
  // counts all y.size() transitions, gaps included.
  const std::uint64_t observed = finite_count(y);
  auto model = c.base_model.with_static_regression(exog, c.coefficient_prior.mean, c.coefficient_prior.covariance);
  EXPECT_TRUE(model);
  std::vector<br::RegressionDraw> out;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t i = c.inferred_innovations[j];
      // Only the diagonal entries of the inferred innovations are overwritten, using the joint row
      // stride d; the coefficients' entries keep the prior's values.
      model->process_covariance[i * d + i] = v[j];
    }
    model->observation_variance = h;
    // FFBS draws one joint path of y.size() + 1 states, where state(0) is the initial state and
    // state(t) follows observation t - 1.
    const auto path = model->sample_states_ffbs(y, rng);
    EXPECT_TRUE(path);
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t i = c.inferred_innovations[j];
      double s = 0.0;
      for (std::size_t t = 1; t <= y.size(); ++t) {
        // Each sum starts from -0.0 because -0.0 + x is x bit for bit, zero included, so the
        // result matches a sum that starts at its first term.
        double predicted = -0.0;
        for (std::size_t col = 0; col < n; ++col) {
          // Only the n base columns of transition row i enter; the coefficients are static and
          // never move the base states.
          predicted += c.base_model.transition[i * n + col] * path->state(t - 1)[col];
        }
        s += (path->state(t)[i] - predicted) * (path->state(t)[i] - predicted);
      }
      // Each innovation variance is drawn right after the path and before the next one, all from
      // the same sweep stream, one variance per inferred index.
      v[j] = draw_variance(y.size(), 0.5 * s, c.innovation_priors[j], rng);
    }
    double s = 0.0;
    for (std::size_t t = 0; t < y.size(); ++t) {
      if (std::isnan(y[t])) continue;
      // Observation t pairs with state t + 1, given the offset of the initial state.
      const auto x = path->state(t + 1);
      double zx = -0.0, bx = -0.0;
      for (std::size_t col = 0; col < n; ++col) zx += c.base_model.observation[col] * x[col];
      for (std::size_t col = 0; col < m; ++col) bx += exog[t][col] * x[n + col];
      s += (y[t] - zx - bx) * (y[t] - zx - bx);
    }
    // The observation variance is drawn last, from the residuals after both the base observation
    // and the regression term are removed.
    h = draw_variance(observed, 0.5 * s, c.observation_variance_prior, rng);
    const auto last = path->state(y.size());
    // A draw stores the new variances, the coefficients from the last joint state, the base part
    // of that state, and h, in that order.
    out.push_back({v, std::vector<double>(last.begin() + n, last.end()),
                   std::vector<double>(last.begin(), last.begin() + n), h});
  }
  return out;
}

TEST(RegressionFit, FollowsTheChainStreamsOnATrendBase) {
  // Thirty observations with a gap of 8, so y[7], y[15] and y[23] are missing.
  const auto data = simulate_level(30, 0.2, 0.5, {1.0, -0.5}, 6, 8);
  auto config = *br::RegressionConfig::from_trend(trend_config(), two_coefficients());
  config.warmup = 2;
  config.draws = 2;
  config.thin = 3;  // 8 iterations; 4 and 7 are kept
  const auto fit = br::fit_regression(data.y, data.exog, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_EQ(fit->config.innovation_names, config.innovation_names);
  for (std::uint64_t c = 0; c < 2; ++c) {
    const auto all = replay_chain(data.y, data.exog, config, c, 8);
    ASSERT_EQ(fit->chains[c].size(), 2u);
    // Kept draws must equal the replayed iterations bit for bit, for each chain.
    EXPECT_EQ(fit->chains[c][0], all[4]) << "chain " << c;
    EXPECT_EQ(fit->chains[c][1], all[7]) << "chain " << c;
  }
}

TEST(RegressionFit, CoefficientsAndTerminalStatesMatchTheFilterWhenTheVariancesAreHeldFixed) {
  // Priors of shape 1e7 pin the variances; every iteration's last joint state is then an exact draw from the
  // last filtered moments of the augmented model.
  const double q = 0.2, h = 0.7;
  const auto data = simulate_level(40, q, h, {1.0, -0.5}, 21, 7);
  auto lc = level_config();
  const double a = 1e7;
  // An inverse-gamma with shape a and scale q(a + 1) has its mode at q; with a = 1e7 the data
  // barely move it, so the variances stay at q and h.
  lc.process_variance_prior = {a, q * (a + 1.0)};
  lc.observation_variance_prior = {a, h * (a + 1.0)};
  lc.chains = 4;
  lc.warmup = 5;
  lc.draws = 1500;
  const auto config = br::RegressionConfig::from_local_level(lc, two_coefficients());
  const auto fit = br::fit_regression(data.y, data.exog, *config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  // The same model with its variances fixed at q and h, filtered directly as the reference.
  auto base = ss::LinearGaussianStateSpace::local_level(q, h, lc.initial_mean, lc.initial_variance);
  auto augmented = base->with_static_regression(data.exog, config->coefficient_prior.mean,
                                                config->coefficient_prior.covariance);
  ASSERT_TRUE(augmented);
  const auto filtered = augmented->filter(data.y);
  ASSERT_TRUE(filtered);
  const auto mean = filtered->filtered_mean(data.y.size() - 1);
  const auto cov = filtered->filtered_covariance(data.y.size() - 1);
  SampleMoments moments(3);
  for (const auto& chain : fit->chains) {
    for (const auto& d : chain) {
      // Order follows the augmented state: level, then the two coefficients, matching the filtered
      // mean and covariance indices.
      const double x[3] = {d.terminal_state[0], d.coefficients[0], d.coefficients[1]};
      moments.add(x);
    }
  }
  // Four chains of 1500 draws give 6000 samples; with the variances fixed, each FFBS path does not
  // depend on the previous one, so the draws count as independent.
  const double np = moments.count();
  for (std::size_t i = 0; i < 3; ++i) {
    const double m = moments.mean(i);
    const double v = moments.variance(i);
    const double var = cov[i * 3 + i];
    // The mean must lie within 4.5 standard errors, sqrt(var / np).
    EXPECT_NEAR(m, mean[i], 4.5 * std::sqrt(var / np)) << "coordinate " << i;
    // For normal samples the sample variance has standard error about var * sqrt(2 / np); the
    // bound is 4.5 of those.
    EXPECT_NEAR(v, var, 4.5 * var * std::sqrt(2.0 / np)) << "coordinate " << i;
  }
}

TEST(RegressionFit, RecoversCoefficientsAndVariancesFromASeriesWithGaps) {
  const double q = 0.1, h = 0.5;
  const std::vector<double> beta = {2.0, -1.0};
  // Five hundred steps with every 23rd observation missing, and weak priors on both variances.
  const auto data = simulate_level(500, q, h, beta, 99, 23);
  auto lc = level_config();
  lc.process_variance_prior = {1.0, 0.05};
  lc.observation_variance_prior = {1.0, 0.1};
  lc.chains = 2;
  lc.warmup = 200;
  lc.draws = 300;
  const auto config = br::RegressionConfig::from_local_level(lc, two_coefficients());
  const auto fit = br::fit_regression(data.y, data.exog, *config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  const auto report = fit->diagnostics();
  // Five parameters: one innovation variance, the observation variance, two coefficients and one
  // terminal state.
  ASSERT_EQ(report.params.size(), 5u);
  const std::vector<std::string> names = {"process_variance", "observation_variance", "coefficient[0]",
                                          "coefficient[1]", "terminal_state[0]"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(report.params[i].name, names[i]);
  EXPECT_EQ(fit->parameter_names(), names);
  // Each true value must lie within four posterior standard deviations of the posterior mean.
  EXPECT_NEAR(report.params[0].mean, q, 4.0 * report.params[0].std);
  EXPECT_NEAR(report.params[1].mean, h, 4.0 * report.params[1].std);
  EXPECT_NEAR(report.params[2].mean, beta[0], 4.0 * report.params[2].std);
  EXPECT_NEAR(report.params[3].mean, beta[1], 4.0 * report.params[3].std);
  EXPECT_NEAR(report.params[4].mean, data.last_level, 4.0 * report.params[4].std);
  const auto& d = fit->chains[1][9];
  // parameter_samples lists each draw's values in the same order as the parameter names.
  EXPECT_EQ(fit->parameter_samples()[1][9],
            (std::vector<double>{d.innovation_variances[0], d.observation_variance, d.coefficients[0],
                                 d.coefficients[1], d.terminal_state[0]}));
}

TEST(RegressionFit, SameSeedSameDrawsAndForecastsWithAnyWorkerCount) {
  const auto data = simulate_level(50, 0.2, 0.5, {1.0, -0.5}, 31, 9);
  auto lc = level_config();
  lc.chains = 3;
  const auto config = br::RegressionConfig::from_local_level(lc, two_coefficients());
  // The same fit in pools of one and three workers must give identical chains, so no draw may
  // depend on scheduling.
  const auto one = on_workers(1, [&] { return br::fit_regression(data.y, data.exog, *config); });
  const auto three = on_workers(3, [&] { return br::fit_regression(data.y, data.exog, *config); });
  ASSERT_TRUE(one && three);
  EXPECT_EQ(one->chains, three->chains);
  const Rows future = {{0.1, 0.2}, {0.3, -0.4}, {1.0, 0.0}};
  // Forecasts with seed 8 must also match across pool sizes, path for path.
  const auto f1 = on_workers(1, [&] { return one->forecast(future, 8); });
  const auto f3 = on_workers(3, [&] { return one->forecast(future, 8); });
  ASSERT_TRUE(f1 && f3);
  EXPECT_TRUE(std::ranges::equal(f1->observation_paths.values(), f3->observation_paths.values()));
  EXPECT_TRUE(std::ranges::equal(f1->level_paths.values(), f3->level_paths.values()));
}

// ---- forecast -----------------------------------------------------------------------------------------

br::RegressionPosterior trend_posterior() {
  br::RegressionPosterior p;
  p.config = *br::RegressionConfig::from_trend(trend_config(), two_coefficients());
  // Chain 0 holds two draws and chain 1 holds one; each draw is {innovation variances,
  // coefficients, terminal state, observation variance}.
  p.chains = {{{{0.5, 0.1}, {1.0, -2.0}, {10.0, 1.0}, 0.7}, {{0.2, 0.3}, {0.5, 0.5}, {-3.0, -0.5}, 1.5}},
              {{{1.0, 0.05}, {0.0, 1.0}, {4.0, 0.0}, 0.1}}};
  return p;
}

TEST(RegressionForecast, ReplaysEachDrawOverTheFutureRows) {
  const auto posterior = trend_posterior();
  const Rows future = {{1.0, 0.0}, {0.5, -1.0}, {0.0, 2.0}, {-1.0, 1.0}};
  const std::uint64_t seed = 55;
  const auto f = posterior.forecast(future, seed);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->horizon(), future.size());
  for (std::size_t c = 0; c < posterior.chains.size(); ++c) {
    // One forecast stream per chain under the prediction tag; the draws of a chain use it one
    // after another, each taking its transition and its noise step by step.
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagRegPred, c));
    for (std::size_t d = 0; d < posterior.chains[c].size(); ++d) {
      const auto& draw = posterior.chains[c][d];
      auto model = posterior.config.base_model;
      // Entries 0 and 3 are the diagonal of the 2x2 process covariance: the level and slope
      // variances.
      model.process_covariance[0] = draw.innovation_variances[0];
      model.process_covariance[3] = draw.innovation_variances[1];
      std::vector<double> x = draw.terminal_state;
      double total = 0.0;
      for (std::size_t t = 0; t < future.size(); ++t) {
        // Each step first draws the state transition and then the observation noise, both from the
        // chain's stream; this order fixes every value checked below.
        x = *model.simulate_transition(x, rng);
        const double r = future[t][0] * draw.coefficients[0] + future[t][1] * draw.coefficients[1];
        const double mu = x[0] + r;  // Z = [1, 0]
        const double y = mu + std::sqrt(draw.observation_variance) * rnd::standard_normal(rng);
        total += y;
        EXPECT_EQ(f->level_paths.at(c, d, t), x[0]);
        EXPECT_EQ(f->second_state_paths.at(c, d, t), x[1]);  // the slope
        EXPECT_EQ(f->regression_paths.at(c, d, t), r);
        EXPECT_EQ(f->mean_paths.at(c, d, t), mu);
        EXPECT_EQ(f->observation_paths.at(c, d, t), y);
        EXPECT_EQ(f->cumulative_observation_paths.at(c, d, t), total);
      }
    }
  }
  // Quantiles 0 and 1 should be the minimum and maximum over the three draws.
  const std::vector<double> probs = {0.0, 1.0};
  const auto oq = f->observation_quantiles(probs);
  const auto cq = f->cumulative_observation_quantiles(probs);
  const auto om = f->observation_means();
  const auto cm = f->cumulative_observation_means();
  ASSERT_TRUE(oq && cq && om && cm);
  for (std::size_t t = 0; t < future.size(); ++t) {
    double lo = kInf, hi = -kInf, sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      lo = std::min(lo, f->observation_paths.path(k)[t]);
      // The upper quantile is taken over the cumulative paths, so it is compared with their
      // maximum.
      hi = std::max(hi, f->cumulative_observation_paths.path(k)[t]);
      sum += f->observation_paths.path(k)[t];
    }
    EXPECT_EQ((*oq)[0].values[t], lo);
    EXPECT_EQ((*cq)[1].values[t], hi);
    // The tolerance grows with the size of the sum to absorb rounding in the mean.
    EXPECT_NEAR((*om)[t], sum / 3.0, 1e-9 * (1.0 + std::fabs(sum)));
  }
  // Only the length of the cumulative means is checked.
  EXPECT_EQ(cm->size(), future.size());
}

TEST(RegressionForecast, ALocalLevelBaseHasZeroSecondStatePaths) {
  br::RegressionPosterior p;
  p.config = *br::RegressionConfig::from_local_level(level_config(), two_coefficients());
  // One draw: process variance 0.3, coefficients {1, 2}, level 5, observation variance 0.4.
  p.chains = {{{{0.3}, {1.0, 2.0}, {5.0}, 0.4}}};
  const auto f = p.forecast({{1.0, 1.0}, {0.0, 0.0}}, 3);
  ASSERT_TRUE(f) << f.error().to_string();
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(f->second_state_paths.at(0, 0, t), 0.0);
    // With no second state the mean is just level plus regression at each step.
    EXPECT_EQ(f->mean_paths.at(0, 0, t), f->level_paths.at(0, 0, t) + f->regression_paths.at(0, 0, t));
  }
  // The first future row {1, 1} times coefficients {1, 2} gives 3.
  EXPECT_EQ(f->regression_paths.at(0, 0, 0), 3.0);
}

TEST(RegressionForecast, RefusesBadRowsAndDrawsBeforeSimulating) {
  const auto good = trend_posterior();
  const Rows rows = {{1.0, 0.0}};
  const std::string exog_text =
      "invalid parameter: future exog must be nonempty, finite, and match training feature count/order";
  const std::string draws_text =
      "invalid parameter: posterior chains must contain finite, dimensionally valid joint draws";
  struct Case {
    const char* name;
    std::function<void(br::RegressionPosterior&)> edit;
    Rows rows;
    std::string text;
  };
  // "No rows" also clears the chains yet still gets the exog text, so the rows are checked before
  // the draws.
  const std::vector<Case> cases = {
      {"no rows", [](auto& p) { p.chains.clear(); }, {}, exog_text},
      {"row length", [](auto&) {}, {{1.0, 0.0}, {1.0, 0.0, 0.0}}, exog_text},
      {"row value", [](auto&) {}, {{1.0, kNaN}}, exog_text},
      {"no chain", [](auto& p) { p.chains.clear(); }, rows, draws_text},
      {"empty chain", [](auto& p) { p.chains[1].clear(); }, rows, draws_text},
      {"index beyond the base", [](auto& p) { p.config.inferred_innovations[1] = 2; }, rows, draws_text},
      {"coefficient count", [](auto& p) { p.chains[1][0].coefficients.push_back(1.0); }, rows, draws_text},
      {"state count", [](auto& p) { p.chains[0][1].terminal_state.pop_back(); }, rows, draws_text},
      {"variance count", [](auto& p) { p.chains[0][0].innovation_variances.pop_back(); }, rows, draws_text},
      {"zero observation variance", [](auto& p) { p.chains[1][0].observation_variance = 0.0; }, rows, draws_text},
      {"zero innovation variance", [](auto& p) { p.chains[1][0].innovation_variances[1] = 0.0; }, rows, draws_text},
      {"state value", [](auto& p) { p.chains[0][1].terminal_state[0] = kInf; }, rows, draws_text},
      {"coefficient value", [](auto& p) { p.chains[0][1].coefficients[1] = kNaN; }, rows, draws_text},
      {"size", [](auto& p) { p.chains = {std::vector(1000, p.chains[0][0])}; }, Rows(4167, {1.0, 0.0}),
       "invalid parameter: regression forecast would materialize 25002000 values, above the safety limit of 25 "
       "million" + kReduce},
      {"overflow",
       [](auto& p) {
         // The state plus the regression, 1.7e308 + 1.7e308, is beyond the largest double, so the
         // mean overflows.
         p.chains[1][0].terminal_state = {1.7e308, 0.0};
         p.chains[1][0].coefficients = {1.7e308, 0.0};
       },
       rows,
       "numerical failure: forecast overflowed"},
  };
  // Each case forecasts its rows with seed 1 and must give exactly its listed text.
  expect_refusals(cases, good, [](const auto& k, const auto& p) { return p.forecast(k.rows, 1); });
}

}  // namespace
