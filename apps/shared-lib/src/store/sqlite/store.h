#pragma once
// Store: the handle of the local database. Cheap to copy (copies share one
// pool); every statement sent to it runs on whichever pooled connection is
// free, so no statement may rely on a setting another statement made.

#include "core/cancellation.h"
#include "core/result.h"
#include "store/sqlite/executor.h"
#include "store/sqlite/pool.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::store {

// `velmor.db` in the application data directory.
core::Result<std::filesystem::path> database_file_path();

// The most of the database file a connection maps for reading: the whole
// file up to about 250,000 chunks (100,000 make about 400 MiB); pages past it
// are read as before.
inline constexpr std::int64_t kMmapSizeBytes = std::int64_t{1} << 30;

// What a started-over write-ahead log is cut back to: the checkpointer's
// bound (Checkpointer::kBoundFrames pages of 4 KiB), so a large fill leaves
// no log of gigabytes behind.
inline constexpr std::int64_t kJournalSizeLimitBytes = std::int64_t{64} << 20;

// Runs on every new connection: WAL journal, 30 s busy wait, NORMAL sync,
// the log's size limit, reads mapped up to kMmapSizeBytes.
core::Status configure_connection(Database& db);

// The vec0 library: $VELMOR_SQLITE_VEC_PATH when set (must be absolute), else
// the path fixed at build time.
std::filesystem::path sqlite_vec_library_path();

// The pinned vec0 version, as vec_version() answers it ("v0.1.9").
std::string sqlite_vec_version();

// Checks once per process that the vec0 library exists, loads and has the
// pinned version; later calls answer the first call's outcome.
core::Status register_sqlite_vec();

// Loads vec0 into one connection (after register_sqlite_vec succeeded).
core::Status load_sqlite_vec(Database& db);

// Fails fast when the database at `db_file` cannot take writes now: another
// process holds its lock (waiting at most `busy` for it), the file is not a
// database, or the folder or file is read-only. For the first open at start,
// before the pool's long busy time applies.
// A missing file is created owner-only; an existing one keeps its mode.
core::Status check_database_writable(const std::filesystem::path& db_file, std::chrono::milliseconds busy);

// Creates the database file owner-only (0600) when missing and narrows the
// file and its -wal, -shm and -journal to that mode.
void make_database_files_private(const std::filesystem::path& db_file);

enum class TransactionMode { Deferred, Immediate };

// A transaction on one held connection. Rolled back on destruction unless
// committed.
class Transaction final : public Executor {
 public:
  Transaction(Transaction&& other) noexcept
      : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  core::Status commit();
  core::Status rollback();

  core::Result<ExecResult> execute(std::string_view sql, const Params& params = {}) const override;
  core::Result<std::vector<Row>> fetch_rows(std::string_view sql, const Params& params,
                                            std::size_t limit = 0) const override;
  // The stream borrows the transaction's connection: it must not outlive it.
  core::Result<RowStream> stream_rows(std::string_view sql, const Params& params) const override;

  // Runs `batch` inside this transaction on its connection's worker, in one
  // hop. A failure leaves the transaction open for the caller to decide.
  core::Status batch(const Batch& batch) const;

 private:
  friend class Store;
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}

  PooledConnection conn_;
  bool open_ = true;
};

struct StoreOptions {
  PoolOptions pool;  // its `setup` is ignored: see after_connect
  // Per-connection set-up after vec0 is loaded; configure_connection by default.
  Connection::Setup after_connect = configure_connection;
  // Off: the file's and its companions' modes are left as they are (a file
  // only looked at before the start decides to take it).
  bool narrow_file_modes = true;
};

class Store final : public Executor {
 public:
  // Registers vec0, creates the parent folders of `db_file`, builds the pool
  // and opens its first connection. The database file is created owner-only
  // (0600), and an existing one and its -wal and -shm files are narrowed to
  // that; SQLite gives the -wal and -shm files the database file's mode.
  static core::Result<Store> open(const std::filesystem::path& db_file, StoreOptions options = {});

  // Begins a transaction on a connection of its own.
  core::Result<Transaction> begin(TransactionMode mode = TransactionMode::Deferred,
                                  const core::CancellationToken& token = core::CancellationToken::none()) const;

  // Runs `batch` in one transaction as one unit on a connection's worker:
  // BEGIN, the batch, then COMMIT, or ROLLBACK when the batch or the commit
  // fails. Answers the batch's failure, else the commit's.
  core::Status transaction(const Batch& batch, TransactionMode mode = TransactionMode::Deferred,
                           const core::CancellationToken& token = core::CancellationToken::none()) const;

  // Holds one connection, for work that must stay on it.
  core::Result<PooledConnection> acquire(
      const core::CancellationToken& token = core::CancellationToken::none()) const;

  core::Result<ExecResult> execute(std::string_view sql, const Params& params = {}) const override;
  core::Result<std::vector<Row>> fetch_rows(std::string_view sql, const Params& params,
                                            std::size_t limit = 0) const override;
  core::Result<RowStream> stream_rows(std::string_view sql, const Params& params) const override;

  Pool& pool() const { return *pool_; }

 private:
  explicit Store(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace velmor::store
