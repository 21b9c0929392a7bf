#include "commands/preview_access.h"

#include "config/app_config.h"
#include "config/config_access.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"

#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace velmor::commands {
namespace {

// Whole path segments: /a/b holds /a/b/x, not /a/bc/x.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

bool configured(const state::AppState& state, const fs::path& file) {
  if (!state.config) return false;
  bool found = false;
  state.config->read([&](const config::AppConfig& config) {
    std::error_code ec;
    for (const config::FolderConfig& folder : config.folders) {
      const fs::path root = fs::weakly_canonical(folder.path, ec);
      if (!ec && !folder.path.empty() && inside(file, root)) found = true;
    }
    for (const std::string& single : config.individual_files) {
      const fs::path one = fs::weakly_canonical(single, ec);
      if (!ec && one == file) found = true;
    }
  });
  return found;
}

bool indexed(const state::AppState& state, const std::string& given, const fs::path& file) {
  if (!state.store) return false;
  auto row = state.store->fetch_optional<std::tuple<std::int64_t>>(
      "SELECT id FROM files WHERE path = ?1 OR path = ?2 LIMIT 1", {given, file.string()});
  return row.ok() && row->has_value();
}

}  // namespace

core::Result<fs::path> previewable_local_file(const state::AppState& state, const std::string& path) {
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return core::Error(path + ": " + ec.message(), core::ErrorKind::NotFound);
  if (!fs::is_regular_file(file, ec)) return core::Error(path + " is not a regular file", core::ErrorKind::InvalidInput);
  if (!configured(state, file) && !indexed(state, path, file))
    return core::Error(path + " is neither indexed nor inside a configured folder", core::ErrorKind::InvalidInput);
  return file;
}

}  // namespace velmor::commands
