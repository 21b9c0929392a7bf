#pragma once
// Unpacking an update package (.tar.gz) into a folder.

#include "core/result.h"

#include <filesystem>

namespace velmor::updater {

// Unpacks `package` into `destination` (an existing, empty folder). Only
// regular files, folders and links that stay inside `destination` are
// taken; any other entry (devices, FIFOs, sockets, paths or links that
// leave it, a path given twice) refuses the whole package. Modes keep
// their permission bits only: never set-uid, set-gid or sticky.
core::Status extract_package(const std::filesystem::path& package, const std::filesystem::path& destination);

}  // namespace velmor::updater
