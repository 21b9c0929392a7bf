#include "core/task_pool.h"

#include "core/cpus.h"
#include "core/mutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmor::core {

namespace detail {

bool spin_until_queued(const std::atomic<std::size_t>& queued);

Error task_exception_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(std::string("task failed: ") + ex.what());
  } catch (...) {
    return Error("task failed: unknown exception");
  }
}

Error task_pool_closed_error() { return Error("task pool is shut down"); }

namespace {

// Bounds of a spin: a few hundred cheap checks, then yields up to the limit.
constexpr int kSpinChecks = 200;
// Longer spins lose more to the threads they keep off the CPUs than they save.
constexpr auto kSpinLimit = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Ready>
bool spin(Ready ready) {
  for (int i = 0; i < kSpinChecks; ++i) {
    if (ready()) return true;
    cpu_relax();
  }
  const auto until = std::chrono::steady_clock::now() + kSpinLimit;
  do {
    if (ready()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

}  // namespace

bool spin_until_set(const std::atomic<bool>& done) {
  return spin([&] { return done.load(std::memory_order_acquire); });
}

bool spin_until_queued(const std::atomic<std::size_t>& queued) {
  return spin([&] { return queued.load(std::memory_order_relaxed) > 0; });
}

}  // namespace detail

struct TaskPool::Impl {
  Mutex mu;
  bool stopping = false;

  std::condition_variable work_ready;
  std::deque<std::function<void()>> work VELMOR_GUARDED_BY(mu);
  std::vector<std::thread> workers;

  std::condition_variable blocking_ready;
  std::condition_variable blocking_exited;
  std::deque<std::function<void()>> blocking VELMOR_GUARDED_BY(mu);
  std::size_t blocking_threads VELMOR_GUARDED_BY(mu) = 0;
  std::size_t blocking_idle VELMOR_GUARDED_BY(mu) = 0;  // spinning ones included
  std::size_t blocking_spinning VELMOR_GUARDED_BY(mu) = 0;
  std::atomic<std::size_t> blocking_queued{0};  // blocking.size(), read without the lock
  std::size_t max_blocking VELMOR_GUARDED_BY(mu) = 64;
  std::size_t dedicated_threads VELMOR_GUARDED_BY(mu) = 0;  // detached; counted down under `mu` as they end
  // A dedicated thread whose task ended waits a while for the next one:
  // starting a thread costs more than many short streams take.
  std::condition_variable dedicated_ready;
  std::deque<std::function<void()>> dedicated VELMOR_GUARDED_BY(mu);
  std::size_t dedicated_idle VELMOR_GUARDED_BY(mu) = 0;
  std::chrono::milliseconds idle_limit VELMOR_GUARDED_BY(mu) {10000};
  // Retired threads are detached: they only touch `mu`-guarded counters
  // before exiting, and shutdown waits for blocking_threads to reach zero.

  void worker_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      work_ready.wait(lock, [&]() VELMOR_REQUIRES(mu) { return stopping || !work.empty(); });
      if (work.empty()) return;  // stopping and drained
      auto job = std::move(work.front());
      work.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  void blocking_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (blocking.empty() && !stopping) {
        // The caller that just got a result usually posts its next job at
        // once: waiting awake for it saves a wake-up and keeps caches warm.
        ++blocking_idle;
        ++blocking_spinning;
        lock.unlock();
        (void)detail::spin_until_queued(blocking_queued);
        lock.lock();
        --blocking_spinning;
        --blocking_idle;
      }
      if (blocking.empty()) {
        ++blocking_idle;
        bool woke = blocking_ready.wait_for(lock, idle_limit,
                                            [&]() VELMOR_REQUIRES(mu) { return stopping || !blocking.empty(); });
        --blocking_idle;
        if (!woke || blocking.empty()) break;  // idle too long, or stopping and drained
      }
      auto job = std::move(blocking.front());
      blocking.pop_front();
      blocking_queued.store(blocking.size(), std::memory_order_relaxed);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --blocking_threads;
    blocking_exited.notify_all();
  }

  void dedicated_loop(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(mu);
      ++dedicated_idle;
      const bool woke = dedicated_ready.wait_for(lock, idle_limit,
                                                 [&]() VELMOR_REQUIRES(mu) { return stopping || !dedicated.empty(); });
      --dedicated_idle;
      if (!woke || dedicated.empty()) {
        --dedicated_threads;
        blocking_exited.notify_all();
        return;
      }
      job = std::move(dedicated.front());
      dedicated.pop_front();
    }
  }
};

TaskPool::TaskPool(TaskPoolOptions options)
    : impl_(std::make_unique<Impl>()), clock_(options.clock ? options.clock : &system_clock()) {
  std::size_t n = options.workers;
  if (n == 0) n = std::max<std::size_t>(2, usable_cpus());
  impl_->max_blocking = std::max<std::size_t>(1, options.max_blocking);
  impl_->idle_limit = options.blocking_idle;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
  }
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::post(std::function<void()> job, Lane lane) {
  std::unique_lock lock(impl_->mu);
  if (impl_->stopping) return false;
  if (lane == Lane::Dedicated) {
    if (impl_->dedicated_idle > impl_->dedicated.size()) {
      impl_->dedicated.push_back(std::move(job));
      lock.unlock();
      impl_->dedicated_ready.notify_one();
      return true;
    }
    ++impl_->dedicated_threads;
    try {
      std::thread([impl = impl_.get(), job = std::move(job)]() mutable { impl->dedicated_loop(std::move(job)); })
          .detach();
    } catch (const std::system_error&) {
      --impl_->dedicated_threads;
      return false;
    }
    return true;
  }
  if (lane == Lane::Worker) {
    impl_->work.push_back(std::move(job));
    lock.unlock();
    impl_->work_ready.notify_one();
    return true;
  }
  impl_->blocking.push_back(std::move(job));
  impl_->blocking_queued.store(impl_->blocking.size(), std::memory_order_relaxed);
  // Jobs queued beyond the idle threads each need a thread of their own.
  bool grow = impl_->blocking.size() > impl_->blocking_idle &&
              impl_->blocking_threads < impl_->max_blocking;
  if (grow) {
    ++impl_->blocking_threads;
    try {
      std::thread([impl = impl_.get()] { impl->blocking_loop(); }).detach();
    } catch (const std::system_error&) {
      --impl_->blocking_threads;  // the queued job waits for a busy thread
    }
  }
  // A spinning thread takes the job without being woken.
  const bool wake = impl_->blocking.size() > impl_->blocking_spinning;
  lock.unlock();
  if (wake) impl_->blocking_ready.notify_one();
  return true;
}

void TaskPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(impl_->mu);
    impl_->stopping = true;
    workers.swap(impl_->workers);
  }
  impl_->work_ready.notify_all();
  impl_->blocking_ready.notify_all();
  impl_->dedicated_ready.notify_all();
  for (auto& t : workers) t.join();
  std::unique_lock lock(impl_->mu);
  impl_->blocking_exited.wait(lock,
                              [&]() VELMOR_REQUIRES(impl_->mu) {
                                return impl_->blocking_threads == 0 && impl_->dedicated_threads == 0;
                              });
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->workers.size();
}

std::size_t TaskPool::blocking_thread_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->blocking_threads;
}

std::size_t TaskPool::dedicated_thread_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->dedicated_threads - impl_->dedicated_idle;
}

TaskPool& default_task_pool() {
  static TaskPool pool;
  return pool;
}

}  // namespace velmor::core
