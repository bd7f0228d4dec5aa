// Compilation and JSON round trips of model specifications. Run by hand; prints figures only.
//
//   bench_model_compile_bench [seconds per measurement, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/model/compile.hpp"
#include "core/model/spec_json.hpp"
#include "core/model/templates.hpp"

namespace {

using namespace zorvik_core::model::spec;
namespace compile = zorvik_core::model::compile;

// Window length in seconds, set from the first argument.
double seconds_per_run = 1.0;

double rate(const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  // One untimed warm-up call. After it, batches double until a tenth of the window has passed,
  // then stay fixed until the window ends.
  f();
  std::uint64_t calls = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  std::uint64_t batch = 1;
  while (elapsed < seconds_per_run) {
    for (std::uint64_t i = 0; i < batch; ++i) f();
    calls += batch;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
    if (elapsed < seconds_per_run / 10) batch *= 2;
  }
  // Calls per second over the real elapsed time, including the overshoot of the last batch.
  return static_cast<double>(calls) / elapsed;
}

// A hierarchical regression: group intercepts (non-centred), k slopes over n rows, a matrix product.
ModelSpec regression(std::size_t n, std::size_t k) {
  ModelSpec s;
  // The group vector a has 8 entries to match the group indices 0..7, and w has 4 to match the 4
  // columns of X.
  s.priors = {prior::Normal{"mu", HyperParam::constant(0), HyperParam::constant(5)},
              prior::HalfNormal{"tau", HyperParam::constant(1)}, prior::VectorNormal{"a", 8, 0, 1},
              prior::VectorNormal{"w", 4, 0, 1},
              prior::HalfNormal{"sigma", HyperParam::constant(1)}};
  MuExpr mean = MuExpr::add(MuExpr::gather("a", "group"), MuExpr::mat_vec("w", "X"));
  // Each slope b_j gets Normal(mu, tau), with mu and tau as parameters, and adds b_j times data
  // vector x_j to the mean. The mean nests one addition deeper per slope.
  for (std::size_t j = 0; j < k; ++j) {
    std::string b = "b", x = "x";
    b += std::to_string(j);
    x += std::to_string(j);
    s.priors.push_back(prior::Normal{b, HyperParam::param("mu"), HyperParam::param("tau")});
    s.vectors[x] = std::vector<double>(n, 0.5);
    mean = MuExpr::add(std::move(mean), MuExpr::param_times_data(b, x));
  }
  s.likelihoods.push_back(LikelihoodSpec{zorvik_core::LikelihoodFamily::Normal, "y", std::move(mean),
                                         SigmaSpec::param("sigma"), "y"});
  s.vectors["y"] = std::vector<double>(n, 1.0);
  std::vector<double> group(n);
  for (std::size_t i = 0; i < n; ++i) group[i] = static_cast<double>(i % 8);
  s.vectors["group"] = group;
  s.matrices["X"] = NamedMatrix{std::vector<double>(n * 4, 0.25), n, 4};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds_per_run = std::atof(argv[1]);
  // Two sizes: a small spec, and a large one whose data vectors and matrix fill most of the JSON.
  for (auto [n, k] : {std::pair<std::size_t, std::size_t>{100, 5}, {10000, 20}}) {
    const ModelSpec spec = regression(n, k);
    const double compiles = rate([&] {
      // Compiles with the spec's own vectors and matrices. Any failure aborts, so a failed run
      // cannot count as a fast one.
      auto r = compile::compile(spec, spec.vectors, spec.matrices);
      if (!r) std::abort();
    });
    const double templated = rate([&] {
      // Builds template data from the spec's structure alone and compiles against that instead of
      // the real data.
      auto t = zorvik_core::model::validate::template_data_for_spec(spec.structure_definition());
      if (!t) std::abort();
      auto r = compile::compile(spec, t->first, t->second);
      if (!r) std::abort();
    });
    // The first serialisation fills the text that the read timing parses; the write timing then
    // overwrites it on every call.
    std::string text = *model_spec_to_json(spec);
    const double writes = rate([&] { text = *model_spec_to_json(spec); });
    const double reads = rate([&] {
      if (!model_spec_from_json(text)) std::abort();
    });
    std::printf("n=%zu k=%zu: compile %.0f/s, template+compile %.0f/s, JSON write %.0f/s, read %.0f/s (%zu bytes)\n",
                n, k, compiles, templated, writes, reads, text.size());
  }
  // A deep expression: 100000 chained additions.
  ModelSpec deep;
  deep.priors = {prior::Normal{"b", HyperParam::constant(0), HyperParam::constant(1)}};
  MuExpr chain = MuExpr::param("b");
  // Each step wraps the previous chain as the left operand, so the expression nests 100000 levels
  // deep on one side.
  for (int i = 0; i < 100000; ++i) chain = MuExpr::add(std::move(chain), MuExpr::constant(1.0));
  deep.potentials = {{"p", std::move(chain)}};
  const double deep_compiles = rate([&] {
    // Compiled with empty data, since the potential uses only the parameter b and constants.
    if (!compile::compile(deep, {}, {})) std::abort();
  });
  std::printf("100000-deep potential: compile %.1f/s\n", deep_compiles);
}
