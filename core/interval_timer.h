#pragma once
// IntervalTimer: ticks at start, start + period, start + 2*period, ... When
// the consumer falls behind, the missed ticks come back to back (a burst) and
// the schedule then continues on the original grid. One consumer at a time.

#include "core/clock.h"
#include "core/result.h"

#include <cstdint>

namespace velmor::core {

class IntervalTimer {
 public:
  // The first tick is due at once. A period below one tick of the clock is
  // raised to one.
  explicit IntervalTimer(Clock::duration period, Clock& clock = system_clock());

  // Waits for the next tick and returns its scheduled time; an Error of kind
  // Cancelled when the token fires first.
  Result<Clock::time_point> tick(const CancellationToken& token = CancellationToken::none());

  Clock::duration period() const { return period_; }
  // When the next tick is due.
  Clock::time_point next_tick() const { return start_ + period_ * static_cast<Clock::duration::rep>(count_); }

 private:
  Clock& clock_;
  Clock::duration period_;
  Clock::time_point start_;
  std::uint64_t count_ = 0;  // ticks delivered
};

}  // namespace velmor::core
