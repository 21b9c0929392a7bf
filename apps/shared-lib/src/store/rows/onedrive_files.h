#pragma once
// The `onedrive_files` table: its one row type, its column table and every
// statement that reads or writes it. Other code calls these functions and
// never spells the table's columns itself.
//
// A narrower read decodes into the same row type through a view of the
// column table (Columns::only); the fields it does not read keep their
// defaults, and each function says which ones it fills.

#include "core/result.h"
#include "store/sqlite/executor.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {

template <class T>
class Columns;

// One stored OneDrive file.
struct OneDriveFile {
  std::int64_t rowid = 0;
  std::string remote_id;
  std::string name;
  std::optional<std::string> remote_path;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> mime_type;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> web_url;
  std::string modified_at;  // RFC 3339
  std::optional<std::string> text_excerpt;
  std::optional<std::string> excerpt_method;
  std::int64_t has_embeddings = 0;  // an integer as stored, not a boolean

  // Every column, by position in the order of onedrive_file_columns().
  static core::Result<OneDriveFile> decode(const Row& row);
};

// Every column in table order, rowid first (positional): decodes rows of
// its select_list().
const Columns<OneDriveFile>& onedrive_file_columns();
// The columns a write sets: all but rowid.
const Columns<OneDriveFile>& onedrive_file_write_columns();

namespace onedrive_files {

inline constexpr char kTable[] = "onedrive_files";

// Made by the schema, so the OneDrive commands answer before the first sync;
// the pipeline's item-table step makes it too.
inline constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS onedrive_files (remote_id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "remote_path TEXT, size_bytes INTEGER, mime_type TEXT, parent_folder_id TEXT, web_url TEXT, "
    "modified_at TEXT NOT NULL, text_excerpt TEXT, excerpt_method TEXT, has_embeddings INTEGER DEFAULT 0, "
    "created_at TEXT DEFAULT (datetime('now')), updated_at TEXT DEFAULT (datetime('now')))";
inline constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_onedrive_files_parent ON onedrive_files(parent_folder_id)";

// The store's maintenance steps over every table.
inline constexpr const char* kCountAll = "SELECT COUNT(*) FROM onedrive_files";
inline constexpr const char* kClearEmbeddingMarks = "UPDATE onedrive_files SET has_embeddings = 0";
inline constexpr const char* kDeleteAll = "DELETE FROM onedrive_files";

// What the pipeline's table storage reads and sets (pipeline/table_storage.h).
inline constexpr std::string_view kKeyColumn = "remote_id";
inline constexpr std::string_view kIdColumn = "rowid";
inline constexpr std::string_view kStoredItemColumns = "rowid, remote_id, NULL, name, text_excerpt";
inline constexpr std::string_view kEmbeddingErrorSet = "has_embeddings = 0";
inline constexpr std::string_view kModifiedColumn = "modified_at";
inline constexpr std::string_view kUpdatedSet = "updated_at = datetime('now')";

// Every row, every column, newest first by `modified_at`.
core::Result<std::vector<OneDriveFile>> list_newest_first(const Executor& db);

// Every row with all but `has_embeddings`, by rowid: what a sync compares
// with the drive.
core::Result<std::vector<OneDriveFile>> sync_rows(const Executor& db);

// The remote ids of the files directly in folder `folder_id` or whose path
// starts with `path_prefix` (which ends in "/").
core::Result<std::vector<std::string>> ids_in_folder(const Executor& db, std::string_view folder_id,
                                                     std::string_view path_prefix);

// Removes one file's row; answers whether a statement ran, not whether a row was there.
core::Status delete_file(const Executor& db, std::string_view remote_id);

// The link of the file at `remote_path`, else none; a row without a link is none.
core::Result<std::optional<std::string>> web_url_at_path(const Executor& db, std::string_view remote_path);
// The link of the first file named `name` that has one.
core::Result<std::optional<std::string>> web_url_named(const Executor& db, std::string_view name);
// The link of the file whose rowid or remote id is `id`; none without a row or a link.
core::Result<std::optional<std::string>> web_url_of(const Executor& db, std::string_view id);

// The file with remote id `id`: rowid and web_url.
core::Result<std::optional<OneDriveFile>> cited(const Executor& db, std::string_view remote_id);

// The file at `remote_path`: rowid, remote_id, name, remote_path,
// text_excerpt and web_url.
core::Result<std::optional<OneDriveFile>> at_path(const Executor& db, std::string_view remote_path);
// The first file named `name`: the same fields.
core::Result<std::optional<OneDriveFile>> first_named(const Executor& db, std::string_view name);

// The files of these rowids: rowid, name, remote_path, size_bytes and
// modified_at. No ids: no rows, and no statement.
core::Result<std::vector<OneDriveFile>> by_rowids(const Executor& db, const std::vector<std::int64_t>& rowids);

// The files whose lower-cased name is LIKE any of `patterns` (with "\" as
// the escape): rowid, name, remote_path, size_bytes, text_excerpt and
// modified_at. No patterns: no rows.
core::Result<std::vector<OneDriveFile>> names_like_any(const Executor& db, const std::vector<std::string>& patterns);

// Up to `limit` files not yet embedded that have an excerpt or a picture's
// name, newest rowid first: rowid, remote_id, name, remote_path and
// text_excerpt.
core::Result<std::vector<OneDriveFile>> pending_embeddings(const Executor& db, std::size_t limit);

}  // namespace onedrive_files
}  // namespace velmor::store
