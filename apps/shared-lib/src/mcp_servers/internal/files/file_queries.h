#pragma once
// The queries over `files` that several files tools share. Every value is
// bound; folder texts are escaped for LIKE and match whole path segments.

#include "core/result.h"
#include "store/rows/file_rows.h"
#include "store/sqlite/executor.h"
#include "store/sqlite/like.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::mcp_servers::files {

// How a OneDrive file's path starts in the files tools' answers and arguments.
inline constexpr std::string_view kOneDrivePrefix = "OneDrive:";

// Visible files whose `ext` is one of `extensions` (as given), newest first.
// `embedding_status`: "indexed", "not-indexed", "error", or anything else
// for no condition. With a folder, only files below it.
core::Result<std::vector<store::File>> list_files_by_extensions(const store::Executor& db,
                                                                const std::vector<std::string>& extensions,
                                                                const std::optional<std::string>& folder,
                                                                const std::optional<std::string>& embedding_status,
                                                                std::int64_t limit, std::int64_t offset);

// The rows of these ids in the database's order.
core::Result<std::vector<store::File>> get_files_by_ids(const store::Executor& db, const std::vector<std::int64_t>& ids);

// "?,?,?" for n values.
std::string placeholders(std::size_t n);

}  // namespace velmor::mcp_servers::files
