/*
 * Keeps a steady and a wall time that are each a fixed start plus one shared elapsed count, so
 * advance() moves both together. wait_until lists each blocked thread with its condition and
 * deadline under mu_, and advance() goes through that list to wake those whose deadline has come.
 * A test calls wait_for_waiters() before advance() when a thread must already be waiting as time
 * moves.
 */
#include "support/fake_clock.h"

namespace velmor::testing {

namespace {
// 2024-01-01T00:00:00Z
constexpr std::chrono::seconds kDefaultWallStart{1704067200};
}  // namespace

FakeClock::FakeClock()
    : FakeClock(std::chrono::system_clock::time_point(kDefaultWallStart)) {}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall_start)
    : steady_start_(std::chrono::hours(1000)), wall_start_(wall_start) {}

FakeClock::time_point FakeClock::now() const {
  return steady_start_ + duration(elapsed_.load(std::memory_order_acquire));
}

std::chrono::system_clock::time_point FakeClock::system_now() const {
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           duration(elapsed_.load(std::memory_order_acquire)));
}

core::WaitStatus FakeClock::wait_until(core::Condition& cond, std::unique_lock<std::mutex>& lock,
                                       time_point deadline,
                                       const core::CancellationToken& token,
                                       const std::function<bool()>& pred) {
  using core::WaitStatus;
  // Cancellation wins over a true predicate, and a true predicate wins over a passed deadline; the
  // loop below keeps the same order. A wait settled here never enters the list.
  if (token.is_cancelled()) return WaitStatus::Cancelled;
  if (pred()) return WaitStatus::Ready;
  if (now() >= deadline) return WaitStatus::TimedOut;

  // A list iterator stays valid while other threads add and remove their entries, so each wait can
  // erase exactly its own.
  std::list<Waiter>::iterator self;
  {
    std::lock_guard g(mu_);
    self = waiters_.insert(waiters_.end(), Waiter{&cond, deadline});
  }
  changed_.notify_all();
  core::CancellationRegistration wake = token.on_cancel([&cond] { cond.notify_all(); });

  WaitStatus status;
  for (;;) {
    if (token.is_cancelled()) { status = WaitStatus::Cancelled; break; }
    if (pred()) { status = WaitStatus::Ready; break; }
    if (now() >= deadline) { status = WaitStatus::TimedOut; break; }
    // now() is an atomic and advance() notifies after moving it, so the stop
    // check cannot miss an advance.
    cond.wait(lock, [&] { return token.is_cancelled() || now() >= deadline; });
  }
  {
    std::lock_guard g(mu_);
    waiters_.erase(self);
  }
  changed_.notify_all();
  return status;
}

void FakeClock::advance(duration d) {
  if (d <= duration::zero()) return;
  std::lock_guard g(mu_);
  // Time moves before the list is read. A waiter that registers later takes mu_ after this and
  // sees the new time in its own deadline check, so it does not sleep past it.
  elapsed_.fetch_add(d.count(), std::memory_order_acq_rel);
  time_point t = now();
  // Notifying under mu_ keeps each waiter's Condition alive: a waiter
  // unregisters under mu_ before returning.
  for (const Waiter& w : waiters_) {
    if (w.deadline <= t) w.cond->notify_all();
  }
  changed_.notify_all();
}

void FakeClock::advance_to(time_point t) {
  time_point n = now();
  if (t > n) advance(t - n);
}

std::size_t FakeClock::waiters() const {
  std::lock_guard g(mu_);
  time_point t = now();
  std::size_t n = 0;
  for (const Waiter& w : waiters_) {
    // A thread whose deadline has passed may still be listed until it wakes, but it no longer
    // counts: with a deadline 5 s ahead, advance(5 s) drops it from the count at once.
    if (w.deadline > t) ++n;
  }
  return n;
}

bool FakeClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, real_limit, [&] {
    time_point t = now();
    std::size_t blocked = 0;
    for (const Waiter& w : waiters_) {
      if (w.deadline > t) ++blocked;
    }
    return blocked >= n;
  });
}

std::optional<FakeClock::time_point> FakeClock::next_deadline() const {
  std::lock_guard g(mu_);
  std::optional<time_point> best;
  time_point t = now();
  for (const Waiter& w : waiters_) {
    // Waits without a deadline are left out, so a test that advances to the result does not jump
    // to never().
    if (w.deadline > t && w.deadline != never() && (!best || w.deadline < *best)) best = w.deadline;
  }
  return best;
}

}  // namespace velmor::testing
