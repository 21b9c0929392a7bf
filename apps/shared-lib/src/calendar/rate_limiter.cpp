/*
 * Takes a permit from the shared semaphore and pairs it with a handle to that semaphore; a
 * cancelled wait goes back to the caller as its own error.
 */
#include "calendar/rate_limiter.h"

namespace velmor::calendar {

core::Result<GraphRateLimiter::Permit> GraphRateLimiter::acquire(const core::CancellationToken& token) const {
  auto permit = semaphore_->acquire(token);
  if (!permit.ok()) {
    if (permit.error().is(core::ErrorKind::Cancelled)) return std::move(permit).error();
    // Nothing closes the application's semaphore.
    return core::Error("rate limiter semaphore is never closed");
  }
  return Permit(semaphore_, std::move(permit).value());
}

}  // namespace velmor::calendar
