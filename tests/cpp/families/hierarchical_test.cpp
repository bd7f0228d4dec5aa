// Hierarchical mean family: settings and data checks, the posterior value limit at its edge, the normal
// conditional draw, the Gibbs streams and recovery of known means, reproducibility across pools, and the
// forecast with its summaries and roll-ups.
#include <gtest/gtest.h>

#include "forecast/family_support.hpp"
#include "forecast/pool_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/families/hierarchical.hpp"
#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace hi = zorvik_core::hierarchical;
namespace fc = zorvik_core::forecast_common;
namespace rnd = zorvik_platform::random;
namespace par = zorvik_platform::parallel;
using namespace family_test;

// Base settings shared by the tests: every variance prior has shape 2 and scale 1, with a wide
// normal prior on the population mean. Two chains of 10 warmup and 20 kept draws keep fits fast.
// Tests change only the fields they probe, and SingleProgramInASingleGroup relies on draws = 20
// for its report count.
hi::HierarchicalMeanConfig small_config() {
  hi::HierarchicalMeanConfig c;
  c.group_variance_prior = {2.0, 1.0};
  c.program_variance_prior = {2.0, 1.0};
  c.observation_variance_prior = {2.0, 1.0};
  c.population_mean_prior = 0.0;
  c.population_variance_prior = 100.0;
  c.chains = 2;
  c.warmup = 10;
  c.draws = 20;
  c.thin = 1;
  c.seed = 3;
  return c;
}

using Series = std::vector<std::vector<double>>;
using Groups = std::vector<std::uint64_t>;

// ---- settings and data ---------------------------------------------------------------------------------

TEST(HierarchicalFit, RefusesSettingsAndDataInOrder) {
  // Two programs, both in group 0, each with a finite value, so these data pass every observation
  // check and the settings cases fail on the setting alone.
  const Series ok = {{1.0, 2.0}, {3.0}};
  const Groups g0 = {0, 0};
  struct Case {
    const char* name;
    std::function<void(hi::HierarchicalMeanConfig&)> edit;
    Series series;
    Groups groups;
    std::string text;
  };
  // The order of checks is shown by cases that break two things at once. An infinite mean is
  // reported before the zero variance. The group prior is reported before the program prior. A
  // zero draw count is reported before the empty data. An empty program is reported before an
  // infinite value. In the size case, 1 chain × 6,250,001 draws × (3 + 1 + 4) gives 50,000,008
  // values. In the overflow case, 2^33 × 2^33 = 2^66 does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"population mean", [](auto& c) { c.population_mean_prior = kInf; c.population_variance_prior = 0.0; }, ok,
       g0, "invalid configuration: population mean prior must be finite"},
      {"population variance", [](auto& c) { c.population_variance_prior = kNaN; }, ok, g0,
       "invalid configuration: population variance prior must be finite and strictly positive"},
      {"group prior first",
       [](auto& c) { c.group_variance_prior.scale = 0.0; c.program_variance_prior.shape = 0.0; }, ok, g0,
       "invalid configuration: group-variance prior scale must be finite and strictly positive"},
      {"program prior", [](auto& c) { c.program_variance_prior.shape = -1.0; }, ok, g0,
       "invalid configuration: program-variance prior shape must be finite and strictly positive"},
      {"observation prior", [](auto& c) { c.observation_variance_prior.scale = kInf; }, ok, g0,
       "invalid configuration: observation-variance prior scale must be finite and strictly positive"},
      {"schedule before data", [](auto& c) { c.draws = 0; }, {}, {},
       "invalid configuration: number of posterior draws must be positive"},
      {"no program", [](auto&) {}, {}, {}, "invalid observations: at least one program is required"},
      {"index length", [](auto&) {}, ok, {0}, "invalid observations: series and group_index must have the same length"},
      {"empty program before an infinite one", [](auto&) {}, {{kInf}, {}}, g0,
       "invalid observations: every program series must contain at least one position"},
      {"infinite beside finite values", [](auto&) {}, {{1.0, kNaN}, {2.0, -kInf}}, g0,
       "invalid observations: observations may be finite or NaN, but not infinite"},
      {"all missing", [](auto&) {}, {{1.0}, {kNaN, kNaN}}, g0,
       "invalid observations: every program must contain at least one finite observation"},
      {"gap in groups", [](auto&) {}, ok, {0, 2},
       "invalid observations: group indices must be contiguous from zero with no empty groups"},
      {"huge group number", [](auto&) {}, ok, {kU64Max, 0},
       "invalid observations: group indices must be contiguous from zero with no empty groups"},
      {"size above 50 million", [](auto& c) { c.chains = 1; c.draws = 6'250'001; }, {{1.0}, {2.0}, {3.0}}, {0, 0, 0},
       "invalid configuration: hierarchical posterior would materialize 50000008 values, above the safety limit "
       "of 50 million" + kReduce},
      {"size overflow", [](auto& c) { c.chains = 1ULL << 33; c.draws = 1ULL << 33; }, ok, g0,
       "invalid configuration: hierarchical posterior size overflows and exceeds the safety limit of 50 million "
       "values" + kReduce},
  };
  // The lambda fits each case's series and groups under the configuration handed in, so the
  // refusal text comes straight from fit_hierarchical_mean.
  expect_refusals(cases, small_config(), [](const auto& k, const auto& config) {
    return hi::fit_hierarchical_mean(k.series, k.groups, config);
  });
}

// An empty result means the size fits. 1 × 6,250,000 × 8 and 2 × 3,125,000 × 8 both equal
// 50,000,000 exactly, so the limit itself is accepted.
TEST(HierarchicalFit, PosteriorLimitIsFiftyMillionValues) {
  // chains * draws * (P + G + 4), with P = 3 and G = 1: 8 values per draw.
  EXPECT_FALSE(hi::check_posterior_size(1, 6'250'000, 3, 1));
  EXPECT_FALSE(hi::check_posterior_size(2, 3'125'000, 3, 1));
  const auto over = hi::check_posterior_size(1, 6'250'001, 3, 1);
  ASSERT_TRUE(over);
  // A size that fits in 64 bits but passes the limit reports Exceeds with the requested and
  // allowed counts, unlike the Overflow kind below.
  EXPECT_EQ(over->kind, fc::AllocationLimitError::Kind::Exceeds);
  EXPECT_EQ(over->requested, 50'000'008u);
  EXPECT_EQ(over->limit, 50'000'000u);
  // One draw of P + 5 values: 50,000,000 exactly, then one more.
  EXPECT_FALSE(hi::check_posterior_size(1, 1, 49'999'995, 1));
  // Width 49,999,996 + 1 + 4 = 50,000,001, one value past the limit.
  EXPECT_TRUE(hi::check_posterior_size(1, 1, 49'999'996, 1));
  // kU64Max × 2 wraps, so the product cannot be counted and Overflow is reported instead of
  // Exceeds.
  const auto wrapped = hi::check_posterior_size(kU64Max, 2, 1, 1);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->kind, fc::AllocationLimitError::Kind::Overflow);
  EXPECT_TRUE(hi::check_posterior_size(1, 1, kU64Max, 1));  // the width itself overflows
}

// ---- the normal conditional ----------------------------------------------------------------------------

TEST(SampleNormalPrecision, DrawsOneVariateOrNoneOnFailure) {
  // Two generators with the same seed: replay recomputes the expected variate from the same
  // stream. With b = 3 and q = 4 the mean is b/q = 0.75 and the spread is sqrt(1/q) = 0.5. Exact
  // equality holds only if the sampler uses this formula and takes one standard normal.
  rnd::ChaCha8 rng(17), replay(17);
  const auto x = hi::sample_normal_precision(rng, 3.0, 4.0);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, 3.0 * 0.25 + std::sqrt(0.25) * rnd::standard_normal(replay));

  struct Case {
    double b, q;
    const char* text;
  };
  // Inputs that are bad on their face get the first message: non-positive, NaN or infinite
  // precision, or an infinite weighted sum. The second covers finite inputs whose moments
  // overflow.
  const char* inputs = "numerical failure: normal weighted sum and precision must be finite, with positive precision";
  const char* moments = "numerical failure: normal conditional moments are not finite";
  // q = 1e-320 is subnormal, so 1/q overflows to infinity. 1e300 / 1e-10 = 1e310 also overflows.
  // Both reach the moments check.
  for (const Case& k : {Case{1.0, 0.0, inputs}, Case{1.0, -2.0, inputs}, Case{1.0, kNaN, inputs},
                        Case{kInf, 1.0, inputs}, Case{1.0, kInf, inputs}, Case{1.0, 1e-320, moments},
                        Case{1e300, 1e-10, moments}}) {
    const auto r = hi::sample_normal_precision(rng, k.b, k.q);
    ASSERT_FALSE(r) << k.b << " " << k.q;
    EXPECT_EQ(r.error().to_string(), k.text);
  }
  EXPECT_EQ(rng.next_u64(), replay.next_u64());  // the failures consumed nothing
}

// ---- Gibbs fit -----------------------------------------------------------------------------------------

// The start values and sweeps replayed from the model's definition, the observation variance's scale taken
// directly over the observations rather than from sufficient statistics.
hi::HierarchicalMeanPosteriorDraw replay(const Series& y, const Groups& group, const hi::HierarchicalMeanConfig& c,
                                         std::uint64_t chain, std::uint64_t iterations) {
  // G is the largest group index plus one. Sums and counts skip NaN entries, so the model sees
  // only finite observations.
  const std::size_t P = y.size();
  std::size_t G = 0;
  for (auto g : group) G = std::max<std::size_t>(G, g + 1);
  std::vector<double> sums(P, 0.0), counts(P, 0.0);
  for (std::size_t i = 0; i < P; ++i) {
    for (double x : y[i]) {
      if (!std::isnan(x)) {
        sums[i] += x;
        counts[i] += 1.0;
      }
    }
  }
  // Separate start and sweep streams come from the seed, the fit tag and the chain number. The
  // start stream is read in a fixed order: group variance, program variance, observation variance,
  // each group mean, then each program mean. The fit must read the same order for the draws to
  // agree.
  ChainStreams streams(c.seed, rnd::kTagFitHier, chain);
  rnd::ChaCha8& start = streams.start;
  double tau2 = start_variance(start, c.group_variance_prior);
  double sig2 = start_variance(start, c.program_variance_prior);
  double v = start_variance(start, c.observation_variance_prior);
  std::vector<double> theta(G), m(P);
  for (std::size_t g = 0; g < G; ++g) {
    double s = 0.0, n = 0.0;
    for (std::size_t i = 0; i < P; ++i) {
      if (group[i] == g) {
        s += sums[i];
        n += counts[i];
      }
    }
    // Each group starts at the pooled mean of its programs' finite values, moved by up to ±2 group
    // standard deviations. n is never zero because the fit requires non-empty groups and a finite
    // value in every program.
    theta[g] = s / n + std::sqrt(tau2) * rnd::uniform_range(start, -2.0, 2.0);
  }
  for (std::size_t i = 0; i < P; ++i) {
    m[i] = sums[i] / counts[i] + std::sqrt(sig2) * rnd::uniform_range(start, -2.0, 2.0);
  }

  rnd::ChaCha8& rng = streams.sweep;
  // mu is drawn first in every sweep, so this zero is never used unless iterations is zero.
  double mu = 0.0;
  std::uint64_t total = 0;
  // The total finite count feeds the observation variance draw as an integer. In the sweep test it
  // is 2 + 2 + 1 + 3 = 8.
  for (double n : counts) total += static_cast<std::uint64_t>(n);
  // One sweep draws, in order, mu, each group mean, each program mean, then the observation,
  // program and group variances. Each draw uses the latest values, so reordering these blocks
  // changes every later number.
  for (std::uint64_t it = 0; it < iterations; ++it) {
    double tsum = 0.0;
    for (double t : theta) tsum += t;
    // The precision is G/tau2 plus the prior precision, and the weighted sum is the group-mean
    // total over tau2 plus the prior mean over its variance. The dereference assumes the draw
    // succeeds, which the positive variances guarantee here.
    mu = *hi::sample_normal_precision(rng, tsum / tau2 + c.population_mean_prior / c.population_variance_prior,
                                      static_cast<double>(G) / tau2 + 1.0 / c.population_variance_prior);
    for (std::size_t g = 0; g < G; ++g) {
      double s = 0.0, n = 0.0;
      for (std::size_t i = 0; i < P; ++i) {
        if (group[i] == g) {
          s += m[i];
          n += 1.0;
        }
      }
      // n counts the programs in the group, not observations, because group means sit over program
      // means.
      theta[g] = *hi::sample_normal_precision(rng, s / sig2 + mu / tau2, n / sig2 + 1.0 / tau2);
    }
    for (std::size_t i = 0; i < P; ++i) {
      // The program mean pools its group mean, weighted by 1/sig2, with its finite observations,
      // weighted by count/v.
      m[i] = *hi::sample_normal_precision(rng, theta[group[i]] / sig2 + sums[i] / v, counts[i] / v + 1.0 / sig2);
    }
    double r = 0.0;
    for (std::size_t i = 0; i < P; ++i) {
      for (double x : y[i]) {
        if (!std::isnan(x)) r += (x - m[i]) * (x - m[i]);
      }
    }
    // The scale is half the squared residuals of finite observations around their program means,
    // with the total finite count as the count.
    v = draw_variance(total, 0.5 * r, c.observation_variance_prior, rng);
    double sp = 0.0, sg = 0.0;
    for (std::size_t i = 0; i < P; ++i) sp += (m[i] - theta[group[i]]) * (m[i] - theta[group[i]]);
    // The program variance uses P residuals of program means around their group means. The group
    // variance below uses G residuals of group means around mu.
    sig2 = draw_variance(P, 0.5 * sp, c.program_variance_prior, rng);
    for (std::size_t g = 0; g < G; ++g) sg += (theta[g] - mu) * (theta[g] - mu);
    tau2 = draw_variance(G, 0.5 * sg, c.group_variance_prior, rng);
  }
  // The fields follow the draw's own order: group means, program means, population mean, then the
  // group, program and observation variances.
  return {theta, m, mu, tau2, sig2, v};
}

void expect_close(const hi::HierarchicalMeanPosteriorDraw& a, const hi::HierarchicalMeanPosteriorDraw& b) {
  // The relative tolerance, with a floor of 1 for values near zero, absorbs summation-order
  // differences between this direct replay and the fit's own arithmetic.
  const auto near = [](double x, double y) { return std::abs(x - y) <= 1e-9 * std::max(1.0, std::abs(y)); };
  EXPECT_TRUE(near(a.population_mean, b.population_mean)) << a.population_mean << " vs " << b.population_mean;
  EXPECT_TRUE(near(a.group_variance, b.group_variance)) << a.group_variance << " vs " << b.group_variance;
  EXPECT_TRUE(near(a.program_variance, b.program_variance)) << a.program_variance << " vs " << b.program_variance;
  EXPECT_TRUE(near(a.observation_variance, b.observation_variance))
      << a.observation_variance << " vs " << b.observation_variance;
  ASSERT_EQ(a.group_means.size(), b.group_means.size());
  ASSERT_EQ(a.program_means.size(), b.program_means.size());
  for (std::size_t g = 0; g < a.group_means.size(); ++g) EXPECT_TRUE(near(a.group_means[g], b.group_means[g]));
  for (std::size_t i = 0; i < a.program_means.size(); ++i) {
    EXPECT_TRUE(near(a.program_means[i], b.program_means[i]));
  }
}

TEST(HierarchicalFit, FollowsTheChainStreamsInSweepOrder) {
  // Group numbers out of program order, and a missing value.
  const Series y = {{1.0, 1.5, kNaN}, {4.0, 3.5}, {0.5}, {3.0, kNaN, 4.5, 4.0}};
  const Groups group = {1, 0, 1, 0};
  auto config = small_config();
  config.warmup = 1;
  config.draws = 1;
  config.thin = 2;  // three iterations, the last kept
  const auto fit = hi::fit_hierarchical_mean(y, group, config);
  ASSERT_TRUE(fit) << fit.error().to_string();
  // The group count is the largest index plus one. Here {1, 0, 1, 0} gives 2, even though the
  // first program is in group 1.
  EXPECT_EQ(fit->group_count, 2u);
  EXPECT_EQ(fit->group_index, group);
  // The NaN entries are left out: 3 − 1, 2, 1 and 4 − 1 finite values.
  EXPECT_EQ(fit->finite_counts, (std::vector<std::uint64_t>{2, 2, 1, 3}));
  for (std::uint64_t c = 0; c < 2; ++c) {
    ASSERT_EQ(fit->draws[c].size(), 1u);
    expect_close(fit->draws[c][0], replay(y, group, config, c, 3));
  }
}

// Twelve programs cycle through three groups. Each true mean is its group value plus noise with SD
// 0.5, and observations add unit-variance noise. The true observation variance is therefore 1. One
// value of program 4 is missing.
TEST(HierarchicalFit, RecoversProgramMeansAndReproducesAcrossPools) {
  const std::vector<double> group_truth = {-2.0, 0.5, 3.0};
  const std::size_t programs = 12, length = 25;
  Series y(programs);
  Groups group(programs);
  std::vector<double> truth(programs);
  rnd::ChaCha8 gen(99);
  for (std::size_t i = 0; i < programs; ++i) {
    group[i] = i % 3;
    truth[i] = group_truth[i % 3] + 0.5 * rnd::standard_normal(gen);
    for (std::size_t t = 0; t < length; ++t) {
      y[i].push_back(t == 7 && i == 4 ? kNaN : truth[i] + rnd::standard_normal(gen));
    }
  }
  auto config = small_config();
  config.chains = 3;
  config.warmup = 200;
  config.draws = 300;
  // Fitting on one worker and on three must give identical draws, so the chain results may not
  // depend on scheduling.
  const auto one = on_workers(1, [&] { return hi::fit_hierarchical_mean(y, group, config); });
  const auto three = on_workers(3, [&] { return hi::fit_hierarchical_mean(y, group, config); });
  ASSERT_TRUE(one && three) << (one ? "" : one.error().to_string());
  EXPECT_EQ(one->draws, three->draws);

  const auto report = one->diagnostics();
  // Report layout: four scalars (the population mean and three variances), then three group means,
  // then the programs. That puts observation_variance at index 3 and program i at 7 + i.
  ASSERT_EQ(report.params.size(), 4 + 3 + programs);
  EXPECT_EQ(report.params[3].name, "observation_variance");
  // Recovery allows four posterior standard deviations, to keep random failures rare.
  EXPECT_NEAR(report.params[3].mean, 1.0, 4.0 * report.params[3].std);
  for (std::size_t i = 0; i < programs; ++i) {
    const auto& p = report.params[7 + i];
    EXPECT_EQ(p.name, "program_mean[" + std::to_string(i) + "]");
    EXPECT_NEAR(p.mean, truth[i], 4.0 * p.std) << p.name;
  }

  // Forecast paths must also match bit for bit across pool sizes.
  const auto f1 = on_workers(1, [&] { return one->forecast(4, 5); });
  const auto f3 = on_workers(3, [&] { return one->forecast(4, 5); });
  ASSERT_TRUE(f1 && f3);
  EXPECT_TRUE(std::ranges::equal(f1->observation_paths.values(), f3->observation_paths.values()));
}

// With one program in one group, the group and program variances have no spread to learn from, yet
// the fit still succeeds and reports all six parameters.
TEST(HierarchicalFit, SingleProgramInASingleGroup) {
  const Series y = {{2.0, 2.5, 1.5}};
  const auto fit = hi::fit_hierarchical_mean(y, Groups{0}, small_config());
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_EQ(fit->group_count, 1u);
  EXPECT_EQ(fit->parameter_names(),
            (std::vector<std::string>{"population_mean", "group_variance", "program_variance",
                                      "observation_variance", "group_mean[0]", "program_mean[0]"}));
  const auto report = fit->diagnostics();
  EXPECT_EQ(report.params.size(), 6u);
  EXPECT_EQ(report.draws, 20u);
}

// ---- forecast ------------------------------------------------------------------------------------------

hi::HierarchicalMeanPosterior hand_posterior() {
  // Three programs, the first and last in group 1, with two chains of two draws. Group means,
  // population mean and the two upper variances are fixed placeholders. The forecast test checks
  // only the program means and the observation variance.
  hi::HierarchicalMeanPosterior p;
  p.group_index = {1, 0, 1};
  p.finite_counts = {1, 1, 1};
  p.group_count = 2;
  const auto draw = [](std::vector<double> m, double v) {
    return hi::HierarchicalMeanPosteriorDraw{{0.0, 0.0}, std::move(m), 0.0, 1.0, 1.0, v};
  };
  p.draws = {{draw({1.0, -2.0, 5.0}, 0.25), draw({0.0, 10.0, 3.0}, 4.0)},
             {draw({-1.0, 2.0, 7.0}, 1.0), draw({2.0, 2.0, 2.0}, 0.01)}};
  return p;
}

// State paths repeat each draw's program means unchanged. Observation value i*H + s is program i
// at step s. Each chain's generator comes from chain_stream_seed with the forecast tag. One normal
// is taken per draw, program and step, in that nested order.
TEST(HierarchicalForecast, HoldsProgramMeansAndAddsNoiseProgramMajor) {
  const auto posterior = hand_posterior();
  const std::uint64_t H = 2, seed = 8;
  const auto f = posterior.forecast(H, seed);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->horizon, H);
  EXPECT_EQ(f->group_count, 2u);
  EXPECT_EQ(f->draw_count(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagFrcsHie, c));
    for (std::size_t d = 0; d < 2; ++d) {
      const auto& draw = posterior.draws[c][d];
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f->state_paths.at(c, d, i), draw.program_means[i]);
        for (std::size_t s = 0; s < H; ++s) {
          const double z = rnd::standard_normal(rng);
          EXPECT_EQ(f->observation_paths.at(c, d, i * H + s), z * std::sqrt(draw.observation_variance) +
                                                                  draw.program_means[i]);
        }
      }
    }
  }

  // Quantiles run over the four draws. Program 0 has means {1, 0, −1, 2}, so min −1 and max 2.
  // Program 1 has {−2, 10, 2, 2}, so −2 and 10. Program 2 has {5, 3, 7, 2}, so 2 and 7.
  const std::vector<double> probs = {0.0, 0.5, 1.0};
  const auto sq = f->state_quantiles(probs);
  const auto oq = f->observation_quantiles(probs);
  const auto sm = f->state_means_by_program();
  const auto om = f->observation_means();
  ASSERT_TRUE(sq && oq && sm && om);
  EXPECT_EQ((*sq)[0].values, (std::vector<double>{-1.0, -2.0, 2.0}));
  EXPECT_EQ((*sq)[2].values, (std::vector<double>{2.0, 10.0, 7.0}));
  // Observation summaries are per program and step, giving 3 × H entries. The state mean of
  // program 1 is (−2 + 10 + 2 + 2) / 4 = 3.
  EXPECT_EQ((*oq)[1].values.size(), 3 * H);
  EXPECT_NEAR((*sm)[1], 3.0, 1e-12);
  EXPECT_EQ(om->size(), 3 * H);

  // Roll-ups: programs 0 and 2 form group 1, program 1 group 0.
  const auto groups = f->group_observation_paths();
  const auto totals = f->total_observation_paths();
  ASSERT_TRUE(groups && totals);
  // Group paths have group_count × H steps, group by group, and totals have H.
  EXPECT_EQ(groups->horizon(), 2 * H);
  EXPECT_EQ(totals->horizon(), H);
  // Each of the four paths is one chain-draw pair. Exact equality pins the summation: it starts at
  // 0.0 and adds programs in index order.
  for (std::size_t k = 0; k < 4; ++k) {
    const auto obs = f->observation_paths.path(k);
    for (std::size_t s = 0; s < H; ++s) {
      EXPECT_EQ(groups->path(k)[0 * H + s], 0.0 + obs[1 * H + s]);
      EXPECT_EQ(groups->path(k)[1 * H + s], (0.0 + obs[0 * H + s]) + obs[2 * H + s]);
      EXPECT_EQ(totals->path(k)[s], ((0.0 + obs[s]) + obs[H + s]) + obs[2 * H + s]);
    }
  }
}

// The zero-horizon case also clears the draws, so the horizon is checked first. The per-draw
// numeric cases use horizon 2, small enough to pass the size checks and reach each draw. In the
// size case, 25,000,008 is 4 draws × 3 programs × 2,083,334 steps.
TEST(HierarchicalForecast, RefusesBadRequestsAndDraws) {
  const auto base = hand_posterior();
  struct Case {
    const char* name;
    std::function<void(hi::HierarchicalMeanPosterior&)> edit;
    std::uint64_t horizon;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"zero horizon", [](auto& p) { p.draws.clear(); }, 0, "invalid configuration: forecast horizon must be positive"},
      {"no chain", [](auto& p) { p.draws.clear(); }, 1,
       "invalid configuration: every posterior chain must contain at least one draw"},
      {"empty chain", [](auto& p) { p.draws[1].clear(); }, 1,
       "invalid configuration: every posterior chain must contain at least one draw"},
      {"unequal chains", [](auto& p) { p.draws[1].pop_back(); }, 1,
       "invalid configuration: every posterior chain must contain the same number of draws"},
      {"size", [](auto&) {}, 2'083'334,
       "invalid configuration: hierarchical forecast would materialize 25000008 values, above the safety limit "
       "of 25 million" + kReduce},
      {"size overflow", [](auto&) {}, kU64Max / 4,
       "invalid configuration: hierarchical forecast size overflows and exceeds the safety limit of 25 million "
       "values" + kReduce},
      {"program dimension", [](auto& p) { p.draws[1][0].program_means.pop_back(); }, 2,
       "numerical failure: posterior program dimension is inconsistent"},
      {"observation variance", [](auto& p) { p.draws[0][1].observation_variance = 0.0; }, 2,
       "numerical failure: observation variance must be finite and strictly positive"},
      {"program mean", [](auto& p) { p.draws[0][0].program_means[2] = kNaN; }, 2,
       "numerical failure: posterior program mean is not finite"},
  };
  expect_refusals(cases, base, [](const auto& k, const auto& p) { return p.forecast(k.horizon, 1); });
}

TEST(HierarchicalForecast, RollupsRefuseNonFiniteTotalsAndMismatchedIndexes) {
  // A hand-built forecast with two programs in one group, horizon 1 and a single path. Its two
  // values are each 1e308, so their sum overflows to infinity and both roll-ups must refuse it.
  hi::HierarchicalMeanForecast f;
  f.group_index = {0, 0};
  f.group_count = 1;
  f.horizon = 1;
  f.observation_paths = fc::PathArray({1}, 2);
  f.observation_paths.values()[0] = 1e308;
  f.observation_paths.values()[1] = 1e308;
  for (const auto& r : {f.group_observation_paths(), f.total_observation_paths()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "numerical failure: a forecast rollup total is not finite");
  }
  // A record whose group numbers or widths do not match its paths is refused, never read out of bounds.
  f.observation_paths.values()[1] = 1.0;
  // Group 5 lies beyond the single group, and three program entries do not match the two values
  // per path.
  f.group_index = {0, 5};
  EXPECT_FALSE(f.group_observation_paths());
  f.group_index = {0, 0, 0};
  EXPECT_FALSE(f.total_observation_paths());
}

}  // namespace
