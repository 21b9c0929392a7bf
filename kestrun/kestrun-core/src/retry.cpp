/*
 * Repeats a model call until a stream begins, a failure is not transient, the attempts are used up
 * or a wait is cancelled. Each wait comes from retry_base_delay, gets its jitter from add_jitter
 * and is spent on the given clock. Once a stream is returned, a failure inside it is not retried
 * here.
 */
#include "kestrun/retry.h"

#include <algorithm>
#include <limits>

namespace kestrun {

namespace {
constexpr std::uint64_t kMaxNanos = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());

// Negative durations count as zero, which keeps the unsigned arithmetic below from seeing huge
// values.
std::uint64_t to_nanos(Duration d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()); }
Duration from_nanos(std::uint64_t n) { return Duration(static_cast<Duration::rep>(std::min(n, kMaxNanos))); }
}  // namespace

Duration retry_base_delay(const RetryPolicy& policy, std::uint32_t failures, const ModelError& error) {
  if (error.retry_after) return *error.retry_after;
  // The wait doubles with each failure: the defaults give 1, 2, 4, 8, 16 and then 20 seconds, the
  // ceiling. Capping the exponent at 20 keeps a 63-bit count within 83 bits, so the 128-bit shift
  // cannot overflow.
  std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  unsigned __int128 wait = static_cast<unsigned __int128>(to_nanos(policy.initial_delay)) << exponent;
  wait = std::min<unsigned __int128>(wait, to_nanos(policy.max_delay));
  // Durations hold signed 64-bit nanoseconds: that is the largest wait.
  return from_nanos(wait > kMaxNanos ? kMaxNanos : static_cast<std::uint64_t>(wait));
}

Duration add_jitter(Duration wait, std::uint64_t variation) {
  std::uint64_t n = to_nanos(wait);
  // Below 10 the divisor n / 10 would be zero.
  if (n < 10) return wait;
  // For a 1 s wait the divisor is 100,000,000, so a variation of 250,000,000 adds 50,000,000 ns
  // and the wait becomes 1.05 s.
  std::uint64_t extra = variation % (n / 10);
  std::uint64_t total = (kMaxNanos - n < extra) ? kMaxNanos : n + extra;
  return from_nanos(total);
}

Expected<std::unique_ptr<ModelStream>, ModelError> retry_with_backoff(Model& model, const ModelRequest& request,
                                                                      const RetryPolicy& policy, Clock& clock,
                                                                      const CancellationToken& cancel) {
  const std::uint32_t limit = std::max<std::uint32_t>(policy.max_attempts, 1);
  std::uint32_t failures = 0;
  for (;;) {
    auto outcome = model.stream(request, cancel);
    if (outcome.ok()) return outcome;
    ++failures;
    // Checked before the wait, so the last failure is returned without delay.
    if (failures >= limit || !outcome.error().is_transient()) return outcome;

    Duration wait = retry_base_delay(policy, failures, outcome.error());
    if (policy.jitter) {
      auto since_epoch = clock.system_now().time_since_epoch();
      // Before the epoch the sub-second part could be negative and would turn into a huge number
      // in the unsigned cast.
      if (since_epoch >= Duration::zero()) {
        auto subsec = std::chrono::duration_cast<Duration>(since_epoch) -
                      std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        wait = add_jitter(wait, static_cast<std::uint64_t>(subsec.count()));
      }
    }
    if (cancel.wait(clock, clock.deadline_after(wait))) return outcome;
  }
}

}  // namespace kestrun
