/*
 * Tests the Gibbs schedule, the chain driver run_gibbs_chains and the two predictive simulations
 * against a toy chain whose state is a running sum of standard normals. The schedule fixes the
 * iteration count, which iterations are retained and the size guard. The driver runs each chain
 * from its own seeded streams and collects the records of retained sweeps, or returns the first
 * error. Checks cover refusal order, overflow at the 64-bit edge, independence from the worker
 * count, cancellation between sweeps or draws, and the exact stream positions each draw consumes.
 */
#include "core/forecast/gibbs.hpp"

#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/parallel/cancel.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace fc = zorvik_core::forecast_common;
namespace rnd = zorvik_platform::random;
using fc::BayesianForecastError;
using rnd::ChaCha8;

namespace {

using family_test::kReduce;
// Used as the default fail_at, which an iteration counter never reaches in these runs, and as an
// input that overflows products and sums.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a schedule the caller expects to be accepted; a refusal is recorded as a non-fatal test
// failure.
fc::GibbsSchedule schedule(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws, std::uint64_t thin) {
  auto s = fc::GibbsSchedule::create(chains, warmup, draws, thin);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// A toy chain: the state is a running sum of normals; each record is (iteration, state).
struct Record {
  std::uint64_t iteration;
  double value;
  bool operator==(const Record&) const = default;
};
// Counts the chain's own sweeps, so each record carries the 0-based iteration it came from.
struct State {
  std::uint64_t iteration = 0;
  double value = 0.0;
};

// Every chain fails at iteration fail_at when it is given.
std::expected<std::vector<std::vector<Record>>, BayesianForecastError> toy_run(const fc::GibbsSchedule& s,
                                                                               std::uint64_t seed,
                                                                               std::uint64_t fail_at = kMax) {
  // Each chain starts from inferred_variance_start(start, 2.0, 3.0) on its start stream, then
  // every sweep, retained or not, adds one standard normal from the sweep stream.
  return fc::run_gibbs_chains<Record, BayesianForecastError>(
      s, seed, rnd::kTagFitLocl,
      [](ChaCha8& start) { return State{0, fc::inferred_variance_start(start, 2.0, 3.0)}; },
      [&](State& st, ChaCha8& rng, bool retained) -> std::expected<std::optional<Record>, BayesianForecastError> {
        st.value += rnd::standard_normal(rng);
        // o is the index before the increment, so the first sweep is iteration 0.
        const std::uint64_t o = st.iteration++;
        // The failure comes after the draw, so the stream has already advanced by one normal.
        if (o == fail_at) {
          return std::unexpected(BayesianForecastError::numerical_failure("chain failed at " + std::to_string(o)));
        }
        // An empty optional tells the driver to keep nothing for this sweep.
        if (!retained) return std::optional<Record>();
        return std::optional<Record>(Record{o, st.value});
      });
}

}  // namespace

TEST(GibbsSchedule, RefusalsInTheirOrder) {
  struct Case {
    std::uint64_t chains, warmup, draws, thin;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, "number of chains must be positive"},
      {1, 0, 0, 0, "number of posterior draws must be positive"},
      {1, 0, 1, 0, "thinning must be positive"},
      {1, 0, std::uint64_t{1} << 63, 2, "warmup, draws, and thinning imply too many iterations"},
      {1, kMax, 1, 1, "warmup, draws, and thinning imply too many iterations"},
  };
  // Cases follow the order of the checks, so each row fails only the first rule it breaks:
  // {0,0,0,0} names chains, not draws. 2^63 draws times thin 2 is 2^64, one past the range; kMax
  // warmup plus one iteration also overflows.
  for (const Case& c : cases) {
    auto s = fc::GibbsSchedule::create(c.chains, c.warmup, c.draws, c.thin);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error(), BayesianForecastError::invalid_configuration(c.text));
  }
  // kMax - 1 warmup plus one draw totals exactly kMax, which is still representable and accepted.
  EXPECT_EQ(fc::GibbsSchedule::create(1, kMax - 1, 1, 1)->total(), kMax);
}

TEST(GibbsSchedule, RetainsEveryThinthIterationAfterWarmup) {
  const auto plain = schedule(1, 0, 3, 1);
  EXPECT_EQ(plain.total(), 3u);
  const auto s = schedule(2, 2, 2, 3);
  // The total is warmup + draws × thin = 2 + 2 × 3 = 8. After the two warmup iterations the last
  // of each block of three is kept, giving iterations 4 and 7.
  EXPECT_EQ(s.total(), 8u);
  std::vector<std::uint64_t> kept;
  for (std::uint64_t o = 0; o < s.total(); ++o) {
    if (s.retains(o)) kept.push_back(o);
  }
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{4, 7}));
  auto run = toy_run(s, 11);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->size(), 2u);
  for (const auto& chain : *run) {
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].iteration, 4u);
    EXPECT_EQ(chain[1].iteration, 7u);
  }
}

TEST(GibbsSchedule, SizeGuardCountsRetainedThenWorkingValues) {
  using K = fc::AllocationLimitError::Kind;
  // Retained values are 4 × 1000 × 3 = 12,000 and working values 1,000,001 × 3 = 3,000,003, both
  // under the limit.
  EXPECT_FALSE(schedule(4, 0, 1000, 1).check_fit_size("local-level fit", {3}, {1'000'001, 3}).has_value());
  // Ten chains of a million draws of three values retain 30,000,000 values, above the 25 million
  // limit.
  auto exceeds = schedule(10, 0, 1'000'000, 1).check_fit_size("local-level fit", {3}, {4, 3});
  ASSERT_TRUE(exceeds.has_value());
  EXPECT_EQ(exceeds->kind, K::Exceeds);
  EXPECT_EQ(exceeds->requested, 30'000'000u);
  EXPECT_EQ(exceeds->to_forecast_error().to_string(),
            "invalid configuration: local-level fit would materialize 30000000 values, above the safety limit of "
            "25 million" + kReduce);
  // Exactly the limit passes, one more fails; the retained count is reported before the working one.
  EXPECT_FALSE(schedule(1, 0, 25'000'000, 1).check_fit_size("x", {1}, {}).has_value());
  // The retained count already exceeds the limit, so it is reported before the working product
  // kMax × kMax is ever formed.
  EXPECT_EQ(schedule(1, 0, 25'000'001, 1).check_fit_size("x", {1}, {kMax, kMax})->requested, 25'000'001u);
  // With one retained value, the working count 5,000,001 × 5 = 25,000,005 is what is reported.
  auto working = schedule(1, 0, 1, 1).check_fit_size("x", {1}, {5'000'001, 5});
  EXPECT_EQ(working->requested, 25'000'005u);
  // An overflowing product is never wrapped into a small count.
  auto overflow = schedule(2, 0, std::uint64_t{1} << 32, 1).check_fit_size("seasonal fit", {std::uint64_t{1} << 32}, {});
  ASSERT_TRUE(overflow.has_value());
  EXPECT_EQ(overflow->kind, K::Overflow);
  EXPECT_EQ(overflow->to_string(),
            "seasonal fit size overflows and exceeds the safety limit of 25 million values" + kReduce);
  // The limit is written out from the field, so a limit that is not a whole number of millions
  // shows its own digits; only the prefix is compared.
  fc::AllocationLimitError odd{K::Exceeds, 7, "y", 1'234'567};
  EXPECT_EQ(odd.to_string().substr(0, 59), "y would materialize 7 values, above the safety limit of 123");
}

TEST(ChainDriver, StreamsDependOnSeedTagAndChainOnly) {
  const auto four = toy_run(schedule(4, 3, 50, 2), 77);
  ASSERT_TRUE(four.has_value());
  for (std::size_t workers : {1, 3}) {
    // Same seed and schedule with one or three workers must give identical records.
    EXPECT_EQ(on_workers(workers, [&] { return toy_run(schedule(4, 3, 50, 2), 77); }), four);
  }
  // Growing the chain count leaves the first chains' draws unchanged.
  const auto six = toy_run(schedule(6, 3, 50, 2), 77);
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ((*six)[c], (*four)[c]);
  // Chains have distinct streams, so their records differ.
  EXPECT_NE((*four)[0], (*four)[1]);
  // Chain c draws from ChaCha8(chain_stream_seed(seed, tag, c)) and starts from its own generator.
  ChaCha8 chain(rnd::chain_stream_seed(77, rnd::kTagFitLocl, 2));
  // The start stream is seeded from the chain seed through start_value_seed, separate from the
  // sweep stream.
  ChaCha8 start(fc::start_value_seed(rnd::chain_stream_seed(77, rnd::kTagFitLocl, 2)));
  double value = fc::inferred_variance_start(start, 2.0, 3.0);
  // Warmup 3 and thin 2 make iteration 4 the first retained one: (4 - 3 + 1) is divisible by 2. It
  // follows five sweeps, iterations 0 to 4.
  for (int o = 0; o < 5; ++o) value += rnd::standard_normal(chain);
  EXPECT_EQ((*four)[2][0].value, value);  // iteration 4 is the first retained one
}

TEST(ChainDriver, AFailingChainReturnsItsErrorAndNoRecords) {
  // Five draws without warmup run iterations 0 to 4, so every chain fails on its last sweep and no
  // partial records are returned.
  auto failed = toy_run(schedule(3, 0, 5, 1), 1, 4);  // fails on the last iteration
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "numerical failure: chain failed at 4");
}

// A cancelled run unwinds as Cancelled from every chain at its next sweep, on any worker count.
TEST(ChainDriver, CancellationUnwindsAtTheNextSweep) {
  namespace par = zorvik_platform::parallel;
  for (std::size_t workers : {1, 3}) {
    par::CancelToken token;
    std::atomic<std::uint64_t> sweeps{0};
    std::atomic<std::uint64_t> after_cancel{0};
    std::mutex step_mutex;
    const auto run = [&] {
      return fc::run_gibbs_chains<Record, BayesianForecastError>(
          schedule(4, 10, 1'000'000, 1), 3, rnd::kTagFitLocl, [](ChaCha8&) { return State{}; },
          [&](State& st, ChaCha8&, bool retained) -> std::expected<std::optional<Record>, BayesianForecastError> {
            // Counting and cancelling under one lock makes the cancel visible to the next sweep of every
            // chain; unlocked, a thread preempted between the two lets the others run on uncounted.
            const std::scoped_lock lock(step_mutex);
            if (token.cancelled()) after_cancel.fetch_add(1);
            // The 500th sweep over all chains cancels; a million draws per chain guarantees no
            // chain finishes first.
            if (sweeps.fetch_add(1) + 1 == 500) token.cancel();
            const std::uint64_t o = st.iteration++;
            if (!retained) return std::optional<Record>();
            return std::optional<Record>(Record{o, 0.0});
          });
    };
    // The scope binds the token while the run lives; cancellation surfaces as a thrown Cancelled,
    // not as an error value.
    const par::CancelScope scope(&token);
    EXPECT_THROW(on_workers(workers, run), par::Cancelled);
    // No sweep starts after the cancellation; the other chains finish at most the sweep they were in.
    EXPECT_LT(after_cancel.load(), 4u);
    EXPECT_LT(sweeps.load(), 500u + 4u);
  }
}

TEST(ChainDriver, StartValueFallsBackToThePriorMode) {
  // With a huge scale the mode times exp(U) overflows for U > 0; the start is then the mode itself.
  int fallbacks = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    ChaCha8 rng(seed);
    // Shape 0.5 and scale 1.7e308 give the mode 1.7e308 / 1.5, which the check below compares
    // against exactly.
    const double v = fc::inferred_variance_start(rng, 0.5, 1.7e308);
    EXPECT_TRUE(std::isfinite(v) && v > 0.0);
    if (v == 1.7e308 / 1.5) ++fallbacks;
  }
  EXPECT_GT(fallbacks, 0);
  ChaCha8 a(3), b(3);
  // Replays the one u64 the start consumes: its top 52 bits scaled to [0, 1), then to U in [-2,
  // 2). Shape 3 and scale 2 give the mode 2 / (3 + 1) = 0.5, so the start is 0.5 × exp(U).
  const double u = static_cast<double>(b.next_u64() >> 12) * 0x1.0p-52 * 4.0 + -2.0;
  EXPECT_EQ(fc::inferred_variance_start(a, 3.0, 2.0), 0.5 * std::exp(u));
}

TEST(PredictiveSimulation, GuardsAndWritesPathsInPlace) {
  const std::vector<std::uint64_t> four_by_1000(4, 1000);
  EXPECT_EQ(fc::check_forecast_size(four_by_1000, 0, 2, "local-level forecast")->message,
            "forecast horizon must be positive");
  EXPECT_EQ(fc::check_forecast_size(std::vector<std::uint64_t>{3, 0}, 5, 2, "x")->message,
            "every posterior chain must contain at least one draw");
  EXPECT_EQ(fc::check_forecast_size(std::vector<std::uint64_t>{}, 5, 2, "x")->message,
            "every posterior chain must contain at least one draw");
  // 4 chains × 1000 draws × 3125 steps × 2 paths is exactly 25,000,000 and passes; 3126 steps give
  // 25,008,000.
  EXPECT_FALSE(fc::check_forecast_size(four_by_1000, 3125, 2, "local-level forecast").has_value());
  auto over = fc::check_forecast_size(four_by_1000, 3126, 2, "local-level forecast");
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->to_string().starts_with(
      "invalid configuration: local-level forecast would materialize 25008000 values, above"));
  // kMax draws plus one more overflow the draw count before any product is taken.
  EXPECT_NE(fc::check_forecast_size(std::vector<std::uint64_t>{kMax, 1}, 1, 1, "x")->message.find("overflows"),
            std::string::npos);

  // Two chains of three draws; each draw writes its index into path 0 and a normal into path 1.
  std::vector<std::vector<double>> posterior{{1, 2, 3}, {4, 5, 6}};
  auto simulate = [&] {
    // Arguments are the posterior draws per chain, horizon 4, seed 9 and tag; the callback fills
    // one span per output path.
    return fc::simulate_paths<2>(
        posterior, 4, 9, rnd::kTagFrcstLl,
        [](std::size_t c, std::size_t d, const double& draw, ChaCha8& rng,
           const std::array<std::span<double>, 2>& out) -> std::expected<void, BayesianForecastError> {
          for (std::size_t t = 0; t < 4; ++t) {
            out[0][t] = draw * 10 + static_cast<double>(t);
            out[1][t] = rnd::standard_normal(rng);
          }
          return {};
        });
  };
  auto paths = simulate();
  ASSERT_TRUE(paths.has_value());
  // Chain 1, draw 2 holds 6, so step 3 of path 0 is 6 × 10 + 3 = 63.
  EXPECT_EQ((*paths)[0].at(1, 2, 3), 63.0);
  ChaCha8 chain1(rnd::chain_stream_seed(9, rnd::kTagFrcstLl, 1));
  // Draw 0 of chain 1 used four normals, so draw 1 starts at the fifth: draws of a chain share its
  // stream in order.
  for (int skip = 0; skip < 4; ++skip) rnd::standard_normal(chain1);
  EXPECT_EQ((*paths)[1].at(1, 1, 0), rnd::standard_normal(chain1));
  // Two chains × three draws × four steps give 24 values per path.
  EXPECT_EQ(on_workers(1, simulate)->at(1).values().size(), 24u);
  EXPECT_TRUE(std::ranges::equal(on_workers(1, simulate)->at(1).values(), (*paths)[1].values()));
}

// Both predictive simulations stop before the next draw once the run is cancelled, on any worker count.
TEST(PredictiveSimulation, CancellationUnwindsBeforeTheNextDraw) {
  namespace par = zorvik_platform::parallel;
  // Three chains of 100,000 draws each, so the 500th draw comes long before any chain could
  // finish.
  const std::vector<std::vector<double>> posterior(3, std::vector<double>(100'000, 1.0));
  for (const bool paths : {false, true}) {
    for (std::size_t workers : {1, 3}) {
      par::CancelToken token;
      std::atomic<std::uint64_t> draws{0};
      std::atomic<std::uint64_t> after_cancel{0};
      std::mutex step_mutex;  // as in the chain driver's test above
      const auto step = [&] {
        const std::scoped_lock lock(step_mutex);
        if (token.cancelled()) after_cancel.fetch_add(1);
        if (draws.fetch_add(1) + 1 == 500) token.cancel();
      };
      const auto run = [&] {
        if (paths) {
          return fc::simulate_paths<1>(posterior, 2, 5, rnd::kTagFrcstLl,
                                       [&](std::size_t, std::size_t, const double&, ChaCha8&,
                                           const std::array<std::span<double>, 1>&)
                                           -> std::expected<void, BayesianForecastError> {
                                         step();
                                         return {};
                                       })
              .has_value();
        }
        return fc::simulate_draws(posterior, 5, rnd::kTagFrcstLl,
                                  [&](std::size_t, std::size_t, const double& draw,
                                      ChaCha8&) -> std::expected<double, BayesianForecastError> {
                                    step();
                                    return draw;
                                  })
            .has_value();
      };
      const par::CancelScope scope(&token);
      EXPECT_THROW(on_workers(workers, run), par::Cancelled) << "paths " << paths << ", workers " << workers;
      // At most one draw per chain may already be in progress when the cancel lands.
      EXPECT_LT(after_cancel.load(), 3u);
      EXPECT_LT(draws.load(), 500u + 3u);
    }
  }
}
