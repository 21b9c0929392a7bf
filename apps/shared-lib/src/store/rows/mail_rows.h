#pragma once
// The mail tables' one owner: `emails`, `email_folders` and
// `email_sync_status`. Their rows, and every statement that names their
// columns, live here (the schema's creation aside); the sync, index, search
// and chat code call these functions. Statements that another area runs
// through its own generic machinery are given as constants.

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {

class Executor;
template <class T>
class Columns;

// A stored email for the user interface (named record).
struct LocalEmailForFrontend {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> cc_recipients;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string received_datetime;
  std::optional<std::string> web_link;
  std::string importance;
  bool is_read = false;
  bool has_attachments = false;
  std::optional<std::string> folder_id;
  bool include_in_rag = false;
  bool has_embeddings = false;  // selected as COALESCE(e.has_embeddings, 0) as has_embeddings

  static core::Result<LocalEmailForFrontend> decode(const Row& row);
  // Its select list over `emails` named `alias` ("e").
  static std::string select_list(std::string_view alias);
};
nlohmann::ordered_json to_json(const LocalEmailForFrontend& email);

// What the mail provider compares with the mailbox (named record).
struct EmailSyncRow {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> cc_recipients;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string received_datetime;
  std::optional<std::string> web_link;
  std::optional<std::string> importance;
  std::optional<bool> is_read;
  std::optional<bool> has_attachments;
  std::optional<std::string> folder_id;
  std::optional<bool> include_in_rag;

  static core::Result<EmailSyncRow> decode(const Row& row);
};

// A mail folder with its local counts (named record).
struct EmailFolderLocal {
  std::string id;
  std::string display_name;
  std::optional<std::string> folder_type;
  bool sync_enabled = false;
  bool include_in_rag = false;
  std::int64_t local_count = 0;
  std::int64_t emails_with_embeddings = 0;

  static core::Result<EmailFolderLocal> decode(const Row& row);
};
nlohmann::ordered_json to_json(const EmailFolderLocal& folder);

// A mail folder's sync settings (named record).
struct EmailFolderConfig {
  std::string id;
  std::string display_name;
  std::optional<std::string> folder_type;
  bool sync_enabled = false;
  bool include_in_rag = false;
  std::int32_t total_count = 0;  // as reported by the mail service
  std::int64_t local_count = 0;

  static core::Result<EmailFolderConfig> decode(const Row& row);
};
nlohmann::ordered_json to_json(const EmailFolderConfig& folder);

// Positional: id, display_name, folder_type, sync_enabled, include_in_rag.
struct EmailFolderSyncRow {
  std::string id;
  std::string display_name;
  std::optional<std::string> folder_type;
  bool sync_enabled = false;
  bool include_in_rag = false;

  static core::Result<EmailFolderSyncRow> decode(const Row& row);
};

// Positional: a full-text hit on a mail chunk joined to its email.
struct EmailFtsHitRow {
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::string received_datetime;
  std::string chunk_text;
  std::optional<std::string> web_link;
  std::optional<std::string> folder_id;
  double score = 0.0;

  static core::Result<EmailFtsHitRow> decode(const Row& row);
};

// Positional: an email that still needs embeddings, with its folder's name.
struct PendingEmailEmbeddingRow {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> folder_id;
  std::optional<std::string> subject;
  std::optional<std::string> embedding_content;
  std::optional<std::string> body_content;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> folder_name;

  static core::Result<PendingEmailEmbeddingRow> decode(const Row& row);
};

// One row of `emails` as the mail sources write it; its column table
// drives their inserts and updates (rows/columns.h).
struct EmailRecord {
  std::string message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> to_recipients;
  std::optional<std::string> cc_recipients;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string received_datetime;
  std::optional<std::string> web_link;
  std::optional<std::string> importance;
  bool is_read = false;
  bool has_attachments = false;
  std::optional<std::string> folder_id;
  bool include_in_rag = true;
  std::optional<std::string> embedding_content;
  bool needs_embedding = true;
  bool has_embeddings = false;
  std::string sync_state = "synced";
  std::int64_t last_sync = 0;
};
const Columns<EmailRecord>& email_record_columns();

// A statement with its bound values, for a caller that reads the rows into
// its own record.
struct MailQuery {
  std::string sql;
  Params params;
};

namespace mail {

// How the pipeline's table storage reaches `emails`.
inline constexpr std::string_view kTable = "emails";
inline constexpr std::string_view kKeyColumn = "message_id";
inline constexpr std::string_view kIdColumn = "id";
// Local id, key, parent, title, content and the needs-embedding flag.
inline constexpr std::string_view kStoredColumns =
    "id, message_id, folder_id, subject, embedding_content, COALESCE(needs_embedding, 1)";

// The subjects of mails by key; "{}" takes the placeholders.
inline constexpr const char* kSubjectsByKey = "SELECT message_id, subject FROM emails WHERE message_id IN ({})";
// A mail's link by its row id (one value), or by row id or key (the id twice).
inline constexpr const char* kLinkByRowid = "SELECT web_link FROM emails WHERE rowid = ?";
inline constexpr const char* kLinkByRowidOrKey = "SELECT web_link FROM emails WHERE rowid = ? OR message_id = ?";
// The index flags of every mail, reset when the unified index is cleared.
inline constexpr const char* kResetIndexFlags = "UPDATE emails SET has_embeddings = 0, needs_embedding = 1";
// Switching mail off: the mails go, the folders are chosen for nothing.
inline constexpr std::array<std::string_view, 2> kSwitchOff = {
    "DELETE FROM emails", "UPDATE email_folders SET include_in_rag = 0, sync_enabled = 0"};

// ---- email_sync_status ----

struct SyncStatus {
  std::optional<std::int64_t> last_sync;
  std::optional<bool> is_syncing;
  std::optional<std::int64_t> history_days;
};
// The status row's integer values (a value of another kind reads as absent);
// none without the row.
core::Result<std::optional<SyncStatus>> sync_status(const Executor& db);
core::Status set_syncing(const Executor& db, bool syncing);
// Ends a full sync that started at `started` (Unix seconds).
core::Status finish_sync(const Executor& db, std::int64_t started);
core::Status set_history_days(const Executor& db, std::int32_t days);

// ---- email_folders ----

struct ListedFolder {
  std::string id;
  std::string display_name;
  std::optional<std::string> folder_type;
  std::int32_t total_count = 0;
  std::int32_t unread_count = 0;
};
// Records a listed folder with `chosen` as its sync switch; a new folder
// starts in retrieval when chosen, a known one keeps its retrieval choice.
core::Status upsert_folder(const Executor& db, const ListedFolder& folder, bool chosen);
core::Status switch_off_folder(const Executor& db, const std::string& folder_id);
core::Status set_folder_switches(const Executor& db, const std::string& folder_id, bool sync_enabled,
                                 bool include_in_rag);
core::Status set_folder_sync_time(const Executor& db, const std::string& folder_id, std::int64_t at);
// The folder's name; none without the folder or its name.
core::Result<std::optional<std::string>> folder_name(const Executor& db, const std::string& folder_id);
// By name, with the folder's counts of local mails (and the service's total).
core::Result<std::vector<EmailFolderConfig>> folder_configs(const Executor& db);
core::Result<std::vector<EmailFolderLocal>> folders_with_counts(const Executor& db);
core::Result<std::vector<EmailFolderSyncRow>> folder_switch_rows(const Executor& db);

// ---- emails ----

core::Result<std::int64_t> count_all(const Executor& db);
core::Result<std::int64_t> count_in_folder(const Executor& db, const std::string& folder_id);
// The folder's mails that have rows in the unified index.
core::Result<std::int64_t> count_indexed_in_folder(const Executor& db, const std::string& folder_id);
core::Result<std::vector<std::string>> indexed_keys_in_folder(const Executor& db, const std::string& folder_id);
core::Result<std::vector<std::string>> keys_in_folder(const Executor& db, const std::string& folder_id);
// Takes the folder's mails out of retrieval, their index flags cleared.
core::Status take_folder_out_of_retrieval(const Executor& db, const std::string& folder_id);
core::Status set_in_retrieval(const Executor& db, const std::string& message_id, bool included);
core::Status set_in_retrieval_by_id(const Executor& db, std::int64_t id, bool included);

// A stored mail as a folder's listing can tell it apart (a NULL or
// non-text text reads as "").
struct ListingRow {
  std::int64_t id = 0;
  std::string message_id;
  std::string folder_id;
  bool is_read = false;
  std::string subject;
  std::string body_preview;
  std::string received_datetime;
};
core::Result<std::vector<ListingRow>> listing_rows(const Executor& db);

// The newest mails of a folder, or of the folders chosen for sync.
core::Result<std::vector<LocalEmailForFrontend>> newest(const Executor& db, const std::optional<std::string>& folder_id,
                                                        std::int32_t limit, std::int32_t offset);

// A mail's body for the index on demand: none when NULL, "" when not text.
struct BodyRow {
  std::int64_t id = 0;
  std::string message_id;
  std::optional<std::string> body;
};
core::Result<std::optional<BodyRow>> body_by_key(const Executor& db, const std::string& message_id);
// The mails in retrieval without index rows and with a body: of a folder,
// or of every folder in retrieval.
core::Result<std::vector<BodyRow>> unindexed_in_folder(const Executor& db, const std::string& folder_id);
core::Result<std::vector<BodyRow>> unindexed_in_retrieval(const Executor& db);

// The link of the mail with row id `rowid`: none without the mail, "" when
// it has none.
core::Result<std::optional<std::string>> link_by_rowid(const Executor& db, std::int64_t rowid);

// Full-text hits on the mail chunks for an FTS5 expression, best first.
core::Result<std::vector<EmailFtsHitRow>> fts_hits(const Executor& db, const std::string& expression,
                                                   std::int32_t limit);
// The mail chunks of the unified index as (id, content_id, vector, mail
// stored, local id): all of them by local id and id, or those of `ids_json`
// (a JSON array of chunk ids).
core::Result<std::vector<Row>> chunk_rows(const Executor& db);
core::Result<std::vector<Row>> chunk_rows_of(const Executor& db, const std::string& ids_json);
// (chunk id, chunk text, subject, from_name, from_email, received_datetime,
// web_link, folder_id) of the chunks of `ids_json`.
core::Result<std::vector<Row>> chunk_details(const Executor& db, const std::string& ids_json);

// The mails still to embed, newest first, with their folder's name.
core::Result<std::vector<PendingEmailEmbeddingRow>> pending_embedding(const Executor& db, std::int64_t limit);

// The search reads, named for their result columns: numeric_id,
// message_id, subject, from_name, from_email, content_preview,
// received_datetime, has_attachments, importance, is_read, web_link,
// folder_name. Sender and text are given LIKE-escaped (with '\\').
MailQuery hits_received_between(const std::string& lower, const std::string& upper,
                                const std::optional<std::string>& sender, const std::optional<std::string>& text,
                                std::int64_t limit);
MailQuery hits_from_sender(const std::string& sender, std::int64_t limit);
MailQuery hits_with_keys(const Params& message_ids);
// message_id, subject, from_name, from_email, to_recipients, cc_recipients,
// received_datetime, web_link, body_content (or the preview).
MailQuery content_by_id(std::int64_t id);
// rowid, subject, from_name, from_email, to_recipients, cc_recipients,
// body_preview, body_content, received_datetime, web_link.
MailQuery context_by_key(const std::string& message_id);

}  // namespace mail

}  // namespace velmor::store
