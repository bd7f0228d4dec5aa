#include "core/forecast/incomplete_gamma.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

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

// References from mpmath: ln of gammainc(a, x, inf, regularized=True) at 40 digits (60 where Q is within
// 1e-20 of 1), printed to 17 digits and pasted. Where Q is 1 - e^-800 or closer, ln Q is -0 in doubles.
const TailCase kNearZeroShapes[] = {
    {1e-300, 1e-300, -684.23854893288268}, {1e-300, 1e-10, -687.66429807584477}, {1e-300, 0.5, -691.35575077025849},
    {1e-300, 0.99, -692.27566385661747},   {1e-300, 1.0, -692.29245985721575},  {1e-300, 20.0, -713.81796306039794},
    {1e-300, 800.0, -1497.4613872905521},  {1e-16, 1e-300, -30.304382522573739}, {1e-16, 1e-10, -33.730131665535794},
    {1e-16, 0.5, -37.421584359949518},     {1e-16, 0.99, -38.341497446308492},  {1e-16, 1.0, -38.358293446906776},
    {1e-16, 20.0, -59.883796650088968},    {1e-16, 800.0, -843.52722088024314}, {1e-14, 1e-300, -25.699212336589064},
    {1e-14, 1e-10, -29.124961479547813},   {1e-14, 0.5, -32.816414173961422},   {1e-14, 0.99, -33.736327260320391},
    {1e-14, 1.0, -33.753123260918675},     {1e-14, 20.0, -55.27862646410084},   {1e-14, 800.0, -838.92205069425498},
    {5e-324, 1e-10, -741.32884209901232},  {5e-324, 800.0, -1551.1259313137197}, {0.001, 1e-05, -4.5211089200801785},
    {0.3, 0.9, -2.3253691703011889},
};
const TailCase kLargeShapes[] = {
    // Around the mean, from 40 standard deviations below (Q = 1 - e^-800) to 40 above (Q = e^-800).
    {1e6, 960000.0, 0.0},
    {1e6, 997000.0, -1.339000228132566e-3},
    {1e6, 1e6, -0.69341317745572824},
    {1e6, 1003000.0, -6.5989915106665515},
    {1e6, 1040000.0, -783.89531375263303},
    {1e12, 999960000000.0, 0.0},
    {1e12, 999997000000.0, -1.3507981305352263e-3},
    {1e12, 1e12, -0.69314744652150094},
    {1e12, 1000003000000.0, -6.6077174666008704},
    {1e12, 1000040000000.0, -804.58710934533783},
    // Either side of the switches to and from Temme's expansion (x / a near 0.30 and 2.36) and of a = 100.
    {100.0, 29.0, -6.6308221737045467e-25},
    {100.0, 31.0, -7.2684657075456977e-23},
    {100.0, 235.0, -53.09351795278695},
    {100.0, 237.0, -54.26050698689099},
    {99.9, 99.9, -0.72011856700571786},
    {99.9, 100.9, -0.80502324844731603},
    {1e12, 0.29e12, 0.0},
    {1e12, 0.31e12, 0.0},
    {1e12, 2.35e12, -495584671858.96696},
    {1e12, 2.37e12, -507110044868.00944},
};

TEST(IncompleteGamma, LogUpperTailKeepsItsDigitsAtShapesNearZeroAndAtHugeShapes) {
  // Near a = 0, Q is about a E1(x): 1 - P has no digits left there, and Q itself may lie below the double
  // range. At huge shapes the mass turns over within a few sqrt(a) of the mean.
  using Table = std::span<const TailCase>;
  for (Table table : {Table(kNearZeroShapes), Table(kLargeShapes)}) {
    for (const TailCase& c : table) {
      const double got = fc::log_upper_regularised_gamma(c.a, c.x);
      EXPECT_NEAR(got, c.log_q, 2e-15 * std::max(1.0, std::fabs(c.log_q))) << c.a << ", " << c.x;
      EXPECT_LE(got, 0.0) << c.a << ", " << c.x;
    }
  }
}

TEST(IncompleteGamma, EveryRegionSumsFewTermsAndTheInverseTakesFewSteps) {
  // Shapes from the smallest subnormal to the largest double, points from the far lower tail to the largest
  // double. No expansion grows with the shape (the series and the fraction would need 8 sqrt(a) terms near
  // the mean), and the inverse finds every point back from any lower end in a bounded number of steps.
  const double shapes[] = {5e-324, 1e-300, 1e-16, 0.01, 0.5, 0.999, 1.0, 1.5, 14.9, 15.0, 50.0, 99.9,
                           100.0,  150.0,  1e4,   1e8,  1e12, 1e20, 1e100, 1e300, 1.7e308};
  const double ratios[] = {1e-300, 1e-10, 0.3, 0.32, 0.5, 0.9, 0.99, 1.0, 1.01, 1.1, 2.3, 2.4, 10.0, 1e10};
  const double points[] = {1e-300, 0.5, 0.999, 1.0, 1.001, 2.0, 1e308, std::numeric_limits<double>::max()};
  int most_terms = 0;
  int most_steps = 0;
  for (double a : shapes) {
    std::vector<double> xs(std::begin(points), std::end(points));
    for (double r : ratios) {
      if (std::isfinite(a * r) && a * r > 0.0) xs.push_back(a * r);
    }
    for (double x : xs) {
      int terms = 0;
      const double log_q = fc::log_upper_regularised_gamma(a, x, &terms);
      ASSERT_TRUE(log_q <= 0.0) << a << ", " << x << ": " << log_q;
      most_terms = std::max(most_terms, terms);
      if (log_q == 0.0 || log_q == -kInf) continue;
      for (double lower : {0.0, x * 1e-3, x * 0.5, x}) {
        int steps = 0;
        const double root = fc::inverse_log_upper_regularised_gamma(a, log_q, lower, &steps);
        most_steps = std::max(most_steps, steps);
        ASSERT_GE(root, lower);
        // Back to ln Q, unless the law is narrower than the spacing of doubles there (a = 1e100 at its mean,
        // where ln Q falls from -0.69 to -2e68 within one unit in the last place).
        const double spacing = std::nextafter(x, kInf) - x;
        if (std::fabs(root - x) > 4.0 * spacing) {
          EXPECT_NEAR(fc::log_upper_regularised_gamma(a, root), log_q, 1e-12 * std::max(1.0, -log_q))
              << a << ", " << x << " from " << lower;
        }
      }
    }
  }
  EXPECT_LE(most_terms, 160);
  EXPECT_LE(most_steps, 80);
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
