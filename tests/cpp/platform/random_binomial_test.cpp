/*
 * Tests the Binomial sampler. create must refuse p outside [0, 1] with exact messages. Certain
 * outcomes must return without consuming the generator. Frozen streams must match across the
 * inversion and BTPE cases. Draw histograms must fit the exact binomial cdf, and trial counts up
 * to 2^64 − 1 must stay within 0..n around n·p. Each test creates the distribution once and draws
 * with sample(g) from a ChaCha8 generator, comparing the state left behind where consumption
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/random/binomial.hpp"
#include "platform/random/chacha.hpp"
#include "random_test_support.hpp"

namespace rnd = zorvik_platform::random;
namespace rt = random_test;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
}  // namespace

TEST(Binomial, RefusesProbabilitiesOutsideTheUnitInterval) {
  // The tiny negative value and 1.0000000000000002, the double just above 1, show there is no
  // tolerance at either bound. Infinities fall under the same two messages.
  const struct {
    double p;
    const char* message;
  } cases[] = {
      {kNaN, "p < 0 or is NaN in binomial distribution"},
      {-1e-300, "p < 0 or is NaN in binomial distribution"},
      {-kInf, "p < 0 or is NaN in binomial distribution"},
      {1.0000000000000002, "p > 1 in binomial distribution"},
      {kInf, "p > 1 in binomial distribution"},
  };
  for (const auto& c : cases) {
    // n is held at 10, so only p decides the outcome.
    const auto b = rnd::Binomial::create(10, c.p);
    ASSERT_FALSE(b.has_value()) << c.p;
    EXPECT_EQ(b.error().message(), c.message);
  }
}

// Certain outcomes are returned without touching the stream.
TEST(Binomial, DegenerateCasesDrawNothing) {
  const struct {
    std::uint64_t n;
    double p;
    std::uint64_t expected;
  } cases[] = {{0, 0.5, 0}, {10, 0.0, 0}, {10, -0.0, 0}, {10, 1.0, 10}, {kU64Max, 1.0, kU64Max}, {0, 1.0, 0}};
  for (const auto& c : cases) {
    const auto b = rnd::Binomial::create(c.n, c.p).value();
    // Both generators share a seed. Equal next outputs afterwards prove sample drew nothing.
    rnd::ChaCha8 g(1), twin(1);
    EXPECT_EQ(b.sample(g), c.expected);
    EXPECT_EQ(g.next_u64(), twin.next_u64());
  }
}

// First draws, the sum of the first 20000 draws and the generator's next output.
TEST(Binomial, GoldenStreams) {
  // next_word is the generator's output after 20000 draws. It pins how many words the inversion
  // and BTPE rejection loops consumed.
  const struct {
    std::uint64_t n;
    double p;
    std::vector<std::uint64_t> first;
    std::uint64_t sum;
    std::uint64_t next_word;
  } cases[] = {
      // inversion
      {20, 0.3, {7, 9, 6, 7, 5, 4, 5, 8}, 120260, 0x7d91d58f59b2d0b1ULL},
      // inversion on 1 - p
      {5, 0.9, {4, 3, 5, 4, 5, 5, 5, 4}, 89909, 0x7d91d58f59b2d0b1ULL},
      // BTPE
      {100, 0.3, {26, 34, 30, 36, 38, 35, 26, 31}, 599671, 0x73e9a34b44e199f3ULL},
      // BTPE on 1 - p
      {60, 0.8, {52, 51, 46, 47, 48, 44, 53, 46}, 959329, 0x777068a0ee6fb3c3ULL},
      // BTPE, mostly through the squeeze and the Stirling bound
      {1000000, 0.45, {449948, 449933, 450253, 449569, 449749, 451081, 450856, 450643}, 8999952699ULL,
       0xbfa23b408152a8baULL},
  };
  for (const auto& c : cases) {
    const auto b = rnd::Binomial::create(c.n, c.p).value();
    rnd::ChaCha8 g(42);
    std::uint64_t sum = 0;
    for (std::uint64_t expected : c.first) {
      const std::uint64_t k = b.sample(g);
      EXPECT_EQ(k, expected) << c.n << " " << c.p;
      sum += k;
    }
    // Brings the total to exactly 20000 draws. Integer sums are exact, so the order does not
    // matter here.
    for (std::size_t i = c.first.size(); i < 20000; ++i) sum += b.sample(g);
    EXPECT_EQ(sum, c.sum) << c.n << " " << c.p;
    EXPECT_EQ(g.next_u64(), c.next_word) << c.n << " " << c.p;
  }
}

TEST(Binomial, MatchesItsDistribution) {
  const std::size_t draws = 200000;
  const struct {
    std::uint64_t n;
    double p;
  } cases[] = {{1, 0.5},     {20, 0.3},  {1000, 0.005}, {5, 0.9},       {19, 0.52},   {21, 0.476},
               {100, 0.3},   {60, 0.8},  {1000, 0.5},   {1000, 0.99},   {200000, 0.02}, {1000000, 0.45}};
  std::uint64_t seed = 900;
  for (const auto& c : cases) {
    const auto b = rnd::Binomial::create(c.n, c.p).value();
    rnd::ChaCha8 g(seed++);
    std::vector<double> xs(draws);
    for (double& x : xs) {
      const std::uint64_t k = b.sample(g);
      ASSERT_LE(k, c.n);
      x = static_cast<double>(k);
    }
    // Exact cumulative mass at the cell edges k + 0.5 over the range that holds any real mass.
    const double nd = static_cast<double>(c.n);
    const double mean = nd * c.p, sd = std::sqrt(nd * c.p * (1.0 - c.p));
    // For n = 20 and p = 0.3: mean 6 and sd ≈ 2.05. lo = max(0, floor(6 − 24.6 − 12)) = 0 and hi =
    // min(20, ceil(42.6)) = 20. The clamps keep k inside 0..n.
    const auto lo = static_cast<std::int64_t>(std::fmax(0.0, std::floor(mean - 12.0 * sd - 12.0)));
    const auto hi = static_cast<std::int64_t>(std::fmin(nd, std::ceil(mean + 12.0 * sd + 12.0)));
    std::vector<double> edges, cdf_at_edges;
    double cum = 0.0;
    for (std::int64_t k = lo; k <= hi; ++k) {
      const double kd = static_cast<double>(k);
      // log of C(n, k)·p^k·(1 − p)^(n − k) via lgamma. log1p keeps log(1 − p) accurate for small
      // p.
      cum += std::exp(std::lgamma(nd + 1.0) - std::lgamma(kd + 1.0) - std::lgamma(nd - kd + 1.0) +
                      kd * std::log(c.p) + (nd - kd) * std::log1p(-c.p));
      edges.push_back(kd + 0.5);
      cdf_at_edges.push_back(cum);
    }
    auto cdf = [&](double x) {
      // Edges are k + 0.5 for k from lo, so an edge maps back to index k − lo. With lo = 0, edge
      // 3.5 gives index 3. The lambda is only valid at these edges.
      const auto i = static_cast<std::size_t>(x - 0.5 - static_cast<double>(lo));
      return cdf_at_edges[i];
    };
    const auto fit = rt::chi_square(xs, edges, cdf);
    EXPECT_TRUE(fit.passes()) << c.n << " " << c.p << ": " << fit.statistic << " with " << fit.df << " df";
    const auto m = rt::moments(xs);
    // For n = 20 and p = 0.3 the tolerance is 5·2.05/√200000 ≈ 0.023.
    EXPECT_NEAR(m.mean, mean, 5.0 * sd / std::sqrt(draws)) << c.n << " " << c.p;
  }
}

// Counts far beyond 2^53: results stay within 0..n and centre on n p.
TEST(Binomial, HugeTrialCounts) {
  const struct {
    std::uint64_t n;
    double p;
  } cases[] = {{kU64Max, 0.5}, {kU64Max, 1e-18}, {kU64Max, 1.0 - 1e-12}, {(1ULL << 62) + 3, 2e-18},
               {1ULL << 40, 0.3}};
  for (const auto& c : cases) {
    const auto b = rnd::Binomial::create(c.n, c.p).value();
    rnd::ChaCha8 g(11);
    const double nd = static_cast<double>(c.n);
    // sqrt(mean·(1 − p)) equals sqrt(n·p·(1 − p)).
    const double mean = nd * c.p, sd = std::sqrt(mean * (1.0 - c.p));
    double sum = 0.0;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) {
      const std::uint64_t k = b.sample(g);
      ASSERT_LE(k, c.n);
      sum += static_cast<double>(k);
    }
    // For kU64Max and p 0.5: mean ≈ 9.2e18 and sd ≈ 2.1e9. 6·sd/√4000 ≈ 2.0e8, and mean·1e-12 ≈
    // 9.2e6 adds slack for the rounding in the double conversions of n and the sum.
    EXPECT_NEAR(sum / draws, mean, 6.0 * sd / std::sqrt(draws) + mean * 1e-12) << c.n << " " << c.p;
  }
}
