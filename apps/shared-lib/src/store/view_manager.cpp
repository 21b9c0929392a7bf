/*
 * Turns a filter over indexed files into the SQL view VisibleIndexedFiles, so other queries can
 * read the filtered set by name. A filter comes from JSON or from one of the apply methods,
 * becomes a SELECT in visible_files_query, and is installed by update_visible_files_view, which
 * swaps the view and counts its rows in one transaction. The manager remembers the last filter
 * that was installed; each apply method changes one part of a copy of it, so search, extensions
 * and folders add up across calls.
 */
#include "store/view_manager.h"

#include "core/text.h"
#include "logger/logger.h"
#include "store/sqlite/like.h"

#include <fmt/format.h>

namespace velmor::store {
namespace {

constexpr std::string_view kViewManagerModule = "view_manager";

// Quotes text as a SQL string by doubling each single quote: O'Brien becomes 'O''Brien'. The
// filter's values have to be written into the statement because SQLite allows no bound parameters
// inside a view definition.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// SQLite reads statement text only up to the first NUL, so a value holding one would cut the
// view's SQL short. Doubling quotes does not help there, hence the separate test.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string debug_list_opt(const std::optional<std::vector<std::string>>& v) {
  return v ? core::debug_some(core::debug_list(*v)) : "None";
}

// A missing key and an explicit null both leave `out` as it was. Any T other than string or int64
// lands in the last branch, which reads a list of strings and assigns it only once every element
// has passed.
template <class T>
core::Status read_optional(const nlohmann::json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return core::Error(fmt::format("invalid type for `{}`, expected a string", key));
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!it->is_number_integer()) return core::Error(fmt::format("invalid type for `{}`, expected i64", key));
    out = it->template get<std::int64_t>();
  } else {
    if (!it->is_array()) return core::Error(fmt::format("invalid type for `{}`, expected a sequence", key));
    std::vector<std::string> list;
    for (const auto& e : *it) {
      if (!e.is_string()) return core::Error(fmt::format("invalid type for `{}`, expected a string", key));
      list.push_back(e.template get<std::string>());
    }
    out = std::move(list);
  }
  return core::ok();
}

// An absent value is written as null instead of dropping its key; read_optional takes that null as
// absent again.
template <class T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

core::Result<ViewFilter> view_filter_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return core::Error("invalid type: expected struct ViewFilter");
  ViewFilter f;
  VELMOR_TRY(read_optional(value, "search_query", f.search_query));
  VELMOR_TRY(read_optional(value, "extensions", f.extensions));
  VELMOR_TRY(read_optional(value, "folder_paths", f.folder_paths));
  VELMOR_TRY(read_optional(value, "file_size_min", f.file_size_min));
  VELMOR_TRY(read_optional(value, "file_size_max", f.file_size_max));
  VELMOR_TRY(read_optional(value, "modified_after", f.modified_after));
  VELMOR_TRY(read_optional(value, "modified_before", f.modified_before));
  return f;
}

nlohmann::ordered_json to_json(const ViewFilter& f) {
  nlohmann::ordered_json out;
  out["search_query"] = opt_json(f.search_query);
  out["extensions"] = opt_json(f.extensions);
  out["folder_paths"] = opt_json(f.folder_paths);
  out["file_size_min"] = opt_json(f.file_size_min);
  out["file_size_max"] = opt_json(f.file_size_max);
  out["modified_after"] = opt_json(f.modified_after);
  out["modified_before"] = opt_json(f.modified_before);
  return out;
}

// Each filter part that is set adds one AND condition, so a file must meet them all; an empty
// filter selects every file that is not ignored.
core::Result<std::string> visible_files_query(const ViewFilter& f) {
  auto refuse = [](std::string_view field) {
    return core::Error(fmt::format("The {} filter holds a NUL character", field), core::ErrorKind::InvalidInput);
  };
  std::string sql = "SELECT * FROM files WHERE COALESCE(ignored, 0) = 0";
  // Trimming only decides whether there is a search at all; MATCH gets the text untrimmed and
  // parses it as a full-text expression, so quoting it does not rule out a syntax error when the
  // view is read.
  if (f.search_query && !core::trim(*f.search_query).empty()) {
    if (holds_nul(*f.search_query)) return refuse("search");
    sql += " AND id IN (SELECT rowid FROM files_fts WHERE files_fts MATCH " + sql_literal(*f.search_query) + ")";
  }
  if (f.extensions && !f.extensions->empty()) {
    std::string list;
    for (const std::string& e : *f.extensions) {
      if (holds_nul(e)) return refuse("extension");
      if (!list.empty()) list += ",";
      // Both sides are lowered, so a filter of "PDF" becomes 'pdf' and finds files stored as pdf,
      // Pdf or PDF.
      list += sql_literal(core::to_ascii_lower(e));
    }
    sql += " AND LOWER(ext) IN (" + list + ")";
  }
  if (f.folder_paths && !f.folder_paths->empty()) {
    std::string any;
    for (const std::string& folder : *f.folder_paths) {
      if (holds_nul(folder)) return refuse("folder");
      if (!any.empty()) any += " OR ";
      // The slash before the wildcard keeps the match to whole folder names: "/docs" gives
      // '/docs/%', which finds /docs/a.txt but not /docs2/a.txt.
      any += "path LIKE " + sql_literal(like_escaped(folder) + "/%") + " ESCAPE '\\'";
    }
    // AND binds tighter than OR in SQL; without the parentheses a second folder would bring in
    // ignored files and skip the other conditions.
    sql += " AND (" + any + ")";
  }
  // Bounds are inclusive, and being integers they need no quoting.
  if (f.file_size_min) sql += fmt::format(" AND size_bytes >= {}", *f.file_size_min);
  if (f.file_size_max) sql += fmt::format(" AND size_bytes <= {}", *f.file_size_max);
  if (f.modified_after) sql += fmt::format(" AND modified_at >= {}", *f.modified_after);
  if (f.modified_before) sql += fmt::format(" AND modified_at <= {}", *f.modified_before);
  sql += " ORDER BY modified_at DESC";
  return sql;
}

core::Result<std::int64_t> ViewManager::update_visible_files_view(const ViewFilter& filter) {
  logger::debug(kViewManagerModule, "ViewManager::update_visible_files_view called");
  logger::debug(
      kViewManagerModule,
      fmt::format("Current filter: search={}, extensions={}, folders={}", core::debug_optional(filter.search_query),
                  debug_list_opt(filter.extensions), debug_list_opt(filter.folder_paths)));
  // Built before the transaction starts, so a refused filter never touches the database.
  VELMOR_ASSIGN_OR_RETURN(std::string query, visible_files_query(filter));
  const std::string create = "CREATE VIEW VisibleIndexedFiles AS " + query;
  logger::debug(kViewManagerModule, "Creating view with SQL: " + create);
  std::int64_t count = 0;
  // All or nothing: a filter that fails its count leaves the old view.
  VELMOR_TRY(store_.transaction([&](const Executor& tx) -> core::Status {
    VELMOR_TRY(tx.execute("DROP VIEW IF EXISTS VisibleIndexedFiles"));
    VELMOR_TRY(tx.execute(create));
    // CREATE VIEW stores the SELECT without running it; the count is the first real use, and
    // brings out a bad search expression while the drop can still be rolled back.
    VELMOR_ASSIGN_OR_RETURN(count, tx.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM VisibleIndexedFiles"));
    return core::ok();
  }));
  // Reached only after the commit, so a failed filter is not carried into the next apply call.
  filter_ = filter;
  logger::info(kViewManagerModule, fmt::format("View updated: {} files visible", count));
  return count;
}

// Success also replaces the remembered filter with the empty one, so later apply calls start
// afresh.
core::Result<std::int64_t> ViewManager::reset_view() {
  logger::debug(kViewManagerModule, "ViewManager::reset_view called");
  return update_visible_files_view(ViewFilter{});
}

// nullopt or blank text lifts the search and keeps the other conditions.
core::Result<std::int64_t> ViewManager::apply_search(std::optional<std::string> query) {
  logger::debug(kViewManagerModule, "ViewManager::apply_search called with query: " + core::debug_optional(query));
  ViewFilter next = filter_;
  next.search_query = std::move(query);
  return update_visible_files_view(next);
}

// nullopt and an empty list both lift the extension condition.
core::Result<std::int64_t> ViewManager::apply_extensions(std::optional<std::vector<std::string>> extensions) {
  logger::debug(kViewManagerModule,
                "ViewManager::apply_extensions called with extensions: " + debug_list_opt(extensions));
  ViewFilter next = filter_;
  next.extensions = std::move(extensions);
  return update_visible_files_view(next);
}

core::Result<std::int64_t> ViewManager::apply_folders(std::optional<std::vector<std::string>> folders) {
  logger::debug(kViewManagerModule, "ViewManager::apply_folders called with folders: " + debug_list_opt(folders));
  ViewFilter next = filter_;
  next.folder_paths = std::move(folders);
  return update_visible_files_view(next);
}

// An existing view is kept with whatever filter it was created with.
core::Status ViewManager::ensure_view_exists() {
  VELMOR_ASSIGN_OR_RETURN(bool exists, store_.fetch_scalar<bool>(
                                           "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='view' AND "
                                           "name='VisibleIndexedFiles'"));
  if (exists) return core::ok();
  auto made = ensure_view();
  if (!made.ok()) return made.error().prefixed("Failed to create view");
  return core::ok();
}

}  // namespace velmor::store
