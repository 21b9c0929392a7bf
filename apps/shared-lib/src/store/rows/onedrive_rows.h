#pragma once
// Rows read from `onedrive_files`. The files to embed and the file at a
// remote path are RowidContentRow (rowid, remote_id, name, ..., ...); see
// shared_rows.h.

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/rows/shared_rows.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::store {

template <class T>
class Columns;

// Positional: a stored file for the user interface, newest first.
struct OneDriveListRow {
  std::int64_t rowid = 0;
  std::string remote_id;
  std::string name;
  std::optional<std::string> remote_path;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> mime_type;
  std::optional<std::string> web_url;
  std::optional<std::string> parent_folder_id;
  std::string modified_at;
  std::optional<std::string> text_excerpt;
  std::optional<std::string> excerpt_method;
  std::int64_t has_embeddings = 0;  // an integer as stored, not a boolean

  static core::Result<OneDriveListRow> decode(const Row& row);
};

// What the OneDrive provider compares with the drive (named record).
struct OneDriveFileSyncRow {
  std::int64_t rowid = 0;
  std::string remote_id;
  std::string name;
  std::optional<std::string> remote_path;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> mime_type;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> web_url;
  std::string modified_at;
  std::optional<std::string> text_excerpt;
  std::optional<std::string> excerpt_method;

  static core::Result<OneDriveFileSyncRow> decode(const Row& row);
};

// One row of `onedrive_files` as the pipeline writes it; its column table
// drives the inserts and updates (rows/columns.h).
struct OneDriveFileRecord {
  std::string remote_id;
  std::string name;
  std::string remote_path;
  std::int64_t size_bytes = 0;
  std::optional<std::string> mime_type;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> web_url;
  std::string modified_at;
  std::optional<std::string> text_excerpt;
  std::optional<std::string> excerpt_method;
  bool has_embeddings = false;
};
const Columns<OneDriveFileRecord>& onedrive_file_record_columns();

}  // namespace velmor::store
