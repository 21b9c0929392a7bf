#pragma once
// The run traces kept under the data directory's "traces" folder.

#include "core/clock.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::chat_kestrun {

inline constexpr std::size_t kKeptTraceFiles = 20;

// "kestrun_trace_" ... ".ndjson".
bool is_trace_file_name(std::string_view name);

// With more than 20 traces, deletes the oldest until 20 are left (a file
// whose time cannot be read counts as oldest).
void prune_trace_files(const std::filesystem::path& dir);

// "kestrun_trace_{local time}_{pid}_{counter}[_{profile}].ndjson"; the
// counter grows by one with every name made in this process.
std::string next_trace_file_name(core::Clock& clock, std::optional<std::string_view> profile = std::nullopt);

}  // namespace velmor::chat_kestrun
