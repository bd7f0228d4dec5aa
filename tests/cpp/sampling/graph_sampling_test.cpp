/*
 * Tests end-to-end sampling of models built as computation graphs. Each test assembles a Graph of
 * parameters, constants and log-density terms, then moves it into a shared const pointer with a
 * DataBinding through bind. It then runs sample_bound_with_init and checks the posterior moments
 * against closed-form conjugate answers. Other tests cover the refusal of discrete latent
 * parameters, the checks on supplied starting vectors and bindings, reproducibility across thread
 * counts, and the single-chain NUTS and HMC kernels on a bound graph.
 */
#include "core/sampling/graph_sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sampling/analytic_targets.hpp"
#include "core/graph/distributions.hpp"

namespace smp = zorvik_core::sampler;
namespace gr = zorvik_core::graph;
namespace op = zorvik_core::graph::op;
namespace dist = zorvik_core::distributions;
namespace data = zorvik_core::data;
using gr::Graph;
using gr::NodeId;
using gr::ParamTransform;

namespace {

// The seed is fixed at 42 so every run repeats; NUTS with the Auto metric is the default, and
// tests override the sampler or the leapfrog count where they need to.
smp::SamplerConfig config(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws) {
  smp::SamplerConfig c;
  c.chains = chains;
  c.draws = draws;
  c.warmup = warmup;
  c.step_size = 0.0;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 10;
  c.max_tree_depth = 10;
  c.seed = 42;
  c.metric = zorvik_core::mass_matrix::MetricKind::Auto;
  c.sampler = smp::SamplerKind::Nuts;
  return c;
}

struct Bound {
  std::shared_ptr<const Graph> graph;
  data::DataBinding binding;
};

// The graph is moved into shared ownership before DataBinding::from_graph reads it, so the binding
// is built from the same object the sampler will use.
Bound bind(Graph g) {
  auto shared = std::make_shared<const Graph>(std::move(g));
  auto b = data::DataBinding::from_graph(*shared);
  EXPECT_TRUE(b.has_value());
  return {shared, std::move(*b)};
}

// The mean and sd of parameter j's draws must lie within 4 Monte Carlo standard errors of the
// analytic values.
void expect_recovered(const smp::SampleResult& r, std::size_t j, double mean, double sd) {
  const auto m = zorvik_test::moments(r.draws_of(j));
  EXPECT_NEAR(m.mean, mean, 4 * m.mcse_mean) << j;
  EXPECT_NEAR(m.sd, sd, 4 * m.mcse_sd) << j;
}

// The eight observations sum to 10.0, which the conjugate formulas below rely on.
const std::vector<double> y_cont = {0.8, 1.9, 1.2, 0.3, 2.4, 1.1, 0.7, 1.6};

}  // namespace

TEST(GraphSampling, NormalNormalWithKnownSigma) {
  // mu ~ Normal(0, 2), y_i ~ Normal(mu, 1.5).
  Graph g;
  // The returned slot identifies the observation vector that the broadcast and likelihood nodes
  // refer to.
  const std::uint64_t slot = g.add_named_obs_data("y", y_cont, "lik");
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId two = g.add_node(op::Const{2.0});
  const NodeId mu = dist::Normal::prior_with_nodes(g, "mu", zero, two);
  const NodeId sigma = g.add_node(op::Const{1.5});
  // mu is broadcast to every observation, giving y_i ~ Normal(mu, 1.5).
  g.normal_obs_logp(g.add_node(op::BroadcastToObs{mu, slot}), sigma, slot);
  auto [graph, binding] = bind(std::move(g));

  auto r = smp::sample_bound_with_init(graph, binding, config(4, 500, 1000), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // mu has no transform here, and the result carries no separate unconstrained sample array.
  EXPECT_EQ(r->unconstrained_samples, nullptr);
  EXPECT_EQ(r->param_names, std::vector<std::string>{"mu"});
  double sum = 0.0;
  for (double v : y_cont) sum += v;
  // The precision is 1/4 + 8/2.25 ≈ 3.806, so the mean is (10/2.25)/3.806 ≈ 1.168 and the sd is
  // sqrt(1/3.806) ≈ 0.513.
  const double prec = 1 / 4.0 + y_cont.size() / 2.25;
  expect_recovered(*r, 0, (sum / 2.25) / prec, std::sqrt(1 / prec));

  // Same seed, any thread count: the same draws.
  auto c = config(3, 100, 50);
  // The thread settings 0, 3 and 1 must all give identical samples, and 1 must also give identical
  // transitions to 0.
  c.threads = 0;
  auto a = smp::sample_bound_with_init(graph, binding, c, std::nullopt);
  c.threads = 3;
  auto b = smp::sample_bound_with_init(graph, binding, c, std::nullopt);
  c.threads = 1;
  auto d = smp::sample_bound_with_init(graph, binding, c, std::nullopt);
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->samples, b->samples);
  EXPECT_EQ(a->samples, d->samples);
  EXPECT_EQ(a->transitions, d->transitions);
}

TEST(GraphSampling, GammaPriorWithExponentialLikelihood) {
  // lambda ~ Gamma(2, rate 1) on a log coordinate; y_i ~ Exponential(rate lambda), predictor log lambda.
  Graph g;
  const std::uint64_t slot = g.add_named_obs_data("y", y_cont, "lik");
  const NodeId lambda = dist::Gamma::prior(g, "lambda", 2.0, 1.0);
  // Gamma::prior builds lambda as Exp of a log-scale node, and its operand is taken as log λ;
  // std::get throws if that node is not an Exp.
  const NodeId log_lambda = std::get<op::Exp>(g.nodes[lambda].op).operand;
  g.obs_logp_exponential_log(g.add_node(op::BroadcastToObs{log_lambda, slot}), slot);
  auto [graph, binding] = bind(std::move(g));

  auto c = config(4, 500, 1000);
  c.sampler = smp::SamplerKind::Hmc;
  c.num_leapfrog_steps = 8;
  auto r = smp::sample_bound_with_init(graph, binding, c, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_NE(r->unconstrained_samples, nullptr);
  // Chain 1, draw 5: the constrained value must be exactly exp of the unconstrained one.
  EXPECT_EQ(r->samples[1][5][0], std::exp((*r->unconstrained_samples)[1][5][0]));
  double sum = 0.0;
  for (double v : y_cont) sum += v;
  // The posterior is Gamma(2 + 8, rate 1 + 10), so the mean is 10/11 ≈ 0.909 and the sd is
  // sqrt(10)/11 ≈ 0.287.
  const double shape = 2.0 + y_cont.size(), rate = 1.0 + sum;
  expect_recovered(*r, 0, shape / rate, std::sqrt(shape) / rate);
}

TEST(GraphSampling, BetaPriorWithBernoulliLikelihood) {
  // p ~ Beta(2, 3) on a logit coordinate; 7 successes in 10 Bernoulli-logit observations.
  Graph g;
  const std::uint64_t slot = g.add_named_obs_data("y", {1, 1, 0, 1, 1, 0, 1, 1, 0, 1}, "lik");
  const NodeId p = g.add_param_with_transform("p", ParamTransform::logit());
  g.add_term(op::BetaLogp{0, 1, 2.0, 3.0});
  g.obs_logp_bernoulli_logit(g.add_node(op::BroadcastToObs{p, slot}), slot);
  auto [graph, binding] = bind(std::move(g));

  auto r = smp::sample_bound_with_init(graph, binding, config(4, 500, 1000), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The posterior is Beta(2 + 7, 3 + 3) = Beta(9, 6), so the mean is 0.6 and the sd is
  // sqrt(0.24/16) ≈ 0.122.
  const double a = 9.0, b = 6.0, mean = a / (a + b);
  expect_recovered(*r, 0, mean, std::sqrt(mean * (1 - mean) / (a + b + 1)));
  // The diagnostics of the result see the same draws.
  EXPECT_EQ(r->diagnostics().params[0].mean, r->mean()[0]);
}

// The terms are added in the order c, a, b, a, a, yet the message lists a, a, b, c: the duplicate
// (a, Bernoulli) pair appears once, and the term on a constant is not reported.
TEST(GraphSampling, DiscreteLatentParametersAreRefusedInCoordinateOrder) {
  Graph g;
  const NodeId a = g.add_param_with_transform("a", ParamTransform::identity());
  const NodeId b = g.add_param_with_transform("b", ParamTransform::identity());
  const NodeId c = g.add_param_with_transform("c", ParamTransform::identity());
  const NodeId half = g.add_node(op::Const{0.5});
  g.add_node(op::BernoulliLogp{c, half});
  g.add_node(op::BernoulliLogp{a, half});
  g.add_node(op::PoissonLogp{g.add_node(op::Exp{b}), half});  // reached through an operand chain
  g.add_node(op::BernoulliLogp{a, half});                     // the same pair again
  g.add_node(op::PoissonLogp{a, half});                       // a second kind for a
  g.add_node(op::BernoulliLogp{half, half});                  // no parameter behind it
  EXPECT_EQ(smp::reject_discrete_latent_parameters(g).error(),
            "discrete latent parameter(s) 'a' (Bernoulli), 'a' (Poisson), 'b' (Poisson), 'c' (Bernoulli) cannot be "
            "sampled with HMC/NUTS: gradient-based samplers evolve a continuous state, so a discrete parameter "
            "requires marginalisation or a discrete transition kernel. Bernoulli and Poisson priors are available "
            "for prior-predictive simulation only; for discrete observations use a Bernoulli-logit or Poisson-log "
            "observation likelihood instead.");
  // A discrete term whose operands are only constants has no parameter behind it, so the graph
  // passes.
  Graph clean;
  const NodeId k = clean.add_node(op::Const{1.0});
  clean.add_node(op::PoissonLogp{k, k});
  EXPECT_TRUE(smp::reject_discrete_latent_parameters(clean).has_value());

  // A sampling run is refused before any chain starts.
  auto [graph, binding] = bind(std::move(g));
  auto cfg = config(2, 10, 10);
  auto r = smp::sample_bound_with_init(graph, binding, cfg, std::nullopt);
  ASSERT_FALSE(r.has_value());
  // rfind(prefix, 0) == 0 checks that the error starts with the same message, so the run fails
  // before any chain starts.
  EXPECT_EQ(r.error().rfind("discrete latent parameter(s) 'a' (Bernoulli)", 0), 0u);
}

TEST(GraphSampling, InitsAndBindingChecks) {
  Graph g;
  const std::uint64_t slot = g.add_named_obs_data("y", y_cont, "lik");
  const NodeId lambda = dist::Gamma::prior(g, "lambda", 2.0, 1.0);
  const NodeId log_lambda = std::get<op::Exp>(g.nodes[lambda].op).operand;
  g.obs_logp_exponential_log(g.add_node(op::BroadcastToObs{log_lambda, slot}), slot);
  auto [graph, binding] = bind(std::move(g));
  const auto c = config(2, 50, 20);

  // Start vectors are checked by shape and by the evaluator at each point; a huge log rate overflows.
  EXPECT_EQ(smp::checked_initial(*graph, binding, c, smp::InitList{{0.0}}).error(),
            "init must contain one finite unconstrained parameter vector per chain");
  // A log rate of 800 makes exp(800) overflow to +inf, so the log density at that start is -inf.
  EXPECT_EQ(smp::checked_initial(*graph, binding, c, smp::InitList{{0.0}, {800.0}}).error(),
            "initial log density is not finite at the supplied initialization (-inf)");
  auto ok = smp::checked_initial(*graph, binding, c, smp::InitList{{0.1}, {-0.3}});
  ASSERT_TRUE(ok.has_value());
  // On success, the returned list is the supplied list unchanged.
  EXPECT_EQ(**ok, (smp::InitList{{0.1}, {-0.3}}));
  auto r = smp::sample_bound_with_init(graph, binding, c, smp::InitList{{0.1}, {-0.3}});
  ASSERT_TRUE(r.has_value()) << r.error();

  // A binding whose observed values the likelihood refuses fails with the binding's message.
  data::DataInputs inputs;
  // The value -2.0 is one the exponential likelihood refuses; binding itself succeeds, and the
  // refusal comes only from validate_for.
  inputs.vectors["y"] = std::make_shared<const std::vector<double>>(std::vector<double>{1.0, -2.0});
  auto bad = data::DataBinding::bind(graph->schema, std::move(inputs), "1", true, true);
  ASSERT_TRUE(bad.has_value());
  const auto expected = bad->validate_for(*graph);
  ASSERT_FALSE(expected.has_value());
  // The sampler reports exactly the binding's validation message.
  EXPECT_EQ(smp::sample_bound_with_init(graph, *bad, c, std::nullopt).error(), expected.error().message());
}

TEST(GraphSampling, KernelsOverABoundGraph) {
  Graph g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId one = g.add_node(op::Const{1.0});
  dist::Normal::prior_with_nodes(g, "x", zero, one);
  auto [graph, binding] = bind(std::move(g));
  zorvik_core::hmc::ChainSettings s;
  s.step_size = 0.0;
  s.target_accept = 0.8;
  s.steps = 6;
  s.warmup = 50;
  s.draws = 30;
  // rng and rng2 start from the same seed, so the NUTS and HMC kernels get identical streams.
  zorvik_platform::random::ChaCha8 rng(1), rng2(1);
  auto n = zorvik_core::nuts::run_chain_bound_unguarded(*graph, binding, s, rng, std::nullopt, nullptr);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(n->samples.size(), 30u);
  auto h = zorvik_core::hmc::run_chain_bound_unguarded(*graph, binding, s, rng2, std::nullopt, nullptr);
  ASSERT_TRUE(h.has_value()) << h.error();
  // HMC transitions record no tree depth, which distinguishes them from NUTS.
  EXPECT_FALSE(h->transitions[0].tree_depth.has_value());
}
