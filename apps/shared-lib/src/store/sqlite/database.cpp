/*
 * Runs SQL on one SQLite handle and turns SQLite's result codes into typed errors. Both execute
 * and query go through prepare, which takes an idle statement from the cache or compiles one,
 * marks it busy and binds the values; the Prepared guard gives it back when the call ends. While a
 * feed is watched, SQLite's hooks stage changed rows during a statement, and they are handed over
 * after a statement ends with no transaction open. The cache, the staged rows and the handle's
 * last error have no lock, so calls must not overlap; interrupt is the exception.
 */
#include "store/sqlite/database.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::store {
namespace {

// A statement that meets a lock retries for up to this long before it fails with SQLITE_BUSY,
// which db_error reports as Busy.
constexpr int kDefaultBusyTimeoutMs = 5000;
constexpr std::size_t kStatementCacheSize = 100;

// Reads the error the handle keeps for its latest failed call, so it must run before another call
// on the handle replaces it.
core::Error db_error(sqlite3* db) {
  const int extended = sqlite3_extended_errcode(db);
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  const int code = extended & 0xff;
  core::ErrorKind kind = core::ErrorKind::Other;
  if (code == SQLITE_INTERRUPT) kind = core::ErrorKind::Cancelled;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) kind = core::ErrorKind::Busy;
  // Damage, as the file checks name it.
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) kind = core::ErrorKind::Parse;
  if (code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_CANTOPEN) kind = core::ErrorKind::ReadOnly;
  // A full disk: SQLite's own word, or a write the system refused for space.
  const int system = sqlite3_system_errno(db);
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT)))
    kind = core::ErrorKind::NoSpace;
  return core::Error(sqlite3_errmsg(db), kind).with_payload(SqliteCode{code, extended, system});
}

}  // namespace

// Decides by the payload, not by the error's kind: db_error files SQLITE_CANTOPEN under ReadOnly,
// yet a folder in the file's place still counts as damage here. An error with neither payload is
// not damage.
bool is_database_damage(const core::Error& e) {
  if (e.payload<DatabaseDamaged>() != nullptr) return true;
  const SqliteCode* code = e.payload<SqliteCode>();
  if (code == nullptr) return false;
  switch (code->primary) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return true;
    case SQLITE_CANTOPEN:
      // Refused by the system for this user, or not there: the file itself
      // may be sound.
      return code->system != EACCES && code->system != EPERM && code->system != EROFS && code->system != ENOENT;
    default: return false;
  }
}

namespace {

// Copies the value out, because SQLite's pointers hold only until the next step or reset of the
// statement.
Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The byte count is asked after the text pointer, so it measures the UTF-8 form just
      // fetched. Passing it explicitly keeps text with embedded NUL characters whole.
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      // SQLite returns a null pointer for a blob of length zero, which becomes an empty value and
      // not a NULL one.
      return Value(p ? Bytes(p, p + n) : Bytes());
    }
    default: return Value();
  }
}

int bind_value(sqlite3_stmt* stmt, int index, const Value& v) {
  switch (v.storage_class()) {
    case StorageClass::Null: return sqlite3_bind_null(stmt, index);
    case StorageClass::Integer: return sqlite3_bind_int64(stmt, index, v.integer());
    case StorageClass::Real: return sqlite3_bind_double(stmt, index, v.real());
    case StorageClass::Text:
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the parameters need not outlive the
      // bind.
      return sqlite3_bind_text64(stmt, index, v.text().data(), v.text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    case StorageClass::Blob:
      return sqlite3_bind_blob64(stmt, index, v.blob().data(), v.blob().size(), SQLITE_TRANSIENT);
  }
  return SQLITE_MISUSE;
}

}  // namespace

// A statement ready to step; goes back to the cache (reset) or is finalized.
class Database::Prepared {
 public:
  Prepared(sqlite3_stmt* stmt, CachedStatement* cached) : stmt_(stmt), cached_(cached) {}
  // Emptying the source's pointer leaves one owner; otherwise both destructors would release the
  // same statement.
  Prepared(Prepared&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_) {}
  Prepared& operator=(Prepared&&) = delete;
  ~Prepared() {
    if (!stmt_) return;
    if (cached_) {
      // Reset ends the statement's run and, in autocommit mode, lets its transaction finish. It
      // keeps the bound values, so those are cleared separately before the next user gets the
      // statement.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->busy = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  CachedStatement* cached_;
};

core::Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, so callers must keep to one thread at a
  // time, as Connection does.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the message must be read
    // from it before it is closed. Without a handle only the code's general text is left.
    core::Error e = db ? db_error(db) : core::Error(sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::move(e).context(fmt::format("unable to open database file {}", path.string()));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kDefaultBusyTimeoutMs);
  std::unique_ptr<Database> out(new Database(db));
  VELMOR_TRY(out->execute("PRAGMA foreign_keys = ON"));
  return out;
}

Database::~Database() {
  // Statements go before the connection they belong to.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

core::Error Database::last_error() const { return db_error(db_); }

core::Result<Database::Prepared> Database::prepare(std::string_view sql, const Params& params) {
  CachedStatement* cached = nullptr;
  sqlite3_stmt* stmt = nullptr;

  // A busy entry means the same text is already running, for example when on_row issues the query
  // it is being called from. That call gets a separate statement with no cache entry, finalized
  // after use.
  if (auto it = cache_.find(sql); it != cache_.end() && !it->second.busy) {
    cached = &it->second;
    stmt = cached->stmt;
  } else {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, &tail) != SQLITE_OK) {
      // Our statements are fixed: one that does not compile names a table,
      // column or index the database does not have as this build makes it.
      if ((sqlite3_errcode(db_) & 0xff) == SQLITE_ERROR) return last_error().with_kind(core::ErrorKind::Schema);
      return last_error();
    }
    // Text holding nothing but blanks or comments compiles without error but yields no statement.
    if (!stmt) return core::Error("empty statement", core::ErrorKind::InvalidInput);
    // Reject a second statement in the text: its parameters would go nowhere.
    const char* end = sql.data() + sql.size();
    if (tail && tail < end) {
      sqlite3_stmt* extra = nullptr;
      // Compiling the rest tells harmless endings from real ones: after "SELECT 1; " it yields
      // nothing and passes, after "SELECT 1; SELECT 2" it yields a statement and the call is
      // refused.
      const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
      sqlite3_finalize(extra);
      if (rc != SQLITE_OK || extra) {
        sqlite3_finalize(stmt);
        return core::Error("only one statement per call is allowed", core::ErrorKind::InvalidInput);
      }
    }
    if (it == cache_.end()) {
      // At 100 entries every idle statement is dropped at once. Busy ones stay, because a live
      // Prepared points at their entries.
      if (cache_.size() >= kStatementCacheSize) {
        for (auto e = cache_.begin(); e != cache_.end();) {
          if (e->second.busy) {
            ++e;
          } else {
            sqlite3_finalize(e->second.stmt);
            e = cache_.erase(e);
          }
        }
      }
      // The pointer stays good while the map grows: an unordered_map does not move its elements
      // when it rehashes.
      cached = &cache_.emplace(std::string(sql), CachedStatement{stmt, false}).first->second;
    }
  }
  if (cached) cached->busy = true;
  // From here each return, including the failures below, releases the statement through the guard.
  Prepared prepared(stmt, cached);

  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size())
    return core::Error(fmt::format("statement expects {} parameters, {} given", expected, params.size()),
                       core::ErrorKind::InvalidInput);
  // SQLite numbers parameters from 1, so params[0] binds to index 1.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (bind_value(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK) return last_error();
  return prepared;
}

// A null feed removes both hooks. The hooks use feed_ unchecked, which holds because they are
// installed only with a feed.
void Database::watch_changes(std::shared_ptr<const ChangeFeed> feed) {
  feed_ = std::move(feed);
  sqlite3_update_hook(db_, feed_ ? &Database::on_update : nullptr, this);
  sqlite3_rollback_hook(db_, feed_ ? &Database::on_rollback : nullptr, this);
}

void Database::on_update(void* self, int, const char* schema, const char* table, long long rowid) {
  auto* db = static_cast<Database*>(self);
  if (schema && std::string_view(schema) == "main") db->feed_->row_changed(db->staged_, table, rowid);
}

void Database::on_rollback(void* self) { static_cast<Database*>(self)->staged_.rows.clear(); }

// Between BEGIN and COMMIT autocommit is off, so rows from several statements gather in staged_
// and go out together when the COMMIT statement ends.
void Database::announce_changes() {
  if (feed_ && !staged_.rows.empty() && sqlite3_get_autocommit(db_)) feed_->committed(staged_);
}

namespace {
// Announces on every way out of a statement, after it was reset: an
// autocommit statement has committed by then.
template <class F>
struct AnnounceOnExit {
  F announce;
  ~AnnounceOnExit() { announce(); }
};
template <class F>
AnnounceOnExit(F) -> AnnounceOnExit<F>;  // clang 14 (make check) deduces no aggregate
}  // namespace

core::Result<ExecResult> Database::execute(std::string_view sql, const Params& params) {
  // Declared before the Prepared so that it is destroyed after it; swapped, it would run before
  // the reset.
  AnnounceOnExit announce{[this] { announce_changes(); }};
  VELMOR_ASSIGN_OR_RETURN(Prepared p, prepare(sql, params));
  for (;;) {
    const int rc = sqlite3_step(p.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return last_error();
  }
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

core::Status Database::query(std::string_view sql, const Params& params,
                             const std::function<bool(Row&&)>& on_row) {
  AnnounceOnExit announce{[this] { announce_changes(); }};
  VELMOR_ASSIGN_OR_RETURN(Prepared p, prepare(sql, params));
  sqlite3_stmt* stmt = p.get();
  ColumnNames names;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return core::ok();
    if (rc != SQLITE_ROW) return last_error();
    const int n = sqlite3_column_count(stmt);
    // The names are built at the first row and shared by all later rows of this query.
    if (!names) {
      std::vector<std::string> list;
      list.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        list.emplace_back(name ? name : "");
      }
      names = std::make_shared<const std::vector<std::string>>(std::move(list));
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
    // Stopping early is a success; the guard resets the unfinished statement.
    if (!on_row(Row(names, std::move(values)))) return core::ok();
  }
}

core::Status Database::load_extension(const std::filesystem::path& library, const char* entry_point) {
  if (!library.is_absolute())
    return core::Error(fmt::format("extension path is not absolute: {}", library.string()),
                       core::ErrorKind::InvalidInput);
  // The C-API switch only: SQL's load_extension() stays disabled.
  int enabled = 0;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, &enabled) != SQLITE_OK)
    return last_error();
  char* message = nullptr;
  const int rc = sqlite3_load_extension(db_, library.c_str(), entry_point, &message);
  // Switched off before the result is looked at, so a failed load does not leave loading enabled.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &enabled);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return core::Error(fmt::format("failed to load {}: {}", library.string(), text));
  }
  return core::ok();
}

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// The interrupted step returns SQLITE_INTERRUPT, which db_error turns into Cancelled.
void Database::interrupt() { sqlite3_interrupt(db_); }

}  // namespace velmor::store
