#pragma once
// The listings of the files view: folders with their counts, the distinct
// folders and extensions, and pages of visible files with their counts.
// A page and its count are built from the same conditions.

#include "core/result.h"
#include "store/rows/file_rows.h"
#include "store/sqlite/executor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::files_service {

struct FileFilters {
  std::optional<std::string> folder;       // the folder and everything below it
  std::optional<std::string> extension;    // compared as stored
  std::optional<std::string> embedding;    // "indexed", "not-indexed" or "error"; others add nothing
};

struct Page {
  std::int64_t offset = 0;
  std::int64_t limit = 50;
};

// A configured folder as the root listing needs it.
struct RootFolder {
  std::string path;
  std::string name;
  bool is_onedrive = false;
  std::string index_status;
};

// One RootFolderStats object per root holding files, in the given order;
// the progress lines go to `out`.
nlohmann::ordered_json root_folders_with_stats(const store::Executor& db, const std::vector<RootFolder>& roots,
                                               std::FILE* out);

core::Result<nlohmann::ordered_json> subfolders_with_stats(const store::Executor& db, const std::string& parent);
core::Result<nlohmann::ordered_json> indexed_folders_with_stats(const store::Executor& db);
core::Result<std::vector<std::string>> folders_list(const store::Executor& db);
core::Result<std::vector<std::string>> extensions_list(const store::Executor& db);

core::Result<std::vector<store::File>> list_files(const store::Executor& db, const FileFilters& filters, Page page);
core::Result<std::int64_t> count_files(const store::Executor& db, const FileFilters& filters);

// An empty list answers nothing without a query. `filters.extension` is not used.
core::Result<std::vector<store::File>> list_files_by_extensions(const store::Executor& db,
                                                                const std::vector<std::string>& extensions,
                                                                const FileFilters& filters, Page page);
core::Result<std::int64_t> count_files_by_extensions(const store::Executor& db,
                                                     const std::vector<std::string>& extensions,
                                                     const FileFilters& filters);

nlohmann::ordered_json files_json(const std::vector<store::File>& files);

}  // namespace velmor::files_service
