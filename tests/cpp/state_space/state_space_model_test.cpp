// The state-space model: constructor refusals in their order, the four builders, per-time rows and
// variances, static regression and its size guards, series validation, and the matrix routines
// (symmetry test, positive semidefinite factor, products), and the texts of errors and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/forecast_error.hpp"
#include "forecast/family_support.hpp"
#include "state_space/state_space_reference.hpp"

namespace {

using namespace ss_test;
using ss::LinearGaussianStateSpace;
using ss::StateSpaceError;
using Kind = StateSpaceError::Kind;
using family_test::kReduce;

// Turns a result into one comparable string: "<ok>" on success, otherwise the error's text, so the
// tables below can list successes and refusals in a single column.
template <class T>
std::string error_text(const ss::Result<T>& r) {
  return r.has_value() ? std::string("<ok>") : r.error().to_string();
}

// Builds a two-state model with the arguments in create's order (transition, observation, process
// covariance, initial mean, initial covariance); the observation variance defaults to 1.0.
ss::Result<LinearGaussianStateSpace> two_state(std::vector<double> t, std::vector<double> z, std::vector<double> q,
                                               std::vector<double> a0, std::vector<double> p0, double h = 1.0) {
  return LinearGaussianStateSpace::create(2, std::move(t), std::move(z), std::move(q), std::move(a0), std::move(p0), h);
}

// Each case keeps the earlier checks satisfied and breaks a later one alongside another, so the
// text shows which check fires first. For example, "observation values" has both a NaN in the
// observation and an infinity in the initial mean, and only the observation is reported. Likewise,
// "observation variance" pairs h = 0 with an asymmetric Q, and the variance is reported.
TEST(StateSpaceModel, ConstructorRefusesInOrder) {
  const std::vector<double> i2 = {1, 0, 0, 1};
  struct Case {
    const char* name;
    // std::function lets the lambdas capture i2 by reference; every one is called inside the loop
    // below, while i2 is still alive.
    std::function<ss::Result<LinearGaussianStateSpace>()> make;
    std::string text;
  };
  // With n = 2^32, n squared is 2^64, which does not fit in 64 bits; the size refusal must come
  // before any length check.
  const std::vector<Case> cases = {
      {"zero dimension", [] { return LinearGaussianStateSpace::create(0, {}, {}, {}, {}, {}, 1.0); },
       "invalid dimension: latent dimension must be positive"},
      {"n squared overflows", [] { return LinearGaussianStateSpace::create(std::uint64_t{1} << 32, {}, {}, {}, {}, {}, 1.0); },
       "invalid dimension: latent dimension is too large"},
      {"transition length", [&] { return two_state({1, 0, 0}, {1, 0}, i2, {0, 0}, i2); },
       "invalid dimension: transition has 3 entries; expected 4"},
      {"initial covariance length before any value", [&] { return two_state(i2, {1, kNaN}, i2, {0, 0}, {1}); },
       "invalid dimension: initial covariance has 1 entries; expected 4"},
      {"observation values", [&] { return two_state(i2, {1, kNaN}, i2, {0, kInf}, i2); },
       "non-finite value: observation must contain only finite values"},
      {"initial mean values", [&] { return two_state(i2, {1, 0}, i2, {0, kInf}, i2); },
       "non-finite value: initial mean must contain only finite values"},
      {"observation variance", [&] { return two_state(i2, {1, 0}, {1, 5, 0, 1}, {0, 0}, i2, 0.0); },
       "invalid variance: observation variance must be finite and strictly positive"},
      {"process covariance asymmetric", [&] { return two_state(i2, {1, 0}, {1, 5, 0, 1}, {0, 0}, {1, 7, 0, 1}); },
       "matrix is not symmetric: process covariance differs at (1, 0) and (0, 1)"},
      {"initial covariance asymmetric", [&] { return two_state(i2, {1, 0}, i2, {0, 0}, {1, 1 + 2e-10, 1, 1}); },
       "matrix is not symmetric: initial covariance differs at (1, 0) and (0, 1)"},
      {"process covariance indefinite", [&] { return two_state(i2, {1, 0}, {1, 2, 2, 1}, {0, 0}, i2); },
       "matrix is not positive semidefinite: process covariance must be positive semidefinite"},
      {"zero diagonal with a nonzero in its row", [&] { return two_state(i2, {1, 0}, {0, 1e-3, 1e-3, 1}, {0, 0}, i2); },
       "matrix is not positive semidefinite: process covariance must be positive semidefinite"},
      {"singular initial covariance", [&] { return two_state(i2, {1, 0}, i2, {0, 0}, {1, 1, 1, 1}); },
       "matrix is not positive definite: initial covariance must be strictly positive definite"},
      {"local level negative process variance", [] { return LinearGaussianStateSpace::local_level(-1, 1, 0, 1); },
       "matrix is not positive semidefinite: process covariance must be positive semidefinite"},
      {"local level zero initial variance", [] { return LinearGaussianStateSpace::local_level(1, 1, 0, 0); },
       "matrix is not positive definite: initial covariance must be strictly positive definite"},
  };
  // A case that wrongly succeeds fails here with "<ok>" as the actual text.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.make()), c.text) << c.name;
}

TEST(StateSpaceModel, SymmetryToleranceAndDiagonalFlag) {
  // Relative to a scale of 1: 5e-11 passes, 2e-10 fails.
  EXPECT_TRUE(ss::check_symmetric("m", std::vector<double>{1, 1 + 5e-11, 1, 1}, 2).has_value());
  // 2e-10 off a scale of 1 exceeds the relative tolerance, and the same gap is what "initial
  // covariance asymmetric" above relies on.
  EXPECT_FALSE(ss::check_symmetric("m", std::vector<double>{1, 1 + 2e-10, 1, 1}, 2).has_value());
  const std::vector<double> i2 = {1, 0, 0, 1};
  // A -0.0 off the diagonal still counts as diagonal, because it compares equal to zero.
  EXPECT_TRUE(two_state(i2, {1, 0}, {1, -0.0, -0.0, 1}, {0, 0}, i2)->process_diagonal);
  // 1e-300 is not zero, so the flag is cleared however small the off-diagonal entry is.
  EXPECT_FALSE(two_state(i2, {1, 0}, {1, 1e-300, 1e-300, 1}, {0, 0}, i2)->process_diagonal);
  // A rank-one Q is accepted; so is a zero Q of one state.
  EXPECT_TRUE(two_state(i2, {1, 0}, {1, 1, 1, 1}, {0, 0}, i2).has_value());
  // local_level with process variance 0.0 shows that a one-state zero Q passes the semidefinite
  // check.
  EXPECT_TRUE(LinearGaussianStateSpace::local_level(0.0, 1.0, 0.0, 1.0).has_value());
}

// For each accepted matrix, the factor F must rebuild it as F F^T within 1e-13. Refusals cover an
// indefinite matrix, a negative variance, a zero diagonal with a nonzero entry in its row, and
// NaN.
TEST(StateSpaceModel, PositiveSemidefiniteFactor) {
  struct Case {
    std::vector<double> m;
    std::size_t n;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{4, 2, 2, 3}, 2, true},                 // definite: scaled Cholesky
      {{1, 1, 1, 1}, 2, true},                 // rank one: pivoted, zero second column
      {{2, 0, 0, 0}, 2, true},                 // zero variance with zero row
      {{0}, 1, true},                          // rank zero
      {{4, 2, 0, 2, 1, 0, 0, 0, 9}, 3, true},  // rank two of three
      {{1, 2, 2, 1}, 2, false},
      {{-1}, 1, false},
      {{0, 1e-300, 1e-300, 1}, 2, false},
      {{kNaN}, 1, false},
  };
  for (const Case& c : cases) {
    const auto f = ss::positive_semidefinite_factor(c.m, c.n);
    // Only the first entry and n are printed to tell the cases apart.
    ASSERT_EQ(f.has_value(), c.ok) << c.m[0] << " n=" << c.n;
    if (!f) continue;
    // mat_mul_transpose_right(a, b, n) forms a b^T (see MatrixProducts), so passing the factor
    // twice gives F F^T.
    const auto back = ss::mat_mul_transpose_right(*f, *f, c.n);
    for (std::size_t i = 0; i < c.n * c.n; ++i) EXPECT_NEAR(back[i], c.m[i], 1e-14 * 10) << i;
  }
  // In a row-major 2 x 2 factor, entries 1 and 3 form the second column. For the rank-one matrix,
  // that column must be exactly zero.
  const auto rank_one = *ss::positive_semidefinite_factor(std::vector<double>{1, 1, 1, 1}, 2);
  EXPECT_EQ(rank_one[1], 0.0);
  EXPECT_EQ(rank_one[3], 0.0);
}

// Diagonal covariances are decided from their diagonals without factorising; the verdicts and their order
// must be those of the general factorisations, signed zeros included.
TEST(StateSpaceModel, DiagonalCovariancesDecidedLikeTheFactorisations) {
  // A negative zero, used to check that -0.0 variances and off-diagonals are judged like +0.0.
  const double z = -0.0;
  const std::vector<double> t3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // A 3 x 3 matrix with a, b, c on the diagonal and off in all six off-diagonal places.
  const auto diag3 = [](double a, double b, double c, double off = 0.0) {
    return std::vector<double>{a, off, off, off, b, off, off, off, c};
  };
  const std::string psd = "matrix is not positive semidefinite: process covariance must be positive semidefinite";
  const std::string pd = "matrix is not positive definite: initial covariance must be strictly positive definite";
  struct Case {
    const char* name;
    std::vector<double> q, p0;
    std::string text;
  };
  // The last two cases pin the order of checks. A negative process variance is reported before a
  // zero initial variance, and an asymmetric initial covariance is reported even though Q is also
  // indefinite. So both symmetry checks come before either factor.
  const std::vector<Case> cases = {
      {"positive", diag3(1, 2, 3), diag3(4, 5, 6), "<ok>"},
      {"zero and negative-zero variances, negative-zero off-diagonal", diag3(0, z, 3, z), diag3(4, 5, 6, z), "<ok>"},
      {"negative process variance", diag3(1, -1e-300, 3), diag3(4, 5, 6), psd},
      {"zero initial variance", diag3(1, 2, 3), diag3(4, 0, 6), pd},
      {"negative-zero initial variance", diag3(1, 2, 3), diag3(4, z, 6, z), pd},
      {"process refusal before the initial one", diag3(-1, 2, 3), diag3(0, 5, 6), psd},
      {"initial symmetry before the process factor", diag3(-1, 2, 3), {4, 1, 0, 0, 5, 0, 0, 0, 6},
       "matrix is not symmetric: initial covariance differs at (1, 0) and (0, 1)"},
  };
  for (const Case& c : cases) {
    const auto m = LinearGaussianStateSpace::create(3, t3, {1, 0, 0}, c.q, {0, 0, 0}, c.p0, 1.0);
    EXPECT_EQ(error_text(m), c.text) << c.name;
    // Every accepted case must also be accepted by the general factorisations, with the diagonal
    // flag set.
    if (m) {
      EXPECT_TRUE(m->process_diagonal) << c.name;
      EXPECT_TRUE(ss::positive_semidefinite_factor(c.q, 3).has_value()) << c.name;
      EXPECT_TRUE(zorvik_core::forecast_common::cholesky(c.p0, 3).has_value()) << c.name;
    }
  }
  // A positive diagonal with +0 elsewhere factors to the square roots bit for bit; a -0 off the diagonal
  // still goes through the general factorisation, whose factor keeps the sign.
  const std::vector<double> d = {2.0, 0.3, 7.5};
  // For d = {2, 0.3, 7.5}, the diagonal is compared exactly against std::sqrt, and each
  // off-diagonal must be +0.0, not -0.0.
  const auto f = ss::positive_semidefinite_factor(diag3(d[0], d[1], d[2]), 3).value();
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (i == j) {
        EXPECT_EQ(f[i * 3 + j], std::sqrt(d[i]));
      } else {
        EXPECT_EQ(f[i * 3 + j], 0.0);
        EXPECT_FALSE(std::signbit(f[i * 3 + j])) << i << "," << j;
      }
    }
  }
  // EXPECT_EQ on the vectors cannot tell -0.0 from 0.0, so the sign of the lower off-diagonal
  // entry is checked on its own.
  const auto signed_zero = ss::positive_semidefinite_factor(std::vector<double>{4, z, z, 9}, 2).value();
  EXPECT_EQ(signed_zero, (std::vector<double>{2, 0, 0, 3}));
  EXPECT_TRUE(std::signbit(signed_zero[2]));
}

// The five-state matrices split into blocks {0}, {1, 2} and {3, 4}, unless an entry such as (0, 4)
// or (4, 1) links them.
TEST(StateSpaceModel, BlockDiagonalInitialCovarianceDecidedLikeTheWholeMatrix) {
  // Checked and factorised block by block; the verdict and the first asymmetric pair reported must be the
  // whole-matrix routines' (their texts are built here from those routines).
  const std::size_t n = 5;
  const double z = -0.0;
  struct Case {
    const char* name;
    std::vector<double> p0;
  };
  // "zero singleton before an asymmetric block" has a zero first variance that alone would fail
  // Cholesky. The asymmetry at (3, 4) is still what must be reported, so every block's symmetry is
  // checked before any block is factored.
  const std::vector<Case> cases = {
      {"three blocks, signed zeros across", {2, z, 0, 0, z, z, 4, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 1, 0.5, z, 0, 0, 0.5, 1}},
      {"second block asymmetric", {2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 1.5, 3, 0, 0, 0, 0, 0, 1, 0.5, 0, 0, 0, 0.5, 1}},
      {"last block indefinite", {2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 2, 1}},
      {"zero singleton before an asymmetric block", {0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 1, 0.5, 0, 0, 0, 0.7, 1}},
      {"zero singleton", {0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 1, 0.5, 0, 0, 0, 0.5, 1}},
      {"one entry joins everything", {2, 0, 0, 0, 0.1, 0, 4, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 1, 0.5, 0.1, 0, 0, 0.5, 1}},
      {"lower-triangle entry joins two blocks", {2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0.3, 0, 1, 0.5, 0, 0, 0, 0.5, 1}},
  };
  // The expected text comes from the whole-matrix routines in their order: symmetry first, then
  // Cholesky.
  for (const Case& c : cases) {
    std::string expected = "<ok>";
    if (auto sym = ss::check_symmetric("initial covariance", c.p0, n); !sym) {
      expected = sym.error().to_string();
    } else if (!zorvik_core::forecast_common::cholesky(c.p0, n)) {
      expected = "matrix is not positive definite: initial covariance must be strictly positive definite";
    }
    // Identity transition, zero Q and zero initial mean leave the initial covariance as the only
    // thing that can be refused.
    const auto m = LinearGaussianStateSpace::create(n, ss::identity(n), {1, 0, 0, 0, 0}, std::vector<double>(n * n, 0.0),
                                                    std::vector<double>(n, 0.0), c.p0, 1.0);
    EXPECT_EQ(error_text(m), expected) << c.name;
  }
  // The table does reach each outcome.
  EXPECT_TRUE(LinearGaussianStateSpace::create(n, ss::identity(n), {1, 0, 0, 0, 0}, std::vector<double>(n * n, 0.0),
                                               std::vector<double>(n, 0.0), cases[0].p0, 1.0)
                  .has_value());
  // Entry (3, 4) is 0.5 and (4, 3) is 0.7. The report names the lower-triangle position first, as
  // in "(1, 0) and (0, 1)" above.
  EXPECT_EQ(error_text(LinearGaussianStateSpace::create(n, ss::identity(n), {1, 0, 0, 0, 0},
                                                        std::vector<double>(n * n, 0.0), std::vector<double>(n, 0.0),
                                                        cases[3].p0, 1.0)),
            "matrix is not symmetric: initial covariance differs at (4, 3) and (3, 4)");
}

TEST(StateSpaceModel, MatrixProducts) {
  const std::vector<double> a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
  // Row by column: 1*5 + 2*7 = 19, 1*6 + 2*8 = 22, 3*5 + 4*7 = 43, 3*6 + 4*8 = 50.
  EXPECT_EQ(ss::mat_mul(a, b, 2), (std::vector<double>{19, 22, 43, 50}));
  // Row by row of b: 1*5 + 2*6 = 17, 1*7 + 2*8 = 23, 3*5 + 4*6 = 39, 3*7 + 4*8 = 53.
  EXPECT_EQ(ss::mat_mul_transpose_right(a, b, 2), (std::vector<double>{17, 23, 39, 53}));
  EXPECT_EQ(ss::mat_vec(a, std::vector<double>{1, 1}, 2), (std::vector<double>{3, 7}));
  // Only the common length of x is used; an empty sum is -0.0.
  EXPECT_EQ(ss::mat_vec(a, std::vector<double>{1}, 2), (std::vector<double>{1, 3}));
  // With no terms, each row keeps its starting value, so the accumulator must start at -0.0.
  EXPECT_TRUE(std::signbit(ss::mat_vec(a, std::vector<double>{}, 2)[0]));
  EXPECT_EQ(ss::identity(2), (std::vector<double>{1, 0, 0, 1}));
}

TEST(StateSpaceModel, Builders) {
  // The arguments map to process variances 0.1 and 0.2, observation variance 0.3, initial mean (1,
  // 2) and initial variances 3 and 4, as the checks below show.
  const auto trend = *LinearGaussianStateSpace::local_linear_trend(0.1, 0.2, 0.3, 1.0, 2.0, 3.0, 4.0);
  EXPECT_EQ(trend.transition, (std::vector<double>{1, 1, 0, 1}));
  EXPECT_EQ(trend.observation, (std::vector<double>{1, 0}));
  EXPECT_EQ(trend.process_covariance, (std::vector<double>{0.1, 0, 0, 0.2}));
  EXPECT_EQ(trend.initial_mean, (std::vector<double>{1, 2}));
  EXPECT_EQ(trend.initial_covariance, (std::vector<double>{3, 0, 0, 4}));
  EXPECT_EQ(trend.observation_variance, 0.3);

  // With coefficient 0.5 and process variance 1.0, the stationary variance is 1 / (1 - 0.25) = 1 /
  // 0.75.
  const auto ar = *LinearGaussianStateSpace::stationary_ar1(0.5, 1.0, 2.0);
  EXPECT_EQ(ar.initial_covariance, std::vector<double>{1.0 / 0.75});
  EXPECT_EQ(ar.initial_mean, std::vector<double>{0.0});
  // The last refusal overflows. 1 - 0.9999999^2 is about 2e-7, and 1e308 divided by that exceeds
  // the largest double. The coefficient and the process variance pass on their own, but the
  // derived variance is infinite.
  const std::vector<std::pair<std::vector<double>, std::string>> ar_refusals = {
      {{kNaN, 1, 1}, "non-finite value: AR(1) coefficient must be finite"},
      {{-1, 1, 1}, "invalid parameter: AR(1) coefficient must be strictly between -1 and 1 for stationarity"},
      {{0.5, 0, 1}, "invalid variance: process variance must be finite and strictly positive"},
      {{0.5, 1, kInf}, "invalid variance: observation variance must be finite and strictly positive"},
      {{0.9999999, 1e308, 1}, "invalid variance: stationary state variance must be finite and strictly positive"},
  };
  for (const auto& [args, text] : ar_refusals) {
    EXPECT_EQ(error_text(LinearGaussianStateSpace::stationary_ar1(args[0], args[1], args[2])), text);
  }

  const auto seasonal =
      *LinearGaussianStateSpace::seasonal_local_level(4, {1, -1, 2, -2}, 0.1, 0.2, 0.3, 5.0, 6.0, 7.0);
  // The level is 5. The three seasonal states hold the effects newest first, -2, 2, -1 (e3, e2,
  // e1), and e0 is left to the sum-to-zero rule.
  EXPECT_EQ(seasonal.initial_mean, (std::vector<double>{5, -2, 2, -1}));
  // Row 1 makes the next effect minus the sum of the three held ones. The other seasonal rows
  // shift the held effects down by one.
  EXPECT_EQ(seasonal.transition,
            (std::vector<double>{1, 0, 0, 0, 0, -1, -1, -1, 0, 1, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(seasonal.observation, (std::vector<double>{1, 1, 0, 0}));
  EXPECT_EQ(seasonal.initial_covariance,
            (std::vector<double>{6, 0, 0, 0, 0, 7, 0, 0, 0, 0, 7, 0, 0, 0, 0, 7}));
  EXPECT_TRUE(seasonal.process_diagonal);
  // Without noise the effect carried into position t is e(t mod p).
  std::vector<double> x = seasonal.initial_mean;
  // Tracing t = 0: state (5, -2, 2, -1) gives x[1] = -(-2 + 2 - 1) = 1 = e0. At t = 1, state (5,
  // 1, -2, 2) gives -(1 - 2 + 2) = -1 = e1.
  for (int t = 0; t < 8; ++t) {
    x = ss::mat_vec(seasonal.transition, x, 4);
    const double effect = x[1];
    EXPECT_EQ(effect, (std::vector<double>{1, -1, 2, -2})[t % 4]) << t;
  }
}

TEST(StateSpaceModel, SeasonalBuilderRefusals) {
  // make fixes the other variances and the initial level, so only the period, effects, level
  // variance and initial seasonal variance vary.
  const auto make = [](std::uint64_t p, std::vector<double> e, double lv = 0.1, double iv = 1.0) {
    return LinearGaussianStateSpace::seasonal_local_level(p, std::move(e), lv, 0.1, 1.0, 0.0, 1.0, iv);
  };
  EXPECT_EQ(error_text(make(1, {0})), "invalid parameter: seasonal period must be at least 2");
  EXPECT_EQ(error_text(make(3, {0, 0})), "invalid dimension: initial seasonal effects has 2 entries; expected 3");
  EXPECT_EQ(error_text(make(2, {kNaN, 0})),
            "non-finite value: initial seasonal effects must contain only finite values");
  // A sum of 1e-11 is accepted, so the sum-to-zero test has a tolerance; a sum of 1 is refused.
  EXPECT_TRUE(make(2, {1e-11, 0}).has_value());
  EXPECT_EQ(error_text(make(2, {1, 0})), "invalid parameter: initial seasonal effects must sum to zero; sum is 1");
  EXPECT_EQ(error_text(make(2, {0, 0}, -0.5)), "invalid variance: level variance must be finite and non-negative");
  // -0.0 counts as non-negative, unlike -0.5.
  EXPECT_TRUE(make(2, {0, 0}, -0.0).has_value());
  EXPECT_EQ(error_text(make(2, {0, 0}, 0.1, 0.0)),
            "invalid variance: initial seasonal variance must be finite and strictly positive");
  // p = 5000 passes the size test (it builds three 25-million-entry matrices, so only the refusal is run
  // here); p = 5001 is refused before anything is allocated.
  EXPECT_EQ(error_text(make(5001, std::vector<double>(5001, 0.0))),
            "invalid parameter: seasonal state-space matrices would materialize 25010001 values, above the safety "
            "limit of 25 million" + kReduce);
}

// Per-time observation rows must each have dimension entries, all finite.
TEST(StateSpaceModel, ObservationRowsVariancesAndSeries) {
  auto model = local_level_model();
  EXPECT_EQ(error_text(model.with_observation_rows({{1.0, 0.0}})),
            "invalid dimension: observation row has 2 entries; expected 1");
  EXPECT_EQ(error_text(model.with_observation_rows({{1.0}, {kNaN}})),
            "non-finite value: observation rows must contain only finite values");
  // An empty list gives a present but empty row set, not an absent one.
  const auto empty_rows = model.with_observation_rows({});
  ASSERT_TRUE(empty_rows.has_value());
  EXPECT_TRUE(empty_rows->observation_rows->empty());

  // With three rows, a four-point series is refused when filtering, so the row count must equal
  // the series length.
  const auto tv = *model.with_observation_rows({{1.0}, {0.5}, {2.0}});
  EXPECT_EQ(error_text(tv.filter(std::vector<double>{1, 2, 3, 4})),
            "invalid dimension: observation row count has 3 entries; expected 4");
  // validate_series accepts NaN as missing, but not an infinity of either sign.
  EXPECT_TRUE(tv.validate_series(std::vector<double>{kNaN, 1, kNaN}).has_value());
  EXPECT_EQ(error_text(tv.validate_series(std::vector<double>{kNaN, 1, -kInf})),
            "non-finite value: observations may contain finite values or NaN for missing values, but not infinity");

  // A refused variance list leaves the model as it was; an accepted one must match the series length.
  EXPECT_EQ(error_text(model.set_observation_variances(std::vector<double>{1.0, 0.0})),
            "invalid variance: observation variances must be finite and positive");
  // The refused list left observation_variances unset.
  EXPECT_FALSE(model.observation_variances.has_value());
  ASSERT_TRUE(model.set_observation_variances(std::vector<double>{1.0, 2.0}).has_value());
  // The variance count, like the row count, is checked against the series length at filter time,
  // not when the variances are set.
  EXPECT_EQ(error_text(model.filter(std::vector<double>{1.0})),
            "invalid dimension: observation variance count has 2 entries; expected 1");
  EXPECT_FALSE(model.set_observation_variances(std::vector<double>{kNaN}).has_value());
  // The NaN list was refused, and the earlier accepted list is still in place.
  EXPECT_EQ(*model.observation_variances, (std::vector<double>{1.0, 2.0}));
}

TEST(StateSpaceModel, StaticRegression) {
  // Process variance 0.5, initial level 3 and initial variance 2 reappear below as the level's
  // entries of the augmented model.
  const auto base = *LinearGaussianStateSpace::local_level(0.5, 1.0, 3.0, 2.0);
  const ss::ObservationRows x = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
  // Two coefficients are appended as states: identity transition and zero process noise for them,
  // their prior mean and covariance in a block beside the level, and each row becomes (1, x(t)).
  const auto aug = *base.with_static_regression(x, std::vector<double>{7.0, 8.0},
                                                std::vector<double>{1.0, 0.2, 0.2, 1.0});
  EXPECT_EQ(aug.dimension, 3u);
  EXPECT_EQ(aug.initial_mean, (std::vector<double>{3, 7, 8}));
  EXPECT_EQ(aug.transition, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(aug.process_covariance, (std::vector<double>{0.5, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(aug.initial_covariance, (std::vector<double>{2, 0, 0, 0, 1, 0.2, 0, 0.2, 1}));
  EXPECT_EQ(aug.observation, (std::vector<double>{1, 0, 0}));
  ASSERT_TRUE(aug.observation_rows.has_value());
  EXPECT_EQ(*aug.observation_rows, (ss::ObservationRows{{1, 1, 2}, {1, 3, 4}, {1, 5, 6}}));

  const std::vector<double> mu = {0.0}, sigma = {1.0};
  // The augmented model already has per-time rows, so a second augmentation is refused.
  EXPECT_EQ(error_text(aug.with_static_regression({{1.0}}, mu, sigma)),
            "invalid parameter: static regression augmentation requires a constant structural observation row");
  EXPECT_EQ(error_text(base.with_static_regression({}, std::vector<double>{}, std::vector<double>{})),
            "invalid dimension: coefficient prior must not be empty");
  EXPECT_EQ(error_text(base.with_static_regression({{1.0}}, mu, std::vector<double>{1.0, 0.0})),
            "invalid dimension: coefficient covariance has 2 entries; expected 1");
  EXPECT_EQ(error_text(base.with_static_regression({{1.0, 2.0}}, mu, sigma)),
            "invalid dimension: exog feature count has 2 entries; expected 1");
  EXPECT_EQ(error_text(base.with_static_regression({{kNaN}}, mu, sigma)),
            "non-finite value: observation rows must contain only finite values");
  // The coefficient prior becomes part of the initial covariance, so a bad prior is reported with
  // the initial covariance's wording.
  EXPECT_EQ(error_text(base.with_static_regression({{1.0}}, mu, std::vector<double>{-1.0})),
            "matrix is not positive definite: initial covariance must be strictly positive definite");
  // Per-time variances of the base model carry over.
  auto with_var = base;
  // Three variances for three rows; the list is copied into the augmented model unchanged.
  ASSERT_TRUE(with_var.set_observation_variances(std::vector<double>{1.0, 2.0, 3.0}).has_value());
  EXPECT_EQ(with_var.with_static_regression(x, std::vector<double>{0, 0}, std::vector<double>{1, 0, 0, 1})
                ->observation_variances,
            (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(StateSpaceModel, StaticRegressionSizesAreCheckedBeforeAllocating) {
  // The augmented matrices hold (n + k)^2 values and the rows N (n + k): both are refused against the value
  // limit before anything is built, so a short list of coefficients cannot demand gigabytes.
  const auto base = *LinearGaussianStateSpace::local_level(0.5, 1.0, 0.0, 1.0);
  // With an empty covariance, the size refusals must fire before the covariance length is ever
  // compared.
  const std::vector<double> none;
  // k = 5000: (1 + 5000)^2 = 25,010,001 > 25,000,000.
  EXPECT_EQ(error_text(base.with_static_regression({}, std::vector<double>(5000, 0.0), none)),
            "invalid parameter: static regression state-space matrices would materialize 25010001 values, above "
            "the safety limit of 25 million" + kReduce);
  // k = 4999 fits (25,000,000 exactly), but 5001 rows of 5000 values do not.
  EXPECT_EQ(error_text(base.with_static_regression(ss::ObservationRows(5001), std::vector<double>(4999, 0.0), none)),
            "invalid parameter: static regression observation rows would materialize 25005000 values, above the "
            "safety limit of 25 million" + kReduce);
  // Within the limits the covariance length is tested next.
  EXPECT_EQ(error_text(base.with_static_regression(ss::ObservationRows(10), std::vector<double>(3, 0.0), none)),
            "invalid dimension: coefficient covariance has 0 entries; expected 9");
}

TEST(StateSpaceModel, GaussianPriorValidation) {
  // The refusals come in this order: empty mean, covariance length, mean values, covariance
  // values, symmetry, definiteness.
  const std::vector<std::tuple<std::vector<double>, std::vector<double>, std::string>> cases = {
      {{}, {}, "invalid dimension: beta must not be empty"},
      {{0, 0}, {1, 0, 0}, "invalid dimension: beta covariance has 3 entries; expected 4"},
      {{kNaN, 0}, {1, 0, 0, 1}, "non-finite value: beta mean must contain only finite values"},
      {{0, 0}, {1, 0, 0, kInf}, "non-finite value: beta covariance must contain only finite values"},
      {{0, 0}, {1, 0.5, 0, 1}, "matrix is not symmetric: beta covariance differs at (1, 0) and (0, 1)"},
      {{0, 0}, {1, 1, 1, 1}, "matrix is not positive definite: beta covariance must be strictly positive definite"},
  };
  for (const auto& [mean, cov, text] : cases) EXPECT_EQ(error_text(ss::validate_gaussian_prior("beta", mean, cov)), text);
  // A result is tested for truth here, so success converts to true.
  EXPECT_TRUE(ss::validate_gaussian_prior("beta", std::vector<double>{0, 0}, std::vector<double>{2, 1, 1, 2}));
}

TEST(StateSpaceModel, ErrorTexts) {
  const std::vector<std::pair<StateSpaceError, std::string>> cases = {
      {StateSpaceError::invalid_dimension("x"), "invalid dimension: x"},
      {StateSpaceError::invalid_parameter("x"), "invalid parameter: x"},
      {StateSpaceError::non_finite_value("x"), "non-finite value: x"},
      {StateSpaceError::not_symmetric("x"), "matrix is not symmetric: x"},
      {StateSpaceError::not_positive_semidefinite("x"), "matrix is not positive semidefinite: x"},
      {StateSpaceError::not_positive_definite("x"), "matrix is not positive definite: x"},
      {StateSpaceError::invalid_variance("x"), "invalid variance: x"},
      {StateSpaceError::numerical_failure("x"), "numerical failure: x"},
  };
  // Each kind prefixes its own phrase to the detail text, with a colon and a space.
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
  // The numeric value of NumericalFailure is pinned at 7.
  EXPECT_EQ(static_cast<int>(Kind::NumericalFailure), 7);
  const zorvik_core::forecast_common::AllocationLimitError overflow{
      zorvik_core::forecast_common::AllocationLimitError::Kind::Overflow, 0, "things"};
  // An allocation-limit error becomes InvalidParameter, keeping the limit error's own text after
  // the prefix.
  const auto converted = StateSpaceError::from_allocation_limit(overflow);
  EXPECT_EQ(converted.kind, Kind::InvalidParameter);
  EXPECT_EQ(converted.to_string(), "invalid parameter: " + overflow.to_string());
}

// An allocation that fails inside a call comes out as a std::bad_alloc that names the block and its size; a
// size request refused as too large (std::length_error) does too, and an already described failure keeps
// its own text.
TEST(StateSpaceModel, AllocationFailuresNameTheirBlock) {
  // The block's sizes are joined with " x " and followed by "values" in parentheses.
  EXPECT_STREQ(ss::AllocationFailure("the smoothed covariances", {12000000, 1, 1}).what(),
               "the smoothed covariances (12000000 x 1 x 1 values)");
  EXPECT_STREQ(ss::AllocationFailure("the state path", {5}).what(), "the state path (5 values)");
  // Runs allocate through allocate_or_describe with the label "the filtered means" and sizes {101,
  // 2}, and returns the text of the std::bad_alloc that comes out.
  const auto text_of = [](auto&& allocate) -> std::string {
    try {
      ss::allocate_or_describe("the filtered means", {101, 2}, allocate);
    } catch (const std::bad_alloc& e) {
      return e.what();
    }
    return "<nothing thrown>";
  };
  EXPECT_EQ(text_of([] { throw std::bad_alloc(); }), "the filtered means (101 x 2 values)");
  // Reserving more than max_size throws std::length_error, which must reach the caller as a
  // std::bad_alloc with the same text.
  EXPECT_EQ(text_of([] {
              std::vector<double> v;
              v.reserve(v.max_size() + 1);
            }),
            "the filtered means (101 x 2 values)");
  // An AllocationFailure thrown inside is caught as std::bad_alloc above, and it keeps its own
  // label and sizes rather than the outer ones.
  EXPECT_EQ(text_of([] { throw ss::AllocationFailure("the backward roots", {3, 2, 4}); }),
            "the backward roots (3 x 2 x 4 values)");
  // A label too long for the text is cut, never overrun.
  const std::string long_label(400, 'x');
  // what() holds at most 159 characters, so a 400-character label is cut to its first 159 and the
  // sizes are dropped.
  EXPECT_EQ(std::string(ss::AllocationFailure(long_label, {1, 2}).what()), long_label.substr(0, 159));
}

}  // namespace
