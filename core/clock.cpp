/*
 * Puts threads to sleep until a state change, a cancellation or a deadline.
 * SystemClock::wait_until tests the three in a loop and blocks in Condition::wait between rounds.
 * Two locks take part: the caller's guards the predicate's state, and the Condition's own closes
 * the gap between testing and blocking. The sleep functions reuse this loop with a predicate that
 * stays false.
 */
#include "core/clock.h"
#include "core/mutex.h"

namespace velmor::core {

void Condition::notify_one() {
  std::lock_guard g(mu_);
  cv_.notify_one();
}

void Condition::notify_all() {
  std::lock_guard g(mu_);
  cv_.notify_all();
}

void Condition::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& stop,
                     std::chrono::steady_clock::time_point until) {
  // Taken before the caller's lock is dropped: a notifier that changes state after the unlock
  // below blocks on mu_ until cv_ is waiting, so its wake-up is not lost.
  std::unique_lock inner(mu_);
  if (stop()) return;
  lock.unlock();
  if (until == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(inner);
  } else {
    cv_.wait_until(inner, until);
  }
  // Release our lock before taking the caller's: notifiers may hold the
  // caller's lock while calling notify_*().
  inner.unlock();
  lock.lock();
}

Clock::time_point Clock::deadline_after(duration d) const {
  time_point t = now();
  if (d <= duration::zero()) return t;
  // Compares against the room left, because t + d could overflow: with 5 ticks left before never()
  // and d of 10, the result is never().
  if (never() - t <= d) return never();
  return t + d;
}

WaitStatus Clock::sleep_until(time_point deadline, const CancellationToken& token) {
  Mutex mu;
  Condition cond;
  std::unique_lock lock(mu);
  return wait_until(cond, lock, deadline, token, [] { return false; });
}

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }

  WaitStatus wait_until(Condition& cond, std::unique_lock<std::mutex>& lock,
                        time_point deadline, const CancellationToken& token,
                        const std::function<bool()>& pred) override {
    if (token.is_cancelled()) return WaitStatus::Cancelled;
    if (pred()) return WaitStatus::Ready;
    // The callback only touches cond's own lock, so dropping the
    // registration while holding `lock` cannot deadlock.
    CancellationRegistration wake = token.on_cancel([&cond] { cond.notify_all(); });
    for (;;) {
      if (token.is_cancelled()) return WaitStatus::Cancelled;
      if (pred()) return WaitStatus::Ready;
      if (now() >= deadline) return WaitStatus::TimedOut;
      // The token is tested again under cond's lock, since a cancel after the check above may
      // already have sent its notification. Spurious wake-ups just cause another round.
      cond.wait(lock, [&] { return token.is_cancelled(); }, deadline);
    }
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Status sleep_until(Clock& clock, Clock::time_point deadline, const CancellationToken& token) {
  // Reaching the deadline is success for a sleep, so TimedOut becomes ok.
  if (clock.sleep_until(deadline, token) == WaitStatus::Cancelled) return cancelled_error();
  return {};
}

Status sleep_for(Clock& clock, Clock::duration d, const CancellationToken& token) {
  return sleep_until(clock, clock.deadline_after(d), token);
}

Error timeout_error() { return Error("timed out", ErrorKind::Timeout); }

}  // namespace velmor::core
