/*
 * Checks the retrying of model requests: how long each wait is, how jitter is added and when the
 * routine gives up. The wait rules are tested first as plain functions, then the whole routine
 * runs on a worker thread with a scripted model and a fake clock. It blocks on that clock between
 * attempts, so the test thread has to wait until it is blocked and then move the time forward or
 * cancel.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "kestrun/retry.h"
#include "support/fake_clock.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedModel;
using testing::Turn;
using velmor::testing::FakeClock;

TEST(RetryDelay, DoublesFromTheInitialDelayUpToTheCeiling) {
  // The fields are the number of attempts, the first delay, the ceiling and whether to add jitter.
  RetryPolicy policy{4, 1s, 20s, false};
  const ModelError failure = ModelError::transient("busy");
  const Duration expected[] = {1s, 2s, 4s, 8s, 16s, 20s, 20s};
  // After n failures the wait is 1s * 2^(n-1): n = 5 gives 16s, while n = 6 would give 32s and is
  // cut to 20s.
  for (std::uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(retry_base_delay(policy, n, failure), expected[n - 1]) << n;
}

TEST(RetryDelay, ProviderWaitAndOverflow) {
  struct Case {
    RetryPolicy policy;
    std::uint32_t failures;
    ModelError error;
    Duration wait;
  };
  // Serves as the ceiling too, so the limits seen below come from the exponent and the overflow
  // check, not from a low ceiling. Without the exponent limit, 40 failures would give 2^39 ns
  // instead of 2^20.
  const Duration huge = Duration::max();
  const Case cases[] = {
      // A provider's own wait is not capped.
      {{4, 1s, 20s, false}, 1, ModelError::transient("429", 30s), 30s},
      // The exponent stops at 20.
      {{100, 1ns, huge, false}, 40, ModelError::transient("x"), Duration(1 << 20)},
      // A product past 64 bits becomes the largest wait.
      {{100, huge, huge, false}, 21, ModelError::transient("x"), huge},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_base_delay(c.policy, c.failures, c.error), c.wait);
}

TEST(RetryJitter, AddsVariationModuloATenth) {
  struct Case {
    Duration wait;
    std::uint64_t variation;
    Duration expected;
  };
  // The added part is variation % (wait / 10). For 1s a tenth is 100000000 ns, and 123456789 %
  // 100000000 = 23456789. For 9ns a tenth rounds down to 0, which cannot be a divisor, so the wait
  // stays as it is. The last case would add 6 ns to the largest duration and is held at that
  // value.
  const Case cases[] = {
      {1s, 123456789, 1s + 23456789ns},
      {1s, 0, 1s},
      {9ns, 5, 9ns},     // too short to vary
      {10ns, 7, 10ns},   // 7 % 1
      {100ns, 7, 107ns},
      {Duration::max(), Duration::max().count() - 1, Duration::max()},  // saturates
  };
  for (const auto& c : cases) EXPECT_EQ(add_jitter(c.wait, c.variation), c.expected) << c.wait.count();
}

// Runs the routine on a thread and answers every wait it starts by
// advancing the fake clock; returns the waits in order.
struct RetryRun {
  // FakeClock's default wall time is a whole second: no jitter.
  explicit RetryRun(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(
                        std::chrono::seconds(1704067200)))
      : clock(wall) {}

  FakeClock clock;
  std::vector<Duration> waits;
  // Empty until the worker has the result; read it only after run() has joined the thread.
  std::optional<Expected<std::unique_ptr<ModelStream>, ModelError>> outcome;

  void run(ScriptedModel& model, RetryPolicy policy, CancellationToken cancel = CancellationToken()) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      outcome.emplace(retry_with_backoff(model, ModelRequest({}, 10), policy, clock, cancel));
      done = true;
    });
    while (!done) {
      // The 20 ms are real time: if the routine ends without another wait, the loop comes back to
      // test done instead of blocking.
      if (!clock.wait_for_waiters(1, std::chrono::milliseconds(20))) continue;
      auto deadline = clock.next_deadline();
      if (!deadline) continue;
      // Taken before the clock moves, so the difference is the length of the wait.
      waits.push_back(*deadline - clock.now());
      clock.advance_to(*deadline);
    }
    worker.join();
  }
};

TEST(RetryWithBackoff, AttemptsAndWaits) {
  const ModelError busy = ModelError::transient("busy");
  struct Case {
    std::string name;
    RetryPolicy policy;
    std::vector<Turn> turns;
    std::size_t calls;
    std::vector<Duration> waits;
    bool ok;
  };
  // There is no wait after the last attempt, so 4 failed calls have 3 waits between them. A Turn
  // with an error makes the call fail and Turn{} lets it succeed. A permanent error ends the
  // routine at once, although three attempts are left.
  const Case cases[] = {
      {"zero attempts count as one", {0, 1s, 20s, false}, {{busy}}, 1, {}, false},
      {"one attempt", {1, 1s, 20s, false}, {{busy}}, 1, {}, false},
      {"permanent at once", {4, 1s, 20s, false}, {{ModelError::permanent("401")}}, 1, {}, false},
      {"persistently transient", {4, 1s, 20s, false}, {{busy}, {busy}, {busy}, {busy}}, 4, {1s, 2s, 4s}, false},
      {"success on the third attempt", {4, 1s, 20s, false}, {{busy}, {busy}, Turn{}}, 3, {1s, 2s}, true},
      {"provider's wait", {4, 1s, 20s, false}, {{ModelError::transient("429", 30s)}, Turn{}}, 2, {30s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model(c.turns);
    RetryRun r;
    r.run(model, c.policy);
    EXPECT_EQ(model.calls(), c.calls);
    EXPECT_EQ(r.waits, c.waits);
    ASSERT_TRUE(r.outcome.has_value());
    EXPECT_EQ(r.outcome->ok(), c.ok);
  }
}

TEST(RetryWithBackoff, JitterComesFromTheClockSubSecondPart) {
  const ModelError busy = ModelError::transient("busy");
  ScriptedModel model({{busy}, Turn{}});
  // The wall clock stands .123456789 past a whole second.
  RetryRun r(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200) + 123456789ns));
  r.run(model, {4, 1s, 20s, true});
  // The fraction 123456789 of the wall time serves as the variation for a wait of 1s.
  EXPECT_EQ(r.waits, std::vector<Duration>{1s + 23456789ns});
}

TEST(RetryWithBackoff, CancelledWaitReturnsTheLastFailure) {
  ScriptedModel model({{ModelError::transient("busy")}, Turn{}});
  FakeClock clock;
  CancellationToken cancel;
  std::optional<Expected<std::unique_ptr<ModelStream>, ModelError>> outcome;
  std::thread worker([&] { outcome.emplace(retry_with_backoff(model, ModelRequest({}, 1), {}, clock, cancel)); });
  // Makes sure that the first attempt has failed and the routine is in its wait, so the
  // cancellation hits the wait and not the call.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  cancel.cancel();
  worker.join();
  ASSERT_FALSE(outcome->ok());
  // The caller gets the model's own error, not one about cancellation, and the second turn is not
  // asked for.
  EXPECT_EQ(outcome->error().text(), "busy");
  EXPECT_EQ(model.calls(), 1u);
}

}  // namespace
}  // namespace kestrun
