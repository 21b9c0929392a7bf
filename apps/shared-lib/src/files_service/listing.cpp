/*
 * Assembles SQL text and its bound values side by side, runs them through the executor and, for
 * the folder listings, shapes the rows into ordered JSON. A file query starts from a fixed head,
 * append_filters adds " AND ..." pieces to it, and fetch_page closes it with order and paging.
 * Placeholders are matched by position, so text and values must grow in the same order. The folder
 * statistics read the files table itself, while the pages, their counts and the distinct lists
 * read VisibleIndexedFiles, so the two groups can give different numbers.
 */
#include "files_service/listing.h"

#include "files_service/folder_scope.h"

#include <fmt/format.h>

#include <tuple>

namespace velmor::files_service {
namespace {

using nlohmann::ordered_json;

// An absent value becomes JSON null, so the key stays in the row instead of vanishing.
ordered_json optional_json(const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The folder, extension and embedding conditions, in that order.
void append_filters(std::string& sql, store::Params& params, const FileFilters& filters, bool with_extension) {
  // "/data/docs/" and "/data/docs" give the same range: path from "/data/docs/" up to, not
  // including, "/data/docs0".
  if (filters.folder) {
    SqlCondition c = below_folder("path", *filters.folder);
    sql += " AND " + c.sql;
    for (auto& p : c.params) params.push_back(std::move(p));
  }
  // The by-extension queries pass false here because their head already holds an IN list on the
  // same column.
  if (with_extension && filters.extension) {
    sql += " AND ext = ?";
    params.emplace_back(*filters.extension);
  }
  // An optional without a value equals none of these texts, so an unset filter falls through all
  // three branches and adds nothing.
  if (filters.embedding == "indexed") {
    // Within a folder the path range is the search: the unary plus keeps the
    // planner off the has_embeddings index, which may hold half the table.
    sql += filters.folder ? " AND +has_embeddings = 1" : " AND has_embeddings = 1";
  } else if (filters.embedding == "not-indexed") {
    // A NULL flag counts as not indexed. Rows with an error are kept out here, so "not-indexed"
    // and "error" never share a row.
    sql += " AND (has_embeddings = 0 OR has_embeddings IS NULL) AND embedding_error IS NULL";
  } else if (filters.embedding == "error") {
    sql += " AND embedding_error IS NOT NULL";
  }
}

// One "?" per value with commas between: 3 gives "?,?,?", and 0 gives an empty text.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Takes the text and values by copy or move because it extends both. Limit is pushed before
// offset, following the SQL and not the member order of Page. SQLite sorts NULL as the smallest
// value, so with DESC the files without a modified_at come last.
core::Result<std::vector<store::File>> fetch_page(const store::Executor& db, std::string sql, store::Params params,
                                                  Page page) {
  sql += " ORDER BY modified_at DESC LIMIT ? OFFSET ?";
  params.emplace_back(page.limit);
  params.emplace_back(page.offset);
  return db.fetch_all<store::File>(sql, params);
}

// Appends to params as well as returning the text. It has to run before append_filters, since the
// IN list stands ahead of the filter conditions; two extensions give "ext IN (?,?)".
std::string extensions_head(const std::string& start, const std::vector<std::string>& extensions,
                            store::Params& params) {
  for (const std::string& e : extensions) params.emplace_back(e);
  return start + " ext IN (" + placeholders(extensions.size()) + ")";
}

}  // namespace

// Starting from an array makes an empty listing [] and not null.
ordered_json files_json(const std::vector<store::File>& files) {
  ordered_json out = ordered_json::array();
  for (const store::File& f : files) out.push_back(store::to_json(f));
  return out;
}

// Each root is counted first, and its latest time is asked for only when the count is above zero.
// The match is on the folder column and includes equality, because files lying directly in the
// root carry the root itself as their folder.
ordered_json root_folders_with_stats(const store::Executor& db, const std::vector<RootFolder>& roots, std::FILE* out) {
  fmt::print(out, "🔍 get_root_folders_with_stats called\n");
  fmt::print(out, "📂 Config has {} folders\n", roots.size());
  ordered_json list = ordered_json::array();
  std::size_t skipped = 0;
  for (const RootFolder& root : roots) {
    const SqlCondition c = inside_folder("folder", root.path);
    auto counted = db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE " + c.sql, c.params);
    // A failed count reads as 0, so that root is skipped and the others are still listed.
    const std::int64_t count = counted.ok() ? *counted : 0;
    fmt::print(out, "   📁 {} → {} files\n", root.name, count);
    if (count <= 0) {
      fmt::print(out, "   ⏭️  Skipping folder '{}' (no files)\n", root.name);
      ++skipped;
      continue;
    }
    auto latest = db.fetch_scalar<std::optional<std::int64_t>>("SELECT MAX(modified_at) FROM files WHERE " + c.sql,
                                                               c.params);
    ordered_json row;
    row["path"] = root.path;
    row["name"] = root.name;
    row["file_count"] = count;
    // A failed query and a MAX over nothing but NULL times both end as null here; the row is kept
    // either way.
    row["last_modified"] = latest.ok() ? optional_json(*latest) : ordered_json(nullptr);
    row["is_onedrive"] = root.is_onedrive;
    row["index_status"] = root.index_status;
    list.push_back(std::move(row));
  }
  fmt::print(out, "✅ Returning {} folders (skipped {} empty folders)\n", list.size(), skipped);
  std::fflush(out);
  return list;
}

// Groups the files below the parent by the first path segment after it. For parent "/data" (length
// 5) and "/data/docs/a.txt", the rest from position 7 is "docs/a.txt", its first slash is at 5,
// and the first 5 + 5 = 10 characters are "/data/docs". A file directly in the parent has no slash
// in the rest, gets NULL and is dropped. Deeper files count towards the same first segment.
core::Result<ordered_json> subfolders_with_stats(const store::Executor& db, const std::string& parent) {
  // "/" becomes empty here, unlike in trim_folder: the SQL steps over length + 1 characters, so
  // the root must have length 0 for "/data/x" to yield "/data".
  std::string trimmed = parent;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // The rows below the parent and its separator, compared exactly (no
  // wildcards, by case) as a range of the path index.
  const SqlCondition below = below_folder("path", trimmed.empty() ? "/" : trimmed);
  // The trimmed parent must be the first value, as the SQL names it ?1 three times. SQLite numbers
  // the bare "?" of the range condition after the highest number used so far, so they become ?2
  // and ?3.
  store::Params params{trimmed};
  params.insert(params.end(), below.params.begin(), below.params.end());
  VELMOR_ASSIGN_OR_RETURN(
      auto rows,
      db.fetch_all<store::SubfolderStatsRow>(
          "SELECT subfolder_path as path, COUNT(*) as file_count, MAX(modified_at) as last_modified FROM ( "
          "SELECT path, modified_at, CASE WHEN instr(substr(path, length(?1) + 2), '/') > 0 "
          "THEN substr(path, 1, length(?1) + instr(substr(path, length(?1) + 2), '/')) ELSE NULL END as "
          "subfolder_path FROM files WHERE " +
              below.sql + " ) WHERE subfolder_path IS NOT NULL GROUP BY subfolder_path ORDER BY subfolder_path",
          params));
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) {
    const auto slash = r.path.find_last_of('/');
    // The last segment is the name; a path without a slash, or ending in one, is used whole.
    const std::string name = slash == std::string::npos || slash + 1 == r.path.size() ? r.path : r.path.substr(slash + 1);
    ordered_json row;
    row["path"] = r.path;
    row["name"] = name;
    row["file_count"] = r.file_count;
    row["last_modified"] = optional_json(r.last_modified);
    out.push_back(std::move(row));
  }
  return out;
}

// Groups by the exact stored folder, so files in a subfolder do not add to the parent's count.
core::Result<ordered_json> indexed_folders_with_stats(const store::Executor& db) {
  VELMOR_ASSIGN_OR_RETURN(auto rows, db.fetch_all<store::FolderStatsRow>(
                                         "SELECT folder, COUNT(*) as file_count, MAX(modified_at) as last_modified "
                                         "FROM files WHERE folder IS NOT NULL GROUP BY folder ORDER BY folder"));
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) {
    ordered_json row;
    row["path"] = r.folder.value_or("");
    row["file_count"] = r.file_count;
    row["last_modified"] = optional_json(r.last_modified);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {
// Reads single-column rows as one-element tuples and moves the strings out. Both callers filter
// NULL in their SQL, since a std::string cannot hold it.
core::Result<std::vector<std::string>> texts(const store::Executor& db, const char* sql) {
  VELMOR_ASSIGN_OR_RETURN(auto rows, db.fetch_all<std::tuple<std::string>>(sql));
  std::vector<std::string> out;
  for (auto& [v] : rows) out.push_back(std::move(v));
  return out;
}
}  // namespace

core::Result<std::vector<std::string>> folders_list(const store::Executor& db) {
  return texts(db, "SELECT DISTINCT folder FROM VisibleIndexedFiles WHERE folder IS NOT NULL ORDER BY folder");
}

core::Result<std::vector<std::string>> extensions_list(const store::Executor& db) {
  return texts(db, "SELECT DISTINCT ext FROM VisibleIndexedFiles WHERE ext IS NOT NULL ORDER BY ext");
}

core::Result<std::vector<store::File>> list_files(const store::Executor& db, const FileFilters& filters, Page page) {
  // The always-true condition lets each filter start with " AND " without knowing whether it is
  // the first.
  std::string sql = "SELECT * FROM VisibleIndexedFiles WHERE 1=1";
  store::Params params;
  append_filters(sql, params, filters, true);
  return fetch_page(db, std::move(sql), std::move(params), page);
}

// Counts across all pages, as neither limit nor offset enters the query.
core::Result<std::int64_t> count_files(const store::Executor& db, const FileFilters& filters) {
  std::string sql = "SELECT COUNT(*) as count FROM VisibleIndexedFiles WHERE 1=1";
  store::Params params;
  append_filters(sql, params, filters, true);
  return db.fetch_scalar<std::int64_t>(sql, params);
}

core::Result<std::vector<store::File>> list_files_by_extensions(const store::Executor& db,
                                                                const std::vector<std::string>& extensions,
                                                                const FileFilters& filters, Page page) {
  if (extensions.empty()) return std::vector<store::File>{};
  store::Params params;
  // Sets the order of the values: extensions, then filters, then limit and offset.
  std::string sql = extensions_head("SELECT * FROM VisibleIndexedFiles WHERE", extensions, params);
  append_filters(sql, params, filters, false);
  return fetch_page(db, std::move(sql), std::move(params), page);
}

core::Result<std::int64_t> count_files_by_extensions(const store::Executor& db,
                                                     const std::vector<std::string>& extensions,
                                                     const FileFilters& filters) {
  if (extensions.empty()) return std::int64_t{0};
  store::Params params;
  // The head and filters have to stay in step with list_files_by_extensions, or the total stops
  // matching its pages.
  std::string sql = extensions_head("SELECT COUNT(*) as count FROM VisibleIndexedFiles WHERE", extensions, params);
  append_filters(sql, params, filters, false);
  return db.fetch_scalar<std::int64_t>(sql, params);
}

}  // namespace velmor::files_service
