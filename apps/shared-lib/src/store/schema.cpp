#include "store/schema.h"

#include "embeddings_v2/unified_schema.h"
#include "logger/logger.h"
#include "store/schema_steps.h"
#include "store/sqlite/file_checks.h"
#include "store/sqlite/start_checks.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>

namespace velmor::store {

namespace schema {

std::string tokenizer_clause() { return fmt::format("tokenize='{}'", kFtsTokenizer); }

core::Status run(const Executor& db, std::string_view sql) {
  auto r = db.execute(sql);
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

// Legacy drops and column additions: a failure means there was nothing left
// to drop or the column is already there.
void run_tolerant(const Executor& db, std::string_view sql) { (void)db.execute(sql); }

core::Result<std::optional<std::string>> table_definition(const Executor& db, std::string_view table) {
  return db.fetch_optional<std::string>("SELECT sql FROM sqlite_master WHERE type='table' AND name = ?",
                                        {table});
}

bool fts_needs_tokenizer_migration(const Executor& db, std::string_view table) {
  auto sql = table_definition(db, table);
  if (!sql.ok() || !sql->has_value()) return false;
  return (*sql)->find(tokenizer_clause()) == std::string::npos;
}

core::Status in_transaction(const Executor& db, const std::function<core::Status(const Executor&)>& work) {
  VELMOR_TRY(run(db, "SAVEPOINT schema_step"));
  core::Status done = work(db);
  if (done.ok()) {
    done = run(db, "RELEASE schema_step");
    if (done.ok()) return done;
  }
  // The step's own failure is the one reported; when the undo fails too,
  // the caller's transaction ends and takes the step with it.
  (void)db.execute("ROLLBACK TO schema_step");
  (void)db.execute("RELEASE schema_step");
  return done;
}

void log_info(std::string_view module, std::string_view message) {
  logger::write_log_entry(logger::kInfo, module, message);
}

void log_debug(std::string_view module, std::string_view message) {
  logger::write_log_entry(logger::kDebug, module, message);
}

void log_warn(std::string_view module, std::string_view message) {
  logger::write_log_entry(logger::kWarn, module, message);
}

}  // namespace schema

namespace {

core::Status create_schema_steps(const Executor& store) {
  const bool full_checks = start_checks_due(store);
  VELMOR_TRY(schema::create_core_tables(store, full_checks));
  VELMOR_TRY(schema::create_onenote_tables(store));
  VELMOR_TRY(schema::create_teams_tables(store));
  VELMOR_TRY(schema::create_mail_tables(store));
  VELMOR_TRY(schema::create_sync_tables(store));
  VELMOR_TRY(schema::create_scheduler_tables(store));
  VELMOR_TRY(schema::create_graph_cache(store, full_checks));

  core::Status unified = embeddings_v2::ensure_unified_schema(
      store, full_checks ? embeddings_v2::StartChecks::Run : embeddings_v2::StartChecks::Skip);
  if (!unified.ok())
    return unified.error().prefixed("Failed to initialize unified_embeddings");
  VELMOR_TRY(schema::migrate_teams_message_keys(store));
  if (full_checks) {
    // Not fatal: the checks simply run again at the next start.
    if (core::Status marked = mark_start_checks_done(store); !marked.ok())
      schema::log_warn("database", "Could not record the start-up checks: " + marked.error().full_message());
  }
  return core::ok();
}

}  // namespace

core::Status create_schema(const Store& store) {
  // One transaction: a database this build cannot bring to its schema (one
  // of another program, or of a newer design) is left exactly as it was.
  VELMOR_TRY(store.transaction(create_schema_steps, TransactionMode::Immediate));
  schema::log_info("database", "All database tables initialized successfully");
  return core::ok();
}

core::Status create_schema_before_opening(const std::filesystem::path& db_file, std::chrono::milliseconds busy) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_file, ec) || std::filesystem::file_size(db_file, ec) == 0 || ec)
    return core::ok();
  if (database_in_wal_mode(db_file)) return core::ok();
  StoreOptions options;
  options.pool.max_connections = 1;
  options.narrow_file_modes = false;
  options.after_connect = [busy](Database& db) -> core::Status {
    sqlite3_busy_timeout(db.handle(), static_cast<int>(busy.count()));
    return core::ok();
  };
  VELMOR_ASSIGN_OR_RETURN(Store probe, Store::open(db_file, std::move(options)));
  return create_schema(probe);
}

core::Status add_column_if_missing(const Executor& db, std::string_view table, std::string_view column,
                                   std::string_view type) {
  // Table and column are program constants (see the header), never user input.
  auto count = db.fetch_scalar<std::int64_t>(
      fmt::format("SELECT COUNT(*) as cnt FROM pragma_table_info('{}') WHERE name = '{}'", table, column));
  if (!count.ok() || *count != 0) return core::ok();

  auto added = db.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type));
  if (added.ok()) {
    schema::log_debug("schema_sync", fmt::format("Added column {}.{}", table, column));
    return core::ok();
  }
  // Benign when the table is not there (nothing to add to) or another
  // connection added the column meanwhile: asked of the schema, not read
  // from the error's words.
  auto table_there = db.fetch_scalar<std::int64_t>(
      fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", table));
  if (table_there.ok() && *table_there == 0) return core::ok();
  auto now = db.fetch_scalar<std::int64_t>(
      fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", table, column));
  if (now.ok() && *now != 0) return core::ok();
  return std::move(added).error();
}

}  // namespace velmor::store
