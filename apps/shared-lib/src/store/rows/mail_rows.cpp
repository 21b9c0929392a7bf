/*
 * Maps mail and mail-folder rows to records and holds the SQL that reads and changes the mail
 * tables. Column tables, built once on first use, drive decoding, JSON and some select lists, so a
 * field and its column stay paired in one place. The functions in `mail` run their statement on
 * the given `Executor`, except those returning a `MailQuery`, which just pair SQL text with its
 * parameters for the caller to run. Index rows in `unified_embeddings` belong to a mail when
 * `source_type` is 'Email' and `content_id` equals its `message_id`.
 */
#include "store/rows/mail_rows.h"

#include "store/rows/columns.h"
#include "store/sqlite/executor.h"

namespace velmor::store {

namespace {

// The columns of `emails` from message_id to include_in_rag, as the rows
// read them and the mail sources write them.
template <class T>
Columns<T> mail_columns(Columns<T> table) {
  // Appends to whatever the caller's table already holds, so columns added before the call come
  // first in the select list and JSON. `T` must have a member for each name listed here.
  table.column("message_id", &T::message_id)
      .column("subject", &T::subject)
      .column("from_name", &T::from_name)
      .column("from_email", &T::from_email)
      .column("to_recipients", &T::to_recipients)
      .column("cc_recipients", &T::cc_recipients)
      .column("body_content", &T::body_content)
      .column("body_preview", &T::body_preview)
      .column("received_datetime", &T::received_datetime)
      .column("web_link", &T::web_link)
      .column("importance", &T::importance)
      .column("is_read", &T::is_read)
      .column("has_attachments", &T::has_attachments)
      .column("folder_id", &T::folder_id)
      .column("include_in_rag", &T::include_in_rag);
  return table;
}

// The columns that LocalEmailForFrontend and EmailSyncRow both read from `emails`.
template <class T>
Columns<T> email_columns() {
  // `column` returns a reference to the temporary table; `std::move` lets the by-value parameter
  // take over its entries instead of copying them. `id` is added first and so leads the table.
  return mail_columns(std::move(Columns<T>::named().column("id", &T::id)));
}

// The columns that EmailFolderLocal and EmailFolderConfig both read from `email_folders`.
template <class T>
Columns<T> folder_columns() {
  // The chain ends in a reference to a temporary. Returning by value copies the table before that
  // temporary is destroyed, so the return type must not become a reference.
  return Columns<T>::named()
      .column("id", &T::id)
      .column("display_name", &T::display_name)
      .column("folder_type", &T::folder_type)
      .column("sync_enabled", &T::sync_enabled)
      .column("include_in_rag", &T::include_in_rag);
}

const Columns<LocalEmailForFrontend>& frontend_email_table() {
  using T = LocalEmailForFrontend;
  // Plain `auto` drops the reference that `column` returns, so the static owns its own copy. With
  // `auto&` it would refer to a temporary that is gone after this statement.
  static const auto table = email_columns<T>().column("has_embeddings", &T::has_embeddings);
  return table;
}

// `local_count` and `emails_with_embeddings` are computed by subqueries in `folders_with_counts`;
// their aliases there must match the names given here.
const Columns<EmailFolderLocal>& folder_local_table() {
  using T = EmailFolderLocal;
  static const auto table = folder_columns<T>()
                                .column("local_count", &T::local_count)
                                .column("emails_with_embeddings", &T::emails_with_embeddings);
  return table;
}

// `total_count` is the number stored by `upsert_folder`, while `local_count` is counted from
// `emails` by `folder_configs`, so the two can differ.
const Columns<EmailFolderConfig>& folder_config_table() {
  using T = EmailFolderConfig;
  static const auto table =
      folder_columns<T>().column("total_count", &T::total_count).column("local_count", &T::local_count);
  return table;
}

}  // namespace

// There is no `id` column in this table, so an insert generated from it leaves the id to the
// database. A column added here also enters the statements and bound values that callers generate
// from the table.
const Columns<EmailRecord>& email_record_columns() {
  using T = EmailRecord;
  static const auto table = mail_columns(Columns<T>::named())
                                .column("embedding_content", &T::embedding_content)
                                .column("needs_embedding", &T::needs_embedding)
                                .column("has_embeddings", &T::has_embeddings)
                                .column("sync_state", &T::sync_state)
                                .column("last_sync", &T::last_sync);
  return table;
}

core::Result<LocalEmailForFrontend> LocalEmailForFrontend::decode(const Row& row) {
  return frontend_email_table().decode(row);
}
// Swaps the plain `has_embeddings` column for one that reads NULL as 0. With alias "e" the list
// starts "e.id, e.message_id" and ends "COALESCE(e.has_embeddings, 0) AS has_embeddings"; the AS
// is needed because decoding looks the column up by name. The dot is added whatever the alias is,
// so an empty alias would give invalid SQL.
std::string LocalEmailForFrontend::select_list(std::string_view alias) {
  const std::string a(alias);
  return frontend_email_table().except({"has_embeddings"}).select_list(a + ".") + ", COALESCE(" + a +
         ".has_embeddings, 0) AS has_embeddings";
}

nlohmann::ordered_json to_json(const LocalEmailForFrontend& email) { return frontend_email_table().to_json(email); }

core::Result<EmailSyncRow> EmailSyncRow::decode(const Row& row) {
  static const auto table = email_columns<EmailSyncRow>();
  return table.decode(row);
}

core::Result<EmailFolderLocal> EmailFolderLocal::decode(const Row& row) { return folder_local_table().decode(row); }
nlohmann::ordered_json to_json(const EmailFolderLocal& folder) { return folder_local_table().to_json(folder); }

core::Result<EmailFolderConfig> EmailFolderConfig::decode(const Row& row) {
  return folder_config_table().decode(row);
}
nlohmann::ordered_json to_json(const EmailFolderConfig& folder) { return folder_config_table().to_json(folder); }

namespace {

// The names do more than label fields: `folder_switch_rows` builds its select list from them. They
// must therefore be real columns of `email_folders`, and in return the select order and the decode
// order cannot drift apart.
const Columns<EmailFolderSyncRow>& folder_sync_table() {
  using T = EmailFolderSyncRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("display_name", &T::display_name)
                                .column("folder_type", &T::folder_type)
                                .column("sync_enabled", &T::sync_enabled)
                                .column("include_in_rag", &T::include_in_rag);
  return table;
}

}  // namespace

core::Result<EmailFolderSyncRow> EmailFolderSyncRow::decode(const Row& row) { return folder_sync_table().decode(row); }

// Read by position, so this order must follow the select list in `fts_hits`, where `chunk_text`
// sits between `received_datetime` and `web_link`.
core::Result<EmailFtsHitRow> EmailFtsHitRow::decode(const Row& row) {
  using T = EmailFtsHitRow;
  static const auto table = Columns<T>::positional()
                                .column("message_id", &T::message_id)
                                .column("subject", &T::subject)
                                .column("from_name", &T::from_name)
                                .column("from_email", &T::from_email)
                                .column("received_datetime", &T::received_datetime)
                                .column("chunk_text", &T::chunk_text)
                                .column("web_link", &T::web_link)
                                .column("folder_id", &T::folder_id)
                                .column("score", &T::score);
  return table.decode(row);
}

// Read by position from the select list in `pending_embedding`; change both together.
core::Result<PendingEmailEmbeddingRow> PendingEmailEmbeddingRow::decode(const Row& row) {
  using T = PendingEmailEmbeddingRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("message_id", &T::message_id)
                                .column("folder_id", &T::folder_id)
                                .column("subject", &T::subject)
                                .column("embedding_content", &T::embedding_content)
                                .column("body_content", &T::body_content)
                                .column("from_name", &T::from_name)
                                .column("from_email", &T::from_email)
                                .column("to_recipients", &T::to_recipients)
                                .column("folder_name", &T::folder_name);
  return table.decode(row);
}

}  // namespace velmor::store

// ---- the mail tables' statements ----

namespace velmor::store::mail {
namespace {

// Looks at the storage class of the value itself, not at the declared type of its column, so NULL,
// text and floating-point values all give false.
bool is_integer(const Value& v) { return v.storage_class() == StorageClass::Integer; }
// NULL and values of other storage classes become "", so a caller cannot tell them from a stored
// empty text.
std::string text_or_empty(const Value& v) { return v.storage_class() == StorageClass::Text ? v.text() : std::string(); }

// Reduces a write to success or error. The `ExecResult` is dropped, so an update that matches no
// row still counts as success in the functions that use this.
core::Status done(core::Result<ExecResult> r) {
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

// A condition for mails that have a body but no index rows. It expects the alias `e` for `emails`,
// starts without AND and holds no placeholder, so appending it does not shift the caller's
// parameters.
constexpr std::string_view kWithoutIndexRows =
    "NOT EXISTS (SELECT 1 FROM unified_embeddings u WHERE u.source_type = 'Email' AND u.content_id = e.message_id) "
    "AND e.body_content IS NOT NULL AND e.body_content != ''";

// The query must select the id, the message id and the body in that order, with an integer and a
// text in the first two. A NULL body leaves `body` untouched, while a body that is neither NULL
// nor text is set to "".
core::Result<std::vector<BodyRow>> body_rows(const Executor& db, const std::string& sql, const Params& params) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<Row> rows, db.fetch_rows(sql, params));
  std::vector<BodyRow> out;
  for (const Row& r : rows) {
    BodyRow b;
    b.id = r.value(0).integer();
    b.message_id = r.value(1).text();
    if (!r.value(2).is_null()) b.body = text_or_empty(r.value(2));
    out.push_back(std::move(b));
  }
  return out;
}

// The LEFT JOIN keeps chunks whose mail no longer exists; the fourth column is then 0, otherwise
// 1. The text ends inside the WHERE clause, so callers can append either AND or ORDER BY.
constexpr std::string_view kChunks =
    "SELECT u.id, u.content_id, u.vector, e.id IS NOT NULL, u.local_id FROM unified_embeddings u LEFT JOIN emails e ON "
    "e.message_id = u.content_id WHERE u.source_type = 'Email'";

// Shared start of the hit queries, up to the point where WHERE follows. The LEFT JOIN keeps mails
// without a matching folder row, with a NULL `folder_name`. The first 200 characters of the body
// stand in for a NULL preview, but an empty preview stays empty.
constexpr std::string_view kHitColumns =
    "SELECT e.id AS numeric_id, e.message_id, e.subject, e.from_name, e.from_email, "
    "COALESCE(e.body_preview, SUBSTR(e.body_content, 1, 200)) AS content_preview, e.received_datetime, "
    "e.has_attachments, e.importance, e.is_read, e.web_link, ef.display_name AS folder_name "
    "FROM emails e LEFT JOIN email_folders ef ON e.folder_id = ef.id ";

// "%" and "_" in the sender are literal, not patterns.
constexpr std::string_view kSenderClause =
    "(e.from_name LIKE '%' || ? || '%' ESCAPE '\\' OR e.from_email LIKE '%' || ? || '%' ESCAPE '\\')";

}  // namespace

// The status lives in the single row with id 1. If that row is missing the result is an empty
// optional, not an error. Values that are not integers, NULL included, leave the defaults of
// `SyncStatus` in place.
core::Result<std::optional<SyncStatus>> sync_status(const Executor& db) {
  VELMOR_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      db.fetch_rows("SELECT is_syncing, last_sync, history_days FROM email_sync_status WHERE id = 1", {}, 1));
  if (rows.empty()) return std::optional<SyncStatus>();
  const Row& r = rows.front();
  SyncStatus s;
  if (is_integer(r.value(0))) s.is_syncing = r.value(0).integer() != 0;
  if (is_integer(r.value(1))) s.last_sync = r.value(1).integer();
  if (is_integer(r.value(2))) s.history_days = r.value(2).integer();
  return std::optional<SyncStatus>(s);
}

core::Status set_syncing(const Executor& db, bool syncing) {
  return done(db.execute(syncing ? "UPDATE email_sync_status SET is_syncing = 1 WHERE id = 1"
                                 : "UPDATE email_sync_status SET is_syncing = 0 WHERE id = 1"));
}

// Clears the flag and stores the time in one statement, so no reader sees a finished run with the
// previous time. The time is the caller's `started` value; no clock is read here. A run that ends
// without this call can clear the flag through `set_syncing`, which leaves `last_sync` as it was.
core::Status finish_sync(const Executor& db, std::int64_t started) {
  return done(db.execute("UPDATE email_sync_status SET is_syncing = 0, last_sync = ? WHERE id = 1", {started}));
}

core::Status set_history_days(const Executor& db, std::int32_t days) {
  return done(db.execute("UPDATE email_sync_status SET history_days = ? WHERE id = 1", {days}));
}

// For a new folder `chosen` sets both switches. For a known one `include_in_rag` is missing from
// the update list, so its stored value survives: with `include_in_rag` at 0 and `chosen` true,
// `sync_enabled` becomes 1 and `include_in_rag` stays 0. The folder's `last_sync` is not touched
// either.
core::Status upsert_folder(const Executor& db, const ListedFolder& folder, bool chosen) {
  return done(db.execute(
      "INSERT INTO email_folders (id, display_name, folder_type, total_count, unread_count, sync_enabled, "
      "include_in_rag) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET display_name = "
      "excluded.display_name, folder_type = excluded.folder_type, total_count = excluded.total_count, "
      "unread_count = excluded.unread_count, sync_enabled = excluded.sync_enabled",
      {folder.id, folder.display_name, folder.folder_type, folder.total_count, folder.unread_count, chosen, chosen}));
}

// Changes the one switch; the folder row, its `include_in_rag` value and its stored mails remain.
// `newest` without a folder then leaves these mails out.
core::Status switch_off_folder(const Executor& db, const std::string& folder_id) {
  return done(db.execute("UPDATE email_folders SET sync_enabled = 0 WHERE id = ?", {folder_id}));
}

core::Status set_folder_switches(const Executor& db, const std::string& folder_id, bool sync_enabled,
                                 bool include_in_rag) {
  return done(db.execute("UPDATE email_folders SET sync_enabled = ?, include_in_rag = ? WHERE id = ?",
                         {sync_enabled, include_in_rag, folder_id}));
}

// This is the time of one folder, separate from the overall `last_sync` that `finish_sync` writes
// to `email_sync_status`.
core::Status set_folder_sync_time(const Executor& db, const std::string& folder_id, std::int64_t at) {
  return done(db.execute("UPDATE email_folders SET last_sync = ? WHERE id = ?", {at, folder_id}));
}

// The fetched value has two levels: the outer optional says whether the folder exists, the inner
// one whether its name is NULL. Both cases come back as an empty optional, so the caller cannot
// tell them apart.
core::Result<std::optional<std::string>> folder_name(const Executor& db, const std::string& folder_id) {
  VELMOR_ASSIGN_OR_RETURN(
      auto name,
      db.fetch_optional<std::optional<std::string>>("SELECT display_name FROM email_folders WHERE id = ?", {folder_id}));
  if (!name) return std::optional<std::string>();
  return *name;
}

// The aliases are required because the rows are decoded by name. NULL switches and totals are read
// as 0, and a folder without mails gets a `local_count` of 0 from the subquery instead of dropping
// out.
core::Result<std::vector<EmailFolderConfig>> folder_configs(const Executor& db) {
  return db.fetch_all<EmailFolderConfig>(
      "SELECT f.id, f.display_name, f.folder_type, COALESCE(f.sync_enabled, 0) AS sync_enabled, "
      "COALESCE(f.include_in_rag, 0) AS include_in_rag, COALESCE(f.total_count, 0) AS total_count, "
      "(SELECT COUNT(*) FROM emails e WHERE e.folder_id = f.id) AS local_count FROM email_folders f "
      "ORDER BY f.display_name");
}

// A mail can have several index rows, one per chunk, hence COUNT(DISTINCT ...): a mail with three
// chunks adds 1 to `emails_with_embeddings`, not 3.
core::Result<std::vector<EmailFolderLocal>> folders_with_counts(const Executor& db) {
  return db.fetch_all<EmailFolderLocal>(
      "SELECT f.id, f.display_name, f.folder_type, COALESCE(f.sync_enabled, 0) AS sync_enabled, "
      "COALESCE(f.include_in_rag, 0) AS include_in_rag, (SELECT COUNT(*) FROM emails e WHERE "
      "e.folder_id = f.id) AS local_count, (SELECT COUNT(DISTINCT u.content_id) FROM unified_embeddings u JOIN "
      "emails e ON u.content_id = e.message_id WHERE u.source_type = 'Email' AND e.folder_id = f.id) AS "
      "emails_with_embeddings FROM email_folders f ORDER BY f.display_name");
}

// The switches are selected as stored, without the COALESCE that `folder_configs` applies. The
// text is built once, from the same table that decodes the rows.
core::Result<std::vector<EmailFolderSyncRow>> folder_switch_rows(const Executor& db) {
  static const std::string sql =
      "SELECT " + folder_sync_table().select_list() + " FROM email_folders ORDER BY display_name";
  return db.fetch_all<EmailFolderSyncRow>(sql);
}

core::Result<std::int64_t> count_all(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM emails");
}

core::Result<std::int64_t> count_in_folder(const Executor& db, const std::string& folder_id) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {folder_id});
}

// Counts mails, not chunks: two mails with three chunks and one chunk give 2. It relies on the
// index rows and not on the `has_embeddings` flag, so the two can disagree. The join leaves out
// index rows whose mail is gone.
core::Result<std::int64_t> count_indexed_in_folder(const Executor& db, const std::string& folder_id) {
  return db.fetch_scalar<std::int64_t>(
      "SELECT COUNT(DISTINCT u.content_id) FROM unified_embeddings u JOIN emails e ON u.content_id = e.message_id "
      "WHERE u.source_type = 'Email' AND e.folder_id = ?",
      {folder_id});
}

// EXISTS tests for index rows without joining them, so a mail with many chunks is listed once.
core::Result<std::vector<std::string>> indexed_keys_in_folder(const Executor& db, const std::string& folder_id) {
  return db.fetch_all<std::string>(
      "SELECT e.message_id FROM emails e WHERE e.folder_id = ? AND EXISTS (SELECT 1 FROM unified_embeddings u WHERE "
      "u.source_type = 'Email' AND u.content_id = e.message_id)",
      {folder_id});
}

core::Result<std::vector<std::string>> keys_in_folder(const Executor& db, const std::string& folder_id) {
  return db.fetch_all<std::string>("SELECT message_id FROM emails WHERE folder_id = ?", {folder_id});
}

// Clears the flags on the mails but deletes no index rows, so `count_indexed_in_folder` and
// `indexed_keys_in_folder` still report these mails until those rows are removed. With
// `include_in_rag` at 0, `unindexed_in_folder` and `pending_embedding` pass over them.
core::Status take_folder_out_of_retrieval(const Executor& db, const std::string& folder_id) {
  return done(
      db.execute("UPDATE emails SET has_embeddings = 0, include_in_rag = 0 WHERE folder_id = ?", {folder_id}));
}

// Changes the mail's own switch and leaves `has_embeddings` and the index rows alone. An unknown
// key changes nothing and still returns ok.
core::Status set_in_retrieval(const Executor& db, const std::string& message_id, bool included) {
  return done(db.execute("UPDATE emails SET include_in_rag = ? WHERE message_id = ?", {included ? 1 : 0, message_id}));
}

core::Status set_in_retrieval_by_id(const Executor& db, std::int64_t id, bool included) {
  return done(db.execute("UPDATE emails SET include_in_rag = ? WHERE id = ?", {included ? 1 : 0, id}));
}

// Reads the whole `emails` table in no set order, without the full bodies. Apart from `id`, which
// must be an integer, unexpected values are tolerated: texts fall back to "" and `is_read` to
// false.
core::Result<std::vector<ListingRow>> listing_rows(const Executor& db) {
  VELMOR_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      db.fetch_rows("SELECT id, message_id, folder_id, is_read, subject, body_preview, received_datetime FROM emails",
                    {}));
  std::vector<ListingRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    ListingRow m;
    m.id = r.value(0).integer();
    m.message_id = text_or_empty(r.value(1));
    m.folder_id = text_or_empty(r.value(2));
    m.is_read = is_integer(r.value(3)) && r.value(3).integer() != 0;
    m.subject = text_or_empty(r.value(4));
    m.body_preview = text_or_empty(r.value(5));
    m.received_datetime = text_or_empty(r.value(6));
    out.push_back(std::move(m));
  }
  return out;
}

// A given folder is listed whether or not its sync is on; without one, mails come from all folders
// with sync on. Paging is by row count: limit 20 with offset 40 gives the 41st to 60th newest. The
// order compares `received_datetime` as stored.
core::Result<std::vector<LocalEmailForFrontend>> newest(const Executor& db, const std::optional<std::string>& folder_id,
                                                        std::int32_t limit, std::int32_t offset) {
  static const std::string columns = LocalEmailForFrontend::select_list("e");
  const std::string sql = "SELECT " + columns + " FROM emails e WHERE " +
                          (folder_id ? "e.folder_id = ?"
                                     : "e.folder_id IN (SELECT id FROM email_folders WHERE sync_enabled = 1)") +
                          " ORDER BY e.received_datetime DESC LIMIT ? OFFSET ?";
  Params params;
  // The folder placeholder exists in just one form of the SQL. Binding must follow the same
  // condition, or the limit would land on the wrong placeholder.
  if (folder_id) params.emplace_back(*folder_id);
  params.emplace_back(limit);
  params.emplace_back(offset);
  return db.fetch_all<LocalEmailForFrontend>(sql, params);
}

// An unknown key gives an empty optional, while a failed query gives an error.
core::Result<std::optional<BodyRow>> body_by_key(const Executor& db, const std::string& message_id) {
  VELMOR_ASSIGN_OR_RETURN(
      std::vector<BodyRow> rows,
      body_rows(db, "SELECT id, message_id, body_content FROM emails WHERE message_id = ? LIMIT 1", {message_id}));
  if (rows.empty()) return std::optional<BodyRow>();
  return std::optional<BodyRow>(std::move(rows.front()));
}

// Checks the switch on the mail but not the one on its folder, unlike `unindexed_in_retrieval`.
core::Result<std::vector<BodyRow>> unindexed_in_folder(const Executor& db, const std::string& folder_id) {
  return body_rows(db,
                   "SELECT e.id, e.message_id, e.body_content FROM emails e WHERE e.folder_id = ? AND "
                   "e.include_in_rag = 1 AND " + std::string(kWithoutIndexRows),
                   {folder_id});
}

// Both the folder and the mail must have `include_in_rag` equal to 1, so NULL in either excludes
// the mail. The inner join also drops mails whose folder has no row.
core::Result<std::vector<BodyRow>> unindexed_in_retrieval(const Executor& db) {
  return body_rows(db,
                   "SELECT e.id, e.message_id, e.body_content FROM emails e JOIN email_folders f ON e.folder_id = f.id "
                   "WHERE f.include_in_rag = 1 AND e.include_in_rag = 1 AND " + std::string(kWithoutIndexRows),
                   {});
}

// No matching row gives an empty optional; a row whose link is NULL gives an optional holding "".
core::Result<std::optional<std::string>> link_by_rowid(const Executor& db, std::int64_t rowid) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<Row> rows, db.fetch_rows(kLinkByRowid, {rowid}, 1));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(text_or_empty(rows.front().value(0)));
}

// `bm25` returns lower numbers for better matches, so the ascending order puts the best first.
// DISTINCT covers `chunk_text` and the score too, so a mail can appear once for each matching
// chunk and the limit counts chunks, not mails. MATCH parses `expression` as full-text query
// syntax, so the caller must quote words meant literally.
core::Result<std::vector<EmailFtsHitRow>> fts_hits(const Executor& db, const std::string& expression,
                                                   std::int32_t limit) {
  return db.fetch_all<EmailFtsHitRow>(
      "SELECT DISTINCT e.message_id, e.subject, e.from_name, e.from_email, e.received_datetime, fts.chunk_text, "
      "e.web_link, e.folder_id, bm25(unified_chunks_fts) as score FROM unified_chunks_fts fts JOIN emails e ON "
      "fts.content_id = e.message_id WHERE fts.source_type = 'Email' AND unified_chunks_fts MATCH ? ORDER BY score "
      "LIMIT ?",
      {expression, limit});
}

// The `id` breaks ties between equal `local_id` values, which keeps the order stable from one call
// to the next.
core::Result<std::vector<Row>> chunk_rows(const Executor& db) {
  return db.fetch_rows(std::string(kChunks) + " ORDER BY u.local_id, u.id", {});
}

// The ids travel as one JSON array such as "[3,7]", which `json_each` unfolds into rows, so a
// single placeholder serves a list of any length. "[]" matches nothing. The rows come in no set
// order.
core::Result<std::vector<Row>> chunk_rows_of(const Executor& db, const std::string& ids_json) {
  return db.fetch_rows(std::string(kChunks) + " AND u.id IN (SELECT value FROM json_each(?))", {ids_json});
}

// The inner join drops ids whose mail is gone, so fewer rows than ids may come back. No order is
// set either; match results to the request by the first column.
core::Result<std::vector<Row>> chunk_details(const Executor& db, const std::string& ids_json) {
  return db.fetch_rows(
      "SELECT u.id, u.chunk_text, e.subject, e.from_name, e.from_email, e.received_datetime, e.web_link, e.folder_id "
      "FROM unified_embeddings u JOIN emails e ON e.message_id = u.content_id WHERE u.id IN (SELECT value FROM "
      "json_each(?))",
      {ids_json});
}

// Picks mails still to be embedded, highest id first. A mail qualifies when it is marked, or when
// it has a subject but no `embedding_content`: with `needs_embedding` 0, no content and a subject,
// it is still taken. NULL switches count as 1 and a NULL `sync_state` as 'synced', so a mail
// without a folder row passes too; `unindexed_in_retrieval` would drop it.
core::Result<std::vector<PendingEmailEmbeddingRow>> pending_embedding(const Executor& db, std::int64_t limit) {
  return db.fetch_all<PendingEmailEmbeddingRow>(
      "SELECT e.id, e.message_id, e.folder_id, e.subject, e.embedding_content, e.body_content, e.from_name, "
      "e.from_email, e.to_recipients, f.display_name AS folder_name FROM emails e "
      "LEFT JOIN email_folders f ON e.folder_id = f.id "
      "WHERE COALESCE(e.has_embeddings, 0) = 0 "
      "AND (e.needs_embedding = 1 OR (e.embedding_content IS NULL AND e.subject IS NOT NULL)) "
      "AND COALESCE(e.deleted_locally, 0) = 0 AND COALESCE(e.sync_state, 'synced') = 'synced' "
      "AND COALESCE(e.include_in_rag, 1) = 1 AND COALESCE(f.include_in_rag, 1) = 1 "
      "ORDER BY e.id DESC LIMIT ?",
      {limit});
}

// The range includes `lower` and excludes `upper`, so adjoining ranges never return the same mail
// twice. The bounds are compared as text and must have the format of the stored
// `received_datetime`.
MailQuery hits_received_between(const std::string& lower, const std::string& upper,
                                const std::optional<std::string>& sender, const std::optional<std::string>& text,
                                std::int64_t limit) {
  MailQuery q{std::string(kHitColumns) + "WHERE e.received_datetime >= ? AND e.received_datetime < ?", {lower, upper}};
  // SQL and parameters grow side by side, because placeholders bind by position. The sender clause
  // holds two placeholders, for name and address, so the value is added twice. LIKE wildcards are
  // matched literally where the given text puts a backslash before them.
  if (sender) {
    q.sql += " AND " + std::string(kSenderClause);
    q.params.emplace_back(*sender);
    q.params.emplace_back(*sender);
  }
  if (text) {
    // Searches the subject and the preview, not the full body. The parentheses keep the OR from
    // escaping the date range and sender conditions.
    q.sql += " AND (e.subject LIKE '%' || ? || '%' ESCAPE '\\' OR e.body_preview LIKE '%' || ? || '%' ESCAPE '\\')";
    q.params.emplace_back(*text);
    q.params.emplace_back(*text);
  }
  q.sql += " ORDER BY e.received_datetime DESC LIMIT ?";
  q.params.emplace_back(limit);
  return q;
}

MailQuery hits_from_sender(const std::string& sender, std::int64_t limit) {
  return {std::string(kHitColumns) + "WHERE " + std::string(kSenderClause) + " ORDER BY e.received_datetime DESC LIMIT ?",
          {sender, sender, limit}};
}

// Builds one placeholder per key, so three keys give "?,?,?". No keys give "IN ()", which SQLite
// accepts and which matches nothing. The result has no set order, so a caller that ranked the keys
// has to restore its own order.
MailQuery hits_with_keys(const Params& message_ids) {
  std::string placeholders;
  for (std::size_t i = 0; i < message_ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  return {std::string(kHitColumns) + "WHERE e.message_id IN (" + placeholders + ")", message_ids};
}

// The preview stands in when the body is NULL; an empty body is returned as it is. The alias keeps
// the name `body_content` in both cases.
MailQuery content_by_id(std::int64_t id) {
  return {"SELECT e.message_id, e.subject, e.from_name, e.from_email, e.to_recipients, e.cc_recipients, "
          "e.received_datetime, e.web_link, COALESCE(e.body_content, e.body_preview) AS body_content "
          "FROM emails e WHERE e.id = ?",
          {id}};
}

// Returns preview and body as separate columns, unlike `content_by_id`, so the choice between them
// is left to whoever reads the row.
MailQuery context_by_key(const std::string& message_id) {
  return {"SELECT rowid, subject, from_name, from_email, to_recipients, cc_recipients, "
          "body_preview, body_content, received_datetime, web_link FROM emails WHERE message_id = ?",
          {message_id}};
}

}  // namespace velmor::store::mail
