#pragma once
// Notify: wakes waiting threads. notify_one() wakes the longest waiter or, when
// nobody waits, stores one permit that the next wait() consumes at once.
// notify_waiters() wakes everybody waiting now and stores nothing.

#include "core/clock.h"
#include "core/mutex.h"

#include <list>
#include <mutex>

namespace velmor::core {

class Notify {
 public:
  explicit Notify(Clock& clock = system_clock()) : clock_(clock) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Ready when notified (or a stored permit was taken), else Cancelled or TimedOut.
  WaitStatus wait(const CancellationToken& token = CancellationToken::none(),
                  Clock::time_point deadline = Clock::never());

 private:
  struct Waiter {
    bool notified = false;
    bool by_one = false;  // picked by notify_one()
  };

  // With mu_ held: wakes the longest waiter or stores the permit.
  void notify_one_locked() VELMOR_REQUIRES(mu_);

  Clock& clock_;
  Mutex mu_;
  Condition cond_;
  std::list<Waiter*> waiters_ VELMOR_GUARDED_BY(mu_);  // oldest first
  bool permit_ VELMOR_GUARDED_BY(mu_) = false;
};

}  // namespace velmor::core
