// Cells per second of batch sampling: 1,000 small cells, each a compiled 3-parameter regression (intercept,
// slope, noise scale) over its own 50 observations, sampled by NUTS with 1 chain x 200 draws after 200
// warm-up iterations. Measured on 1 worker and on every online processor; the parallel efficiency is
// (rate on n workers / rate on 1) / n.
// Run by hand: build/cpp/bench_batch_bench [cells] [workers]
#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/batch/batch_sampling.hpp"
#include "core/model/compile.hpp"
#include "core/sampling/sampler.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace smp = zorvik_core::sampler;
namespace rnd = zorvik_platform::random;

namespace {

// y ~ N(a + b x, sigma^2) with a, b ~ N(0, 10^2) and sigma ~ HalfNormal(1), compiled into a graph with the
// cell's own data; the sampler sees it through a small adaptor over the graph evaluator.
struct CompiledCell : smp::SamplingModel {
  // The cell's compiled graph. constrain and all_identity read its transforms, and make_target
  // gives each target a pointer to it, so the graph must outlive every target made from it.
  zorvik_core::graph::Graph graph;
  // Filled in make_cells with the graph's dimension and one span per graph parameter span;
  // layout() returns it by reference.
  smp::TargetLayout lay;
  // A copy of graph.param_names, made in make_cells once the graph is moved in.
  std::vector<std::string> names;

  // One target per make_target call. Each target owns its evaluator and shares the cell's graph,
  // so two targets of the same cell never share evaluation state.
  struct Target : smp::LogDensityTarget {
    const zorvik_core::graph::Graph* graph;
    zorvik_core::autodiff::Evaluator evaluator;
    Target(const zorvik_core::graph::Graph* g, zorvik_core::autodiff::Evaluator e) : graph(g), evaluator(std::move(e)) {}
    // Evaluates the graph at x, then copies the gradient of that same evaluation into g and
    // returns its log density. g must have room for every gradient entry, because the copy does
    // not check its size.
    double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
      evaluator.compute(*graph, x);
      const auto grad = evaluator.gradient();
      std::copy(grad.begin(), grad.end(), g.begin());
      return evaluator.log_density();
    }
  };

  const smp::TargetLayout& layout() const override { return lay; }
  const std::vector<std::string>& param_names() const override { return names; }
  // Maps unconstrained coordinate i through that coordinate's own transform in the graph.
  double constrain(std::uint64_t i, double v) const override { return graph.transforms[i].apply(v); }
  // True only if every transform has the Identity kind; a graph with no transforms also gives
  // true.
  bool all_identity() const override {
    for (const auto& t : graph.transforms) {
      if (t.kind != zorvik_core::graph::ParamTransform::Kind::Identity) return false;
    }
    return true;
  }
  // Builds a fresh evaluator for the graph. If that fails, the evaluator's error string is
  // returned as the unexpected value.
  std::expected<std::unique_ptr<smp::LogDensityTarget>, std::string> make_target() const override {
    auto e = zorvik_core::autodiff::Evaluator::try_new(graph);
    if (!e) return std::unexpected(std::move(e.error()));
    return std::make_unique<Target>(&graph, std::move(*e));
  }
};

// All cells share the same priors and likelihood, and each has its own simulated data. A single
// ChaCha8 seeded with 7 serves every cell in turn, so the same n always produces the same batch.
std::vector<smp::BatchCell> make_cells(std::size_t n) {
  namespace ms = zorvik_core::model::spec;
  using ms::HyperParam;
  using ms::MuExpr;
  std::vector<smp::BatchCell> cells;
  cells.reserve(n);
  rnd::ChaCha8 rng(7);
  for (std::size_t c = 0; c < n; ++c) {
    ms::ModelSpec spec;
    spec.priors = {ms::prior::Normal{"a", HyperParam::constant(0.0), HyperParam::constant(10.0)},
                   ms::prior::Normal{"b", HyperParam::constant(0.0), HyperParam::constant(10.0)},
                   ms::prior::HalfNormal{"sigma", HyperParam::constant(1.0)}};
    std::vector<double> x, y;
    // Fifty points with x = 0, 0.1, ..., 4.9 and y = 1 + 0.5x plus normal noise of standard
    // deviation 0.3; for example x = 2.0 gives y = 2.0 plus noise.
    for (int i = 0; i < 50; ++i) {
      x.push_back(i / 10.0);
      y.push_back(1.0 + 0.5 * x.back() + 0.3 * rnd::standard_normal(rng));
    }
    spec.vectors["x"] = std::move(x);
    spec.vectors["y"] = std::move(y);
    spec.likelihoods.push_back({zorvik_core::LikelihoodFamily::Normal, "y_obs",
                                MuExpr::add(MuExpr::param("a"), MuExpr::param_times_data("b", "x")),
                                ms::SigmaSpec::param("sigma"), "y"});
    // The model is compiled against the spec's own vectors. A single compile failure ends the
    // bench with status 1, so a batch is never smaller than n.
    auto compiled = zorvik_core::model::compile::compile(spec, spec.vectors, {});
    if (!compiled) {
      std::fprintf(stderr, "compile failed: %s\n", compiled.error().message().c_str());
      std::exit(1);
    }
    auto model = std::make_shared<CompiledCell>();
    model->graph = std::move(compiled->graph);
    model->names = model->graph.param_names;
    model->lay.dim = model->graph.dim;
    // Each graph parameter span becomes a layout span with the same start and length.
    for (const auto& span : model->graph.param_spans) model->lay.spans.push_back({span.start, span.len});
    // Cells are named cell-0, cell-1, and so on in order; the model is handed over as a shared
    // pointer to const.
    cells.push_back({"cell-" + std::to_string(c), std::shared_ptr<const smp::SamplingModel>(std::move(model)),
                     std::nullopt});
  }
  return cells;
}

// Total CPU seconds of the process so far, user plus system. The whole-second parts and the
// microsecond parts are summed separately.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Rate {
  double cells_per_second = 0.0;
  double cores_busy = 0.0;  // process CPU time over wall time during the best repetition
};

// Samples the whole batch three times with the same configuration and keeps the repetition with
// the highest rate. cores_busy comes from that same repetition. Either a batch error or a single
// failed cell ends the bench with status 1.
Rate measure(const std::vector<smp::BatchCell>& cells, std::uint64_t workers) {
  smp::SamplerConfig config{};
  config.chains = 1;
  config.draws = 200;
  config.warmup = 200;
  config.target_accept = 0.8;
  config.num_leapfrog_steps = 15;
  config.max_tree_depth = 8;
  config.seed = 42;
  // Per-cell errors are collected rather than stopping the batch; the loop below checks every cell
  // result.
  const smp::BatchExecution execution{workers, cells.size(), smp::BatchErrorMode::Collect,
                                      smp::SeedPolicy::CellIdV1};
  Rate best;
  for (int rep = 0; rep < 3; ++rep) {
    const double cpu0 = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto r = smp::sample_batch_cells(cells, config, execution);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu0;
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
    // For example, 1,000 cells in 2.5 s gives 400 cells/s.
    const double rate = static_cast<double>(cells.size()) / seconds;
    // Continuing that example, 9.6 CPU seconds over the 2.5 s wall time records 3.84 cores busy.
    if (rate > best.cells_per_second) best = {rate, cpu / seconds};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0 cells.
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  // If no worker count is given, it defaults to the number of online processors.
  const std::uint64_t all =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : zorvik_platform::parallel::online_processors();
  const auto cells = make_cells(n);
  // The single-worker run is the baseline for the speed-up below.
  const Rate one = measure(cells, 1);
  std::printf("batch sampling, %zu cells (3 parameters, 1 chain x 200 draws + 200 warm-up)\n", n);
  std::printf("  1 worker:   %10.1f cells/s   (%.2f cores busy)\n", one.cells_per_second, one.cores_busy);
  // With 0 or 1 workers only the single-worker line is printed.
  if (all > 1) {
    const Rate many = measure(cells, all);
    // For example, 400 cells/s on 1 worker and 2,400 on 8 give a speed-up of 6 and an efficiency
    // of 75%.
    const double speedup = many.cells_per_second / one.cells_per_second;
    std::printf("  %llu workers: %10.1f cells/s   (%.2f cores busy)   speed-up %.2f   parallel efficiency %.1f%%\n",
                static_cast<unsigned long long>(all), many.cells_per_second, many.cores_busy, speedup,
                100.0 * speedup / static_cast<double>(all));
    // Fewer busy cores than workers means the workers waited for processors other programs held.
  }
  return 0;
}
