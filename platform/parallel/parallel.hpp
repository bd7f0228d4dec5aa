// Parallel operations over index ranges, on the calling thread's current pool (see thread_pool.hpp).
//
// Every operation may be nested inside another to any depth. Results are collected by index, so they never
// depend on the number of workers or on scheduling. An exception thrown by a task (a bug, an allocation
// failure) stops the tasks that have not started and is rethrown to the caller once the running ones end.
//
// `grain` is the number of consecutive indices one task handles (default 1, for tasks that each do real
// work such as a chain or a cell; raise it for cheap bodies).
#pragma once

#include "platform/parallel/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// g++ 12 reports a spurious -Wfree-nonheap-object when a moved-from temporary std::expected holding a
// container is destroyed inside the task wrappers below; the results are moved correctly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace zorvik_platform::parallel {

namespace detail {

template <class F>
using call_result_t = std::invoke_result_t<F&>;

// The result of f() with void replaced by std::monostate, so that fork-join can return a pair.
template <class F>
using joined_t = std::conditional_t<std::is_void_v<call_result_t<F>>, std::monostate, call_result_t<F>>;

template <class F>
joined_t<F> call_joined(F& f) {
  if constexpr (std::is_void_v<call_result_t<F>>) {
    f();
    return std::monostate{};
  } else {
    return f();
  }
}

template <class F>
using index_result_t = std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>;

template <class Given, class Deduced>
using or_deduced_t = std::conditional_t<std::is_void_v<Given>, Deduced, Given>;

}  // namespace detail

// body(i) for every i in [0, n).
template <class F>
void parallel_for(std::size_t n, F&& body, std::size_t grain = 1) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  const std::size_t chunks = n / grain + (n % grain != 0 ? 1 : 0);
  auto run = [&body, n, grain](std::size_t chunk) {
    const std::size_t lo = chunk * grain;
    const std::size_t hi = lo + std::min(grain, n - lo);
    for (std::size_t i = lo; i < hi; ++i) body(i);
  };
  if (chunks == 1) {
    run(0);
    return;
  }
  ThreadPool* pool = detail::worker_pool();
  std::optional<detail::Membership> guest;
  if (pool == nullptr) {
    pool = &global_pool();
    guest.emplace(*pool);
  }
  auto job = detail::make_job(chunks, run);
  // The calling worker takes part, so at most num_workers - 1 others are invited.
  const std::size_t helpers = std::min(chunks, std::max<std::size_t>(pool->num_workers(), 1)) - 1;
  pool->submit(job, helpers);
  pool->help_until_done(job);
}

// The results of f(0), ..., f(n - 1) in index order. T defaults to the result type of f.
template <class T = void, class F>
auto parallel_map(std::size_t n, F&& f, std::size_t grain = 1) {
  using R = detail::or_deduced_t<T, detail::index_result_t<F>>;
  std::vector<std::optional<R>> slots(n);
  parallel_for(n, [&](std::size_t i) { slots[i].emplace(f(i)); }, grain);
  std::vector<R> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// f(i) returns std::expected<T, E>. All values in index order, or the first error recorded: each failing
// task offers its error to one slot that keeps only the first offer, tasks that have not started once an
// error is recorded are skipped, and running ones finish with their results dropped. Which of several
// simultaneous failures is reported can depend on timing. With T = void the result is expected<void, E>.
template <class T = void, class E = void, class F>
auto try_parallel_map(std::size_t n, F&& f, std::size_t grain = 1) {
  using Ret = detail::index_result_t<F>;
  using V = detail::or_deduced_t<T, typename Ret::value_type>;
  using Err = detail::or_deduced_t<E, typename Ret::error_type>;
  using Slot = std::conditional_t<std::is_void_v<V>, bool, std::optional<V>>;
  std::vector<Slot> slots;
  if constexpr (!std::is_void_v<V>) slots.resize(n);
  std::mutex first_mutex;
  std::optional<Err> first;
  std::atomic<bool> failed{false};
  parallel_for(
      n,
      [&](std::size_t i) {
        if (failed.load(std::memory_order_acquire)) return;
        auto r = f(i);
        if (r.has_value()) {
          if constexpr (!std::is_void_v<V>) slots[i].emplace(std::move(*r));
          return;
        }
        std::lock_guard lock(first_mutex);
        if (!first) first.emplace(std::move(r.error()));
        failed.store(true, std::memory_order_release);
      },
      grain);
  if constexpr (std::is_void_v<V>) {
    if (first) return std::expected<void, Err>(std::unexpect, std::move(*first));
    return std::expected<void, Err>();
  } else {
    using Out = std::expected<std::vector<V>, Err>;
    if (first) return Out(std::unexpect, std::move(*first));
    std::vector<V> values;
    values.reserve(n);
    for (auto& slot : slots) values.push_back(std::move(*slot));
    return Out(std::move(values));
  }
}

// f(i) returns std::expected<T, E>. Runs every task whatever fails; returns all values in index order, or
// the lowest failing index with its error, the same whatever the scheduling.
template <class T = void, class E = void, class F>
auto run_all_map(std::size_t n, F&& f, std::size_t grain = 1) {
  using Ret = detail::index_result_t<F>;
  using V = detail::or_deduced_t<T, typename Ret::value_type>;
  using Err = detail::or_deduced_t<E, typename Ret::error_type>;
  static_assert(!std::is_void_v<V>, "run_all_map collects values");
  using Out = std::expected<std::vector<V>, std::pair<std::size_t, Err>>;
  std::vector<std::optional<Ret>> results(n);
  parallel_for(n, [&](std::size_t i) { results[i].emplace(f(i)); }, grain);
  for (std::size_t i = 0; i < n; ++i) {
    if (!results[i]->has_value()) {
      return Out(std::unexpect, std::pair<std::size_t, Err>(i, std::move(results[i]->error())));
    }
  }
  std::vector<V> values;
  values.reserve(n);
  for (auto& r : results) values.push_back(std::move(**r));
  return Out(std::move(values));
}

// Runs a() and b(), possibly at the same time, and returns both results (void becomes std::monostate).
// If a() throws, b() is skipped when it has not started; the first exception is rethrown.
template <class A, class B>
auto join(A&& a, B&& b) -> std::pair<detail::joined_t<A>, detail::joined_t<B>> {
  ThreadPool* pool = detail::worker_pool();
  std::optional<detail::Membership> guest;
  if (pool == nullptr) {
    pool = &global_pool();
    guest.emplace(*pool);
  }
  std::optional<detail::joined_t<B>> rb;
  auto run_b = [&b, &rb](std::size_t) { rb.emplace(detail::call_joined(b)); };
  auto job = detail::make_job(1, run_b);
  pool->submit(job, pool->num_workers() > 1 ? 1 : 0);
  std::optional<detail::joined_t<A>> ra;
  try {
    ra.emplace(detail::call_joined(a));
  } catch (...) {
    job->cancel();
    try {
      pool->help_until_done(job);
    } catch (...) {  // a's exception is the one reported
    }
    throw;
  }
  pool->help_until_done(job);
  return {std::move(*ra), std::move(*rb)};
}

}  // namespace zorvik_platform::parallel

#pragma GCC diagnostic pop
