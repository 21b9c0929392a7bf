// Step 4 of create_schema: the mail mirror.

#include "store/schema_steps.h"

namespace velmor::store::schema {
namespace {

// Triggers go first and email_embeddings last, after the other objects of its name. IF EXISTS
// makes the list a no-op on a database that no longer has them.
constexpr const char* kLegacyMailDrops[] = {
    "DROP TRIGGER IF EXISTS email_embeddings_ai",        "DROP TRIGGER IF EXISTS email_embeddings_ad",
    "DROP TABLE IF EXISTS email_vec_embeddings",         "DROP TABLE IF EXISTS email_embeddings_fts",
    "DROP INDEX IF EXISTS idx_email_embeddings_message", "DROP TABLE IF EXISTS email_embeddings",
};

// Order matters: the indexes need emails, and the INSERT needs email_sync_status. IF NOT EXISTS
// leaves an existing table as it is, so a column added to a CREATE here reaches new databases
// only; older ones need an entry in kColumnAdditions too. The CHECK on id holds email_sync_status
// to one row, and INSERT OR IGNORE seeds it once: if history_days was changed to 90, the next
// start-up meets id 1 and leaves the 90.
constexpr const char* kMailTables[] = {
    R"sql(CREATE TABLE IF NOT EXISTS email_folders (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    folder_type TEXT,
    total_count INTEGER DEFAULT 0,
    unread_count INTEGER DEFAULT 0,
    sync_enabled BOOLEAN DEFAULT 0,
    include_in_rag BOOLEAN DEFAULT 0,
    last_sync INTEGER
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS emails (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT UNIQUE NOT NULL,
    subject TEXT,
    from_name TEXT,
    from_email TEXT,
    to_recipients TEXT,
    cc_recipients TEXT,
    body_content TEXT,
    body_preview TEXT,
    received_datetime TEXT NOT NULL,
    web_link TEXT,
    importance TEXT DEFAULT 'normal',
    is_read BOOLEAN DEFAULT 0,
    has_attachments BOOLEAN DEFAULT 0,
    folder_id TEXT,
    include_in_rag BOOLEAN DEFAULT 1,
    last_sync INTEGER,
    FOREIGN KEY(folder_id) REFERENCES email_folders(id) ON DELETE SET NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_emails_message_id ON emails(message_id)",
    "CREATE INDEX IF NOT EXISTS idx_emails_received ON emails(received_datetime DESC)",
    "CREATE INDEX IF NOT EXISTS idx_emails_folder ON emails(folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_emails_from ON emails(from_email)",
    R"sql(CREATE TABLE IF NOT EXISTS email_sync_status (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    is_syncing BOOLEAN DEFAULT 0,
    last_sync INTEGER,
    sync_error TEXT,
    history_days INTEGER DEFAULT 30
))sql",
    "INSERT OR IGNORE INTO email_sync_status (id, is_syncing, history_days) VALUES (1, 0, 30)",
};

// Each fails harmlessly when the column is already there.
constexpr const char* kColumnAdditions[] = {
    "ALTER TABLE email_sync_status ADD COLUMN sync_interval_minutes INTEGER DEFAULT 0",
    "ALTER TABLE emails ADD COLUMN has_embeddings INTEGER DEFAULT 0",
    "ALTER TABLE emails ADD COLUMN needs_embedding INTEGER DEFAULT 1",
    "ALTER TABLE emails ADD COLUMN embedding_content TEXT",
    "ALTER TABLE emails ADD COLUMN deleted_locally INTEGER DEFAULT 0",
    "ALTER TABLE emails ADD COLUMN ignored INTEGER DEFAULT 0",
    "ALTER TABLE emails ADD COLUMN sync_state TEXT DEFAULT 'synced'",
};

}  // namespace

core::Status create_mail_tables(const Executor& store) {
  for (const char* sql : kLegacyMailDrops) run_tolerant(store, sql);
  for (const char* sql : kMailTables) VELMOR_TRY(run(store, sql));
  // Comes after the tables because ALTER TABLE needs them. SQLite has no ADD COLUMN IF NOT EXISTS,
  // so on later start-ups these statements fail as duplicates, which must not end create_schema.
  // Mails stored before a column existed read its default, so needs_embedding is 1 for them.
  for (const char* sql : kColumnAdditions) run_tolerant(store, sql);
  // Folders keep the sync and include-in-retrieval choices the user made;
  // start-up does not switch them back on.
  log_info("store", "Microsoft Email tables and indexes created successfully");
  return core::ok();
}

}  // namespace velmor::store::schema
