#pragma once
// Semaphore: counted permits handed out strictly first come, first served: a
// later caller never overtakes an earlier one that is still waiting.

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace velmor::core {

class Semaphore;

// Holds one permit; gives it back on destruction. The semaphore must outlive it.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : sem_(other.sem_) { other.sem_ = nullptr; }
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  void release();
  bool held() const { return sem_ != nullptr; }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* sem) : sem_(sem) {}
  Semaphore* sem_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits, Clock& clock = system_clock())
      : clock_(clock), available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits its turn for a permit. Errors: Cancelled, Timeout, or "semaphore
  // closed" (kind Other).
  Result<SemaphorePermit> acquire(const CancellationToken& token = CancellationToken::none(),
                                  Clock::time_point deadline = Clock::never());
  // A permit only if one is free and nobody is queued ahead.
  std::optional<SemaphorePermit> try_acquire();

  void add_permits(std::size_t n);
  // Fails every waiting and future acquire; permits already held stay valid.
  void close();

  std::size_t available_permits() const;
  // Callers queued for a permit.
  std::size_t waiting() const;
  bool is_closed() const;

 private:
  friend class SemaphorePermit;
  struct Waiter {
    bool granted = false;
  };

  void release_one();
  // With mu_ held: hands free permits to the queue head(s).
  void grant_locked() VELMOR_REQUIRES(mu_);

  Clock& clock_;
  mutable Mutex mu_;
  Condition cond_;
  std::size_t available_ VELMOR_GUARDED_BY(mu_);
  std::list<Waiter*> queue_ VELMOR_GUARDED_BY(mu_);  // oldest first
  bool closed_ VELMOR_GUARDED_BY(mu_) = false;
};

}  // namespace velmor::core
