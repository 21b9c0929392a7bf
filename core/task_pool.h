#pragma once
// TaskPool: a fixed set of workers for short tasks plus a blocking pool that
// grows on demand (up to a cap; idle threads retire) for long blocking work
// such as extraction, embedding or SQLite, and dedicated threads for work
// that lasts as long as a conversation (a streamed answer, a chat turn), so
// that it never takes, or waits for, a thread of the capped pool.

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmor::core {

namespace detail {

template <class R> struct TaskValue { using type = R; };
template <class U> struct TaskValue<Result<U>> { using type = U; };

// Spins a short while (yielding) until `done` is set; true when it was.
// Waking a sleeping thread costs far more than the short tasks take.
bool spin_until_set(const std::atomic<bool>& done);

template <class T>
struct TaskState {
  explicit TaskState(Clock& c) : clock(&c) {}
  Clock* clock;
  Mutex mu;
  Condition cond;
  std::optional<Result<T>> result VELMOR_GUARDED_BY(mu);
  bool taken VELMOR_GUARDED_BY(mu) = false;
  bool sleeping VELMOR_GUARDED_BY(mu) = false;  // a waiter may be blocked on `cond`
  std::atomic<bool> done{false};

  void finish(Result<T> r) {
    bool wake;
    {
      std::lock_guard g(mu);
      result.emplace(std::move(r));
      done.store(true, std::memory_order_release);
      wake = sleeping;
    }
    if (wake) cond.notify_all();
  }
};

Error task_exception_error(std::exception_ptr e);
Error task_pool_closed_error();

}  // namespace detail

// The awaitable end of a spawned task. Dropping the handle (or detach())
// leaves the task running; its result is then discarded.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Waits (in the pool's clock) for the result. Cancellation or the deadline
  // ends the wait, not the task: the handle can be waited on again. The
  // result can be taken once.
  Result<T> wait(const CancellationToken& token = CancellationToken::none(),
                 Clock::time_point deadline = Clock::never()) {
    if (!state_) return Error("task handle is empty", ErrorKind::InvalidInput);
    if (!token.is_cancelled()) (void)detail::spin_until_set(state_->done);
    std::unique_lock lock(state_->mu);
    if (state_->taken) return Error("task result already taken", ErrorKind::InvalidInput);
    // Set before the wait checks the result, so a finish after that check wakes it.
    state_->sleeping = true;
    WaitStatus s = state_->clock->wait_until(state_->cond, lock, deadline, token,
                                             [&]() VELMOR_REQUIRES(state_->mu) { return state_->result.has_value(); });
    if (s == WaitStatus::Cancelled) return cancelled_error();
    if (s == WaitStatus::TimedOut) return timeout_error();
    state_->taken = true;
    return std::move(*state_->result);
  }

  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard g(state_->mu);
    return state_->result.has_value();
  }

  bool valid() const { return state_ != nullptr; }
  void detach() { state_.reset(); }

 private:
  friend class TaskPool;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

struct TaskPoolOptions {
  std::size_t workers = 0;         // 0: the number of cores, at least 2
  std::size_t max_blocking = 64;   // cap of the blocking pool
  std::chrono::milliseconds blocking_idle{10000};  // idle blocking threads retire after this (real time)
  Clock* clock = nullptr;          // for handle waits; null: system_clock()
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolOptions options = {});
  ~TaskPool();  // shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `fn` on a worker. `fn` returns a value, a Result<U> or nothing; the
  // handle yields Result<value> (Result<U>, Status). An exception thrown by
  // `fn` becomes an Error.
  template <class F>
  auto spawn(F&& fn) {
    return submit(std::forward<F>(fn), Lane::Worker);
  }
  // Runs `fn` on the blocking pool, starting a thread when none is idle.
  template <class F>
  auto spawn_blocking(F&& fn) {
    return submit(std::forward<F>(fn), Lane::Blocking);
  }
  // Runs `fn` on a thread of its own (one whose task ended lately, or a new
  // one), outside the blocking pool's cap; shutdown() waits for it too.
  template <class F>
  auto spawn_dedicated(F&& fn) {
    return submit(std::forward<F>(fn), Lane::Dedicated);
  }

  // Stops taking tasks, runs the ones already queued, joins every thread.
  // Tasks spawned afterwards fail at once. Idempotent. Not to be called from
  // one of this pool's own tasks.
  void shutdown();

  Clock& clock() const { return *clock_; }
  std::size_t worker_count() const;
  // Live blocking threads (busy or idle).
  std::size_t blocking_thread_count() const;
  // Dedicated threads running a task.
  std::size_t dedicated_thread_count() const;

 private:
  enum class Lane { Worker, Blocking, Dedicated };

  template <class F>
  auto submit(F&& fn, Lane lane) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using T = typename detail::TaskValue<R>::type;
    auto state = std::make_shared<detail::TaskState<T>>(*clock_);
    auto job = [state, fn = std::forward<F>(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          state->finish(Status());
        } else {
          state->finish(Result<T>(fn()));
        }
      } catch (...) {
        state->finish(detail::task_exception_error(std::current_exception()));
      }
    };
    // std::function needs a copyable target; the task itself may be move-only.
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    if (!post([shared] { (*shared)(); }, lane)) {
      state->finish(detail::task_pool_closed_error());
    }
    return TaskHandle<T>(std::move(state));
  }

  // False when the pool is shut down (the job is dropped).
  bool post(std::function<void()> job, Lane lane);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Clock* clock_;
};

// The process-wide pool, started on first use with default options.
TaskPool& default_task_pool();

}  // namespace velmor::core
