#pragma once
// Rows read from `files` and the view `VisibleIndexedFiles`.

#include "core/result.h"
#include "store/sqlite/row.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::store {

// One indexed local file (named record; `SELECT *` over `files` or the view).
struct File {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::optional<std::string> ext;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> mime;
  std::optional<std::string> folder;
  std::optional<std::string> onedrive_root;
  std::optional<std::int64_t> modified_at;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> hash;
  std::optional<std::string> text_excerpt;
  std::optional<std::string> excerpt_method;
  std::optional<bool> has_embeddings;
  std::optional<bool> needs_embedding;
  std::optional<std::string> embedding_error;
  std::optional<std::int64_t> indexing_time_ms;
  std::optional<std::int64_t> embedding_time_ms;

  static core::Result<File> decode(const Row& row);
  friend bool operator==(const File&, const File&) = default;
};

core::Result<File> decode_file_row(const Row& row);

// The eighteen keys in field order; absent values are null.
nlohmann::ordered_json to_json(const File& file);

// What the local-files provider compares with the disk (named record).
struct FileSyncRow {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::optional<std::string> ext;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> mime;
  std::optional<std::string> folder;
  std::optional<std::string> onedrive_root;
  std::optional<std::int64_t> modified_at;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> hash;
  std::optional<std::string> text_excerpt;
  std::optional<std::string> excerpt_method;
  std::optional<std::int32_t> deleted_locally;
  std::optional<std::int32_t> ignored;

  static core::Result<FileSyncRow> decode(const Row& row);
};

// `files` grouped by folder: COUNT(*) as file_count, MAX(modified_at) as last_modified.
struct FolderStatsRow {
  std::optional<std::string> folder;
  std::int64_t file_count = 0;
  std::optional<std::int64_t> last_modified;

  static core::Result<FolderStatsRow> decode(const Row& row);
};

// Files below a folder grouped by immediate subfolder (`subfolder_path as path`).
struct SubfolderStatsRow {
  std::string path;
  std::int64_t file_count = 0;
  std::optional<std::int64_t> last_modified;

  static core::Result<SubfolderStatsRow> decode(const Row& row);
};

// Positional: folder, COUNT(*) as file_count.
struct FolderFileCountRow {
  std::string folder;
  std::int64_t file_count = 0;

  static core::Result<FolderFileCountRow> decode(const Row& row);
};

// Positional: ext, COUNT(*) as count.
struct ExtensionCountRow {
  std::optional<std::string> ext;
  std::int64_t count = 0;

  static core::Result<ExtensionCountRow> decode(const Row& row);
};

// Positional: extension, count, AVG(indexing_time_ms), AVG(embedding_time_ms),
// files with embeddings, total files.
struct ExtensionMetricRow {
  std::string extension;
  std::int64_t count = 0;
  std::optional<double> avg_indexing_time_ms;
  std::optional<double> avg_embedding_time_ms;
  std::int64_t files_with_embeddings = 0;
  std::int64_t total_files = 0;

  static core::Result<ExtensionMetricRow> decode(const Row& row);
};

// Positional: id, path, folder, name, COALESCE(embedding_content, text_excerpt)
// as content, of a file that still needs embeddings. A NULL folder reads "".
struct PendingFileEmbeddingRow {
  std::int64_t id = 0;
  std::string path;
  std::string folder;
  std::string name;
  std::optional<std::string> content;

  static core::Result<PendingFileEmbeddingRow> decode(const Row& row);
};

}  // namespace velmor::store
