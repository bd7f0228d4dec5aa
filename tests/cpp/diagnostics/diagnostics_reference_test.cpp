// Agreement with an independent NumPy implementation of the rank-normalised diagnostics
// (tests/cpp/diagnostics/diagnostics_reference.py prints the expected numbers below), and of the FFT
// autocovariance path with a direct computation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"

namespace dg = zorvik_core::diagnostics;

namespace {

// Same generator and arithmetic as the reference script, so both sides see identical draws.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

using Chains = std::vector<std::vector<double>>;

Chains ar1_chains(std::uint64_t seed, int chains, int draws, double phi, double offset_step = 0.0) {
  SplitMix64 rng{seed};
  Chains out;
  for (int c = 0; c < chains; ++c) {
    double y = 0.0;
    std::vector<double> row;
    for (int t = 0; t < draws; ++t) {
      y = phi * y + (rng.uniform() - 0.5);
      row.push_back(y + c * offset_step);
    }
    out.push_back(row);
  }
  return out;
}

Chains tied_chains(std::uint64_t seed, int chains, int draws, int levels) {
  SplitMix64 rng{seed};
  Chains out(chains);
  for (auto& row : out) {
    for (int t = 0; t < draws; ++t) row.push_back(std::floor(rng.uniform() * levels));
  }
  return out;
}

struct Expected {
  const char* name;
  double values[8];  // mean, std, hdi_lower, hdi_upper, ess_bulk, ess_tail, r_hat, mcse_mean
};

// Output of diagnostics_reference.py.
const Expected kExpected[] = {
    {"ar_strong", {0.012563656427436625, 0.693881714748354, -1.2172741219930199, 1.3667473012004334, 34.05998257107914, 71.88591080227442, 1.086275387126515, 0.1208203673876028}},
    {"ar_long", {-0.13278285008401974, 1.2184089155892672, -2.371803402174913, 2.1103636025020442, 57.2628100136456, 91.18243493438221, 1.0479724937978383, 0.16268814573533613}},
    {"odd_offset", {0.26253458054844125, 0.35810326004289056, -0.3531699649555353, 0.8966298514379374, 11.006526635318146, 44.52621895124191, 1.22514521942712, 0.10695258880644497}},
    {"antithetic", {-0.0006688743297007793, 0.323105190622852, -0.4298177417455614, 0.642257424962082, 460.2059991327962, 222.03018015023605, 1.0343666339950381, 0.015061485119866814}},
    {"ties", {1.46875, 1.1289846319647572, 0.0, 3.0, 123.32683053392125, 127.7324891500273, 1.0063311120795624, 0.10114538954840217}},
};

// The fixtures in the order of kExpected, one parameter each.
std::vector<Chains> fixtures() {
  return {ar1_chains(11, 4, 200, 0.9), ar1_chains(12, 4, 1000, 0.97), ar1_chains(13, 3, 101, 0.3, 0.25),
          ar1_chains(14, 4, 50, -0.6), tied_chains(15, 2, 64, 4)};
}

// All fixtures side by side as parameters of one draw array need equal shapes, so each is its own run.
std::vector<std::vector<std::vector<double>>> as_draws(const Chains& chains) {
  std::vector<std::vector<std::vector<double>>> draws(chains.size());
  for (std::size_t c = 0; c < chains.size(); ++c) {
    for (double v : chains[c]) draws[c].push_back({v});
  }
  return draws;
}

void expect_close(double actual, double expected, double rel, const std::string& what) {
  EXPECT_NEAR(actual, expected, rel * std::fabs(expected)) << what;
}

}  // namespace

TEST(DiagnosticsReference, ReportMatchesNumpyReference) {
  const auto all = fixtures();
  const std::vector<std::string> names = {"theta"};
  for (std::size_t f = 0; f < all.size(); ++f) {
    const auto draws = as_draws(all[f]);
    const auto report = dg::compute_diagnostics(draws, names, {}, 0);
    ASSERT_EQ(report.params.size(), 1u);
    const auto& p = report.params[0];
    const auto& e = kExpected[f].values;
    const std::string tag = kExpected[f].name;
    expect_close(p.mean, e[0], 1e-12, tag + " mean");
    expect_close(p.std, e[1], 1e-12, tag + " std");
    EXPECT_EQ(p.hdi_lower, e[2]) << tag;  // HDI ends are draws: exact
    EXPECT_EQ(p.hdi_upper, e[3]) << tag;
    expect_close(p.ess_bulk, e[4], 1e-8, tag + " ess_bulk");
    expect_close(p.ess_tail, e[5], 1e-8, tag + " ess_tail");
    expect_close(p.r_hat, e[6], 1e-8, tag + " r_hat");
    expect_close(p.mcse_mean, e[7], 1e-8, tag + " mcse_mean");
  }
}

TEST(DiagnosticsReference, LayoutsAndSingleParameterEntryAgree) {
  // Several parameters in one array: each column must match its own single-parameter run, and the flat
  // layout must give the same numbers as the nested one.
  const auto a = ar1_chains(21, 4, 120, 0.8);
  const auto b = ar1_chains(22, 4, 120, 0.2, 0.1);
  std::vector<std::vector<std::vector<double>>> nested(4);
  std::vector<std::vector<double>> flat(4);
  for (int c = 0; c < 4; ++c) {
    for (int t = 0; t < 120; ++t) {
      nested[c].push_back({a[c][t], b[c][t]});
      flat[c].push_back(a[c][t]);
      flat[c].push_back(b[c][t]);
    }
  }
  std::vector<dg::FlatChainDraws> views;
  for (const auto& chain : flat) views.push_back({chain, 120, 2});
  const std::vector<std::string> names = {"a", "b"};
  const auto from_nested = dg::compute_diagnostics(nested, names, {}, 0);
  const auto from_flat = dg::compute_diagnostics(views, names, {}, 0);
  for (std::size_t j = 0; j < 2; ++j) {
    const auto single = dg::parameter_diagnostics(nested, j, names[j]);
    for (const auto* other : {&from_flat.params[j], &single}) {
      EXPECT_EQ(other->name, from_nested.params[j].name);
      EXPECT_EQ(other->mean, from_nested.params[j].mean);
      EXPECT_EQ(other->hdi_lower, from_nested.params[j].hdi_lower);
      EXPECT_EQ(other->ess_bulk, from_nested.params[j].ess_bulk);
      EXPECT_EQ(other->ess_tail, from_nested.params[j].ess_tail);
      EXPECT_EQ(other->r_hat, from_nested.params[j].r_hat);
      EXPECT_EQ(other->mcse_mean, from_nested.params[j].mcse_mean);
    }
  }
}

TEST(DiagnosticsReference, LazyAutocovarianceMatchesDirectSumsOnBothPaths) {
  // 3 chains (an odd one out for the paired transform) of 150 values: L = 512, direct limit 36, so lags
  // from 36 on come from the transform.
  const auto chains = ar1_chains(31, 3, 150, 0.7);
  const dg::Chains block = dg::chains_from(chains);
  std::vector<double> means;
  for (const auto& c : chains) {
    double s = 0.0;
    for (double v : c) s += v;
    means.push_back(s / 150.0);
  }
  dg::AutocovarianceScratch scratch;
  dg::LazyAutocovariance acov(block.view(), means, scratch);
  EXPECT_EQ(acov.direct_lag_limit(), 36u);
  for (std::size_t k : {0u, 1u, 2u, 35u, 36u, 37u, 100u, 149u, 3u}) {
    double direct = 0.0;
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t t = 0; t + k < 150; ++t) direct += (chains[j][t + k] - means[j]) * (chains[j][t] - means[j]);
    }
    direct /= 450.0;
    EXPECT_NEAR(acov.at(k), direct, 1e-12) << "lag " << k;
  }
}

TEST(DiagnosticsReference, FftMatchesNaiveDft) {
  const std::size_t len = 16;
  std::vector<double> re(len), im(len), tr, ti;
  SplitMix64 rng{41};
  for (std::size_t i = 0; i < len; ++i) {
    re[i] = rng.uniform() - 0.5;
    im[i] = rng.uniform() - 0.5;
  }
  const auto re0 = re;
  const auto im0 = im;
  dg::make_twiddles(len, tr, ti);
  dg::fft_in_place(re, im, tr, ti);
  for (std::size_t k = 0; k < len; ++k) {
    double sr = 0.0, si = 0.0;
    for (std::size_t t = 0; t < len; ++t) {
      const double ang = -2.0 * M_PI * static_cast<double>(k * t) / len;
      sr += re0[t] * std::cos(ang) - im0[t] * std::sin(ang);
      si += re0[t] * std::sin(ang) + im0[t] * std::cos(ang);
    }
    EXPECT_NEAR(re[k], sr, 1e-12);
    EXPECT_NEAR(im[k], si, 1e-12);
  }
}

TEST(DiagnosticsReference, AcklamInverseNormal) {
  // Exact quantiles (to double precision) in the lower tail, the central region and the upper tail.
  struct Case {
    double p, z;
  };
  const Case cases[] = {{1e-10, -6.361340902404056},   {0.01, -2.3263478740408408},
                        {0.02425, -1.972961051311885}, {0.3, -0.5244005127080409},
                        {0.5, 0.0},                     {0.975, 1.959963984540054},
                        {0.99, 2.3263478740408408}};
  for (const auto& c : cases) {
    EXPECT_NEAR(dg::inverse_normal_cdf(c.p), c.z, 1.2e-9 * std::fabs(c.z) + 1e-15) << c.p;
  }
  EXPECT_EQ(dg::inverse_normal_cdf(0.0), -INFINITY);
  EXPECT_EQ(dg::inverse_normal_cdf(-1.0), -INFINITY);
  EXPECT_EQ(dg::inverse_normal_cdf(1.0), INFINITY);
}
