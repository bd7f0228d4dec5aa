// Structural model: wall time of the Gibbs fit of a local linear trend + trigonometric seasonal (period 12,
// 5 harmonics, so 12 states) on 500 points, 4 chains x 1,000 draws after 1,000 warm-up; the cost of one
// Gibbs iteration against one Kalman filter pass and one state-path draw; and the iteration cost at 500 and
// 5,000 points (it should grow linearly). Best of several runs.
// Run by hand: build/<dir>/bench_structural_bench [runs] [series file]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/state_space/state_space.hpp"
#include "core/structural/structural.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace st = zorvik_core::structural;
namespace ss = zorvik_core::state_space;
namespace rnd = zorvik_platform::random;
using zorvik_bench::best_ms;
using zorvik_bench::must;

namespace {

// Trend with slope plus a monthly cycle and noise.
std::vector<double> simulate(std::size_t n, std::uint64_t seed) {
  rnd::ChaCha8 gen(seed);
  std::vector<double> y(n);
  double level = 10.0;
  double slope = 0.05;
  for (std::size_t t = 0; t < n; ++t) {
    slope += 0.01 * rnd::standard_normal(gen);
    level += slope + std::sqrt(0.1) * rnd::standard_normal(gen);
    const double angle = 6.283185307179586 * static_cast<double>(t) / 12.0;
    y[t] = level + 2.0 * std::sin(angle) + 0.5 * std::cos(2.0 * angle) + rnd::standard_normal(gen);
  }
  return y;
}

st::StructuralConfig model() {
  st::StructuralConfig c;
  c.components.push_back(must(st::Component::trend("trend", st::VarianceParameter::inverse_gamma(2.0, 0.1),
                                                   st::VarianceParameter::inverse_gamma(2.0, 0.001), {0.0, 0.0},
                                                   {100.0, 0.0, 0.0, 1.0}, 1.0),
                              "trend"));
  c.components.push_back(must(st::Component::seasonal("season", 12.0, 5,
                                                      st::VarianceParameter::inverse_gamma(2.0, 0.001), 10.0),
                              "seasonal"));
  c.observation_variance = st::VarianceParameter::inverse_gamma(2.0, 1.0);
  return c;
}

st::StructuralFitOptions options(std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup) {
  st::StructuralFitOptions o;
  o.chains = chains;
  o.draws = draws;
  o.warmup = warmup;
  o.seed = 42;
  return o;
}

// Per-iteration cost of one chain, and the cost of one filter pass and one state-path draw, at length n.
struct Costs {
  double iteration_us;
  double filter_us;
  double ffbs_us;
};

Costs costs(const st::StructuralConfig& config, const std::vector<double>& y, int runs) {
  constexpr std::uint64_t iterations = 100;
  const double fit_ms = best_ms(runs, [&] { must(st::fit(y, std::nullopt, config, options(1, iterations, 0)), "fit"); });
  const ss::LinearGaussianStateSpace base = must(config.template_model(), "template");
  constexpr int passes = 50;
  const double filter_ms = best_ms(runs, [&] {
    for (int i = 0; i < passes; ++i) must(base.filter(y), "filter");
  });
  ss::StatePathWorkspace work;
  rnd::ChaCha8 gen(1);
  const double ffbs_ms = best_ms(runs, [&] {
    for (int i = 0; i < passes; ++i) must(base.sample_states_ffbs_into(y, gen, work), "ffbs");
  });
  return {fit_ms * 1e3 / iterations, filter_ms * 1e3 / passes, ffbs_ms * 1e3 / passes};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::vector<double> y = zorvik_bench::series_or(argc, argv, 2, [] { return simulate(500, 20240601); });
  const st::StructuralConfig config = model();
  const std::size_t n = y.size();
  const std::uint64_t d = config.dimension();

  double checksum = 0.0;
  const double fit_ms = best_ms(runs, [&] {
    const st::StructuralPosterior p = must(st::fit(y, std::nullopt, config, options(4, 1000, 1000)), "fit");
    checksum += p.chains[0].back().observation_variance;
  });
  std::printf("structural fit, n = %zu, D = %llu, 4 x 1000 draws + 1000 warm-up: %10.2f ms\n", n,
              static_cast<unsigned long long>(d), fit_ms);

  const Costs at_n = costs(config, y, runs);
  std::printf("one chain, n = %zu: %8.1f us per Gibbs iteration, %8.1f us per state-path draw, %8.1f us per "
              "Kalman filter pass\n",
              n, at_n.iteration_us, at_n.ffbs_us, at_n.filter_us);
  std::printf("  iteration / filter pass %.2f, state-path draw / iteration %.2f\n", at_n.iteration_us / at_n.filter_us,
              at_n.ffbs_us / at_n.iteration_us);

  const std::vector<double> long_y = simulate(10 * n, 7);
  const Costs at_10n = costs(config, long_y, runs);
  std::printf("one chain, n = %zu: %8.1f us per Gibbs iteration (x%.2f for 10x the length)\n", 10 * n,
              at_10n.iteration_us, at_10n.iteration_us / at_n.iteration_us);
  std::printf("checksum %.6g\n", checksum);
  return 0;
}
