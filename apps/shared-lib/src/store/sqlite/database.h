#pragma once
// Database: one open SQLite connection, used from a single thread (the
// connection's worker thread, see connection.h). Every statement is prepared
// and takes its values through bound parameters.

#include "core/result.h"
#include "store/sqlite/change_feed.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace velmor::store {

// SQLite's result codes of a failed call, carried by the store's errors.
struct SqliteCode {
  int primary = 0;   // SQLITE_ERROR, SQLITE_BUSY, ...
  int extended = 0;  // SQLITE_IOERR_WRITE, SQLITE_CONSTRAINT_UNIQUE, ...
  int system = 0;    // the errno SQLite kept for a file it could not open or read, else 0
};

// The mark of a file our own checks found not to be a sound database before
// SQLite read it (SQLite answers such a file with its own code).
struct DatabaseDamaged {};

// Whether an error says the file is not a sound database, so that setting it
// aside loses nothing a later start could read: SQLite's NOTADB or CORRUPT, a
// file it cannot open as a database (a folder in its place), or our checks'
// mark. A file held by another process, one this user may not open or write,
// one on a read-only system and a missing module are not damage.
bool is_database_damage(const core::Error& e);

// What a statement that returns no rows did.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_rowid = 0;
};

class Database {
 public:
  // Opens (read, write, create when missing) the file at `path` with foreign
  // keys on and a default busy time-out. ":memory:" opens a private database.
  static core::Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement to completion; rows it yields are discarded.
  core::Result<ExecResult> execute(std::string_view sql, const Params& params = {});

  // Runs one statement and hands each row to `on_row`, which returns false to
  // stop early.
  core::Status query(std::string_view sql, const Params& params,
                     const std::function<bool(Row&&)>& on_row);

  // Loads a loadable extension from an absolute path with its entry point.
  // Loading is switched on for this call only; SQL cannot load extensions.
  core::Status load_extension(const std::filesystem::path& library, const char* entry_point);

  // True when no transaction is open.
  bool autocommit() const;

  // Makes a running statement fail with "interrupted"; safe from any thread.
  void interrupt();

  sqlite3* handle() const { return db_; }

  // Reports this connection's row changes to `feed` from now on.
  void watch_changes(std::shared_ptr<const ChangeFeed> feed);

 private:
  explicit Database(sqlite3* db) : db_(db) {}

  class Prepared;
  core::Result<Prepared> prepare(std::string_view sql, const Params& params);
  core::Error last_error() const;
  // Hands the committed changes to the feed once no transaction is open.
  void announce_changes();
  static void on_update(void* self, int op, const char* schema, const char* table, long long rowid);
  static void on_rollback(void* self);

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };

  sqlite3* db_ = nullptr;
  std::shared_ptr<const ChangeFeed> feed_;
  ChangeFeed::Staged staged_;
  // Looks a statement up by its text without copying it.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
  };

  // Prepared statements kept by SQL text; rebuilt by SQLite after schema changes.
  std::unordered_map<std::string, CachedStatement, SqlHash, std::equal_to<>> cache_;
};

}  // namespace velmor::store
