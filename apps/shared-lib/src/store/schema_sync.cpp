// Step 5 of create_schema: sync state and history, and the sync columns of
// the mail and Teams tables.

#include "store/rows/onedrive_files.h"
#include "store/schema.h"
#include "store/schema_steps.h"

#include <optional>
#include <string>

namespace velmor::store::schema {
namespace {

// Every integration that saves a sync state, the local files and OneNote included.
constexpr const char* kSyncMetadataColumns = R"sql((
    integration TEXT PRIMARY KEY,
    state_json TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (integration IN ('email', 'calendar', 'teams', 'onedrive', 'onenote', 'files'))
))sql";

// The status CHECK admits end states only, so a run cannot be recorded here while it is still
// going; a status such as 'running' is refused.
constexpr const char* kCreateSyncHistory = R"sql(CREATE TABLE IF NOT EXISTS sync_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    integration TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    status TEXT NOT NULL CHECK (status IN ('completed', 'failed', 'cancelled')),
    items_created INTEGER DEFAULT 0,
    items_updated INTEGER DEFAULT 0,
    items_deleted INTEGER DEFAULT 0,
    items_failed INTEGER DEFAULT 0,
    duration_ms INTEGER,
    error_summary TEXT
))sql";

struct SyncColumn {
  const char* table;
  const char* column;
  const char* type;
};

// The type text includes the default. Some emails entries, such as sync_state and needs_embedding,
// are also in step 4, where a failed addition is ignored; here a failure ends the step. A default
// changed in one list must be changed in the other.
constexpr SyncColumn kSyncColumns[] = {
    {"emails", "remote_id", "TEXT"},
    {"emails", "sync_state", "TEXT DEFAULT 'synced'"},
    {"emails", "remote_modified_at", "TEXT"},
    {"emails", "local_modified_at", "TEXT"},
    {"emails", "deleted_at", "TEXT"},
    {"emails", "deleted_locally", "INTEGER DEFAULT 0"},
    {"emails", "ignored", "INTEGER DEFAULT 0"},
    {"emails", "needs_embedding", "INTEGER DEFAULT 1"},
    {"teams_messages", "remote_id", "TEXT"},
    {"teams_messages", "sync_state", "TEXT DEFAULT 'synced'"},
    {"teams_messages", "remote_modified_at", "TEXT"},
    {"teams_messages", "deleted_at", "TEXT"},
    {"teams_messages", "deleted_locally", "INTEGER DEFAULT 0"},
    {"teams_messages", "needs_embedding", "INTEGER DEFAULT 1"},
    {"teams_chats", "remote_id", "TEXT"},
    {"teams_chats", "sync_state", "TEXT DEFAULT 'synced'"},
    {"teams_chats", "remote_modified_at", "TEXT"},
    {"teams_chats", "deleted_at", "TEXT"},
};

// Older databases admit only four integrations; the sync writer of the
// others would be refused. The table is rebuilt with its rows.
bool sync_metadata_check_outdated(const std::string& definition) {
  // A definition with no CHECK admits any name and needs no rebuild. One with CHECK (integration
  // IN ('email', 'calendar', 'teams', 'onedrive')) lacks 'files' and is outdated; the current text
  // has both names and is not. An integration added to kSyncMetadataColumns later needs its own
  // test here, or existing tables would keep refusing it.
  return definition.find("CHECK") != std::string::npos &&
         (definition.find("'files'") == std::string::npos || definition.find("'onenote'") == std::string::npos);
}

core::Status create_sync_metadata(const Executor& store) {
  VELMOR_ASSIGN_OR_RETURN(std::optional<std::string> definition, table_definition(store, "sync_metadata"));
  if (!definition) return run(store, std::string("CREATE TABLE IF NOT EXISTS sync_metadata ") + kSyncMetadataColumns);
  if (!sync_metadata_check_outdated(*definition)) return core::ok();

  log_info("database", "Rebuilding sync_metadata to admit every integration");
  // SQLite cannot alter a CHECK in place, so the rows move to a new table that takes over the
  // name. The savepoint keeps the old table if a step fails, for example on a row whose
  // integration the new CHECK refuses.
  return in_transaction(store, [](const Executor& tx) -> core::Status {
    VELMOR_TRY(run(tx, "DROP TABLE IF EXISTS sync_metadata_rebuild"));
    VELMOR_TRY(run(tx, std::string("CREATE TABLE sync_metadata_rebuild ") + kSyncMetadataColumns));
    VELMOR_TRY(run(tx,
                   "INSERT INTO sync_metadata_rebuild (integration, state_json, updated_at) "
                   "SELECT integration, state_json, updated_at FROM sync_metadata"));
    // The rows are copied by now, and the old table has to go before the rename because its name
    // must be free.
    VELMOR_TRY(run(tx, "DROP TABLE sync_metadata"));
    return run(tx, "ALTER TABLE sync_metadata_rebuild RENAME TO sync_metadata");
  });
}

}  // namespace

// Needs steps 3 and 4 done first: kSyncColumns alters emails, teams_messages and teams_chats,
// which they create.
core::Status create_sync_tables(const Executor& store) {
  VELMOR_TRY(create_sync_metadata(store));
  VELMOR_TRY(run(store, kCreateSyncHistory));
  VELMOR_TRY(run(store,
                 "CREATE INDEX IF NOT EXISTS idx_sync_history_integration ON sync_history(integration, started_at DESC)"));
  for (const SyncColumn& c : kSyncColumns) VELMOR_TRY(add_column_if_missing(store, c.table, c.column, c.type));
  VELMOR_TRY(run(store, std::string(onedrive_files::kCreate)));
  VELMOR_TRY(run(store, std::string(onedrive_files::kCreateIndex)));
  log_info("database", "Sync System v2 tables initialized successfully");
  return core::ok();
}

}  // namespace velmor::store::schema
