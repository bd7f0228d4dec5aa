// Worker pools.
//
// A pool owns a fixed set of detached worker threads and one task queue. Work is handed to a pool as a
// `detail::Job`: a number of chunks that anyone holding the job may claim one at a time. A thread that waits
// for a job first claims chunks itself and then runs other queued tasks of its own pool, so waits nested to
// any depth finish even on a pool with a single worker.
//
// Which pool a parallel operation uses is a property of the calling thread: a worker uses its own pool;
// any other thread uses the process-wide pool (`global_pool`), made on first use, and takes part in the work
// it started there. `ThreadPool::install` runs a function on a worker of a given pool, so that everything it
// starts in parallel runs there while the calling thread only waits: a pool built for a call with n workers
// never runs more than n tasks at once.
//
// Latency: an idle worker (and a thread waiting for the last chunks of its job) keeps looking for work for
// about 50 microseconds before it sleeps, so back-to-back short jobs find the workers awake; a submission
// wakes only as many sleeping threads as it queues tasks.
//
// Lifetime: workers hold strong references to the pool's state, so the state outlives the last worker.
// `shutdown` (also done when the last handle returned by `build` is released) tells the workers to exit
// once the queue is empty and wakes the sleeping ones; it does not wait for them. Parallel work submitted
// to a pool that is shut down runs on the submitting thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/parallel/cancel.hpp"

// g++ 12 reports a spurious -Wfree-nonheap-object when a moved-from temporary std::expected holding a
// container is destroyed inside the task wrappers below; the results are moved correctly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace zorvik_platform::parallel {

class ThreadPool;

namespace detail {

// One unit of parallel work split into `chunks` pieces. Whoever calls `work` claims unclaimed chunks until
// none is left; the chunk count, not the number of threads, fixes how the work is divided. The first
// exception thrown by a chunk is kept and cancels the chunks that have not started. A job carries the
// cancellation token of the thread that made it, and its chunks run under that token on any thread.
class Job {
 public:
  explicit Job(std::size_t chunks) noexcept : chunks_(chunks), token_(current_cancel_token()) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;

  void work() noexcept;
  bool done() const noexcept { return done_.load(std::memory_order_acquire) != 0; }
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  // Blocks a thread that belongs to no pool until every chunk has finished.
  void wait_blocking() const noexcept;
  // After `done`: rethrows the first exception a chunk threw.
  void rethrow_if_failed();
  // The pool whose sleeping threads must be woken when the job completes (the waiter's pool).
  void set_waiter(std::shared_ptr<ThreadPool> pool) noexcept { waiter_ = std::move(pool); }

 protected:
  virtual void run_chunk(std::size_t chunk) = 0;

 private:
  void finish_one() noexcept;

  const std::size_t chunks_;
  const CancelToken* const token_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::atomic<std::uint32_t> done_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
  std::shared_ptr<ThreadPool> waiter_;
};

// A job whose chunks call a function object owned by the waiting thread. The waiter outlives every call:
// it returns only once all chunks have finished, and chunks claimed later (by leftover queue entries) find
// nothing to run.
template <class F>
class FunctionJob final : public Job {
 public:
  FunctionJob(std::size_t chunks, F& f) noexcept : Job(chunks), f_(&f) {}

 private:
  void run_chunk(std::size_t chunk) override { (*f_)(chunk); }
  F* f_;
};

template <class F>
std::shared_ptr<Job> make_job(std::size_t chunks, F& f) {
  return std::make_shared<FunctionJob<F>>(chunks, f);
}

// The pool the calling thread works for, or nullptr for a thread outside every pool.
ThreadPool* worker_pool() noexcept;

// Makes the calling thread act as a member of a pool for its lifetime: parallel work it starts goes to that
// pool, and the thread takes part in it and runs queued tasks while it waits. Used for threads outside
// every pool that start work on the process-wide pool (they would otherwise sit idle until it is done),
// and for work that runs inline on a pool that takes no more.
class Membership {
 public:
  explicit Membership(ThreadPool& pool) noexcept;
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership();

 private:
  ThreadPool* saved_;
};

}  // namespace detail

class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
  struct Private {};

 public:
  // Largest worker count a pool accepts; larger requests fail with a reason instead of exhausting the system.
  static constexpr std::size_t max_workers = 4096;

  // A pool of exactly `workers` threads, each with a stack of at least `min_stack_bytes()`. Failure (no
  // worker, too many, a thread that cannot start) returns the reason; workers already started are released.
  static std::expected<std::shared_ptr<ThreadPool>, std::string> build(std::size_t workers);
  // Same with an explicit minimum stack size in bytes.
  static std::expected<std::shared_ptr<ThreadPool>, std::string> build(std::size_t workers,
                                                                       std::size_t stack_bytes);

  // Zero only for the stand-in process-wide pool used when no worker thread could be started at all.
  std::size_t num_workers() const noexcept { return workers_; }

  // Runs f on a worker of this pool and returns its result (or rethrows its exception); the calling thread
  // waits. Called from a worker of this pool, f runs directly.
  template <class F>
  auto install(F&& f) -> decltype(f());

  void shutdown() noexcept;
  bool is_shut_down() const;

  // Used by the parallel operations, from a member of this pool only (a worker, or a thread holding a
  // detail::Membership of it).
  // Queues `copies` entries of the job for the other workers; nothing is queued once the pool is shut down.
  void submit(const std::shared_ptr<detail::Job>& job, std::size_t copies);
  // Claims chunks of the job, then runs queued tasks until the job is complete; rethrows its exception.
  void help_until_done(const std::shared_ptr<detail::Job>& job);

  ThreadPool(Private, std::size_t workers);
  ~ThreadPool();

 private:
  friend class detail::Job;
  friend ThreadPool& global_pool();

  static void* worker_main(void* arg) noexcept;

  // Runs the job on this pool from a thread that is not one of its workers, and waits for it.
  void run_from_outside(const std::shared_ptr<detail::Job>& job);
  // Runs queued tasks of this pool (the caller is one of its workers) until the job is complete.
  void help_while_waiting(const detail::Job& job);
  void wake_all() noexcept;
  std::shared_ptr<detail::Job> try_pop();
  // Spins for a short while until the queue holds a task (true) or `stop` says so (false), so that work
  // arriving soon after is picked up without a sleep and a wake-up.
  template <class Stop>
  bool spin_for_task(Stop stop) const noexcept;

  const std::size_t workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<detail::Job>> queue_;
  bool shut_down_ = false;
  // Mirrors of queue_.size() and shut_down_ that spinning threads read without the lock.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stopping_{false};
  // Threads blocked on wake_ (under mutex_): a submission wakes at most as many as it queues tasks for.
  std::size_t sleepers_ = 0;
};

// The process-wide pool: ZORVIK_NUM_THREADS workers (absent or invalid: one per online processor).
ThreadPool& global_pool();
// The pool of the calling worker, else the process-wide pool.
ThreadPool& current_pool();
// Workers of the current pool (at least 1).
std::size_t current_num_threads();
// Minimum worker stack in bytes: ZORVIK_MIN_STACK, default 2 MiB.
std::size_t min_stack_bytes();
// Number of online processors (at least 1).
std::size_t online_processors();

template <class F>
auto ThreadPool::install(F&& f) -> decltype(f()) {
  using R = decltype(f());
  static_assert(!std::is_reference_v<R>, "install returns values, not references");
  if (detail::worker_pool() == this) return f();
  if constexpr (std::is_void_v<R>) {
    auto body = [&f](std::size_t) { f(); };
    run_from_outside(detail::make_job(1, body));
  } else {
    std::optional<R> result;
    auto body = [&f, &result](std::size_t) { result.emplace(f()); };
    run_from_outside(detail::make_job(1, body));
    return std::move(*result);
  }
}

}  // namespace zorvik_platform::parallel

#pragma GCC diagnostic pop
