/*
 * Tests the Gamma sampler. create must refuse non-positive shape or scale with exact messages.
 * Shape 1 and shapes below 1 must consume the generator in a fixed order built from
 * standard_exponential, open01 and the shape + 1 sampler. Frozen streams must match, histograms
 * must fit the regularized gamma cdf, and extreme shapes must return. Twin generators seeded alike
 * replay the expected draw order beside the distribution under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"
#include "random_test_support.hpp"

namespace rnd = zorvik_platform::random;
namespace rt = random_test;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Gamma, RefusesNonPositiveParameters) {
  // Signed zero, NaN and negatives are refused. The {0, 0} case expects the shape message, so
  // shape is checked before scale.
  const struct {
    double shape, scale;
    const char* message;
  } cases[] = {
      {0.0, 1.0, "shape is not positive in gamma distribution"},
      {-0.0, 1.0, "shape is not positive in gamma distribution"},
      {-2.0, 1.0, "shape is not positive in gamma distribution"},
      {kNaN, 1.0, "shape is not positive in gamma distribution"},
      {0.0, 0.0, "shape is not positive in gamma distribution"},  // shape is tested first
      {1.0, 0.0, "scale is not positive in gamma distribution"},
      {2.0, -1.0, "scale is not positive in gamma distribution"},
      {0.5, kNaN, "scale is not positive in gamma distribution"},
  };
  for (const auto& c : cases) {
    const auto g = rnd::Gamma::create(c.shape, c.scale);
    ASSERT_FALSE(g.has_value()) << c.shape << " " << c.scale;
    EXPECT_EQ(g.error().message(), c.message);
  }
  // Positive extremes are accepted as long as each is positive.
  EXPECT_TRUE(rnd::Gamma::create(1e-300, 1e300).has_value());
}

// Shape 1 is one exponential variate times 1 / (1 / scale); a shape below 1 draws its open uniform first,
// then the shape + 1 variate. Callers count on these orders to reproduce their streams.
TEST(Gamma, SpecialShapesConsumeTheDocumentedDraws) {
  for (const double scale : {1.0, 2.5, 0.1, 3e-7}) {
    const auto one = rnd::Gamma::create(1.0, scale).value();
    rnd::ChaCha8 g(5), twin(5);
    // The expected value keeps 1/(1/scale) rather than scale, because a double reciprocal taken
    // twice need not round back to scale. The exact equality therefore pins that expression.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(one.sample(g), rnd::standard_exponential(twin) * (1.0 / (1.0 / scale)));
  }
  for (const double shape : {0.5, 0.01, 0.999}) {
    const auto small = rnd::Gamma::create(shape, 2.0).value();
    const auto boosted = rnd::Gamma::create(shape + 1.0, 2.0).value();
    rnd::ChaCha8 g(6), twin(6);
    for (int i = 0; i < 1000; ++i) {
      // u comes from twin before boosted.sample(twin), fixing the draw order the small-shape path
      // must follow.
      const double u = rnd::open01(twin);
      ASSERT_EQ(small.sample(g), boosted.sample(twin) * std::pow(u, 1.0 / shape)) << shape;
    }
  }
}

// Frozen streams: the first draws, the exact sum of the first 20000 and the generator's next output (which
// pins how many outputs the rejection loops consumed).
TEST(Gamma, GoldenStreams) {
  // next_word reveals how many outputs the rejection loops used across all 20000 draws.
  const struct {
    double shape, scale;
    std::vector<double> first;
    double sum;
    std::uint64_t next_word;
  } cases[] = {
      {0.3, 1.0, {0x1.3bac21813322cp-5, 0x1.24c83c381b11ep-2, 0x1.b735bc6c7fb99p-5, 0x1.68508ce1c846bp-6, 0x1.8f4061464711fp-3},
       0x1.7675fa5806c37p+12, 0x67ed886bde78ef57ULL},
      {1.0, 2.0, {0x1.c073c9416e405p+0, 0x1.7e72a3848375p+1, 0x1.4da6db557cb8bp+0, 0x1.77fcc3c7cac62p+1, 0x1.4b4f791d03a99p-1},
       0x1.38c883ae7a76ep+15, 0xc620429272bdf700ULL},
      {2.5, 0.5, {0x1.18ec852c5412p-1, 0x1.5fc980d0452d1p-1, 0x1.5c8a02d87cf85p+0, 0x1.2f72ab0aa2961p-1, 0x1.4a889b18cd4e8p+2},
       0x1.8416faae8c4a3p+14, 0xc1354fe6eee29714ULL},
      {150.0, 1.0, {0x1.15f156309ce11p+7, 0x1.1c5fd086fcd0bp+7, 0x1.33f79e6f6ad91p+7, 0x1.1815387a80992p+7, 0x1.7b5ce6464b02bp+7},
       0x1.6df0a184b6505p+21, 0x238d5f292e4022c0ULL},
  };
  for (const auto& c : cases) {
    const auto gamma = rnd::Gamma::create(c.shape, c.scale).value();
    // A fresh seed-42 generator per case keeps the cases independent.
    rnd::ChaCha8 g(42);
    double sum = 0.0;
    for (double expected : c.first) {
      const double x = gamma.sample(g);
      EXPECT_EQ(x, expected) << c.shape;
      sum += x;
    }
    for (std::size_t i = c.first.size(); i < 20000; ++i) sum += gamma.sample(g);
    EXPECT_EQ(sum, c.sum) << c.shape;
    EXPECT_EQ(g.next_u64(), c.next_word) << c.shape;
  }
}

TEST(Gamma, MatchesItsDistribution) {
  const std::size_t n = 200000;
  const struct {
    double shape, scale;
  } cases[] = {{0.05, 1.0}, {0.3, 2.0}, {1.0, 0.5}, {1.7, 1.0}, {2.5, 3.0}, {40.0, 0.25}};
  std::uint64_t seed = 100;
  for (const auto& c : cases) {
    const auto gamma = rnd::Gamma::create(c.shape, c.scale).value();
    rnd::ChaCha8 g(seed++);
    std::vector<double> xs(n);
    for (double& x : xs) x = gamma.sample(g);
    const auto m = rt::moments(xs);
    // For shape 2.5 and scale 3: mean 7.5, var 22.5, and a tolerance of 5·sqrt(22.5/200000) ≈
    // 0.053.
    const double mean = c.shape * c.scale, var = c.shape * c.scale * c.scale;
    EXPECT_NEAR(m.mean, mean, 5.0 * std::sqrt(var / n)) << c.shape;
    // Cells at the distribution's quantiles in steps of 1/200 of the scale-free cdf.
    auto cdf = [&](double x) { return rt::gamma_p(c.shape, x / c.scale); };
    std::vector<double> edges;
    // hi is the point mean + 8 sd expressed in unit-scale terms. For shape 0.3 and scale 2: (0.6 +
    // 8·1.095)/2 ≈ 4.68.
    const double hi = (mean + 8.0 * std::sqrt(var)) / c.scale;
    // Shapes below 1 use a fourth power to crowd edges near zero, where their density peaks. For
    // shape 0.3 and scale 2 the first edge is 2·4.68·(1/400)^4 ≈ 3.7e-10.
    for (int k = 1; k < 400; ++k) edges.push_back(c.scale * hi * std::pow(k / 400.0, c.shape < 1.0 ? 4.0 : 1.0));
    const auto fit = rt::chi_square(xs, edges, cdf);
    EXPECT_TRUE(fit.passes()) << "shape " << c.shape << ": " << fit.statistic << " with " << fit.df << " df";
  }
}

// Extreme shapes still return (no endless rejection loop) and stay non-negative.
TEST(Gamma, ExtremeShapesTerminate) {
  // One generator feeds all three distributions in turn, so their draws interleave on a single
  // stream.
  rnd::ChaCha8 g(3);
  const auto tiny = rnd::Gamma::create(1e-3, 1.0).value();
  const auto huge = rnd::Gamma::create(1e15, 1.0).value();
  const auto infinite = rnd::Gamma::create(kInf, 1.0).value();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(tiny.sample(g), 0.0);
    // Shape 1e15 has a relative sd of 1/sqrt(1e15) ≈ 3.2e-8, so 1e-6 allows about 30 sd.
    EXPECT_NEAR(huge.sample(g) / 1e15, 1.0, 1e-6);
    // An infinite shape must yield infinity rather than loop.
    EXPECT_EQ(infinite.sample(g), kInf);
  }
}
