// Local level family: wall time of a Gibbs fit and of a forecast, best of several runs.
// Run by hand: build/<dir>/bench_local_level_bench [runs] [series file]
// Fit: 1,000 simulated points (or the whitespace-separated values of the series file), 4 chains x 1,000 draws after 1,000 warm-up iterations. Forecast: 12 steps from
// every retained draw.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/families/local_level.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace bf = zorvik_core::bayesian_forecast;
namespace rnd = zorvik_platform::random;

namespace {

template <class F>
double best_ms(int runs, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> y;
  if (argc > 2) {
    std::FILE* file = std::fopen(argv[2], "r");
    if (file == nullptr) {
      std::fprintf(stderr, "cannot open %s\n", argv[2]);
      return 1;
    }
    double value = 0.0;
    while (std::fscanf(file, "%lf", &value) == 1) y.push_back(value);
    std::fclose(file);
  } else {
    rnd::ChaCha8 gen(20240601);
    double level = 10.0;
    for (std::size_t t = 0; t < 1000; ++t) {
      level += std::sqrt(0.1) * rnd::standard_normal(gen);
      y.push_back(level + rnd::standard_normal(gen));
    }
  }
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
  const double fit_ms = best_ms(runs, [&] {
    auto fit = bf::fit_bayesian_local_level(y, config);
    if (!fit) {
      std::fprintf(stderr, "fit failed: %s\n", fit.error().to_string().c_str());
      std::exit(1);
    }
    posterior = std::move(*fit);
    checksum += posterior.chains[0].back().process_variance;
  });
  const double level_steps = static_cast<double>(config.chains) *
                             static_cast<double>(config.warmup + config.draws) * static_cast<double>(n);
  std::printf("local level fit   n=%zu, %llu chains x %llu draws (+%llu warm-up): %9.2f ms  (%.1f M level draws/s)\n",
              n, static_cast<unsigned long long>(config.chains), static_cast<unsigned long long>(config.draws),
              static_cast<unsigned long long>(config.warmup), fit_ms, level_steps / fit_ms / 1e3);

  const std::uint64_t horizon = 12;
  const double forecast_ms = best_ms(runs, [&] {
    auto f = posterior.forecast(horizon, 7);
    if (!f) {
      std::fprintf(stderr, "forecast failed: %s\n", f.error().to_string().c_str());
      std::exit(1);
    }
    checksum += f->observation_paths.values().back();
  });
  std::printf("local level forecast %llu steps x %llu draws:                       %9.3f ms\n",
              static_cast<unsigned long long>(horizon),
              static_cast<unsigned long long>(config.chains * config.draws), forecast_ms);
  std::printf("workers %zu, checksum %.6g\n", zorvik_platform::parallel::current_num_threads(), checksum);
  return 0;
}
