// Batch sampling of graph models: cell seeds, error modes and the batch-level refusals.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/model/fit_fixtures.hpp"

namespace {

using namespace fit_fixtures;

// Chains, draws and tree depth are kept small so each batch cell samples quickly. The default seed
// 42 is the base the position seed test builds on.
native::BatchSamplerConfig batch_config(std::uint64_t seed = 42) {
  native::BatchSamplerConfig c;
  c.chains = 2;
  c.draws = 20;
  c.warmup = 20;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 8;
  c.max_tree_depth = 5;
  c.seed = seed;
  return c;
}

// Both leading fields are 2; BatchLevelRefusals sets threads to 0 on a copy to trigger its
// refusal.
native::ModelBatchOptions options(native::BatchErrorMode errors, native::SeedPolicy policy) {
  return native::ModelBatchOptions{2, 2, errors, policy};
}

class GraphModelBatch : public ::testing::Test {
 protected:
  native::GraphModel model = compile_model(regression_spec());

  // Every dataset shares the same x. The shift raises the first two y values, lowers the last, and
  // leaves the third at 2.0, so different shifts give different posteriors. The id is passed
  // through as the binding id.
  std::pair<std::string, native::BindingOrError> dataset(const std::string& id, double shift) {
    return {id, bind_data(model, regression_inputs({-1.0, 0.0, 1.0, 2.0}, {shift, 1.0 + shift, 2.0, 3.0 - shift}), id)};
  }
  std::vector<std::pair<std::string, native::BindingOrError>> datasets(const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, native::BindingOrError>> out;
    // a gets shift 0.1, b gets 0.4, and any other id gets 0.7. So "c" built here matches
    // dataset("c", 0.7) in the position test.
    for (const auto& id : ids) out.push_back(dataset(id, id == "a" ? 0.1 : id == "b" ? 0.4 : 0.7));
    return out;
  }
  std::vector<native::ModelBatchEntry> run(std::vector<std::pair<std::string, native::BindingOrError>> cells,
                                           native::ModelBatchOptions opts) {
    // A failed batch is reported as a test failure and yields an empty vector, so the callers'
    // size assertions stop the test.
    auto r = model.sample_batch(std::move(cells), batch_config(), opts, {});
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : std::vector<native::ModelBatchEntry>{};
  }
  // This expects a successful fit; on an entry that holds an error string, std::get throws.
  static const smp::Draws& draws(const native::ModelBatchEntry& e) {
    return std::get<fit::ModelFit>(e).posterior()->samples;
  }
};

TEST_F(GraphModelBatch, PositionSeedsMatchSingleRuns) {
  auto entries = run(datasets({"a", "b", "c"}), options(native::BatchErrorMode::Raise, native::SeedPolicy::PositionV0));
  ASSERT_EQ(entries.size(), 3u);
  auto config = batch_config().to_sampler_config();
  // Under PositionV0 the cell at index 2 runs with seed 42 + (2 << 32), which is 42 + 8589934592.
  // The single run with that seed must reproduce its draws exactly.
  config.seed = 42 + (std::uint64_t{2} << 32);
  auto single = model.sample(std::get<data::DataBinding>(dataset("c", 0.7).second), config, std::nullopt);
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(draws(entries[2]), single->posterior()->samples);
  EXPECT_EQ(std::get<fit::ModelFit>(entries[2]).binding().id, "c");
}

// With CellIdV1, a cell's draws depend on its id, not its slot. So a, first in forward order,
// matches reversed[1]. Under PositionV0, a at slot 0 and a at slot 1 get different seeds and
// different draws.
TEST_F(GraphModelBatch, CellIdSeedsIgnoreOrderAndPositionSeedsDoNot) {
  const auto collect = native::BatchErrorMode::Collect;
  auto forward = run(datasets({"a", "b", "c"}), options(collect, native::SeedPolicy::CellIdV1));
  auto reversed = run(datasets({"c", "a", "b"}), options(collect, native::SeedPolicy::CellIdV1));
  ASSERT_EQ(forward.size(), 3u);
  ASSERT_EQ(reversed.size(), 3u);
  EXPECT_EQ(draws(forward[0]), draws(reversed[1]));
  EXPECT_EQ(draws(forward[1]), draws(reversed[2]));
  EXPECT_EQ(draws(forward[2]), draws(reversed[0]));

  auto pos_forward = run(datasets({"a", "b"}), options(collect, native::SeedPolicy::PositionV0));
  auto pos_reversed = run(datasets({"b", "a"}), options(collect, native::SeedPolicy::PositionV0));
  EXPECT_NE(draws(pos_forward[0]), draws(pos_reversed[1]));
}

TEST_F(GraphModelBatch, ErrorModes) {
  auto cells = [&] {
    auto list = datasets({"a", "b"});
    // The bad cell carries an error string in place of a binding, placed between a and b.
    list.insert(list.begin() + 1, {"bad", std::string("data key 'y' must not be empty")});
    return list;
  };
  // Collect keeps the failed cell in its slot as its message, and the neighbouring cells still
  // fit.
  auto collected = run(cells(), options(native::BatchErrorMode::Collect, native::SeedPolicy::CellIdV1));
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<fit::ModelFit>(collected[0]));
  EXPECT_EQ(std::get<std::string>(collected[1]), "data key 'y' must not be empty");
  EXPECT_TRUE(std::holds_alternative<fit::ModelFit>(collected[2]));

  // Raise fails the whole batch and prefixes the message with the dataset id.
  auto raised = model.sample_batch(cells(), batch_config(), options(native::BatchErrorMode::Raise, native::SeedPolicy::CellIdV1), {});
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().message(), "dataset 'bad': data key 'y' must not be empty");

  // A start that fails its checks is a cell failure too.
  std::unordered_map<std::string, native::InitList> init{{"b", {{0.0, 0.0, 0.0}}}};
  auto bad_init = model.sample_batch(datasets({"a", "b"}), batch_config(),
                                     options(native::BatchErrorMode::Collect, native::SeedPolicy::CellIdV1), init);
  ASSERT_TRUE(bad_init) << bad_init.error().message();
  EXPECT_EQ(std::get<std::string>((*bad_init)[1]), "init must contain one finite unconstrained parameter vector per chain");
}

TEST_F(GraphModelBatch, BatchLevelRefusals) {
  const auto raise = options(native::BatchErrorMode::Raise, native::SeedPolicy::CellIdV1);
  // The stray entry has two vectors, one per chain, so only its unknown id is at fault.
  std::unordered_map<std::string, native::InitList> stray{{"zz", {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}}};
  auto unknown = model.sample_batch(datasets({"a"}), batch_config(), raise, stray);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "initialization supplied for unknown dataset ID 'zz'");

  auto settings = batch_config();
  settings.draws = 0;
  // The stray init is still passed, but the draws error is reported, so settings are checked
  // before init ids.
  EXPECT_EQ(model.sample_batch(datasets({"a"}), settings, raise, stray).error().message(),
            "chains and draws must be positive");

  auto no_threads = raise;
  no_threads.threads = 0;
  EXPECT_EQ(model.sample_batch(datasets({"a"}), batch_config(), no_threads, {}).error().message(),
            "threads and chunk_size must be positive");
  // The same id twice is refused for the whole batch.
  EXPECT_EQ(model.sample_batch(datasets({"a", "a"}), batch_config(), raise, {}).error().message(),
            "cell IDs must be unique");

  // An empty cell list is not an error and returns an empty result.
  auto empty = model.sample_batch({}, batch_config(), raise, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
