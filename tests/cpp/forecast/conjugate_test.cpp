/*
 * Tests the shared conjugate helpers used by the sampling families. These cover Cholesky
 * factoring, which reads only the lower triangle, and forward and transposed triangular solves.
 * They also cover inverse-gamma draws, whose refusal texts print both arguments and whose samples
 * equal the reciprocal of the platform gamma draw with reciprocal scale from the same stream. The
 * last tests cover counting of finite observations with its fixed refusal wording.
 */
#include "core/forecast/conjugate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/random/gamma.hpp"

namespace fc = zorvik_core::forecast_common;
using zorvik_platform::random::ChaCha8;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(Cholesky, FactorsTheLowerTriangleOnly) {
  const double root2 = std::sqrt(2.0);
  // The second matrix puts 99 in the upper-right entry and gets the same factor. l11 = sqrt(4) =
  // 2, l21 = 2 / 2 = 1, and l22 = sqrt(3 - 1) = sqrt(2).
  for (const std::vector<double>& a : {std::vector<double>{4, 2, 2, 3}, std::vector<double>{4, 99, 2, 3}}) {
    auto l = fc::cholesky(a, 2);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, (std::vector<double>{2, 0, 1, root2}));
  }
  // The in-place form leaves the buffer's upper triangle alone, so a reused buffer keeps its contents there.
  std::vector<double> out{-7, -7, -7, -7};
  ASSERT_TRUE(fc::cholesky_into(std::vector<double>{4, 2, 2, 3}, 2, out));
  EXPECT_EQ(out, (std::vector<double>{2, -7, 1, root2}));
}

TEST(Cholesky, RefusesMatricesThatAreNotPositiveDefinite) {
  // The second pivot is 1 - 2² = -3. Zero and NaN pivots below are refused too.
  EXPECT_FALSE(fc::cholesky(std::vector<double>{1, 2, 2, 1}, 2).has_value());
  EXPECT_FALSE(fc::cholesky(std::vector<double>{0}, 1).has_value());
  EXPECT_FALSE(fc::cholesky(std::vector<double>{kNaN}, 1).has_value());
  // A non-finite off-diagonal entry poisons a later pivot.
  EXPECT_FALSE(fc::cholesky(std::vector<double>{1, 0, INFINITY, 1}, 2).has_value());
}

TEST(TriangularSolves, ForwardAndBackward) {
  const std::vector<double> l{2, 0, 1, 1};
  // Forward: x1 = 2 / 2 = 1 and x2 = 3 - 1 = 2. With the transpose [2, 1; 0, 1]: x2 = 2 and x1 =
  // (4 - 2) / 2 = 1.
  EXPECT_EQ(fc::solve_lower(l, 2, std::vector<double>{2, 3}), (std::vector<double>{1, 2}));
  EXPECT_EQ(fc::solve_lower_transpose(l, 2, std::vector<double>{4, 2}), (std::vector<double>{1, 2}));
}

TEST(InverseGammaConditional, RefusalsPrintBothValues) {
  struct Case {
    double shape, scale;
    const char* text;
  } cases[] = {
      {0.0, 1.0, "numerical failure: invalid inverse-gamma conditional (shape=0, scale=1)"},
      {1.0, kNaN, "numerical failure: invalid inverse-gamma conditional (shape=1, scale=NaN)"},
      {INFINITY, -2.5, "numerical failure: invalid inverse-gamma conditional (shape=inf, scale=-2.5)"},
      {1.0, 1e-310, "numerical failure: inverse-gamma reciprocal scale is unrepresentable"},
  };
  for (const Case& c : cases) {
    auto g = fc::inverse_gamma_conditional(c.shape, c.scale);
    ASSERT_FALSE(g.has_value()) << c.text;
    EXPECT_EQ(g.error().to_string(), c.text);
  }
}

TEST(InverseGammaConditional, DrawsTheReciprocalOfTheGammaSamplerWithReciprocalScale) {
  // The variance is 1 / g with g from the platform gamma of shape a and scale 1 / b: same stream, same numbers.
  for (double shape : {0.5, 1.0, 7.25}) {
    // Two generators with the same seed produce identical streams, so the draws can be compared
    // exactly.
    ChaCha8 a(99), b(99);
    auto gamma = zorvik_platform::random::Gamma::create(shape, 1.0 / 3.0);
    ASSERT_TRUE(gamma.has_value());
    for (int i = 0; i < 50; ++i) {
      auto v = fc::draw_inverse_gamma(shape, 3.0, a);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, 1.0 / gamma->sample(b));
    }
  }
  // m squared deviations with half-sum S: IG(m / 2 + a0, S + b0).
  ChaCha8 a(5), b(5);
  // Here m = 7, S = 2.5 and the prior is (1.5, 0.5), giving shape 3.5 + 1.5 = 5 and scale 2.5 +
  // 0.5 = 3.
  EXPECT_EQ(*fc::draw_conditional_variance(7, 2.5, 1.5, 0.5, a), *fc::draw_inverse_gamma(3.5 + 1.5, 3.0, b));
}

TEST(InverseGammaConditional, MomentsMatchTheInverseGamma) {
  // IG(6, 10): mean 2, variance 1; 40,000 draws give a mean within a few standard errors.
  ChaCha8 rng(2024);
  const int n = 40000;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += *fc::draw_inverse_gamma(6.0, 10.0, rng);
  // The standard error is 1 / sqrt(40000) = 0.005, so the tolerance of 0.02 is four standard
  // errors.
  EXPECT_NEAR(sum / n, 2.0, 4.0 / std::sqrt(double(n)));
}

TEST(RequireFiniteObservations, CountsAndRefusesWithItsText) {
  const std::vector<double> one_finite{kNaN, 1.0};
  auto two = fc::require_finite_observations(one_finite, 2, "local-level");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().to_string(),
            "invalid observations: a local-level fit needs at least 2 finite observations, one per inferred "
            "variance (2); got 1");
  // Infinity is not counted as finite. With a need of 1, the message drops the per-variance
  // clause.
  auto none = fc::require_finite_observations(std::vector<double>{kNaN, INFINITY}, 1, "hurdle");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "a hurdle fit needs at least 1 finite observation; got 0");
  // A need of 0 still requires at least one finite observation.
  auto zero_r = fc::require_finite_observations(std::vector<double>{}, 0, "x");
  EXPECT_EQ(zero_r.error().message, "a x fit needs at least 1 finite observation; got 0");
  // The infinity and NaN are skipped, and the two finite values meet the need, so the count itself
  // is returned.
  EXPECT_EQ(*fc::require_finite_observations(std::vector<double>{1, kNaN, -INFINITY, 3}, 2, "x"), 2u);
}
