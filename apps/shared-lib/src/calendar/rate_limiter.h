#pragma once
// GraphRateLimiter: the one bound on how many calendar requests reach Graph
// at once, across commands, tools and background cache refreshes. It counts
// requests in flight, not requests per second; waiters are served in order.

#include "core/cancellation.h"
#include "core/result.h"
#include "core/semaphore.h"

#include <cstddef>
#include <memory>

namespace velmor::calendar {

inline constexpr std::size_t kGraphPermits = 4;

class GraphRateLimiter {
 public:
  // One permit. It keeps the semaphore alive, so a refresh that outlives the
  // command that started it still gives its permit back.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    // By hand: the old permit goes back while its semaphore is still held,
    // and only then is the handle replaced (member order would free the
    // semaphore first when this permit held its last reference).
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        permit_ = std::move(other.permit_);
        semaphore_ = std::move(other.semaphore_);
      }
      return *this;
    }
    bool held() const { return permit_.held(); }

   private:
    friend class GraphRateLimiter;
    Permit(std::shared_ptr<core::Semaphore> semaphore, core::SemaphorePermit permit)
        : semaphore_(std::move(semaphore)), permit_(std::move(permit)) {}
    // Declared first, destroyed last: the permit goes back before the handle.
    // Assignment keeps the same order by hand (above).
    std::shared_ptr<core::Semaphore> semaphore_;
    core::SemaphorePermit permit_;
  };

  explicit GraphRateLimiter(std::shared_ptr<core::Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}

  // Waits its turn. Fails only when `token` is cancelled; a waiter that gives
  // up leaves the queue without taking a permit.
  core::Result<Permit> acquire(const core::CancellationToken& token = core::CancellationToken::none()) const;

  std::size_t available_permits() const { return semaphore_->available_permits(); }

 private:
  std::shared_ptr<core::Semaphore> semaphore_;
};

}  // namespace velmor::calendar
