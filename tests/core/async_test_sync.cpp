// Channel, Semaphore, Notify and OnceCell.

#include "core/channel.h"
#include "core/notify.h"
#include "core/once_cell.h"
#include "core/semaphore.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace velmor::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Closing refuses new values through both send calls but keeps the three already queued. recv()
// gives nullopt only once they are drained, and try_recv() then says Closed where an open, empty
// channel would say Empty.
TEST(Channel, DeliversInOrderThenDrainsAfterClose) {
  Channel<int> ch;
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(ch.send(i), ChannelStatus::Ok);
  ch.close();
  EXPECT_EQ(ch.send(4), ChannelStatus::Closed);
  EXPECT_EQ(ch.try_send(4), ChannelStatus::Closed);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ch.recv(), i);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.try_recv().status, ChannelStatus::Closed);
}

TEST(Channel, FullChannelBlocksSenderUntilRoom) {
  FakeClock clock;
  Channel<std::string> ch(1, clock);
  ASSERT_EQ(ch.try_send(std::string("a")), ChannelStatus::Ok);
  std::string b = "b";
  // std::move is only a cast, so b keeps its text unless try_send() really moves from it. The
  // blocking send below depends on this, since it sends the same b.
  EXPECT_EQ(ch.try_send(std::move(b)), ChannelStatus::Full);
  EXPECT_EQ(b, "b");  // a refused value is left with the caller

  std::jthread sender([&] { EXPECT_EQ(ch.send(std::move(b)), ChannelStatus::Ok); });
  // A waiter on the clock means send() is already blocked, so the size check sees "b" still
  // outside the channel. The recv() after it frees the single slot and lets the sender finish.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.recv(), "a");
  sender.join();
  EXPECT_EQ(ch.recv(), "b");
  EXPECT_EQ(ch.try_recv().status, ChannelStatus::Empty);
}

// Each way a blocked receiver or sender is released, and what it reports.
TEST(Channel, BlockedCallsReportWhyTheyEnded) {
  enum class Release { Close, Cancel, Deadline };
  struct Case {
    bool sender;
    Release release;
    ChannelStatus expected;
  };
  const Case cases[] = {
      {false, Release::Close, ChannelStatus::Closed},
      {false, Release::Cancel, ChannelStatus::Cancelled},
      {false, Release::Deadline, ChannelStatus::TimedOut},
      {true, Release::Close, ChannelStatus::Closed},
      {true, Release::Cancel, ChannelStatus::Cancelled},
      {true, Release::Deadline, ChannelStatus::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sender=" << c.sender << " release=" << int(c.release));
    FakeClock clock;
    Channel<int> ch(1, clock);
    // A sender blocks only on a full channel, so its cases fill the one slot first. A receiver
    // blocks on the empty channel as it is.
    if (c.sender) {
      ASSERT_EQ(ch.send(0), ChannelStatus::Ok);
    }
    CancellationToken token;
    // Each release waits until the call under test is blocked, so the status comes from ending a
    // wait and not from a check on entry.
    std::jthread releaser([&] {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      if (c.release == Release::Close) ch.close();
      if (c.release == Release::Cancel) token.cancel();
      if (c.release == Release::Deadline) clock.advance(30s);
    });
    // Reading the clock after the releaser has started is no race: that thread moves time only
    // once a waiter exists, which is after this line. Its 30s step therefore lands exactly on the
    // deadline.
    auto deadline = clock.now() + 30s;
    ChannelStatus got = c.sender ? ch.send(1, token, deadline) : ch.recv(token, deadline).status;
    EXPECT_EQ(got, c.expected);
  }
}

// Producer p sends the range from p * 2000 to p * 2000 + 1999, so producer 3 sends 6000 to 7999.
// Together the ranges cover 0 to 7999 once, and the sorted result differs if an item is lost or
// delivered twice. Eight slots for 8000 items keep the channel under pressure.
TEST(Channel, ManyProducersAndConsumersEachItemOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  Channel<int> ch(8);
  std::mutex mu;
  std::vector<int> seen;
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        // Each consumer collects privately and takes the lock once at the end, so the shared mutex
        // does not put the receivers in step with each other.
        std::vector<int> mine;
        while (auto v = ch.recv()) mine.push_back(*v);
        std::lock_guard g(mu);
        seen.insert(seen.end(), mine.begin(), mine.end());
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        int last = -1;
        for (int i = 0; i < kPerProducer; ++i) {
          ASSERT_EQ(ch.send(p * kPerProducer + i), ChannelStatus::Ok);
          last = i;
        }
        EXPECT_EQ(last, kPerProducer - 1);
      });
    }
    // The order matters: closing before the producers are joined would make their sends fail.
    // close() then ends the recv() loops, and leaving the block joins the consumers, so seen is
    // complete when it is read without the lock.
    producers.clear();  // joins
    ch.close();
  }
  std::sort(seen.begin(), seen.end());
  std::vector<int> expected(kProducers * kPerProducer);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

// Waiters queue in a known order: each is started only after the previous one
// is blocked on the fake clock.
class SemaphoreQueue : public ::testing::Test {
 protected:
  // Works only while every thread already in the list is still blocked and nothing else waits on
  // the clock: with two queued, the third call waits for a count of three. Tests cancel through
  // their own token, so the copy taken here must share its state.
  void enqueue(int id, CancellationToken token = CancellationToken::none()) {
    std::size_t before = threads.size();
    threads.emplace_back([this, id, token] {
      // The permit is declared before the lock guard and so is destroyed after it. The id is
      // recorded while the permit is still held, which makes order match the order of the grants.
      Result<SemaphorePermit> p = sem.acquire(token);
      std::lock_guard g(mu);
      if (p.ok()) {
        order.push_back(id);
      } else {
        errors.push_back(p.error().kind());
      }
      // the permit goes back here, to the next in line
    });
    ASSERT_TRUE(clock.wait_for_waiters(before + 1));
  }
  std::vector<int> finish() {
    // Clearing joins the threads, so it returns only if each can end. Free the held permit or
    // close the semaphore first. After the join, order needs no lock.
    threads.clear();
    return order;
  }

  FakeClock clock;
  Semaphore sem{1, clock};
  std::mutex mu;
  std::vector<int> order;
  std::vector<ErrorKind> errors;
  // Declared last so that it is destroyed first: the threads are joined while the semaphore, mutex
  // and vectors they use still exist.
  std::vector<std::jthread> threads;
};

TEST_F(SemaphoreQueue, PermitsGoFirstComeFirstServed) {
  std::optional<SemaphorePermit> held = sem.try_acquire();
  ASSERT_TRUE(held);
  CancellationToken quitter;
  for (int id : {1, 2, 3}) enqueue(id, id == 2 ? quitter : CancellationToken::none());
  EXPECT_EQ(sem.waiting(), 3u);
  quitter.cancel();  // 2 leaves the queue without taking a turn
  // Index 1 is the thread of id 2. Joining it first makes sure it has left the queue before
  // waiting() is read.
  threads[1].join();
  EXPECT_EQ(sem.waiting(), 2u);
  // The permit passes to 1, and when that thread ends, to 3. It is free again once both are
  // joined.
  held.reset();
  EXPECT_EQ(finish(), (std::vector<int>{1, 3}));
  EXPECT_EQ(errors, std::vector<ErrorKind>{ErrorKind::Cancelled});
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(SemaphoreQueue, FreePermitDoesNotJumpTheQueue) {
  SemaphorePermit held = std::move(*sem.try_acquire());
  // Keeps the waiter holding its permit during the checks below; otherwise it could give the
  // permit back and try_acquire() would succeed.
  std::atomic<bool> release{false};
  std::jthread waiter([&] {
    SemaphorePermit p = std::move(*sem.acquire());
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  sem.add_permits(1);  // goes straight to the waiter
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available_permits(), 0u);
  release = true;
  waiter.join();
  // Two permits exist by now, the original and the added one. The waiter has returned one, and
  // this returns the other.
  held.release();
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST_F(SemaphoreQueue, TimeoutAndCloseFailWaiters) {
  SemaphorePermit held = std::move(*sem.try_acquire());
  std::jthread timed([&] {
    Result<SemaphorePermit> p = sem.acquire(CancellationToken::none(), clock.now() + 1s);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().is(ErrorKind::Timeout));
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1s);
  timed.join();
  // The first permit is still held, so this waiter can end only through close(), which is reported
  // as Other and not as Cancelled or Timeout.
  enqueue(1);
  sem.close();
  finish();
  EXPECT_EQ(errors, std::vector<ErrorKind>{ErrorKind::Other});
  EXPECT_FALSE(sem.acquire().ok());
}

TEST(Notify, NotifyOneStoresOnePermitNotifyWaitersStoresNone) {
  FakeClock clock;
  Notify n(clock);
  auto now = [&] { return clock.now(); };  // deadline "now": never blocks
  // With nobody waiting this leaves nothing behind, so the next wait times out. The two
  // notify_one() calls merge into one stored permit: one wait is Ready, the next times out. A
  // stored permit wins even when the deadline has already come.
  n.notify_waiters();
  EXPECT_EQ(n.wait(CancellationToken::none(), now()), WaitStatus::TimedOut);
  n.notify_one();
  n.notify_one();
  EXPECT_EQ(n.wait(CancellationToken::none(), now()), WaitStatus::Ready);
  EXPECT_EQ(n.wait(CancellationToken::none(), now()), WaitStatus::TimedOut);
}

TEST(Notify, NotifyOneWakesOneNotifyWaitersWakesAll) {
  FakeClock clock;
  Notify n(clock);
  std::atomic<int> ready{0}, timed_out{0};
  auto waiter = [&] {
    WaitStatus s = n.wait(CancellationToken::none(), clock.now() + 1s);
    (s == WaitStatus::Ready ? ready : timed_out)++;
  };
  {
    std::jthread a(waiter), b(waiter);
    // Both waiters must be blocked before the clock moves, so both have the same deadline.
    // notify_one() frees one of them, and the 1s step times out the other.
    ASSERT_TRUE(clock.wait_for_waiters(2));
    n.notify_one();
    clock.advance(1s);
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(timed_out, 1);

  ready = 0;
  {
    std::jthread a(waiter), b(waiter), c(waiter);
    ASSERT_TRUE(clock.wait_for_waiters(3));
    n.notify_waiters();
  }
  EXPECT_EQ(ready, 3);
  EXPECT_EQ(n.wait(CancellationToken::none(), clock.now()), WaitStatus::TimedOut);
}

TEST(OnceCell, ConcurrentCallersShareOneInitialization) {
  OnceCell<std::string> cell;
  std::atomic<int> runs{0};
  std::vector<const std::string*> got(8);
  {
    std::vector<std::jthread> threads;
    // The vector has its full size before the threads start, so each thread writes its own element
    // and no element moves.
    for (auto& slot : got) {
      threads.emplace_back([&] {
        slot = &cell.get_or_init([&] {
          ++runs;
          std::this_thread::sleep_for(2ms);  // let the others pile up
          return std::string("value");
        });
      });
    }
  }
  EXPECT_EQ(runs, 1);
  // Comparing addresses, not text, shows that all callers got the one stored object.
  for (const std::string* p : got) EXPECT_EQ(p, cell.get());
  EXPECT_EQ(*cell.get(), "value");
  EXPECT_FALSE(cell.set("other"));
}

TEST(OnceCell, FailedInitializerLeavesCellEmpty) {
  OnceCell<int> cell;
  // Neither an error nor an exception fills the cell, so a later initializer still gets its turn:
  // 7 is stored, and the one giving 8 no longer has an effect.
  Result<int*> failed = cell.get_or_try_init([]() -> Result<int> { return Error("no"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no");
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(**cell.get_or_try_init([]() -> Result<int> { return 7; }), 7);
  EXPECT_EQ(cell.get_or_init([] { return 8; }), 7);
}

}  // namespace
}  // namespace velmor::core
