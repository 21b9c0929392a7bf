#pragma once
// Which local paths the commands read, copy, open or hand to outside
// programs: by their canonical absolute path (links and ".." resolved; it
// never starts with "-"), an indexed file, a path the user chose in the
// shell's open dialog, or anything inside a configured or chosen folder;
// inside the data directory only the files the program shows from it
// (pasted pictures, generated images), whatever else admits the path.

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

// An accepted path that is a regular file (a FIFO or device is refused
// without blocking).
core::Result<std::filesystem::path> previewable_local_file(const state::AppState& state, const std::string& path);

// A path that may be added to the index: inside a configured folder (or one
// of its single files), never inside the data directory.
core::Result<std::filesystem::path> indexable_local_path(const state::AppState& state, const std::string& path);

// Whether a canonical path lies in the data directory.
bool inside_data_dir(const std::filesystem::path& file);

// The opener rule for an accepted path: folders and plain documents, never a
// launcher or a program.
core::Status openable_local_file(const std::filesystem::path& file);

}  // namespace velmor::commands
