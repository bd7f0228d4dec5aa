// Per-chain and total transition telemetry.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"

namespace dg = zorvik_core::diagnostics;
using zorvik_core::hmc::TransitionStats;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the fields in a convenient order and returns them in TransitionStats' aggregate order.
// Records are accepted and not divergent unless stated.
TransitionStats rec(bool warmup, double accept, double energy, double step, std::uint64_t leapfrog,
                    std::optional<std::uint64_t> depth, bool accepted = true, bool divergent = false) {
  return {depth, accept, energy, step, leapfrog, warmup, accepted, divergent};
}

}  // namespace

// Chain 0 has one warm-up record and two draw records, and chain 1 one of each. The expectations
// show which statistics read only draw records and which read every record.
TEST(TransitionDiagnostics, PerChainAndTotals) {
  const std::vector<std::vector<TransitionStats>> chains = {
      {
          rec(true, 0.2, 0.5, 1.0, 3, 2, false, true),  // warm-up divergence does not count
          rec(false, 0.9, -0.25, 0.5, 7, 3),
          rec(false, 0.7, 2.0, 0.5, 7, 1, false, true),
      },
      {
          rec(true, 0.1, -4.0, 2.0, 1, 1),
          rec(false, 0.6, 1.0, 0.25, 15, 4),
      },
  };
  const auto d = dg::compute_transition_diagnostics(chains);
  ASSERT_EQ(d.chains.size(), 2u);
  const auto& c0 = d.chains[0];
  EXPECT_EQ(c0.chain, 0u);
  EXPECT_EQ(c0.transitions, 3u);
  EXPECT_EQ(c0.warmup_transitions, 1u);
  EXPECT_EQ(c0.draw_transitions, 2u);
  // Only the third record counts here. The first record is flagged divergent but is a warm-up
  // record.
  EXPECT_EQ(c0.divergences, 1u);
  EXPECT_EQ(c0.accepted_transitions, 1u);
  // Accept probability averages draw records only: (0.9 + 0.7) / 2 = 0.8, with the warm-up 0.2
  // left out.
  EXPECT_DOUBLE_EQ(c0.mean_accept_prob, 0.8);
  // Energy error instead averages all three records, warm-up included: (0.5 - 0.25 + 2.0) / 3.
  EXPECT_DOUBLE_EQ(c0.mean_energy_error, 2.25 / 3.0);
  EXPECT_EQ(c0.max_abs_energy_error, 2.0);
  // Step size also spans warm-up: (1.0 + 0.5 + 0.5) / 3. Leapfrog steps sum to 3 + 7 + 7 = 17.
  EXPECT_DOUBLE_EQ(c0.mean_step_size, 2.0 / 3.0);
  EXPECT_EQ(c0.max_tree_depth, 3u);
  EXPECT_EQ(c0.total_leapfrog_steps, 17u);
  const auto& c1 = d.chains[1];
  EXPECT_EQ(c1.chain, 1u);
  // This maximum comes from the warm-up record's -4.0, so the absolute maximum covers warm-up
  // records as well.
  EXPECT_EQ(c1.max_abs_energy_error, 4.0);
  EXPECT_EQ(c1.max_tree_depth, 4u);

  EXPECT_EQ(d.total_transitions, 5u);
  EXPECT_EQ(d.total_warmup_transitions, 2u);
  EXPECT_EQ(d.total_draw_transitions, 3u);
  EXPECT_EQ(d.total_divergences, 1u);
  // 17 from chain 0 plus 1 + 15 from chain 1.
  EXPECT_EQ(d.total_leapfrog_steps, 33u);
  // Totals pool the records, not the per-chain means.
  EXPECT_DOUBLE_EQ(d.mean_accept_prob, (0.9 + 0.7 + 0.6) / 3.0);
  EXPECT_DOUBLE_EQ(d.mean_energy_error, (0.5 - 0.25 + 2.0 - 4.0 + 1.0) / 5.0);
  EXPECT_EQ(d.max_abs_energy_error, 4.0);
}

TEST(TransitionDiagnostics, EdgeCases) {
  // No chains: zeros.
  const auto none = dg::compute_transition_diagnostics({});
  EXPECT_TRUE(none.chains.empty());
  EXPECT_EQ(none.total_transitions, 0u);
  EXPECT_EQ(none.mean_accept_prob, 0.0);
  EXPECT_EQ(none.mean_energy_error, 0.0);
  EXPECT_EQ(none.max_abs_energy_error, 0.0);

  const std::vector<std::vector<TransitionStats>> chains = {
      // All warm-up, static HMC (no tree depth).
      {rec(true, 0.5, 0.1, 0.3, 10, std::nullopt, true, true), rec(true, 0.7, -0.3, 0.1, 10, std::nullopt)},
      // An empty chain.
      {},
      // A NaN energy error.
      {rec(false, 1.0, 0.2, 0.1, 10, std::nullopt), rec(false, 1.0, kNaN, 0.1, 10, std::nullopt),
       rec(false, 1.0, -0.1, 0.1, 10, std::nullopt)},
  };
  const auto d = dg::compute_transition_diagnostics(chains);
  const auto& warm = d.chains[0];
  EXPECT_EQ(warm.draw_transitions, 0u);
  // With no draw records the accept mean falls back to 0.0, and the divergent warm-up record adds
  // nothing.
  EXPECT_EQ(warm.mean_accept_prob, 0.0);
  EXPECT_EQ(warm.divergences, 0u);
  // Warm-up records still feed these values: (0.1 - 0.3) / 2 = -0.1, max |-0.3| = 0.3, step (0.3 +
  // 0.1) / 2 = 0.2, and leapfrog 10 + 10 = 20.
  EXPECT_DOUBLE_EQ(warm.mean_energy_error, -0.1);
  EXPECT_DOUBLE_EQ(warm.max_abs_energy_error, 0.3);
  EXPECT_DOUBLE_EQ(warm.mean_step_size, 0.2);
  EXPECT_EQ(warm.total_leapfrog_steps, 20u);
  EXPECT_FALSE(warm.max_tree_depth.has_value());

  const auto& empty = d.chains[1];
  EXPECT_EQ(empty.transitions, 0u);
  EXPECT_EQ(empty.mean_energy_error, 0.0);
  EXPECT_EQ(empty.mean_step_size, 0.0);

  const auto& with_nan = d.chains[2];
  // The NaN reaches the mean, but the maximum skips it and keeps |0.2|.
  EXPECT_TRUE(std::isnan(with_nan.mean_energy_error));
  EXPECT_DOUBLE_EQ(with_nan.max_abs_energy_error, 0.2);
  EXPECT_TRUE(std::isnan(d.mean_energy_error));
  // The pooled maximum 0.3 comes from the warm-up chain. The pooled accept mean uses only chain
  // 2's three draws, each 1.0.
  EXPECT_DOUBLE_EQ(d.max_abs_energy_error, 0.3);
  EXPECT_EQ(d.mean_accept_prob, 1.0);
}
