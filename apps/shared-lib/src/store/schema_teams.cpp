// Step 3 of create_schema: the Teams mirror and the user photos.

#include "store/schema_steps.h"

namespace velmor::store::schema {
namespace {

constexpr const char* kLegacyTeamsDrops[] = {
    "DROP TRIGGER IF EXISTS teams_embeddings_ai",        "DROP TRIGGER IF EXISTS teams_embeddings_ad",
    "DROP TABLE IF EXISTS teams_vec_embeddings",         "DROP TABLE IF EXISTS teams_embeddings_fts",
    "DROP INDEX IF EXISTS idx_teams_embeddings_message", "DROP TABLE IF EXISTS teams_embeddings",
};

constexpr const char* kTeamsTables[] = {
    R"sql(CREATE TABLE IF NOT EXISTS teams_groups (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    description TEXT,
    web_url TEXT,
    created_date_time TEXT,
    include_in_rag BOOLEAN DEFAULT 0,
    last_sync INTEGER
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS teams_channels (
    id TEXT PRIMARY KEY,
    team_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    description TEXT,
    web_url TEXT,
    include_in_rag BOOLEAN DEFAULT 0,
    last_sync INTEGER,
    FOREIGN KEY(team_id) REFERENCES teams_groups(id) ON DELETE CASCADE
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS teams_chats (
    id TEXT PRIMARY KEY,
    chat_type TEXT NOT NULL,
    topic TEXT,
    web_url TEXT,
    created_date_time TEXT,
    last_updated_date_time TEXT,
    include_in_rag BOOLEAN DEFAULT 0,
    last_sync INTEGER,
    last_message_sync INTEGER
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS teams_chat_members (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id TEXT NOT NULL,
    user_id TEXT,
    display_name TEXT NOT NULL,
    email TEXT,
    FOREIGN KEY(chat_id) REFERENCES teams_chats(id) ON DELETE CASCADE
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS teams_messages (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    source_id TEXT NOT NULL,
    team_id TEXT,
    from_user_id TEXT,
    from_user_name TEXT,
    body_content TEXT,
    body_preview TEXT,
    created_date_time TEXT NOT NULL,
    last_modified_date_time TEXT,
    web_url TEXT,
    has_attachments BOOLEAN DEFAULT 0,
    importance TEXT,
    rag_indexed_at INTEGER,
    FOREIGN KEY(team_id) REFERENCES teams_groups(id) ON DELETE SET NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_teams_channels_team ON teams_channels(team_id)",
    "CREATE INDEX IF NOT EXISTS idx_teams_chat_members_chat ON teams_chat_members(chat_id)",
    "CREATE INDEX IF NOT EXISTS idx_teams_messages_source ON teams_messages(source_type, source_id)",
    "CREATE INDEX IF NOT EXISTS idx_teams_messages_created ON teams_messages(created_date_time)",
    R"sql(CREATE TABLE IF NOT EXISTS user_photos (
    user_id TEXT PRIMARY KEY,
    photo_data BLOB NOT NULL,
    content_type TEXT NOT NULL,
    downloaded_at INTEGER NOT NULL,
    expires_at INTEGER
))sql",
};

}  // namespace

core::Status create_teams_tables(const Executor& store) {
  for (const char* sql : kLegacyTeamsDrops) run_tolerant(store, sql);
  for (const char* sql : kTeamsTables) VELMOR_TRY(run(store, sql));
  // Channels and chats keep the include-in-retrieval choice the user made;
  // start-up does not switch them back on.
  log_info("store", "Microsoft Teams tables and indexes created successfully");
  return core::ok();
}

core::Status migrate_teams_message_keys(const Executor& store) {
  // Graph message ids are unique only within one chat or channel; a stored
  // id without the conversation is one of the old rows.
  auto pending = store.fetch_scalar<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM teams_messages WHERE instr(id, '/') = 0)", {});
  if (!pending.ok()) return std::move(pending).error();
  if (*pending == 0) return core::ok();
  VELMOR_TRY(in_transaction(store, [](const Executor& db) -> core::Status {
    // An older program run again after this migration stores a message once
    // more under its old id, beside the row already re-keyed. The newer of
    // the two (by its last change) stays under the new key, with its own
    // index rows; the other goes with its index rows.
    constexpr const char* kTwin =
        "(SELECT n.id FROM teams_messages n WHERE n.id = o.source_id || '/' || o.id)";
    constexpr const char* kChanged = "COALESCE({0}.last_modified_date_time, {0}.created_date_time, '')";
    const auto changed = [&](const char* alias) {
      std::string text(kChanged);
      for (std::size_t at; (at = text.find("{0}")) != std::string::npos;) text.replace(at, 3, alias);
      return text;
    };
    const std::string old_is_newer = changed("o") + " > (SELECT " + changed("n") +
                                     " FROM teams_messages n WHERE n.id = o.source_id || '/' || o.id)";
    const std::string stale_old = std::string("SELECT o.id FROM teams_messages o WHERE instr(o.id, '/') = 0 AND ") +
                                  kTwin + " IS NOT NULL AND NOT (" + old_is_newer + ")";
    const std::string index_rows_of = "source_type = 'TeamsMessage' AND content_id IN ";
    // 1. An old row no newer than its twin: it and its index rows go.
    VELMOR_TRY(run(db, "DELETE FROM unified_vec_embeddings WHERE embedding_id IN (SELECT id FROM unified_embeddings "
                       "WHERE " + index_rows_of + "(" + stale_old + "))"));
    VELMOR_TRY(run(db, "DELETE FROM unified_chunks_fts WHERE " + index_rows_of + "(" + stale_old + ")"));
    VELMOR_TRY(run(db, "DELETE FROM unified_embeddings WHERE " + index_rows_of + "(" + stale_old + ")"));
    VELMOR_TRY(run(db, "DELETE FROM teams_messages WHERE id IN (" + stale_old + ")"));
    // 2. An old row newer than its twin: its content moves into the twin.
    VELMOR_TRY(run(db,
                   "UPDATE teams_messages AS n SET (team_id, from_user_id, from_user_name, body_content, "
                   "body_preview, created_date_time, last_modified_date_time, web_url, has_attachments, importance, "
                   "rag_indexed_at) = (SELECT o.team_id, o.from_user_id, o.from_user_name, o.body_content, "
                   "o.body_preview, o.created_date_time, o.last_modified_date_time, o.web_url, o.has_attachments, "
                   "o.importance, o.rag_indexed_at FROM teams_messages o WHERE instr(o.id, '/') = 0 AND "
                   "o.source_id || '/' || o.id = n.id) WHERE instr(n.id, '/') > 0 AND EXISTS (SELECT 1 FROM "
                   "teams_messages o WHERE instr(o.id, '/') = 0 AND o.source_id || '/' || o.id = n.id)"));
    // 3. Index rows already under a key an old row takes (its twin's, or
    //    ones nothing owns) make way for the old row's own.
    const std::string new_keys = "(SELECT source_id || '/' || id FROM teams_messages WHERE instr(id, '/') = 0)";
    VELMOR_TRY(run(db, "DELETE FROM unified_vec_embeddings WHERE embedding_id IN (SELECT id FROM unified_embeddings "
                       "WHERE " + index_rows_of + new_keys + ")"));
    VELMOR_TRY(run(db, "DELETE FROM unified_chunks_fts WHERE " + index_rows_of + new_keys));
    VELMOR_TRY(run(db, "DELETE FROM unified_embeddings WHERE " + index_rows_of + new_keys));
    // 4. The old rows' index rows take the new key, and the row of their
    //    twin where the content went there.
    VELMOR_TRY(run(db,
                   "UPDATE unified_embeddings SET local_id = (SELECT n.rowid FROM teams_messages o JOIN teams_messages "
                   "n ON n.id = o.source_id || '/' || o.id WHERE o.id = unified_embeddings.content_id) WHERE "
                   "source_type = 'TeamsMessage' AND content_id IN (SELECT o.id FROM teams_messages o JOIN "
                   "teams_messages n ON n.id = o.source_id || '/' || o.id WHERE instr(o.id, '/') = 0)"));
    constexpr const char* kNewKey =
        "(SELECT m.source_id || '/' || m.id FROM teams_messages m WHERE m.id = {0}.content_id)";
    constexpr const char* kOldRows =
        "source_type = 'TeamsMessage' AND content_id IN (SELECT id FROM teams_messages WHERE instr(id, '/') = 0)";
    for (const char* table : {"unified_embeddings", "unified_chunks_fts"}) {
      const std::string sql = std::string("UPDATE ") + table + " SET content_id = " +
                              std::string(kNewKey).replace(std::string(kNewKey).find("{0}"), 3, table) + " WHERE " +
                              kOldRows;
      VELMOR_TRY(run(db, sql));
    }
    // 5. An old row whose content went into its twin is done with.
    VELMOR_TRY(run(db, "DELETE FROM teams_messages WHERE instr(id, '/') = 0 AND source_id || '/' || id IN "
                       "(SELECT id FROM teams_messages WHERE instr(id, '/') > 0)"));
    return run(db, "UPDATE teams_messages SET id = source_id || '/' || id WHERE instr(id, '/') = 0");
  }));
  log_info("store", "Teams messages keyed by conversation and id");
  return core::ok();
}

}  // namespace velmor::store::schema
