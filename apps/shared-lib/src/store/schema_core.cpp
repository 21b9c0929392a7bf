// Step 1 of create_schema: local files, chats, tool servers, the view of
// visible files.

#include "store/schema_steps.h"

#include <fmt/format.h>

namespace velmor::store::schema {
namespace {

// The `ignored` column is not listed here; create_core_tables adds it afterwards, on new databases
// as well as old ones. Because of IF NOT EXISTS, editing this text changes nothing in a database
// that already has the table.
constexpr const char* kCreateFiles = R"sql(CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY,
    path TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    ext TEXT,
    size_bytes INTEGER,
    mime TEXT,
    folder TEXT,
    onedrive_root TEXT,
    modified_at INTEGER,
    created_at INTEGER,
    hash TEXT,
    text_excerpt TEXT,
    excerpt_method TEXT,
    has_embeddings BOOLEAN DEFAULT 0,
    indexing_time_ms INTEGER DEFAULT 0,
    embedding_time_ms INTEGER DEFAULT 0
))sql";

// Builds the statement for an external-content index: FTS5 keeps only the index and reads the text
// from `files`, matching its rowid to files.id. With false the IF NOT EXISTS is left out, so the
// statement fails if the name is still taken.
std::string create_files_fts(bool if_not_exists) {
  return fmt::format(
      "CREATE VIRTUAL TABLE {}files_fts USING fts5(name, text_excerpt, content='files', "
      "content_rowid='id', {})",
      if_not_exists ? "IF NOT EXISTS " : "", tokenizer_clause());
}

constexpr const char* kCreateChatThreads = R"sql(CREATE TABLE IF NOT EXISTS chat_threads (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    rag_context TEXT,
    source TEXT NOT NULL DEFAULT 'user',
    scheduled_task_id TEXT
))sql";

constexpr const char* kCreateChatMessages = R"sql(CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY,
    thread_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    metadata TEXT,
    FOREIGN KEY(thread_id) REFERENCES chat_threads(id) ON DELETE CASCADE
))sql";

constexpr const char* kCreateStateSnapshots = R"sql(CREATE TABLE IF NOT EXISTS state_snapshots (
    id INTEGER PRIMARY KEY,
    thread_id INTEGER NOT NULL,
    snapshot_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    FOREIGN KEY(thread_id) REFERENCES chat_threads(id) ON DELETE CASCADE
))sql";

// The CHECK rejects any other server_type. A new type added to this list reaches only newly
// created databases, as SQLite cannot alter a CHECK in place.
constexpr const char* kCreateMcpServers = R"sql(CREATE TABLE IF NOT EXISTS mcp_servers (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    server_type TEXT NOT NULL CHECK(server_type IN ('local', 'docker', 'remote')),
    enabled BOOLEAN NOT NULL DEFAULT 1,
    is_system BOOLEAN NOT NULL DEFAULT 0,
    chat_contexts TEXT NOT NULL,
    config_json TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
))sql";

// COALESCE treats a NULL `ignored` as 0, so such files stay visible.
constexpr const char* kCreateVisibleIndexedFiles =
    "CREATE VIEW IF NOT EXISTS VisibleIndexedFiles AS "
    "SELECT * FROM files WHERE COALESCE(ignored, 0) = 0 ORDER BY modified_at DESC";

// The column checks of this step use fixed statements rather than add_column_if_missing.
core::Result<bool> column_missing(const Executor& db, std::string_view count_sql) {
  // A failed count is returned as an error, whereas add_column_if_missing takes it as success. A
  // present column counts 1 and gives false; an absent one counts 0 and gives true.
  VELMOR_ASSIGN_OR_RETURN(std::int64_t n, db.fetch_scalar<std::int64_t>(count_sql));
  return n == 0;
}

// Takes one of three paths: an index with another tokenizer is rebuilt, a missing or current one
// goes through IF NOT EXISTS, and if that statement fails the table is dropped and created again.
core::Status create_files_fts_table(const Executor& store) {
  // False also when the table does not exist yet, so a new database goes straight to the plain
  // create below.
  const bool migrate = fts_needs_tokenizer_migration(store, "files_fts");
  if (migrate) {
    log_info("database", "Migrating files_fts tokenizer to unicode61");
    // Drop, recreate and refill together: a failure keeps the old index.
    VELMOR_TRY(in_transaction(store, [](const Executor& tx) -> core::Status {
      VELMOR_TRY(run(tx, "DROP TABLE IF EXISTS files_fts"));
      VELMOR_TRY(run(tx, create_files_fts(true)));
      // A newly created external-content index is empty even when `files` has rows; the FTS5
      // 'rebuild' command fills it from them.
      return run(tx, "INSERT INTO files_fts(files_fts) VALUES('rebuild')");
    }));
    log_info("database", "files_fts rebuilt with unicode61 tokenizer");
    return core::ok();
  }
  if (run(store, create_files_fts(true)).ok()) return core::ok();
  log_info("database", "files_fts corrupted, dropping and recreating");
  return in_transaction(store, [](const Executor& tx) -> core::Status {
    VELMOR_TRY(run(tx, "DROP TABLE IF EXISTS files_fts"));
    return run(tx, create_files_fts(false));
  });
}

}  // namespace

// Runs inside the transaction of create_schema, so an early return on error undoes the earlier
// statements too. Tables come before their indexes, and added columns before the index that uses
// them.
core::Status create_core_tables(const Executor& store, bool full_checks) {
  VELMOR_TRY(run(store, kCreateFiles));
  VELMOR_TRY(create_files_fts_table(store));

  VELMOR_TRY(run(store, "DROP TABLE IF EXISTS vec_embeddings"));
  VELMOR_TRY(run(store, "DROP TABLE IF EXISTS chunks_fts"));
  VELMOR_TRY(run(store, "DROP TABLE IF EXISTS embeddings"));
  log_info("database", "Dropped legacy embedding tables (vec_embeddings, chunks_fts, embeddings)");

  // A partial index: SQLite uses it only for queries whose WHERE clause implies the column is not
  // NULL, such as has_embeddings = 1.
  VELMOR_TRY(run(store,
                 "CREATE INDEX IF NOT EXISTS idx_files_has_embeddings ON files(has_embeddings) "
                 "WHERE has_embeddings IS NOT NULL"));
  VELMOR_TRY(run(store, "CREATE INDEX IF NOT EXISTS idx_files_folder ON files(folder) WHERE folder IS NOT NULL"));

  if (full_checks) {
    VELMOR_TRY(run(store, "ANALYZE;"));
    log_info("database", "Query statistics updated with ANALYZE");
  } else {
    // Refreshes only statistics that have gone stale, instead of reading
    // every table at every start. A stale table is sampled, not read whole,
    // so the step costs the same at any size; the limit is a setting of one
    // connection and is lifted again for a later full ANALYZE on it.
    VELMOR_TRY(run(store, "PRAGMA analysis_limit = 400;"));
    // The result is held back rather than returned at once, so that the limit is reset even when
    // optimize fails; the error is passed on after that.
    core::Status optimized = run(store, "PRAGMA optimize;");
    VELMOR_TRY(run(store, "PRAGMA analysis_limit = 0;"));
    VELMOR_TRY(optimized);
  }

  VELMOR_TRY(run(store, kCreateChatThreads));
  VELMOR_ASSIGN_OR_RETURN(
      bool no_source,
      column_missing(store, "SELECT COUNT(*) FROM pragma_table_info('chat_threads') WHERE name = 'source'"));
  if (no_source) {
    // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-NULL default. Threads that
    // already exist read as 'user'.
    VELMOR_TRY(run(store, "ALTER TABLE chat_threads ADD COLUMN source TEXT NOT NULL DEFAULT 'user'"));
    log_debug("database", "Added 'source' column to chat_threads");
  }
  VELMOR_ASSIGN_OR_RETURN(
      bool no_task_id,
      column_missing(store,
                     "SELECT COUNT(*) FROM pragma_table_info('chat_threads') WHERE name = 'scheduled_task_id'"));
  if (no_task_id) {
    VELMOR_TRY(run(store, "ALTER TABLE chat_threads ADD COLUMN scheduled_task_id TEXT"));
    log_debug("database", "Added 'scheduled_task_id' column to chat_threads");
  }
  // Must follow the column check above: on a database whose chat_threads predates
  // scheduled_task_id, the index could not be created earlier.
  VELMOR_TRY(run(store,
                 "CREATE INDEX IF NOT EXISTS idx_chat_threads_scheduled_task ON chat_threads(scheduled_task_id)"));

  VELMOR_TRY(run(store, kCreateChatMessages));
  // Thread first, then newest first, so the latest messages of one thread can be read in index
  // order without a sort.
  VELMOR_TRY(run(store,
                 "CREATE INDEX IF NOT EXISTS idx_chat_messages_thread ON chat_messages(thread_id, created_at DESC)"));
  VELMOR_TRY(run(store, kCreateStateSnapshots));
  VELMOR_TRY(run(store,
                 "CREATE INDEX IF NOT EXISTS idx_snapshots_thread ON state_snapshots(thread_id, created_at DESC)"));
  VELMOR_TRY(run(store, kCreateMcpServers));
  VELMOR_TRY(run(store,
                 "CREATE INDEX IF NOT EXISTS idx_mcp_servers_chat_context ON mcp_servers(chat_contexts, enabled)"));
  log_info("database", "mcp_servers table created (for external/user-configured MCPs only)");

  // On a new database this is true as well, since kCreateFiles leaves the column out; on later
  // starts the count is 1 and the ALTER is skipped.
  VELMOR_ASSIGN_OR_RETURN(
      bool no_ignored,
      column_missing(store, "SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = 'ignored'"));
  if (no_ignored) {
    VELMOR_TRY(run(store, "ALTER TABLE files ADD COLUMN ignored INTEGER DEFAULT 0"));
    log_debug("database", "Added 'ignored' column to files table");
  }

  // Placed after the `ignored` check because the view filters on that column, and reading it would
  // fail without it.
  VELMOR_TRY(run(store, kCreateVisibleIndexedFiles));
  log_info("store", "VisibleIndexedFiles view created/verified successfully");
  log_info("store", "Core tables initialized successfully");
  return core::ok();
}

}  // namespace velmor::store::schema
