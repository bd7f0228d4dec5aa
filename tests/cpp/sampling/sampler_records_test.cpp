/*
 * Tests the seeding helpers, the kernel's start-point check, SamplerConfig::validate, the
 * product-size guard and the ChainDraws store. The validation cases each start from one accepted
 * baseline and edit a few fields, then compare the exact error text, so both the order of the
 * checks and their wording are pinned. ChainDraws is checked as a single flat block of values that
 * is handed out one draw at a time, and it is converted to and from nested lists.
 */
#include "core/sampling/sampler_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "core/sampling/sampler.hpp"

namespace sd = zorvik_core::seeding;
namespace hmc = zorvik_core::hmc;
namespace smp = zorvik_core::sampler;

// The tag constants are pinned first because every expected seed below is derived from them.
TEST(StreamSeeds, MatchTheSplitMixRuleAndChainZero) {
  EXPECT_EQ(sd::SMPLINIT, 0x534D504C494E4954ULL);
  EXPECT_EQ(sd::SMPL_FIT, 0x534D504C5F464954ULL);
  // Values worked out independently from F(F(F(s) xor t) + c·0x9E3779B97F4A7C15).
  EXPECT_EQ(sd::chain_stream_seed(42, sd::SMPL_FIT, 0), 0x85f555170a360ad8ULL);
  EXPECT_EQ(sd::chain_stream_seed(42, sd::SMPL_FIT, 3), 0x5fb67154476e2af2ULL);
  // The all-ones seed and chain index push the c·constant step past 2^64, so this case checks that
  // the arithmetic wraps modulo 2^64 as unsigned 64-bit math does.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sd::chain_stream_seed(max, sd::SMPLINIT, max), 0xb11c54592ba48e10ULL);
  // Nine seed and tag pairs check that stream_seed is the chain-0 case of chain_stream_seed.
  for (std::uint64_t s : {std::uint64_t{0}, std::uint64_t{42}, max})
    for (std::uint64_t t : {std::uint64_t{0}, sd::SMPLINIT, sd::SMPL_FIT}) EXPECT_EQ(sd::stream_seed(s, t), sd::chain_stream_seed(s, t, 0));
}

// Without an init, the start is the origin of the requested length, and length 0 gives an empty
// vector. A supplied span is copied only when its length matches and every entry is finite. The
// length error quotes both lengths.
TEST(KernelInitialPosition, OriginOrCheckedCopy) {
  EXPECT_EQ(hmc::kernel_initial_position(std::nullopt, 3).value(), (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(hmc::kernel_initial_position(std::nullopt, 0).value().empty());
  const std::vector<double> ok = {1.5, -2};
  EXPECT_EQ(hmc::kernel_initial_position(std::span<const double>(ok), 2).value(), ok);
  const std::vector<double> short_by_one = {1.0, 2.0};
  EXPECT_EQ(hmc::kernel_initial_position(std::span<const double>(short_by_one), 3).error(),
            "init must be a finite unconstrained vector of length 3, got length 2");
  const std::vector<double> with_nan = {1.0, NAN, 2.0};
  EXPECT_EQ(hmc::kernel_initial_position(std::span<const double>(with_nan), 3).error(),
            "init must contain only finite unconstrained values");
}

namespace {

// Accepted baseline: each case edits only the fields it names, so its expected error can only come
// from those fields.
smp::SamplerConfig good_config() {
  smp::SamplerConfig c;
  c.chains = 4;
  c.draws = 1000;
  c.warmup = 500;
  c.step_size = 0.0;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 15;
  c.max_tree_depth = 10;
  c.seed = 42;
  return c;
}

}  // namespace

// Shared by both over-cap leapfrog cases. The text itself gives 2^20 = 1048576 as the largest
// accepted count.
constexpr const char* kLeapfrogRefusal =
    "num_leapfrog_steps must be at most 1048576 (2^20, as many leapfrog steps as a NUTS trajectory of tree depth "
    "20): one transition of a longer trajectory could not finish in practical time";

// -0.0 passes but the smallest negative subnormal fails, so the step-size check compares against
// zero rather than testing the sign bit. A subnormal target_accept counts as strictly above 0.
TEST(SamplerConfigValidate, ChecksSettingsInOrderWithTheirTexts) {
  struct Case {
    const char* what;
    void (*edit)(smp::SamplerConfig&);
    const char* error;  // nullptr: accepted
  };
  // A null error means validate must succeed. Cases labelled NUTS keep the baseline's sampler.
  const Case cases[] = {
      {"defaults", [](smp::SamplerConfig&) {}, nullptr},
      {"smallest run",
       [](smp::SamplerConfig& c) {
         // One chain, one draw and one warm-up iteration is the smallest configuration that is
         // accepted.
         c.chains = 1;
         c.draws = 1;
         c.warmup = 1;
       },
       nullptr},
      {"no chains", [](smp::SamplerConfig& c) { c.chains = 0; }, "chains and draws must be positive"},
      {"no draws, no warmup",
       [](smp::SamplerConfig& c) {
         c.draws = 0;
         c.warmup = 0;
       },
       "chains and draws must be positive"},
      {"no warmup, HMC",
       [](smp::SamplerConfig& c) {
         c.warmup = 0;
         // Only the warm-up is zero here, so the draws check passes and the warm-up check speaks.
         c.sampler = smp::SamplerKind::Hmc;
       },
       "warmup must be positive"},
      {"step -0", [](smp::SamplerConfig& c) { c.step_size = -0.0; }, nullptr},
      {"step -subnormal",
       [](smp::SamplerConfig& c) { c.step_size = -std::numeric_limits<double>::denorm_min(); },
       "step_size must be finite and nonnegative"},
      {"step NaN", [](smp::SamplerConfig& c) { c.step_size = NAN; }, "step_size must be finite and nonnegative"},
      {"step inf",
       [](smp::SamplerConfig& c) { c.step_size = std::numeric_limits<double>::infinity(); },
       "step_size must be finite and nonnegative"},
      {"target 1", [](smp::SamplerConfig& c) { c.target_accept = 1.0; },
       "target_accept must be finite and strictly between 0 and 1"},
      {"target 0", [](smp::SamplerConfig& c) { c.target_accept = 0.0; },
       "target_accept must be finite and strictly between 0 and 1"},
      {"target NaN", [](smp::SamplerConfig& c) { c.target_accept = NAN; },
       "target_accept must be finite and strictly between 0 and 1"},
      {"target subnormal",
       [](smp::SamplerConfig& c) { c.target_accept = std::numeric_limits<double>::denorm_min(); }, nullptr},
      {"depth 63", [](smp::SamplerConfig& c) { c.max_tree_depth = 63; }, nullptr},
      {"depth 64 HMC",
       [](smp::SamplerConfig& c) {
         c.max_tree_depth = 64;
         c.sampler = smp::SamplerKind::Hmc;
       },
       "max_tree_depth must be between 1 and 63"},
      {"depth 0", [](smp::SamplerConfig& c) { c.max_tree_depth = 0; }, "max_tree_depth must be between 1 and 63"},
      {"leapfrog 0 NUTS", [](smp::SamplerConfig& c) { c.num_leapfrog_steps = 0; }, "num_leapfrog_steps must be positive"},
      {"leapfrog 2^20 HMC",
       [](smp::SamplerConfig& c) {
         // Exactly 2^20 steps is the largest count accepted.
         c.num_leapfrog_steps = 1 << 20;
         c.sampler = smp::SamplerKind::Hmc;
       },
       nullptr},
      {"leapfrog 2^20 + 1 HMC",
       [](smp::SamplerConfig& c) {
         c.num_leapfrog_steps = (1 << 20) + 1;
         c.sampler = smp::SamplerKind::Hmc;
       },
       kLeapfrogRefusal},
      {"leapfrog 2^64 - 1 NUTS",
       [](smp::SamplerConfig& c) { c.num_leapfrog_steps = std::numeric_limits<std::uint64_t>::max(); },
       kLeapfrogRefusal},
      {"records at the limit",
       [](smp::SamplerConfig& c) {
         // 5 × (4,000,000 + 1,000,000) = 25,000,000 records, exactly the limit, so the comparison
         // is inclusive.
         c.chains = 5;
         c.warmup = 4'000'000;
         c.draws = 1'000'000;
       },
       nullptr},
      {"records one above",
       [](smp::SamplerConfig& c) {
         // 1 × (24,000,001 + 1,000,000) = 25,000,001, one record above the limit.
         c.chains = 1;
         c.warmup = 24'000'001;
         c.draws = 1'000'000;
       },
       "sampling's transition records would hold 25000001 values, above the safety limit of 25000000; reduce "
       "chains, warmup or draws"},
      {"records overflow",
       [](smp::SamplerConfig& c) {
         // 2^63 chains × 2 iterations = 2^64, which does not fit in 64 bits, so the overflow
         // wording is expected instead of a count.
         c.chains = 1ULL << 63;
         c.warmup = 1;
         c.draws = 1;
       },
       "sampling's transition records size overflows the safety limit of 25000000 values; reduce chains, warmup "
       "or draws"},
      {"warmup + draws saturates",
       [](smp::SamplerConfig& c) {
         // warmup + draws saturates at 2^64 − 1 instead of wrapping to 4. The saturated sum is
         // reported as a count that is too large, not as an overflow.
         c.chains = 1;
         c.warmup = std::numeric_limits<std::uint64_t>::max();
         c.draws = 5;
       },
       "sampling's transition records would hold 18446744073709551615 values, above the safety limit of 25000000; "
       "reduce chains, warmup or draws"},
  };
  for (const Case& c : cases) {
    auto cfg = good_config();
    c.edit(cfg);
    auto r = cfg.validate();
    if (c.error == nullptr) {
      // gtest builds the streamed message only on failure, so r.error() is read only when r holds
      // an error.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      // ASSERT stops here on an unexpected success, so error() is never read from a value.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }

  // chains × draws × 4 above 1e9 fails before any model is looked at (whichever guard speaks first).
  auto cfg = good_config();
  // 1000 × 300,000 × 4 = 1.2e9 exceeds 1e9. The record guard also trips, since 1000 × 300,001 =
  // 300,001,000 is above 25e6, so only the failure is asserted.
  cfg.chains = 1000;
  cfg.warmup = 1;
  cfg.draws = 300'000;
  EXPECT_FALSE(cfg.validate().has_value());
}

// The factors are multiplied and compared with the limit, and the product is returned on success.
// 5 × 5,000,000 equals the limit and passes.
TEST(CheckRequestSize, ProductLimitAndOverflow) {
  const std::uint64_t at_limit[] = {5, 5'000'000};
  EXPECT_EQ(smp::check_request_size("x", at_limit, 25'000'000, "advice").value(), 25'000'000u);
  // 250,000,001 × 4 = 1,000,000,004, just over 1e9.
  const std::uint64_t above[] = {250'000'001, 4};
  EXPECT_EQ(smp::check_request_size("sampling", above, 1'000'000'000, "reduce chains or draws, or the number of parameters")
                .error(),
            "sampling would hold 1000000004 values, above the safety limit of 1000000000; reduce chains or draws, or "
            "the number of parameters");
  // 2^32 × 2^32 overflows before the trailing 0 is reached, so overflow is reported even though
  // the full product would be 0.
  const std::uint64_t overflow[] = {1ULL << 32, 1ULL << 32, 0};
  EXPECT_EQ(smp::check_request_size("sampling", overflow, 1'000'000'000, "go").error(),
            "sampling size overflows the safety limit of 1000000000 values; go");
  // No factors gives the empty product 1, which is within the limit of 7.
  EXPECT_EQ(smp::check_request_size("x", std::span<const std::uint64_t>(), 7, "a").value(), 1u);
}

// A width of 3 means each draw is a slice of three values in one row-major block.
TEST(ChainDraws, OneBlockReadDrawByDraw) {
  smp::ChainDraws chain(3);
  chain.reserve(2);
  const double first[] = {1.0, 2.0, 3.0};
  chain.push_back(first);
  // append adds a slot and returns a writable slice of it. The untouched entry reads back 0.0
  // below.
  const std::span<double> second = chain.append();
  second[0] = 4.0;
  second[2] = 6.0;
  EXPECT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.values().size(), 6u);
  // Draw 1 starts three values into the block, so the draws are contiguous and in order.
  EXPECT_EQ(chain[1].data(), chain.values().data() + 3);  // draws are slices of the one block
  std::vector<std::vector<double>> seen;
  for (const auto draw : chain) seen.emplace_back(draw.begin(), draw.end());
  EXPECT_EQ(seen, (std::vector<std::vector<double>>{{1.0, 2.0, 3.0}, {4.0, 0.0, 6.0}}));

  // Draws of a model without parameters are counted though they hold nothing.
  smp::ChainDraws empty(0);
  // With width 0, append still counts a draw, and iteration visits each one as an empty slice: 4 ×
  // (1 + 0) = 4.
  for (int i = 0; i < 4; ++i) empty.append();
  std::size_t visited = 0;
  for (const auto draw : empty) visited += 1 + draw.size();
  EXPECT_EQ(visited, 4u);
  EXPECT_EQ(empty.size(), 4u);
}

TEST(ChainDraws, NestedListsConvertBothWaysAndRaggedChainsAreRefused) {
  // Each chain may have its own width and length, and one chain may even be empty. The round trip
  // must return the same nested lists.
  const std::vector<std::vector<std::vector<double>>> rows = {{{1.0, 2.0}, {3.0, 4.0}}, {{5.0, 6.0}}, {}};
  const auto draws = smp::draws_from_rows(rows);
  ASSERT_TRUE(draws.has_value());
  EXPECT_EQ(draws->size(), 3u);
  EXPECT_EQ((*draws)[0].width(), 2u);
  EXPECT_EQ((*draws)[1].size(), 1u);
  EXPECT_TRUE((*draws)[2].empty());
  EXPECT_EQ(smp::draws_to_rows(*draws), rows);
  // Rows of unequal length within one chain are refused.
  EXPECT_FALSE(smp::draws_from_rows({{{1.0, 2.0}, {3.0}}}).has_value());
}
