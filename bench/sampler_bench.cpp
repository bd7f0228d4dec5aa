// Sampler throughput: draws per second, minimum bulk ESS per second and gradient evaluations per draw for
// three models (4 chains × 1000 draws after 1000 warm-up iterations, NUTS, metric "auto").
//
//   eight schools, non-centred   (dim 10: mu, log tau, 8 raw effects)
//   logistic regression          (N = 5000 rows, K = 20 coefficients)
//   correlated Gaussian          (dim 100, Σ_ij = s_i s_j 0.9^|i−j|)
//
// The log densities are hand-written here, so the figures measure the sampler itself (trajectory building,
// metric work, adaptation, chain driver) on top of a fixed gradient cost; the logistic regression is also
// run as a computation graph (MatVec predictor, Bernoulli-logit observations) through the evaluator, the path
// compiled models take. Run by hand (an optional argument picks one model: schools, logistic, gaussian,
// graph); prints a table.
#include <algorithm>
#include <chrono>
#include <limits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/sampling/graph_sampling.hpp"
#include "core/sampling/sampler.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace smp = zorvik_core::sampler;
namespace rnd = zorvik_platform::random;

namespace {

// A model with a hand-written log density and gradient; `Density` is stateless and shared by the chains.
template <class Density>
struct HandModel : smp::SamplingModel {
  struct Target : smp::LogDensityTarget {
    const Density* density;
    double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
      return (*density)(x, g);
    }
  };
  Density density;
  smp::TargetLayout lay;
  std::vector<std::string> names;
  HandModel(Density d, smp::TargetLayout l) : density(std::move(d)), lay(std::move(l)) {
    for (std::uint64_t i = 0; i < lay.dim; ++i) {
      std::string name = "p";
      name += std::to_string(i);
      names.push_back(std::move(name));
    }
  }
  const smp::TargetLayout& layout() const override { return lay; }
  const std::vector<std::string>& param_names() const override { return names; }
  double constrain(std::uint64_t, double x) const override { return x; }
  bool all_identity() const override { return true; }
  std::expected<std::unique_ptr<smp::LogDensityTarget>, std::string> make_target() const override {
    auto t = std::make_unique<Target>();
    t->density = &density;
    return t;
  }
};

struct EightSchools {
  double y[8] = {28, 8, -3, 7, -1, 1, 18, 12};
  double sigma[8] = {15, 10, 16, 11, 9, 11, 10, 18};
  // x = (mu, log tau, theta_raw[8]); mu ~ N(0, 5), tau ~ half-Cauchy(0, 5), theta_raw ~ N(0, 1).
  double operator()(std::span<const double> x, std::span<double> g) const {
    const double mu = x[0], log_tau = x[1], tau = std::exp(log_tau);
    double lp = -0.5 * mu * mu / 25.0;
    g[0] = -mu / 25.0;
    // half-Cauchy on tau with the log Jacobian: −log(1 + (tau/5)²) + log tau.
    const double r = tau / 5.0;
    lp += -std::log1p(r * r) + log_tau;
    g[1] = -2.0 * r * r / (1.0 + r * r) + 1.0;
    for (int j = 0; j < 8; ++j) {
      const double raw = x[2 + j];
      lp -= 0.5 * raw * raw;
      const double theta = mu + tau * raw;
      const double z = (y[j] - theta) / sigma[j];
      lp -= 0.5 * z * z;
      const double d = z / sigma[j];  // d lp / d theta
      g[0] += d;
      g[1] += d * tau * raw;
      g[2 + j] = -raw + d * tau;
    }
    return lp;
  }
};

struct Logistic {
  std::size_t n = 5000, k = 20;
  std::vector<double> x, y;  // x row-major n × k
  Logistic() {
    rnd::ChaCha8 rng(2026);
    x.resize(n * k);
    y.resize(n);
    std::vector<double> beta(k);
    for (auto& b : beta) b = 0.5 * rnd::standard_normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
      double eta = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        x[i * k + j] = rnd::standard_normal(rng);
        eta += x[i * k + j] * beta[j];
      }
      y[i] = rnd::uniform01(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    }
  }
  // beta ~ N(0, 2²), y ~ Bernoulli(logistic(X beta)).
  double operator()(std::span<const double> b, std::span<double> g) const {
    double lp = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      lp -= 0.125 * b[j] * b[j];
      g[j] = -0.25 * b[j];
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = x.data() + i * k;
      double eta = 0.0;
      for (std::size_t j = 0; j < k; ++j) eta += row[j] * b[j];
      // y·η − log(1 + e^η), stable for both signs, with one exponential per row.
      const double e = std::exp(-std::fabs(eta));
      const double log1pexp = (eta > 0 ? eta : 0.0) + std::log1p(e);
      lp += y[i] * eta - log1pexp;
      const double p = eta >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
      const double r = y[i] - p;
      for (std::size_t j = 0; j < k; ++j) g[j] += r * row[j];
    }
    return lp;
  }
};

struct CorrelatedGaussian {
  std::size_t d = 100;
  std::vector<double> precision;
  CorrelatedGaussian() {
    // Σ = S·C·S with C_ij = 0.9^|i−j| and scales s_i from 0.1 to 10; the AR(1) correlation has a tridiagonal
    // inverse, but the precision is stored dense so that each gradient costs a full 100 × 100 product.
    std::vector<double> s(d);
    for (std::size_t i = 0; i < d; ++i) s[i] = std::pow(10.0, -1.0 + 2.0 * static_cast<double>(i) / (d - 1));
    const double rho = 0.9, c = 1.0 / (1.0 - rho * rho);
    precision.assign(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i) {
      const double diag = (i == 0 || i == d - 1) ? c : c * (1.0 + rho * rho);
      precision[i * d + i] = diag / (s[i] * s[i]);
      if (i + 1 < d) {
        precision[i * d + i + 1] = -rho * c / (s[i] * s[i + 1]);
        precision[(i + 1) * d + i] = precision[i * d + i + 1];
      }
    }
  }
  double operator()(std::span<const double> x, std::span<double> g) const {
    double lp = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double* row = precision.data() + i * d;
      double s = 0.0;
      for (std::size_t j = 0; j < d; ++j) s += row[j] * x[j];
      g[i] = -s;
      lp -= 0.5 * x[i] * s;
    }
    return lp;
  }
};

void run_model(const char* name, const smp::SamplingModel& model, std::uint64_t threads) {
  smp::SamplerConfig c;
  c.chains = 4;
  c.draws = 1000;
  c.warmup = 1000;
  c.step_size = 0.0;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 15;
  c.max_tree_depth = 10;
  c.seed = 42;
  c.threads = threads;
  c.metric = zorvik_core::mass_matrix::MetricKind::Auto;
  c.sampler = smp::SamplerKind::Nuts;
  c.show_progress = false;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = smp::sample_with_init(model, c, std::nullopt);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::printf("%s: %s\n", name, r.error().c_str());
    return;
  }
  std::uint64_t grads_all = 0, grads_kept = 0;
  for (const auto& chain : r->transitions)
    for (const auto& t : chain) {
      grads_all += t.num_leapfrog_steps;
      if (!t.is_warmup) grads_kept += t.num_leapfrog_steps;
    }
  double min_ess = std::numeric_limits<double>::infinity();
  for (const auto& p : r->diagnostics().params) min_ess = std::min(min_ess, p.ess_bulk);
  const double kept = 4000.0;
  double accept = 0.0;
  for (double a : r->accept_rates) accept += a / 4.0;
  std::printf("%-28s threads %llu  %7.3f s  %9.0f draws/s  min bulk ESS %6.0f  %9.0f ESS/s  %6.1f grads/draw "
              "(kept %5.1f)  %7.0f grads/s  accept %.2f  divergences %llu\n",
              name, static_cast<unsigned long long>(threads), secs, kept / secs, min_ess, min_ess / secs,
              static_cast<double>(grads_all) / kept, static_cast<double>(grads_kept) / kept,
              static_cast<double>(grads_all) / secs, accept, static_cast<unsigned long long>(r->total_divergences()));
}

template <class Density>
void run(const char* name, Density density, smp::TargetLayout layout, std::uint64_t threads) {
  HandModel<Density> model(std::move(density), std::move(layout));
  run_model(name, model, threads);
}

// The same logistic regression as a graph: beta ~ Normal(0, 2) on 20 coordinates, y ~ Bernoulli-logit(X beta).
void run_graph_logistic(std::uint64_t threads) {
  namespace gr = zorvik_core::graph;
  const Logistic data;
  gr::Graph g;
  const std::uint64_t slot = g.add_named_obs_data("y", data.y, "lik");
  const std::uint64_t matrix = g.store_named_matrix("X", data.x, data.n, data.k);
  const std::uint64_t start = g.add_vector_params_with_transform("beta", data.k, gr::ParamTransform::identity());
  g.vector_normal_logp(start, data.k, 0.0, 2.0);
  const gr::NodeId eta = g.add_node(gr::op::MatVec{std::nullopt, matrix, start, data.k});
  g.obs_logp_bernoulli_logit(eta, slot);
  auto binding = zorvik_core::data::DataBinding::from_graph(g);
  if (!binding) {
    std::printf("graph logistic: %s\n", binding.error().message().c_str());
    return;
  }
  const smp::GraphSamplingModel model(g, *binding);
  run_model("logistic (graph evaluator)", model, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  smp::TargetLayout schools;
  schools.dim = 10;
  schools.spans = {{0, 1}, {1, 1}, {2, 8}};
  for (std::uint64_t threads : {1u, 4u}) {
    if (only.empty() || only == "schools") run("eight schools (non-centred)", EightSchools{}, schools, threads);
    if (only.empty() || only == "logistic")
      run("logistic N=5000 K=20", Logistic{}, smp::TargetLayout::one_block(20), threads);
    if (only.empty() || only == "gaussian")
      run("correlated Gaussian d=100", CorrelatedGaussian{}, smp::TargetLayout::one_block(100), threads);
    if (only.empty() || only == "graph") run_graph_logistic(threads);
  }
  return 0;
}
