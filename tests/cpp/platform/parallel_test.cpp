#include "platform/parallel/parallel.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zp = zorvik_platform::parallel;

namespace {

std::shared_ptr<zp::ThreadPool> make_pool(std::size_t workers) {
  auto pool = zp::ThreadPool::build(workers);
  EXPECT_TRUE(pool.has_value()) << pool.error();
  return std::move(*pool);
}

// Tracks how many tasks run at once.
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

class NestedMaps : public ::testing::TestWithParam<std::size_t> {};

// Three levels of parallel maps inside each other, with more tasks than workers at every level: a wait that
// did not run queued tasks would deadlock on the one-worker pool.
TEST_P(NestedMaps, NestedMapsFinishWithOrderedResults) {
  auto pool = make_pool(GetParam());
  const auto result = pool->install([] {
    return zp::parallel_map(6, [](std::size_t i) {
      const auto inner = zp::parallel_map(5, [i](std::size_t j) {
        const auto leaves = zp::parallel_map(4, [i, j](std::size_t k) { return 100 * i + 10 * j + k; });
        return std::accumulate(leaves.begin(), leaves.end(), std::size_t{0});
      });
      return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
    });
  });
  ASSERT_EQ(result.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(result[i], 2000 * i + 400 + 30) << i;
}

// A pool of n workers runs at most n tasks at once and never on the thread that called install.
TEST_P(NestedMaps, PoolRunsAtMostItsWorkersAndNotOnTheCaller) {
  const std::size_t workers = GetParam();
  auto pool = make_pool(workers);
  Concurrency c;
  std::mutex m;
  std::set<std::thread::id> ids;
  pool->install([&] {
    zp::parallel_for(4 * workers + 3, [&](std::size_t) {
      c.enter();
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      zp::parallel_for(3, [](std::size_t) {});
      c.leave();
    });
  });
  EXPECT_LE(c.peak.load(), static_cast<int>(workers));
  EXPECT_LE(ids.size(), workers);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, NestedMaps, ::testing::Values(1, 2, 8));

// Threads outside every pool share the process-wide pool and take part in their own work.
TEST(ThreadPool, ConcurrentOutsideCallersShareTheProcessWidePool) {
  std::vector<std::size_t> sums(4);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < sums.size(); ++t) {
    callers.emplace_back([t, &sums] {
      for (int round = 0; round < 20; ++round) {
        const auto v = zp::parallel_map(9, [t](std::size_t i) {
          const auto inner = zp::parallel_map(3, [t, i](std::size_t j) { return t + i * j; });
          return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
        });
        sums[t] = std::accumulate(v.begin(), v.end(), std::size_t{0});
      }
    });
  }
  for (auto& c : callers) c.join();
  for (std::size_t t = 0; t < sums.size(); ++t) EXPECT_EQ(sums[t], 27 * t + 108) << t;
}

TEST(ThreadPool, InstallMakesThePoolCurrentOnlyInside) {
  auto pool = make_pool(3);
  const auto seen = pool->install([&] {
    return std::pair(&zp::current_pool(), zp::current_num_threads());
  });
  EXPECT_EQ(seen.first, pool.get());
  EXPECT_EQ(seen.second, 3u);
  EXPECT_EQ(&zp::current_pool(), &zp::global_pool());
  // Work started from a worker of another pool goes to that pool, and nested installs return values.
  auto other = make_pool(2);
  const auto nested = pool->install([&] { return other->install([] { return zp::current_num_threads(); }); });
  EXPECT_EQ(nested, 2u);
}

TEST(ThreadPool, BuildFailuresReturnAReason) {
  struct Case {
    std::size_t workers;
    std::size_t stack;
    const char* reason_part;
  };
  const Case cases[] = {
      {0, 1 << 20, "at least one thread"},
      {zp::ThreadPool::max_workers + 1, 1 << 20, "at most"},
      {SIZE_MAX, 1 << 20, "at most"},
      // A stack no system can map: the first thread cannot start.
      {2, std::size_t{1} << 60, "could not start worker thread 1 of 2"},
  };
  for (const auto& c : cases) {
    const auto pool = zp::ThreadPool::build(c.workers, c.stack);
    ASSERT_FALSE(pool.has_value()) << c.workers;
    EXPECT_NE(pool.error().find(c.reason_part), std::string::npos) << pool.error();
  }
}

TEST(ThreadPool, WorkersGetAtLeastTheRequestedStack) {
  constexpr std::size_t wanted = std::size_t{8} << 20;
  auto built = zp::ThreadPool::build(1, wanted);
  ASSERT_TRUE(built.has_value()) << built.error();
  const std::size_t stack = (*built)->install([] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return size;
  });
  EXPECT_GE(stack, wanted);
}

// The environment is read when the process-wide pool is first used, so each case runs in a fresh process.
TEST(ThreadPoolDeathTest, ProcessWidePoolFollowsTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t processors = zp::online_processors();
  struct Case {
    const char* threads;
    std::size_t expected;
  };
  const Case cases[] = {{"3", 3}, {"1", 1}, {"abc", processors}, {"0", processors}, {"-2", processors},
                        {"99999999999999999999999", processors}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          setenv("ZORVIK_NUM_THREADS", c.threads, 1);
          std::exit(zp::global_pool().num_workers() == c.expected && zp::current_num_threads() == c.expected
                        ? 0
                        : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.threads;
  }
  EXPECT_EXIT(
      {
        setenv("ZORVIK_MIN_STACK", "16777216", 1);
        std::size_t size = 0;
        zp::global_pool().install([&] {  // runs on a worker
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        });
        std::exit(size >= (std::size_t{16} << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, ShutdownPoolRunsLaterWorkOnTheCaller) {
  auto pool = make_pool(2);
  pool->shutdown();
  EXPECT_TRUE(pool->is_shut_down());
  const auto caller = std::this_thread::get_id();
  const auto result = pool->install([&] {
    const auto ids = zp::parallel_map(8, [](std::size_t) { return std::this_thread::get_id(); });
    return std::pair(&zp::current_pool() == pool.get(), ids);
  });
  EXPECT_TRUE(result.first);
  for (const auto& id : result.second) EXPECT_EQ(id, caller);
}

// Releasing a pool while its workers are still busy or waking: the workers keep the shared state alive and
// leave on their own (the sanitizer build checks for use after free).
TEST(ThreadPool, ReleasedPoolsWindDownSafely) {
  std::atomic<int> ran{0};
  for (int round = 0; round < 20; ++round) {
    auto pool = make_pool(4);
    pool->install([&] { zp::parallel_for(16, [&](std::size_t) { ran.fetch_add(1); }); });
    pool.reset();
  }
  EXPECT_EQ(ran.load(), 20 * 16);

  // The last handle goes while a task still runs on the pool: the pool shuts down, the task finishes inline.
  auto pool = make_pool(2);
  zp::ThreadPool* raw = pool.get();
  const auto r = raw->install([&] {
    pool.reset();
    const auto v = zp::parallel_map(8, [](std::size_t i) { return i; });
    return v.size() + (zp::current_pool().is_shut_down() ? 100 : 0);
  });
  EXPECT_EQ(r, 108u);
}

TEST(ParallelFor, ExceptionsReachTheCallerAndThePoolKeepsWorking) {
  auto pool = make_pool(4);
  for (const std::size_t grain : {1u, 5u}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(pool->install([&] {
      zp::parallel_for(
          64,
          [&](std::size_t i) {
            // Thrown two levels down, inside a nested map.
            zp::parallel_for(2, [&](std::size_t) {
              if (i == 3) throw std::runtime_error("bug");
            });
            ran.fetch_add(1);
          },
          grain);
    }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 64);
  }
  EXPECT_THROW(zp::parallel_map(3, [](std::size_t) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  const auto values = pool->install([] { return zp::parallel_map(10, [](std::size_t i) { return i * i; }); });
  EXPECT_EQ(values[9], 81u);
}

TEST(ParallelFor, GrainCoversEveryIndexOnceFromAnyThread) {
  for (const std::size_t n : {0u, 1u, 7u, 100u}) {
    for (const std::size_t grain : {0u, 1u, 3u, 200u}) {
      std::vector<std::atomic<int>> hits(n);
      zp::parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); }, grain);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " " << grain << " " << i;
    }
  }
}

TEST(TryParallelMap, ReturnsValuesInOrderOrTheFirstRecordedError) {
  using R = std::expected<int, std::string>;
  auto pool = make_pool(8);
  const auto ok = pool->install([] {
    return zp::try_parallel_map(50, [](std::size_t i) -> R { return static_cast<int>(i) * 2; });
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 50u);
  EXPECT_EQ((*ok)[49], 98);

  // Several failures at once: the error reported is one of them.
  const auto failed = pool->install([] {
    return zp::try_parallel_map(50, [](std::size_t i) -> R {
      if (i % 10 == 7) return std::unexpected("task " + std::to_string(i));
      return 1;
    });
  });
  ASSERT_FALSE(failed.has_value());
  const std::set<std::string> possible = {"task 7", "task 17", "task 27", "task 37", "task 47"};
  EXPECT_EQ(possible.count(failed.error()), 1u) << failed.error();

  const auto unit = zp::try_parallel_map(4, [](std::size_t i) -> std::expected<void, int> {
    if (i == 2) return std::unexpected(5);
    return {};
  });
  ASSERT_FALSE(unit.has_value());
  EXPECT_EQ(unit.error(), 5);
}

// On one worker the tasks start in index order, so everything after the failing task is skipped.
TEST(TryParallelMap, TasksNotStartedAfterAFailureAreSkipped) {
  auto pool = make_pool(1);
  std::atomic<int> started{0};
  const auto r = pool->install([&] {
    return zp::try_parallel_map(100, [&](std::size_t i) -> std::expected<int, int> {
      started.fetch_add(1);
      if (i == 5) return std::unexpected(static_cast<int>(i));
      return 0;
    });
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 5);
  EXPECT_EQ(started.load(), 6);
}

TEST(RunAllMap, RunsEveryTaskAndReportsTheLowestFailingIndex) {
  auto pool = make_pool(8);
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ran{0};
    const auto r = pool->install([&] {
      return zp::run_all_map(40, [&](std::size_t i) -> std::expected<double, std::string> {
        ran.fetch_add(1);
        // The later failures finish first, so a first-recorded rule would not pick index 3.
        if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (i == 3 || i == 12 || i == 31) return std::unexpected("chain " + std::to_string(i));
        return 0.5 * static_cast<double>(i);
      });
    });
    EXPECT_EQ(ran.load(), 40);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().first, 3u);
    EXPECT_EQ(r.error().second, "chain 3");
  }
  const auto ok = zp::run_all_map(5, [](std::size_t i) -> std::expected<std::size_t, int> { return i + 1; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

namespace {
std::uint64_t fib(std::uint64_t n) {
  if (n < 2) return n;
  const auto [a, b] = zp::join([n] { return fib(n - 1); }, [n] { return fib(n - 2); });
  return a + b;
}
}  // namespace

TEST(Join, RecursiveForkJoinOnOneAndManyWorkers) {
  for (const std::size_t workers : {1u, 8u}) {
    auto pool = make_pool(workers);
    EXPECT_EQ(pool->install([] { return fib(16); }), 987u) << workers;
  }
  EXPECT_EQ(fib(10), 55u);  // from a thread outside every pool
  int side = 0;
  const auto [unit, text] = zp::join([&] { side = 1; }, [] { return std::string("b"); });
  EXPECT_EQ(unit, std::monostate{});
  EXPECT_EQ(side, 1);
  EXPECT_EQ(text, "b");
}

TEST(Join, ExceptionsOfEitherSideReachTheCaller) {
  auto pool = make_pool(2);
  const auto fail_a = []() -> int { throw std::runtime_error("a"); };
  const auto fail_b = []() -> int { throw std::logic_error("b"); };
  const auto one = [] { return 1; };
  const auto throws_a = [&] { return zp::join(fail_a, one); };
  const auto throws_b = [&] { return zp::join(one, fail_b); };
  EXPECT_THROW(pool->install(throws_a), std::runtime_error);
  EXPECT_THROW(pool->install(throws_b), std::logic_error);
}
