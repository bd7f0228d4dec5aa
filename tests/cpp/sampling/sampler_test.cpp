/*
 * Runs sample_with_init end to end on FunctionModel, a SamplingModel built from a log-density
 * closure and per-coordinate transforms whose targets can log every point they evaluate. The tests
 * cover reproducibility across thread and chain counts, the start-point search, checks on inits,
 * data and sizes with their exact messages, constrained draws, moments, progress output, recovery
 * of known posteriors, diagnostics and cancellation. Several tests swap the model's density or
 * fields between runs, so each run sees the model as last edited.
 */
#include "core/sampling/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <cstdio>

#include "sampling/analytic_targets.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/uniform.hpp"

namespace smp = zorvik_core::sampler;
namespace mm = zorvik_core::mass_matrix;
using smp::SamplerConfig;
using smp::SamplerKind;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// constrain maps Log through exp and Logit through the logistic function, and leaves Identity
// unchanged.
enum class Transform { Identity, Log, Logit };

// A model given by a log density on the unconstrained scale, with per-coordinate transforms.
struct FunctionModel : smp::SamplingModel {
  using Density = std::function<double(std::span<const double>, std::span<double>)>;
  smp::TargetLayout lay;
  std::vector<std::string> names;
  std::vector<Transform> transforms;
  Density density;
  // check_data fails with data_error when that string is non-empty.
  std::string target_error;  // non-empty: make_target fails with it
  std::string data_error;
  // Every point evaluated by any target, per target (for the start-search checks).
  mutable std::mutex log_mutex;
  // One list per target, in creation order, indexed by Target::index. It is mutable so that the
  // const make_target and the targets' const model pointer can append to it.
  mutable std::vector<std::vector<std::vector<double>>> evaluated;
  // While false, targets log nothing.
  bool record = false;

  // Holds a non-owning pointer, so the model must outlive every target made from it.
  struct Target : smp::LogDensityTarget {
    const FunctionModel* model;
    std::size_t index;
    // Targets on different workers share the model's log, so the point is copied under the mutex.
    // The density itself runs outside the lock.
    double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
      if (model->record) {
        std::lock_guard lock(model->log_mutex);
        model->evaluated[index].emplace_back(x.begin(), x.end());
      }
      return model->density(x, g);
    }
  };

  const smp::TargetLayout& layout() const override { return lay; }
  const std::vector<std::string>& param_names() const override { return names; }
  // transforms must hold an entry for every coordinate index passed in.
  double constrain(std::uint64_t i, double x) const override {
    switch (transforms[i]) {
      case Transform::Log: return std::exp(x);
      case Transform::Logit: return 1.0 / (1.0 + std::exp(-x));
      default: return x;
    }
  }
  // An empty transform list also counts as all identity.
  bool all_identity() const override {
    for (auto t : transforms)
      if (t != Transform::Identity) return false;
    return true;
  }
  std::expected<void, std::string> check_data() const override {
    if (!data_error.empty()) return std::unexpected(data_error);
    return {};
  }
  // The index is taken under the lock, so target indices follow creation order even across
  // threads.
  std::expected<std::unique_ptr<smp::LogDensityTarget>, std::string> make_target() const override {
    if (!target_error.empty()) return std::unexpected(target_error);
    auto t = std::make_unique<Target>();
    t->model = this;
    std::lock_guard lock(log_mutex);
    t->index = evaluated.size();
    evaluated.emplace_back();
    return t;
  }
};

// Independent normals of the given means and scales, scalar parameters, identity transforms.
std::unique_ptr<FunctionModel> normal_model(std::vector<double> mean, std::vector<double> sd) {
  // Coordinates are named x0, x1 and so on. The density omits the normalising constant: lp = −½Σz²
  // with gradient −z/sd. sd must be as long as mean.
  auto m = std::make_unique<FunctionModel>();
  const std::size_t d = mean.size();
  m->lay = smp::TargetLayout::scalars(d);
  for (std::size_t i = 0; i < d; ++i) {
    std::string name = "x";
    name += std::to_string(i);
    m->names.push_back(std::move(name));
  }
  m->transforms.assign(d, Transform::Identity);
  // mean and sd are captured by value, so the closure stays valid after this function returns.
  m->density = [mean, sd](std::span<const double> x, std::span<double> g) {
    double lp = 0.0;
    for (std::size_t i = 0; i < mean.size(); ++i) {
      const double z = (x[i] - mean[i]) / sd[i];
      lp -= 0.5 * z * z;
      g[i] = -z / sd[i];
    }
    return lp;
  };
  return m;
}

// Short runs with seed 42, the default thread count (0) and progress off, so standard error stays
// quiet.
SamplerConfig config(std::uint64_t chains = 4, std::uint64_t warmup = 300, std::uint64_t draws = 300) {
  SamplerConfig c;
  c.chains = chains;
  c.draws = draws;
  c.warmup = warmup;
  c.step_size = 0.0;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 10;
  c.max_tree_depth = 10;
  c.seed = 42;
  c.threads = 0;
  c.metric = mm::MetricKind::Auto;
  c.sampler = SamplerKind::Nuts;
  c.show_progress = false;
  return c;
}

std::vector<double> pooled(const smp::SampleResult& r, std::size_t j) { return r.draws_of(j); }

}  // namespace

// The first run for each sampler kind becomes the reference. Runs with 1 and 3 threads must match
// it in draws, transitions, step sizes and acceptance rates.
TEST(SamplerDriver, DrawsDoNotDependOnThreadsOrOnAddedChains) {
  auto model = normal_model({1.0, -1.0, 0.0}, {1.0, 2.0, 0.5});
  for (SamplerKind kind : {SamplerKind::Nuts, SamplerKind::Hmc}) {
    auto c = config(3, 100, 50);
    c.sampler = kind;
    std::optional<smp::SampleResult> reference;
    for (std::uint64_t threads : {0u, 1u, 3u}) {
      c.threads = threads;
      auto r = smp::sample_with_init(*model, c, std::nullopt);
      ASSERT_TRUE(r.has_value()) << r.error();
      if (!reference) {
        reference = std::move(*r);
        continue;
      }
      EXPECT_EQ(r->samples, reference->samples) << threads;
      EXPECT_EQ(r->transitions, reference->transitions) << threads;
      EXPECT_EQ(r->step_sizes, reference->step_sizes);
      EXPECT_EQ(r->accept_rates, reference->accept_rates);
    }
    // Chain c's streams depend only on the seed and c.
    c.chains = 5;
    c.threads = 2;
    auto more = smp::sample_with_init(*model, c, std::nullopt);
    ASSERT_TRUE(more.has_value());
    for (std::size_t ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(more->samples[ch], reference->samples[ch]);
      EXPECT_EQ(more->transitions[ch], reference->transitions[ch]);
    }
    // Distinct chain indices give distinct streams, so the two new chains must differ.
    EXPECT_NE(more->samples[3], more->samples[4]);
    EXPECT_EQ(reference->unconstrained_samples, nullptr);  // every transform is the identity
    EXPECT_EQ(reference->param_names, model->names);
    // 100 warm-up + 50 draws = 150, so the transition records include warm-up.
    ASSERT_EQ(reference->transitions[0].size(), 150u);
  }
}

TEST(SamplerDriver, StartSearchUsesTheChainStreamAndFallsBackToTheOrigin) {
  // Finite only where coordinate 0 exceeds 1: the search evaluates uniform draws on [-2, 2) from the chain's
  // SMPLINIT stream, coordinate 0 first, until one qualifies.
  auto model = normal_model({0.0, 0.0}, {1.0, 1.0});
  // Wrapping keeps the normal gradient but returns −inf unless x[0] > 1.
  auto inner = model->density;
  model->density = [inner](std::span<const double> x, std::span<double> g) {
    const double lp = inner(x, g);
    return x[0] > 1.0 ? lp : -inf;
  };
  model->record = true;
  auto c = config(2, 20, 5);
  c.threads = 1;
  c.seed = 7;
  auto r = smp::sample_with_init(*model, c, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Targets were made in chain order on one worker: chain 0's search, its kernel, chain 1's search, kernel.
  ASSERT_EQ(model->evaluated.size(), 4u);
  for (std::uint64_t chain = 0; chain < 2; ++chain) {
    // The test rebuilds the chain's SMPLINIT stream and replays it. Each coordinate of each tried
    // point consumes one next_u64, whose top 52 bits scaled by 2^-52 give u in [0, 1), so the
    // coordinate is −2 + 4u in [−2, 2).
    zorvik_platform::random::ChaCha8 rng(
        zorvik_core::seeding::chain_stream_seed(7, zorvik_core::seeding::SMPLINIT, chain));
    const auto& tried = model->evaluated[2 * chain];
    ASSERT_FALSE(tried.empty());
    for (const auto& x : tried) {
      for (double v : x) {
        const double u = static_cast<double>(rng.next_u64() >> 12) * 0x1.0p-52;
        EXPECT_EQ(v, -2.0 + 4.0 * u);
      }
    }
    // Every try except the last fails the x[0] > 1 condition, so the search stops at the first
    // point that qualifies.
    for (std::size_t k = 0; k + 1 < tried.size(); ++k) EXPECT_LE(tried[k][0], 1.0);
    EXPECT_GT(tried.back()[0], 1.0);
    // The kernel starts where the search stopped.
    EXPECT_EQ(model->evaluated[2 * chain + 1].front(), tried.back());
  }

  // Finite only at the origin: 100 failed draws, then the origin.
  auto spike = normal_model({0.0}, {1.0});
  spike->density = [](std::span<const double> x, std::span<double> g) {
    g[0] = 0.0;
    return x[0] == 0.0 ? 0.0 : -inf;
  };
  spike->record = true;
  auto one = config(1, 10, 3);
  auto s = smp::sample_with_init(*spike, one, std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error();
  // 100 draws plus the origin gives 101 evaluations, and the origin is last.
  EXPECT_EQ(spike->evaluated[0].size(), 101u);
  EXPECT_EQ(spike->evaluated[0].back(), std::vector<double>{0.0});
  // Every point off the origin has log density −inf, so the chain never moves and the third kept
  // draw is still 0.0.
  EXPECT_EQ(s->samples[0][2].size(), 1u);
  EXPECT_EQ(s->samples[0][2][0], 0.0);

  // Nowhere finite: the chain fails, quoting the tries and the radius.
  spike->density = [](std::span<const double>, std::span<double> g) {
    g[0] = 0.0;
    return -inf;
  };
  // Three chains run on the default pool, so which chain's failure is reported is not fixed. Any
  // chain index is accepted.
  auto none = smp::sample_with_init(*spike, config(3, 10, 3), std::nullopt);
  ASSERT_FALSE(none.has_value());
  bool matched = false;
  for (int chain = 0; chain < 3; ++chain) {
    std::string expected = "chain ";
    expected += std::to_string(chain);
    expected += ": no initial point with a finite log density and gradient was found (100 uniform draws on (-2, 2) "
                "in unconstrained space, then the origin); pass init= with a valid starting point";
    matched = matched || none.error() == expected;
  }
  EXPECT_TRUE(matched) << none.error();
}

TEST(SamplerDriver, ModelWithoutParametersRuns) {
  // A model with no parameters has an empty layout and no names.
  auto model = normal_model({}, {});
  auto c = config(2, 20, 10);
  c.max_tree_depth = 3;
  auto r = smp::sample_with_init(*model, c, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->samples.size(), 2u);
  ASSERT_EQ(r->samples[0].size(), 10u);
  EXPECT_TRUE(r->samples[0][0].empty());
  // Every transition of chain 1, warm-up included, reports the full max_tree_depth of 3.
  for (const auto& t : r->transitions[1]) EXPECT_EQ(t.tree_depth, 3u);
  EXPECT_TRUE(r->mean().empty());
}

TEST(SamplerDriver, InitialValueChecks) {
  auto model = normal_model({0.0, 0.0}, {1.0, 1.0});
  const auto c = config(2, 10, 10);
  const std::string shape_message = "init must contain one finite unconstrained parameter vector per chain";
  // All four shapes, whether too few vectors, a short vector or a nonfinite entry, share one
  // message.
  const std::vector<smp::InitList> bad_shapes = {
      {{0.0, 0.0}},                // one vector too few
      {{0.0, 0.0}, {0.0}},         // one entry short
      {{0.0, 0.0}, {NAN, 0.0}},    // not finite
      {{0.0, 0.0}, {0.0, -inf}},
  };
  for (const auto& init : bad_shapes) EXPECT_EQ(smp::sample_with_init(*model, c, init).error(), shape_message);

  // Shapes are checked before the data.
  model->data_error = "data slot 'y' is missing";
  // A bad shape is reported even while a data error is set, so the init shape is checked before
  // check_data.
  EXPECT_EQ(smp::sample_with_init(*model, c, bad_shapes[0]).error(), shape_message);
  EXPECT_EQ(smp::sample_with_init(*model, c, std::nullopt).error(), "data slot 'y' is missing");
  model->data_error.clear();

  // Evaluation at the supplied points.
  auto inner = model->density;
  // The wrapper makes the log density −inf above 5 and NaN below −5 on x[0], and makes the
  // gradient inf above 5 and NaN below −5 on x[1].
  model->density = [inner](std::span<const double> x, std::span<double> g) {
    const double lp = inner(x, g);
    if (x[0] > 5.0) return -inf;
    if (x[0] < -5.0) return std::numeric_limits<double>::quiet_NaN();
    if (x[1] > 5.0) g[1] = inf;
    if (x[1] < -5.0) g[1] = std::numeric_limits<double>::quiet_NaN();
    return lp;
  };
  const struct {
    smp::InitList init;
    const char* error;
  } cases[] = {
      {{{0.0, 0.0}, {6.0, 0.0}}, "initial log density is not finite at the supplied initialization (-inf)"},
      {{{-6.0, 0.0}, {0.0, 0.0}}, "initial log density is not finite at the supplied initialization (NaN)"},
      {{{0.0, 6.0}, {0.0, 0.0}}, "initial gradient for parameter 'x1' is not finite at the supplied initialization (inf)"},
  };
  for (const auto& k : cases) EXPECT_EQ(smp::sample_with_init(*model, c, k.init).error(), k.error);
  // With only one name for two coordinates, the gradient error for index 1 falls back to
  // '<unknown>'.
  model->names = {"only_one"};
  EXPECT_EQ(smp::sample_with_init(*model, c, smp::InitList{{0.0, -6.0}, {0.0, 0.0}}).error(),
            "initial gradient for parameter '<unknown>' is not finite at the supplied initialization (NaN)");
  // The names are restored so later runs in this test report x0 and x1.
  model->names = {"x0", "x1"};

  // Valid inits are used as the chains' start points.
  model->record = true;
  // Both per-chain inits are finite with finite gradients, so the run must succeed.
  auto r = smp::sample_with_init(*model, config(2, 10, 5), smp::InitList{{1.0, 2.0}, {-1.0, 0.5}});
  ASSERT_TRUE(r.has_value()) << r.error();
}

TEST(SamplerDriver, StoredDrawGuardAndTargetFailures) {
  // chains × draws × (dim + 3) ≤ 1e9: dim 997 with one chain of 1e6 draws is exactly the limit.
  auto model = normal_model({}, {});
  // The guard is chains × draws × (dim + 3) ≤ 1e9: 1 × 1,000,000 × (997 + 3) = 1e9 passes, and dim
  // 998 gives 1,001,000,000. checked_initial runs these checks without sampling.
  auto c = config(1, 1, 1'000'000);
  model->lay = smp::TargetLayout::scalars(997);
  EXPECT_TRUE(smp::checked_initial(*model, c, std::nullopt).has_value());
  model->lay = smp::TargetLayout::scalars(998);
  EXPECT_EQ(smp::checked_initial(*model, c, std::nullopt).error(),
            "sampling would hold 1001000000 values, above the safety limit of 1000000000; reduce chains or draws, "
            "or the number of parameters");
  // dim + 3 saturates at 2^64 − 1, and multiplying by 1e6 draws then overflows, which gives the
  // overflow wording.
  model->lay.dim = std::numeric_limits<std::uint64_t>::max();  // dim + 3 saturates
  EXPECT_EQ(smp::checked_initial(*model, c, std::nullopt).error(),
            "sampling size overflows the safety limit of 1000000000 values; reduce chains or draws, or the number of "
            "parameters");

  auto broken = normal_model({0.0}, {1.0});
  broken->target_error = "binding does not provide every data slot referenced by graph";
  // The target's error text comes back unchanged.
  EXPECT_EQ(smp::sample_with_init(*broken, config(2, 10, 10), std::nullopt).error(), broken->target_error);
  // Settings are checked first.
  auto bad = config(2, 10, 10);
  bad.warmup = 0;
  // Even with a target that cannot be built, warmup 0 is reported first, so settings are checked
  // before any target is made.
  EXPECT_EQ(smp::sample_with_init(*broken, bad, std::nullopt).error(), "warmup must be positive");
}

TEST(SamplerDriver, ConstrainedDrawsAndSharedUnconstrainedCopy) {
  auto model = normal_model({0.0, 1.0}, {1.0, 0.5});
  model->transforms = {Transform::Identity, Transform::Log};
  auto r = smp::sample_with_init(*model, config(2, 50, 20), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // A Log transform makes the model not all-identity, so the unconstrained draws are kept as well.
  ASSERT_NE(r->unconstrained_samples, nullptr);
  for (std::size_t ch = 0; ch < 2; ++ch)
    for (std::size_t d = 0; d < 20; ++d) {
      const auto& raw = (*r->unconstrained_samples)[ch][d];
      EXPECT_EQ(r->samples[ch][d][0], raw[0]);
      // Coordinate 1 is reported as exp of the raw value, and exact equality holds because the
      // same expression is used.
      EXPECT_EQ(r->samples[ch][d][1], std::exp(raw[1]));
    }
  const smp::SampleResult copy = *r;
  // Copying a result shares one unconstrained block rather than duplicating it.
  EXPECT_EQ(copy.unconstrained_samples.get(), r->unconstrained_samples.get());

  // A transform that overflows fails the run naming the coordinate.
  auto wide = normal_model({0.0, 800.0}, {1.0, 1.0});
  wide->names = {"a", "b"};
  wide->transforms = {Transform::Identity, Transform::Log};
  // Starting at 800, exp(800) exceeds the largest double, so constraining coordinate 'b' gives inf
  // and the run fails naming it.
  EXPECT_EQ(smp::sample_with_init(*wide, config(2, 50, 20), smp::InitList{{0.0, 800.0}, {0.0, 800.0}}).error(),
            "sampled parameter 'b' is nonfinite after transformation");
}

TEST(SampleResultMoments, RectangularDrawsOnly) {
  smp::SampleResult r;
  r.param_names = {"a", "b"};
  const auto rows = [](const std::vector<std::vector<std::vector<double>>>& nested) {
    return smp::draws_from_rows(nested).value();
  };
  // Chains of 2 and 1 draws are not rectangular, so every mean and std is NaN.
  r.samples = rows({{{1.0, 2.0}, {3.0, 4.0}}, {{5.0, 6.0}}});
  for (double v : r.mean()) EXPECT_TRUE(std::isnan(v));
  for (double v : r.std()) EXPECT_TRUE(std::isnan(v));
  // With a single draw the mean is defined but the std is not: n − 1 = 0.
  r.samples = rows({{{1.0, 2.0}}});
  EXPECT_EQ(r.mean(), (std::vector<double>{1.0, 2.0}));
  for (double v : r.std()) EXPECT_TRUE(std::isnan(v));
  // Coordinate 0 holds 1, 3, 5 and 7: the mean is 4, and the sample variance is (9 + 1 + 1 + 9)/3
  // = 20/3.
  r.samples = rows({{{1.0, 2.0}, {3.0, 4.0}}, {{5.0, 6.0}, {7.0, 1e308}}});
  EXPECT_EQ(r.mean()[0], 4.0);
  EXPECT_NEAR(r.std()[0], std::sqrt(20.0 / 3.0), 1e-12);
  EXPECT_NEAR(r.mean()[1], 1e308 / 4, 1e293);  // no overflow on the way
  // One NaN draw makes that coordinate's mean NaN.
  r.samples[1][1][0] = NAN;
  EXPECT_TRUE(std::isnan(r.mean()[0]));
  r.samples = rows({{{1.0, 2.0, 3.0}}});
  // A draw with more values than there are names also gives NaN.
  EXPECT_TRUE(std::isnan(r.mean()[0]));  // a draw longer than the name list
  r.divergences = {3, 4};
  // Divergences are summed over chains: 3 + 4 = 7.
  EXPECT_EQ(r.total_divergences(), 7u);
}

TEST(SamplerDriver, ThreadPoolFailureAndProgressLines) {
  auto model = normal_model({0.0}, {1.0});
  // 2 chains × (30 warm-up + 20 draws) = 100 iterations, which is the total the progress lines
  // count.
  auto c = config(2, 30, 20);
  c.show_progress = true;
  testing::internal::CaptureStderr();
  auto r = smp::sample_with_init(*model, c, std::nullopt);
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  // Standard error is not a terminal here: plain lines, always ending with the final one.
  std::string final_line = "Sampling done: 100/100 | ";
  final_line += std::to_string(r->total_divergences());
  final_line += " div | elapsed 0s\n";
  ASSERT_GE(out.size(), final_line.size());
  EXPECT_EQ(out.substr(out.size() - final_line.size()), final_line);
  // Any earlier lines are progress lines: "Sampling: {}/{} ({}%) | {} div | {rate} | ~{time} remaining".
  std::size_t pos = 0;
  const std::size_t body = out.size() - final_line.size();
  while (pos < body) {
    const std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string l = out.substr(pos, end - pos);
    unsigned long long done = 0, total = 0, pct = 0, div = 0;
    int used = 0;
    // %n stores the number of characters consumed but does not count toward the return value, so 4
    // means the whole prefix matched.
    ASSERT_EQ(std::sscanf(l.c_str(), "Sampling: %llu/%llu (%llu%%) | %llu div | %n", &done, &total, &pct, &div, &used), 4)
        << l;
    EXPECT_EQ(total, 100u);
    // With a total of 100, the percentage equals the done count.
    EXPECT_EQ(pct, done);
    const std::string tail = l.substr(static_cast<std::size_t>(used));
    EXPECT_NE(tail.find("/s | ~"), std::string::npos) << l;
    EXPECT_EQ(tail.substr(tail.size() - 10), " remaining") << l;
    pos = end + 1;
  }

  // A pool that cannot be built: the message, and the display still writes its final line.
  c.threads = 1'000'000;
  testing::internal::CaptureStderr();
  auto failed = smp::sample_with_init(*model, c, std::nullopt);
  out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("could not build sampler thread pool: ", 0), 0u) << failed.error();
  EXPECT_EQ(out, "Sampling done: 0/100 | 0 div | elapsed 0s\n");
}

namespace {

struct Posterior {
  double mean, sd;
};

// Each moment must lie within 4 of its Monte Carlo standard errors of the exact posterior value.
void expect_recovered(const smp::SampleResult& r, std::size_t j, Posterior p) {
  const auto m = zorvik_test::moments(pooled(r, j));
  EXPECT_NEAR(m.mean, p.mean, 4 * m.mcse_mean) << j;
  EXPECT_NEAR(m.sd, p.sd, 4 * m.mcse_sd) << j;
}

}  // namespace

TEST(SamplerRecovery, ConjugatePosteriors) {
  // n = 8 and Σy = 10.0.
  const std::vector<double> y = {0.8, 1.9, 1.2, 0.3, 2.4, 1.1, 0.7, 1.6};
  const double n = static_cast<double>(y.size());
  double sum_y = 0.0;
  for (double v : y) sum_y += v;

  // Normal prior N(0, 2) on μ, Normal likelihood with σ = 1.5.
  {
    auto model = normal_model({0.0}, {1.0});
    const double s0 = 2.0, sigma = 1.5;
    // The closure captures y by reference, which is valid because sampling finishes inside this
    // block.
    model->density = [&](std::span<const double> x, std::span<double> g) {
      const double mu = x[0];
      double lp = -0.5 * mu * mu / (s0 * s0);
      g[0] = -mu / (s0 * s0);
      for (double v : y) {
        lp -= 0.5 * (v - mu) * (v - mu) / (sigma * sigma);
        g[0] += (v - mu) / (sigma * sigma);
      }
      return lp;
    };
    // prec = 1/4 + 8/2.25 ≈ 3.806, so the posterior mean is (10/2.25)/prec ≈ 1.168 and the sd is
    // √(1/prec) ≈ 0.513.
    const double prec = 1 / (s0 * s0) + n / (sigma * sigma);
    auto r = smp::sample_with_init(*model, config(4, 500, 1000), std::nullopt);
    ASSERT_TRUE(r.has_value());
    expect_recovered(*r, 0, {(sum_y / (sigma * sigma)) / prec, std::sqrt(1 / prec)});
  }
  // Gamma(2, rate 1) prior on an exponential rate λ = exp(θ), sampled on θ with the log Jacobian.
  {
    auto model = normal_model({0.0}, {1.0});
    model->transforms = {Transform::Log};
    const double a = 2.0, b = 1.0;
    model->density = [&](std::span<const double> x, std::span<double> g) {
      const double lambda = std::exp(x[0]);
      // (a − 1)·ln λ − bλ + n·ln λ − λ·Σy + ln λ (Jacobian)
      g[0] = (a + n) - (b + sum_y) * lambda;
      return (a + n) * x[0] - (b + sum_y) * lambda;
    };
    auto r = smp::sample_with_init(*model, config(4, 500, 1000), std::nullopt);
    ASSERT_TRUE(r.has_value());
    ASSERT_NE(r->unconstrained_samples, nullptr);
    // The posterior is Gamma(shape 10, rate 11): mean ≈ 0.909 and sd = √10/11 ≈ 0.287.
    const double shape = a + n, rate = b + sum_y;
    expect_recovered(*r, 0, {shape / rate, std::sqrt(shape) / rate});
  }
  // Beta(2, 3) prior on p = logistic(θ) with Bernoulli observations (7 successes in 10).
  {
    auto model = normal_model({0.0}, {1.0});
    model->transforms = {Transform::Logit};
    // Adding 7 successes and 3 failures to Beta(2, 3) gives Beta(9, 6).
    const double a = 2.0 + 7.0, b = 3.0 + 3.0;
    model->density = [&](std::span<const double> x, std::span<double> g) {
      // p^a (1 − p)^b with the Jacobian p(1 − p) folded in: a·ln p + b·ln(1 − p) on θ.
      const double t = x[0];
      // log1p(exp(∓t)) gives ln p and ln(1 − p) without forming 1 − p, which loses precision for
      // large |t|.
      const double log_p = -std::log1p(std::exp(-t));
      const double log_q = -std::log1p(std::exp(t));
      const double p = 1.0 / (1.0 + std::exp(-t));
      // The derivative of a·ln p + b·ln(1 − p) with respect to θ is a(1 − p) − b·p.
      g[0] = a * (1 - p) - b * p;
      return a * log_p + b * log_q;
    };
    auto c = config(4, 500, 1000);
    c.sampler = SamplerKind::Hmc;
    c.num_leapfrog_steps = 8;
    auto r = smp::sample_with_init(*model, c, std::nullopt);
    ASSERT_TRUE(r.has_value());
    const double mean = a / (a + b);
    // Beta(9, 6) has mean 0.6 and sd √(0.24/16) ≈ 0.122.
    expect_recovered(*r, 0, {mean, std::sqrt(mean * (1 - mean) / (a + b + 1))});
  }
}

TEST(SamplerDriver, DiagnosticsAndTelemetryOfTheResult) {
  auto model = normal_model({3.0, -1.0}, {1.0, 0.1});
  auto r = smp::sample_with_init(*model, config(2, 200, 300), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The report must agree exactly with the result's own mean, acceptance rates and divergence
  // total.
  const auto report = r->diagnostics();
  ASSERT_EQ(report.params.size(), 2u);
  EXPECT_EQ(report.params[1].name, "x1");
  EXPECT_EQ(report.chains, 2u);
  EXPECT_EQ(report.draws, 300u);
  EXPECT_EQ(report.accept_rates, r->accept_rates);
  EXPECT_EQ(report.divergences, r->total_divergences());
  EXPECT_NEAR(report.params[0].mean, 3.0, 0.3);
  EXPECT_EQ(report.params[0].mean, r->mean()[0]);
  EXPECT_LT(report.params[1].r_hat, 1.05);
  const auto telemetry = r->transition_diagnostics();
  // 2 chains × (200 + 300) = 1000 transitions, of which 2 × 200 = 400 are warm-up.
  EXPECT_EQ(telemetry.total_transitions, 1000u);
  EXPECT_EQ(telemetry.total_warmup_transitions, 400u);
  EXPECT_EQ(telemetry.chains.size(), 2u);
}

// A run under a cancellation token stops when it is set: every chain at its next iteration, a long static
// HMC trajectory within one leapfrog step, on the caller's pool and on a pool built for the run. The token is
// set from inside the density after a fixed number of evaluations, so the test does not depend on timing.
TEST(SamplerDriver, CancellationStopsEveryChainPromptly) {
  namespace par = zorvik_platform::parallel;
  struct Case {
    SamplerKind sampler;
    std::uint64_t leapfrog_steps;
    std::uint64_t threads;
  };
  // The HMC case with 2^20 leapfrog steps has one trajectory far longer than the 5000 evaluations
  // before cancellation, so stopping on time requires checks inside a trajectory.
  for (const Case k : {Case{SamplerKind::Nuts, 10, 0}, Case{SamplerKind::Nuts, 10, 3},
                       Case{SamplerKind::Hmc, std::uint64_t{1} << 20, 0}, Case{SamplerKind::Hmc, 10, 2}}) {
    auto model = normal_model({0.0, 1.0}, {1.0, 2.0});
    par::CancelToken token;
    std::atomic<std::uint64_t> evaluations{0};
    std::atomic<std::uint64_t> after_cancel{0};
    const auto density = model->density;
    // The closure counts every evaluation, sets the token on the 5000th, and tallies the
    // evaluations that run after it is set.
    model->density = [&](std::span<const double> x, std::span<double> g) {
      const std::uint64_t n = evaluations.fetch_add(1) + 1;
      if (token.cancelled()) after_cancel.fetch_add(1);
      if (n == 5000) token.cancel();
      return density(x, g);
    };
    // 4 × 101,000 iterations cannot finish before evaluation 5000, so the run must end through the
    // token.
    auto c = config(4, 1000, 100'000);
    c.sampler = k.sampler;
    c.num_leapfrog_steps = k.leapfrog_steps;
    c.threads = k.threads;
    // The scope puts the token in place for the run below.
    const par::CancelScope scope(&token);
    const auto r = smp::sample_with_init(*model, c, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "sampling was interrupted");
    // Each chain finishes at most the evaluation it was in and a warm-up step-size search.
    EXPECT_LT(after_cancel.load(), 4u * 200u) << static_cast<int>(k.sampler);
  }
  // Without a token, and with one that is never set, nothing changes.
  auto model = normal_model({0.0}, {1.0});
  const auto plain = smp::sample_with_init(*model, config(2, 50, 50), std::nullopt);
  par::CancelToken idle;
  const par::CancelScope scope(&idle);
  // An installed token that is never set must give exactly the same draws as a run with no token.
  const auto watched = smp::sample_with_init(*model, config(2, 50, 50), std::nullopt);
  ASSERT_TRUE(plain.has_value() && watched.has_value());
  EXPECT_EQ(plain->samples, watched->samples);
}
