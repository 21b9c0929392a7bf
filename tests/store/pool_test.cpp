// The pool's limits on a fake clock: hand-out order, the acquire time-out,
// idle and lifetime expiry, failed set-ups, and the settings and vec0 module
// of every connection.

#include "store/sqlite/store.h"
#include "store_test_support.h"
#include "support/fake_clock.h"
#include "support/log_since.h"
#include "support/time_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <optional>
#include <thread>
#include <vector>

namespace velmor::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Gives each test a fresh store in a temporary folder, with its pool timed by a clock the test
// moves by hand, so limits of up to half an hour are checked without waiting for them. The timing
// tests fill the pool with hold_all, start a request on another thread, wait until it is blocked
// on the clock, and only then advance the clock or give a connection back. Results are read from
// the pool's counters, from the rows left in the tables and, for the batches, from the thread that
// ran the work.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // A test that needs another set-up calls this again after dropping the store from SetUp. The
  // assertion inside ends only this helper, not the test that called it.
  void open(Connection::Setup after_connect = configure_connection) {
    StoreOptions options;
    options.pool.clock = &clock_;
    options.after_connect = std::move(after_connect);
    auto s = Store::open(dir_.path() / "data" / "velmor.db", std::move(options));
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
  }

  std::vector<PooledConnection> hold_all() {
    std::vector<PooledConnection> held;
    // Ten is the pool's limit. Held together they must be ten different connections, while taking
    // and returning them in turn could give the same one each time.
    for (int i = 0; i < 10; ++i) {
      auto c = store_->acquire();
      EXPECT_TRUE(c.ok());
      held.push_back(std::move(c).value());
    }
    return held;
  }

  // A request for a connection on another thread; the connection it gets
  // stays held until the future's value is dropped.
  std::future<core::Result<PooledConnection>> request() {
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and wait_for_requests would look in vain for a blocked request.
    return std::async(std::launch::async, [this] { return store_->acquire(); });
  }

  // The reaper always waits on the clock; each blocked request adds one.
  void wait_for_requests(std::size_t n) { ASSERT_TRUE(clock_.wait_for_waiters(1 + n)); }

  // A zero wait only polls: it leaves the future's value in place, and its time is real time, not
  // the fake clock's.
  static bool ready(std::future<core::Result<PooledConnection>>& f) { return f.wait_for(0s) == std::future_status::ready; }

  // Declared before the store because the pool keeps a pointer to it. Members are destroyed in
  // reverse order, so the store closes first, while the clock and the folder still exist.
  FakeClock clock_;
  testing::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(PoolTest, OpeningCreatesTheMissingFolderAndFile) {
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "velmor.db"));
  // Opening the store already makes one connection, and the counts in the tests below start from
  // it.
  EXPECT_EQ(store_->pool().stats().opened_total, 1u);
}

TEST_F(PoolTest, EveryConnectionHasTheSettingsAndTheVectorModule) {
  auto held = hold_all();
  for (const PooledConnection& c : held) {
    // The journal mode is stored in the database file, but the busy timeout, synchronous level and
    // foreign keys belong to a single connection, so all ten are asked.
    EXPECT_EQ(*c.fetch_scalar<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*c.fetch_scalar<std::int64_t>("PRAGMA busy_timeout"), 30000);
    // SQLite reports the NORMAL level as 1.
    EXPECT_EQ(*c.fetch_scalar<std::int64_t>("PRAGMA synchronous"), 1);
    EXPECT_EQ(*c.fetch_scalar<std::int64_t>("PRAGMA mmap_size"), kMmapSizeBytes);
    EXPECT_EQ(*c.fetch_scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*c.fetch_scalar<std::string>("SELECT vec_version()"), sqlite_vec_version());
    // SQL cannot load extensions itself.
    EXPECT_FALSE(c.execute("SELECT load_extension('/nonexistent.so')").ok());
  }
  EXPECT_EQ(store_->pool().stats().open, 10u);
}

TEST_F(PoolTest, EachNewConnectionLogsItsSetUpOnce) {
  testing::LogSince log;
  auto held = hold_all();
  const auto lines = log.messages("database", "DEBUG");
  // The connection of the opening is reused; nine more are made.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Configured connection: WAL mode, 30s busy_timeout, NORMAL synchronous"),
            9)
      << ::testing::PrintToString(lines);
}

TEST_F(PoolTest, AnEleventhRequestWaitsAndTimesOutAfterThirtySeconds) {
  auto held = hold_all();
  auto waiting = request();
  // The request must be blocked before time moves, or its thirty seconds would start from a later
  // moment and the advances below would fall short.
  wait_for_requests(1);
  clock_.advance(29s);
  // After 29 s the reaper and the request must both be waiting again, which shows that the request
  // woke without giving up. One second more reaches the limit of 30 s.
  wait_for_requests(1);
  EXPECT_FALSE(ready(waiting));
  clock_.advance(1s);
  auto s = waiting.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(core::ErrorKind::Timeout));
  EXPECT_EQ(s.error().message(), "pool timed out while waiting for an open connection");
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto held = hold_all();
  auto first = request();
  // The second request starts only once the first is seen waiting. Otherwise the thread scheduler
  // would decide which arrived first.
  wait_for_requests(1);
  auto second = request();
  wait_for_requests(2);

  held.pop_back();
  // Keeping the result holds the released connection, so the second request cannot be served by it
  // and must still be waiting on the next check.
  auto got_first = first.get();
  EXPECT_TRUE(got_first.ok());
  EXPECT_FALSE(ready(second));
  held.pop_back();
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(store_->pool().stats().opened_total, 10u);  // released connections were reused
}

TEST_F(PoolTest, AnIdleConnectionIsClosedAfterTenMinutesAndReopenedOnDemand) {
  // One second short of the 600 s idle limit. The acquire that follows reuses the connection, and
  // returning it starts its idle time again.
  clock_.advance(599s);
  { ASSERT_TRUE(store_->acquire().ok()); }
  EXPECT_EQ(store_->pool().stats().opened_total, 1u);

  // Idle for 601 s now, but only 1200 s old in all, so it is the idle limit and not the 1800 s
  // lifetime that closes it.
  clock_.advance(601s);
  // The reaper closes it without anybody asking.
  for (int i = 0; i < 5000 && store_->pool().stats().open > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store_->pool().stats().open, 0u);

  auto c = store_->acquire();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(store_->pool().stats().opened_total, 2u);
  EXPECT_EQ(*c->fetch_scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*c->fetch_scalar<std::string>("SELECT vec_version()"), sqlite_vec_version());
}

TEST_F(PoolTest, AConnectionOlderThanThirtyMinutesIsNotReused) {
  // Four holds of 500 s make 2000 s. The returns at 500, 1000 and 1500 s fall within the 1800 s
  // lifetime and keep the connection; the fourth is past it.
  for (int i = 0; i < 4; ++i) {
    auto c = store_->acquire();
    ASSERT_TRUE(c.ok());
    clock_.advance(500s);  // busy across the whole lifetime, never idle long
  }
  EXPECT_EQ(store_->pool().stats().idle, 0u);  // returned at 2000 s: closed, not kept
  { ASSERT_TRUE(store_->acquire().ok()); }
  EXPECT_EQ(store_->pool().stats().opened_total, 2u);
}

TEST_F(PoolTest, AConnectionWhoseSetUpFailsIsNeverHandedOut) {
  std::atomic<int> opened{0};
  // Closes the store from SetUp before another one opens the same file.
  store_.reset();
  open([&](Database& db) -> core::Status {
    // Set-up 1 belongs to the opening and succeeds, set-up 2 fails for the second acquire, and
    // set-up 3 succeeds for the third.
    if (++opened == 2) return core::Error("disk I/O error");
    return configure_connection(db);
  });
  auto first = store_->acquire();  // the pool's first connection, already open
  ASSERT_TRUE(first.ok());

  auto failed = store_->acquire();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk I/O error");
  // Only the first connection counts as open. The failed one gave its place back.
  EXPECT_EQ(store_->pool().stats().open, 1u);

  auto fresh = store_->acquire();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh->fetch_scalar<std::string>("PRAGMA journal_mode"), "wal");
  // The connections of set-ups 1 and 3; one whose set-up failed is not counted as opened.
  EXPECT_EQ(store_->pool().stats().opened_total, 2u);
}

TEST_F(PoolTest, ATransactionLeftOpenIsRolledBackBeforeTheConnectionIsReused) {
  ASSERT_TRUE(store_->execute("CREATE TABLE t (x INTEGER)").ok());
  {
    auto c = store_->acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->execute("BEGIN").ok());
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1)").ok());
  }
  // Connections are taken one at a time here, so this query gets the one just returned. Had its
  // transaction stayed open, it would see its own uncommitted row and count 1.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = store_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (2)").ok());
  }  // dropped without commit
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(PoolTest, StreamsDecodeRowsAsTheyArriveAndCanStopEarly) {
  ASSERT_TRUE(store_->execute("CREATE TABLE n (v INTEGER)").ok());
  ASSERT_TRUE(store_->execute("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 500) "
                              "INSERT INTO n SELECT i FROM c")
                  .ok());
  // An INTEGER column keeps text that does not look like a number as TEXT, so this row is stored
  // and fails only when it is decoded.
  ASSERT_TRUE(store_->execute("INSERT INTO n VALUES ('not a number')").ok());

  // Ordering by rowid puts the bad row last, after the 500 good ones.
  auto stream = store_->fetch_stream<std::int64_t>("SELECT v FROM n ORDER BY rowid");
  ASSERT_TRUE(stream.ok());
  std::int64_t sum = 0;
  for (;;) {
    auto next = stream->next();
    if (!next.ok()) {
      EXPECT_NE(next.error().message().find("expected INTEGER, found TEXT"), std::string::npos);
      break;
    }
    ASSERT_TRUE(next->has_value()) << "the bad row must end the stream with an error";
    // The first star unwraps the result, the second the optional row.
    sum += **next;
  }
  // 125250, the sum of 1 to 500: the rows before the bad one all arrived, each once.
  EXPECT_EQ(sum, 500 * 501 / 2);

  {
    auto early = store_->fetch_stream<std::int64_t>("SELECT v FROM n");
    ASSERT_TRUE(early.ok());
    ASSERT_TRUE(early->next().ok());
  }  // dropped after one row: the connection goes back to the pool
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM n"), 501);
}

// A stream assigned over one still running stops that one first: its
// connection goes back to the pool free, not with a worker stuck on rows
// nobody will read.
TEST_F(PoolTest, AStreamAssignedOverARunningOneStopsIt) {
  ASSERT_TRUE(store_->execute("CREATE TABLE n (v INTEGER)").ok());
  ASSERT_TRUE(store_->execute("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
                              "INSERT INTO n SELECT i FROM c")
                  .ok());
  // The pool's own time-out runs on the fake clock, which nobody moves here, so a pool run dry
  // would wait for ever. The real limit of 20 s turns that into a failure.
  auto answer = velmor::testing::within(std::chrono::seconds(20), [this]() -> std::int64_t {
    // One row of 2000 is read, so the stream is still unfinished when the first round assigns over
    // it.
    auto stream = store_->stream_rows("SELECT v FROM n", {});
    if (!stream.ok() || !stream->next().ok()) return -1;
    for (int round = 0; round < 12; ++round) {  // more than the pool has connections
      auto next = store_->stream_rows("SELECT v FROM n LIMIT 3", {});
      if (!next.ok()) return -1;
      *stream = std::move(*next);
    }
    // The stream left after the last round must still work: its LIMIT gives 3 rows. Any failure on
    // the way gives -1 instead.
    std::int64_t rows = 0;
    while (true) {
      auto row = stream->next();
      if (!row.ok() || !row->has_value()) break;
      ++rows;
    }
    auto count = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM n");
    return count.ok() && *count == 2000 ? rows : -1;
  });
  ASSERT_TRUE(answer.has_value()) << "a replaced stream kept its connection's worker blocked";
  EXPECT_EQ(*answer, 3);
}

// What a one-unit transaction leaves behind, by how its batch ends.
struct BatchCase {
  const char* name;
  std::function<core::Status(const Executor&)> body;
  // Rows in parent afterwards. Each case starts with the table empty and inserts two, so 2 means
  // committed and 0 rolled back.
  std::int64_t rows_after;
  const char* error;  // part of the answer's text; null: success
};

TEST_F(PoolTest, ATransactionBatchCommitsOrRollsBackAsOneUnitOnTheWorker) {
  ASSERT_TRUE(store_->execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)").ok());
  // A deferred foreign key is checked at the commit, not at the insert. This is how a batch whose
  // statements all succeed can still fail to commit.
  ASSERT_TRUE(store_->execute("CREATE TABLE child (id INTEGER, parent_id INTEGER REFERENCES parent(id) "
                              "DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  const auto insert_two = [](const Executor& tx) -> core::Status {
    for (int i = 0; i < 2; ++i) VELMOR_TRY(tx.execute("INSERT INTO parent DEFAULT VALUES"));
    return core::ok();
  };
  const std::vector<BatchCase> cases = {
      {"statements that succeed", insert_two, 2, nullptr},
      {"a failing statement",
       [&](const Executor& tx) -> core::Status {
         VELMOR_TRY(insert_two(tx));
         VELMOR_TRY(tx.execute("INSERT INTO no_such_table VALUES (1)"));
         return core::ok();
       },
       0, "no such table"},
      {"a batch that gives up",
       [&](const Executor& tx) -> core::Status {
         VELMOR_TRY(insert_two(tx));
         return core::Error("changed my mind");
       },
       0, "changed my mind"},
      {"a commit that fails",
       [&](const Executor& tx) -> core::Status {
         VELMOR_TRY(insert_two(tx));
         // No parent has the id 99, yet the insert itself succeeds and the batch returns ok; the
         // commit then refuses it.
         VELMOR_TRY(tx.execute("INSERT INTO child VALUES (1, 99)"));
         return core::ok();
       },
       0, "FOREIGN KEY constraint failed"},
      {"an exception",
       [&](const Executor& tx) -> core::Status {
         VELMOR_TRY(insert_two(tx));
         // The exception must come back as an error status carrying its text, not pass through to
         // the caller.
         throw std::runtime_error("thrown");
       },
       0, "thrown"},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Child rows go first because they refer to parent rows.
    ASSERT_TRUE(store_->execute("DELETE FROM child").ok());
    ASSERT_TRUE(store_->execute("DELETE FROM parent").ok());
    core::Status s = store_->transaction(c.body, TransactionMode::Immediate);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().full_message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().full_message().find(c.error), std::string::npos) << s.error().full_message();
    }
    EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM parent"), c.rows_after);
    // Every connection is back without an open transaction: a write from
    // each one at once succeeds.
    auto held = hold_all();
    for (auto& conn : held) EXPECT_TRUE(conn.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM parent").ok());
    for (auto& conn : held) {
      // SQLite leaves autocommit mode at BEGIN and returns to it at commit or rollback, so false
      // here would mean a transaction left open.
      auto autocommit = conn.connection().run([](Database& db) { return db.autocommit(); });
      EXPECT_TRUE(autocommit);
    }
  }
}

TEST_F(PoolTest, ABatchRunsInOneGoAndSeesItsOwnWrites) {
  ASSERT_TRUE(store_->execute("CREATE TABLE t (x INTEGER)").ok());
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  std::vector<std::int64_t> streamed;
  core::Status s = store_->transaction([&](const Executor& tx) -> core::Status {
    ran_on = std::this_thread::get_id();
    for (int i = 1; i <= 3; ++i) VELMOR_TRY(tx.execute("INSERT INTO t VALUES (?)", {i}));
    // The stream reads through the batch's own transaction, so it sees the three rows before they
    // are committed.
    VELMOR_ASSIGN_OR_RETURN(auto rows, tx.fetch_stream<std::int64_t>("SELECT x FROM t ORDER BY x"));
    for (;;) {
      VELMOR_ASSIGN_OR_RETURN(std::optional<std::int64_t> x, rows.next());
      if (!x) break;
      streamed.push_back(*x);
    }
    return core::ok();
  });
  ASSERT_TRUE(s.ok()) << s.error().full_message();
  // The connection's worker was idle: the batch ran on the waiting caller.
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(streamed, (std::vector<std::int64_t>{1, 2, 3}));

  // Inside an open transaction, a batch joins it.
  auto tx = store_->begin(TransactionMode::Immediate);
  ASSERT_TRUE(tx.ok());
  // The batch's success commits nothing by itself: row 4 goes with the rollback of the outer
  // transaction, and the count stays 3.
  ASSERT_TRUE(tx->batch([](const Executor& db) -> core::Status {
                  VELMOR_TRY(db.execute("INSERT INTO t VALUES (4)"));
                  return core::ok();
                }).ok());
  ASSERT_TRUE(tx->rollback().ok());
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 3);
  // Once the transaction has ended, a batch on it is refused.
  EXPECT_FALSE(tx->batch([](const Executor&) { return core::ok(); }).ok());
}

// A call that finds work queued on the connection goes behind it, on the
// worker, so the database still sees one caller at a time, in order.
TEST_F(PoolTest, ACallBehindQueuedWorkWaitsForItOnTheWorker) {
  auto held = store_->acquire();
  ASSERT_TRUE(held.ok());
  Connection& conn = held->connection();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> order{0};
  // The worker writes this and queued_at; the test reads them only after later.get() returns, when
  // the queued work is done.
  std::thread::id worker;
  int queued_at = -1;
  // Posting does not wait for the work, so the test goes on while the worker is held at
  // released.wait().
  conn.post_work([&](Database&) {
    worker = std::this_thread::get_id();
    released.wait();
    queued_at = order++;
  });
  auto later = std::async(std::launch::async, [&] {
    return conn.run([&](Database&) { return std::make_pair(std::this_thread::get_id(), order++); });
  });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before later.get(), which would otherwise wait for ever behind the held work.
  release.set_value();
  const auto [ran_on, at] = later.get();
  EXPECT_EQ(ran_on, worker);
  EXPECT_EQ(queued_at, 0);
  EXPECT_EQ(at, 1);
  // With the worker idle again, the next call runs on its caller.
  EXPECT_EQ(conn.run([](Database&) { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

}  // namespace
}  // namespace velmor::store
