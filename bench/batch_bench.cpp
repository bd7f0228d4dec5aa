// Cells per second of batch sampling: 1,000 small cells, each a 3-parameter regression (intercept, slope,
// log noise scale) over its own 50 observations, sampled by NUTS with 1 chain x 200 draws after 200
// warm-up iterations. Measured on 1 worker and on every online processor; the parallel efficiency is
// (rate on n workers / rate on 1) / n.
// Run by hand: build/cpp/bench_batch_bench [cells] [workers]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/batch_sampling.hpp"
#include "core/sampler.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace smp = zorvik_core::sampler;
namespace rnd = zorvik_platform::random;

namespace {

// y ~ N(a + b x, exp(log_s)^2), priors a, b ~ N(0, 10^2), log_s ~ N(0, 1).
struct Regression : smp::SamplingModel {
  smp::TargetLayout lay = smp::TargetLayout::scalars(3);
  std::vector<std::string> names = {"a", "b", "log_s"};
  std::shared_ptr<const std::vector<double>> x, y;

  struct Target : smp::LogDensityTarget {
    const Regression* m;
    double log_density_and_gradient(std::span<const double> p, std::span<double> g) override {
      const double a = p[0], b = p[1], log_s = p[2];
      const double inv_var = std::exp(-2.0 * log_s);
      double lp = -0.5 * (a * a + b * b) / 100.0 - 0.5 * log_s * log_s;
      double ga = -a / 100.0, gb = -b / 100.0, gs = -log_s;
      const auto& xs = *m->x;
      const auto& ys = *m->y;
      double ss = 0.0;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        const double r = ys[i] - a - b * xs[i];
        ss += r * r;
        ga += r * inv_var;
        gb += r * xs[i] * inv_var;
      }
      const double n = static_cast<double>(xs.size());
      lp += -0.5 * ss * inv_var - n * log_s;
      gs += ss * inv_var - n;
      g[0] = ga;
      g[1] = gb;
      g[2] = gs;
      return lp;
    }
  };

  const smp::TargetLayout& layout() const override { return lay; }
  const std::vector<std::string>& param_names() const override { return names; }
  double constrain(std::uint64_t, double v) const override { return v; }
  bool all_identity() const override { return true; }
  std::expected<std::unique_ptr<smp::LogDensityTarget>, std::string> make_target() const override {
    auto t = std::make_unique<Target>();
    t->m = this;
    return t;
  }
};

std::vector<smp::BatchCell> make_cells(std::size_t n) {
  std::vector<smp::BatchCell> cells;
  cells.reserve(n);
  rnd::ChaCha8 rng(7);
  for (std::size_t c = 0; c < n; ++c) {
    auto x = std::make_shared<std::vector<double>>();
    auto y = std::make_shared<std::vector<double>>();
    for (int i = 0; i < 50; ++i) {
      const double xi = i / 10.0;
      x->push_back(xi);
      y->push_back(1.0 + 0.5 * xi + 0.3 * rnd::standard_normal(rng));
    }
    auto model = std::make_shared<Regression>();
    model->x = std::move(x);
    model->y = std::move(y);
    cells.push_back({"cell-" + std::to_string(c), std::shared_ptr<const smp::SamplingModel>(std::move(model)),
                     std::nullopt});
  }
  return cells;
}

double cells_per_second(const std::vector<smp::BatchCell>& cells, std::uint64_t workers) {
  smp::SamplerConfig config{};
  config.chains = 1;
  config.draws = 200;
  config.warmup = 200;
  config.target_accept = 0.8;
  config.num_leapfrog_steps = 15;
  config.max_tree_depth = 8;
  config.seed = 42;
  const smp::BatchExecution execution{workers, cells.size(), smp::BatchErrorMode::Collect,
                                      smp::SeedPolicy::CellIdV1};
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = smp::sample_batch_cells(cells, config, execution);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "batch failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    for (const auto& cell : *r) {
      if (!cell) {
        std::fprintf(stderr, "cell failed: %s\n", cell.error().c_str());
        std::exit(1);
      }
    }
    best = std::max(best, static_cast<double>(cells.size()) / seconds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::uint64_t all =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : zorvik_platform::parallel::online_processors();
  const auto cells = make_cells(n);
  const double one = cells_per_second(cells, 1);
  std::printf("batch sampling, %zu cells (3 parameters, 1 chain x 200 draws + 200 warm-up)\n", n);
  std::printf("  1 worker:   %10.1f cells/s\n", one);
  if (all > 1) {
    const double many = cells_per_second(cells, all);
    std::printf("  %llu workers: %10.1f cells/s   speed-up %.2f   parallel efficiency %.1f%%\n",
                static_cast<unsigned long long>(all), many, many / one, 100.0 * many / one / static_cast<double>(all));
  }
  return 0;
}
