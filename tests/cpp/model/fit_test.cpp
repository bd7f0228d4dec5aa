// Model fits: construction checks, positions, training data, evaluations over draws and posterior prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/shuffle.hpp"
#include "tests/cpp/model/fit_fixtures.hpp"

namespace {

using namespace fit_fixtures;
namespace rnd = zorvik_platform::random;
namespace par = zorvik_platform::parallel;
using zorvik_core::graph::ElementwiseOp;

// Used as a payload element that makes a second binding of "y" conflict.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unlike the artifact tests' helper, this one takes the binding, so tests can pass conflicting or
// foreign bindings.
fit::ModelFit make_fit(const native::GraphModel& model, data::DataBinding binding, smp::SampleResult result) {
  auto f = fit::ModelFit::make(model, std::move(binding), std::move(result));
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

// The fixture's posterior uses 2 warm-up iterations. With sigma_param false, every coordinate uses
// the identity transform.
fit::ModelFit regression_fit(std::size_t chains, std::size_t draws, bool sigma_param = true) {
  const auto model = compile_model(regression_spec(sigma_param));
  return make_fit(model, bind_data(model, regression_inputs()), posterior(model, chains, draws));
}

// Runs f inside a pool of the given size, shuts the pool down, and returns f's result, so the same
// evaluation can be compared across worker counts.
template <class F>
auto on_workers(std::size_t workers, F&& f) {
  auto pool = par::ThreadPool::build(workers);
  EXPECT_TRUE(pool);
  auto r = (*pool)->install(f);
  (*pool)->shutdown();
  return r;
}

// ----- construction, positions, training data

TEST(ModelFit, RefusesPosteriorsThatDoNotMatchTheModel) {
  const auto model = compile_model(regression_spec());
  auto result = posterior(model, 1, 3);
  // Alpha and beta swap places, so the names match as a set but not in order.
  std::swap(result.param_names[0], result.param_names[1]);
  auto r = fit::ModelFit::make(model, bind_data(model, regression_inputs()), result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "posterior parameter names/order differ from the model");

  spec::ModelSpec other_spec;
  other_spec.priors.push_back(normal("alpha", 0, 1));
  const auto other = compile_model(other_spec);
  // The binding comes from another model's schema, which has no data keys, so it is refused
  // against this model's schema.
  auto foreign = fit::ModelFit::make(model, bind_data(other, {}), posterior(model, 1, 3));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "binding was created for a different data schema");
}

TEST(ModelFit, CountsDrawsOfChainZero) {
  const auto model = compile_model(regression_spec());
  smp::SampleResult empty;
  empty.param_names = model.graph->param_names;
  // A result with names but no chains counts zero draws rather than failing.
  EXPECT_EQ(make_fit(model, bind_data(model, regression_inputs()), empty).num_draws(), 0u);
  // Three chains of 7 give 7: the count is per chain, not the total of 21.
  EXPECT_EQ(regression_fit(3, 7).num_draws(), 7u);
}

TEST(ModelFit, PositionsInvertTheTransformsWhenNoneAreStored) {
  spec::ModelSpec s;
  s.priors.push_back(half_normal("sigma", 1.0));
  s.priors.push_back(spec::prior::Uniform{"u", 0.0, 10.0});
  s.priors.push_back(spec::prior::Beta{"p", 2.0, 2.0});
  s.priors.push_back(normal("m", 0.0, 1.0));
  const auto model = compile_model(s);
  smp::SampleResult r;
  r.param_names = model.graph->param_names;
  // One chain of one draw over sigma, u, p and m, in that order.
  r.samples = smp::draws_from_rows({{{2.0, 5.0, 0.25, -1.5}}}).value();
  const auto unstored = make_fit(model, bind_data(model, {}), r);
  const auto p = unstored.position(0, 0);
  // Without stored positions, the position is computed into its own storage rather than viewing
  // the draws.
  EXPECT_FALSE(p.is_view());
  // log 2 for sigma. u = 5 is the midpoint of (0, 10) and maps to 0. p = 0.25 maps to its logit,
  // log 0.25 - log 0.75. m stays at -1.5.
  const std::vector<double> expected = {std::log(2.0), 0.0, std::log(0.25) - std::log1p(-0.25), -1.5};
  ASSERT_EQ(p.values().size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(p.values()[k], expected[k]);

  // The stored 9s do not match the draws, yet the fit returns them as they stand, viewing the
  // stored row itself.
  r.unconstrained_samples = std::make_shared<const smp::Draws>(smp::draws_from_rows({{{9.0, 9.0, 9.0, 9.0}}}).value());
  const auto stored = make_fit(model, bind_data(model, {}), r);
  const auto v = stored.position(0, 0);
  EXPECT_TRUE(v.is_view());
  EXPECT_EQ(v.values().data(), (*stored.posterior()->unconstrained_samples)[0][0].data());
}

// y ~ Normal(a + b x, 1) and z ~ Normal(c y, 1): "y" is observed by one likelihood and a predictor of the other.
spec::ModelSpec shared_column_spec() {
  spec::ModelSpec s;
  // Three standard normal priors, one for each of a, b and c.
  for (const char* n : {"a", "b", "c"}) s.priors.push_back(normal(n, 0, 1));
  spec::LikelihoodSpec first;
  first.name = "y_obs";
  first.mu_expr = MuExpr::add(MuExpr::param("a"), MuExpr::param_times_data("b", "x"));
  first.sigma = spec::SigmaSpec::constant(1.0);
  first.observed_key = "y";
  spec::LikelihoodSpec second;
  second.name = "z_obs";
  second.mu_expr = MuExpr::param_times_data("c", "y");
  second.sigma = spec::SigmaSpec::constant(1.0);
  second.observed_key = "z";
  s.likelihoods.push_back(std::move(first));
  s.likelihoods.push_back(std::move(second));
  return s;
}

TEST(ModelFit, TrainingListsEachKeyOnceInKeyOrder) {
  const auto model = compile_model(shared_column_spec());
  data::DataInputs in;
  // Inserted in reverse order, so the sorted listing below reflects key order, not insertion
  // order.
  in.vectors["z"] = payload({5, 6});
  in.vectors["y"] = payload({3, 4});
  in.vectors["x"] = payload({1, 2});
  auto binding = bind_data(model, in);
  const auto f = make_fit(model, binding, posterior(model, 1, 2));
  auto t = f.training();
  ASSERT_TRUE(t) << t.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : t->vectors) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "z"}));
  // "y" is both observed and a predictor, yet it is listed once.
  EXPECT_EQ(t->vectors.at("y"), (std::vector<double>{3, 4}));
  auto maps = f.training_data();
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->vectors.size(), 3u);

  // The same key bound to two different payloads cannot be listed.
  for (const auto& other : {std::vector<double>{3, 5}, std::vector<double>{3, kNaN}}) {
    auto conflicting = binding;
    for (std::size_t i = 0; i < model.graph->schema.vectors.size(); ++i) {
      if (model.graph->schema.vectors[i].key == "y") conflicting.vectors[i] = payload(other);
    }
    const auto g = make_fit(model, conflicting, posterior(model, 1, 2));
    auto r = g.training();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid graph fit artifact: one data key refers to conflicting training payloads");
  }
}

// ----- evaluations

TEST(FitEvaluations, EqualASerialSweepForAnyWorkerCount) {
  // 4 chains of 100 draws give 400 draws in all.
  const auto f = regression_fit(4, 100);  // 7 chunks: six of 64 draws and one of 16
  const auto g = f.graph();
  // The same deterministics computed on 1 worker and on 4 workers must equal the serial sweep
  // exactly.
  auto one = on_workers(1, [&] { return f.deterministics(g); });
  auto many = on_workers(4, [&] { return f.deterministics(g); });
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(many);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].name, "ab");
  // A length of 0 marks a scalar deterministic with one value per draw, 400 in all. "mu" has 4
  // values per draw, which gives 1600.
  EXPECT_EQ((*one)[0].len, 0u);
  EXPECT_EQ((*one)[0].values.size(), 400u);
  EXPECT_EQ((*one)[1].name, "mu");
  EXPECT_EQ((*one)[1].len, 4u);
  EXPECT_EQ((*one)[1].values.size(), 1600u);

  // The reference runs a forward pass at each position, in chain-major order, then draw, then
  // observation.
  auto evaluator = zorvik_core::autodiff::Evaluator::try_new(g);
  ASSERT_TRUE(evaluator);
  std::vector<double> ab, mu;
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t d = 0; d < 100; ++d) {
      evaluator->forward(g, f.position(c, d).values());
      // Graph output 0 is "ab" and output 1 is "mu", matching the order of the deterministics.
      ab.push_back(evaluator->vec_elem(g.outputs[0].second, 0));
      for (std::size_t i = 0; i < 4; ++i) mu.push_back(evaluator->vec_elem(g.outputs[1].second, i));
    }
  }
  EXPECT_EQ((*one)[0].values, ab);
  EXPECT_EQ((*one)[1].values, mu);
  EXPECT_EQ((*many)[0].values, ab);
  EXPECT_EQ((*many)[1].values, mu);
  // alpha * beta at chain 2, draw 5: (0.1 + 0.07) * (0.1 + 0.08).
  EXPECT_DOUBLE_EQ((*one)[0].values[2 * 100 + 5], (0.1 + 0.01 * 7) * (0.1 + 0.01 * 8));

  auto ll_one = on_workers(1, [&] { return f.log_likelihood(); });
  auto ll_many = on_workers(4, [&] { return f.log_likelihood(); });
  ASSERT_TRUE(ll_one) << ll_one.error().message();
  ASSERT_EQ(ll_one->size(), 1u);
  // The log-likelihood has one entry per likelihood, and worker count must not change any bit of
  // it.
  EXPECT_EQ(*ll_one, *ll_many);
  // Chain 1, draw 2, observation 3: alpha 0.13, beta 0.14, sigma 0.15, x 2, y 3.2.
  const double z = (3.2 - (0.13 + 0.14 * 2.0)) / 0.15;
  // Values are laid out chain-major with 4 observations per draw, so chain 1, draw 2, observation
  // 3 sits at (100 + 2) * 4 + 3.
  EXPECT_NEAR((*ll_one)[0][(100 + 2) * 4 + 3], -0.5 * z * z - std::log(0.15) - 0.5 * std::log(2 * std::numbers::pi), 1e-12);
}

TEST(FitEvaluations, ReportTheFirstNonFiniteDeterministicDraw) {
  auto s = regression_spec(false);
  s.deterministics.emplace_back("lg", MuExpr::unary(ElementwiseOp::Log, MuExpr::param("alpha")));
  const auto model = compile_model(s);
  auto result = posterior(model, 3, 50);
  // log(alpha) is NaN at chain 1, draw 3 and again at chain 2, draw 0. The first in chain-major
  // order (flat draw 53, before flat draw 100) must be the one reported.
  result.samples[1][3][0] = -1.0;
  result.samples[2][0][0] = -1.0;
  const auto f = make_fit(model, bind_data(model, regression_inputs()), result);
  auto r = f.deterministics(f.graph());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deterministic 'lg' is nonfinite at chain 1, draw 3");
}

TEST(FitEvaluations, EmptyModelsAndInfiniteLogLikelihoods) {
  spec::ModelSpec bare;
  bare.priors.push_back(normal("alpha", 0, 1));
  const auto model = compile_model(bare);
  const auto f = make_fit(model, bind_data(model, {}), posterior(model, 2, 5));
  // A model with no likelihoods or deterministics yields empty results rather than an error.
  EXPECT_TRUE(f.deterministics(f.graph())->empty());
  EXPECT_TRUE(f.log_likelihood()->empty());

  spec::ModelSpec poisson;
  poisson.priors.push_back(normal("alpha", 0, 1));
  spec::LikelihoodSpec lik;
  lik.family = LikelihoodFamily::PoissonLog;
  lik.name = "count_obs";
  lik.mu_expr = MuExpr::param("alpha");
  lik.observed_key = "count";
  poisson.likelihoods.push_back(std::move(lik));
  const auto pmodel = compile_model(poisson);
  auto result = posterior(pmodel, 1, 2);
  result.samples[0][1][0] = 800.0;  // the rate overflows
  data::DataInputs in;
  in.vectors["count"] = payload({2.0});
  const auto pf = make_fit(pmodel, bind_data(pmodel, in), result);
  auto ll = pf.log_likelihood();
  ASSERT_TRUE(ll) << ll.error().message();
  // Draw 0 has a small rate and gives a finite value; an overflowing draw yields negative infinity
  // rather than a refusal.
  EXPECT_TRUE(std::isfinite((*ll)[0][0]));
  EXPECT_EQ((*ll)[0][1], -std::numeric_limits<double>::infinity());
}

TEST(FitEvaluations, RefuseResultsAboveTheSizeLimit) {
  spec::ModelSpec s = regression_spec(false);
  // Only alpha and y remain, so the result holds one value per draw per observation.
  s.deterministics.clear();
  s.likelihoods[0].mu_expr = MuExpr::param("alpha");
  s.priors.pop_back();
  const auto model = compile_model(s);
  data::DataInputs in;
  // 2 chains of 1000 draws times 500001 observations is 1000002000, one over a million times more
  // than the limit allows.
  in.vectors["y"] = payload(std::vector<double>(500'001, 0.5));
  const auto f = make_fit(model, bind_data(model, in), posterior(model, 2, 1000));
  auto r = f.log_likelihood();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "log-likelihood would hold 1000002000 values, above the safety limit of 1000000000; reduce the draws used, "
            "the number of observations or the prediction sizes");

  // 2000 * 500000 is exactly the limit, and it is accepted.
  const std::uint64_t exact[] = {2000, 500'000};
  EXPECT_TRUE(fit::check_fit_size("log-likelihood", exact));
  // A product that overflows 64 bits gets its own message instead of a wrapped count.
  const std::uint64_t overflow[] = {~std::uint64_t{0}, 2};
  EXPECT_EQ(fit::check_fit_size("deterministics", overflow).error().message(),
            "deterministics size overflows the safety limit of 1000000000 values; reduce the draws used, the number of "
            "observations or the prediction sizes");
}

// ----- posterior prediction

TEST(PosteriorPrediction, SelectionUsesTheGeneratorOnlyForASubset) {
  rnd::ChaCha8 used(11), fresh(11);
  auto all = fit::select_posterior_draw_indices(10, std::nullopt, used);
  EXPECT_EQ(all, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Without a limit, or with a limit of 25 against 10 draws, every index is returned in order. The
  // generator is left untouched, as the next comparison with a fresh one shows.
  EXPECT_EQ(fit::select_posterior_draw_indices(10, 25, used), all);
  EXPECT_EQ(used.next_u32(), fresh.next_u32());

  rnd::ChaCha8 a(11), b(11);
  // A subset is the first 3 entries of a full shuffle of 0..9, sorted.
  auto some = fit::select_posterior_draw_indices(10, 3, a);
  std::vector<std::uint64_t> shuffled(10);
  std::iota(shuffled.begin(), shuffled.end(), 0);
  rnd::shuffle(b, std::span<std::uint64_t>(shuffled));
  shuffled.resize(3);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(some, shuffled);
  EXPECT_EQ(a.next_u32(), b.next_u32());  // one full shuffle consumed, nothing more

  rnd::ChaCha8 c(11);
  // A limit of zero selects nothing.
  EXPECT_TRUE(fit::select_posterior_draw_indices(10, 0, c).empty());
}

TEST(PosteriorPrediction, SeedsFixTheSimulationAndExpectedValuesIgnoreThem) {
  const auto f = regression_fit(2, 10);
  const auto g = f.prediction_graph(std::nullopt, std::nullopt).value();
  // The arguments are the graph, the draw limit, the seed, and whether to return expected values
  // instead of simulations.
  auto a = f.posterior_predictive(g, std::nullopt, 5, false).value();
  auto b = f.posterior_predictive(g, std::nullopt, 5, false).value();
  auto big_limit = f.posterior_predictive(g, 20, 5, false).value();
  auto other = f.posterior_predictive(g, std::nullopt, 6, false).value();
  EXPECT_EQ(a.values, b.values);
  // A limit of 20 equals the 2 * 10 draws, so the selection and the simulation match the unlimited
  // run.
  EXPECT_EQ(a.values, big_limit.values);
  EXPECT_NE(a.values, other.values);
  ASSERT_EQ(a.draw_pairs.size(), 20u);
  // Pairs are (chain, draw) in chain-major order, with 10 draws per chain, so entry 11 is (1, 1).
  EXPECT_EQ(a.draw_pairs[11], (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(a.lengths, (std::vector<std::uint64_t>{4}));
  // 20 draws of 4 observations each give 80 values.
  EXPECT_EQ(a.values[0].size(), 80u);

  auto e1 = f.posterior_predictive(g, std::nullopt, 1, true).value();
  auto e2 = f.posterior_predictive(g, std::nullopt, 2, true).value();
  // Expected values do not use the seed, so seeds 1 and 2 agree.
  EXPECT_EQ(e1.values, e2.values);
  // The expected value of a normal likelihood is its mean: the "mu" deterministic.
  EXPECT_EQ(e1.values[0], f.deterministics(g).value()[1].values);

  auto subset = f.posterior_predictive(g, 7, 5, false).value();
  ASSERT_EQ(subset.draw_pairs.size(), 7u);
  EXPECT_TRUE(std::is_sorted(subset.draw_pairs.begin(), subset.draw_pairs.end()));
  // A zero limit gives an empty prediction, not an error.
  EXPECT_EQ(f.posterior_predictive(g, 0, 5, false).value().values[0].size(), 0u);
}

TEST(PosteriorPrediction, GridKeepsTheSameDrawsInEveryChain) {
  const auto f = regression_fit(4, 100);
  for (const auto& [limit, per_chain] : std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>>{
           {10, 2}, {3, 1}, {std::nullopt, 100}, {1000, 100}}) {
    auto r = f.posterior_predictive_grid(limit, 9);
    ASSERT_TRUE(r) << r.error().message();
    const auto& [draws, selected] = *r;
    ASSERT_EQ(selected.size(), per_chain);
    ASSERT_EQ(draws.draw_pairs.size(), 4 * per_chain);
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t j = 0; j < per_chain; ++j) {
        // Pairs are chain-major, and chain c pairs with the same selected draw indices as every
        // other chain.
        EXPECT_EQ(draws.draw_pairs[c * per_chain + j], (std::pair<std::uint64_t, std::uint64_t>{c, selected[j]}));
      }
    }
  }
  // The grid is the simulation of its pairs on the same stream, after the selection.
  auto [grid, selected] = f.posterior_predictive_grid(10, 9).value();
  // The grid's generator is seeded from seed 9 and the prediction tag. The selection over 100
  // draws with 2 per chain consumes it first, and the simulation continues on the same stream.
  rnd::ChaCha8 rng(rnd::stream_seed(9, rnd::kTagPredGen));
  EXPECT_EQ(fit::select_posterior_draw_indices(100, 2, rng), selected);
  auto replay = f.simulate(f.graph(), grid.draw_pairs, false, rng).value();
  EXPECT_EQ(replay.values, grid.values);

  // No chains: nothing to divide among.
  const auto model = compile_model(regression_spec());
  smp::SampleResult empty;
  empty.param_names = model.graph->param_names;
  // With no chains, the selection is empty and no error is raised.
  auto none = make_fit(model, bind_data(model, regression_inputs()), empty).posterior_predictive_grid(10, 1);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->second.empty());
}

TEST(PosteriorPrediction, LogNormalExpectedValuesUseTheScale) {
  spec::ModelSpec s;
  s.priors.push_back(normal("alpha", 0, 1));
  s.priors.push_back(half_normal("sigma", 1));
  spec::LikelihoodSpec lik;
  lik.family = LikelihoodFamily::LogNormal;
  lik.name = "y_obs";
  lik.mu_expr = MuExpr::param("alpha");
  lik.sigma = spec::SigmaSpec::param("sigma");
  lik.observed_key = "y";
  s.likelihoods.push_back(std::move(lik));
  const auto model = compile_model(s);
  data::DataInputs in;
  in.vectors["y"] = payload({1.5, 2.5});
  const auto f = make_fit(model, bind_data(model, in), posterior(model, 1, 3));
  // Expected values use no randomness, so seed 0 is arbitrary here.
  auto e = f.posterior_predictive(f.graph(), std::nullopt, 0, true).value();
  for (std::size_t d = 0; d < 3; ++d) {
    const double alpha = 0.1 + 0.01 * d, sigma = 0.11 + 0.01 * d;
    // Alpha is coordinate 0 and sigma coordinate 1. Entry 2 * d is the first of draw d's two
    // observations, and the log-normal mean is exp(alpha + sigma^2 / 2).
    EXPECT_NEAR(e.values[0][2 * d], std::exp(alpha + sigma * sigma / 2), 1e-14);
  }
}

TEST(PosteriorPrediction, NewDataAndSizes) {
  const auto f = regression_fit(4, 500);
  // 4 chains of 500 draws times one million "obs" values is 2e9, twice the limit.
  auto refused = f.prediction_graph(std::nullopt, std::unordered_map<std::string, std::uint64_t>{{"obs", 1'000'000}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "prediction would hold 2000000000 values, above the safety limit of 1000000000; reduce the draws used, the "
            "number of observations or the prediction sizes");

  data::DataInputs in;
  in.vectors["x"] = payload({10.0, 20.0});
  auto g = f.prediction_graph(std::move(in), std::nullopt);
  ASSERT_TRUE(g) << g.error().message();
  auto det = f.deterministics(*g).value();
  EXPECT_EQ(det[1].len, 2u);
  // New x of length 2 resizes "mu". Entry 1 is chain 0, draw 0, observation 1: alpha 0.1 plus beta
  // 0.11 times 20.
  EXPECT_DOUBLE_EQ(det[1].values[1], 0.1 + 0.11 * 20.0);
  auto sim = f.posterior_predictive(*g, 3, 1, false).value();
  EXPECT_EQ(sim.lengths, (std::vector<std::uint64_t>{2}));
  // 3 selected draws times 2 new observations give 6 values.
  EXPECT_EQ(sim.values[0].size(), 6u);

  // New data that omits "x" is refused, even though the sizes map is present.
  auto missing = f.prediction_graph(data::DataInputs{}, std::unordered_map<std::string, std::uint64_t>{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing prediction data key 'x'");
}

}  // namespace
