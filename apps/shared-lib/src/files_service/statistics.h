#pragma once
// Figures of the local index: the latest files, files per folder, and the
// overall counts.

#include "core/result.h"
#include "store/rows/file_rows.h"
#include "store/sqlite/executor.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmor::files_service {

// Not ignored, newest `modified_at` first; a negative limit means no limit.
core::Result<std::vector<store::File>> recent_files(const store::Executor& db, std::int64_t limit);

// One member per distinct folder: the files inside it (whole segments).
core::Result<nlohmann::json> folder_file_counts(const store::Executor& db, const std::vector<std::string>& folders);

core::Result<nlohmann::ordered_json> database_stats(const store::Executor& db);

}  // namespace velmor::files_service
