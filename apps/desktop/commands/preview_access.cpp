#include "commands/preview_access.h"

#include "config/app_config.h"
#include "config/config_access.h"
#include "core/paths.h"
#include "shell/picked_paths.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"

#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace velmor::commands {
namespace {

using shell::path_within;

bool configured(const state::AppState& state, const fs::path& file) {
  if (!state.config) return false;
  bool found = false;
  state.config->read([&](const config::AppConfig& config) {
    std::error_code ec;
    for (const config::FolderConfig& folder : config.folders) {
      const fs::path root = fs::weakly_canonical(folder.path, ec);
      if (!ec && !folder.path.empty() && path_within(file, root)) found = true;
    }
    for (const std::string& single : config.individual_files) {
      const fs::path one = fs::weakly_canonical(single, ec);
      if (!ec && one == file) found = true;
    }
  });
  return found;
}

// By the canonical form only: a row naming a link does not admit its target.
bool indexed(const state::AppState& state, const fs::path& file) {
  if (!state.store) return false;
  auto row = state.store->fetch_optional<std::tuple<std::int64_t>>(
      "SELECT id FROM files WHERE path = ?1 LIMIT 1", {file.string()});
  return row.ok() && row->has_value();
}

bool in_data_dir(const fs::path& file) {
  auto dir = core::resolve_app_data_dir();
  if (!dir.ok()) return false;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(*dir, ec);
  return !ec && root.is_absolute() && path_within(file, root);
}

bool picked(const state::AppState& state, const fs::path& file) {
  return state.picked_by_user && state.picked_by_user(file);
}

}  // namespace

core::Result<fs::path> accessible_local_path(const state::AppState& state, const std::string& path) {
  if (path.empty()) return core::Error("empty path", core::ErrorKind::InvalidInput);
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return core::Error(path + ": " + ec.message(), core::ErrorKind::NotFound);
  if (!configured(state, file) && !in_data_dir(file) && !indexed(state, file) && !picked(state, file))
    return core::Error(path + " is neither indexed nor inside a configured folder, a chosen one or the data folder",
                       core::ErrorKind::InvalidInput);
  return file;
}

core::Result<fs::path> previewable_local_file(const state::AppState& state, const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(fs::path file, accessible_local_path(state, path));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return core::Error(path + " is not a regular file", core::ErrorKind::InvalidInput);
  return file;
}

}  // namespace velmor::commands
