/*
 * Turns rows of the file index into answer records for four lookups: one file by id, the newest
 * files, a folder page and overall totals. Typed queries yield store::File rows, while grouped
 * queries yield raw rows that are read column by column through text_at and integer_at. Sizes,
 * times and capabilities are shaped by the shared helpers of the files tools, so the answers agree
 * on format. Nothing is kept between calls.
 */
#include "mcp_servers/internal/files/file_info.h"

#include "mcp_servers/internal/files/file_queries.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmor::mcp_servers::files {
namespace {

// Hides a failed query behind 0, so get_statistics can fill each total independently. A 0
// therefore means either nothing found or an error.
std::int64_t scalar_or_zero(const store::Store& db, std::string_view sql) {
  auto v = db.fetch_scalar<std::int64_t>(sql);
  return v.ok() ? *v : 0;
}

FolderFileEntry folder_entry(const store::File& row) {
  FolderFileEntry e;
  e.file_id = row.id;
  e.file_name = row.name;
  e.file_path = row.path;
  e.extension = row.ext;
  e.size_bytes = row.size_bytes.value_or(0);
  e.modified_at = format_modified_at(row.modified_at);
  e.has_embeddings = row.has_embeddings.value_or(false);
  return e;
}

// Checks the index and the storage class first, so a NULL, a float or a short row gives nullopt
// and the caller can drop the row.
std::optional<std::int64_t> integer_at(const store::Row& row, std::size_t i) {
  if (i >= row.size() || row.value(i).storage_class() != store::StorageClass::Integer) return std::nullopt;
  return row.value(i).integer();
}

std::optional<std::string> text_at(const store::Row& row, std::size_t i) {
  if (i >= row.size() || row.value(i).storage_class() != store::StorageClass::Text) return std::nullopt;
  return row.value(i).text();
}

}  // namespace

// Looks in files itself, so the visibility condition of the listings does not apply to a lookup by
// id. An unknown id is an error, not an empty answer.
core::Result<FileInfoResponse> get_file_info(const store::Store& db, std::int64_t file_id) {
  auto rows = get_files_by_ids(db, {file_id});
  if (!rows.ok()) return rows.error().outermost().prefixed("Database error");
  if (rows->empty()) return core::Error(fmt::format("File with ID {} not found", file_id));
  const store::File& row = rows->front();
  FileInfoResponse r;
  r.file_id = row.id;
  r.file_name = row.name;
  r.file_path = row.path;
  r.extension = row.ext;
  r.size_bytes = row.size_bytes.value_or(0);
  // The size is raised to 0 first because a negative value cast to unsigned would turn into a huge
  // number.
  r.size_human = format_file_size(static_cast<std::uint64_t>(std::max<std::int64_t>(r.size_bytes, 0)));
  r.mime_type = row.mime;
  r.folder = row.folder;
  r.modified_at = format_modified_at(row.modified_at);
  r.has_embeddings = row.has_embeddings.value_or(false);
  r.excerpt_preview = excerpt_preview(row.text_excerpt);
  r.capabilities = capabilities_for(row.ext.value_or(""), r.has_embeddings);
  return r;
}

// Without a type the query applies its own ignored condition to files; with one it goes through
// VisibleIndexedFiles. Every result gets the fixed score 1.0, since nothing but the time ranks
// them.
core::Result<std::vector<FileSearchResult>> list_recent_files(const store::Store& db, std::int32_t limit,
                                                              const std::optional<std::string>& file_type) {
  // A limit below one asks for one file.
  const std::int64_t n = std::max<std::int32_t>(limit, 1);
  core::Result<std::vector<store::File>> rows = std::vector<store::File>{};
  if (!file_type) {
    rows = db.fetch_all<store::File>("SELECT * FROM files WHERE COALESCE(ignored, 0) = 0 ORDER BY modified_at DESC LIMIT ?",
                                     {n});
  } else {
    const auto extensions = extensions_for_exact_type(*file_type);
    if (!extensions) return core::Error("Unknown file type: " + *file_type);
    rows = list_files_by_extensions(db, *extensions, std::nullopt, std::nullopt, n, 0);
  }
  if (!rows.ok()) return rows.error().outermost().prefixed("Query failed");
  std::vector<FileSearchResult> files;
  for (const store::File& row : *rows) files.push_back(result_from_file(row, 1.0, "recent"));
  return files;
}

// One WHERE text serves both the page and the total, so the count covers the same rows as the
// pages. A failure of either is returned, while a failed subfolder query just leaves that list
// empty.
core::Result<FolderContentsResponse> list_folder_contents(const store::Store& db, const ListFolderContentsRequest& request) {
  // Negative values count as 0; the page holds at most 100 files.
  const std::int64_t limit = std::clamp<std::int64_t>(request.limit.value_or(50), 0, 100);
  const std::int64_t offset = std::max<std::int64_t>(request.offset.value_or(0), 0);
  const bool recursive = request.recursive.value_or(false);
  const std::string& folder = request.folder_path;

  std::string where;
  store::Params params;
  if (recursive) {
    where = " WHERE path LIKE ? ESCAPE '\\'";
    // The slash before the wildcard keeps siblings out: /a/b matches /a/b/c.txt but not
    // /a/bc/d.txt.
    params.emplace_back(store::like_escaped(folder) + "/%");
  } else {
    where = " WHERE folder = ?";
    params.emplace_back(folder);
  }
  if (request.extension) {
    where += " AND ext = ?";
    params.emplace_back(*request.extension);
  }
  // The count query has no LIMIT or OFFSET placeholder, so these two values go on a copy and
  // params keeps the filters alone.
  store::Params page = params;
  page.emplace_back(limit);
  page.emplace_back(offset);
  auto rows = db.fetch_all<store::File>("SELECT * FROM VisibleIndexedFiles" + where +
                                            " ORDER BY modified_at DESC LIMIT ? OFFSET ?",
                                        page);
  if (!rows.ok()) return rows.error().outermost().prefixed("Query failed");
  auto total = db.fetch_scalar<std::int64_t>("SELECT COUNT(*) as count FROM VisibleIndexedFiles" + where, params);
  if (!total.ok()) return total.error().outermost().prefixed("Query failed");

  FolderContentsResponse r;
  r.folder_path = folder;
  r.total_files = *total;
  for (const store::File& row : *rows) r.files.push_back(folder_entry(row));
  r.returned_files = static_cast<std::int64_t>(r.files.size());
  // Folders below this one, whole path segments only.
  auto subfolders = db.fetch_rows(
      "SELECT DISTINCT folder FROM files WHERE folder LIKE ? ESCAPE '\\' AND folder != ? ORDER BY folder LIMIT 50",
      {store::like_escaped(folder) + "/%", folder});
  if (subfolders.ok()) {
    for (const store::Row& row : *subfolders)
      if (auto name = text_at(row, 0)) r.subfolders.push_back(*name);
    std::sort(r.subfolders.begin(), r.subfolders.end());
    r.subfolders.erase(std::unique(r.subfolders.begin(), r.subfolders.end()), r.subfolders.end());
  }
  // With offset 100, 20 files returned and a total of 120, the test 120 < 120 is false and paging
  // ends.
  r.has_more = offset + r.returned_files < r.total_files;
  return r;
}

// The breakdowns read files, whereas total_files counts VisibleIndexedFiles, so their sums need
// not match it. They are also cut to the 20 folders and 30 extensions with the most files.
DatabaseStatsResponse get_statistics(const store::Store& db) {
  DatabaseStatsResponse r;
  r.total_files = scalar_or_zero(db, "SELECT COUNT(*) as count FROM VisibleIndexedFiles WHERE 1=1");
  r.total_size_bytes = scalar_or_zero(db, "SELECT COALESCE(SUM(size_bytes), 0) FROM files");
  r.total_size_human = format_file_size(static_cast<std::uint64_t>(std::max<std::int64_t>(r.total_size_bytes, 0)));
  r.total_embeddings = scalar_or_zero(db, "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'LocalFile'");
  r.files_with_embeddings =
      scalar_or_zero(db, "SELECT COUNT(DISTINCT local_id) FROM unified_embeddings WHERE source_type = 'LocalFile'");
  auto folders = db.fetch_rows(
      "SELECT folder, COUNT(*) as file_count, COALESCE(SUM(size_bytes), 0) as size_bytes FROM files "
      "WHERE folder IS NOT NULL GROUP BY folder ORDER BY file_count DESC LIMIT 20",
      {});
  if (folders.ok()) {
    for (const store::Row& row : *folders) {
      auto path = text_at(row, 0);
      auto count = integer_at(row, 1);
      auto size = integer_at(row, 2);
      if (path && count && size) r.indexed_folders.push_back(FolderStats{*path, *count, *size});
    }
  }
  auto types = db.fetch_rows(
      "SELECT COALESCE(ext, 'unknown') as extension, COUNT(*) as count, COALESCE(SUM(size_bytes), 0) as total_size "
      "FROM files GROUP BY ext ORDER BY count DESC LIMIT 30",
      {});
  if (types.ok()) {
    // Files without an extension form one group, which the query names 'unknown' so that text_at
    // does not reject it as NULL.
    for (const store::Row& row : *types) {
      auto ext = text_at(row, 0);
      auto count = integer_at(row, 1);
      auto size = integer_at(row, 2);
      if (ext && count && size) r.file_types.push_back(FileTypeStats{*ext, file_category(*ext), *count, *size});
    }
  }
  return r;
}

}  // namespace velmor::mcp_servers::files
