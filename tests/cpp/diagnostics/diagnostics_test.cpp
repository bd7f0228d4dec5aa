// Convergence diagnostics: shapes, NaN rules, degenerate chains and the building blocks whose exact
// rules (HDI window, quantile interpolation, split halves, average ranks, scaled moments) decide results.

#include "core/diagnostics/diagnostics.hpp"
#include "platform/parallel/thread_pool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dg = zorvik_core::diagnostics;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Draws = std::vector<std::vector<std::vector<double>>>;

// Draws [chain][draw][parameter] from a generator value(c, t, j).
template <class F>
Draws make_draws(std::size_t chains, std::size_t draws, std::size_t params, F value) {
  Draws out(chains);
  for (std::size_t c = 0; c < chains; ++c) {
    for (std::size_t t = 0; t < draws; ++t) {
      std::vector<double> row;
      for (std::size_t j = 0; j < params; ++j) row.push_back(value(c, t, j));
      out[c].push_back(row);
    }
  }
  return out;
}

// A deterministic, irregular, non-constant sequence.
double wiggle(std::size_t c, std::size_t t, std::size_t j) {
  return std::sin(0.7 * static_cast<double>(t) + 1.3 * static_cast<double>(c) + static_cast<double>(j)) +
         0.1 * std::cos(3.1 * static_cast<double>(t * (c + 2)));
}

std::vector<std::string> names_of(std::size_t p) {
  std::vector<std::string> names;
  for (std::size_t j = 0; j < p; ++j) {
    std::string name = std::to_string(j);
    name.insert(name.begin(), 'p');
    names.push_back(name);
  }
  return names;
}

bool chain_quantities_nan(const dg::ParamDiagnostics& d) {
  return std::isnan(d.ess_bulk) && std::isnan(d.ess_tail) && std::isnan(d.r_hat) && std::isnan(d.mcse_mean);
}

bool all_nan(const dg::ParamDiagnostics& d) {
  return std::isnan(d.mean) && std::isnan(d.std) && std::isnan(d.hdi_lower) && std::isnan(d.hdi_upper) &&
         chain_quantities_nan(d);
}

}  // namespace

TEST(ComputeDiagnostics, UnusableShapesGiveAllNaN) {
  const auto names = names_of(2);
  struct Case {
    const char* what;
    Draws draws;
    std::uint64_t chains, draws_count;
  };
  Draws ragged = make_draws(2, 8, 2, wiggle);
  ragged[1].pop_back();
  Draws wide = make_draws(2, 8, 2, wiggle);
  wide[1][3].push_back(1.0);
  Draws empty_first = make_draws(2, 8, 2, wiggle);
  empty_first[0].clear();
  const Case cases[] = {
      {"no chains", {}, 0, 0},
      {"chains of different lengths", ragged, 2, 8},
      {"one draw with a value too many", wide, 2, 8},
      {"empty first chain", empty_first, 2, 0},
  };
  for (const auto& c : cases) {
    const auto report = dg::compute_diagnostics(c.draws, names, std::vector<double>{0.5, 0.7}, 3);
    EXPECT_EQ(report.chains, c.chains) << c.what;
    EXPECT_EQ(report.draws, c.draws_count) << c.what;
    EXPECT_EQ(report.divergences, 3u);
    EXPECT_EQ(report.accept_rates, (std::vector<double>{0.5, 0.7}));
    ASSERT_EQ(report.params.size(), 2u) << c.what;
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(report.params[j].name, names[j]);
      EXPECT_TRUE(all_nan(report.params[j])) << c.what;
    }
  }
}

TEST(ComputeDiagnostics, ResultsKeepParameterOrderWhateverTheWorkerCount) {
  // Enough parameters for several per-job blocks; every parameter gets its own scale so that a result
  // written to the wrong slot shows.
  const std::size_t p = 300;
  const auto draws = make_draws(4, 40, p, [](std::size_t c, std::size_t t, std::size_t j) {
    return static_cast<double>(j) + wiggle(c, t, j % 7);
  });
  const auto names = names_of(p);
  auto run_on = [&](std::size_t workers) {
    auto pool = zorvik_platform::parallel::ThreadPool::build(workers);
    EXPECT_TRUE(pool.has_value());
    return (*pool)->install([&] { return dg::compute_diagnostics(draws, names, {}, 0); });
  };
  const auto one = run_on(1);
  const auto many = run_on(3);
  for (std::size_t j = 0; j < p; ++j) {
    EXPECT_EQ(one.params[j].name, names[j]);
    EXPECT_NEAR(one.params[j].mean, static_cast<double>(j), 1.0);
    EXPECT_EQ(many.params[j].name, names[j]);
    EXPECT_EQ(many.params[j].mean, one.params[j].mean);
    EXPECT_EQ(many.params[j].ess_bulk, one.params[j].ess_bulk);
    EXPECT_EQ(many.params[j].ess_tail, one.params[j].ess_tail);
    EXPECT_EQ(many.params[j].r_hat, one.params[j].r_hat);
    EXPECT_EQ(many.params[j].mcse_mean, one.params[j].mcse_mean);
  }
}

TEST(ComputeDiagnostics, FlatChainsWithInconsistentBuffersAreNotRectangular) {
  std::vector<double> a(8 * 2, 1.5), b(8 * 2 - 1, 2.5);
  const std::vector<dg::FlatChainDraws> chains = {{a, 8, 2}, {b, 8, 2}};
  const auto report = dg::compute_diagnostics(chains, names_of(2), {}, 0);
  EXPECT_EQ(report.draws, 8u);
  EXPECT_TRUE(all_nan(report.params[0]));
}

TEST(ComputeDiagnostics, SplitNeedsFourDrawsPerChain) {
  // One chain, one draw: moments and HDI only.
  const auto one = dg::compute_diagnostics(Draws{{{2.5}}}, names_of(1), {}, 0);
  EXPECT_EQ(one.params[0].mean, 2.5);
  EXPECT_TRUE(std::isnan(one.params[0].std));
  EXPECT_EQ(one.params[0].hdi_lower, 2.5);
  EXPECT_EQ(one.params[0].hdi_upper, 2.5);
  EXPECT_TRUE(chain_quantities_nan(one.params[0]));
  // 2 and 3 draws per chain give half-chains of one value; 4 draws are enough.
  for (std::size_t n : {2u, 3u, 4u}) {
    const auto report = dg::compute_diagnostics(make_draws(3, n, 1, wiggle), names_of(1), {}, 0);
    const auto& d = report.params[0];
    EXPECT_FALSE(std::isnan(d.mean));
    EXPECT_FALSE(std::isnan(d.hdi_lower));
    if (n < 4) {
      EXPECT_TRUE(chain_quantities_nan(d)) << n;
    } else {
      EXPECT_TRUE(std::isfinite(d.ess_bulk) && std::isfinite(d.ess_tail) && std::isfinite(d.r_hat) &&
                  std::isfinite(d.mcse_mean))
          << n;
    }
  }
}

TEST(ComputeDiagnostics, NonFiniteDrawSpoilsOnlyItsParameter) {
  for (double bad : {kInf, -kInf, kNaN}) {
    auto draws = make_draws(2, 20, 3, wiggle);
    draws[1][7][1] = bad;
    const auto report = dg::compute_diagnostics(draws, names_of(3), {}, 0);
    EXPECT_TRUE(all_nan(report.params[1]));
    for (std::size_t j : {0u, 2u}) {
      EXPECT_TRUE(std::isfinite(report.params[j].mean));
      EXPECT_TRUE(std::isfinite(report.params[j].r_hat));
    }
  }
}

TEST(ComputeDiagnostics, DegenerateChains) {
  // Parameter 0 constant; parameter 1 constant within each chain but different between chains.
  const auto draws = make_draws(2, 10, 2, [](std::size_t c, std::size_t, std::size_t j) {
    return j == 0 ? 4.25 : static_cast<double>(c);
  });
  const auto report = dg::compute_diagnostics(draws, names_of(2), {}, 0);
  const auto& constant = report.params[0];
  EXPECT_EQ(constant.mean, 4.25);
  EXPECT_EQ(constant.std, 0.0);
  EXPECT_EQ(constant.hdi_lower, 4.25);
  EXPECT_EQ(constant.hdi_upper, 4.25);
  EXPECT_TRUE(chain_quantities_nan(constant));
  // The bulk part has W = 0 and B > 0.
  EXPECT_EQ(report.params[1].r_hat, kInf);
}

TEST(ComputeDiagnostics, MiddleDrawOfOddChainsOnlyEntersMomentsHdiAndTailQuantiles) {
  auto base = make_draws(2, 9, 1, wiggle);
  auto moved = base;
  moved[0][4][0] = 0.987;  // the middle draw of chain 0
  const auto a = dg::compute_diagnostics(base, names_of(1), {}, 0).params[0];
  const auto b = dg::compute_diagnostics(moved, names_of(1), {}, 0).params[0];
  EXPECT_NE(a.mean, b.mean);
  EXPECT_NE(a.std, b.std);
  EXPECT_EQ(a.ess_bulk, b.ess_bulk);
  EXPECT_EQ(a.r_hat, b.r_hat);
  // MCSE = std / sqrt(mean ESS): the ESS part is unchanged.
  EXPECT_NEAR(a.mcse_mean / a.std, b.mcse_mean / b.std, 1e-15);
}

TEST(ComputeDiagnostics, TailEssWhenTheFivePercentQuantileIsTheMaximum) {
  // 2 chains of 51 draws, three of them below the maximum: the 5% quantile (h = 5.05) is the maximum,
  // so both indicator sets are all ones and the tail ESS is the number of values in the half-chains
  // (2 chains x 2 halves x 25), not NaN.
  auto draws = make_draws(2, 51, 1, [](std::size_t, std::size_t, std::size_t) { return 1.0; });
  draws[0][3][0] = -3.0;
  draws[1][40][0] = -1.0;
  draws[1][25][0] = -2.0;  // the middle draw
  const auto d = dg::compute_diagnostics(draws, names_of(1), {}, 0).params[0];
  EXPECT_EQ(d.ess_tail, 100.0);
  EXPECT_TRUE(std::isfinite(d.ess_bulk));
}

TEST(ComputeDiagnostics, HugeValuesOfBothSignsKeepFiniteMoments) {
  const auto draws = make_draws(2, 6, 1, [](std::size_t c, std::size_t t, std::size_t) {
    return ((c + t) % 2 == 0 ? 1.0 : -1.0) * 1.7e308;
  });
  const auto d = dg::compute_diagnostics(draws, names_of(1), {}, 0).params[0];
  EXPECT_EQ(d.mean, 0.0);
  EXPECT_TRUE(std::isfinite(d.std));
  EXPECT_NEAR(d.std / 1.7e308, std::sqrt(12.0 / 11.0), 1e-12);
  EXPECT_TRUE(std::isfinite(d.mcse_mean));
}

TEST(ScaledMoments, RulesAndSources) {
  EXPECT_TRUE(std::isnan(dg::scaled_moments(std::vector<double>{}).first));
  EXPECT_TRUE(std::isnan(dg::scaled_moments(std::vector<double>{1.0, kNaN}).second));
  EXPECT_TRUE(std::isnan(dg::scaled_moments(std::vector<double>{1.0, kInf}).first));
  const auto one = dg::scaled_moments(std::vector<double>{-2.5});
  EXPECT_EQ(one.first, -2.5);
  EXPECT_TRUE(std::isnan(one.second));
  // Large common offset: the shift keeps the variance exact where a naive sum of squares would not.
  const auto shifted = dg::scaled_moments(std::vector<double>{1e9 + 1, 1e9 + 2, 1e9 + 3});
  EXPECT_EQ(shifted.first, 1e9 + 2);
  EXPECT_EQ(shifted.second, 1.0);
  // A source over a nested structure (one forecast step of every path) sees values in its own order.
  const std::vector<std::vector<std::vector<double>>> paths = {{{1, 10}, {2, 20}}, {{3, 30}}};
  const std::size_t step = 1;
  const auto m = dg::scaled_moments([&](auto&& visit) {
    for (const auto& chain : paths) {
      for (const auto& path : chain) {
        if (!visit(path[step])) return;
      }
    }
  });
  EXPECT_EQ(m.first, 20.0);
  EXPECT_EQ(m.second, 10.0);
}

TEST(HdiInterval, WindowSizeAndLeftmostTie) {
  // 100 values: windows of 94. Values 0..99 have equal widths everywhere, so the leftmost wins.
  std::vector<double> v(100);
  for (std::size_t i = 0; i < 100; ++i) v[i] = static_cast<double>(i);
  EXPECT_EQ(dg::hdi_interval_sorted(v), std::make_pair(0.0, 93.0));
  // Stretching the low end moves the window to the right.
  v[0] = -50.0;
  EXPECT_EQ(dg::hdi_interval_sorted(v), std::make_pair(1.0, 94.0));
  // k = ceil(0.94 * 3) = 3; one value; none.
  EXPECT_EQ(dg::hdi_interval_sorted(std::vector<double>{1, 2, 9}), std::make_pair(1.0, 9.0));
  EXPECT_EQ(dg::hdi_interval_sorted(std::vector<double>{7}), std::make_pair(7.0, 7.0));
  EXPECT_TRUE(std::isnan(dg::hdi_interval_sorted(std::vector<double>{}).first));
}

TEST(BuildingBlocks, QuantileSplitAndRanks) {
  const std::vector<double> sorted = {1, 2, 4, 8};
  EXPECT_EQ(dg::sorted_quantile(sorted, 0.0), 1.0);
  EXPECT_EQ(dg::sorted_quantile(sorted, 0.5), 3.0);
  EXPECT_EQ(dg::sorted_quantile(sorted, 1.0), 8.0);
  EXPECT_NEAR(dg::sorted_quantile(sorted, 0.05), 1.15, 1e-15);

  // Odd chains drop their middle value; chains of one value contribute nothing.
  const auto halves = dg::split_chains(dg::chains_from({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}).view());
  EXPECT_EQ(halves.chains, 4u);
  EXPECT_EQ(halves.length, 2u);
  EXPECT_EQ(halves.values, (std::vector<double>{1, 2, 4, 5, 6, 7, 9, 10}));
  EXPECT_EQ(dg::split_chains(dg::chains_from({{1}, {2}}).view()).chains, 0u);

  // Ties share the average rank: ranks 1, 2.5, 2.5, 4 -> scores of (r - 0.375) / 4.25.
  const auto z = dg::rank_normalize(dg::chains_from({{5, 7}, {7, 9}}).view());
  const double expected[] = {dg::inverse_normal_cdf(0.625 / 4.25), dg::inverse_normal_cdf(2.125 / 4.25),
                             dg::inverse_normal_cdf(2.125 / 4.25), dg::inverse_normal_cdf(3.625 / 4.25)};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(z.values[i], expected[i]);
  // Negative zero ties with zero.
  const auto zz = dg::rank_normalize(dg::chains_from({{-0.0, 0.0}}).view());
  EXPECT_EQ(zz.values[0], zz.values[1]);
}

TEST(BuildingBlocks, AverageRanksOfALargeTiedSample) {
  // Enough values for the integer sort path: signed values, exact ties, -0 among 0, extreme magnitudes.
  std::vector<double> v;
  for (int i = 0; i < 300; ++i) {
    const int k = (i * 37) % 23 - 11;
    v.push_back(k == 0 ? (i % 2 ? -0.0 : 0.0) : (k % 5 == 0 ? k * 1e300 : k * 0.25));
  }
  v[7] = -1e-310;  // subnormal
  v[8] = std::numeric_limits<double>::lowest();
  const auto z = dg::rank_normalize(dg::ChainsView{v, 3, 100});
  for (std::size_t i = 0; i < v.size(); ++i) {
    double below = 0, equal = 0;
    for (double x : v) {
      below += x < v[i];
      equal += x == v[i];
    }
    const double rank = below + (equal + 1.0) / 2.0;
    EXPECT_EQ(z.values[i], dg::inverse_normal_cdf((rank - 0.375) / 300.25)) << i;
  }
}

TEST(BuildingBlocks, BasicRHatAndEssEdgeRules) {
  // W = 0 and B = 0: NaN; W = 0 and B > 0: +inf.
  EXPECT_TRUE(std::isnan(dg::basic_r_hat(dg::chains_from({{1, 1}, {1, 1}}).view())));
  EXPECT_EQ(dg::basic_r_hat(dg::chains_from({{1, 1}, {2, 2}}).view()), kInf);
  // Identical chains: B = 0, R = sqrt((n - 1) / n).
  EXPECT_NEAR(dg::basic_r_hat(dg::chains_from({{0, 1, 0, 1}, {0, 1, 0, 1}}).view()), std::sqrt(0.75), 1e-15);
  // Constant chains have no variance to estimate an ESS from.
  EXPECT_TRUE(std::isnan(dg::ess_split(dg::chains_from({{3, 3, 3}, {3, 3, 3}}).view())));
  // A single chain is usable (no between-chain term).
  EXPECT_TRUE(std::isfinite(dg::ess_split(dg::chains_from({{0.1, 0.5, -0.3, 0.2, 0.9, -0.4}}).view())));
  // A constant indicator counts the values of the half-chains.
  EXPECT_EQ(dg::indicator_ess(dg::chains_from({{1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}}).view()), 8.0);
  // Normalisation shifts by the first value and scales by the largest deviation from it.
  EXPECT_EQ(dg::normalize_chains(dg::chains_from({{2, 4}, {0, 3}}).view()).values,
            (std::vector<double>{0, 1, -1, 0.5}));
}
