// Local level family: wall time of a Gibbs fit and of a forecast, best of several runs.
// Run by hand: build/<dir>/bench_local_level_bench [runs] [series file]
// Fit: 1,000 simulated points (or the whitespace-separated values of the series file), 4 chains x 1,000 draws after 1,000 warm-up iterations. Forecast: 12 steps from
// every retained draw.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/families/local_level.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace bf = zorvik_core::bayesian_forecast;
namespace rnd = zorvik_platform::random;
using zorvik_bench::best_ms;
using zorvik_bench::must;

int main(int argc, char** argv) {
  // Run count from the first argument, at least 1; defaults to 5.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Takes the series from the file named by the second argument if one is given. Otherwise it
  // simulates a fixed-seed random walk of 1000 points, starting at level 10, with level steps of
  // variance 0.1 plus unit-variance observation noise.
  const std::vector<double> y = zorvik_bench::series_or(argc, argv, 2, [] {
    rnd::ChaCha8 gen(20240601);
    std::vector<double> simulated;
    double level = 10.0;
    for (std::size_t t = 0; t < 1000; ++t) {
      level += std::sqrt(0.1) * rnd::standard_normal(gen);
      simulated.push_back(level + rnd::standard_normal(gen));
    }
    return simulated;
  });
  const std::size_t n = y.size();

  bf::LocalLevelConfig config;
  config.process_variance_prior = {2.0, 0.1};
  config.observation_variance_prior = {2.0, 1.0};
  config.initial_mean = 0.0;
  config.initial_variance = 100.0;
  config.chains = 4;
  config.warmup = 1000;
  config.draws = 1000;
  config.thin = 1;
  config.seed = 42;

  double checksum = 0.0;
  bf::LocalLevelPosterior posterior;
  // posterior keeps the result of the last fit run, and the forecast timing uses it, so the fit
  // must come first.
  const double fit_ms = best_ms(runs, [&] {
    posterior = must(bf::fit_bayesian_local_level(y, config), "fit");
    // checksum is printed at the end, which gives the timed work an observable effect.
    checksum += posterior.chains[0].back().process_variance;
  });
  // Level draws per fit are chains × (warm-up + draws) × n, e.g. 4 × 2000 × 1000 = 8 million.
  // Dividing by the milliseconds and then by 1e3 gives millions per second.
  const double level_steps = static_cast<double>(config.chains) *
                             static_cast<double>(config.warmup + config.draws) * static_cast<double>(n);
  std::printf("local level fit   n=%zu, %llu chains x %llu draws (+%llu warm-up): %9.2f ms  (%.1f M level draws/s)\n",
              n, static_cast<unsigned long long>(config.chains), static_cast<unsigned long long>(config.draws),
              static_cast<unsigned long long>(config.warmup), fit_ms, level_steps / fit_ms / 1e3);

  const std::uint64_t horizon = 12;
  const double forecast_ms = best_ms(runs, [&] {
    // Forecasts 12 steps from every retained draw: 4 chains × 1000 draws with thin 1, which is the
    // count printed below.
    const auto f = must(posterior.forecast(horizon, 7), "forecast");
    checksum += f.observation_paths.values().back();
  });
  std::printf("local level forecast %llu steps x %llu draws:                       %9.3f ms\n",
              static_cast<unsigned long long>(horizon),
              static_cast<unsigned long long>(config.chains * config.draws), forecast_ms);
  std::printf("workers %zu, checksum %.6g\n", zorvik_platform::parallel::current_num_threads(), checksum);
  return 0;
}
