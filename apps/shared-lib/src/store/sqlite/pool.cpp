/*
 * Hands out database connections under a semaphore and takes them back for reuse. A caller first
 * gets a permit, then the most recently returned idle connection that is still fit, or else a
 * newly opened one; destroying the PooledConnection returns the connection and then the permit. A
 * reaper thread sleeps until the earliest expiry among the idle connections and closes those that
 * are due. The idle list, the counters and the reaper's deadline share mu_, while connections are
 * closed outside it because closing joins a worker thread.
 */
#include "store/sqlite/pool.h"

#include <algorithm>
#include <optional>

namespace velmor::store {
namespace {

using TimePoint = core::Clock::time_point;
using Duration = core::Clock::duration;

// How long a connection may sit idle before it is checked again.
constexpr Duration kCheckAfterIdle = std::chrono::seconds(5);

TimePoint saturating_add(TimePoint t, Duration d) {
  // Compares by subtraction so that t + d is never computed when it would overflow; d must not be
  // negative. If never() were 100 and d 30, t = 80 would give 100 and t = 60 would give 90.
  if (t > core::Clock::never() - d) return core::Clock::never();
  return t + d;
}

core::Error pool_timeout_error() {
  return core::Error("pool timed out while waiting for an open connection", core::ErrorKind::Timeout);
}

}  // namespace

// --- PooledConnection -------------------------------------------------------

PooledConnection::~PooledConnection() {
  // Null after a move: the connection and permit then belong to the new object. Otherwise pool_
  // keeps the pool, and the semaphore inside it, alive until the permit is released.
  if (!pool_) return;
  if (conn_) {
    // A transaction left open must not reach the next user.
    bool healthy = true;
    if (!conn_->autocommit())
      healthy = conn_->run([](Database& db) { return db.execute("ROLLBACK").ok(); });
    // If the rollback fails, the connection is closed and uncounted instead of going back with a
    // transaction still open.
    if (healthy) {
      pool_->give_back(std::move(conn_), created_);
    } else {
      conn_.reset();
      pool_->forget_one();
    }
  }
  permit_.release();  // after the connection is idle again, so the next waiter finds it
}

core::Result<ExecResult> PooledConnection::execute(std::string_view sql, const Params& params) const {
  return detail::execute_on(*conn_, sql, params);
}

core::Result<std::vector<Row>> PooledConnection::fetch_rows(std::string_view sql, const Params& params,
                                                            std::size_t limit) const {
  return detail::fetch_rows_on(*conn_, sql, params, limit);
}

core::Result<RowStream> PooledConnection::stream_rows(std::string_view sql, const Params& params) const {
  return detail::stream_rows_on(*conn_, sql, params, nullptr);
}

core::Status PooledConnection::batch(const Batch& batch) const { return detail::batch_on(*conn_, batch); }

// --- Pool -------------------------------------------------------------------

Pool::Pool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      permits_(std::max<std::size_t>(options_.max_connections, 1), *options_.clock) {}

// The pool must be owned by a shared_ptr before acquire() runs, as that calls shared_from_this().
// The reaper starts only after the first connection succeeds and gets a raw pointer: a shared one
// would keep the pool alive, and its destructor, which stops the thread, would never run.
core::Result<std::shared_ptr<Pool>> Pool::connect(std::filesystem::path path, PoolOptions options) {
  if (!options.clock) options.clock = &core::system_clock();
  std::shared_ptr<Pool> pool(new Pool(std::move(path), std::move(options)));
  {
    // The first connection proves the file and the set-up; it stays idle.
    VELMOR_ASSIGN_OR_RETURN(PooledConnection first, pool->acquire());
  }
  // The store's own, so closing a store never depends on the program's pool.
  pool->reaper_ = std::thread([p = pool.get()] { p->reap_loop(); });
  return pool;
}

// Handed-out connections hold a shared_ptr to the pool, so by now the remaining ones are in idle_.
// The reaper is joined first because it uses the members; the swapped-out list is then destroyed
// after the lock is released.
Pool::~Pool() {
  stop_.cancel();
  changed_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::vector<Idle> closing;
  {
    std::lock_guard g(mu_);
    closing.swap(idle_);
  }
}

core::Result<std::unique_ptr<Connection>> Pool::open_connection() {
  // The change feed and checkpointer are attached before the caller's set-up, so they are already
  // in place for anything it writes.
  auto setup = [this](Database& db) -> core::Status {
    db.watch_changes(changes_);
    checkpointer_.watch(db.handle());
    return options_.setup ? options_.setup(db) : core::ok();
  };
  VELMOR_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn, Connection::open(path_, setup));
  std::lock_guard g(mu_);
  // Counted only once the open has succeeded, so a failed open needs no forget_one().
  ++open_;
  ++opened_total_;
  return conn;
}

bool Pool::expired(const Idle& idle, TimePoint now) const {
  // Whichever limit comes first decides: with 600 s idle and 1800 s lifetime, a connection created
  // at 0 and idle since 1500 expires at 1800, not 2100. The comparison includes the deadline
  // itself, so a reaper waking exactly then closes it.
  return now >= saturating_add(idle.idle_since, options_.idle_timeout) ||
         now >= saturating_add(idle.created, options_.max_lifetime);
}

core::Result<PooledConnection> Pool::acquire(const core::CancellationToken& token) {
  core::Clock& clock = *options_.clock;
  // acquire_timeout bounds the wait for a permit, not the opening of a connection afterwards. The
  // permit is a local until it moves into the result, so the error returns below give it back.
  auto permit = permits_.acquire(token, clock.deadline_after(options_.acquire_timeout));
  if (!permit.ok()) {
    if (permit.error().is(core::ErrorKind::Timeout)) return pool_timeout_error();
    return std::move(permit).error();
  }

  // Goes round again only after a failed ping; each such pass has removed a connection from idle_,
  // and an empty list leads to opening a new one.
  for (;;) {
    std::optional<Idle> candidate;
    std::vector<Idle> closing;
    {
      std::lock_guard g(mu_);
      const TimePoint now = clock.now();
      while (!idle_.empty()) {
        // Taking from the back reuses the latest returned connection and lets the surplus ones at
        // the front reach their idle timeout.
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (expired(idle, now)) {
          closing.push_back(std::move(idle));
          --open_;
          continue;
        }
        candidate = std::move(idle);
        break;
      }
      if (!closing.empty()) ++generation_;
    }
    closing.clear();  // joins their workers outside the lock
    if (!candidate) break;
    // One given back moments ago answered its last call; only a connection
    // idle for a while costs the trip to its worker.
    if (options_.test_before_acquire && clock.now() >= saturating_add(candidate->idle_since, kCheckAfterIdle)) {
      auto ping = candidate->conn->run([](Database& db) { return db.execute("SELECT 1"); });
      if (!ping.ok()) {
        candidate.reset();
        forget_one();
        continue;
      }
    }
    return PooledConnection(shared_from_this(), std::move(candidate->conn), candidate->created,
                            std::move(permit).value());
  }

  VELMOR_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn, open_connection());
  return PooledConnection(shared_from_this(), std::move(conn), clock.now(), std::move(permit).value());
}

void Pool::give_back(std::unique_ptr<Connection> conn, TimePoint created) {
  const TimePoint now = options_.clock->now();
  if (now >= saturating_add(created, options_.max_lifetime)) {
    conn.reset();
    forget_one();
    return;
  }
  // For a connection created at 0 and returned at 100 s, limits of 600 s and 1800 s give an expiry
  // of 700. A reaper due at 650 is left asleep; one due at 900, or never, is woken.
  bool sooner = false;
  {
    std::lock_guard g(mu_);
    idle_.push_back(Idle{std::move(conn), created, now});
    // The reaper looks again at its next deadline anyway; it is woken only
    // when this connection expires before that, not on every statement.
    sooner = std::min(saturating_add(now, options_.idle_timeout), saturating_add(created, options_.max_lifetime)) <
             reaper_wakes_;
    if (sooner) ++generation_;
  }
  if (sooner) changed_.notify_all();
}

// Callers destroy the connection first and must not hold mu_, which is locked here.
void Pool::forget_one() {
  {
    std::lock_guard g(mu_);
    --open_;
    ++generation_;
  }
  changed_.notify_all();
}

PoolStats Pool::stats() const {
  std::lock_guard g(mu_);
  // Read under one lock so the numbers agree: open 3 with idle 1 means 2 are handed out or being
  // closed.
  return PoolStats{open_, idle_.size(), opened_total_};
}

void Pool::reap_loop() {
  core::Clock& clock = *options_.clock;
  std::unique_lock lock(mu_);
  for (;;) {
    // Stays at never() when nothing is idle, so the reaper then sleeps until it is notified or
    // stopped.
    TimePoint next = core::Clock::never();
    for (const Idle& idle : idle_) {
      next = std::min({next, saturating_add(idle.idle_since, options_.idle_timeout),
                       saturating_add(idle.created, options_.max_lifetime)});
    }
    // Noted under the same lock as the scan above, so a change made after the scan differs from
    // seen and ends the wait instead of being missed.
    const std::uint64_t seen = generation_;
    reaper_wakes_ = next;
    const core::WaitStatus s =
        clock.wait_until(changed_, lock, next, stop_, [&]() VELMOR_REQUIRES(mu_) { return generation_ != seen; });
    if (s == core::WaitStatus::Cancelled) return;

    std::vector<Idle> closing;
    const TimePoint now = clock.now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (closing.empty()) continue;
    // Other threads can take and return connections while these close; the next pass therefore
    // recomputes the deadline from the current list.
    lock.unlock();
    closing.clear();
    lock.lock();
  }
}

}  // namespace velmor::store
