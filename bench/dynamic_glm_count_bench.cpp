// Dynamic GLM count families: the cost of a negative binomial fit against a Poisson fit of the same panel.
// Run by hand: build/<dir>/bench_dynamic_glm_count_bench [runs] [draws] [warmup] [initial mean]
// One simulated panel of 10 groups by 100 times, one chain on a pool of one worker, 500 draws after 500
// warm-up iterations by default. The initial mean sets the level of the counts: 1.5 (the default) gives a
// mean count near 26 (a fifth of the counts below 5, under half from 16 up), 0 a mean near 6 (a sixth of
// the counts zero, three in five below 5). Prints per family the best-of-runs time per iteration and per
// likelihood evaluation (one evaluation = one proposal over a block's groups) and the negative binomial to
// Poisson ratio of both; then ns per group-time cell of each family's likelihood alone, at the predictor of
// the last negative binomial draw. The aim is a negative binomial iteration at most twice a Poisson one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/dynamic_glm_panels.hpp"
#include "core/dynamic_glm/dynamic_glm.hpp"
#include "core/graph/count_sampling.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace dg = zorvik_core::dynamic_glm;
namespace rnd = zorvik_platform::random;
using zorvik_bench::best_seconds;
using zorvik_bench::must;

namespace {

constexpr std::size_t kGroups = 10;
constexpr std::size_t kTimes = 100;

// Counts drawn from the model: one negative binomial count per cell of a panel from the prior, as a Poisson
// count at a gamma-mixed rate, so the panel is overdispersed as the family assumes.
dg::Panel simulate_panel(const dg::DynamicGlmConfig& c) {
  rnd::ChaCha8 rng(2025);
  return zorvik_bench::panel_from_prior(c, kGroups, kTimes, rng, [&c](rnd::ChaCha8& r, double eta) {
    const double mean = std::exp(std::min(eta, 7.0));
    // Gamma(size 5, scale mean / 5) as the sum of five unit exponentials.
    double gamma = 0.0;
    for (int j = 0; j < 5; ++j) gamma += rnd::standard_exponential(r);
    return *zorvik_core::count_sampling::poisson(r, gamma * mean / c.dispersion);
  });
}

struct FitCost {
  double seconds_per_iteration;
  double seconds_per_evaluation;
  dg::DynamicGlmDraw last;  // the last draw of the last run
};

FitCost fit_cost(int runs, const dg::Panel& y, const dg::DynamicGlmConfig& c) {
  std::uint64_t evaluations = 0;
  dg::DynamicGlmDraw last;
  const double secs = best_seconds(runs, [&] {
    const auto posterior = must(dg::fit_dynamic_glm(y, nullptr, nullptr, c), "fit");
    evaluations = posterior.likelihood_evaluations[0];
    last = posterior.chains[0].back();
  });
  const double iterations = static_cast<double>(c.warmup + c.draws * c.thin);
  return {secs / iterations, secs / static_cast<double>(evaluations), std::move(last)};
}

// ns per cell of one family's likelihood over every group of the panel, at the predictor of a posterior
// draw.
double cell_ns(const dg::Panel& y, const dg::DynamicGlmConfig& c, const dg::DynamicGlmDraw& draw, double& checksum) {
  const auto layout = dg::Layout::checked(kGroups, kTimes, 1, 1);
  const dg::PanelLikelihood view(y, c, *layout, nullptr, nullptr);
  std::vector<std::vector<double>> eta(kGroups, std::vector<double>(kTimes));
  for (std::size_t g = 0; g < kGroups; ++g) {
    for (std::size_t t = 0; t < kTimes; ++t) eta[g][t] = draw.coefficients[0][g][0] + draw.states[0][g][t];
  }
  const int reps = 4000;
  double sink = 0.0;
  const double secs = best_seconds(3, [&] {
    for (int r = 0; r < reps; ++r) {
      for (std::size_t g = 0; g < kGroups; ++g) sink += view.group_log_likelihood(g, eta[g], {});
    }
  });
  checksum += sink * 1e-300;
  return secs / (static_cast<double>(reps) * static_cast<double>(kGroups * kTimes)) * 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::uint64_t draws = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  const std::uint64_t warmup = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  const double initial_mean = argc > 4 ? std::strtod(argv[4], nullptr) : 1.5;
  const dg::DynamicGlmConfig poisson =
      zorvik_bench::dynamic_glm_config(dg::Family::Poisson, 1, draws, warmup, initial_mean);
  const dg::DynamicGlmConfig negative_binomial =
      zorvik_bench::dynamic_glm_config(dg::Family::NegativeBinomial, 1, draws, warmup, initial_mean);
  const dg::Panel y = simulate_panel(negative_binomial);

  auto pool = zorvik_platform::parallel::ThreadPool::build(1);
  if (!pool) {
    std::fprintf(stderr, "pool failed: %s\n", pool.error().c_str());
    return 1;
  }
  // Both fits on the pool's one worker, so the bench measures one thread whatever the machine.
  const auto [p, nb] = (*pool)->install([&] {
    FitCost poisson_cost = fit_cost(runs, y, poisson);
    FitCost negative_binomial_cost = fit_cost(runs, y, negative_binomial);
    return std::pair<FitCost, FitCost>(std::move(poisson_cost), std::move(negative_binomial_cost));
  });
  double count_sum = 0.0;
  for (const auto& row : y) {
    for (const double v : row) count_sum += v;
  }
  std::printf("%zu groups x %zu times (initial mean %g, mean count %.1f), 1 chain on 1 worker, %llu draws after "
              "%llu warm-up, best of %d\n",
              kGroups, kTimes, initial_mean, count_sum / static_cast<double>(kGroups * kTimes),
              static_cast<unsigned long long>(draws), static_cast<unsigned long long>(warmup), runs);
  std::printf("%-18s %16s %16s\n", "family", "us / iteration", "us / evaluation");
  std::printf("%-18s %16.2f %16.3f\n", "Poisson", p.seconds_per_iteration * 1e6, p.seconds_per_evaluation * 1e6);
  std::printf("%-18s %16.2f %16.3f\n", "NegativeBinomial", nb.seconds_per_iteration * 1e6,
              nb.seconds_per_evaluation * 1e6);
  std::printf("ratio NB / Poisson: %.2f per iteration (goal <= 2), %.2f per evaluation\n",
              nb.seconds_per_iteration / p.seconds_per_iteration, nb.seconds_per_evaluation / p.seconds_per_evaluation);
  double checksum = p.last.states[0][0][kTimes - 1] + nb.last.states[0][0][kTimes - 1];
  const double p_cell = cell_ns(y, poisson, nb.last, checksum);
  const double nb_cell = cell_ns(y, negative_binomial, nb.last, checksum);
  std::printf("likelihood alone at a posterior draw: Poisson %.2f ns per cell, NegativeBinomial %.2f ns per cell, "
              "ratio %.2f\n",
              p_cell, nb_cell, nb_cell / p_cell);
  std::printf("checksum %.6g\n", checksum);
  return 0;
}
