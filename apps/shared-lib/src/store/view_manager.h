#pragma once
// The view `VisibleIndexedFiles`: the files that are not ignored and pass
// the current filter, newest first. The ViewManager owns the filter and
// rebuilds the view when it changes. A rebuild runs in one transaction and
// is checked by counting the new view; a filter the database rejects rolls
// back, keeping the previous view and filter.

#include "core/mutex.h"
#include "core/result.h"
#include "store/sqlite/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmor::store {

struct ViewFilter {
  std::optional<std::string> search_query;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::vector<std::string>> folder_paths;
  std::optional<std::int64_t> file_size_min;
  std::optional<std::int64_t> file_size_max;
  std::optional<std::int64_t> modified_after;
  std::optional<std::int64_t> modified_before;

  friend bool operator==(const ViewFilter&, const ViewFilter&) = default;
};

// Unknown keys are ignored; missing and null keys are absent.
core::Result<ViewFilter> view_filter_from_json(const nlohmann::json& value);
// All seven keys, absent ones as null.
nlohmann::ordered_json to_json(const ViewFilter& filter);

// The view's query for a filter (literals quoted; text holding NUL refused).
core::Result<std::string> visible_files_query(const ViewFilter& filter);

class ViewManager {
 public:
  explicit ViewManager(Store store) : store_(std::move(store)) {}

  // Held by a caller for a whole operation, so rebuilds never interleave.
  // The lock outlives this call, which the analysis cannot follow: the
  // methods below are not annotated and expect the caller to hold it.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_.native()); }

  // Answers the number of visible files.
  core::Result<std::int64_t> update_visible_files_view(const ViewFilter& filter);
  core::Result<std::int64_t> ensure_view() { return update_visible_files_view(ViewFilter{}); }
  core::Result<std::int64_t> reset_view();
  core::Result<std::int64_t> apply_search(std::optional<std::string> query);
  core::Result<std::int64_t> apply_extensions(std::optional<std::vector<std::string>> extensions);
  core::Result<std::int64_t> apply_folders(std::optional<std::vector<std::string>> folders);
  ViewFilter current_filter() const { return filter_; }

  // Recreates the view over all visible files (clearing the filter) when it is missing.
  core::Status ensure_view_exists();

  const Store& store() const { return store_; }

 private:
  Store store_;
  core::Mutex mu_;
  ViewFilter filter_;
};

}  // namespace velmor::store
