#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"
#include "random_test_support.hpp"

namespace rnd = zorvik_platform::random;
namespace rt = random_test;

namespace {

template <class Draw>
std::vector<double> draw_many(std::uint64_t seed, std::size_t n, Draw draw) {
  rnd::ChaCha8 g(seed);
  std::vector<double> xs(n);
  for (double& x : xs) x = draw(g);
  return xs;
}

}  // namespace

// Frozen streams: the table values, the bit use and the slow paths are all part of every stream built on
// these samplers. Positions 0-5, the exact sum of the first 100000 draws (which pass through wedges and
// tails) and the generator's next output, which pins the number of outputs consumed.
TEST(Ziggurat, GoldenStreams) {
  const struct {
    const char* name;
    double (*draw)(rnd::ChaCha8&);
    std::vector<double> first;
    double sum;
    std::uint64_t next_word;
  } cases[] = {
      {"normal", rnd::standard_normal, {-0x1.cab7b970b865dp-1, -0x1.686125491a11p+0, -0x1.3e6421e297698p-1, -0x1.2c577c48394abp+0,
        0x1.65eb9964a33d7p-2, 0x1.99b8fac9ad864p-3}, -0x1.3f275d54207f3p+8, 0x1327957332b68d05ULL},
      {"exponential", rnd::standard_exponential, {0x1.c073c9416e405p-1, 0x1.7e72a3848375p+0, 0x1.4da6db557cb8bp-1, 0x1.77fcc3c7cac62p+0,
        0x1.4b4f791d03a99p-2, 0x1.94b71246af7e5p-3}, 0x1.883b0af837967p+16, 0x737ac3b8ceb3c1deULL},
  };
  for (const auto& c : cases) {
    rnd::ChaCha8 g(42);
    for (double expected : c.first) EXPECT_EQ(c.draw(g), expected) << c.name;
    double sum = 0.0;
    for (std::size_t i = c.first.size(); i < 100000; ++i) sum += c.draw(g);
    EXPECT_EQ(sum, c.sum) << c.name;
    EXPECT_EQ(g.next_u64(), c.next_word) << c.name << ": number of outputs consumed changed";
  }
}

TEST(Ziggurat, NormalMatchesItsDistribution) {
  const std::size_t n = 1000000;
  const auto xs = draw_many(2024, n, rnd::standard_normal);
  const auto m = rt::moments(xs);
  EXPECT_NEAR(m.mean, 0.0, 5.0 / std::sqrt(n));
  EXPECT_NEAR(m.variance, 1.0, 5.0 * std::sqrt(2.0 / n));
  // Fine cells over the body, the wedges and the tail beyond r = 3.654.
  const auto fit = rt::chi_square(xs, rt::grid(-4.5, 4.5, 0.05), rt::normal_cdf);
  EXPECT_TRUE(fit.passes()) << fit.statistic << " with " << fit.df << " df";
  // The tail sampler alone: draws beyond r on either side.
  const double r = zorvik_platform::random::ziggurat::kNormalR;
  double tail = 0.0, negative = 0.0;
  for (double x : xs) {
    tail += std::fabs(x) > r;
    negative += x < 0.0;
  }
  const double p_tail = 2.0 * rt::normal_cdf(-r);
  EXPECT_NEAR(tail, n * p_tail, 5.0 * std::sqrt(n * p_tail));
  EXPECT_NEAR(negative, n / 2.0, 5.0 * std::sqrt(n / 4.0));
}

TEST(Ziggurat, ExponentialMatchesItsDistribution) {
  const std::size_t n = 1000000;
  const auto xs = draw_many(2025, n, rnd::standard_exponential);
  const auto m = rt::moments(xs);
  EXPECT_NEAR(m.mean, 1.0, 5.0 / std::sqrt(n));
  EXPECT_NEAR(m.variance, 1.0, 5.0 * std::sqrt(8.0 / n));  // fourth central moment 9
  auto cdf = [](double x) { return x <= 0.0 ? 0.0 : -std::expm1(-x); };
  const auto fit = rt::chi_square(xs, rt::grid(0.0, 11.0, 0.05), cdf);
  EXPECT_TRUE(fit.passes()) << fit.statistic << " with " << fit.df << " df";
  double tail = 0.0, minimum = INFINITY;
  for (double x : xs) {
    tail += x > rnd::ziggurat::kExpR;
    minimum = std::fmin(minimum, x);
  }
  const double p_tail = std::exp(-rnd::ziggurat::kExpR);
  EXPECT_NEAR(tail, n * p_tail, 5.0 * std::sqrt(n * p_tail));
  EXPECT_GE(minimum, 0.0);
}

// The tail samplers alone, reached through a first output that lands in the base layer beyond r: the
// excess over r must follow the conditional tail of each density.
TEST(Ziggurat, TailSamplersFollowTheConditionalTail) {
  namespace z = rnd::ziggurat;
  const std::uint64_t base_layer_far_out = 0xFFFFFFFFFFFFF800ULL;  // layer 0, sign bit clear, u close to 1
  rnd::ChaCha8 g(77);
  const std::size_t n = 100000;
  std::vector<double> normal_excess(n), exp_excess(n);
  for (std::size_t i = 0; i < n; ++i) {
    normal_excess[i] = rnd::detail::standard_normal_slow(g, base_layer_far_out) - z::kNormalR;
    exp_excess[i] = rnd::detail::standard_exponential_slow(g, base_layer_far_out) - z::kExpR;
    ASSERT_GT(normal_excess[i], 0.0);
    ASSERT_GT(exp_excess[i], 0.0);
  }
  const double normal_tail = rt::normal_cdf(-z::kNormalR);
  auto normal_cdf = [&](double t) { return t <= 0.0 ? 0.0 : 1.0 - rt::normal_cdf(-(z::kNormalR + t)) / normal_tail; };
  auto exp_cdf = [](double t) { return t <= 0.0 ? 0.0 : -std::expm1(-t); };
  const auto normal_fit = rt::chi_square(normal_excess, rt::grid(0.005, 2.0, 0.005), normal_cdf);
  const auto exp_fit = rt::chi_square(exp_excess, rt::grid(0.02, 8.0, 0.02), exp_cdf);
  EXPECT_TRUE(normal_fit.passes()) << normal_fit.statistic << " with " << normal_fit.df << " df";
  EXPECT_TRUE(exp_fit.passes()) << exp_fit.statistic << " with " << exp_fit.df << " df";
}

// The tables close: consecutive layers have equal area v and the top layer reaches the peak.
TEST(Ziggurat, TablesDescribeEqualAreaLayers) {
  namespace z = rnd::ziggurat;
  const struct {
    const char* name;
    const double* x;
    const double* f;
    double r;
    double (*density)(double);
  } cases[] = {
      {"normal", z::kNormalX, z::kNormalF, z::kNormalR, [](double x) { return std::exp(-0.5 * x * x); }},
      {"exponential", z::kExpX, z::kExpF, z::kExpR, [](double x) { return std::exp(-x); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.x[1], c.r);
    EXPECT_EQ(c.x[z::kLayers], 0.0);
    EXPECT_EQ(c.f[z::kLayers], 1.0);
    const double v = c.x[0] * c.density(c.r);
    for (int i = 1; i < z::kLayers; ++i) {
      EXPECT_NEAR(c.f[i], c.density(c.x[i]), 1e-15) << c.name << " " << i;
      EXPECT_NEAR(c.x[i] * (c.f[i + 1] - c.f[i]), v, v * 1e-12) << c.name << " layer " << i;
      EXPECT_GT(c.x[i], c.x[i + 1]);
    }
  }
}
