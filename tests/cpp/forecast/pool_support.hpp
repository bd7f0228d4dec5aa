// Runs a test body on a pool with an exact worker count, so results can be compared across counts.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/parallel/thread_pool.hpp"

template <class F>
auto on_workers(std::size_t workers, F&& f) {
  auto pool = zorvik_platform::parallel::ThreadPool::build(workers);
  EXPECT_TRUE(pool.has_value());
  auto result = (*pool)->install(f);
  (*pool)->shutdown();
  return result;
}
