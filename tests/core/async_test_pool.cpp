// TaskPool and IntervalTimer.

#include "core/interval_timer.h"
#include "core/task_pool.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmor::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(TaskPool, HandlesYieldValuesErrorsAndExceptions) {
  TaskPool pool({.workers = 2});
  auto value = pool.spawn([] { return 41 + 1; });
  auto error = pool.spawn([]() -> Result<int> { return Error("bad input", ErrorKind::InvalidInput); });
  auto nothing = pool.spawn([] {});
  auto thrown = pool.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  auto move_only = pool.spawn([p = std::make_unique<int>(5)] { return *p; });

  EXPECT_EQ(*value.wait(), 42);
  Result<int> e = error.wait();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(ErrorKind::InvalidInput));
  EXPECT_TRUE(nothing.wait().ok());
  Result<int> t = thrown.wait();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "task failed: boom");
  EXPECT_EQ(*move_only.wait(), 5);
  EXPECT_FALSE(value.wait().ok());  // the result is taken once

  EXPECT_EQ(*default_task_pool().spawn([] { return 1; }).wait(), 1);
}

TEST(TaskPool, WaitEndsOnDeadlineOrCancelButTaskKeepsRunning) {
  FakeClock clock;
  TaskPool pool({.workers = 1, .clock = &clock});
  std::promise<void> gate;
  auto handle = pool.spawn_blocking([f = gate.get_future().share()] {
    f.wait();
    return 7;
  });

  std::jthread advancer([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(1s);
  });
  Result<int> late = handle.wait(CancellationToken::none(), clock.now() + 1s);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(ErrorKind::Timeout));
  advancer.join();

  CancellationToken token;
  std::jthread canceller([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    token.cancel();
  });
  Result<int> cancelled = handle.wait(token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
  canceller.join();

  gate.set_value();
  EXPECT_EQ(*handle.wait(), 7);
}

// Blocking jobs that all wait until every one of them has started can only
// finish if the blocking pool grows past the single ordinary worker. A job
// beyond the cap queues; idle threads retire afterwards.
TEST(TaskPool, BlockingPoolGrowsToCapThenRetires) {
  constexpr int kCap = 3;
  TaskPool pool({.workers = 1, .max_blocking = kCap, .blocking_idle = 1ms});
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::vector<TaskHandle<bool>> handles;
  for (int i = 0; i < kCap + 1; ++i) {
    handles.push_back(pool.spawn_blocking([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // The limit is a safety net: a pool that does not grow fails instead of hanging.
      return cv.wait_for(lock, 10s, [&] { return release; });
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == kCap; }));
    EXPECT_EQ(pool.blocking_thread_count(), std::size_t(kCap));
    release = true;
  }
  cv.notify_all();
  for (auto& h : handles) EXPECT_TRUE(*h.wait());
  EXPECT_EQ(started, kCap + 1);

  auto limit = std::chrono::steady_clock::now() + 5s;
  while (pool.blocking_thread_count() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.blocking_thread_count(), 0u);
}

// Short blocking jobs in turn, from callers that wait for each before the
// next: a job posted while a thread waits awake for work, or after it went
// to sleep, must still run, and the awake waits must not leave a result
// behind. The deadline turns a missed wake-up into a failure, not a hang.
TEST(TaskPool, BlockingJobsInTurnAreNeverLeftWaiting) {
  TaskPool pool({.workers = 1, .max_blocking = 4});
  auto caller = [&](int pause_every) {
    int sum = 0;
    for (int i = 0; i < 300; ++i) {
      // Now and then the threads have gone to sleep by the next post.
      if (pause_every && i % pause_every == 0) std::this_thread::sleep_for(1ms);
      Result<int> r = pool.spawn_blocking([i] { return i; }).wait(CancellationToken::none(),
                                                                     pool.clock().now() + 10s);
      if (!r.ok()) return -1;
      sum += *r;
    }
    return sum;
  };
  auto busy = std::async(std::launch::async, caller, 0);
  auto pausing = std::async(std::launch::async, caller, 25);
  EXPECT_EQ(busy.get(), 300 * 299 / 2);
  EXPECT_EQ(pausing.get(), 300 * 299 / 2);
}

// Dedicated tasks that all wait for each other can only finish if none of
// them needs a thread of the capped blocking pool, which one held task fills.
TEST(TaskPool, DedicatedTasksRunBesideAFullBlockingPool) {
  constexpr int kTasks = 4;
  TaskPool pool({.workers = 1, .max_blocking = 1});
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release_blocking = false;
  auto held = pool.spawn_blocking([&] {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return release_blocking; });
  });
  std::vector<TaskHandle<bool>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(pool.spawn_dedicated([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // The limit is a safety net: tasks that queue behind the cap fail instead of hanging.
      return cv.wait_for(lock, 10s, [&] { return started == kTasks; });
    }));
  }
  for (auto& h : handles) EXPECT_TRUE(*h.wait());
  EXPECT_EQ(pool.blocking_thread_count(), 1u);
  {
    std::lock_guard lock(mu);
    release_blocking = true;
  }
  cv.notify_all();
  EXPECT_TRUE(*held.wait());
  pool.shutdown();
  EXPECT_EQ(pool.dedicated_thread_count(), 0u);
  EXPECT_FALSE(pool.spawn_dedicated([] {}).wait().ok());
}

TEST(TaskPool, ShutdownRunsQueuedTasksThenRefusesNewOnes) {
  TaskPool pool({.workers = 1});
  std::promise<void> gate;
  auto first = pool.spawn([f = gate.get_future().share()] { f.wait(); });
  std::atomic<int> ran{0};
  std::vector<TaskHandle<void>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(pool.spawn([&] { ++ran; }));
  gate.set_value();
  pool.shutdown();
  EXPECT_EQ(ran, 5);
  for (auto& h : queued) EXPECT_TRUE(h.is_finished());
  Status late = pool.spawn([] {}).wait();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "task pool is shut down");
}

TEST(IntervalTimer, MissedTicksComeInABurstOnTheOriginalGrid) {
  FakeClock clock;
  const auto t0 = clock.now();
  IntervalTimer timer(10s, clock);
  EXPECT_EQ(*timer.tick(), t0);  // first tick at once

  clock.advance(35s);  // consumer fell behind by three ticks
  for (auto due : {t0 + 10s, t0 + 20s, t0 + 30s}) {
    ASSERT_LE(timer.next_tick(), clock.now());  // due already: tick() must not block
    EXPECT_EQ(*timer.tick(), due);
  }

  std::jthread advancer([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(clock.next_deadline(), t0 + 40s);
    clock.advance(5s);
  });
  EXPECT_EQ(*timer.tick(), t0 + 40s);
  advancer.join();
  EXPECT_EQ(timer.next_tick(), t0 + 50s);

  CancellationToken token;
  std::jthread canceller([&] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    token.cancel();
  });
  Result<Clock::time_point> cancelled = timer.tick(token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(timer.next_tick(), t0 + 50s);  // a cancelled wait consumes no tick
}

}  // namespace
}  // namespace velmor::core
