#pragma once
// Clock: the one source of time. Every blocking wait in the program goes
// through Clock::wait_until, so a fake clock in tests can drive time limits
// without anybody sleeping in real time.
//
// Waiting pattern for a component with its own state:
//
//   Mutex mu;  Condition cond;  bool ready VELMOR_GUARDED_BY(mu) = false;
//   // waiter (the predicate runs with the lock held)
//   std::unique_lock lock(mu);
//   WaitStatus s = clock.wait_until(cond, lock, deadline, token, [&]() VELMOR_REQUIRES(mu) { return ready; });
//   // producer
//   { std::lock_guard g(mu); ready = true; }  cond.notify_all();

#include "core/cancellation.h"
#include "core/mutex.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmor::core {

enum class WaitStatus {
  Ready,      // the predicate held
  Cancelled,  // the token was cancelled
  TimedOut,   // the deadline passed
};

// The condition variable that clock-driven waits block on. Cancellation and a
// fake clock's advance() wake it; components notify it after changing state.
class Condition {
 public:
  void notify_one();
  void notify_all();

  // For Clock implementations: releases `lock`, blocks until notified, until
  // `stop()` is true, or until the real-time `until`; then re-acquires `lock`.
  // `stop()` is checked under the internal lock, so a change it observes that
  // is followed by notify_*() can never be missed.
  void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& stop,
            std::chrono::steady_clock::time_point until =
                std::chrono::steady_clock::time_point::max());

 private:
  Mutex mu_;
  std::condition_variable cv_;
};

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // The deadline of a wait without a time limit.
  static constexpr time_point never() { return time_point::max(); }

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual time_point now() const = 0;
  // Wall time, for timestamps.
  virtual std::chrono::system_clock::time_point system_now() const = 0;

  // Blocks with `lock` (on `cond`'s mutex) held on entry and on return. Checks,
  // in this order: token cancelled -> Cancelled, pred() -> Ready, deadline
  // passed -> TimedOut; otherwise waits on `cond` and checks again. pred() runs
  // with `lock` held.
  virtual WaitStatus wait_until(Condition& cond, std::unique_lock<std::mutex>& lock,
                                time_point deadline, const CancellationToken& token,
                                const std::function<bool()>& pred) = 0;

  // now() + d, saturating at never().
  time_point deadline_after(duration d) const;

  // Sleeps until `deadline`; Cancelled when the token fires first, else TimedOut.
  WaitStatus sleep_until(time_point deadline,
                         const CancellationToken& token = CancellationToken::none());
};

// The real clock (steady_clock / system_clock).
Clock& system_clock();

// Sleeps for `d` on `clock`; an Error of kind Cancelled when the token fires first.
Status sleep_for(Clock& clock, Clock::duration d,
                 const CancellationToken& token = CancellationToken::none());
Status sleep_until(Clock& clock, Clock::time_point deadline,
                   const CancellationToken& token = CancellationToken::none());

// The Error that waits return when their deadline passes (kind Timeout).
Error timeout_error();

}  // namespace velmor::core
