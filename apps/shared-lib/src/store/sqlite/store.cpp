#include "store/sqlite/store.h"
#include "core/process.h"

#include "logger/logger.h"
#include "core/paths.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#ifndef VELMOR_SQLITE_VEC_DEFAULT_PATH
#error "VELMOR_SQLITE_VEC_DEFAULT_PATH must name the vec0 library"
#endif
#ifndef VELMOR_SQLITE_VEC_VERSION
#error "VELMOR_SQLITE_VEC_VERSION must give the pinned sqlite-vec version"
#endif

namespace velmor::store {
namespace {

constexpr const char* kVecEntryPoint = "sqlite3_vec_init";
constexpr mode_t kDatabaseFileMode = 0600;

// Creates the database file owner-only when missing. Never opens a file
// that exists: closing any descriptor of it would drop the POSIX locks this
// process's open connections hold, and another process could then delete
// the write-ahead log under them. Errors are left for SQLite to report.
void create_database_file_if_missing(const std::string& name) {
  if (name.empty() || name == ":memory:") return;
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kDatabaseFileMode);
  if (fd >= 0) ::close(fd);
}

constexpr const char* kVecPathVariable = "VELMOR_SQLITE_VEC_PATH";

}  // namespace

void make_database_files_private(const std::filesystem::path& db_file) {
  const std::string name = db_file.string();
  if (name.empty() || name == ":memory:") return;
  create_database_file_if_missing(name);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = name + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kDatabaseFileMode)
      ::chmod(path.c_str(), kDatabaseFileMode);
  }
}

core::Result<std::filesystem::path> database_file_path() {
  VELMOR_ASSIGN_OR_RETURN(std::filesystem::path dir, core::resolve_app_data_dir());
  return dir / core::kDatabaseFile;
}

core::Status configure_connection(Database& db) {
  for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA busy_timeout = 30000;",
                             "PRAGMA synchronous = NORMAL;"}) {
    VELMOR_TRY(db.execute(pragma));
  }
  // Every pooled connection reads the unified tables; mapped, the vector
  // search reads vec0's chunk blobs without a kernel copy per page. The
  // pragma takes no bound parameter; the size is a program constant.
  VELMOR_TRY(db.execute(fmt::format("PRAGMA mmap_size = {};", kMmapSizeBytes)));
  VELMOR_TRY(db.execute(fmt::format("PRAGMA journal_size_limit = {};", kJournalSizeLimitBytes)));
  logger::write_log_entry(logger::kDebug, "database",
                          "Configured connection: WAL mode, 30s busy_timeout, NORMAL synchronous");
  return core::ok();
}

std::filesystem::path sqlite_vec_library_path() {
  const char* overridden = core::own_setting(kVecPathVariable);
  if (overridden && *overridden) return std::filesystem::path(overridden);
  return std::filesystem::path(VELMOR_SQLITE_VEC_DEFAULT_PATH);
}

std::string sqlite_vec_version() { return std::string("v") + VELMOR_SQLITE_VEC_VERSION; }

core::Status register_sqlite_vec() {
  static std::once_flag once;
  static core::Status outcome;
  std::call_once(once, [] {
    outcome = [] () -> core::Status {
      const std::filesystem::path path = sqlite_vec_library_path();
      if (!path.is_absolute())
        return core::Error(fmt::format("{} must be an absolute path, got {}", kVecPathVariable, path.string()),
                           core::ErrorKind::InvalidInput);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec))
        return core::Error(fmt::format("sqlite-vec extension not found at {}", path.string()),
                           core::ErrorKind::NotFound);
      // A private probe connection checks the library before any real one uses it.
      VELMOR_ASSIGN_OR_RETURN(std::unique_ptr<Database> probe, Database::open(":memory:"));
      VELMOR_TRY(probe->load_extension(path, kVecEntryPoint));
      std::string version;
      VELMOR_TRY(probe->query("SELECT vec_version()", {}, [&](Row&& row) {
        if (row.size() == 1 && row.value(0).storage_class() == StorageClass::Text) version = row.value(0).text();
        return false;
      }));
      const std::string expected = sqlite_vec_version();
      if (version != expected)
        return core::Error(fmt::format("sqlite-vec at {} has version {}, expected {}", path.string(),
                                       version.empty() ? "(none)" : version, expected),
                           core::ErrorKind::Unsupported);
      return core::ok();
    }();
    if (outcome.ok()) logger::write_log_entry(logger::kInfo, "database", "sqlite-vec extension loaded globally");
  });
  return outcome;
}

core::Status load_sqlite_vec(Database& db) {
  return db.load_extension(sqlite_vec_library_path(), kVecEntryPoint);
}

core::Status check_database_writable(const std::filesystem::path& db_file, std::chrono::milliseconds busy) {
  // An existing file keeps its mode: the caller narrows it once it takes it.
  create_database_file_if_missing(db_file.string());
  VELMOR_ASSIGN_OR_RETURN(std::unique_ptr<Database> db, Database::open(db_file));
  sqlite3_busy_timeout(db->handle(), static_cast<int>(busy.count()));
  // Taking the write lock reads the header too: a foreign file fails here.
  VELMOR_TRY(db->execute("BEGIN IMMEDIATE"));
  VELMOR_TRY(db->execute("ROLLBACK"));
  return core::ok();
}

// --- Transaction ------------------------------------------------------------

Transaction::~Transaction() {
  if (open_) (void)rollback();  // a destructor has nobody to tell; SQLite ends it with the connection
}

core::Status Transaction::commit() {
  if (!open_) return core::Error("transaction already finished", core::ErrorKind::InvalidInput);
  open_ = false;
  auto r = conn_.execute("COMMIT");
  if (!r.ok()) {
    // A failed COMMIT can leave the transaction open; never hand it on. The
    // COMMIT's error is the one that counts, not the rollback's.
    (void)conn_.execute("ROLLBACK");
    return std::move(r).error();
  }
  return core::ok();
}

core::Status Transaction::rollback() {
  if (!open_) return core::ok();
  open_ = false;
  auto r = conn_.execute("ROLLBACK");
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

core::Result<ExecResult> Transaction::execute(std::string_view sql, const Params& params) const {
  return conn_.execute(sql, params);
}

core::Result<std::vector<Row>> Transaction::fetch_rows(std::string_view sql, const Params& params,
                                                       std::size_t limit) const {
  return conn_.fetch_rows(sql, params, limit);
}

core::Result<RowStream> Transaction::stream_rows(std::string_view sql, const Params& params) const {
  return conn_.stream_rows(sql, params);
}

core::Status Transaction::batch(const Batch& batch) const {
  if (!open_) return core::Error("transaction already finished", core::ErrorKind::InvalidInput);
  return conn_.batch(batch);
}

// --- Store ------------------------------------------------------------------

core::Result<Store> Store::open(const std::filesystem::path& db_file, StoreOptions options) {
  VELMOR_TRY(register_sqlite_vec());

  if (db_file.has_parent_path()) {
    if (auto made = core::create_private_dirs(db_file.parent_path()); !made.ok())
      return core::Error(fmt::format("failed to create directory {}: {}", db_file.parent_path().string(),
                                     made.error().message()),
                         core::ErrorKind::Io);
  }

  if (options.narrow_file_modes) make_database_files_private(db_file);

  PoolOptions pool_options = options.pool;
  pool_options.setup = [after = std::move(options.after_connect)](Database& db) -> core::Status {
    VELMOR_TRY(load_sqlite_vec(db));
    if (after) VELMOR_TRY(after(db));
    return core::ok();
  };
  VELMOR_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Pool::connect(db_file, std::move(pool_options)));
  logger::write_log_entry(logger::kInfo, "database", "Database pool created with WAL mode and busy timeout configured");
  return Store(std::move(pool));
}

core::Result<Transaction> Store::begin(TransactionMode mode, const core::CancellationToken& token) const {
  VELMOR_ASSIGN_OR_RETURN(PooledConnection conn, pool_->acquire(token));
  VELMOR_TRY(conn.execute(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(std::move(conn));
}

core::Status Store::transaction(const Batch& batch, TransactionMode mode,
                                const core::CancellationToken& token) const {
  VELMOR_ASSIGN_OR_RETURN(PooledConnection conn, pool_->acquire(token));
  return conn.batch([&](const Executor& db) -> core::Status {
    auto begun = db.execute(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!begun.ok()) return std::move(begun).error();
    core::Status done = batch(db);
    if (done.ok()) {
      auto committed = db.execute("COMMIT");
      if (committed.ok()) return core::ok();
      done = std::move(committed).error();
    }
    // A failed COMMIT can leave the transaction open; never hand it on. The
    // batch's own error is the one that counts, not the rollback's.
    (void)db.execute("ROLLBACK");
    return done;
  });
}

core::Result<PooledConnection> Store::acquire(const core::CancellationToken& token) const {
  return pool_->acquire(token);
}

core::Result<ExecResult> Store::execute(std::string_view sql, const Params& params) const {
  VELMOR_ASSIGN_OR_RETURN(PooledConnection conn, pool_->acquire());
  return conn.execute(sql, params);
}

core::Result<std::vector<Row>> Store::fetch_rows(std::string_view sql, const Params& params,
                                                 std::size_t limit) const {
  VELMOR_ASSIGN_OR_RETURN(PooledConnection conn, pool_->acquire());
  return conn.fetch_rows(sql, params, limit);
}

core::Result<RowStream> Store::stream_rows(std::string_view sql, const Params& params) const {
  VELMOR_ASSIGN_OR_RETURN(PooledConnection conn, pool_->acquire());
  auto held = std::make_shared<PooledConnection>(std::move(conn));
  Connection& c = held->connection();
  return detail::stream_rows_on(c, sql, params, std::move(held));
}

}  // namespace velmor::store
