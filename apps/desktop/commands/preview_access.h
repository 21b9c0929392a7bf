#pragma once
// Which local paths the commands read, copy, open or hand to outside
// programs: by their canonical absolute path (links and ".." resolved; it
// never starts with "-"), an indexed file, a path the user chose in the
// shell's open dialog, or anything inside a configured or chosen folder or
// the data directory.

#include "core/result.h"

#include <filesystem>
#include <string>

namespace velmor::state {
struct AppState;
}

namespace velmor::commands {

// The canonical path when the rule accepts it (InvalidInput otherwise,
// NotFound when nothing is there).
core::Result<std::filesystem::path> accessible_local_path(const state::AppState& state, const std::string& path);

// An accepted path that is a regular file.
core::Result<std::filesystem::path> previewable_local_file(const state::AppState& state, const std::string& path);

}  // namespace velmor::commands
