#include "shell/picked_paths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace velmor::shell {

bool path_within(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

void PickedPaths::add(const std::vector<fs::path>& paths) {
  std::lock_guard lock(mu_);
  for (const fs::path& path : paths) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec || !canonical.is_absolute()) continue;
    if (fs::is_directory(canonical, ec)) folders_.insert(canonical);
    else files_.insert(canonical);
  }
}

bool PickedPaths::admits(const fs::path& canonical) const {
  std::lock_guard lock(mu_);
  if (files_.contains(canonical)) return true;
  for (const fs::path& folder : folders_)
    if (path_within(canonical, folder)) return true;
  return false;
}

}  // namespace velmor::shell
