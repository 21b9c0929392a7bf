#pragma once
// Pool: up to `max_connections` connections to one database file, handed out
// to waiters in arrival order. Idle connections close after `idle_timeout`,
// every connection after `max_lifetime`; a connection idle for more than a few
// seconds is checked before it is handed out. All limits run on an injectable
// clock.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/semaphore.h"
#include "store/sqlite/change_feed.h"
#include "store/sqlite/checkpointer.h"
#include "store/sqlite/connection.h"
#include "store/sqlite/executor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::store {

struct PoolOptions {
  std::size_t max_connections = 10;
  core::Clock::duration acquire_timeout = std::chrono::seconds(30);
  core::Clock::duration idle_timeout = std::chrono::seconds(600);
  core::Clock::duration max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
  core::Clock* clock = &core::system_clock();
  // Runs on every new connection before it is used; a failure closes it.
  Connection::Setup setup;
};

struct PoolStats {
  std::size_t open = 0;            // connections that exist (idle or handed out)
  std::size_t idle = 0;
  std::uint64_t opened_total = 0;  // connections opened since the pool was made
};

class Pool;

// A connection handed out by the pool; goes back to it on destruction.
class PooledConnection final : public Executor {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection() override;

  core::Result<ExecResult> execute(std::string_view sql, const Params& params = {}) const override;
  core::Result<std::vector<Row>> fetch_rows(std::string_view sql, const Params& params,
                                            std::size_t limit = 0) const override;
  // The stream borrows this connection: it must not outlive it.
  core::Result<RowStream> stream_rows(std::string_view sql, const Params& params) const override;

  // Runs `batch` on this connection's worker in one hop.
  core::Status batch(const Batch& batch) const;

  Connection& connection() const { return *conn_; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                   core::Clock::time_point created, core::SemaphorePermit permit)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), permit_(std::move(permit)) {}

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  core::Clock::time_point created_;
  core::SemaphorePermit permit_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes the pool and opens its first connection at once, so a file that
  // cannot be opened or a failing set-up fails here.
  static core::Result<std::shared_ptr<Pool>> connect(std::filesystem::path path, PoolOptions options);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits its turn for a connection, up to `acquire_timeout`.
  core::Result<PooledConnection> acquire(
      const core::CancellationToken& token = core::CancellationToken::none());

  PoolStats stats() const;
  const PoolOptions& options() const { return options_; }
  const std::filesystem::path& path() const { return path_; }
  // The committed row changes of every connection of this pool.
  ChangeFeed& changes() const { return *changes_; }

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    core::Clock::time_point created;
    core::Clock::time_point idle_since;
  };

  friend class PooledConnection;
  Pool(std::filesystem::path path, PoolOptions options);

  core::Result<std::unique_ptr<Connection>> open_connection();
  bool expired(const Idle& idle, core::Clock::time_point now) const;
  void give_back(std::unique_ptr<Connection> conn, core::Clock::time_point created);
  void forget_one();
  void reap_loop();

  const std::filesystem::path path_;
  const PoolOptions options_;
  const std::shared_ptr<ChangeFeed> changes_ = std::make_shared<ChangeFeed>();
  // Outlives every connection of the pool: their commits call it.
  Checkpointer checkpointer_{path_};
  core::Semaphore permits_;

  mutable core::Mutex mu_;
  core::Condition changed_;          // idle list changed or stopping
  std::vector<Idle> idle_ VELMOR_GUARDED_BY(mu_);           // most recently returned last
  std::size_t open_ VELMOR_GUARDED_BY(mu_) = 0;
  std::uint64_t opened_total_ VELMOR_GUARDED_BY(mu_) = 0;
  std::uint64_t generation_ VELMOR_GUARDED_BY(mu_) = 0;     // bumped on every change the reaper must see
  core::Clock::time_point reaper_wakes_ VELMOR_GUARDED_BY(mu_) = core::Clock::never();  // its next deadline
  core::CancellationToken stop_;
  std::thread reaper_;
};

}  // namespace velmor::store
