#pragma once
// get_file_info, list_recent_files, list_folder_contents and get_statistics:
// what the index knows about files, without reading them.

#include "core/result.h"
#include "mcp_servers/internal/files/file_records.h"
#include "store/sqlite/store.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers::files {

core::Result<FileInfoResponse> get_file_info(const store::Store& db, std::int64_t file_id);

// `limit` already defaulted and capped at 50; `file_type` compares exactly.
core::Result<std::vector<FileSearchResult>> list_recent_files(const store::Store& db, std::int32_t limit,
                                                              const std::optional<std::string>& file_type);

core::Result<FolderContentsResponse> list_folder_contents(const store::Store& db, const ListFolderContentsRequest& request);

// Never fails: a broken part reads as 0 or an empty list.
DatabaseStatsResponse get_statistics(const store::Store& db);

}  // namespace velmor::mcp_servers::files
