/*
 * Due times come from the start and the delivered count, so late wake-ups do not add up; a
 * cancelled wait leaves count_ unchanged and the same tick stays due.
 */
#include "core/interval_timer.h"

namespace velmor::core {

IntervalTimer::IntervalTimer(Clock::duration period, Clock& clock)
    : clock_(clock),
      period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      start_(clock.now()) {}

Result<Clock::time_point> IntervalTimer::tick(const CancellationToken& token) {
  Clock::time_point due = next_tick();
  // An overdue tick skips the sleep, so the token needs its own check.
  if (clock_.now() < due) {
    if (clock_.sleep_until(due, token) == WaitStatus::Cancelled) return cancelled_error();
  } else if (token.is_cancelled()) {
    return cancelled_error();
  }
  ++count_;
  return due;
}

}  // namespace velmor::core
