// Fit artifact throughput and pointwise log-likelihood time.
//  - Writing and reading (with full validation: one log density and gradient per draw) the JSON artifact of a
//    fit of 4 chains x 1,000 draws x 100 coordinates, in MB/s of artifact text.
//  - Pointwise log-likelihood of 4 chains x 1,000 draws x 10,000 observations, on one worker and on all.
// Run by hand: build/cpp/bench_fit_bench [reps]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/model/fit.hpp"
#include "core/model/native.hpp"
#include "platform/parallel/thread_pool.hpp"

namespace spec = zorvik_core::model::spec;
namespace native = zorvik_core::model::native;
namespace fit = zorvik_core::model::fit;
namespace data = zorvik_core::data;
namespace smp = zorvik_core::sampler;
namespace par = zorvik_platform::parallel;
using spec::MuExpr;
using zorvik_bench::best_seconds;

namespace {

// kWarmup only sets how many warm-up transitions make_posterior records per chain.
constexpr std::size_t kChains = 4;
constexpr std::size_t kDraws = 1000;
constexpr std::size_t kWarmup = 1000;

// Wraps the vector in a shared pointer to const, the form the data bindings take.
data::Payload payload(std::vector<double> v) { return std::make_shared<const std::vector<double>>(std::move(v)); }

// A compile error is printed and ends the bench with status 1.
native::GraphModel compile_or_die(const spec::ModelSpec& s) {
  auto m = native::GraphModel::compile(s);
  if (!m) {
    std::fprintf(stderr, "compile: %s\n", m.error().message().c_str());
    std::exit(1);
  }
  return std::move(*m);
}

// y ~ Normal(alpha + beta x, sigma) on n observations.
spec::ModelSpec regression() {
  spec::ModelSpec s;
  s.priors.push_back(spec::prior::Normal{"alpha", spec::HyperParam::constant(0), spec::HyperParam::constant(5)});
  s.priors.push_back(spec::prior::Normal{"beta", spec::HyperParam::constant(0), spec::HyperParam::constant(2)});
  s.priors.push_back(spec::prior::HalfNormal{"sigma", spec::HyperParam::constant(1)});
  spec::LikelihoodSpec lik;
  lik.name = "y_obs";
  lik.mu_expr = MuExpr::add(MuExpr::param("alpha"), MuExpr::param_times_data("beta", "x"));
  lik.sigma = spec::SigmaSpec::param("sigma");
  lik.observed_key = "y";
  s.likelihoods.push_back(std::move(lik));
  return s;
}

// 99 regression weights through a 20 x 99 design matrix and a log-scale sigma: 100 coordinates.
spec::ModelSpec wide() {
  spec::ModelSpec s;
  s.priors.push_back(spec::prior::VectorNormal{"beta", 99, 0.0, 1.0});
  s.priors.push_back(spec::prior::HalfNormal{"sigma", spec::HyperParam::constant(1)});
  spec::LikelihoodSpec lik;
  lik.name = "y_obs";
  lik.mu_expr = MuExpr::mat_vec("beta", "X");
  lik.sigma = spec::SigmaSpec::param("sigma");
  lik.observed_key = "y";
  s.likelihoods.push_back(std::move(lik));
  return s;
}

// A posterior with consistent telemetry; coordinate values vary smoothly, positive where a log map needs it.
smp::SampleResult make_posterior(const native::GraphModel& model) {
  const auto& g = *model.graph;
  smp::SampleResult r;
  r.param_names = g.param_names;
  smp::Draws raw(kChains);
  for (std::size_t c = 0; c < kChains; ++c) {
    auto& chain = r.samples.emplace_back();
    for (std::size_t d = 0; d < kDraws; ++d) {
      std::vector<double> u(g.dim), x(g.dim);
      for (std::size_t k = 0; k < g.dim; ++k) {
        // u always lies in [-0.5, 0.1], since 0.3 times a sine in [-1, 1] is shifted down by 0.2.
        // For example, chain 0, draw 0, coordinate 0 gives sin(0) = 0, so u = -0.2.
        u[k] = 0.3 * std::sin(0.001 * static_cast<double>(d * 31 + k * 7 + c * 13)) - 0.2;
        x[k] = g.transforms[k].apply(u[k]);
      }
      raw[c].push_back(std::move(u));
      chain.push_back(std::move(x));
    }
    // Each chain gets one accept rate, one step size and one divergence count.
    r.accept_rates.push_back(0.83);
    r.step_sizes.push_back(0.31);
    r.divergences.push_back(0);
    auto& ts = r.transitions.emplace_back();
    // Each chain records 2,000 transitions, and the first 1,000 are flagged as warm-up.
    for (std::size_t i = 0; i < kWarmup + kDraws; ++i) {
      zorvik_core::hmc::TransitionStats t;
      t.tree_depth = 3;
      // accept_prob stays within [0.1, 0.9].
      t.accept_prob = 0.5 + 0.4 * std::sin(static_cast<double>(i));
      t.energy_error = 0.1 * std::cos(static_cast<double>(i));
      t.step_size = 0.31;
      t.num_leapfrog_steps = 7;
      t.is_warmup = i < kWarmup;
      t.accepted = true;
      ts.push_back(t);
    }
  }
  // The raw unconstrained draws become a shared const array.
  r.unconstrained_samples = std::make_shared<const smp::Draws>(std::move(raw));
  return r;
}

fit::ModelFit make_fit(const native::GraphModel& model, data::DataInputs inputs) {
  // Binds the inputs to the compiled graph's schema; a binding error exits with status 1.
  auto binding = data::DataBinding::bind(model.graph->schema, std::move(inputs), "0", true, true);
  if (!binding) {
    std::fprintf(stderr, "bind: %s\n", binding.error().message().c_str());
    std::exit(1);
  }
  // Combines the model, the binding and the synthetic posterior into a fit; any failure exits with
  // status 1.
  auto f = fit::ModelFit::make(model, std::move(*binding), make_posterior(model));
  if (!f) {
    std::fprintf(stderr, "fit: %s\n", f.error().message().c_str());
    std::exit(1);
  }
  return std::move(*f);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  {
    const auto model = compile_or_die(wide());
    data::DataInputs in;
    // The design holds 20 x 99 = 1,980 values of sin(i) in flat order; y holds cos(i) for i from 0
    // to 19.
    std::vector<double> design(20 * 99), y(20);
    for (std::size_t i = 0; i < design.size(); ++i) design[i] = std::sin(static_cast<double>(i));
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::cos(static_cast<double>(i));
    // The flat design is bound as the matrix X with dimensions 20 and 99.
    in.matrices["X"] = data::MatrixBinding{payload(design), 20, 99};
    in.vectors["y"] = payload(y);
    const auto f = make_fit(model, std::move(in));
    std::string text;
    // The text from the last repetition is kept and read back in the next timing.
    const double write_s = best_seconds(reps, [&] { text = f.to_json().value(); });
    // MB here means 10^6 bytes of artifact text.
    const double mb = static_cast<double>(text.size()) / 1e6;
    const double read_s = best_seconds(reps, [&] {
      // Each read parses and validates the whole text. A failure exits instead of timing a partial
      // read.
      auto r = fit::ModelFit::from_json(text);
      if (!r) {
        std::fprintf(stderr, "read: %s\n", r.error().message().c_str());
        std::exit(1);
      }
    });
    std::printf("fit artifact, %zu chains x %zu draws x %llu coordinates: %.1f MB\n", kChains, kDraws,
                static_cast<unsigned long long>(model.graph->dim), mb);
    std::printf("  write: %.3f s  %.1f MB/s\n", write_s, mb / write_s);
    std::printf("  read (with validation): %.3f s  %.1f MB/s\n", read_s, mb / read_s);
  }

  {
    const auto model = compile_or_die(regression());
    constexpr std::size_t n = 10'000;
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::sin(0.01 * static_cast<double>(i));
      y[i] = 0.5 + 1.5 * x[i] + 0.3 * std::cos(static_cast<double>(i));
    }
    data::DataInputs in;
    in.vectors["x"] = payload(x);
    in.vectors["y"] = payload(y);
    const auto f = make_fit(model, std::move(in));
    const auto run = [&] {
      // Only the time matters here: a successful result is dropped, and an error exits with status
      // 1.
      auto r = f.log_likelihood();
      if (!r) {
        std::fprintf(stderr, "log-likelihood: %s\n", r.error().message().c_str());
        std::exit(1);
      }
    };
    auto one = par::ThreadPool::build(1).value();
    // The timing runs inside the one-worker pool so the log-likelihood work uses a single worker.
    const double one_s = one->install([&] { return best_seconds(reps, run); });
    // The one-worker pool is shut down before the all-worker timing.
    one->shutdown();
    // This timing has no pool installed; the line below reports it with the global pool's worker
    // count.
    const double all_s = best_seconds(reps, run);
    // 4 chains x 1,000 draws x 10,000 observations is 40 million values.
    const double values = static_cast<double>(kChains * kDraws * n);
    std::printf("pointwise log-likelihood, %zu chains x %zu draws x %zu observations:\n", kChains, kDraws, n);
    std::printf("  1 worker: %.3f s  (%.1f M values/s)\n", one_s, values / one_s / 1e6);
    std::printf("  %zu workers: %.3f s  (%.1f M values/s)\n", par::global_pool().num_workers(), all_s,
                values / all_s / 1e6);
  }
  return 0;
}
