/*
 * Carries a cancel request from one holder of a token to the callbacks and waits tied to it.
 * Tokens and registrations share one state, whose mutex guards the callback list and the record of
 * the callback now running. Cancelling sets the flag once and then runs the callbacks in order of
 * registration, without the lock. Dropping a registration removes its callback or waits for it to
 * finish, so afterwards what it captured may be destroyed. A child token is a callback on its
 * parent, so requests travel down but not up.
 */
#include "core/cancellation.h"

#include "core/clock.h"
#include "core/mutex.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::core {
namespace detail {

struct CancelState {
  Mutex mu;
  std::atomic<bool> cancelled{false};
  std::map<std::uint64_t, std::function<void()>> callbacks VELMOR_GUARDED_BY(mu);  // ordered by registration
  // Starts at 1, so that 0 can stand for no callback in running_id and for an empty registration.
  std::uint64_t next_id VELMOR_GUARDED_BY(mu) = 1;
  // The callback cancel() is running right now, so that unregistering from
  // another thread can wait for it to finish.
  std::uint64_t running_id VELMOR_GUARDED_BY(mu) = 0;
  std::thread::id running_thread VELMOR_GUARDED_BY(mu);
  std::condition_variable running_done;
  // Keeps this state registered with its parent; cleared on destruction.
  CancellationRegistration parent_link;
};

namespace {

void cancel_state(CancelState& s) {
  std::unique_lock lock(s.mu);
  // Only the first caller gets past this line. A later one returns at once, perhaps while
  // callbacks are still running.
  if (s.cancelled.exchange(true)) return;
  while (!s.callbacks.empty()) {
    auto node = s.callbacks.begin();
    std::function<void()> fn = std::move(node->second);
    s.running_id = node->first;
    s.running_thread = std::this_thread::get_id();
    // The callback leaves the map before the lock is released, so it runs once, and a concurrent
    // unregister finds it gone and waits on running_id instead.
    s.callbacks.erase(node);
    lock.unlock();
    // Runs unlocked, so the callback may itself register, unregister or cancel on this token
    // without deadlock.
    fn();
    fn = nullptr;  // drop captures before reporting completion
    lock.lock();
    s.running_id = 0;
    s.running_done.notify_all();
  }
}

void unregister(CancelState& s, std::uint64_t id) {
  std::unique_lock lock(s.mu);
  if (s.callbacks.erase(id) > 0) return;
  // Waiting here would never end, since the callback cannot finish while its own thread waits for
  // it.
  if (s.running_thread == std::this_thread::get_id()) return;  // unregistering from inside the callback
  s.running_done.wait(lock, [&]() VELMOR_REQUIRES(s.mu) { return s.running_id != id; });
}

}  // namespace
}  // namespace detail

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
  if (this != &other) {
    // Gives up the callback held so far first, which may block until it has finished running.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
  if (state_) detail::unregister(*state_, id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

CancellationToken CancellationToken::none() {
  // Without a state the token can never be cancelled: cancel() does nothing and on_cancel() drops
  // the callback and returns an empty registration.
  return CancellationToken(std::shared_ptr<detail::CancelState>());
}

void CancellationToken::cancel() const {
  if (state_) detail::cancel_state(*state_);
}

bool CancellationToken::is_cancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  if (!state_) return child;
  std::weak_ptr<detail::CancelState> weak = child.state_;
  // Registered after the child exists: if this token is already cancelled the
  // callback runs now and the child starts cancelled.
  CancellationRegistration link = on_cancel([weak] {
    // If this is the last reference, the child's state dies here and unregisters its link from
    // inside the running callback; the thread check in unregister() keeps that from waiting on
    // itself.
    if (auto s = weak.lock()) detail::cancel_state(*s);
  });
  std::lock_guard lock(child.state_->mu);
  child.state_->parent_link = std::move(link);
  return child;
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mu);
  // Checked under the lock that cancel_state() holds while setting the flag, so a callback is
  // either run here or found by the loop there, never lost in between.
  if (state_->cancelled.load()) {
    lock.unlock();
    callback();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancellationRegistration(state_, id);
}

bool CancellationToken::wait(Clock& clock, time_point deadline) const {
  Mutex mu;
  Condition cond;
  std::unique_lock lock(mu);
  // The condition never holds, so only a cancel or the deadline is meant to end the wait, and the
  // result tells which.
  return clock.wait_until(cond, lock, deadline, *this, [] { return false; }) ==
         WaitStatus::Cancelled;
}

bool CancellationToken::wait_for(Clock& clock, duration timeout) const {
  return wait(clock, clock.deadline_after(timeout));
}

void CancellationToken::wait() const { (void)wait(system_clock(), Clock::never()); }

Status CancellationToken::check() const {
  if (is_cancelled()) return cancelled_error();
  return {};
}

Error cancelled_error() { return Error("cancelled", ErrorKind::Cancelled); }

}  // namespace velmor::core
