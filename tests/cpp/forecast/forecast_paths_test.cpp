#include "core/forecast/forecast_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"

namespace fc = zorvik_core::forecast_common;

namespace {

// Paths from nested lists [chain][draw][step]; every path must share the first one's length.
fc::PathArray make(const std::vector<std::vector<std::vector<double>>>& nested) {
  std::vector<std::uint64_t> draws;
  for (const auto& chain : nested) draws.push_back(chain.size());
  const std::size_t h = nested.empty() || nested[0].empty() ? 0 : nested[0][0].size();
  fc::PathArray a(draws, h);
  for (std::size_t c = 0; c < nested.size(); ++c) {
    for (std::size_t d = 0; d < nested[c].size(); ++d) {
      for (std::size_t t = 0; t < h; ++t) a.path(c, d)[t] = nested[c][d][t];
    }
  }
  return a;
}

std::vector<double> curve(const fc::PathArray& a, double p) {
  const double ps[] = {p};
  return fc::path_quantiles(a, ps)->at(0).values;
}

}  // namespace

TEST(PathSummaries, MeansAndQuantilesPoolEveryChain) {
  const auto a = make({{{1, 2}}, {{3, 4}}});
  EXPECT_EQ(*fc::path_means(a), (std::vector<double>{2, 3}));
  EXPECT_EQ(curve(a, 0.5), (std::vector<double>{2, 3}));
  EXPECT_EQ(curve(a, 0.0), (std::vector<double>{1, 2}));
  EXPECT_EQ(curve(a, -0.0), (std::vector<double>{1, 2}));
  EXPECT_EQ(curve(a, 1.0), (std::vector<double>{3, 4}));
  const auto single = make({{{-1.5, 7}}});
  EXPECT_EQ(curve(single, 0.3), (std::vector<double>{-1.5, 7}));
  EXPECT_EQ(*fc::path_means(single), (std::vector<double>{-1.5, 7}));
  EXPECT_TRUE(fc::path_quantiles(a, std::vector<double>{})->empty());
}

TEST(PathSummaries, QuantilesMatchLinearInterpolationOverManyDraws) {
  // Values in a scrambled order over three chains, enough of them for the radix sort; compare with a direct
  // interpolation of the sorted pool.
  std::vector<std::vector<std::vector<double>>> nested(3);
  std::vector<double> pool;
  for (int c = 0; c < 3; ++c) {
    for (int d = 0; d < 401; ++d) {
      const double v = std::sin(double(c * 401 + d) * 12.9898) * std::pow(10.0, d % 7 - 3);
      nested[c].push_back({v, -v});
      pool.push_back(v);
    }
  }
  std::sort(pool.begin(), pool.end());
  const auto a = make(nested);
  for (double p : {0.0, 0.025, 0.1, 0.5, 0.77, 0.975, 1.0}) {
    const double h = p * double(pool.size() - 1);
    const auto j = static_cast<std::size_t>(std::floor(h));
    const double expected = j + 1 < pool.size() ? pool[j] + (h - double(j)) * (pool[j + 1] - pool[j]) : pool.back();
    EXPECT_NEAR(curve(a, p)[0], expected, 1e-13) << p;
    EXPECT_EQ(curve(a, p)[0], fc::sorted_quantile(pool, p)) << p;
  }
}

TEST(PathSummaries, NegativeZeroSortsBeforePositiveZero) {
  // A comparison sort by < would keep +0 first here and answer -0 as the maximum.
  EXPECT_FALSE(std::signbit(curve(make({{{0.0}, {-0.0}}}), 1.0)[0]));
  std::vector<std::vector<std::vector<double>>> many(1);
  for (int d = 0; d < 1000; ++d) many[0].push_back({d < 500 ? 0.0 : -0.0});
  EXPECT_FALSE(std::signbit(curve(make(many), 1.0)[0]));
  EXPECT_TRUE(std::signbit(curve(make(many), 0.4)[0]));
}

namespace {

// Paths of `chains` chains of `draws` draws and `steps` steps, value i drawn by `value(i)`.
template <class Value>
fc::PathArray generated(std::size_t chains, std::size_t draws, std::size_t steps, Value value) {
  fc::PathArray a(std::vector<std::uint64_t>(chains, draws), steps);
  for (std::size_t i = 0; i < a.values().size(); ++i) a.values()[i] = value(i);
  return a;
}

// Step t of every path in chain-major order.
std::vector<double> column(const fc::PathArray& a, std::size_t t) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.total_draws(); ++i) out.push_back(a.path(i)[t]);
  return out;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

TEST(PathSummaries, MeansAreTheScaledMomentsOfEachStep) {
  // All steps are summed in one pass; each must still be the scaled moments' mean of its own column, bit for
  // bit: differences that overflow, a constant step, signed zeros, values of very different sizes.
  std::mt19937_64 random(3);
  std::normal_distribution<double> normal(10.0, 2.0);
  const double ends[] = {1e308, -1e308, 3.0, -0.0, 0.0, 1e-300};
  const std::vector<fc::PathArray> arrays = {
      make({{{1e308, 3.0, -0.0}, {-1e308, 3.0, 0.0}}, {{1e308, 3.0, 1e-300}}}),
      generated(3, 171, 7, [&](std::size_t) { return normal(random); }),
      generated(2, 50, 5, [&](std::size_t i) { return ends[(i * 7 + i / 5) % 6]; }),
      generated(1, 1, 4, [](std::size_t i) { return double(i) - 1.5; }),
  };
  for (const fc::PathArray& a : arrays) {
    const std::vector<double> means = *fc::path_means(a);
    for (std::size_t t = 0; t < a.horizon(); ++t) {
      const std::vector<double> values = column(a, t);
      const double expected = zorvik_core::diagnostics::scaled_moments(std::span<const double>(values)).first;
      EXPECT_TRUE(same_bits(means[t], expected)) << t << ": " << means[t] << " vs " << expected;
    }
  }
}

namespace {

// Step t of every path, sorted ascending in the total order (-0 before +0).
std::vector<double> sorted_column(const fc::PathArray& a, std::size_t t) {
  std::vector<double> sorted = column(a, t);
  std::sort(sorted.begin(), sorted.end(), [](double x, double y) {
    return x < y || (x == y && std::signbit(x) && !std::signbit(y));
  });
  return sorted;
}

// Every curve must be the interpolation of the fully sorted step, bit for bit.
void expect_full_sort_values(const fc::PathArray& a, const std::vector<std::vector<double>>& asked,
                             const std::string& label) {
  std::vector<std::vector<double>> sorted;
  for (std::size_t t = 0; t < a.horizon(); ++t) sorted.push_back(sorted_column(a, t));
  for (const std::vector<double>& probabilities : asked) {
    const auto curves = fc::path_quantiles(a, probabilities);
    ASSERT_TRUE(curves.has_value()) << label;
    for (std::size_t t = 0; t < a.horizon(); ++t) {
      for (std::size_t q = 0; q < probabilities.size(); ++q) {
        const double expected = fc::sorted_quantile(sorted[t], probabilities[q]);
        ASSERT_TRUE(same_bits((*curves)[q].values[t], expected))
            << label << ", " << a.total_draws() << " draws, step " << t << ", p " << probabilities[q] << ": "
            << (*curves)[q].values[t] << " vs " << expected;
      }
    }
  }
}

// Value of draw d (counted over all chains) at step t of a forecast with `draws` draws in all.
using Layout = std::function<double(std::size_t d, std::size_t t, std::size_t draws)>;

fc::PathArray laid_out(std::size_t chains, std::size_t draws, std::size_t steps, const Layout& layout) {
  return generated(chains, draws, steps, [&](std::size_t i) { return layout(i / steps, i % steps, chains * draws); });
}

}  // namespace

TEST(PathSummaries, SelectedQuantilesAreTheFullSortsValues) {
  // A few probabilities are answered by selecting order statistics, many by a sort, small forecasts on the
  // calling thread and large ones on the pool; whatever the values, every answer must be the interpolation of
  // the fully sorted step, bit for bit. The layouts are those where selection by buckets could go wrong or
  // slow: ties, signed zeros, the ends of the range, steps crossing zero, a far value in every step (asked for
  // at probabilities 0 and 1 too), values over many orders of magnitude.
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> small(0, 3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double ends[] = {-1e308, 1e308, 0.0, -0.0, 5e-324, -5e-324, 1.0};
  const double tiny_and_huge[] = {5e-324, -5e-324, 1e-310, -1e-310, 2.2250738585072014e-308, -1e308,
                                  1.7976931348623157e308, -1.7976931348623157e308};
  const double far[] = {1e308, -1e308, 1e300, -1e300, -1.7976931348623157e308, 1e6, 5e-324};
  const double pairs[][2] = {{1.0, 2.0}, {-1.0, 1.0}, {-0.0, 0.0}, {-1e308, 1e308}, {3.0, 3.0000000000000004}};
  const std::vector<std::pair<std::string, Layout>> layouts = {
      {"near 10", [&](std::size_t, std::size_t, std::size_t) { return 10.0 + 2.0 * normal(random); }},
      {"crossing zero", [&](std::size_t, std::size_t, std::size_t) { return 2.0 * normal(random); }},
      {"crossing zero near it", [&](std::size_t, std::size_t, std::size_t) { return 1e-300 * normal(random); }},
      {"small integers", [&](std::size_t, std::size_t, std::size_t) { return double(small(random)); }},
      {"signed zeros", [&](std::size_t, std::size_t, std::size_t) { return unit(random) < 0.5 ? 0.0 : -0.0; }},
      {"signed zeros and ones",
       [&](std::size_t, std::size_t, std::size_t) {
         const double u = unit(random);
         return u < 0.45 ? 0.0 : u < 0.9 ? -0.0 : u < 0.95 ? 1.0 : -1.0;
       }},
      {"ends of the range",
       [&](std::size_t, std::size_t, std::size_t) { return ends[small(random) + (unit(random) < 0.5 ? 3 : 0)]; }},
      {"subnormals and huge values",
       [&](std::size_t, std::size_t, std::size_t) { return tiny_and_huge[small(random) * 2 + (unit(random) < 0.5)]; }},
      {"one far value per step",
       [&](std::size_t d, std::size_t t, std::size_t draws) {
         return d == (t * 7 + 3) % draws ? far[t % 7] : 10.0 + 2.0 * normal(random);
       }},
      {"one far value per step crossing zero",
       [&](std::size_t d, std::size_t t, std::size_t draws) {
         return d == (t * 5 + 1) % draws ? far[(t + 3) % 7] : 2.0 * normal(random);
       }},
      {"equal values", [](std::size_t, std::size_t t, std::size_t) { return t % 3 == 0 ? -0.0 : double(t) - 5.5; }},
      {"two values",
       [&](std::size_t, std::size_t t, std::size_t) { return pairs[t % 5][unit(random) < 0.3 ? 0 : 1]; }},
      {"mass of zeros",
       [&](std::size_t, std::size_t, std::size_t) { return unit(random) < 0.7 ? 0.0 : std::exp(normal(random)); }},
      {"heavy tails",
       [&](std::size_t, std::size_t, std::size_t) {
         return 10.0 + std::tan(3.141592653589793 * (unit(random) - 0.5));
       }},
      {"orders of magnitude of both signs",
       [&](std::size_t, std::size_t, std::size_t) {
         return (unit(random) < 0.5 ? -1.0 : 1.0) * std::ldexp(1.0 + unit(random), int(unit(random) * 2090) - 1070);
       }},
      {"log-normal", [&](std::size_t, std::size_t, std::size_t) { return std::exp(4.0 * normal(random)); }},
      // Groups of keys a power of 256 apart, so each level of buckets sets only the widest apart.
      {"nested clusters",
       [](std::size_t d, std::size_t, std::size_t) {
         const auto offset = (std::uint64_t{1} << (8 * (d * 5 % 7))) + d / 7;
         return std::bit_cast<double>(std::bit_cast<std::uint64_t>(1.0) + offset);
       }},
  };
  // Short steps, steps around the size that is selected without buckets, forecasts summarised on the calling
  // thread and on the pool (with steps long enough to take several levels of buckets).
  const std::vector<std::array<std::size_t, 3>> shapes = {{1, 1, 3},    {2, 1, 2},   {1, 7, 3},   {1, 64, 2},
                                                          {1, 65, 3},   {1, 500, 12}, {4, 125, 6}, {1, 513, 2},
                                                          {2, 2500, 16}, {1, 40000, 2}};
  std::vector<double> many;
  for (int k = 0; k <= 20; ++k) many.push_back(k / 20.0);
  const double near_one = 0.999;
  const std::vector<std::vector<double>> asked = {{0.05, 0.95},
                                                  {0.025000000000000022, 0.975},
                                                  {(1.0 - near_one) * 0.5, (near_one + 1.0) * 0.5},
                                                  {0.0},
                                                  {1.0},
                                                  {0.0, 1.0},
                                                  {-0.0, 0.5},
                                                  {0.3, 0.31, 0.7},
                                                  {0.1, 0.2, 0.8, 0.9},
                                                  many};
  for (const auto& [name, layout] : layouts) {
    for (const auto& [chains, draws, steps] : shapes) {
      expect_full_sort_values(laid_out(chains, draws, steps, layout), asked, name);
    }
  }
}

TEST(PathSummaries, SelectionMatchesASortOverRandomForecasts) {
  // Random shapes, probabilities and distributions, many seeds: the selected values against std::sort.
  using Draw = std::function<double(std::mt19937_64&)>;
  const std::vector<Draw> distributions = {
      [](std::mt19937_64& g) { return std::normal_distribution<double>(10.0, 2.0)(g); },
      [](std::mt19937_64& g) { return std::normal_distribution<double>(0.0, 3.0)(g); },
      [](std::mt19937_64& g) {
        return std::tan(3.141592653589793 * (std::uniform_real_distribution<double>(0.0, 1.0)(g) - 0.5));
      },
      [](std::mt19937_64& g) {
        const int k = std::uniform_int_distribution<int>(-60, 60)(g);
        return (g() % 2 == 0 ? -1.0 : 1.0) * std::ldexp(1.0, k);
      },
      [](std::mt19937_64& g) { return g() % 4 == 0 ? std::exp(std::normal_distribution<double>(0.0, 2.0)(g)) : 0.0; },
      [](std::mt19937_64& g) { return g() % 50 == 0 ? -1e307 * double(g() % 9) : double(g() % 5) - 2.0; },
  };
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    std::mt19937_64 g(seed);
    const Draw& draw = distributions[seed % distributions.size()];
    // Now and then a forecast of short steps, so many that it is summarised on the pool.
    const bool many_steps = seed % 50 == 7;
    const std::size_t chains = 1 + g() % 3;
    const std::size_t draws = many_steps ? 3 : 1 + g() % 700;
    const std::size_t steps = many_steps ? 22'000 : 1 + g() % 4;
    std::vector<double> probabilities;
    for (std::size_t k = 0, count = 1 + g() % 4; k < count; ++k) {
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(g);
      probabilities.push_back(g() % 5 == 0 ? std::round(u) : u);
    }
    const fc::PathArray a =
        laid_out(chains, draws, steps, [&](std::size_t, std::size_t, std::size_t) { return draw(g); });
    expect_full_sort_values(a, {probabilities}, "seed " + std::to_string(seed));
  }
}

TEST(PathSummaries, RefusalsInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto empty_chain = fc::PathArray({2, 0}, 3);
  const auto no_horizon = fc::PathArray({1}, 0);
  const auto non_finite = make({{{1, nan}}, {{3, 4}}});
  const auto good = make({{{1, 2}}});
  for (const auto* bad : {&empty_chain, &no_horizon}) {
    EXPECT_EQ(fc::path_means(*bad).error().to_string(),
              "invalid configuration: forecast must contain at least one non-empty path per chain");
  }
  EXPECT_EQ(fc::validate_paths(fc::PathArray()).error().kind, fc::BayesianForecastError::Kind::InvalidConfiguration);
  // Values are examined before probabilities.
  EXPECT_EQ(fc::path_quantiles(non_finite, std::vector<double>{2.0}).error().to_string(),
            "numerical failure: forecast contains a non-finite value");
  for (double p : {1.5, -0.25, nan}) {
    EXPECT_EQ(fc::path_quantiles(good, std::vector<double>{0.5, p}).error().to_string(),
              "invalid configuration: quantile probabilities must be finite and between zero and one");
  }
}

// Every summary refuses a non-finite value wherever it stands, on the calling thread and on the pool, with
// or without probabilities to read.
TEST(PathSummaries, RefuseANonFiniteValueAnywhere) {
  const std::string refusal = "numerical failure: forecast contains a non-finite value";
  for (const std::size_t draws : {std::size_t{7}, std::size_t{30'000}}) {  // 3 steps: serial, then pooled
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
      for (const std::size_t at : {std::size_t{0}, draws * 3 / 2, draws * 3 - 1}) {
        fc::PathArray paths({draws}, 3);
        for (std::size_t i = 0; i < paths.values().size(); ++i) paths.values()[i] = static_cast<double>(i % 17);
        paths.values()[at] = bad;
        EXPECT_EQ(fc::path_means(paths).error().to_string(), refusal) << draws << " " << bad << " " << at;
        for (const std::vector<double>& probabilities :
             {std::vector<double>{0.05, 0.95}, std::vector<double>{}, std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}}) {
          EXPECT_EQ(fc::path_quantiles(paths, probabilities).error().to_string(), refusal)
              << draws << " " << bad << " " << at << " " << probabilities.size();
        }
      }
    }
  }
}

TEST(PathSummaries, CumulativeSums) {
  auto sums = fc::cumulative_paths(make({{{1, -1, 2}}, {{0.5, 0.25, 0.25}}}));
  ASSERT_TRUE(sums.has_value());
  EXPECT_TRUE(std::ranges::equal(sums->values(), std::vector<double>{1, 0, 2, 0.5, 0.75, 1}));
  EXPECT_EQ(fc::cumulative_paths(make({{{1e308, 1e308}}})).error().to_string(),
            "numerical failure: a cumulative forecast total is not finite");
}
