#pragma once
// Which local files the preview commands hand to outside programs: regular
// files that are indexed or lie inside a configured folder, by their
// canonical absolute path (which never starts with "-").

#include "core/result.h"

#include <filesystem>
#include <string>

namespace velmor::state {
struct AppState;
}

namespace velmor::commands {

core::Result<std::filesystem::path> previewable_local_file(const state::AppState& state, const std::string& path);

}  // namespace velmor::commands
