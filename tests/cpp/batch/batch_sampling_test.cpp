#include "core/batch/batch_sampling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "sampling/analytic_targets.hpp"
#include "core/sampling/sampler.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/seeds.hpp"

namespace smp = zorvik_core::sampler;

namespace {

// A stand-in for a model structure bound to one dataset: independent normals whose means are the cell's
// data; the last coordinate is sampled on the log scale, so results carry unconstrained draws.
struct BoundNormal : smp::SamplingModel {
  smp::TargetLayout lay = smp::TargetLayout::scalars(3);
  std::vector<std::string> names = {"a", "b", "log_c"};
  std::vector<double> means;
  std::string data_error;
  // Called for every chain's targets: lets a test see which pool the chains run on.
  std::function<void()> on_target;

  explicit BoundNormal(std::vector<double> m, std::string error = "") : means(std::move(m)), data_error(std::move(error)) {}
  const smp::TargetLayout& layout() const override { return lay; }
  const std::vector<std::string>& param_names() const override { return names; }
  double constrain(std::uint64_t i, double x) const override { return i == 2 ? std::exp(x) : x; }
  bool all_identity() const override { return false; }
  std::expected<void, std::string> check_data() const override {
    if (!data_error.empty()) return std::unexpected(data_error);
    return {};
  }
  std::expected<std::unique_ptr<smp::LogDensityTarget>, std::string> make_target() const override {
    if (on_target) on_target();
    return std::make_unique<zorvik_test::NormalTarget>(means, std::vector<double>{1.0, 0.5, 0.25});
  }
};

smp::SamplerConfig settings(std::uint64_t seed = 11) {
  smp::SamplerConfig c;
  c.chains = 2;
  c.draws = 40;
  c.warmup = 40;
  c.step_size = 0.0;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 10;
  c.max_tree_depth = 6;
  c.seed = seed;
  c.threads = 0;
  c.metric = smp::MetricKind::Auto;
  c.sampler = smp::SamplerKind::Nuts;
  c.show_progress = false;
  return c;
}

std::vector<smp::BatchCell> make_cells(std::size_t n) {
  std::vector<smp::BatchCell> cells;
  for (std::size_t i = 0; i < n; ++i) {
    const double m = static_cast<double>(i);
    cells.push_back({"ds-" + std::to_string(i), std::make_shared<BoundNormal>(std::vector<double>{m, -m, 0.5}),
                     std::nullopt});
  }
  return cells;
}

// A single run of the cell's model with the given seed.
smp::SampleResult single_run(const smp::BatchCell& cell, std::uint64_t seed) {
  auto config = settings(seed);
  auto r = smp::sample_with_init(**cell.model, config, cell.init);
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(*r);
}

void expect_same_draws(const smp::SampleResult& a, const smp::SampleResult& b, const std::string& what) {
  EXPECT_EQ(a.samples, b.samples) << what;
  ASSERT_TRUE(a.unconstrained_samples && b.unconstrained_samples) << what;
  EXPECT_EQ(*a.unconstrained_samples, *b.unconstrained_samples) << what;
  EXPECT_EQ(a.step_sizes, b.step_sizes) << what;
  EXPECT_EQ(a.param_names, b.param_names) << what;
}

}  // namespace

// Each cell equals one ordinary run with its own seed: the id's cell seed under CellIdV1, the batch seed
// plus i << 32 under PositionV0 (so the cell at position 0 uses the batch seed itself). The same holds
// whatever the worker count, chunk size and error mode.
TEST(BatchSampling, CellsEqualSingleRunsWithTheirSeedsForAnyThreadsAndChunks) {
  const std::uint64_t seed = 0xFFFFFFFF00000123ULL;  // position seeds wrap modulo 2^64
  const auto cells = make_cells(5);
  EXPECT_EQ(smp::batch_cell_seed(smp::SeedPolicy::PositionV0, seed, 0, "x"), seed);
  EXPECT_EQ(smp::batch_cell_seed(smp::SeedPolicy::PositionV0, seed, 3, "x"), seed + (3ULL << 32));
  EXPECT_EQ(smp::batch_cell_seed(smp::SeedPolicy::CellIdV1, seed, 3, "x"),
            zorvik_platform::random::stable_cell_seed(seed, "x", "fit"));

  for (const auto policy : {smp::SeedPolicy::CellIdV1, smp::SeedPolicy::PositionV0}) {
    std::vector<smp::SampleResult> expected;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      expected.push_back(single_run(cells[i], smp::batch_cell_seed(policy, seed, i, cells[i].id)));
    }
    for (const std::uint64_t threads : {1u, 2u, 8u}) {
      for (const std::uint64_t chunk : {1u, 3u, 64u}) {
        for (const auto mode : {smp::BatchErrorMode::Collect, smp::BatchErrorMode::Raise}) {
          const auto r = smp::sample_batch_cells(cells, settings(seed), {threads, chunk, mode, policy});
          ASSERT_TRUE(r.has_value()) << r.error();
          ASSERT_EQ(r->size(), cells.size());
          for (std::size_t i = 0; i < cells.size(); ++i) {
            ASSERT_TRUE((*r)[i].has_value()) << (*r)[i].error();
            expect_same_draws((*r)[i].value(), expected[i],
                              "threads " + std::to_string(threads) + " chunk " + std::to_string(chunk) + " cell " +
                                  std::to_string(i));
          }
        }
      }
    }
  }
}

TEST(BatchSampling, CellIdSeedsDoNotDependOnPosition) {
  auto cells = make_cells(4);
  const smp::BatchExecution execution{2, 2, smp::BatchErrorMode::Collect, smp::SeedPolicy::CellIdV1};
  const auto before = smp::sample_batch_cells(cells, settings(), execution).value();
  std::rotate(cells.begin(), cells.begin() + 1, cells.end());
  const auto after = smp::sample_batch_cells(cells, settings(), execution).value();
  for (std::size_t i = 0; i < 4; ++i) expect_same_draws(*before[(i + 1) % 4], *after[i], "cell " + std::to_string(i));
}

TEST(BatchSampling, CollectModeKeepsEachCellsFailure) {
  auto cells = make_cells(4);
  cells[1].model = std::unexpected(std::string("data key 'y' is missing"));
  cells[2].model = std::make_shared<BoundNormal>(std::vector<double>{0, 0, 0}, "observed 'y' must be finite");
  cells[3].init = smp::InitList{{0.0, 0.0, 0.0}};  // one vector for two chains
  const auto r = smp::sample_batch_cells(cells, settings(), {3, 2, smp::BatchErrorMode::Collect, smp::SeedPolicy::CellIdV1});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_TRUE((*r)[0].has_value());
  EXPECT_EQ((*r)[1].error(), "data key 'y' is missing");
  EXPECT_EQ((*r)[2].error(), "observed 'y' must be finite");
  EXPECT_EQ((*r)[3].error(), "init must contain one finite unconstrained parameter vector per chain");
}

TEST(BatchSampling, RaiseModeNamesTheFailingDataset) {
  auto cells = make_cells(6);
  cells[1].init = smp::InitList{{0.0, 0.0, 0.0}};
  const auto r = smp::sample_batch_cells(cells, settings(), {2, 2, smp::BatchErrorMode::Raise, smp::SeedPolicy::PositionV0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "dataset 'ds-1': init must contain one finite unconstrained parameter vector per chain");
}

// Whole-batch failures come back as one message, unchanged: settings first, then the executor's set-up.
TEST(BatchSampling, WholeBatchFailures) {
  auto no_warmup = settings();
  no_warmup.warmup = 0;
  auto repeated = make_cells(3);
  repeated[2].id = repeated[0].id;
  const struct {
    std::vector<smp::BatchCell> cells;
    smp::SamplerConfig config;
    smp::BatchExecution execution;
    std::string message;
  } cases[] = {
      {make_cells(2), no_warmup, {0, 0, smp::BatchErrorMode::Raise, smp::SeedPolicy::CellIdV1}, "warmup must be positive"},
      {make_cells(2), settings(), {0, 1, smp::BatchErrorMode::Collect, smp::SeedPolicy::CellIdV1},
       "threads and chunk_size must be positive"},
      {make_cells(2), settings(), {1, 0, smp::BatchErrorMode::Raise, smp::SeedPolicy::CellIdV1},
       "threads and chunk_size must be positive"},
      {repeated, settings(), {2, 1, smp::BatchErrorMode::Collect, smp::SeedPolicy::CellIdV1}, "cell IDs must be unique"},
      {repeated, settings(), {2, 1, smp::BatchErrorMode::Raise, smp::SeedPolicy::PositionV0}, "cell IDs must be unique"},
  };
  for (const auto& c : cases) {
    const auto r = smp::sample_batch_cells(c.cells, c.config, c.execution);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  for (const auto mode : {smp::BatchErrorMode::Collect, smp::BatchErrorMode::Raise}) {
    const auto empty = smp::sample_batch_cells({}, settings(), {4, 8, mode, smp::SeedPolicy::CellIdV1});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
}

TEST(BatchSampling, OneProgressDisplayCountsEveryChainOfTheBatch) {
  auto config = settings();
  config.chains = 3;
  config.warmup = 7;
  config.draws = 5;
  const auto state = smp::batch_progress_state(config, 4);
  EXPECT_EQ(state->chains, 12u);
  EXPECT_EQ(state->total, 144u);
  EXPECT_EQ(state->draws, 5u);
  EXPECT_EQ(state->warmup, 7u);
  const auto none = smp::batch_progress_state(config, 0);
  EXPECT_EQ(none->chains, 0u);
  EXPECT_EQ(none->total, 0u);

  // A batch with the display on runs as without it.
  config.show_progress = true;
  const auto cells = make_cells(2);
  const auto r = smp::sample_batch_cells(cells, config, {2, 1, smp::BatchErrorMode::Raise, smp::SeedPolicy::CellIdV1});
  ASSERT_TRUE(r.has_value()) << r.error();
  config.show_progress = false;
  const auto quiet = smp::sample_batch_cells(cells, config, {2, 1, smp::BatchErrorMode::Raise, smp::SeedPolicy::CellIdV1});
  for (std::size_t i = 0; i < 2; ++i) expect_same_draws(*(*r)[i], *(*quiet)[i], "progress");
}

// The chains of every cell run nested in the batch's own pool, never on the process-wide pool.
TEST(BatchSampling, ChainsRunInTheBatchPool) {
  namespace zp = zorvik_platform::parallel;
  const zp::ThreadPool* global = &zp::global_pool();
  std::mutex mutex;
  std::set<const zp::ThreadPool*> pools;
  std::set<std::size_t> workers;
  std::vector<smp::BatchCell> cells;
  for (int i = 0; i < 4; ++i) {
    auto model = std::make_shared<BoundNormal>(std::vector<double>{0.0, 1.0, 2.0});
    model->on_target = [&] {
      std::lock_guard lock(mutex);
      pools.insert(&zp::current_pool());
      workers.insert(zp::current_pool().num_workers());
    };
    cells.push_back({std::to_string(i), model, std::nullopt});
  }
  auto config = settings();
  config.chains = 3;
  const auto r = smp::sample_batch_cells(cells, config, {2, 4, smp::BatchErrorMode::Raise, smp::SeedPolicy::CellIdV1});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(pools.size(), 1u);
  EXPECT_FALSE(pools.contains(global));
  EXPECT_EQ(workers, (std::set<std::size_t>{2}));
}

// A cancellation fails the whole call before the next chunk starts; cells already running stop with their
// chains, and cells of the running chunk that start afterwards give up at once.
TEST(BatchSampling, CancellationStopsTheBatchBeforeItsNextChunk) {
  namespace par = zorvik_platform::parallel;
  for (const auto mode : {smp::BatchErrorMode::Collect, smp::BatchErrorMode::Raise}) {
    par::CancelToken token;
    std::atomic<int> targets{0};
    auto cells = make_cells(6);
    for (auto& cell : cells) {
      auto model = std::make_shared<BoundNormal>(*std::static_pointer_cast<const BoundNormal>(*cell.model));
      // The third target of the batch (a chain of the second cell) cancels the run.
      model->on_target = [&] {
        if (targets.fetch_add(1) + 1 == 3) token.cancel();
      };
      cell.model = std::shared_ptr<const smp::SamplingModel>(std::move(model));
    }
    const par::CancelScope scope(&token);
    const auto r = smp::sample_batch_cells(std::move(cells), settings(), {2, 2, mode, smp::SeedPolicy::CellIdV1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "batch was interrupted");
    EXPECT_LE(targets.load(), 2 * 2 * 2);  // the first chunk's two cells, two chains each, search and run
  }
}
