/*
 * Tests the Beta sampler in zorvik_platform::random. Beta::create must refuse parameters that are
 * not positive, with an exact message. sample() must reproduce frozen draws from a ChaCha8
 * generator, and its mean and histogram must agree with the Beta law. Extreme parameters must keep
 * draws inside [0, 1], and infinite ones must still return. Every test builds the distribution
 * with create(...).value() and then draws through sample(g), so all randomness comes from the
 * generator passed in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/random/beta.hpp"
#include "platform/random/chacha.hpp"
#include "random_test_support.hpp"

namespace rnd = zorvik_platform::random;
namespace rt = random_test;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Beta, RefusesNonPositiveParameters) {
  // Each case pairs invalid parameters with the exact error text. NaN sits with zero and the
  // negatives under the same message. The fourth case has both parameters bad and expects the
  // alpha message, which pins alpha as the first check.
  const struct {
    double alpha, beta;
    const char* message;
  } cases[] = {
      {0.0, 1.0, "alpha is not positive in beta distribution"},
      {-1.0, 1.0, "alpha is not positive in beta distribution"},
      {kNaN, 1.0, "alpha is not positive in beta distribution"},
      {0.0, -1.0, "alpha is not positive in beta distribution"},  // alpha is tested first
      {1.0, 0.0, "beta is not positive in beta distribution"},
      {2.0, -0.0, "beta is not positive in beta distribution"},
      {2.0, kNaN, "beta is not positive in beta distribution"},
  };
  for (const auto& c : cases) {
    const auto b = rnd::Beta::create(c.alpha, c.beta);
    // ASSERT_FALSE returns from the test on failure, so error() is never read from an expected
    // that holds a value.
    ASSERT_FALSE(b.has_value()) << c.alpha << " " << c.beta;
    EXPECT_EQ(b.error().message(), c.message);
  }
}

// BB for both parameters above 1, BC otherwise; the swapped orders check that each parameter is tied to
// the right side of the unit interval. First draws, the exact sum of the first 20000 draws and the
// generator's next output.
TEST(Beta, GoldenStreams) {
  // first holds the exact opening draws, sum is the exact double total of 20000 draws added in
  // draw order, and next_word is the generator's following 64-bit output. Each swapped pair shares
  // next_word, so swapping the parameters changes the values but not the number of outputs
  // consumed.
  const struct {
    double alpha, beta;
    std::vector<double> first;
    double sum;
    std::uint64_t next_word;
  } cases[] = {
      {2.0, 3.0, {0x1.0bfc61c6399cep-1, 0x1.6ba3fc04aa153p-2, 0x1.142e1e7a0b8a6p-2, 0x1.209ede5fd57ep-2, 0x1.3151cf6dc1ae8p-1},
       0x1.f4a4f9a66f514p+12, 0x39c924c041740ba2ULL},
      {3.0, 2.0, {0x1.e8073c738cc63p-2, 0x1.4a2e01fdaaf56p-1, 0x1.75e8f0c2fa3adp-1, 0x1.6fb090d01541p-1, 0x1.9d5c61247ca3p-2},
       0x1.76ad832cc8557p+13, 0x39c924c041740ba2ULL},
      {0.5, 2.0, {0x1.3cf5c4b9caddfp-2, 0x1.34c1c63ea8d5dp-1, 0x1.6092e3d6e5de5p-6, 0x1.87e4e0b3c6ad2p-3, 0x1.121b348d2634ap-5},
       0x1.f2c14036994d4p+11, 0x0c0c19594302d989ULL},
      {2.0, 0.5, {0x1.61851da31a911p-1, 0x1.967c7382ae546p-2, 0x1.f4fb68e148d11p-1, 0x1.9e06c7d30e54bp-1, 0x1.eede4cb72d9cbp-1},
       0x1.f44faff259acbp+13, 0x0c0c19594302d989ULL},
      {0.2, 0.2, {0x1.81fe9829e5735p-3, 0x1.64157853ebcf3p-7, 0x1.fed3d5f8b8ca1p-1, 0x1.118d7e5bf6e0fp-1, 0x1.fc5f5d5259d16p-1},
       0x1.3a4f6533c294cp+13, 0xe2e5549bfe8c3cddULL},
  };
  for (const auto& c : cases) {
    const auto beta = rnd::Beta::create(c.alpha, c.beta).value();
    // A fresh seed-42 generator per case keeps the cases independent of each other's consumption.
    rnd::ChaCha8 g(42);
    double sum = 0.0;
    for (double expected : c.first) {
      const double x = beta.sample(g);
      EXPECT_EQ(x, expected) << c.alpha << " " << c.beta;
      sum += x;
    }
    // Resumes after the listed draws so exactly 20000 samples are summed. The exact equality
    // depends on this addition order.
    for (std::size_t i = c.first.size(); i < 20000; ++i) sum += beta.sample(g);
    EXPECT_EQ(sum, c.sum) << c.alpha << " " << c.beta;
    EXPECT_EQ(g.next_u64(), c.next_word) << c.alpha << " " << c.beta;
  }
}

TEST(Beta, MatchesItsDistribution) {
  const std::size_t n = 200000;
  const struct {
    double alpha, beta;
  } cases[] = {{0.1, 0.1}, {0.3, 0.7}, {0.5, 0.5}, {1.0, 1.0}, {1.0, 3.0}, {2.5, 1.0}, {4.0, 0.6},
               {1.5, 1.5}, {2.0, 5.0}, {30.0, 4.0}, {400.0, 600.0}};
  std::uint64_t seed = 500;
  for (const auto& c : cases) {
    const auto beta = rnd::Beta::create(c.alpha, c.beta).value();
    rnd::ChaCha8 g(seed++);
    std::vector<double> xs(n);
    for (double& x : xs) x = beta.sample(g);
    const double s = c.alpha + c.beta;
    // For alpha 2 and beta 5: s = 7, mean = 2/7 ≈ 0.2857 and var = 10/(49·8) ≈ 0.0255. The
    // tolerance is then 5·sqrt(0.0255/200000) ≈ 0.0018.
    const double mean = c.alpha / s, var = c.alpha * c.beta / (s * s * (s + 1.0));
    const auto m = rt::moments(xs);
    EXPECT_NEAR(m.mean, mean, 5.0 * std::sqrt(var / n)) << c.alpha << " " << c.beta;
    // Cells denser near 0 and 1, where the small-parameter densities pile up.
    std::vector<double> edges;
    // 399 edges give 400 cells. The first edge is 0.5 − 0.5·cos(π/400) ≈ 1.5e-5, k = 200 gives
    // 0.5, and cells near the middle are about 0.004 wide.
    for (int k = 1; k < 400; ++k) edges.push_back(0.5 - 0.5 * std::cos(M_PI * k / 400.0));
    const auto fit = rt::chi_square(xs, edges, [&](double x) { return rt::beta_i(c.alpha, c.beta, x); });
    EXPECT_TRUE(fit.passes()) << c.alpha << " " << c.beta << ": " << fit.statistic << " with " << fit.df << " df";
  }
}

TEST(Beta, ExtremeParametersStayInTheUnitInterval) {
  const struct {
    double alpha, beta;
  } cases[] = {{1e-300, 1.0}, {1.0, 1e-300}, {5e-324, 0.5}, {1e-3, 1e-3}, {1e300, 1e300}, {1e300, 2e300},
               {1e6, 1e-6}};
  for (const auto& c : cases) {
    const auto beta = rnd::Beta::create(c.alpha, c.beta).value();
    rnd::ChaCha8 g(8);
    for (int i = 0; i < 2000; ++i) {
      const double x = beta.sample(g);
      // Written as one conjunction, so a NaN draw also fails.
      ASSERT_TRUE(x >= 0.0 && x <= 1.0) << c.alpha << " " << c.beta << " gave " << x;
    }
  }
  // Concentrated parameters give their mean.
  rnd::ChaCha8 g(9);
  // The variance 2e600/(9e600·3e300) ≈ 7e-302 is negligible, so a single draw must land within
  // 1e-12 of the mean 1/3.
  EXPECT_NEAR(rnd::Beta::create(1e300, 2e300).value().sample(g), 1.0 / 3.0, 1e-12);
  // An infinite parameter still ends (the caller tests finiteness).
  (void)rnd::Beta::create(kInf, 0.5).value().sample(g);
  (void)rnd::Beta::create(2.0, kInf).value().sample(g);
}
