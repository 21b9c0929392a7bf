// CancellationToken, Clock waits and the fake clock.

#include "core/cancellation.h"
#include "core/clock.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmor::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken a = parent.child();
  CancellationToken a1 = a.child();
  CancellationToken b = parent.child();

  // Cancels a node in the middle of the tree, so that the spread downwards can be told from a
  // spread to the parent or the sibling.
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // child of a cancelled token starts cancelled
}

TEST(CancellationToken, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  CancellationRegistration keep = token.on_cancel([&] { ++kept; });
  {
    // The registration ends with this block, before the token is cancelled, so its callback must
    // not run.
    CancellationRegistration gone = token.on_cancel([&] { ++dropped; });
  }
  // Inside a callback the token's own API must be usable (no internal lock held).
  CancellationRegistration reentrant = token.on_cancel([&] {
    EXPECT_TRUE(token.is_cancelled());
    // The token is already cancelled here, so this nested call must return without running the
    // callbacks again or deadlocking.
    token.cancel();
    CancellationRegistration late = token.on_cancel([&] { ++kept; });  // runs at once
  });
  token.cancel();
  token.cancel();
  // One call comes from "keep" and one from "late", which was registered during the cancellation.
  // The second cancel adds nothing.
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(dropped, 0);

  int immediate = 0;
  CancellationRegistration now = token.on_cancel([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
}

TEST(CancellationToken, UnregisteringWaitsForARunningCallback) {
  CancellationToken token;
  std::atomic<bool> started{false}, finished{false};
  CancellationRegistration reg = token.on_cancel([&] {
    started = true;
    // The pause widens the window in which a reset that does not wait would return before
    // "finished" is set.
    std::this_thread::sleep_for(5ms);
    finished = true;
  });
  std::jthread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  // The callback is now running on the other thread and uses locals by reference. Reset has to
  // block until it returns, or a caller could destroy those locals too early.
  reg.reset();
  EXPECT_TRUE(finished);
}

TEST(CancellationToken, NoneIsNeverCancelled) {
  CancellationToken none = CancellationToken::none();
  bool ran = false;
  CancellationRegistration reg = none.on_cancel([&] { ran = true; });
  none.cancel();
  EXPECT_FALSE(none.is_cancelled());
  EXPECT_FALSE(ran);
  // A child of the "none" token is an ordinary token: it can be cancelled although its parent
  // cannot.
  CancellationToken child = none.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(none.check().ok());
  EXPECT_TRUE(child.check().error().is(ErrorKind::Cancelled));
}

// A blocked wait ends through cancellation from another thread (also via a
// parent) or through the fake clock passing its deadline.
TEST(CancellationToken, BlockedWaitEndsOnCancelOrDeadline) {
  enum class End { CancelToken, CancelParent, Advance };
  for (End end : {End::CancelToken, End::CancelParent, End::Advance}) {
    FakeClock clock;
    CancellationToken parent;
    CancellationToken token = parent.child();
    std::jthread other([&] {
      // Holds the second thread back until the main one is really blocked. Otherwise the cancel or
      // advance could come first and the wake-up would go untested.
      ASSERT_TRUE(clock.wait_for_waiters(1));
      if (end == End::CancelToken) token.cancel();
      if (end == End::CancelParent) parent.cancel();
      if (end == End::Advance) {
        clock.advance(4s);
        EXPECT_EQ(clock.waiters(), 1u);  // deadline not reached yet
        // 4 s and 1 s make up the 5 s exactly, so reaching the deadline is enough to end the wait.
        clock.advance(1s);
      }
    });
    // Returns true when cancelled and false when the deadline has passed.
    bool cancelled = token.wait_for(clock, 5s);
    EXPECT_EQ(cancelled, end != End::Advance);
    // Joined before the last check so that the other thread has finished its own checks on the
    // clock.
    other.join();
    EXPECT_EQ(clock.waiters(), 0u);
  }
}

TEST(Clock, SleepForHonoursFakeTimeAndCancellation) {
  FakeClock clock;
  auto wall = clock.system_now();
  std::jthread advancer([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(clock.next_deadline(), clock.now() + 1h);
    clock.advance(1h);
  });
  EXPECT_TRUE(sleep_for(clock, 1h).ok());
  advancer.join();
  // The fake wall clock moves by the same hour as the clock used for deadlines.
  EXPECT_EQ(clock.system_now() - wall, 1h);

  CancellationToken token;
  // Time is not advanced in this part, so the cancellation is what ends the sleep.
  std::jthread canceller([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    token.cancel();
  });
  Status s = sleep_for(clock, 1h, token);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Cancelled));
}

TEST(Clock, SystemClockWaitRespectsCancelledTokenAndPastDeadline) {
  CancellationToken token;
  token.cancel();
  // With a deadline that does not arrive, this call would block for good if the cancelled token
  // were ignored.
  EXPECT_EQ(system_clock().sleep_until(Clock::never(), token), WaitStatus::Cancelled);
  EXPECT_EQ(system_clock().sleep_until(system_clock().now()), WaitStatus::TimedOut);
  // Adding the largest duration to the current time would overflow, so the result is capped at
  // never().
  EXPECT_EQ(system_clock().deadline_after(Clock::duration::max()), Clock::never());
}

}  // namespace
}  // namespace velmor::core
