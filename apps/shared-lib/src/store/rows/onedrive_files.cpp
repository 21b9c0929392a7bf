/*
 * Runs the SQL over the OneDrive file table and turns its rows into records. One column table
 * pairs column names with record members, and the narrower views are cut from it. The same view
 * writes a statement's select list and decodes its rows, so the two agree on column order. Record
 * reads go through fetch or fetch_first and link lookups through first_link, while the folder
 * listing and the delete call the executor directly.
 */
#include "store/rows/onedrive_files.h"

#include "core/image_extensions.h"
#include "store/rows/columns.h"

namespace velmor::store {

const Columns<OneDriveFile>& onedrive_file_columns() {
  using T = OneDriveFile;
  // Decoding goes by position, so the order here is also the order of the select list. The static
  // is built on the first call and shared by later ones, which makes the returned reference good
  // for the rest of the program.
  static const auto table = Columns<T>::positional()
                                .column("rowid", &T::rowid)
                                .column("remote_id", &T::remote_id)
                                .column("name", &T::name)
                                .column("remote_path", &T::remote_path)
                                .column("size_bytes", &T::size_bytes)
                                .column("mime_type", &T::mime_type)
                                .column("parent_folder_id", &T::parent_folder_id)
                                .column("web_url", &T::web_url)
                                .column("modified_at", &T::modified_at)
                                .column("text_excerpt", &T::text_excerpt)
                                .column("excerpt_method", &T::excerpt_method)
                                .column("has_embeddings", &T::has_embeddings);
  return table;
}

const Columns<OneDriveFile>& onedrive_file_write_columns() {
  // SQLite assigns rowid itself: the table declares no such column, its primary key being
  // remote_id.
  static const auto table = onedrive_file_columns().except({"rowid"});
  return table;
}

// The row must carry the full column list in table order; a row read through a narrower view has
// to be decoded by that view instead.
core::Result<OneDriveFile> OneDriveFile::decode(const Row& row) { return onedrive_file_columns().decode(row); }

namespace onedrive_files {
namespace {

using View = Columns<OneDriveFile>;

// Records read through this view keep has_embeddings at its default 0, which says nothing about
// the stored flag.
const View& sync_view() {
  static const View view = onedrive_file_columns().except({"has_embeddings"});
  return view;
}
const View& cited_view() {
  static const View view = onedrive_file_columns().only({"rowid", "web_url"});
  return view;
}
const View& place_view() {
  static const View view =
      onedrive_file_columns().only({"rowid", "remote_id", "name", "remote_path", "text_excerpt", "web_url"});
  return view;
}
const View& listing_view() {
  static const View view = onedrive_file_columns().only({"rowid", "name", "remote_path", "size_bytes", "modified_at"});
  return view;
}
const View& named_view() {
  static const View view =
      onedrive_file_columns().only({"rowid", "name", "remote_path", "size_bytes", "text_excerpt", "modified_at"});
  return view;
}
const View& pending_view() {
  static const View view = onedrive_file_columns().only({"rowid", "remote_id", "name", "remote_path", "text_excerpt"});
  return view;
}

// "SELECT {view} FROM onedrive_files {rest}".
std::string select(const View& view, std::string_view rest) {
  // `rest` goes into the statement as it stands, so callers put fixed text and ? marks there and
  // bind the values through params.
  return "SELECT " + view.select_list() + " FROM " + std::string(kTable) + (rest.empty() ? "" : " ") + std::string(rest);
}

// The first row that fails to decode ends the read with its error, and the rows decoded before it
// are dropped. Callers that want every row leave `limit` at 0.
core::Result<std::vector<OneDriveFile>> fetch(const Executor& db, const View& view, std::string_view rest,
                                              const Params& params = {}, std::size_t limit = 0) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<Row> rows, db.fetch_rows(select(view, rest), params, limit));
  std::vector<OneDriveFile> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    VELMOR_ASSIGN_OR_RETURN(OneDriveFile file, view.decode(row));
    out.push_back(std::move(file));
  }
  return out;
}

core::Result<std::optional<OneDriveFile>> fetch_first(const Executor& db, const View& view, std::string_view rest,
                                                      const Params& params) {
  // The cap of 1 lets callers leave LIMIT out of their SQL. Finding no row is a success with an
  // empty optional, not an error.
  VELMOR_ASSIGN_OR_RETURN(std::vector<OneDriveFile> rows, fetch(db, view, rest, params, 1));
  if (rows.empty()) return std::optional<OneDriveFile>();
  return std::optional<OneDriveFile>(std::move(rows.front()));
}

core::Result<std::optional<std::string>> first_link(const Executor& db, std::string_view sql, const Params& params) {
  // The result is nested: the outer optional is empty when no row matched, the inner one when the
  // row's web_url is NULL. Both come back as none, which web_url_of relies on because its SQL does
  // not filter NULL links.
  VELMOR_ASSIGN_OR_RETURN(auto link, db.fetch_optional<std::optional<std::string>>(sql, params));
  if (!link) return std::optional<std::string>();
  return std::move(*link);
}

// For n = 3 this gives "?,?,?".
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

core::Result<std::vector<OneDriveFile>> list_newest_first(const Executor& db) {
  // modified_at is compared as text, so the order follows time as long as the stamps share one
  // format and offset.
  return fetch(db, onedrive_file_columns(), "ORDER BY modified_at DESC");
}

core::Result<std::vector<OneDriveFile>> sync_rows(const Executor& db) {
  return fetch(db, sync_view(), "ORDER BY rowid");
}

core::Result<std::vector<std::string>> ids_in_folder(const Executor& db, std::string_view folder_id,
                                                     std::string_view path_prefix) {
  // A NULL remote_path makes the substr test NULL, so such a row is found by its parent_folder_id
  // alone. An empty prefix would match every row that has a path.
  return db.fetch_all<std::string>(
      "SELECT remote_id FROM onedrive_files WHERE parent_folder_id = ? OR substr(remote_path, 1, ?) = ?",
      {folder_id, static_cast<std::int64_t>(path_prefix.size()), path_prefix});
}

core::Status delete_file(const Executor& db, std::string_view remote_id) {
  VELMOR_TRY(db.execute("DELETE FROM onedrive_files WHERE remote_id = ?", {remote_id}));
  return core::ok();
}

core::Result<std::optional<std::string>> web_url_at_path(const Executor& db, std::string_view remote_path) {
  // Paths are not unique in the schema; the NULL filter keeps a row without a link from hiding
  // another at the same path that has one.
  return first_link(db, "SELECT web_url FROM onedrive_files WHERE remote_path = ? AND web_url IS NOT NULL",
                    {remote_path});
}

core::Result<std::optional<std::string>> web_url_named(const Executor& db, std::string_view name) {
  return first_link(db, "SELECT web_url FROM onedrive_files WHERE name = ? AND web_url IS NOT NULL LIMIT 1", {name});
}

core::Result<std::optional<std::string>> web_url_of(const Executor& db, std::string_view id) {
  // The same id is bound twice. SQLite converts numeric text when comparing it with rowid, so "42"
  // finds rowid 42, while an id that is not a number can match by remote_id alone.
  return first_link(db, "SELECT web_url FROM onedrive_files WHERE rowid = ? OR remote_id = ?", {id, id});
}

core::Result<std::optional<OneDriveFile>> cited(const Executor& db, std::string_view remote_id) {
  return fetch_first(db, cited_view(), "WHERE remote_id = ?", {remote_id});
}

core::Result<std::optional<OneDriveFile>> at_path(const Executor& db, std::string_view remote_path) {
  return fetch_first(db, place_view(), "WHERE remote_path = ?", {remote_path});
}

core::Result<std::optional<OneDriveFile>> first_named(const Executor& db, std::string_view name) {
  // Names can repeat across folders, and with no ORDER BY SQLite decides which match comes first.
  return fetch_first(db, place_view(), "WHERE name = ? LIMIT 1", {name});
}

// Rows come back in SQLite's order, not that of `rowids`; an unknown id is left out and a repeated
// one yields a single row.
core::Result<std::vector<OneDriveFile>> by_rowids(const Executor& db, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return std::vector<OneDriveFile>{};
  return fetch(db, listing_view(), "WHERE rowid IN (" + placeholders(rowids.size()) + ")",
               Params(rowids.begin(), rowids.end()));
}

core::Result<std::vector<OneDriveFile>> names_like_any(const Executor& db, const std::vector<std::string>& patterns) {
  // Without this return the statement would end in a bare WHERE, which is a syntax error.
  if (patterns.empty()) return std::vector<OneDriveFile>{};
  std::string conditions;
  // Two patterns give two LIKE tests joined by OR, each with its own bound value. A file that fits
  // both is still returned once.
  for (std::size_t i = 0; i < patterns.size(); ++i)
    conditions += std::string(i == 0 ? "" : " OR ") + "LOWER(name) LIKE ? ESCAPE '\\'";
  return fetch(db, named_view(), "WHERE " + conditions, Params(patterns.begin(), patterns.end()));
}

// A NULL has_embeddings counts as not embedded. The parentheses around the OR matter because AND
// binds tighter: without them, pictures already embedded would be returned again.
core::Result<std::vector<OneDriveFile>> pending_embeddings(const Executor& db, std::size_t limit) {
  // Pictures are embedded by their name even without text (not svg or ico).
  static const std::string where =
      "WHERE COALESCE(has_embeddings, 0) = 0 AND ((text_excerpt IS NOT NULL AND text_excerpt != '') OR " +
      core::sql_name_ends_with_any("name", core::kPhotoExtensions) + ") ORDER BY rowid DESC LIMIT ?";
  // The limit is bound to the SQL's own LIMIT, so 0 gives no rows here, unlike the `limit`
  // argument of fetch.
  return fetch(db, pending_view(), where, {static_cast<std::int64_t>(limit)});
}

}  // namespace onedrive_files
}  // namespace velmor::store
