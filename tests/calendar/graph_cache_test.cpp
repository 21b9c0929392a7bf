// The response cache over a real database, on a fake clock.

#include "calendar/graph_cache.h"
#include "calendar/rate_limiter.h"
#include "store/schema.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmor::calendar {
namespace {

using std::chrono::seconds;
using Items = std::vector<std::string>;

// Sets up a cache over a real database file, with a clock the tests move by hand and a pool of two
// workers for background refreshes. Tests that cause a refresh call wait_for_refreshes before
// looking at its effects, because it runs on another thread.
class GraphCacheTest : public ::testing::Test {
 protected:
  GraphCacheTest() {
    auto opened = testing::open_store(dir_.path() / "velmor.db");
    EXPECT_TRUE(opened.ok()) << opened.error().full_message();
    store_.emplace(std::move(opened).value());
    // The schema has to exist before the cache is used, as its rows live in the graph_cache table.
    testing::create_full_schema(*store_);
    cache_ = std::make_shared<GraphCache>(*store_, clock_, pool_);
  }

  std::int64_t now() const { return cache_->now_seconds(); }

  // A fetch that counts its calls and answers `answer`.
  GraphCache::Fetch<Items> counting(Items answer) {
    // The answer is captured by copy because a background refresh may call this after the
    // expression that made it is gone. The counter is atomic for the same reason: it may be raised
    // on a pool thread.
    return [this, answer] {
      ++fetches_;
      return core::Result<Items>(answer);
    };
  }

  // A read error fails the test and then looks like an absent row, so callers can test the result
  // as a plain optional.
  std::optional<CacheRow> row(std::string_view key) {
    auto r = cache_->get_row(key);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  // The trigger aborts inserts only, so reads go on working and rows already present stay. A test
  // that needs an existing row has to put it before calling this.
  void refuse_writes() {
    ASSERT_TRUE(store_
                    ->execute("CREATE TRIGGER no_cache_writes BEFORE INSERT ON graph_cache "
                              "BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
                    .ok());
  }

  // Members are destroyed in reverse order, so the fixture lets go of the cache before the store,
  // pool, clock and folder beneath it.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  std::optional<store::Store> store_;
  std::shared_ptr<GraphCache> cache_;
  std::atomic<int> fetches_{0};
};

TEST_F(GraphCacheTest, FreshUntilTheLastSecondThenStaleWithOneRefresh) {
  const std::int64_t t = now();
  ASSERT_TRUE(cache_->put<Items>("k", "calendar", {"old"}, seconds(300)).ok());
  auto written = row("k");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->data_json, R"(["old"])");
  EXPECT_EQ(written->expires_at, t + 300);
  EXPECT_EQ(written->last_refreshed_at, t);

  clock_.advance(seconds(299));
  auto fresh = cache_->get_or_fetch<Items>("k", "calendar", seconds(300), counting({"new"}));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, Items{"old"});
  // Without this wait a wrongly started refresh might not have run yet, and the zero below would
  // prove nothing.
  cache_->wait_for_refreshes();
  EXPECT_EQ(fetches_, 0);

  clock_.advance(seconds(1));  // expires_at == now: stale
  // A stale hit returns the old value to the caller, and the fetch that replaces it runs in the
  // background.
  auto stale = cache_->get_or_fetch<Items>("k", "calendar", seconds(300), counting({"new"}));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, Items{"old"});
  cache_->wait_for_refreshes();
  EXPECT_EQ(fetches_, 1);
  written = row("k");
  EXPECT_EQ(written->data_json, R"(["new"])");
  // The new lifetime counts from the refresh, not from the old expiry or the first write:
  // refreshed at t + 300 with 300 seconds to live gives t + 600.
  EXPECT_EQ(written->expires_at, t + 600);
  EXPECT_EQ(written->last_refreshed_at, t + 300);
}

TEST_F(GraphCacheTest, StaleHitAnswersOldValueWhenTheRefreshFails) {
  testing::LogCapture log;
  ASSERT_TRUE(cache_->put<Items>("k", "calendar", {}, seconds(10)).ok());
  // Exactly the row's lifetime, so it is stale from this moment and the failing fetch runs.
  clock_.advance(seconds(10));
  auto stale = cache_->get_or_fetch<Items>("k", "calendar", seconds(10),
                                           [] { return core::Result<Items>(core::Error("Graph is down")); });
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->empty());  // an empty list is a value like any other
  cache_->wait_for_refreshes();
  EXPECT_EQ(log.count("Background refetch failed for k: Graph is down"), 1u);
  // The row was written to expire ten seconds after the start and the clock has moved ten, so its
  // untouched expiry equals the present time. A refresh that had written anything would have moved
  // it on.
  EXPECT_EQ(row("k")->expires_at, now());  // left as it was
}

TEST_F(GraphCacheTest, FailedRefreshWriteIsLogged) {
  testing::LogCapture log;
  ASSERT_TRUE(cache_->put<Items>("k", "calendar", {"a"}, seconds(1)).ok());
  clock_.advance(seconds(1));
  // Only after the row is in place; set earlier, the trigger would have stopped the put above.
  refuse_writes();
  // The caller still succeeds, since it gets the stale value and the failed write happens behind
  // it, visible only in the log.
  ASSERT_TRUE(cache_->get_or_fetch<Items>("k", "calendar", seconds(1), counting({"b"})).ok());
  cache_->wait_for_refreshes();
  EXPECT_EQ(log.count_prefix("Background refresh wrote failed for k: graph_cache put failed"), 1u);
}

TEST_F(GraphCacheTest, MissFetchesOnceAndWritesOnlyOnSuccess) {
  testing::LogCapture log;
  // On a miss there is no old value to fall back on, so the fetch error goes to the caller
  // unchanged and no row is written.
  auto failed = cache_->get_or_fetch<Items>("k", "calendar", seconds(60),
                                            [] { return core::Result<Items>(core::Error("Graph API returned error")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Graph API returned error");
  EXPECT_FALSE(row("k"));

  auto fetched = cache_->get_or_fetch<Items>("k", "calendar", seconds(60), counting({"x"}));
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetches_, 1);
  EXPECT_TRUE(row("k"));
  // Two misses, because the failed fetch left nothing behind; the fetch counter stands at one
  // since only the second fetch counts its calls.
  EXPECT_EQ(log.count("MISS key=k ns=calendar -> sync fetch"), 2u);
}

TEST_F(GraphCacheTest, MissWhoseWriteFailsStillAnswers) {
  testing::LogCapture log;
  refuse_writes();
  // The value is already in hand when the write fails, so it is returned and the failure only
  // logged. With no row stored, the next call would fetch again.
  auto fetched = cache_->get_or_fetch<Items>("k", "calendar", seconds(60), counting({"x"}));
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(*fetched, Items{"x"});
  EXPECT_EQ(log.count_prefix("Cache write failed for k: graph_cache put failed"), 1u);
  EXPECT_FALSE(row("k"));
}

TEST_F(GraphCacheTest, UnreadableRowIsFetchedAgainAndOverwritten) {
  // Valid JSON of the wrong shape, with 600 seconds to live, so only its content and not its age
  // can cause the new fetch.
  ASSERT_TRUE(cache_->put_text("k", "calendar", R"({"not":"a list"})", seconds(600)).ok());
  auto typed = cache_->get<Items>("k");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message(), "graph_cache deserialize failed");

  // get reports the unreadable row as an error, while get_or_fetch treats it as a miss and
  // replaces it.
  auto fetched = cache_->get_or_fetch<Items>("k", "calendar", seconds(600), counting({"y"}));
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(*fetched, Items{"y"});
  EXPECT_EQ(row("k")->data_json, R"(["y"])");
}

TEST_F(GraphCacheTest, ReadFailureFailsWithoutFetching) {
  // Without its table the cache cannot even be read. Unlike an unreadable row this is not taken
  // for a miss: the error is returned and Graph is not asked.
  ASSERT_TRUE(store_->execute("DROP TABLE graph_cache").ok());
  auto failed = cache_->get_or_fetch<Items>("k", "calendar", seconds(60), counting({"x"}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "graph_cache get failed");
  EXPECT_EQ(fetches_, 0);
}

TEST_F(GraphCacheTest, NamespacesMoveWithTheLatestWriteAndDropTogether) {
  ASSERT_TRUE(cache_->put<Items>("a", "calendar", {"1"}, seconds(60)).ok());
  ASSERT_TRUE(cache_->put<Items>("b", "other", {"2"}, seconds(60)).ok());
  // A key has one row whatever its namespace, so this write moves "b" from "other" to "calendar",
  // and it is then dropped together with "a".
  ASSERT_TRUE(cache_->put<Items>("b", "calendar", {"3"}, seconds(60)).ok());
  ASSERT_TRUE(cache_->put<Items>("c", "other", {"4"}, seconds(60)).ok());
  ASSERT_TRUE(cache_->invalidate_namespace("calendar").ok());
  EXPECT_FALSE(row("a"));
  EXPECT_FALSE(row("b"));
  EXPECT_TRUE(row("c"));
  // Dropping a namespace that has no rows is a success, not an error.
  EXPECT_TRUE(cache_->invalidate_namespace("nothing-here").ok());
}

// ---- the limiter ------------------------------------------------------------

TEST(GraphRateLimiter, FourHoldersAFifthWaitsAndCancelledWaitersTakeNothing) {
  auto limiter = std::make_shared<GraphRateLimiter>(std::make_shared<core::Semaphore>(kGraphPermits));
  std::vector<GraphRateLimiter::Permit> held;
  // Takes every permit, so any further acquire has to wait until an entry of held is destroyed.
  for (std::size_t i = 0; i < kGraphPermits; ++i) held.push_back(std::move(limiter->acquire()).value());
  EXPECT_EQ(limiter->available_permits(), 0u);

  // A waiter that gives up leaves nothing behind.
  core::CancellationToken give_up;
  // The cancel may arrive before the thread starts to wait or while it is waiting. Both end as
  // Cancelled, because no permit is free in the meantime.
  std::thread waiter([&] {
    auto permit = limiter->acquire(give_up);
    EXPECT_FALSE(permit.ok());
    EXPECT_TRUE(permit.error().is(core::ErrorKind::Cancelled));
  });
  give_up.cancel();
  waiter.join();

  std::atomic<bool> fifth_in{false};
  // Whether this thread asks before or after the permit below is freed, it gets in. Its own permit
  // goes back when the lambda ends, ahead of the final count.
  std::thread fifth([&] {
    auto permit = limiter->acquire();
    fifth_in = permit.ok();
  });
  held.pop_back();  // one holder ends: the fifth gets its place
  fifth.join();
  EXPECT_TRUE(fifth_in);
  held.clear();
  // The full count shows that neither the cancelled waiter nor the fifth holder kept a permit or
  // returned one too many.
  EXPECT_EQ(limiter->available_permits(), kGraphPermits);
}

TEST(GraphRateLimiter, PermitOutlivesTheLimiterHandle) {
  auto semaphore = std::make_shared<core::Semaphore>(1);
  GraphRateLimiter::Permit permit;
  {
    GraphRateLimiter limiter(semaphore);
    // Moved out of the inner scope, so the permit is still held after the limiter that issued it
    // is destroyed.
    permit = std::move(limiter.acquire()).value();
  }
  semaphore.reset();  // the permit still holds the semaphore
  EXPECT_TRUE(permit.held());
  // Assigning an empty permit gives up the one held until now.
  permit = GraphRateLimiter::Permit();
  EXPECT_FALSE(permit.held());
}

}  // namespace
}  // namespace velmor::calendar
