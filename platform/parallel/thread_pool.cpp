#include "platform/parallel/thread_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <new>
#include <system_error>

namespace zorvik_platform::parallel {

namespace {

thread_local ThreadPool* tls_pool = nullptr;

// A plain decimal count: digits only, no sign, no spaces, no overflow.
std::optional<std::size_t> parse_count(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text;
  while (*end != '\0') ++end;
  std::size_t value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string error_text(int code) { return std::generic_category().message(code); }

constexpr std::size_t default_min_stack = std::size_t{2} << 20;

// How long an idle thread keeps looking for work before it sleeps: long enough to bridge the gap between the
// parallel products of one gradient evaluation, short enough not to hold a core that other work needs.
constexpr auto spin_budget = std::chrono::microseconds(50);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

namespace detail {

ThreadPool* worker_pool() noexcept { return tls_pool; }

Membership::Membership(ThreadPool& pool) noexcept : saved_(tls_pool) { tls_pool = &pool; }

Membership::~Membership() { tls_pool = saved_; }

void Job::work() noexcept {
  const CancelScope scope(token_);
  for (;;) {
    const std::size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks_) return;
    if (!cancelled()) {
      try {
        run_chunk(chunk);
      } catch (...) {
        {
          std::lock_guard lock(error_mutex_);
          if (!error_) error_ = std::current_exception();
        }
        cancel();
      }
    }
    finish_one();
  }
}

void Job::finish_one() noexcept {
  if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 != chunks_) return;
  // Whoever finishes the last chunk holds its own reference to the job, so the job is still alive here even
  // if the waiter returns as soon as it sees the flag.
  done_.store(1, std::memory_order_release);
  done_.notify_all();
  if (waiter_) waiter_->wake_all();
}

void Job::wait_blocking() const noexcept {
  while (done_.load(std::memory_order_acquire) == 0) done_.wait(0, std::memory_order_acquire);
}

void Job::rethrow_if_failed() {
  std::exception_ptr error;
  {
    std::lock_guard lock(error_mutex_);
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

ThreadPool::ThreadPool(Private, std::size_t workers) : workers_(workers) {}

ThreadPool::~ThreadPool() = default;

std::expected<std::shared_ptr<ThreadPool>, std::string> ThreadPool::build(std::size_t workers) {
  return build(workers, min_stack_bytes());
}

std::expected<std::shared_ptr<ThreadPool>, std::string> ThreadPool::build(std::size_t workers,
                                                                          std::size_t stack_bytes) {
  if (workers == 0) return std::unexpected(std::string("a worker pool needs at least one thread"));
  if (workers > max_workers) {
    return std::unexpected("cannot start " + std::to_string(workers) + " worker threads; at most " +
                           std::to_string(max_workers) + " are allowed");
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  std::size_t stack = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  if (stack > SIZE_MAX - page) {
    return std::unexpected("worker stack size of " + std::to_string(stack_bytes) + " bytes is too large");
  }
  stack = (stack + page - 1) / page * page;

  std::shared_ptr<ThreadPool> core;
  try {
    core = std::make_shared<ThreadPool>(Private{}, workers);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while building a worker pool"));
  }

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected("could not set up worker threads: " + error_text(rc));
  }
  std::string failure;
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack);
  if (rc != 0) {
    failure = "could not set a worker stack of " + std::to_string(stack) + " bytes: " + error_text(rc);
  }
  for (std::size_t i = 0; failure.empty() && i < workers; ++i) {
    // Each worker owns one strong reference to the pool and drops it when it exits.
    auto* arg = new (std::nothrow) std::shared_ptr<ThreadPool>(core);
    if (arg == nullptr) {
      failure = "out of memory while starting worker threads";
      break;
    }
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &ThreadPool::worker_main, arg);
    if (rc != 0) {
      delete arg;
      failure = "could not start worker thread " + std::to_string(i + 1) + " of " + std::to_string(workers) +
                ": " + error_text(rc);
    }
  }
  pthread_attr_destroy(&attr);
  if (!failure.empty()) {
    core->shutdown();  // workers that did start exit on their own
    return std::unexpected(std::move(failure));
  }
  // The caller's handle shuts the pool down when its last copy goes; the workers' own references keep the
  // state alive until each of them has left.
  try {
    return std::shared_ptr<ThreadPool>(core.get(), [core](ThreadPool* pool) { pool->shutdown(); });
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while building a worker pool"));
  }
}

template <class Stop>
bool ThreadPool::spin_for_task(Stop stop) const noexcept {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + spin_budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) != 0) return true;
      if (stop()) return false;
      cpu_relax();
    }
    if (clock::now() >= until) return false;
  }
}

void* ThreadPool::worker_main(void* arg) noexcept {
  std::shared_ptr<ThreadPool> self;
  {
    auto* handed = static_cast<std::shared_ptr<ThreadPool>*>(arg);
    self = std::move(*handed);
    delete handed;
  }
  tls_pool = self.get();
  for (;;) {
    std::shared_ptr<detail::Job> job = self->try_pop();
    if (!job) {
      if (self->spin_for_task([&] { return self->stopping_.load(std::memory_order_relaxed); })) continue;
      std::unique_lock lock(self->mutex_);
      ++self->sleepers_;
      self->wake_.wait(lock, [&] { return !self->queue_.empty() || self->shut_down_; });
      --self->sleepers_;
      // After shutdown the queue is still drained, so that work queued just before it is never lost.
      if (self->queue_.empty()) break;
      job = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queued_.store(self->queue_.size(), std::memory_order_relaxed);
    }
    job->work();
  }
  tls_pool = nullptr;
  return nullptr;
}

void ThreadPool::shutdown() noexcept {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    stopping_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

bool ThreadPool::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void ThreadPool::wake_all() noexcept {
  // Taking the lock orders this wake-up after a waiter's check of its condition, so it cannot be lost.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

std::shared_ptr<detail::Job> ThreadPool::try_pop() {
  if (queued_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return nullptr;
  auto job = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return job;
}

void ThreadPool::submit(const std::shared_ptr<detail::Job>& job, std::size_t copies) {
  if (copies == 0) return;
  job->set_waiter(shared_from_this());
  std::size_t wake = 0;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_ || workers_ == 0) return;
    for (std::size_t i = 0; i < copies; ++i) queue_.push_back(job);
    queued_.store(queue_.size(), std::memory_order_release);
    // Spinning threads find the tasks themselves; sleeping ones are woken only as far as there are tasks.
    // The submitting thread takes part in the job, so a task nobody wakes for is still run.
    wake = std::min(copies, sleepers_);
  }
  for (std::size_t i = 0; i < wake; ++i) wake_.notify_one();
}

void ThreadPool::help_while_waiting(const detail::Job& job) {
  while (!job.done()) {
    if (auto task = try_pop()) {
      task->work();
      continue;
    }
    // The other chunks usually end within microseconds: wait for them awake before sleeping.
    if (spin_for_task([&] { return job.done(); })) continue;
    if (job.done()) break;
    std::unique_lock lock(mutex_);
    ++sleepers_;
    wake_.wait(lock, [&] { return job.done() || !queue_.empty(); });
    --sleepers_;
  }
}

void ThreadPool::help_until_done(const std::shared_ptr<detail::Job>& job) {
  job->work();
  help_while_waiting(*job);
  job->rethrow_if_failed();
}

void ThreadPool::run_from_outside(const std::shared_ptr<detail::Job>& job) {
  ThreadPool* caller = tls_pool;
  if (caller != nullptr) job->set_waiter(caller->shared_from_this());
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_ && workers_ > 0) {
      queue_.push_back(job);
      queued_.store(queue_.size(), std::memory_order_release);
      queued = true;
    }
  }
  if (!queued) {
    // The pool takes no more work: run it here, and everything it starts inline as well.
    detail::Membership member(*this);
    job->work();
  } else {
    wake_.notify_one();
    // A worker of another pool keeps serving its own pool while it waits, so that pool never stalls.
    if (caller != nullptr) {
      caller->help_while_waiting(*job);
    } else {
      job->wait_blocking();
    }
  }
  job->rethrow_if_failed();
}

std::size_t online_processors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t min_stack_bytes() {
  static const std::size_t bytes = [] {
    const auto value = parse_count(std::getenv("ZORVIK_MIN_STACK"));
    return value ? *value : default_min_stack;
  }();
  return bytes;
}

ThreadPool& global_pool() {
  // Never released: its workers may still be running while static objects are destroyed at exit. When no
  // thread can be started at all, a pool without workers stands in and every operation runs inline.
  static std::shared_ptr<ThreadPool>* const handle = [] {
    std::size_t workers = std::min(online_processors(), ThreadPool::max_workers);
    const auto requested = parse_count(std::getenv("ZORVIK_NUM_THREADS"));
    if (requested && *requested > 0 && *requested <= ThreadPool::max_workers) workers = *requested;
    auto built = ThreadPool::build(workers);
    return new std::shared_ptr<ThreadPool>(
        built ? std::move(*built) : std::make_shared<ThreadPool>(ThreadPool::Private{}, std::size_t{0}));
  }();
  return **handle;
}

ThreadPool& current_pool() { return tls_pool != nullptr ? *tls_pool : global_pool(); }

std::size_t current_num_threads() { return std::max<std::size_t>(current_pool().num_workers(), 1); }

}  // namespace zorvik_platform::parallel
