/*
 * Tests uniform_index_below and shuffle. The index function is replayed on twin ChaCha8 streams to
 * pin its rejection rule: 32-bit words for bounds below 2^32, 64-bit words with a 128-bit product
 * from 2^32 up. Its output is checked for uniformity with rt::chi_square. Shuffle is checked for
 * equal odds over all 24 orderings of four items, for a frozen permutation, and for drawing
 * nothing on empty or single-element spans.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "platform/random/chacha.hpp"
#include "platform/random/shuffle.hpp"
#include "random_test_support.hpp"

namespace rnd = zorvik_platform::random;
namespace rt = random_test;

// The index rule: 32-bit outputs below 2^32 (zone (r << lz(r)) - 1 on the low half of v * r), 64-bit outputs
// with a 128-bit product from 2^32 on. Replayed here on a twin stream.
TEST(UniformIndex, FollowsTheZoneRule) {
  for (const std::uint64_t r : {2ULL, 3ULL, 10ULL, 1000003ULL, 0xFFFFFFFFULL}) {
    rnd::ChaCha8 g(21), twin(21);
    const auto r32 = static_cast<std::uint32_t>(r);
    // r is shifted up until its top bit is set, then 1 is subtracted. For r = 3: 3 << 30 =
    // 0xC0000000, so the zone is 0xBFFFFFFF. For r = 10 the zone is 0x9FFFFFFF.
    const std::uint32_t zone = (r32 << std::countl_zero(r32)) - 1u;
    for (int i = 0; i < 200; ++i) {
      std::uint64_t m = 0;
      do m = static_cast<std::uint64_t>(twin.next_u32()) * r;
      while (static_cast<std::uint32_t>(m) > zone);
      // Matching on every draw also proves rejected words are consumed exactly as in this replay.
      ASSERT_EQ(rnd::uniform_index_below(g, r), m >> 32) << r;
    }
  }
  for (const std::uint64_t r : {1ULL << 32, (1ULL << 32) + 1, 0xFFFFFFFFFFFFFFFFULL, 3ULL << 62}) {
    rnd::ChaCha8 g(22), twin(22);
    // For r = 2^32: countl_zero is 31, 2^32 << 31 = 2^63, and the zone is 2^63 − 1.
    const std::uint64_t zone = (r << std::countl_zero(r)) - 1u;
    for (int i = 0; i < 200; ++i) {
      unsigned __int128 m = 0;
      do m = static_cast<unsigned __int128>(twin.next_u64()) * r;
      while (static_cast<std::uint64_t>(m) > zone);
      ASSERT_EQ(rnd::uniform_index_below(g, r), static_cast<std::uint64_t>(m >> 64)) << r;
    }
  }
}

TEST(UniformIndex, IsUniform) {
  const struct {
    std::uint64_t r;
    std::uint64_t cells;
  } cases[] = {{3, 3}, {7, 7}, {1000, 10}, {3ULL << 32, 3}, {0xFFFFFFFFFFFFFFC5ULL, 4}};
  for (const auto& c : cases) {
    // The bound doubles as the seed, giving each case its own stream.
    rnd::ChaCha8 g(c.r);
    std::vector<double> xs(120000);
    for (double& x : xs) {
      const std::uint64_t j = rnd::uniform_index_below(g, c.r);
      ASSERT_LT(j, c.r);
      // For r = 1000 with 10 cells the width is 100, so j = 357 falls in cell 3.
      x = static_cast<double>(j / (c.r / c.cells));  // cell number
    }
    std::vector<double> edges;
    for (std::uint64_t k = 0; k + 1 < c.cells; ++k) edges.push_back(static_cast<double>(k) + 0.5);
    const double rd = static_cast<double>(c.r), width = static_cast<double>(c.r / c.cells);
    // Edge k + 0.5 maps to (k + 1)·width/r, the share of indices in the first k + 1 cells.
    const auto fit = rt::chi_square(xs, edges, [&](double e) { return (e + 0.5) * width / rd; });
    EXPECT_TRUE(fit.passes()) << c.r << ": " << fit.statistic;
  }
}

TEST(Shuffle, AllPermutationsEquallyLikely) {
  rnd::ChaCha8 g(31);
  const int draws = 240000;
  std::vector<double> codes(draws);
  for (double& code : codes) {
    std::array<int, 4> a = {0, 1, 2, 3};
    rnd::shuffle(g, std::span<int>(a));
    // Lehmer code of the permutation, 0..23.
    int c = 0;
    for (int i = 0; i < 4; ++i) {
      int smaller = 0;
      for (int j = i + 1; j < 4; ++j) smaller += a[j] < a[i];
      // For the permutation {2, 0, 3, 1}: c goes 2, then 2·3 + 0 = 6, then 6·2 + 1 = 13, then 13·1
      // + 0 = 13. This yields a distinct code for each of the 24 orderings.
      c = c * (4 - i) + smaller;
    }
    code = c;
  }
  std::vector<double> edges;
  for (int k = 0; k < 23; ++k) edges.push_back(k + 0.5);
  // Edge k + 0.5 gives (k + 1)/24, the uniform cdf over 24 codes.
  const auto fit = rt::chi_square(codes, edges, [](double e) { return (e + 0.5) / 24.0; });
  EXPECT_TRUE(fit.passes()) << fit.statistic;
}

TEST(Shuffle, GoldenStreamAndEdgeSizes) {
  rnd::ChaCha8 g(42);
  std::vector<int> v(10);
  std::iota(v.begin(), v.end(), 0);
  rnd::shuffle(g, std::span<int>(v));
  EXPECT_EQ(v, (std::vector<int>{0, 3, 5, 7, 9, 4, 8, 1, 6, 2}));
  // The next word pins how many outputs the ten-element shuffle consumed.
  EXPECT_EQ(g.next_u32(), 644068443u);

  // Zero and one element draw nothing.
  rnd::ChaCha8 h(5), twin(5);
  std::vector<int> empty, one = {7};
  rnd::shuffle(h, std::span<int>(empty));
  rnd::shuffle(h, std::span<int>(one));
  EXPECT_EQ(one, std::vector<int>{7});
  // h and twin must still agree after both calls, so neither size consumed any output.
  EXPECT_EQ(h.next_u64(), twin.next_u64());
}
