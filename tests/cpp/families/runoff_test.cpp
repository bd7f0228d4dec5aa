/*
 * Tests the runoff model for payment triangles, whose rows are cohorts and whose columns are
 * development lags ending in a tail. The checks cover refusal of bad triangles and settings, the
 * Gibbs fit that completes each triangle, exact independent draws when every total is known,
 * sampling failures, the beta, binomial and Dirichlet building blocks, and the posterior
 * summaries. Fixture helpers build small triangles and configs with a fixed seed. Several tests
 * replay a chain's ChaCha8 stream by hand, so they pin the exact order of random calls inside the
 * fit. Flat outputs are read at ((g * cohorts + i) * columns + j), where g is the flattened
 * chain-and-draw index.
 */
#include "core/families/runoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/count_sampling.hpp"
#include "forecast/family_support.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"

namespace {

namespace runoff = zorvik_core::runoff;
using runoff::PaymentTriangle;
using runoff::RunoffConfig;
using runoff::RunoffError;
using Cell = std::optional<std::uint64_t>;
// Marks a cell or total as unobserved.
constexpr auto X = std::nullopt;
// Counts and totals must stay at or below this value, the largest integer a double holds exactly.
constexpr std::uint64_t kMax = 9'007'199'254'740'991ULL;  // 2^53 - 1
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
using family_test::kReduce;
// Both size-limit messages end with the shared kReduce suffix, so the tests compare whole strings.
const std::string kOverflowText = "runoff size overflows and exceeds the safety limit of 25 million values" + kReduce;
// Builds the over-limit message, which states the exact number of values requested.
std::string exceeds_text(std::uint64_t n) {
  return "runoff would materialize " + std::to_string(n) + " values, above the safety limit of 25 million" + kReduce;
}

// Four columns (lags 0-2 and the tail), valuation 3. Cohorts: closed and known; open tail, missing; a future
// lag, known; one elapsed cell, missing; entirely future, known; entirely future, missing.
PaymentTriangle mixed_triangle() {
  // With valuation 3, cohort i (origin i) has lags 0..2-i elapsed, so cohorts 4 and 5 lie wholly
  // in the future.
  PaymentTriangle t;
  t.counts = {{5, 3, 1, 1}, {6, 2, 1, X}, {4, 3, X, X}, {7, X, X, X}, {X, X, X, X}, {X, X, X, X}};
  t.origins = {0, 1, 2, 3, 4, 5};
  // Cohort 2's total of 12 exceeds its observed 4 + 3, which leaves 5 to place in its lag 2 and
  // tail.
  t.totals = {10, X, 12, X, 9, X};
  t.valuation = 3;
  return t;
}

// Seed 2024 is the value the hand replays pass to chain_stream_seed.
RunoffConfig config(std::vector<double> alpha, std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup) {
  RunoffConfig c;
  c.alpha = std::move(alpha);
  c.chains = chains;
  c.draws = draws;
  c.warmup = warmup;
  c.seed = 2024;
  return c;
}

// Three columns, every total known.
PaymentTriangle known_triangle() {
  PaymentTriangle t;
  t.counts = {{4, 2, X}, {3, X, X}};
  t.origins = {0, 1};
  t.totals = {10, 5};
  t.valuation = 1;
  return t;
}

// Returns an empty string on success, so a failing EXPECT_EQ prints the refusal message itself.
std::string error_of(const std::expected<void, RunoffError>& r) { return r ? "" : r.error().message; }

// ---- Triangle validation ------------------------------------------------------------------------------

TEST(RunoffValidate, RefusalsInTheirOrder) {
  // Builds a one-cohort triangle from a row, its origin, its total and the valuation.
  const auto one = [](std::vector<Cell> row, std::int64_t origin, Cell total, std::int64_t valuation) {
    PaymentTriangle t;
    t.counts = {std::move(row)};
    t.origins = {origin};
    t.totals = {total};
    t.valuation = valuation;
    return t;
  };
  // Since 2048 * 2^53 = 2^64, the 2049 regular cells overflow while each one passes the range
  // check; valuation 5000 makes all of them elapsed, so each must be observed.
  PaymentTriangle wide_sum;  // 2049 regular cells of 2^53 - 1 overflow 64 bits, each cell in range
  wide_sum.counts = {std::vector<Cell>(2050, Cell(kMax))};
  wide_sum.counts[0].back() = X;
  wide_sum.origins = {0};
  wide_sum.totals = {X};
  wide_sum.valuation = 5000;
  // The second cohort has two columns against k = 3, while the first cohort is valid.
  PaymentTriangle ragged_second = one({5, 2, X}, 0, X, 1);
  ragged_second.counts.push_back({1, X});
  ragged_second.origins.push_back(1);
  ragged_second.totals.push_back(X);
  // Cohort 0 fails only its total; cohort 1 would fail its width. Cohorts are checked in order.
  PaymentTriangle total_before_width = one({5, 2, X}, 0, 6, 1);
  total_before_width.counts.push_back({1});
  total_before_width.origins.push_back(1);
  total_before_width.totals.push_back(X);
  // Origins gets a second entry while counts and totals keep one, which trips the cohort-count
  // check.
  PaymentTriangle lengths = one({5, 2, X}, 0, X, 1);
  lengths.origins.push_back(3);

  struct Case {
    const char* name;
    PaymentTriangle triangle;
    std::size_t k;
    std::string message;
  };
  // The checks run in the order the cases are listed, and several cases would also break a later
  // rule. For example, "placement before range" puts kMax + 1 in a future cell, and the placement
  // message wins. "Calendar overflow" needs origin kI64Max - 1 plus development 2. "Tail closes
  // early" observes a tail at valuation 1 when its first period is lag 2. "Closed row" has 5 + 2 +
  // 1 = 8 against a total of 9.
  const std::vector<Case> cases = {
      {"one column", one({5}, 0, X, 1), 1, "alpha needs at least one regular lag and a final tail category"},
      {"no cohort", PaymentTriangle{}, 3, "counts, origins, and totals must have the same nonzero cohort count"},
      {"lengths differ", lengths, 3, "counts, origins, and totals must have the same nonzero cohort count"},
      {"ragged row", ragged_second, 3, "cohort 1: count columns must match alpha including tail"},
      {"calendar overflow", one({X, X, X}, kI64Max - 1, X, 0), 3, "origin plus development overflows calendar"},
      {"elapsed cell missing", one({5, X, X}, 0, X, 1), 3,
       "cohort 0, lag 1: elapsed regular cells must be observed and future cells unobserved"},
      {"future cell observed", one({5, 2, X}, 0, X, 0), 3,
       "cohort 0, lag 1: elapsed regular cells must be observed and future cells unobserved"},
      {"placement before range", one({5, kMax + 1, X}, 0, X, 0), 3,
       "cohort 0, lag 1: elapsed regular cells must be observed and future cells unobserved"},
      {"tail closes early", one({5, 2, 0}, 0, X, 1), 3, "cohort 0: tail cannot close before its first possible period"},
      {"count too large", one({kMax + 1, 2, X}, 0, X, 1), 3, "counts must not exceed 2**53 - 1"},
      {"sum overflows", wide_sum, 2050, "observed count sum overflow"},
      {"row sum too large", one({kMax, 1, X}, 0, X, 1), 3, "cohort observed total must not exceed 2**53 - 1"},
      {"total below sum", one({5, 2, X}, 0, 6, 1), 3,
       "cohort 0: known total must cover observed counts and be <= 2**53 - 1"},
      {"total too large", one({5, 2, X}, 0, kMax + 1, 1), 3,
       "cohort 0: known total must cover observed counts and be <= 2**53 - 1"},
      {"closed row", one({5, 2, 1}, 0, 9, 2), 3, "cohort 0: closed row must sum to its known total"},
      {"cohort order", total_before_width, 3,
       "cohort 0: known total must cover observed counts and be <= 2**53 - 1"},
  };
  // Every refusal must be of kind InvalidInput with its exact message.
  for (const Case& c : cases) {
    const auto r = c.triangle.validate(c.k);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, RunoffError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }

  // Accepted: an observed zero, an unobserved tail that could close, a closed row matching its total,
  // counts at the limit, and the calendar's last representable period.
  for (const PaymentTriangle& t : {one({0, 0, X}, 0, X, 5), one({5, 2, 1}, 0, 8, 2), one({kMax, X, X}, 0, kMax, 0),
                                   one({X, X}, kI64Max - 1, X, 0)}) {
    // Each accepted case is validated with k equal to its own row width. The last case's origin
    // kI64Max - 1 plus lag 1 reaches exactly kI64Max, which still fits.
    EXPECT_EQ(error_of(t.validate(t.counts[0].size())), "");
  }
}

// Setting checks run before the triangle is looked at. The broken triangle `bad` is used so that
// any case reaching the triangle check would give a different message.
TEST(RunoffFit, SettingRefusalsComeFirstAndInOrder) {
  PaymentTriangle bad = mixed_triangle();
  // Cohort 2 loses a column, so it no longer matches alpha's width.
  bad.counts[2].pop_back();  // would be refused by the triangle check
  const PaymentTriangle good = mixed_triangle();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string alpha_msg = "alpha must contain at least two finite positive concentrations";
  const std::string prior_msg = "total_shape and total_rate must be finite and positive";
  const std::string run_msg = "draws and chains must be positive and draws + warmup must not overflow";
  // Copies the base config and applies one edit, so each case differs from base in the fields its
  // edit sets.
  const auto with = [](RunoffConfig c, auto edit) {
    edit(c);
    return c;
  };
  const RunoffConfig base = config({1, 1, 1, 1}, 2, 10, 10);
  struct Case {
    const char* name;
    const PaymentTriangle& triangle;
    RunoffConfig cfg;
    std::string message;
  };
  // 2^32 draws times 2^32 chains is 2^64, which wraps to 0 in unsigned arithmetic.
  const std::uint64_t big = std::uint64_t{1} << 32;
  // 5000 × 5001 = 25,005,000 is refused before the triangle. 25 × 1,000,000 is exactly 25,000,000,
  // which passes that first limit, so the broken triangle is reported next. With the good triangle
  // the full count 25,000,000 × 7 × 7 = 1,225,000,000 is refused.
  const std::vector<Case> cases = {
      {"alpha of one", bad, with(base, [](auto& c) { c.alpha = {1.0}; }), alpha_msg},
      {"zero alpha", bad, with(base, [](auto& c) { c.alpha = {1.0, 0.0}; }), alpha_msg},
      {"negative zero alpha", bad, with(base, [](auto& c) { c.alpha = {1.0, -0.0}; }), alpha_msg},
      {"NaN alpha", bad, with(base, [nan](auto& c) { c.alpha = {1.0, nan}; }), alpha_msg},
      {"infinite alpha", bad, with(base, [inf](auto& c) { c.alpha = {inf, 1.0}; }), alpha_msg},
      {"alpha sum overflows", bad, with(base, [](auto& c) { c.alpha = {1e308, 1e308}; }), alpha_msg},
      {"alpha before prior", bad, with(base, [](auto& c) { c.alpha = {1.0}; c.total_shape = 0; }), alpha_msg},
      {"zero shape", bad, with(base, [](auto& c) { c.total_shape = 0.0; }), prior_msg},
      {"NaN rate", bad, with(base, [nan](auto& c) { c.total_rate = nan; }), prior_msg},
      {"infinite rate", bad, with(base, [inf](auto& c) { c.total_rate = inf; }), prior_msg},
      {"no draws", bad, with(base, [](auto& c) { c.draws = 0; }), run_msg},
      {"no chains", bad, with(base, [](auto& c) { c.chains = 0; }), run_msg},
      {"iterations overflow", bad, with(base, [](auto& c) { c.warmup = std::numeric_limits<std::uint64_t>::max(); }),
       run_msg},
      {"draws x chains over the limit", bad, with(base, [](auto& c) { c.draws = 5000; c.chains = 5001; }),
       exceeds_text(25'005'000)},
      {"draws x chains overflow", bad, with(base, [big](auto& c) { c.draws = big; c.chains = big; }), kOverflowText},
      {"triangle before the value count", bad, with(base, [](auto& c) { c.draws = 1'000'000; c.chains = 25; }),
       "cohort 2: count columns must match alpha including tail"},
      // 25 chains x 1,000,000 draws x (6 + 1) x (4 + 3)
      {"retained values over the limit", good, with(base, [](auto& c) { c.draws = 1'000'000; c.chains = 25; }),
       exceeds_text(1'225'000'000)},
  };
  for (const Case& c : cases) {
    const auto r = runoff::fit_runoff(c.triangle, c.cfg);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, RunoffError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// validate_allocation multiplies its factors and allows a product of exactly 25,000,000. A factor
// of 1 leaves it unchanged, and 25,000,001 is one value too many.
TEST(RunoffSizeLimit, ExactLimitPassesAndOverflowIsNotWrapped) {
  EXPECT_EQ(error_of(runoff::validate_allocation({5'000, 5'000})), "");
  EXPECT_EQ(error_of(runoff::validate_allocation({5'000, 5'000, 1})), "");
  EXPECT_EQ(error_of(runoff::validate_allocation({25'000'001})), exceeds_text(25'000'001));
  // 2^64 wraps to 0 in plain arithmetic.
  EXPECT_EQ(error_of(runoff::validate_allocation({std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1})),
            kOverflowText);
}

// ---- The fit ------------------------------------------------------------------------------------------

// Every draw of every chain: observed cells kept, known totals honoured, ultimates equal the row sums,
// intensities present exactly for the missing-total cohorts, and lag probabilities a distribution.
void expect_consistent(const runoff::RunoffPosterior& post, const PaymentTriangle& t) {
  // n is the cohort count and k the column count, tail included.
  const std::size_t n = t.counts.size(), k = t.counts[0].size();
  for (std::size_t c = 0; c < post.chains; ++c) {
    for (std::size_t d = 0; d < post.draws; ++d) {
      const runoff::RunoffDraw draw = post.draw(c, d);
      double psum = 0.0;
      for (double p : draw.lag_probabilities) {
        ASSERT_GE(p, 0.0);
        psum += p;
      }
      // Lag probabilities may differ from a sum of 1 only by rounding.
      ASSERT_NEAR(psum, 1.0, 1e-12);
      for (std::size_t i = 0; i < n; ++i) {
        const auto row = draw.allocation_row(i);
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < k; ++j) {
          if (t.counts[i][j]) {
            ASSERT_EQ(row[j], *t.counts[i][j]) << "cohort " << i << " lag " << j;
          }
          sum += row[j];
        }
        // The ultimate must equal the completed row, tail included.
        ASSERT_EQ(draw.ultimates[i], sum);
        if (t.totals[i]) {
          ASSERT_EQ(sum, *t.totals[i]);
          // Known-total cohorts carry no intensity, and NaN marks the empty slot.
          ASSERT_TRUE(std::isnan(draw.intensities[i]));
        } else {
          ASSERT_TRUE(std::isfinite(draw.intensities[i]) && draw.intensities[i] > 0.0);
        }
      }
    }
  }
}

// Three chains of 200 draws after 50 warmup iterations, on the six-cohort mixed triangle.
TEST(RunoffFit, GibbsDrawsCompleteTheTriangle) {
  const PaymentTriangle t = mixed_triangle();
  const auto post = runoff::fit_runoff(t, config({2, 1, 1, 0.5}, 3, 200, 50));
  ASSERT_TRUE(post.has_value()) << post.error().message;
  EXPECT_FALSE(post->all_totals_known);
  EXPECT_EQ(post->chains, 3u);
  EXPECT_EQ(post->draws, 200u);
  // The posterior keeps a copy of the input triangle next to the draws.
  EXPECT_EQ(post->counts, t.counts);
  EXPECT_EQ(post->origins, t.origins);
  EXPECT_EQ(post->totals, t.totals);
  EXPECT_EQ(post->valuation, 3);
  // One value per chain, draw, cohort and column: 3 × 200 × 6 × 4 = 14,400.
  EXPECT_EQ(post->allocations.size(), 3u * 200 * 6 * 4);
  expect_consistent(*post, t);

  // The future cells really are imputed: the open cells of the missing-total cohorts are not all zero.
  std::uint64_t imputed = 0;
  // g runs over all 3 × 200 draws, and offset (g * 6 + 5) * 4 picks cohort 5's lag 0, a fully
  // future cell whose total is unknown.
  for (std::size_t g = 0; g < 600; ++g) imputed += post->allocations[(g * 6 + 5) * 4 + 0];
  EXPECT_GT(imputed, 0u);
}

TEST(RunoffFit, KnownCohortWithNothingLeftGetsZeros) {
  PaymentTriangle t = mixed_triangle();
  // This leaves cohort 2 with exactly nothing to place in its future lag 2 and tail.
  t.totals[2] = 7;  // its observed cells already sum to 7
  const auto post = runoff::fit_runoff(t, config({1, 1, 1, 1}, 2, 50, 10));
  ASSERT_TRUE(post.has_value()) << post.error().message;
  for (std::size_t g = 0; g < 100; ++g) {
    // Cohort 2's lag 2 and tail, over all 2 × 50 draws.
    EXPECT_EQ(post->allocations[(g * 6 + 2) * 4 + 2], 0u);
    EXPECT_EQ(post->allocations[(g * 6 + 2) * 4 + 3], 0u);
  }
  expect_consistent(*post, t);
}

// A missing-total cohort with no observed cell has no information about its intensity: its draws follow the
// gamma prior whatever p is, independently across iterations.
TEST(RunoffFit, FutureMissingCohortIntensityFollowsItsPrior) {
  // Gamma(shape 2, rate 0.1) has mean 2 / 0.1 = 20 and sd √2 / 0.1 ≈ 14.1.
  RunoffConfig cfg = config({2, 1, 1, 0.5}, 4, 1000, 100);
  cfg.total_shape = 2.0;
  cfg.total_rate = 0.1;
  const auto post = runoff::fit_runoff(mixed_triangle(), cfg);
  ASSERT_TRUE(post.has_value()) << post.error().message;
  double sum = 0.0;
  const std::size_t total = 4000;
  // g * 6 + 5 is cohort 5's intensity in draw g, over 4 chains × 1000 draws.
  for (std::size_t g = 0; g < total; ++g) sum += post->intensities[g * 6 + 5];
  const double mean = 20.0, sd = std::sqrt(2.0) / 0.1;
  // A bound of four standard errors, about 4 × 14.1 / √4000 ≈ 0.89.
  EXPECT_NEAR(sum / total, mean, 4.0 * sd / std::sqrt(double(total)));
}

TEST(RunoffFit, IdenticalForAnyWorkerCountAndChainCount) {
  const PaymentTriangle t = mixed_triangle();
  const RunoffConfig cfg = config({2, 1, 1, 0.5}, 5, 60, 20);
  std::vector<runoff::RunoffPosterior> results;
  for (std::size_t workers : {1, 2, 8}) {
    // Builds pools of 1, 2 and 8 workers. The fit must give bit-identical results in each.
    auto pool = zorvik_platform::parallel::ThreadPool::build(workers);
    ASSERT_TRUE(pool.has_value());
    // install runs the fit inside this pool, so its parallel work uses these workers.
    auto post = (*pool)->install([&] { return runoff::fit_runoff(t, cfg); });
    ASSERT_TRUE(post.has_value()) << post.error().message;
    results.push_back(std::move(*post));
  }
  for (std::size_t r = 1; r < results.size(); ++r) {
    EXPECT_EQ(results[r].lag_probabilities, results[0].lag_probabilities);
    EXPECT_EQ(results[r].allocations, results[0].allocations);
    EXPECT_EQ(results[r].ultimates, results[0].ultimates);
    for (std::size_t i = 0; i < results[0].intensities.size(); ++i) {
      const double a = results[0].intensities[i], b = results[r].intensities[i];
      // Known-total cohorts hold NaN intensities, and NaN never equals itself, so it is checked on
      // both sides.
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
    }
  }
  // Chain c's stream depends on the seed and c alone: fewer chains reproduce the leading chains.
  RunoffConfig fewer = cfg;
  fewer.chains = 2;
  const auto two = runoff::fit_runoff(t, fewer);
  ASSERT_TRUE(two.has_value());
  // 60 draws × 6 cohorts × 4 columns = 1440 values per chain.
  const std::size_t per_chain = 60 * 6 * 4;
  // The two-chain allocations must match the first 2880 values of the five-chain run.
  EXPECT_TRUE(std::equal(two->allocations.begin(), two->allocations.end(), results[0].allocations.begin()));
  EXPECT_EQ(two->allocations.size(), 2 * per_chain);
  // A different seed changes the draws.
  RunoffConfig other = cfg;
  other.seed = 2025;
  // Seed 2025 must give different lag probabilities from seed 2024.
  EXPECT_NE(runoff::fit_runoff(t, other)->lag_probabilities, results[0].lag_probabilities);
}

// The first Gibbs draw by hand: the initial p, the known cohort's binomial split by the conditional lag
// probability, the missing cohort's intensity and Poisson cells, then p from the completed counts.
TEST(RunoffFit, GibbsDrawFollowsTheStreamOrder) {
  // Two cohorts at origin 0 and valuation 0, so only lag 0 is elapsed. Cohort 0 has a known total
  // of 10 and 3 observed, which leaves 7 for lag 1 and the tail. Cohort 1's total is unknown.
  PaymentTriangle t;
  t.counts = {{3, X, X}, {2, X, X}};
  t.origins = {0, 0};
  t.totals = {10, X};
  t.valuation = 0;
  RunoffConfig cfg = config({1, 2, 3}, 1, 2, 0);
  cfg.total_shape = 2.0;
  cfg.total_rate = 0.5;
  const auto post = runoff::fit_runoff(t, cfg);
  ASSERT_TRUE(post.has_value()) << post.error().message;

  namespace prng = zorvik_platform::random;
  // The same stream chain 0 uses inside the fit: seed 2024, the runoff tag, chain 0.
  prng::ChaCha8 rng(prng::chain_stream_seed(2024, prng::kTagRunoffF, 0));
  // The starting p is drawn from the prior alpha before any iteration.
  std::vector<double> p = *runoff::dirichlet(std::vector<double>{1, 2, 3}, rng);
  for (std::size_t d = 0; d < 2; ++d) {
    // Splits cohort 0's remaining 7 between lag 1 and the tail, by lag 1's share of the
    // probability beyond lag 0.
    const std::uint64_t x1 = *runoff::binomial_draw(7, p[1] / (p[1] + p[2]), rng);
    // Shape is total_shape plus cohort 1's observed 2. Scale is 1 / (p0 + total_rate), with p0 the
    // probability of cohort 1's only elapsed lag.
    const double lambda = prng::Gamma::create(2.0 + 2.0, 1.0 / (p[0] + 0.5))->sample(rng);
    // Cohort 1's future cells are Poisson with mean λ·p_j, drawn lag 1 then lag 2.
    const auto y1 = static_cast<std::uint64_t>(*zorvik_core::count_sampling::poisson(rng, lambda * p[1]));
    const auto y2 = static_cast<std::uint64_t>(*zorvik_core::count_sampling::poisson(rng, lambda * p[2]));
    // The new Dirichlet weights are alpha plus each column's completed total over both cohorts.
    // For lag 0 that gives 1 + 3 + 2.
    const std::vector<double> w = {1.0 + 3 + 2, 2.0 + double(x1) + double(y1), 3.0 + double(7 - x1) + double(y2)};
    p = *runoff::dirichlet(w, rng);

    // With warmup 0, stored draw d is iteration d, and its p is the one drawn last in that
    // iteration.
    const runoff::RunoffDraw draw = post->draw(0, d);
    EXPECT_EQ(std::vector<double>(draw.lag_probabilities.begin(), draw.lag_probabilities.end()), p);
    EXPECT_EQ(std::vector<std::uint64_t>(draw.allocations.begin(), draw.allocations.end()),
              (std::vector<std::uint64_t>{3, x1, 7 - x1, 2, y1, y2}));
    EXPECT_EQ(draw.ultimates[1], 2 + y1 + y2);
    EXPECT_EQ(draw.intensities[1], lambda);
  }
}

// ---- Every total known: exact independent draws ---------------------------------------------------------

TEST(RunoffKnownTotals, HazardPosteriorAddsObservedCountsAndWhatRemains) {
  // Returns one (a, b) pair per regular lag, so k = 3 gives two pairs.
  const auto ab = runoff::known_total_hazard_posterior(known_triangle(), std::vector<double>{1, 2, 3});
  // Lag 0: a = 1 + 4 + 3, b = (2 + 3) + 6 + 2.  Lag 1: a = 2 + 2, b = 3 + 4.
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[0], std::make_pair(8.0, 13.0));
  EXPECT_EQ(ab[1], std::make_pair(4.0, 7.0));
}

TEST(RunoffKnownTotals, DrawsReplayTheHazardStreamAndIgnoreWarmup) {
  const PaymentTriangle t = known_triangle();
  // The same config with warmup 0 and with warmup 1000.
  const auto post = runoff::fit_runoff(t, config({1, 2, 3}, 2, 3, 0));
  const auto warm = runoff::fit_runoff(t, config({1, 2, 3}, 2, 3, 1000));
  ASSERT_TRUE(post.has_value() && warm.has_value());
  EXPECT_TRUE(post->all_totals_known);
  // Known-total draws are independent, so warmup iterations are skipped and leave the stream
  // untouched.
  EXPECT_EQ(warm->lag_probabilities, post->lag_probabilities);
  EXPECT_EQ(warm->allocations, post->allocations);
  expect_consistent(*post, t);

  // Chain 1 by hand: the initial Dirichlet draw (made, then replaced), then per draw two hazards, then the
  // one binomial of cohort 1's lag 1; every tail takes what remains.
  namespace prng = zorvik_platform::random;
  // Replays chain 1's stream.
  prng::ChaCha8 rng(prng::chain_stream_seed(2024, prng::kTagRunoffF, 1));
  // Its value is discarded, but the draw must happen to keep the stream aligned.
  ASSERT_TRUE(runoff::dirichlet(std::vector<double>{1, 2, 3}, rng).has_value());
  for (std::size_t d = 0; d < 3; ++d) {
    const double u0 = *runoff::beta_draw(8, 13, rng);
    const double u1 = *runoff::beta_draw(4, 7, rng);
    const runoff::RunoffDraw draw = post->draw(1, d);
    EXPECT_EQ(draw.lag_probabilities[0], u0);
    // Stick-breaking: lag 1 takes the share u1 of what lag 0 leaves, and the tail takes the rest.
    EXPECT_EQ(draw.lag_probabilities[1], (1.0 - u0) * u1);
    EXPECT_EQ(draw.lag_probabilities[2], (1.0 - u0) * (1.0 - u1));
    // Cohort 1 has total 5 and 3 observed, so 2 remain. The draws made for lag 1 use hazard u1.
    const std::uint64_t x = *runoff::binomial_draw(2, u1, rng);
    // Cohort 0 has total 10 and 4 + 2 observed. Its tail gets 4 with no random draw.
    EXPECT_EQ(draw.allocation_row(0)[2], 4u);
    EXPECT_EQ(draw.allocation_row(1)[1], x);
    EXPECT_EQ(draw.allocation_row(1)[2], 2u - x);
  }
}

TEST(RunoffKnownTotals, LagProbabilityMeansMatchTheClosedForm) {
  const auto post = runoff::fit_runoff(known_triangle(), config({1, 2, 3}, 4, 1000, 0));
  ASSERT_TRUE(post.has_value());
  // Independent hazards u0 ~ Beta(8, 13), u1 ~ Beta(4, 7), stick-broken.
  const double e0 = 8.0 / 21.0, e1 = 4.0 / 11.0;
  const double expected[3] = {e0, (1 - e0) * e1, (1 - e0) * (1 - e1)};
  const std::size_t total = 4000;
  for (std::size_t j = 0; j < 3; ++j) {
    double s = 0.0, s2 = 0.0;
    for (std::size_t g = 0; g < total; ++g) {
      const double v = post->lag_probabilities[g * 3 + j];
      s += v;
      s2 += v * v;
    }
    // A sample standard deviation with the n / (n - 1) correction sets the Monte Carlo tolerance.
    const double mean = s / total, sd = std::sqrt((s2 / total - mean * mean) * total / (total - 1));
    EXPECT_NEAR(mean, expected[j], 4.0 * sd / std::sqrt(double(total))) << "lag " << j;
  }
  // No cohort parameters: the diagnostics list the lag probabilities only.
  const auto report = post->diagnostics();
  ASSERT_EQ(report.params.size(), 3u);
  EXPECT_EQ(report.params[2].name, "lag_probability[2]");
  EXPECT_EQ(report.chains, 4u);
  EXPECT_EQ(report.draws, 1000u);
}

// ---- Sampling failures ----------------------------------------------------------------------------------

TEST(RunoffFit, SamplingFailuresAreReportedAndIndependentOfWorkers) {
  struct Case {
    const char* name;
    RunoffConfig cfg;
    std::string message;
  };
  RunoffConfig huge_rate_scale = config({1, 1, 1, 1}, 3, 5, 0);
  // A rate of 1e-300 makes the gamma scale about 1e300.
  huge_rate_scale.total_rate = 1e-300;  // lambda near 1e300: every Poisson rate is out of range
  RunoffConfig infinite_scale = config({1, 1, 1, 1}, 3, 5, 0);
  // 5e-324 is the smallest positive subnormal double.
  infinite_scale.total_rate = 5e-324;  // 1 / rate overflows, so lambda is infinite
  const std::vector<Case> cases = {
      {"Poisson rate", huge_rate_scale, "Poisson rate outside the supported exact-count range"},
      {"infinite intensity", infinite_scale, "nonfinite ultimate intensity draw"},
  };
  for (const Case& c : cases) {
    // The same failure kind and message must come back with 1 worker and with 4.
    for (std::size_t workers : {1, 4}) {
      auto pool = zorvik_platform::parallel::ThreadPool::build(workers);
      ASSERT_TRUE(pool.has_value());
      const auto r = (*pool)->install([&] { return runoff::fit_runoff(mixed_triangle(), c.cfg); });
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, RunoffError::Kind::SamplingFailure) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST(RunoffFit, VanishingLaterLagsWithCountsLeftIsAnUnderflow) {
  // Tiny concentrations put all mass on one lag; once p_1 + p_2 + p_3 is exactly 0, the known-total cohort
  // with open regular lags cannot place what remains.
  PaymentTriangle t;
  // Cohort 0 has an unknown total. Cohort 1 has total 50 and 2 observed, so 48 must go into lags 1
  // to 3.
  t.counts = {{5, X, X, X}, {2, X, X, X}};
  t.origins = {0, 0};
  t.totals = {X, 50};
  t.valuation = 0;
  // Eight chains give several chances for the later-lag mass to reach exactly 0.
  const auto r = runoff::fit_runoff(t, config({1e-300, 1e-300, 1e-300, 1e-300}, 8, 20, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RunoffError::Kind::SamplingFailure);
  EXPECT_EQ(r.error().message, "unobserved lag probability underflow; use less extreme priors");
}

// ---- Building blocks ------------------------------------------------------------------------------------

TEST(RunoffBlocks, BetaAndBinomialRefusals) {
  zorvik_platform::random::ChaCha8 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double a, b;
    const char* message;
  };
  // The (0, 0) case shows that alpha is checked before beta.
  for (const Case& c : {Case{0.0, 1.0, "alpha is not positive in beta distribution"},
                        Case{nan, 1.0, "alpha is not positive in beta distribution"},
                        Case{1.0, -1.0, "beta is not positive in beta distribution"},
                        Case{0.0, 0.0, "alpha is not positive in beta distribution"}}) {
    const auto r = runoff::beta_draw(c.a, c.b, rng);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunoffError::Kind::SamplingFailure);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A NaN probability is refused rather than clamped.
  const auto r = runoff::binomial_draw(10, nan, rng);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "p < 0 or is NaN in binomial distribution");
  // Out-of-range probabilities are clamped, not refused.
  EXPECT_EQ(*runoff::binomial_draw(10, 1.5, rng), 10u);
  EXPECT_EQ(*runoff::binomial_draw(10, -0.5, rng), 0u);
  // Zero trials give zero successes for any probability.
  EXPECT_EQ(*runoff::binomial_draw(0, 0.3, rng), 0u);
}

TEST(RunoffBlocks, DirichletIsADistribution) {
  zorvik_platform::random::ChaCha8 rng(11);
  const std::vector<double> w = {0.5, 3.0, 1.0, 2.0, 0.25};
  const auto p = runoff::dirichlet(w, rng);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 5u);
  EXPECT_NEAR(std::accumulate(p->begin(), p->end(), 0.0), 1.0, 1e-12);
  // Means w_j / sum(w), within four Monte Carlo standard errors.
  const double total_w = 6.75;
  const std::size_t reps = 4000;
  std::vector<double> s(5, 0.0);
  for (std::size_t r = 0; r < reps; ++r) {
    const auto q = *runoff::dirichlet(w, rng);
    for (std::size_t j = 0; j < 5; ++j) s[j] += q[j];
  }
  for (std::size_t j = 0; j < 5; ++j) {
    const double m = w[j] / total_w;
    // A Dirichlet component's variance is m(1 - m) / (W + 1), where W is the total weight.
    const double sd = std::sqrt(m * (1 - m) / (total_w + 1));
    EXPECT_NEAR(s[j] / reps, m, 4.0 * sd / std::sqrt(double(reps))) << j;
  }
  // A zero weight is refused with the beta sampler's message.
  const auto refused = runoff::dirichlet(std::vector<double>{1.0, 0.0}, rng);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "beta is not positive in beta distribution");
}

// With more than 2^31 - 1 trials and a small expected count, successes are counted by geometric waiting
// times; with q above one half the draw is n minus the rare failures.
TEST(RunoffBlocks, HugeBinomialWithSmallExpectedCount) {
  // 2^40 trials, far more than 2^31 - 1.
  const std::uint64_t n = std::uint64_t{1} << 40;
  zorvik_platform::random::ChaCha8 rng(99);
  const std::size_t reps = 4000;
  for (const double q : {2e-12, 1.0 - 2e-12}) {
    const bool upper = q > 0.5;
    // 2^40 ≈ 1.0995e12 times 2e-12 is about 2.2 expected rare outcomes.
    const double rate = static_cast<double>(n) * (upper ? 1.0 - q : q);  // about 2.2
    double sum = 0.0;
    for (std::size_t r = 0; r < reps; ++r) {
      const std::uint64_t x = *runoff::binomial_draw(n, q, rng);
      const std::uint64_t rare = upper ? n - x : x;
      // Every replicate must show fewer than 40 rare outcomes, far above the mean of 2.2.
      ASSERT_LT(rare, 40u);
      sum += static_cast<double>(rare);
    }
    // The rare count is near-Poisson, so its standard error is √(rate / reps).
    EXPECT_NEAR(sum / reps, rate, 4.0 * std::sqrt(rate / reps)) << q;
  }
}

// ---- Posterior summaries --------------------------------------------------------------------------------

TEST(RunoffPosterior, DiagnosticsNamesFollowTheMissingTotalCohorts) {
  const auto post = runoff::fit_runoff(mixed_triangle(), config({2, 1, 1, 0.5}, 2, 20, 5));
  ASSERT_TRUE(post.has_value());
  // The lag probabilities come first, then an intensity and ultimate pair for each missing-total
  // cohort: 1, 3 and 5.
  const std::vector<std::string> expected = {"lag_probability[0]", "lag_probability[1]", "lag_probability[2]",
                                             "lag_probability[3]", "intensity[1]",       "ultimate[1]",
                                             "intensity[3]",       "ultimate[3]",        "intensity[5]",
                                             "ultimate[5]"};
  const auto report = post->diagnostics();
  std::vector<std::string> names;
  for (const auto& p : report.params) names.push_back(p.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(report.chains, 2u);
  EXPECT_EQ(report.draws, 20u);
  // The ultimate of cohort 5 is summarised from its draws: its mean is the mean of the stored ultimates.
  double mean = 0.0;
  // 40 = 2 chains × 20 draws. The offset g * 6 + 5 is cohort 5's ultimate.
  for (std::size_t g = 0; g < 40; ++g) mean += static_cast<double>(post->ultimates[g * 6 + 5]);
  // The tolerance is relative, scaled by the size of the mean.
  EXPECT_NEAR(report.params[9].mean, mean / 40, 1e-9 * (1 + mean / 40));
}

TEST(RunoffPosterior, TailSamplesAreZeroForClosedTails) {
  const PaymentTriangle t = mixed_triangle();
  const auto post = runoff::fit_runoff(t, config({2, 1, 1, 0.5}, 2, 30, 5));
  ASSERT_TRUE(post.has_value());
  const auto tails = post->tail_samples();
  // One tail value per chain, draw and cohort: 2 × 30 × 6.
  ASSERT_EQ(tails.size(), 2u * 30 * 6);
  for (std::size_t g = 0; g < 60; ++g) {
    EXPECT_EQ(tails[g * 6 + 0], 0u);  // cohort 0's tail is observed (as 1)
    // Column 3 is the tail in the four-column layout.
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(tails[g * 6 + i], post->allocations[(g * 6 + i) * 4 + 3]);
  }
}

TEST(RunoffPosterior, CalendarSamplesSumFutureRegularCellsByPeriod) {
  const PaymentTriangle t = mixed_triangle();  // valuation 3
  const auto post = runoff::fit_runoff(t, config({2, 1, 1, 0.5}, 2, 30, 5));
  ASSERT_TRUE(post.has_value());
  // One sum per draw for each of the 3 periods after the valuation, stored period-minor.
  const auto cal = post->calendar_samples(3);
  ASSERT_TRUE(cal.has_value());
  ASSERT_EQ(cal->size(), 2u * 30 * 3);
  const auto cal1 = post->calendar_samples(1);
  ASSERT_TRUE(cal1.has_value());
  for (std::size_t g = 0; g < 60; ++g) {
    const auto a = [&](std::size_t i, std::size_t j) { return post->allocations[(g * 6 + i) * 4 + j]; };
    // Period 4: cohort 2 lag 2, cohort 3 lag 1, cohort 4 lag 0. Period 5: cohort 3 lag 2, cohort 4 lag 1,
    // cohort 5 lag 0. Period 6: cohort 4 lag 2, cohort 5 lag 1. Tails never count.
    EXPECT_EQ((*cal)[g * 3 + 0], a(2, 2) + a(3, 1) + a(4, 0));
    EXPECT_EQ((*cal)[g * 3 + 1], a(3, 2) + a(4, 1) + a(5, 0));
    EXPECT_EQ((*cal)[g * 3 + 2], a(4, 2) + a(5, 1));
    // Asking for one step must reproduce the first period of the three-step result.
    EXPECT_EQ((*cal1)[g], (*cal)[g * 3 + 0]);
  }

  const std::string steps_msg = "steps must be positive and fit the integer calendar";
  // Zero and negative steps are refused, and kI64Max steps would push valuation plus steps past
  // the calendar.
  for (std::int64_t steps : {std::int64_t{0}, std::int64_t{-1}, kI64Max}) {
    const auto r = post->calendar_samples(steps);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, steps_msg);
  }
  // 2 chains x 30 draws x 416,667 steps
  const auto big = post->calendar_samples(416'667);
  // 2 × 30 × 416,667 = 25,000,020 values, 20 over the limit.
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, RunoffError::Kind::InvalidInput);
  EXPECT_EQ(big.error().message, exceeds_text(25'000'020));
}

TEST(RunoffPosterior, CalendarSumsAcrossExtremePeriodsDoNotOverflow) {
  // Origins near both ends of the calendar: origin - valuation overflows 64 bits if formed naively.
  PaymentTriangle t;
  // Cohort 0 lies wholly in the future near the top of the calendar, with total 4. Cohort 1 sits
  // at the minimum origin with lags 0 and 1 observed, and its total of 2 leaves its tail at 0.
  t.counts = {{X, X, X}, {1, 1, X}};
  t.origins = {kI64Max - 2, std::numeric_limits<std::int64_t>::min()};
  t.totals = {4, 2};
  t.valuation = std::numeric_limits<std::int64_t>::min() + 5;
  const auto post = runoff::fit_runoff(t, config({1, 1, 1}, 1, 10, 0));
  ASSERT_TRUE(post.has_value()) << post.error().message;
  // Periods min + 6 to min + 8 hold no regular future cell of either cohort, so every sum is 0.
  const auto cal = post->calendar_samples(3);
  ASSERT_TRUE(cal.has_value());
  for (std::uint64_t v : *cal) EXPECT_EQ(v, 0u);
}

}  // namespace
