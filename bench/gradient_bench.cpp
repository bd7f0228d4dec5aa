// Gradient evaluations per second (forward + reverse sweep) of four models, each next to a plain
// hand-written function of the same log density and gradient. Run by hand; prints figures only.
//
//   bench_gradient_bench [seconds per measurement, default 1] [models to run, default abcd]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/graph/count_sampling.hpp"
#include "core/graph/distributions.hpp"
#include "core/graph/graph.hpp"

namespace {

using namespace zorvik_core;
using namespace zorvik_core::graph;
using autodiff::Evaluator;

// Length of each timing window in seconds. main overwrites it from the first argument before any
// model runs.
double seconds_per_run = 1.0;

// Calls f repeatedly for about `seconds_per_run` and returns calls per second.
double rate(const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  // Three untimed calls come first, so the cost of the first calls stays out of the measured rate.
  for (int i = 0; i < 3; ++i) f();
  std::uint64_t calls = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  std::uint64_t batch = 1;
  // Runs f in batches that double while less than a tenth of the window has passed, then stay
  // fixed. With a 1 s window and a 1 ms call, the batches go 1, 2, 4, …, 64 until about 0.127 s
  // has passed, then stay at 64 calls each until 1 s is reached.
  while (elapsed < seconds_per_run) {
    for (std::uint64_t i = 0; i < batch; ++i) f();
    calls += batch;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
    if (elapsed < seconds_per_run / 10) batch *= 2;
  }
  // Divides by the real elapsed time, which includes the overshoot of the last batch, so running
  // past the window does not inflate the rate.
  return static_cast<double>(calls) / elapsed;
}

// Output of a hand-written function: the log density and its gradient, one entry per graph
// dimension.
struct Result {
  double logp = 0.0;
  std::vector<double> grad;
};

// Builds an evaluator for g, checks it against by_hand at x, then times both. Exits the process if
// the evaluator cannot be built.
void report(const char* name, const Graph& g, const std::vector<double>& x,
            const std::function<void(const std::vector<double>&, Result&)>& by_hand) {
  auto made = Evaluator::try_new(g);
  if (!made) {
    std::printf("%s: evaluator creation failed: %s\n", name, made.error().c_str());
    std::exit(1);
  }
  Evaluator ev = std::move(*made);
  Result hand;
  // Sized to g.dim once and reused across calls. Every hand-written function below assigns each
  // gradient entry before adding to it, so no reset is needed between calls.
  hand.grad.assign(g.dim, 0.0);
  ev.compute(g, x);
  by_hand(x, hand);
  // Relative difference with a floor of 1 on the denominator, so values smaller than 1 are
  // compared absolutely. For example, logp -3000 against -3000.3 gives 1e-4, and gradient 0.001
  // against 0.002 gives 1e-3.
  double max_diff = std::fabs(ev.log_density() - hand.logp) / std::max(1.0, std::fabs(hand.logp));
  for (std::size_t i = 0; i < g.dim; ++i) {
    max_diff = std::max(max_diff, std::fabs(ev.gradient()[i] - hand.grad[i]) / std::max(1.0, std::fabs(hand.grad[i])));
  }
  // Each timed call folds a result into sink, and sink is read in the final printf, so the calls
  // have an observable effect and cannot be dropped as dead work. Reading gradient()[0] needs a
  // dimension of at least 1.
  double sink = 0.0;
  const double graph_rate = rate([&] {
    ev.compute(g, x);
    sink += ev.gradient()[0];
  });
  const double hand_rate = rate([&] {
    by_hand(x, hand);
    sink += hand.grad[0];
  });
  // A ratio above 1 means the hand-written function ran faster than the graph. The comparison with
  // 12345.678 adds at most a space to the line.
  std::printf("%-34s graph %12.1f /s   hand-written %12.1f /s   ratio %.3f   (max rel diff %.1e)%s\n", name,
              graph_rate, hand_rate, hand_rate / graph_rate, max_diff, sink == 12345.678 ? " " : "");
}

// These wrappers make the hand-written code call the same softplus and logistic as the autodiff
// library.
double softplus(double x) { return autodiff::softplus(x); }
double logistic(double x) { return autodiff::logistic(x); }

// (a) Logistic regression through MatVec: alpha ~ N(0, 5), beta ~ N(0, 1), y ~ Bernoulli(logit^-1(alpha + X beta)).
void logistic_regression() {
  // A fixed seed gives the same simulated data and starting point on every run.
  const std::uint64_t n = 5000, k = 20;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> xs(n * k), y(n), beta_true(k);
  for (double& v : beta_true) v = 0.3 * normal(rng);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The true intercept is 0.2, and the true slopes are normal draws scaled by 0.3.
    double eta = 0.2;
    for (std::uint64_t j = 0; j < k; ++j) {
      xs[i * k + j] = normal(rng);
      eta += xs[i * k + j] * beta_true[j];
    }
    // Bernoulli draw: 1 with probability logistic(eta), else 0.
    y[i] = std::uniform_real_distribution<double>()(rng) < logistic(eta) ? 1.0 : 0.0;
  }
  Graph g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId five = g.add_node(op::Const{5.0});
  const NodeId alpha = distributions::Normal::prior_with_nodes(g, "alpha", zero, five);
  const std::uint64_t start = g.add_vector_params_with_transform("beta", k, ParamTransform::identity());
  g.vector_normal_logp(start, k, 0.0, 1.0);
  const std::uint64_t xslot = g.store_named_matrix("X", xs, n, k);
  const std::uint64_t yslot = g.add_named_obs_data("y", y, "y");
  const NodeId eta = g.add_node(op::MatVec{alpha, xslot, start, k});
  g.obs_logp_bernoulli_logit(eta, yslot);

  // The hand-written function reads p[0] as alpha and p[1..k] as the betas, the order in which
  // they were added to the graph.
  std::vector<double> x(1 + k);
  for (double& v : x) v = 0.1 * normal(rng);
  // Scratch of length n reused across calls. It first holds each row's linear predictor, then that
  // row's residual.
  std::vector<double> eta_buf(n);
  report("(a) logistic regression N=5000 K=20", g, x, [&](const std::vector<double>& p, Result& r) {
    const double a = p[0];
    const double* b = p.data() + 1;
    // Normal(0, 5) log density of alpha, where 0.9189385332046727 = ln sqrt(2 pi). Its derivative
    // is -a / 25.
    double lp = -0.5 * (a / 5) * (a / 5) - 0.9189385332046727 - std::log(5.0);
    r.grad[0] = -a / 25;
    for (std::uint64_t j = 0; j < k; ++j) {
      lp += -0.9189385332046727 - 0.5 * b[j] * b[j];
      r.grad[1 + j] = -b[j];
    }
    // Forward pass: eta_i = alpha + row_i · beta, with the dot product accumulated on its own
    // before alpha is added.
    for (std::uint64_t i = 0; i < n; ++i) {
      double e = a;
      const double* row = xs.data() + i * k;
      double acc = 0.0;
      for (std::uint64_t j = 0; j < k; ++j) acc += row[j] * b[j];
      e += acc;
      eta_buf[i] = e;
    }
    double ga = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double e = eta_buf[i];
      // Uses log p(y=1) = -softplus(-eta) and log p(y=0) = -softplus(eta), which avoids taking the
      // log of a probability near 0.
      lp += y[i] == 1.0 ? -softplus(-e) : -softplus(e);
      // d logp / d eta_i = y_i - logistic(eta_i). Summed, it gives the alpha gradient; weighted by
      // row i, it gives the beta gradient.
      const double res = y[i] - logistic(e);
      eta_buf[i] = res;
      ga += res;
    }
    // Reverse pass: grad beta_j += sum_i X_ij res_i, done row by row so X is read in storage
    // order.
    for (std::uint64_t i = 0; i < n; ++i) {
      const double* row = xs.data() + i * k;
      for (std::uint64_t j = 0; j < k; ++j) r.grad[1 + j] += row[j] * eta_buf[i];
    }
    r.grad[0] += ga;
    r.logp = lp;
  });
}

// (b) Eight schools, non-centred: mu ~ N(0, 5), tau ~ HalfNormal(5) on the log scale, raw ~ N(0, 1),
// theta = mu + tau raw, y_j / sigma_j ~ N(theta_j / sigma_j, 1).
void eight_schools() {
  const std::vector<double> y = {28, 8, -3, 7, -1, 1, 18, 12};
  const std::vector<double> sigma = {15, 10, 16, 11, 9, 11, 10, 18};
  std::vector<double> y_scaled(8);
  // Dividing y by sigma lets the graph use a unit-scale normal. Compared with N(y | theta, sigma),
  // this shifts logp only by the constant sum of ln sigma_j and leaves the gradient unchanged.
  for (int j = 0; j < 8; ++j) y_scaled[j] = y[j] / sigma[j];
  Graph g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId five = g.add_node(op::Const{5.0});
  const NodeId mu = distributions::Normal::prior_with_nodes(g, "mu", zero, five);
  // tau is sampled as log tau, and tau itself is its exponential.
  const NodeId log_tau = g.add_param_with_transform("tau", ParamTransform::log());
  const NodeId tau = g.add_node(op::Exp{log_tau});
  g.add_term(op::HalfNormalLogp{log_tau, five});
  const std::uint64_t start = g.add_vector_params_with_transform("theta_raw", 8, ParamTransform::identity());
  g.vector_normal_logp(start, 8, 0.0, 1.0);
  // Identity indices 0..7, so the gather puts raw_j at position j.
  const NodeId school = g.add_data("school", {0, 1, 2, 3, 4, 5, 6, 7});
  const NodeId raw = g.add_node(op::Gather{start, 8, school});
  const NodeId scaled = g.add_node(op::ScalarMulVector{tau, raw});
  const NodeId theta = g.add_node(op::ScalarAddVector{mu, scaled});
  const NodeId sig = g.add_data("sigma", sigma);
  const NodeId mean = g.add_node(op::Elementwise{ElementwiseOp::Div, theta, sig});
  const NodeId one = g.add_node(op::Const{1.0});
  const std::uint64_t yslot = g.add_named_obs_data("y", y_scaled, "y");
  g.normal_obs_logp(mean, one, yslot);

  // Starting point: mu, then log tau, then the eight raw effects.
  std::vector<double> x = {1.0, 0.5, 0.1, -0.3, 0.7, 0.2, -1.1, 0.4, 0.0, 0.9};
  report("(b) eight schools, non-centred", g, x, [&](const std::vector<double>& p, Result& r) {
    const double m = p[0], lt = p[1], t = std::exp(lt);
    double lp = -0.5 * (m / 5) * (m / 5) - 0.9189385332046727 - std::log(5.0);
    r.grad[0] = -m / 25;
    // u = ln(tau / 5).
    const double u = lt - std::log(5.0);
    // HalfNormal(5) log density of tau plus the log Jacobian of tau = e^lt: ln tau - ln 5 + 0.5
    // ln(2/pi) - tau^2/50. This equals u - 0.2257913526447274 - 0.5 e^(2u), and its derivative in
    // lt is 1 - e^(2u).
    lp += u - 0.2257913526447274 - 0.5 * std::exp(2 * u);
    r.grad[1] = 1 - std::exp(2 * u);
    for (int j = 0; j < 8; ++j) {
      const double raw_j = p[2 + j];
      lp += -0.9189385332046727 - 0.5 * raw_j * raw_j;
      r.grad[2 + j] = -raw_j;
      // theta_j = mu + tau raw_j, and z is the standardised residual on the scaled data.
      const double th = m + t * raw_j;
      const double z = y_scaled[j] - th / sigma[j];
      lp += -0.9189385332046727 - 0.5 * z * z;
      // d logp / d theta_j = z / sigma_j. The chain rule then gives a factor of 1 for mu, raw_j
      // tau for log tau (since d tau / d lt = tau), and tau for raw_j.
      const double dth = z / sigma[j];
      r.grad[0] += dth;
      r.grad[1] += dth * raw_j * t;
      r.grad[2 + j] += dth * t;
    }
    r.logp = lp;
  });
}

// (c) Poisson GLM through MatVec: alpha ~ N(0, 5), beta ~ N(0, 1) (5 covariates),
// y ~ Poisson(exp(alpha + X beta)), N = 100,000.
void poisson_glm() {
  // Same fixed-seed simulation pattern as (a), with true intercept 0.5 and fixed true slopes.
  const std::uint64_t n = 100000, k = 5;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  std::vector<double> xs(n * k), y(n), lfact(n);
  const std::vector<double> beta_true = {0.3, -0.2, 0.1, 0.25, -0.15};
  for (std::uint64_t i = 0; i < n; ++i) {
    double eta = 0.5;
    for (std::uint64_t j = 0; j < k; ++j) {
      xs[i * k + j] = normal(rng);
      eta += xs[i * k + j] * beta_true[j];
    }
    y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
    // ln y! is precomputed once, so the plain hand-written function (c) spends no lgamma per call.
    lfact[i] = std::lgamma(y[i] + 1.0);
  }
  Graph g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId five = g.add_node(op::Const{5.0});
  const NodeId alpha = distributions::Normal::prior_with_nodes(g, "alpha", zero, five);
  const std::uint64_t start = g.add_vector_params_with_transform("beta", k, ParamTransform::identity());
  g.vector_normal_logp(start, k, 0.0, 1.0);
  const std::uint64_t xslot = g.store_named_matrix("X", xs, n, k);
  const std::uint64_t yslot = g.add_named_obs_data("y", y, "y");
  const NodeId eta = g.add_node(op::MatVec{alpha, xslot, start, k});
  g.obs_logp_poisson_log(eta, yslot);

  // Starting point: alpha, then the five betas, each near its simulated value.
  std::vector<double> x = {0.45, 0.28, -0.18, 0.12, 0.22, -0.1};
  // Holds the residuals y_i - mu_i, which are d logp / d eta_i. Both hand-written functions use
  // it, one after the other.
  std::vector<double> buf(n);
  // The graph scores counts with the exact Poisson mass (k ln(lambda) with lambda = e^eta, and a saddle-point
  // form from k = 16), which costs a logarithm per count that y eta - e^eta - ln y! does not; the second
  // hand-written function calls that same mass, to separate the price of the mass from that of the graph.
  report("(c') Poisson GLM, same exact mass", g, x, [&](const std::vector<double>& p, Result& r) {
    const double a = p[0];
    const double* b = p.data() + 1;
    double lp = -0.5 * (a / 5) * (a / 5) - 0.9189385332046727 - std::log(5.0);
    r.grad[0] = -a / 25;
    for (std::uint64_t j = 0; j < k; ++j) {
      lp += -0.9189385332046727 - 0.5 * b[j] * b[j];
      r.grad[1 + j] = -b[j];
    }
    double ga = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double* row = xs.data() + i * k;
      double acc = 0.0;
      for (std::uint64_t j = 0; j < k; ++j) acc += row[j] * b[j];
      const double mu = std::exp(a + acc);
      lp += count_sampling::log_mass(y[i], mu);
      buf[i] = y[i] - mu;
      ga += buf[i];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const double* row = xs.data() + i * k;
      for (std::uint64_t j = 0; j < k; ++j) r.grad[1 + j] += row[j] * buf[i];
    }
    r.grad[0] += ga;
    r.logp = lp;
  });
  // Both reports share g, x and buf but each builds its own evaluator, so the graph is timed
  // twice.
  report("(c) Poisson GLM N=100000 K=5", g, x, [&](const std::vector<double>& p, Result& r) {
    const double a = p[0];
    const double* b = p.data() + 1;
    double lp = -0.5 * (a / 5) * (a / 5) - 0.9189385332046727 - std::log(5.0);
    r.grad[0] = -a / 25;
    for (std::uint64_t j = 0; j < k; ++j) {
      lp += -0.9189385332046727 - 0.5 * b[j] * b[j];
      r.grad[1 + j] = -b[j];
    }
    double ga = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double* row = xs.data() + i * k;
      double acc = 0.0;
      for (std::uint64_t j = 0; j < k; ++j) acc += row[j] * b[j];
      const double e = a + acc;
      const double mu = std::exp(e);
      // Plain Poisson log mass y eta - e^eta - ln y!, with ln y! taken from lfact.
      lp += y[i] * e - mu - lfact[i];
      buf[i] = y[i] - mu;
      ga += buf[i];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const double* row = xs.data() + i * k;
      for (std::uint64_t j = 0; j < k; ++j) r.grad[1 + j] += row[j] * buf[i];
    }
    r.grad[0] += ga;
    r.logp = lp;
  });
}

// (d) Hierarchical normal model, non-centred: mu ~ N(0, 5), tau ~ HalfNormal(5) and sigma ~ HalfNormal(5) on the
// log scale, raw ~ N(0, 1) for 50 groups, y_i ~ N(mu + tau raw[g_i], sigma) for 2,000 rows. Its vector nodes
// (the gathered effects, their scaling and shift) are 2,000 long each.
void hierarchical() {
  // Fixed-seed data: group effects of scale 0.7 around a level of 1.0, plus noise of scale 0.5.
  // Row i belongs to group i mod 50, so each group has 40 rows.
  const std::uint64_t n = 2000, groups = 50;
  std::mt19937_64 rng(4);
  std::normal_distribution<double> normal;
  std::vector<double> group(n), y(n), effect(groups);
  for (double& v : effect) v = 0.7 * normal(rng);
  for (std::uint64_t i = 0; i < n; ++i) {
    group[i] = static_cast<double>(i % groups);
    y[i] = 1.0 + effect[i % groups] + 0.5 * normal(rng);
  }
  Graph g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId five = g.add_node(op::Const{5.0});
  const NodeId mu = distributions::Normal::prior_with_nodes(g, "mu", zero, five);
  const NodeId log_tau = g.add_param_with_transform("tau", ParamTransform::log());
  const NodeId tau = g.add_node(op::Exp{log_tau});
  g.add_term(op::HalfNormalLogp{log_tau, five});
  const NodeId log_sigma = g.add_param_with_transform("sigma", ParamTransform::log());
  const NodeId sigma = g.add_node(op::Exp{log_sigma});
  g.add_term(op::HalfNormalLogp{log_sigma, five});
  const std::uint64_t start = g.add_vector_params_with_transform("raw", groups, ParamTransform::identity());
  g.vector_normal_logp(start, groups, 0.0, 1.0);
  // Group indices are stored as doubles. The hand-written function recomputes them as i % groups
  // instead of reading this vector.
  const NodeId gidx = g.add_data("g", group);
  const NodeId raw = g.add_node(op::Gather{start, groups, gidx});
  const NodeId scaled = g.add_node(op::ScalarMulVector{tau, raw});
  const NodeId theta = g.add_node(op::ScalarAddVector{mu, scaled});
  const std::uint64_t yslot = g.add_named_obs_data("y", y, "y");
  g.normal_obs_logp(theta, sigma, yslot);

  // Starts near the generating values: mu 1, log 0.7, log 0.5, and raw effects at effect / 0.7
  // plus noise of scale 0.1.
  std::vector<double> x(3 + groups);
  x[0] = 1.0;
  x[1] = std::log(0.7);
  x[2] = std::log(0.5);
  for (std::uint64_t j = 0; j < groups; ++j) x[3 + j] = effect[j] / 0.7 + 0.1 * normal(rng);
  // Per-group gradient accumulator, cleared at the start of every call.
  std::vector<double> graw(groups);
  report("(d) hierarchical, 50 groups x 2000", g, x, [&](const std::vector<double>& p, Result& r) {
    const double m = p[0], t = std::exp(p[1]), s = std::exp(p[2]);
    double lp = -0.5 * (m / 5) * (m / 5) - 0.9189385332046727 - std::log(5.0);
    r.grad[0] = -m / 25;
    // Same HalfNormal(5)-with-Jacobian form as in (b), once for tau and once for sigma.
    const double ut = p[1] - std::log(5.0), us = p[2] - std::log(5.0);
    lp += ut - 0.2257913526447274 - 0.5 * std::exp(2 * ut);
    lp += us - 0.2257913526447274 - 0.5 * std::exp(2 * us);
    r.grad[1] = 1 - std::exp(2 * ut);
    r.grad[2] = 1 - std::exp(2 * us);
    for (std::uint64_t j = 0; j < groups; ++j) {
      lp += -0.9189385332046727 - 0.5 * p[3 + j] * p[3 + j];
      r.grad[3 + j] = -p[3 + j];
      graw[j] = 0.0;
    }
    double ss = 0.0, gm = 0.0, gt = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t gi = i % groups;
      // z is the residual divided by sigma, and d = z / sigma is d logp / d theta_i.
      const double z = (y[i] - (m + t * p[3 + gi])) / s;
      ss += z * z;
      const double d = z / s;
      gm += d;
      gt += d * p[3 + gi];
      // Each row adds tau d to its own group's raw gradient. For log tau, the sum of d raw is
      // multiplied by tau after the loop.
      graw[gi] += d * t;
    }
    // The likelihood is summed in one step: n (-ln sqrt(2 pi) - ln sigma) - 0.5 sum z^2.
    lp += static_cast<double>(n) * (-0.9189385332046727 - std::log(s)) - 0.5 * ss;
    r.grad[0] += gm;
    r.grad[1] += gt * t;
    // The derivative with respect to log sigma of -n ln sigma - 0.5 sum z^2 is -n + sum z^2,
    // because each z scales as 1 / sigma.
    r.grad[2] += ss - static_cast<double>(n);
    for (std::uint64_t j = 0; j < groups; ++j) r.grad[3 + j] += graw[j];
    r.logp = lp;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text it cannot read.
  if (argc > 1) seconds_per_run = std::atof(argv[1]);
  // The negated test also catches NaN, so any non-positive or unreadable value falls back to 1
  // second.
  if (!(seconds_per_run > 0)) seconds_per_run = 1.0;
  // Models are chosen by letters anywhere in the second argument. They always run in the order a,
  // b, c, d, and 'c' runs both Poisson reports.
  const std::string which = argc > 2 ? argv[2] : "abcd";
  std::printf("gradient evaluations per second (forward + reverse); ratio = hand-written / graph\n");
  if (which.find('a') != std::string::npos) logistic_regression();
  if (which.find('b') != std::string::npos) eight_schools();
  if (which.find('c') != std::string::npos) poisson_glm();
  if (which.find('d') != std::string::npos) hierarchical();
  return 0;
}
