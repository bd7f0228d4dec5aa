#include "core/batch/batch_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/parallel/parallel.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace fb = zorvik_core::forecast_batch;
namespace zp = zorvik_platform::parallel;
namespace rnd = zorvik_platform::random;

namespace {

// A stand-in for a sampling or forecasting cell: three "chains" run as a nested parallel map, each drawing
// from its own stream derived from the cell seed.
struct StandIn {
  double offset = 0.0;
  bool fail = false;
};

using Draws = std::vector<double>;
using Outcome = std::expected<Draws, std::string>;

Outcome run_stand_in(const StandIn& cell, std::uint64_t seed) {
  if (cell.fail) return std::unexpected("bad offset " + std::to_string(cell.offset));
  return zp::try_parallel_map(3, [&](std::size_t chain) -> std::expected<double, std::string> {
    rnd::ChaCha8 rng(rnd::chain_stream_seed(seed, rnd::kTagSmplFit, chain));
    double sum = cell.offset;
    for (int i = 0; i < 40; ++i) sum += rnd::standard_normal(rng);
    return sum;
  });
}

fb::CellList<StandIn> make_cells(std::size_t n) {
  fb::CellList<StandIn> cells;
  for (std::size_t i = 0; i < n; ++i) cells.emplace_back("cell-" + std::to_string(i), StandIn{double(i), false});
  return cells;
}

// Tracks how many calls run at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    const int n = now.fetch_add(1) + 1;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { now.fetch_sub(1); }
};

}  // namespace

// Every cell gets the seed of its id, whatever the worker count or chunk size, and outcomes come back in
// input order: both variants equal the cells run one by one on this thread.
TEST(BatchExecutor, ResultsAreInInputOrderAndIndependentOfThreadsAndChunks) {
  const auto cells = make_cells(20);
  const std::uint64_t seed = 2024;
  std::vector<Draws> expected;
  for (const auto& [id, cell] : cells) expected.push_back(run_stand_in(cell, fb::stable_cell_seed(seed, id, "fit")).value());

  for (const std::uint64_t threads : {1u, 2u, 8u}) {
    for (const std::uint64_t chunk : {1u, 3u, 64u}) {
      const auto collected = fb::execute_batch(cells, seed, threads, chunk, run_stand_in);
      ASSERT_TRUE(collected.has_value()) << collected.error();
      ASSERT_EQ(collected->size(), cells.size());
      for (std::size_t i = 0; i < cells.size(); ++i) {
        ASSERT_TRUE((*collected)[i].has_value());
        EXPECT_EQ(*(*collected)[i], expected[i]) << threads << " " << chunk << " " << i;
      }
      const auto fast = fb::execute_batch_fail_fast(cells, seed, threads, chunk, run_stand_in);
      ASSERT_TRUE(fast.has_value());
      EXPECT_EQ(*fast, expected) << threads << " " << chunk;
    }
  }
}

// Moving a cell to another position leaves its seed, and so its outcome, unchanged.
TEST(BatchExecutor, SeedsFollowTheIdNotThePosition) {
  auto cells = make_cells(5);
  const auto before = fb::execute_batch(cells, 7, 2, 2, run_stand_in).value();
  std::reverse(cells.begin(), cells.end());
  const auto after = fb::execute_batch(cells, 7, 2, 2, run_stand_in).value();
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(*before[i], *after[4 - i]) << i;
}

// The cells and the parallel work inside them run on one pool of exactly `threads` workers built for the
// call, never the process-wide pool, with at most `threads` cells at once.
TEST(BatchExecutor, CellsAndNestedWorkRunOnTheBatchPool) {
  // Taken first: the process-wide pool lives for good, while a batch pool's memory may be reused after it.
  const zp::ThreadPool* global = &zp::global_pool();
  for (const std::uint64_t threads : {1u, 3u}) {
    std::mutex mutex;
    std::set<const zp::ThreadPool*> pools;
    std::set<std::size_t> worker_counts;
    Concurrency cells_running;
    // The pool is gone once the call returns, so everything about it is read during the call.
    const auto record = [&] {
      std::lock_guard lock(mutex);
      pools.insert(&zp::current_pool());
      worker_counts.insert(zp::current_pool().num_workers());
    };
    const auto r = fb::execute_batch(make_cells(12), 1, threads, 5, [&](const StandIn& cell, std::uint64_t) {
      cells_running.enter();
      record();
      zp::parallel_for(4, [&](std::size_t) { record(); });
      cells_running.leave();
      return std::expected<double, std::string>(cell.offset);
    });
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_NE(*pools.begin(), global);
    EXPECT_EQ(worker_counts, (std::set<std::size_t>{threads}));
    EXPECT_LE(cells_running.peak.load(), static_cast<int>(threads));
  }
}

// No cell of a chunk starts before every cell of the previous chunk has ended.
TEST(BatchExecutor, ChunksAreBarriers) {
  const std::size_t n = 23, chunk = 4;
  std::atomic<int> clock{0};
  std::vector<int> started(n), ended(n);
  fb::CellList<std::size_t> cells;
  for (std::size_t i = 0; i < n; ++i) cells.emplace_back(std::to_string(i), i);
  const auto r = fb::execute_batch(cells, 3, 8, chunk, [&](const std::size_t& i, std::uint64_t) {
    started[i] = clock.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ended[i] = clock.fetch_add(1);
    return std::expected<std::size_t, std::string>(i);
  });
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(*(*r)[i], i);
  for (std::size_t c = 1; c * chunk < n; ++c) {
    const int latest_end = *std::max_element(ended.begin() + (c - 1) * chunk, ended.begin() + c * chunk);
    const int first_start =
        *std::min_element(started.begin() + c * chunk, started.begin() + std::min(n, (c + 1) * chunk));
    EXPECT_LT(latest_end, first_start) << "chunk " << c;
  }
}

TEST(BatchExecutor, SetUpFailuresComeBeforeAnyCell) {
  const std::uint64_t too_many = zp::ThreadPool::max_workers + 1;
  const struct {
    std::vector<std::string> ids;
    std::uint64_t threads, chunk;
    std::string message;
  } cases[] = {
      {{"a"}, 0, 1, "threads and chunk_size must be positive"},
      {{"a"}, 1, 0, "threads and chunk_size must be positive"},
      {{"a", "a"}, 0, 0, "threads and chunk_size must be positive"},  // counts are checked first
      {{"a", "b", "a"}, 2, 1, "cell IDs must be unique"},
      {{"", "x", ""}, 2, 1, "cell IDs must be unique"},
      {{"a", "a"}, too_many, 1, "cell IDs must be unique"},  // ids are checked before the pool is built
      {{"a"}, too_many, 1, "could not build batch worker pool: "},
      {{}, too_many, 1, "could not build batch worker pool: "},  // the pool is built even for no cells
  };
  for (const auto& c : cases) {
    fb::CellList<StandIn> cells;
    for (const auto& id : c.ids) cells.emplace_back(id, StandIn{});
    std::atomic<int> calls{0};
    const auto counting = [&](const StandIn& cell, std::uint64_t seed) {
      ++calls;
      return run_stand_in(cell, seed);
    };
    const auto collected = fb::execute_batch(cells, 1, c.threads, c.chunk, counting);
    ASSERT_FALSE(collected.has_value()) << c.message;
    const auto fast = fb::execute_batch_fail_fast(cells, 1, c.threads, c.chunk, counting);
    ASSERT_FALSE(fast.has_value()) << c.message;
    ASSERT_TRUE(fast.error().is_setup());
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(collected.error().starts_with(c.message)) << collected.error();
      EXPECT_GT(collected.error().size(), c.message.size());
      EXPECT_EQ(fast.error().setup()->message, collected.error());
    } else {
      EXPECT_EQ(collected.error(), c.message);
      EXPECT_EQ(fast.error().setup()->message, c.message);
    }
    EXPECT_EQ(calls.load(), 0) << c.message;
  }
}

TEST(BatchExecutor, EdgeCountsOfCellsAndChunks) {
  const fb::CellList<StandIn> none;
  EXPECT_TRUE(fb::execute_batch(none, 1, 4, 16, run_stand_in).value().empty());
  EXPECT_TRUE(fb::execute_batch_fail_fast(none, 1, 4, 16, run_stand_in).value().empty());

  // A chunk size beyond any count runs one chunk.
  const auto one_chunk = fb::execute_batch(make_cells(4), 1, 2, ~std::uint64_t{0}, run_stand_in);
  ASSERT_TRUE(one_chunk.has_value());
  EXPECT_EQ(one_chunk->size(), 4u);

  // Ids differing only in case are distinct cells, and the empty id is a valid one.
  fb::CellList<StandIn> cells = {{"A", {1.0}}, {"a", {2.0}}, {"", {3.0}}};
  const auto r = fb::execute_batch(cells, 9, 2, 100, run_stand_in);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(*(*r)[2], run_stand_in(cells[2].second, fb::stable_cell_seed(9, "", "fit")).value());

  // One cell at a time runs the cells in input order.
  std::vector<std::size_t> order;
  fb::CellList<std::size_t> indexed;
  for (std::size_t i = 0; i < 6; ++i) indexed.emplace_back(std::to_string(5 - i), i);
  ASSERT_TRUE(fb::execute_batch(indexed, 1, 4, 1, [&](const std::size_t& i, std::uint64_t) {
                order.push_back(i);
                return std::expected<int, std::string>(0);
              }).has_value());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(BatchExecutor, CollectModeKeepsEveryFailureInPlace) {
  auto cells = make_cells(7);
  for (auto& cell : cells) cell.second.fail = true;
  cells[3].second.fail = false;
  const auto r = fb::execute_batch(cells, 5, 3, 2, run_stand_in);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    if (i == 3) {
      EXPECT_TRUE((*r)[i].has_value());
    } else {
      ASSERT_FALSE((*r)[i].has_value());
      EXPECT_EQ((*r)[i].error(), "bad offset " + std::to_string(double(i)));
    }
  }
}

// A failure ends the batch with the failing cell's id and error; later chunks never start.
TEST(BatchExecutor, FailFastStopsAtTheFailingChunk) {
  for (const std::uint64_t threads : {1u, 2u, 4u}) {
    auto cells = make_cells(9);
    cells[1].second.fail = true;
    std::mutex mutex;
    std::set<double> ran;
    const auto r = fb::execute_batch_fail_fast(cells, 5, threads, 2, [&](const StandIn& cell, std::uint64_t seed) {
      {
        std::lock_guard lock(mutex);
        ran.insert(cell.offset);
      }
      return run_stand_in(cell, seed);
    });
    ASSERT_FALSE(r.has_value());
    const auto* failed = r.error().cell();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->id, "cell-1");
    EXPECT_EQ(failed->error, "bad offset 1.000000");
    EXPECT_EQ(ran.count(1.0), 1u);
    for (double later = 2.0; later < 9.0; later += 1.0) EXPECT_EQ(ran.count(later), 0u) << threads << " " << later;
  }

  // Several failures in one chunk: the reported cell is one of them, never a cell that succeeded.
  auto cells = make_cells(8);
  for (const std::size_t i : {2u, 5u, 6u}) cells[i].second.fail = true;
  const auto r = fb::execute_batch_fail_fast(cells, 5, 4, 8, run_stand_in);
  ASSERT_FALSE(r.has_value());
  const std::string id = r.error().cell()->id;
  EXPECT_TRUE(id == "cell-2" || id == "cell-5" || id == "cell-6") << id;
}
