#include "core/forecast/incomplete_gamma.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

namespace fc = zorvik_core::forecast_common;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TailCase {
  double a;
  double x;
  double log_q;  // reference ln Q(a, x)
};

// References: closed forms for integer and half-integer shapes (a finite sum of Poisson terms, plus
// erfc(sqrt x) written through SciPy's log_ndtr), which stay exact where Q itself underflows; SciPy's
// gammaincc / gammainc elsewhere. Computed once and pasted.
const TailCase kTail[] = {
    {0.001, 0.0001, -4.756355893561405},
    {0.01, 0.5, -5.180222167358926},
    {0.01, 5.0, -11.351357837733177},
    {0.3, 2.0, -3.815532575704351},
    {0.5, 0.25, -0.7350111298370848},
    {0.5, 30.0, -32.28898703270475},
    {0.5, 5000.0, -5004.831061513645},
    {1.0, 0.001, -0.001},
    {1.0, 700.0, -700.0},
    {2.0, 0.5, -0.09453489189183567},
    {2.0, 1000.0, -993.0912452206848},  // Q = 1001 e^-1000, far below the double range
    {2.5, 0.1, -0.0008865316418877334},
    {3.7, 1.5, -0.0970085717577816},
    {7.5, 3.0, -0.020460141759275574},
    {7.5, 20.0, -7.698519400650758},
    {15.0, 15.0, -0.764313034956511},
    {20.3, 60.0, -20.83521264390762},
    {52.0, 60.0, -2.002067563095528},
    {52.0, 89.78488649102853, -12.016987648182946},
    {52.0, 300.0, -161.3311712001058},
    {100.5, 120.0, -3.470063059565385},
    {1000.0, 900.0, -0.0005500535174143436},
    {1000.0, 1000.0, -0.7015932366459725},
    {1000.0, 1100.0, -6.850125014436265},
    {5000.0, 4900.0, -0.08115035680245898},
    {100000.0, 101000.0, -7.120426961055112},
    {1000000.0, 1001000.0, -1.8410218990178857},
};

double tolerance(double log_q) { return 1e-13 * std::max(1.0, std::fabs(log_q)); }

TEST(IncompleteGamma, LogUpperTailMatchesReferencesFromTheBodyToBeyondTheDoubleRange) {
  for (const TailCase& c : kTail) {
    EXPECT_NEAR(fc::log_upper_regularised_gamma(c.a, c.x), c.log_q, tolerance(c.log_q)) << c.a << ", " << c.x;
  }
  // Far out the tail is -x + (a - 1) ln x - ln Gamma(a) to first order.
  const double far = fc::log_upper_regularised_gamma(3.0, 1e12);
  EXPECT_NEAR(far, -1e12 + 2.0 * std::log(1e12) - std::log(2.0), 1e-3);
  EXPECT_TRUE(std::isfinite(fc::log_upper_regularised_gamma(2.0, 1e300)));
}

TEST(IncompleteGamma, EndsAndRefusals) {
  EXPECT_EQ(fc::log_upper_regularised_gamma(2.0, 0.0), 0.0);
  EXPECT_EQ(fc::log_upper_regularised_gamma(2.0, kInf), -kInf);
  const std::pair<double, double> refused[] = {{0.0, 1.0},  {-1.0, 1.0}, {kInf, 1.0},
                                               {kNaN, 1.0}, {2.0, -1.0}, {2.0, kNaN}};
  for (auto [a, x] : refused) {
    EXPECT_TRUE(std::isnan(fc::log_upper_regularised_gamma(a, x))) << a << ", " << x;
  }
  EXPECT_TRUE(std::isnan(fc::inverse_log_upper_regularised_gamma(2.0, 0.5, 0.0)));  // ln Q > 0
  EXPECT_TRUE(std::isnan(fc::inverse_log_upper_regularised_gamma(0.0, -1.0, 0.0)));
  EXPECT_TRUE(std::isnan(fc::inverse_log_upper_regularised_gamma(2.0, -1.0, -1.0)));
  EXPECT_EQ(fc::inverse_log_upper_regularised_gamma(2.0, -kInf, 0.0), kInf);
}

TEST(IncompleteGamma, InverseRecoversThePointAndNeverFallsBelowItsLowerEnd) {
  for (const TailCase& c : kTail) {
    if (c.log_q > -1e-3) continue;  // ln Q has too few digits there to pin x down
    const double x = fc::inverse_log_upper_regularised_gamma(c.a, c.log_q, 0.0);
    EXPECT_NEAR(x, c.x, 1e-12 * c.x) << c.a << ", " << c.x;
    // From a lower end close below the root, and from the root itself.
    EXPECT_NEAR(fc::inverse_log_upper_regularised_gamma(c.a, c.log_q, 0.999 * c.x), c.x, 1e-12 * c.x);
    EXPECT_GE(fc::inverse_log_upper_regularised_gamma(c.a, c.log_q, c.x), c.x);
  }
  // Closed forms: Q(1, x) = e^-x, Q(2, x) = (1 + x) e^-x, here 1e-300 of the mass and less beyond x = 2000.
  for (double log_q : {-1e-6, -0.5, -40.0, -690.8, -2000.0}) {
    EXPECT_NEAR(fc::inverse_log_upper_regularised_gamma(1.0, log_q, 0.0), -log_q, 1e-13 * -log_q);
    const double x = fc::inverse_log_upper_regularised_gamma(2.0, log_q, 0.0);
    EXPECT_NEAR(std::log1p(x) - x, log_q, 1e-13 * std::max(1.0, -log_q)) << log_q;
  }
}

TEST(IncompleteGamma, LogGammaMatchesTheLibraryAcrossTheSeriesSwitch) {
  // The C library's values (glibc lgamma), pasted.
  const std::pair<double, double> cases[] = {
      {1e-300, 690.7755278982137}, {1e-05, 11.512919692895824}, {0.5, 0.5723649429247004},
      {1.0, 0.0},                  {2.0, 0.0},                  {3.7, 1.4280723266653883},
      {14.99, 25.164481163825506}, {15.0, 25.191221182738683},  {100.0, 359.1342053695754},
      {1e6, 12815504.569147611},   {1e300, 6.897755278982137e+302},
  };
  for (auto [a, expected] : cases) EXPECT_NEAR(fc::log_gamma(a), expected, 1e-14 * std::max(1.0, expected)) << a;
}

}  // namespace
