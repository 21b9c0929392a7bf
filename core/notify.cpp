/*
 * Each waiting thread links a Waiter from its own stack into waiters_. A notifier sets the flag
 * and unlinks the entry under mu_, then wakes all threads on the one shared condition, and each
 * checks its own flag.
 */
#include "core/notify.h"

namespace velmor::core {

void Notify::notify_one_locked() {
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  waiters_.front()->notified = true;
  waiters_.front()->by_one = true;
  waiters_.pop_front();
}

void Notify::notify_one() {
  {
    std::lock_guard g(mu_);
    notify_one_locked();
  }
  // notify_all() is needed because the condition cannot pick a thread: waking a single one might
  // reach a waiter whose flag is unset, and the chosen one would sleep on.
  cond_.notify_all();
}

void Notify::notify_waiters() {
  {
    std::lock_guard g(mu_);
    for (Waiter* w : waiters_) w->notified = true;
    waiters_.clear();
  }
  cond_.notify_all();
}

WaitStatus Notify::wait(const CancellationToken& token, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Checked before the permit, so a cancelled call leaves the permit for someone else.
  if (token.is_cancelled()) return WaitStatus::Cancelled;
  if (permit_) {
    permit_ = false;
    return WaitStatus::Ready;
  }
  Waiter self;
  auto node = waiters_.insert(waiters_.end(), &self);
  WaitStatus s = clock_.wait_until(cond_, lock, deadline, token, [&] { return self.notified; });
  if (s == WaitStatus::Ready) return s;
  if (self.by_one) {
    // Picked by notify_one() just as we gave up: pass the wake-up on so it is
    // not lost.
    notify_one_locked();
    lock.unlock();
    cond_.notify_all();
  } else if (!self.notified) {
    // Still linked after a timeout or cancellation: self dies on return, so its pointer must leave
    // the list first.
    waiters_.erase(node);
  }
  return s;
}

}  // namespace velmor::core
