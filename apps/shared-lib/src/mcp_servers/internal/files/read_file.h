#pragma once
// read_file: a segment, a character window or a line range of one file's
// text; Office and PDF files on disk are sent to their own tools.

#include "core/cancellation.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "mcp_servers/internal/files/file_records.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::mcp_servers::files {

inline constexpr std::uint64_t kReadSizeCap = 10ull * 1024 * 1024;

// Request values with the entry's defaults applied.
struct ReadFileInputs {
  std::string path;
  std::string segment = "auto";
  std::optional<std::int32_t> page;
  std::int32_t max_chars = 80000;
  std::optional<std::int32_t> line_start;
  std::optional<std::int32_t> line_end;
  bool with_line_numbers = false;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  // The local copy of a OneDrive file (by its drive path), for what its
  // stored text cannot answer; none without a Microsoft session.
  std::function<core::Result<std::string>(const std::string& remote_path)> resolve_onedrive;
};

// Failures carry the text the model sees.
core::Result<FileContentResponse> read_file(const store::Store& db, const ReadFileInputs& in,
                                            core::TaskPool& pool = core::default_task_pool(),
                                            const core::CancellationToken& cancel = core::CancellationToken::none());

// `text` quoted for sh: single quotes, each ' written '\''.
std::string sh_single_quote(std::string_view text);

// Binary: a NUL byte, or more than one control byte in twenty, among the
// first 4096 bytes.
bool looks_binary(std::string_view bytes);

}  // namespace velmor::mcp_servers::files
