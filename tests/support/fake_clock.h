#pragma once
// FakeClock: time moves only when a test calls advance(). Waits that go
// through it block until advanced past their deadline, cancelled or notified.

#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace velmor::testing {

class FakeClock final : public core::Clock {
 public:
  // Starts at an arbitrary steady instant and at 2024-01-01T00:00:00Z wall time.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point wall_start);

  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  core::WaitStatus wait_until(core::Condition& cond, std::unique_lock<std::mutex>& lock,
                              time_point deadline, const core::CancellationToken& token,
                              const std::function<bool()>& pred) override;

  // Moves both clocks forward and wakes every waiter whose deadline passed.
  void advance(duration d);
  // Advances to `t` (no-op when `t` is not in the future).
  void advance_to(time_point t);

  // Threads currently blocked in wait_until whose deadline is still ahead
  // (waits without a deadline count too).
  std::size_t waiters() const;
  // Blocks (in real time, up to `real_limit`) until at least `n` threads are
  // blocked on this clock. Returns false if that never happened.
  bool wait_for_waiters(std::size_t n,
                        std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  // The earliest deadline among blocked waiters, if any has one.
  std::optional<time_point> next_deadline() const;

 private:
  struct Waiter {
    core::Condition* cond;
    time_point deadline;
  };

  std::atomic<duration::rep> elapsed_{0};  // since start, in duration ticks
  time_point steady_start_;
  std::chrono::system_clock::time_point wall_start_;

  mutable std::mutex mu_;                   // guards waiters_
  mutable std::condition_variable changed_; // waiters_ changed
  std::list<Waiter> waiters_;
};

}  // namespace velmor::testing
