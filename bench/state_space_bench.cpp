// Square-root Kalman filter + smoother throughput on two models:
//   (a) a local level, series of 100,000 values;
//   (b) a 13-state local linear trend + dummy seasonal(12) model given as matrices, 10,000 values;
// each also at 10x the length to show the time is linear in the series length, plus the per-iteration
// state-path draw a Gibbs chain makes on (b).
//
//   bench_state_space_bench [runs] [series_a series_b]
// With two files (one value per line, "nan" for missing) the models run on those series and only the
// filter+smoother times of (a) and (b) are printed (bench/state_space_vs_statsmodels.py uses this).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/state_space/state_space.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

namespace ss = zorvik_core::state_space;
using zorvik_bench::best_ms;

ss::LinearGaussianStateSpace local_level() { return *ss::LinearGaussianStateSpace::local_level(0.1, 1.0, 0.0, 1e4); }

ss::LinearGaussianStateSpace trend_seasonal() {
  const std::size_t n = 13;
  std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0), z(n, 0.0), a0(n, 0.0);
  t[0] = 1.0;
  t[1] = 1.0;
  t[n + 1] = 1.0;
  for (std::size_t j = 2; j < n; ++j) t[2 * n + j] = -1.0;
  for (std::size_t i = 3; i < n; ++i) t[i * n + i - 1] = 1.0;
  z[0] = 1.0;
  z[2] = 1.0;
  q[0] = 0.05;
  q[n + 1] = 0.001;
  q[2 * n + 2] = 0.02;
  for (std::size_t i = 0; i < n; ++i) p0[i * n + i] = 1e4;
  return *ss::LinearGaussianStateSpace::create(n, t, z, q, a0, p0, 1.0);
}

std::vector<double> simulate(std::size_t length, bool seasonal, std::uint64_t seed) {
  zorvik_platform::random::ChaCha8 rng(seed);
  std::vector<double> y(length);
  double level = 10.0, trend = 0.01;
  for (std::size_t t = 0; t < length; ++t) {
    level += trend + 0.3 * zorvik_platform::random::standard_normal(rng);
    const double season = seasonal ? 2.0 * std::sin(6.283185307179586 * static_cast<double>(t % 12) / 12.0) : 0.0;
    y[t] = level + season + zorvik_platform::random::standard_normal(rng);
  }
  return y;
}

std::vector<double> read_series(const char* path) {
  std::ifstream in(path);
  std::vector<double> y;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    y.push_back(line == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::strtod(line.c_str(), nullptr));
  }
  return y;
}

double smooth_ms(const ss::LinearGaussianStateSpace& model, const std::vector<double>& y, int runs) {
  return best_ms(runs, [&] {
    auto r = model.smooth(y);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      std::exit(1);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto a = local_level();
  const auto b = trend_seasonal();
  if (argc > 3) {
    const auto ya = read_series(argv[2]);
    const auto yb = read_series(argv[3]);
    std::printf("local level n=%zu filter+smoother: %.3f ms\n", ya.size(), smooth_ms(a, ya, runs));
    std::printf("trend+seasonal(12) 13 states n=%zu filter+smoother: %.3f ms\n", yb.size(), smooth_ms(b, yb, runs));
    return 0;
  }
  for (const std::size_t length : {100'000u, 1'000'000u}) {
    const auto y = simulate(length, false, 1);
    const double ms = smooth_ms(a, y, length > 100'000 ? std::max(1, runs / 2) : runs);
    std::printf("local level n=%zu filter+smoother: %.3f ms (%.1f M steps/s)\n", length, ms,
                static_cast<double>(length) / ms / 1e3);
  }
  for (const std::size_t length : {10'000u, 100'000u}) {
    const auto y = simulate(length, true, 2);
    const double ms = smooth_ms(b, y, length > 10'000 ? std::max(1, runs / 2) : runs);
    std::printf("trend+seasonal(12) 13 states n=%zu filter+smoother: %.3f ms (%.2f M steps/s)\n", length, ms,
                static_cast<double>(length) / ms / 1e3);
  }
  {
    const auto y = simulate(10'000, true, 2);
    const double ms = best_ms(runs, [&] {
      auto r = b.filter(y);
      if (!r) std::exit(1);
    });
    std::printf("trend+seasonal(12) 13 states n=10000 filter only: %.3f ms\n", ms);
    ss::StatePathWorkspace work;
    zorvik_platform::random::ChaCha8 rng(3);
    const double draw = best_ms(runs, [&] {
      if (!b.sample_states_ffbs_into(y, rng, work)) std::exit(1);
    });
    std::printf("trend+seasonal(12) 13 states n=10000 state-path draw (workspace reused): %.3f ms\n", draw);
  }
  return 0;
}
