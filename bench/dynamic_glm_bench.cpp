// Dynamic GLM: block elliptical slice fits of simulated Poisson panels (groups x steps), and the cost of one
// group-time cell of the likelihood.
// Run by hand: build/<dir>/bench_dynamic_glm_bench [draws] [warmup]
// Panels of 10, 20 and 40 groups by 100 steps, 4 chains x 1,000 draws after 1,000 warm-up iterations by
// default. Prints per panel: wall time, likelihood evaluations per second (one evaluation = one proposal over
// a block's groups), min bulk ESS and min bulk ESS per second over the reported
// parameters, and the process's peak resident memory; then ns per cell of the Poisson likelihood alone and
// with the predictor rebuilt.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/dynamic_glm_panels.hpp"
#include "core/dynamic_glm/dynamic_glm.hpp"
#include "core/graph/count_sampling.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace dg = zorvik_core::dynamic_glm;
namespace rnd = zorvik_platform::random;

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Counts drawn from the model itself: one Poisson count per cell of a panel from the prior.
dg::Panel simulate_panel(const dg::DynamicGlmConfig& c, std::size_t groups, std::size_t steps) {
  rnd::ChaCha8 rng(1000 + groups);
  return zorvik_bench::panel_from_prior(c, groups, steps, rng, [](rnd::ChaCha8& r, double eta) {
    return *zorvik_core::count_sampling::poisson(r, std::exp(std::min(eta, 8.0)));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t draws = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::uint64_t warmup = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const dg::DynamicGlmConfig config = zorvik_bench::dynamic_glm_config(dg::Family::Poisson, 4, draws, warmup, 1.0);
  std::printf("Poisson panels, %llu chains x %llu draws after %llu warm-up\n",
              static_cast<unsigned long long>(config.chains), static_cast<unsigned long long>(draws),
              static_cast<unsigned long long>(warmup));
  std::printf("%8s %9s %12s %14s %12s %12s %10s\n", "groups", "steps", "time (s)", "evals/s", "min ESS",
              "min ESS/s", "peak MiB  slowest parameter");
  double checksum = 0.0;
  for (const std::size_t groups : {10, 20, 40}) {
    const std::size_t steps = 100;
    const dg::Panel y = simulate_panel(config, groups, steps);
    dg::DynamicGlmPosterior posterior;
    const double secs = zorvik_bench::best_seconds(
        1, [&] { posterior = zorvik_bench::must(dg::fit_dynamic_glm(y, nullptr, nullptr, config), "fit"); });
    std::uint64_t evaluations = 0;
    for (const std::uint64_t e : posterior.likelihood_evaluations) evaluations += e;
    const auto report = posterior.diagnostics();
    double min_ess = std::numeric_limits<double>::infinity();
    std::string slowest;
    for (const auto& p : report.params) {
      if (p.ess_bulk < min_ess) {
        min_ess = p.ess_bulk;
        slowest = p.name;
      }
    }
    checksum += posterior.chains[0].back().states[0][0][steps - 1];
    std::printf("%8zu %9zu %12.3f %14.0f %12.1f %12.1f %10.1f  %s\n", groups, steps, secs,
                static_cast<double>(evaluations) / secs, min_ess, min_ess / secs, peak_rss_mib(), slowest.c_str());
  }

  // The likelihood of one cell: every group of a 40 x 100 panel, repeated.
  {
    const std::size_t groups = 40, steps = 100;
    const dg::Panel y = simulate_panel(config, groups, steps);
    const auto layout = dg::Layout::checked(groups, steps, 1, 1);
    const dg::PanelLikelihood view(y, config, *layout, nullptr, nullptr);
    rnd::ChaCha8 rng(7);
    std::vector<double> z(layout->dimension());
    for (double& v : z) v = 0.1 * rnd::standard_normal(rng);
    auto cache = dg::PanelCache::create(view, z);
    const int reps = 2000;
    double sink = 0.0;
    const double likelihood_secs = zorvik_bench::best_seconds(1, [&] {
      for (int r = 0; r < reps; ++r) {
        for (std::size_t g = 0; g < groups; ++g) {
          sink += view.group_log_likelihood(g, cache.predictor_row(*layout, 0, g), {});
        }
      }
    });
    const double with_predictor_secs = zorvik_bench::best_seconds(1, [&] {
      for (int r = 0; r < reps; ++r) {
        for (std::size_t g = 0; g < groups; ++g) {
          const auto row = cache.proposal_row(*layout, g);
          view.fill_predictor(z, 0, g, cache.coefficient_scratch, row);
          sink += view.group_log_likelihood(g, row, {});
        }
      }
    });
    const double cells = static_cast<double>(reps) * static_cast<double>(groups * steps);
    std::printf("likelihood: %.2f ns per group-time cell; with the predictor rebuilt: %.2f ns\n",
                likelihood_secs / cells * 1e9, with_predictor_secs / cells * 1e9);
    checksum += sink * 1e-300;
  }
  std::printf("checksum %.6g\n", checksum);
  return 0;
}
