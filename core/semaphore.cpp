/*
 * Counts permits under mu_ and hands freed ones to the oldest waiters. grant_locked takes a permit
 * out of available_ before its waiter wakes, so a newcomer in acquire or try_acquire cannot grab
 * it in between. Queue nodes point at Waiter objects on the stack of acquire, which leaves no node
 * behind when it returns. A SemaphorePermit gives its permit back through release_one.
 */
#include "core/semaphore.h"

namespace velmor::core {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = other.sem_;
    other.sem_ = nullptr;
  }
  return *this;
}

void SemaphorePermit::release() {
  if (sem_) sem_->release_one();
  sem_ = nullptr;
}

void Semaphore::grant_locked() {
  while (available_ > 0 && !queue_.empty()) {
    --available_;
    // The node is popped here, so a granted waiter must not erase it again; acquire tells the two
    // cases apart by this flag.
    queue_.front()->granted = true;
    queue_.pop_front();
  }
}

void Semaphore::release_one() {
  {
    std::lock_guard g(mu_);
    ++available_;
    grant_locked();
  }
  // Waiters share cond_ but each tests its own flag, so waking just one could pick a waiter that
  // was not granted.
  cond_.notify_all();
}

void Semaphore::add_permits(std::size_t n) {
  {
    std::lock_guard g(mu_);
    available_ += n;
    grant_locked();
  }
  cond_.notify_all();
}

Result<SemaphorePermit> Semaphore::acquire(const CancellationToken& token,
                                           Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (closed_) return Error("semaphore closed");
  if (token.is_cancelled()) return cancelled_error();
  if (queue_.empty() && available_ > 0) {
    --available_;
    return SemaphorePermit(this);
  }
  Waiter self;
  auto node = queue_.insert(queue_.end(), &self);
  WaitStatus s =
      clock_.wait_until(cond_, lock, deadline, token, [&]() VELMOR_REQUIRES(mu_) { return self.granted || closed_; });
  // Tested before the status, so a permit granted ahead of close() is still delivered.
  if (self.granted) {
    if (s == WaitStatus::Ready) return SemaphorePermit(this);
    // Granted just as we gave up: hand the permit on.
    ++available_;
    grant_locked();
    lock.unlock();
    cond_.notify_all();
  } else {
    queue_.erase(node);
    if (s == WaitStatus::Ready) return Error("semaphore closed");  // woken by close()
  }
  if (s == WaitStatus::Cancelled) return cancelled_error();
  return timeout_error();
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard g(mu_);
  if (closed_ || !queue_.empty() || available_ == 0) return std::nullopt;
  --available_;
  return SemaphorePermit(this);
}

void Semaphore::close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  cond_.notify_all();
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard g(mu_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

bool Semaphore::is_closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

}  // namespace velmor::core
