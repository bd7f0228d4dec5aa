// Local linear trend and seasonal local level families: wall time of a Gibbs fit, the per-iteration split
// between the state-path draw and the rest of the sweep, and the cost per iteration at two series lengths.
// Run by hand: build/<dir>/bench_trend_seasonal_bench [runs] [series file]
// Fits: 500 simulated points (or the whitespace-separated values of the series file), 4 chains x 1,000
// draws after 1,000 warm-up iterations; the seasonal model has period 12.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/families/local_linear_trend.hpp"
#include "core/families/seasonal.hpp"
#include "core/forecast/conjugate.hpp"
#include "core/state_space/state_space.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace bt = zorvik_core::bayesian_trend;
namespace bs = zorvik_core::bayesian_seasonal;
namespace ss = zorvik_core::state_space;
namespace fc = zorvik_core::forecast_common;
namespace rnd = zorvik_platform::random;
using zorvik_bench::best_ms;
using zorvik_bench::must;

namespace {

constexpr std::uint64_t kPeriod = 12;

// A trend plus a period-12 cycle plus noise.
std::vector<double> simulate(std::size_t n, std::uint64_t seed) {
  rnd::ChaCha8 gen(seed);
  std::vector<double> y(n);
  double level = 10.0, slope = 0.05;
  for (std::size_t t = 0; t < n; ++t) {
    level += slope + std::sqrt(0.1) * rnd::standard_normal(gen);
    slope += std::sqrt(0.001) * rnd::standard_normal(gen);
    const double season = 2.0 * std::sin(6.283185307179586 * static_cast<double>(t % kPeriod) / kPeriod);
    y[t] = level + season + rnd::standard_normal(gen);
  }
  return y;
}

bt::LocalLinearTrendConfig trend_config(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws) {
  bt::LocalLinearTrendConfig c;
  c.initial_mean = {0.0, 0.0};
  c.initial_covariance = {100.0, 0.0, 0.0, 1.0};
  c.level_variance_prior = {2.0, 0.1};
  c.slope_variance_prior = {2.0, 0.01};
  c.observation_variance_prior = {2.0, 1.0};
  c.chains = chains;
  c.warmup = warmup;
  c.draws = draws;
  c.seed = 42;
  return c;
}

bs::SeasonalLocalLevelConfig seasonal_config(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws) {
  bs::SeasonalLocalLevelConfig c;
  c.period = kPeriod;
  c.initial_level = 0.0;
  c.initial_seasonal_effects.assign(kPeriod, 0.0);
  c.initial_level_variance = 100.0;
  c.initial_seasonal_variance = 10.0;
  c.level_variance_prior = {2.0, 0.1};
  c.seasonal_variance_prior = {2.0, 0.01};
  c.observation_variance_prior = {2.0, 1.0};
  c.chains = chains;
  c.warmup = warmup;
  c.draws = draws;
  c.seed = 42;
  return c;
}

// Microseconds per Gibbs iteration of one chain: a one-chain fit, and the same sweep replayed here with a
// clock around the state-path draw and around the rest (innovation and residual sums, three conjugate
// variance draws).
struct Split {
  double iteration_us;  // of the fit
  double path_us;       // of the replayed sweep
  double rest_us;
};

using Clock = std::chrono::steady_clock;
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Level, second-innovation (slope or seasonal) and observation variances, in the order a sweep draws them.
using Variances = std::array<double, 3>;

// The split of a one-chain fit that took fit_ms, and the best of `runs` replays of its sweep, each from a
// fresh make_sweep() on stream 1 starting at `start`: sweep.path(rng, v) draws the state path under v, and
// sweep.sums() gives that path's squared level innovations, second innovations and residuals. Both families
// draw the variances under the same priors.
template <class MakeSweep>
Split replayed_split(std::size_t n, double fit_ms, int runs, std::uint64_t iterations, Variances start,
                     MakeSweep make_sweep) {
  const double it = static_cast<double>(iterations);
  Split best{fit_ms * 1e3 / it, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  for (int r = 0; r < runs; ++r) {
    auto sweep = make_sweep();
    rnd::ChaCha8 rng(1);
    Variances v = start;
    double path = 0.0, rest = 0.0;
    for (std::uint64_t i = 0; i < iterations; ++i) {
      auto t0 = Clock::now();
      sweep.path(rng, v);
      path += us_since(t0);
      t0 = Clock::now();
      const Variances s = sweep.sums();
      v[0] = *fc::draw_conditional_variance(n, 0.5 * s[0], 2.0, 0.1, rng);
      v[1] = *fc::draw_conditional_variance(n, 0.5 * s[1], 2.0, 0.01, rng);
      v[2] = *fc::draw_conditional_variance(n, 0.5 * s[2], 2.0, 1.0, rng);
      rest += us_since(t0);
    }
    best.path_us = std::min(best.path_us, path / it);
    best.rest_us = std::min(best.rest_us, rest / it);
  }
  return best;
}

struct TrendSweep {
  const std::vector<double>& y;
  const bt::LocalLinearTrendConfig& config;
  bt::TrendStateWorkspace work;

  void path(rnd::ChaCha8& rng, const Variances& v) {
    must(bt::sample_trend_states_ffbs_into(y, rng, config.initial_mean, config.initial_covariance, v[0], v[1], v[2],
                                           work),
         "trend path");
  }

  Variances sums() const {
    const auto& x = work.states;
    double sl = 0.0, sq = 0.0, so = 0.0;
    for (std::size_t t = 1; t <= y.size(); ++t) {
      const double dl = x[t][0] - x[t - 1][0] - x[t - 1][1];
      const double ds = x[t][1] - x[t - 1][1];
      sl += dl * dl;
      sq += ds * ds;
      const double e = y[t - 1] - x[t][0];
      if (!std::isnan(e)) so += e * e;
    }
    return {sl, sq, so};
  }
};

struct SeasonalSweep {
  const std::vector<double>& y;
  ss::LinearGaussianStateSpace model;
  ss::StatePathWorkspace work;

  void path(rnd::ChaCha8& rng, const Variances& v) {
    model.process_covariance[0] = v[0];
    model.process_covariance[kPeriod + 1] = v[1];
    model.observation_variance = v[2];
    must(model.sample_states_ffbs_into(y, rng, work), "seasonal path");
  }

  Variances sums() const {
    const std::size_t p = kPeriod;
    const double* x = work.path.values.data();
    double sl = 0.0, sq = 0.0, so = 0.0;
    for (std::size_t t = 1; t <= y.size(); ++t) {
      const double* prev = x + (t - 1) * p;
      const double* cur = x + t * p;
      double carried = prev[1];
      for (std::size_t k = 2; k < p; ++k) carried += prev[k];
      sl += (cur[0] - prev[0]) * (cur[0] - prev[0]);
      sq += (cur[1] + carried) * (cur[1] + carried);
      const double e = y[t - 1] - cur[0] - cur[1];
      if (!std::isnan(e)) so += e * e;
    }
    return {sl, sq, so};
  }
};

Split trend_split(const std::vector<double>& y, int runs, std::uint64_t iterations) {
  const auto config = trend_config(1, iterations - 1, 1);
  const double fit_ms = best_ms(runs, [&] { must(bt::fit_bayesian_local_linear_trend(y, config), "trend fit"); });
  return replayed_split(y.size(), fit_ms, runs, iterations, {0.1, 0.001, 1.0},
                        [&] { return TrendSweep{y, config, bt::TrendStateWorkspace(y.size())}; });
}

Split seasonal_split(const std::vector<double>& y, int runs, std::uint64_t iterations) {
  const auto config = seasonal_config(1, iterations - 1, 1);
  const double fit_ms =
      best_ms(runs, [&] { must(bs::fit_bayesian_seasonal_local_level(y, config), "seasonal fit"); });
  return replayed_split(y.size(), fit_ms, runs, iterations, {0.1, 0.01, 1.0}, [&] {
    return SeasonalSweep{y,
                         must(ss::LinearGaussianStateSpace::seasonal_local_level(
                                  kPeriod, config.initial_seasonal_effects, 0.1, 0.01, 1.0, 0.0, 100.0, 10.0),
                              "seasonal model"),
                         {}};
  });
}

void print_split(const char* name, std::size_t n, const Split& s) {
  const double swept = s.path_us + s.rest_us;
  std::printf("  %-9s n=%-5zu fit %9.2f us/iteration; replayed sweep: state-path draw %9.2f us (%5.1f%%), "
              "rest %7.2f us\n",
              name, n, s.iteration_us, s.path_us, 100.0 * s.path_us / swept, s.rest_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<double> y = zorvik_bench::series_or(argc, argv, 2, [] { return simulate(500, 20240601); });
  const std::size_t n = y.size();
  double checksum = 0.0;

  const auto tc = trend_config(4, 1000, 1000);
  const double trend_ms = best_ms(runs, [&] {
    auto fit = bt::fit_bayesian_local_linear_trend(y, tc);
    must(fit, "trend fit");
    checksum += fit->chains[0].back().level_variance;
  });
  std::printf("trend fit    n=%zu, 4 chains x 1000 draws (+1000 warm-up): %9.2f ms\n", n, trend_ms);

  const auto sc = seasonal_config(4, 1000, 1000);
  const double seasonal_ms = best_ms(runs, [&] {
    auto fit = bs::fit_bayesian_seasonal_local_level(y, sc);
    must(fit, "seasonal fit");
    checksum += fit->chains[0].back().level_variance;
  });
  std::printf("seasonal fit n=%zu, period 12, 4 chains x 1000 draws (+1000 warm-up): %9.2f ms\n", n, seasonal_ms);

  // The trend's filter reuses each step's covariance results once the covariance recursion reaches its fixed
  // point (after one to a few hundred steps, depending on the variances), so its cost is a fixed prefix plus a
  // cheaper cost per step: linear, but not proportional, in n.
  std::printf("per-iteration cost of one chain at two series lengths (linear in n):\n");
  const auto y500 = simulate(500, 7);
  const auto y5000 = simulate(5000, 7);
  const Split t500 = trend_split(y500, runs, 1000);
  const Split t5000 = trend_split(y5000, runs, 100);
  const Split s500 = seasonal_split(y500, runs, 100);
  const Split s5000 = seasonal_split(y5000, runs, 10);
  print_split("trend", 500, t500);
  print_split("trend", 5000, t5000);
  print_split("seasonal", 500, s500);
  print_split("seasonal", 5000, s5000);
  std::printf("  ratio n=5000 / n=500 of the replayed sweep: trend %.2f, seasonal %.2f\n",
              (t5000.path_us + t5000.rest_us) / (t500.path_us + t500.rest_us),
              (s5000.path_us + s5000.rest_us) / (s500.path_us + s500.rest_us));
  std::printf("workers %zu, checksum %.6g\n", zorvik_platform::parallel::current_num_threads(), checksum);
  return 0;
}
