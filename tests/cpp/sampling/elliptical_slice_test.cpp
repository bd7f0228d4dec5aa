/*
 * Tests the elliptical slice update, which redraws the half-open block [start, end) of a latent
 * vector and leaves every other coordinate alone. The tests check its error messages, its end
 * states on a conjugate Gaussian example, the exact geometry and draw order of its candidates, and
 * what failures leave behind in the vector and the generator. Each test seeds a ChaCha8 generator
 * and then calls consumed_exactly, which replays a twin from the same seed to prove exactly what
 * ess::update drew. The expected order is one standard normal per block coordinate, then two
 * set-up uniforms, then one uniform for each rejected candidate.
 */
#include "core/sampling/elliptical_slice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"
#include "platform/random_test_support.hpp"

namespace ess = zorvik_core::elliptical_slice;
namespace rnd = zorvik_platform::random;
namespace rt = random_test;

namespace {

// kNaN and kInf build invalid entry states and the non-finite likelihood answers that the tests
// feed to the update.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Kind = ess::EllipticalSliceError::Kind;

// True when `rng` has consumed exactly `normals` standard normal variates and then `words` 64-bit outputs
// of a stream started from `seed`.
bool consumed_exactly(rnd::ChaCha8& rng, std::uint64_t seed, std::size_t normals, std::size_t words) {
  // The twin starts from the same seed and replays normals first, then raw words, so the next
  // outputs of the two generators match only if rng drew that sequence; one draw too many or too
  // few shifts the stream and the comparison fails.
  rnd::ChaCha8 twin(seed);
  // Normals are replayed through standard_normal rather than counted as words, so the twin
  // consumes whatever words each variate takes.
  for (std::size_t i = 0; i < normals; ++i) rnd::standard_normal(twin);
  for (std::size_t i = 0; i < words; ++i) twin.next_u64();
  // This comparison itself advances rng by one word, so it must be the last use of rng in a test.
  return rng.next_u64() == twin.next_u64();
}

}  // namespace

// The messages are compared as whole strings, so any change to their wording has to be made here
// as well.
TEST(EllipticalSliceError, Messages) {
  EXPECT_EQ(ess::EllipticalSliceError(Kind::InvalidState).message(),
            "ESS needs finite states, a nonempty valid block and finite current log likelihood");
  EXPECT_EQ(ess::EllipticalSliceError(Kind::NonFiniteLikelihood).message(),
            "ESS likelihood returned NaN or positive infinity");
  EXPECT_EQ(ess::EllipticalSliceError(Kind::BracketExhausted).message(),
            "ESS bracket exhausted; no sample was returned");
}

// Prior N(0, 1) per coordinate and likelihood N(y | f, sigma^2): the posterior of each coordinate is
// N(y / (1 + sigma^2), sigma^2 / (1 + sigma^2)). Many short independent chains give independent end states.
TEST(EllipticalSliceUpdate, ReachesTheGaussianPosterior) {
  // With sigma2 = 0.5 the posterior variance is 0.5 / 1.5 = 1/3, and the posterior means are 1.5 /
  // 1.5 = 1.0 and -0.7 / 1.5 ≈ -0.467.
  const double sigma2 = 0.5;
  const std::vector<double> y = {1.5, -0.7};
  // The likelihood reads only f[1] and f[2], which is the block [1, 3), so the fixed values 7.0
  // and -3.0 outside the block never enter it.
  const auto log_lik = [&](std::span<const double> f) {
    double s = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) s += -0.5 * (f[1 + i] - y[i]) * (f[1 + i] - y[i]) / sigma2;
    return s;
  };
  constexpr int kChains = 4000;
  constexpr int kSteps = 25;
  std::vector<std::vector<double>> ends(y.size());
  for (int c = 0; c < kChains; ++c) {
    // Each chain gets its own seed, 1000 + c, so the 4000 end states are independent draws.
    rnd::ChaCha8 rng(1000 + static_cast<std::uint64_t>(c));
    // Coordinates 0 and 3 lie outside the block and must never move.
    std::vector<double> latent = {7.0, 0.0, 0.0, -3.0};
    // The entry value must be the finite log likelihood of the current state; a non-finite value
    // is refused as InvalidState.
    double ll = log_lik(latent);
    for (int step = 0; step < kSteps; ++step) {
      const auto r = ess::update(std::span<double>(latent), 1, 3, log_lik, ll, rng);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Exact equality: the returned log likelihood must be the very value log_lik gives at the
      // state written back into latent.
      ASSERT_EQ(r->log_likelihood, log_lik(latent));
      // Feeding the returned value back keeps the next step's entry log likelihood consistent with
      // the state it starts from.
      ll = r->log_likelihood;
    }
    ASSERT_EQ(latent[0], 7.0);
    ASSERT_EQ(latent[3], -3.0);
    for (std::size_t i = 0; i < y.size(); ++i) ends[i].push_back(latent[1 + i]);
  }
  const double post_var = sigma2 / (1.0 + sigma2);
  const double n = kChains;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double post_mean = y[i] / (1.0 + sigma2);
    const auto m = rt::moments(ends[i]);
    // The tolerance is 4.5 standard errors of the mean: sqrt((1/3) / 4000) ≈ 0.0091, so about
    // 0.041.
    EXPECT_NEAR(m.mean, post_mean, 4.5 * std::sqrt(post_var / n)) << i;
    // For normal draws the sample variance has standard deviation of about var·sqrt(2/(n−1)), so
    // 4.5 · (1/3) · sqrt(2/3999) ≈ 0.034.
    EXPECT_NEAR(m.variance, post_var, 4.5 * post_var * std::sqrt(2.0 / (n - 1.0))) << i;
    const double sd = std::sqrt(post_var);
    // The chi-square test bins the end states on a grid spaced 0.25 sd apart over ±3 sd around the
    // posterior mean and compares the counts with the normal CDF.
    const auto chi = rt::chi_square(ends[i], rt::grid(post_mean - 3.0 * sd, post_mean + 3.0 * sd, 0.25 * sd),
                                    [&](double x) { return rt::normal_cdf((x - post_mean) / sd); });
    EXPECT_TRUE(chi.passes()) << i << ": chi-square " << chi.statistic << " on " << chi.df << " df";
  }
}

// Every candidate lies on the ellipse f0 cos t + nu sin t through the entry block and the prior draw, the
// first at t = 2 pi u2, and a rejected candidate draws one uniform before the next is proposed.
TEST(EllipticalSliceUpdate, CandidatesFollowTheEllipseAndDrawOrder) {
  const std::uint64_t seed = 77;
  rnd::ChaCha8 twin(seed);
  // The twin predicts the draws in the order the update makes them: two normals for the
  // two-coordinate block, then a word for the slice level, then a word for the angle.
  const double nu0 = rnd::standard_normal(twin);
  const double nu1 = rnd::standard_normal(twin);
  twin.next_u64();  // slice level
  // The top 53 bits scaled by 2^-53 give a uniform in [0, 1); the first candidate is compared
  // exactly below, so update must map the word to a uniform the same way.
  const double u2 = static_cast<double>(twin.next_u64() >> 11) * 0x1.0p-53;
  // The first angle is 2π times u2.
  const double theta = 6.283185307179586 * u2;

  std::vector<double> latent = {0.25, 1.0, -2.0};
  const std::vector<double> f0 = {1.0, -2.0};
  std::vector<std::vector<double>> seen;
  // Each candidate block is recorded. The first three calls return -inf, so they are rejected
  // whatever the slice level; the fourth returns the entry value 0.0 and is accepted.
  const auto log_lik = [&](std::span<const double> f) {
    seen.push_back({f[1], f[2]});
    return seen.size() < 4 ? -kInf : 0.0;  // accept the fourth candidate
  };
  rnd::ChaCha8 rng(seed);
  const auto r = ess::update(std::span<double>(latent), 1, 3, log_lik, 0.0, rng);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->candidates, 4u);
  EXPECT_EQ(r->log_likelihood, 0.0);
  ASSERT_EQ(seen.size(), 4u);
  // The equality is exact, so update must form f0·cos θ + ν·sin θ with these same operations.
  EXPECT_EQ(seen[0][0], f0[0] * std::cos(theta) + nu0 * std::sin(theta));
  EXPECT_EQ(seen[0][1], f0[1] * std::cos(theta) + nu1 * std::sin(theta));
  // Solve each candidate for (cos t, sin t) from its two coordinates; it must be a point of the unit circle.
  const double det = f0[0] * nu1 - f0[1] * nu0;
  for (const auto& p : seen) {
    const double c = (p[0] * nu1 - p[1] * nu0) / det;
    const double s = (f0[0] * p[1] - f0[1] * p[0]) / det;
    EXPECT_NEAR(c * c + s * s, 1.0, 1e-12);
  }
  // The accepted fourth candidate is written into the block, while latent[0] keeps its value.
  EXPECT_EQ(latent[1], seen.back()[0]);
  EXPECT_EQ(latent[2], seen.back()[1]);
  EXPECT_EQ(latent[0], 0.25);
  // The counts are 2 normals, then 2 set-up words and 3 more for the three rejections; the
  // accepted candidate draws nothing further.
  EXPECT_TRUE(consumed_exactly(rng, seed, 2, 2 + 3));
}

// Because the likelihood equals the entry value -12.5, the first candidate is accepted after a
// single likelihood call.
TEST(EllipticalSliceUpdate, ConstantLikelihoodAcceptsTheFirstCandidate) {
  const std::uint64_t seed = 5;
  rnd::ChaCha8 rng(seed);
  std::vector<double> latent = {0.5, -0.5, 2.0};
  int calls = 0;
  const auto r = ess::update(
      std::span<double>(latent), 0, 3,
      [&](std::span<const double>) {
        ++calls;
        return -12.5;
      },
      -12.5, rng);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->log_likelihood, -12.5);
  EXPECT_EQ(r->candidates, 1u);
  EXPECT_EQ(calls, 1);
  // The block [0, 3) takes 3 normals, followed by the 2 set-up uniforms.
  EXPECT_TRUE(consumed_exactly(rng, seed, 3, 2));
}

TEST(EllipticalSliceUpdate, InvalidStateDrawsAndChangesNothing) {
  const struct {
    const char* what;
    std::vector<double> latent;
    std::size_t start, end;
    double current;
  } cases[] = {
      {"empty block", {1.0, 2.0}, 1, 1, 0.0},
      {"reversed block", {1.0, 2.0}, 2, 1, 0.0},
      {"end beyond the vector", {1.0, 2.0}, 0, 3, 0.0},
      {"empty vector", {}, 0, 0, 0.0},
      {"NaN inside the block", {1.0, kNaN}, 0, 2, 0.0},
      {"NaN outside the block", {1.0, 2.0, kNaN}, 0, 2, 0.0},
      {"infinity outside the block", {-kInf, 2.0, 3.0}, 1, 3, 0.0},
      {"current +inf", {1.0, 2.0}, 0, 2, kInf},
      {"current -inf", {1.0, 2.0}, 0, 2, -kInf},
      {"current NaN", {1.0, 2.0}, 0, 2, kNaN},
  };
  // Every case is refused before any draw or likelihood call; the cases with NaN or infinity
  // outside the block show that the whole vector must be finite, not just the block.
  for (const auto& c : cases) {
    std::vector<double> latent = c.latent;
    rnd::ChaCha8 rng(9);
    int calls = 0;
    const auto r = ess::update(
        std::span<double>(latent), c.start, c.end,
        [&](std::span<const double>) {
          ++calls;
          return 0.0;
        },
        c.current, rng);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), Kind::InvalidState) << c.what;
    EXPECT_EQ(calls, 0) << c.what;
    // Zero normals and zero words means rng's next output is the seed's first word, so nothing was
    // drawn.
    EXPECT_TRUE(consumed_exactly(rng, 9, 0, 0)) << c.what;
    ASSERT_EQ(latent.size(), c.latent.size());
    for (std::size_t i = 0; i < latent.size(); ++i) {
      // NaN never compares equal to itself, so NaN entries are matched by isnan instead.
      EXPECT_TRUE(latent[i] == c.latent[i] || (std::isnan(latent[i]) && std::isnan(c.latent[i]))) << c.what;
    }
  }
}

// A NaN or +inf answer fails at once, restores the block and leaves consumed only what was drawn so far:
// the prior draw, the two set-up uniforms and one uniform per earlier rejection.
TEST(EllipticalSliceUpdate, NonFiniteLikelihoodRestoresTheBlock) {
  for (const double bad : {kNaN, kInf}) {
    for (const int rejections : {0, 3}) {
      const std::uint64_t seed = 31;
      rnd::ChaCha8 rng(seed);
      std::vector<double> latent = {0.5, -1.5, 4.0};
      int calls = 0;
      const auto r = ess::update(
          std::span<double>(latent), 0, 2,
          [&](std::span<const double>) { return calls++ < rejections ? -kInf : bad; }, -1.0, rng);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::NonFiniteLikelihood);
      EXPECT_EQ(calls, rejections + 1);
      // The block [0, 2) is restored to its entry values, and latent[2] = 4.0 lies outside the
      // block.
      EXPECT_EQ(latent, (std::vector<double>{0.5, -1.5, 4.0}));
      // The counts are 2 normals for the two-coordinate block, the 2 set-up words, and one word
      // per rejection; the failing call draws nothing.
      EXPECT_TRUE(consumed_exactly(rng, seed, 2, 2 + static_cast<std::size_t>(rejections))) << bad << rejections;
    }
  }
}

// A likelihood that always returns -inf never accepts, so the update stops after kMaxCandidates
// calls.
TEST(EllipticalSliceUpdate, BracketExhaustionAfterTheCandidateCapRestoresTheBlock) {
  const std::uint64_t seed = 12;
  rnd::ChaCha8 rng(seed);
  std::vector<double> latent = {3.0, 0.125, -0.75};
  std::uint64_t calls = 0;
  const auto r = ess::update(
      std::span<double>(latent), 1, 3,
      [&](std::span<const double>) {
        ++calls;
        return -kInf;
      },
      0.0, rng);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::BracketExhausted);
  EXPECT_EQ(calls, ess::kMaxCandidates);
  EXPECT_EQ(latent, (std::vector<double>{3.0, 0.125, -0.75}));
  // The count is 2 + kMaxCandidates words, so every rejected candidate, the last one included,
  // draws its uniform before the cap ends the loop.
  EXPECT_TRUE(consumed_exactly(rng, seed, 2, 2 + ess::kMaxCandidates));
}
