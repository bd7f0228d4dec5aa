// Time to compute the full diagnostics report (and render its table) for 4 chains x 1,000 draws x
// 1,000 parameters, as every summary() call does. Run by hand: build/cpp/bench_diagnostics_bench [reps]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/diagnostics/diagnostics.hpp"
#include "platform/parallel/thread_pool.hpp"

namespace dg = zorvik_core::diagnostics;
using zorvik_bench::best_seconds;

namespace {

// 4 chains x 1,000 draws x 1,000 parameters is 4 million values.
constexpr std::size_t kChains = 4;
constexpr std::size_t kDraws = 1000;
constexpr std::size_t kParams = 1000;

// Advances the state by a fixed increment and returns that state mixed by xor-shifts and
// multiplies. The state is passed by reference, so successive calls continue one stream.
std::uint64_t splitmix(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// AR(1) draws with autocorrelation from 0 to 0.95 across parameters, so that the ESS sequences stop
// after a few lags for some and run into the FFT path for others.
std::vector<std::vector<std::vector<double>>> make_draws() {
  // One stream runs through all chains in order, so every run produces the same draws.
  std::uint64_t state = 2024;
  // Indexed as draws[chain][draw][parameter].
  std::vector<std::vector<std::vector<double>>> draws(kChains, std::vector<std::vector<double>>(kDraws, std::vector<double>(kParams)));
  for (std::size_t c = 0; c < kChains; ++c) {
    // Each chain starts every parameter's process at 0.
    std::vector<double> y(kParams, 0.0);
    for (std::size_t t = 0; t < kDraws; ++t) {
      for (std::size_t j = 0; j < kParams; ++j) {
        // phi is 0.95 j / 1000. Parameter 0 gets pure noise, parameter 500 gets 0.475, and
        // parameter 999 gets about 0.949.
        const double phi = 0.95 * static_cast<double>(j) / static_cast<double>(kParams);
        // The top 53 bits times 2^-53 give a uniform value in [0, 1), so u - 0.5 is centred noise
        // in [-0.5, 0.5).
        const double u = static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53;
        y[j] = phi * y[j] + (u - 0.5);
        draws[c][t][j] = y[j];
      }
    }
  }
  return draws;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto draws = make_draws();
  std::vector<std::string> names;
  for (std::size_t j = 0; j < kParams; ++j) names.push_back("theta[" + std::to_string(j) + "]");
  const std::vector<double> rates(kChains, 0.8);

  namespace par = zorvik_platform::parallel;
  std::printf("diagnostics report, %zu chains x %zu draws x %zu parameters (best of %d)\n", kChains, kDraws, kParams,
              reps);
  double checksum = 0.0;
  // Runs once on a one-worker pool and once on all online processors; on a single-processor
  // machine both lines measure one worker.
  for (std::size_t workers : {std::size_t{1}, par::online_processors()}) {
    auto pool = par::ThreadPool::build(workers);
    if (!pool) {
      // If the pool cannot be built, the message is printed and the bench exits with status 1.
      std::printf("  cannot build a pool of %zu workers: %s\n", workers, pool.error().c_str());
      return 1;
    }
    const double seconds = best_seconds(reps, [&] {
      (*pool)->install([&] {
        const auto report = dg::compute_diagnostics(draws, names, rates, 0);
        // Adding the middle parameter's bulk ESS to the checksum keeps the report in use.
        checksum += report.params[kParams / 2].ess_bulk;
      });
    });
    // This timing recomputes the report before rendering it, so the cost of the table alone is the
    // difference between the two times.
    const double table_seconds = best_seconds(reps, [&] {
      (*pool)->install([&] {
        const auto report = dg::compute_diagnostics(draws, names, rates, 0);
        checksum += static_cast<double>(report.to_table().size());
      });
    });
    std::printf("  %3zu worker(s): compute_diagnostics %8.1f ms, with to_table %8.1f ms\n", workers, seconds * 1e3,
                table_seconds * 1e3);
  }
  std::printf("  (checksum %.6g)\n", checksum);
  return 0;
}
