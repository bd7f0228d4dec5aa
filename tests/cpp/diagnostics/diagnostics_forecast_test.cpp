// Diagnostics of forecasting posteriors: the minimum of 6 draws per chain, constant and non-finite
// parameters withhold the chain-based numbers while moments and HDI stay.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"

namespace dg = zorvik_core::diagnostics;
namespace fd = zorvik_core::forecast_diagnostics;

namespace {

using Draws = std::vector<std::vector<std::vector<double>>>;

// Parameter 0 moves; parameter 1 is given per draw by `fixed`.
template <class F>
Draws two_params(std::size_t chains, std::size_t draws, F fixed) {
  Draws out(chains);
  for (std::size_t c = 0; c < chains; ++c) {
    for (std::size_t t = 0; t < draws; ++t) {
      // Each row is one draw: parameter 0 is a sine of the draw index shifted by the chain index,
      // so it moves and differs between chains, and parameter 1 is fixed(c, t).
      out[c].push_back({std::sin(0.9 * static_cast<double>(t) + static_cast<double>(c)), fixed(c, t)});
    }
  }
  return out;
}

const std::vector<std::string> kNames = {"level", "sigma"};

// True only when all four chain-based numbers (bulk and tail ESS, R-hat, MCSE of the mean) are
// NaN; moments and HDI are not checked.
bool withheld(const dg::ParamDiagnostics& d) {
  return std::isnan(d.ess_bulk) && std::isnan(d.ess_tail) && std::isnan(d.r_hat) && std::isnan(d.mcse_mean);
}

// Needs every chain-based number to be finite, not just non-NaN, so an infinite R-hat also fails.
bool computed(const dg::ParamDiagnostics& d) {
  return std::isfinite(d.ess_bulk) && std::isfinite(d.ess_tail) && std::isfinite(d.r_hat) &&
         std::isfinite(d.mcse_mean);
}

// Varies with t (t*t mod 7 runs 0, 1, 4, 2, 2, 4, 1) and is offset by the chain index, so it is
// neither constant nor the same across chains.
auto moving = [](std::size_t c, std::size_t t) { return 0.1 * static_cast<double>(t * t % 7) + static_cast<double>(c); };

}  // namespace

TEST(ForecastDiagnostics, MinimumDrawsPerChain) {
  // Five draws per chain is one below the forecast minimum of six, so both parameters are withheld
  // while mean, std and HDI stay finite.
  const auto five = fd::parameter_diagnostics(two_params(4, 5, moving), kNames);
  for (const auto& d : five.params) {
    EXPECT_TRUE(withheld(d)) << d.name;
    EXPECT_TRUE(std::isfinite(d.mean) && std::isfinite(d.std) && std::isfinite(d.hdi_lower));
  }
  // Without the minimum, 5 draws per chain would be enough for the general diagnostics.
  EXPECT_TRUE(computed(dg::compute_diagnostics(two_params(4, 5, moving), kNames, {}, 0).params[0]));

  const auto six = fd::parameter_diagnostics(two_params(4, 6, moving), kNames);
  for (const auto& d : six.params) EXPECT_TRUE(computed(d)) << d.name;
  // No accept rates or divergence count are passed to the forecast entry, so these come back empty
  // and zero.
  EXPECT_TRUE(six.accept_rates.empty());
  EXPECT_EQ(six.divergences, 0u);
  EXPECT_EQ(six.chains, 4u);
  EXPECT_EQ(six.draws, 6u);
}

TEST(ForecastDiagnostics, UnusableShapes) {
  // Chains of unequal length, the shortest holding 5 draws: every parameter all-NaN.
  auto ragged = two_params(3, 8, moving);
  // Truncates chain 2 to 5 draws while chains 0 and 1 keep 8.
  ragged[2].resize(5);
  for (const auto& d : fd::parameter_diagnostics(ragged, kNames).params) {
    EXPECT_TRUE(std::isnan(d.mean) && withheld(d));
  }
  // No chains at all.
  const auto none = fd::parameter_diagnostics(Draws{}, kNames);
  // Even with no chains, one result per name is returned.
  ASSERT_EQ(none.params.size(), 2u);
  EXPECT_TRUE(withheld(none.params[1]));
  EXPECT_EQ(none.chains, 0u);
}

TEST(ForecastDiagnostics, ConstantAndNonFiniteParameters) {
  struct Case {
    const char* what;
    double (*value)(std::size_t, std::size_t);
    bool withhold;
  };
  // Captureless lambdas convert to the function pointer; the last case differs from constant by
  // one ulp in one draw and must count as moving.
  const Case cases[] = {
      {"fixed at 0", [](std::size_t, std::size_t) { return 0.0; }, true},
      {"-0 and 0 count as equal", [](std::size_t c, std::size_t t) { return (c + t) % 2 ? -0.0 : 0.0; }, true},
      {"one draw a single ulp above 1",
       [](std::size_t c, std::size_t t) { return c == 1 && t == 3 ? 1.0000000000000002 : 1.0; }, false},
  };
  for (const auto& c : cases) {
    const auto report = fd::parameter_diagnostics(two_params(2, 8, c.value), kNames);
    EXPECT_EQ(withheld(report.params[1]), c.withhold) << c.what;
    EXPECT_TRUE(computed(report.params[0])) << c.what;  // the neighbour is untouched
  }
  // A constant parameter keeps exact moments and a zero-width HDI at its value.
  const auto zero = fd::parameter_diagnostics(two_params(2, 8, cases[0].value), kNames).params[1];
  EXPECT_EQ(zero.mean, 0.0);
  EXPECT_EQ(zero.std, 0.0);
  EXPECT_EQ(zero.hdi_lower, 0.0);
  EXPECT_EQ(zero.hdi_upper, 0.0);

  auto with_inf = two_params(2, 8, moving);
  // Indexing is [chain][draw][parameter], so only parameter 1 gets the infinity; its mean also
  // goes NaN.
  with_inf[0][2][1] = INFINITY;
  const auto report = fd::parameter_diagnostics(with_inf, kNames);
  EXPECT_TRUE(std::isnan(report.params[1].mean) && withheld(report.params[1]));
  EXPECT_TRUE(computed(report.params[0]));
}

TEST(ForecastDiagnostics, FlatLayoutAndTableLine) {
  const auto nested = two_params(2, 8, [](std::size_t, std::size_t) { return 2.0; });
  std::vector<std::vector<double>> flat(2);
  for (std::size_t c = 0; c < 2; ++c) {
    // Appends each draw's row to the chain buffer, giving [p0, p1, p0, p1, ...] per chain.
    for (const auto& draw : nested[c]) flat[c].insert(flat[c].end(), draw.begin(), draw.end());
  }
  // Each view holds a chain buffer, 8 draws and 2 parameters per draw.
  const std::vector<dg::FlatChainDraws> views = {{flat[0], 8, 2}, {flat[1], 8, 2}};
  const auto a = fd::parameter_diagnostics(nested, kNames);
  const auto b = fd::parameter_diagnostics(views, kNames);
  // Exact equality: both layouts must give bit-identical numbers.
  EXPECT_EQ(a.params[0].ess_bulk, b.params[0].ess_bulk);
  EXPECT_TRUE(withheld(b.params[1]));
  // Without a caller line the table shows a rate of 0.00 and no divergences.
  EXPECT_NE(a.to_table().find("Mean accept rate: 0.00  │  Divergences: 0"), std::string::npos);
}
