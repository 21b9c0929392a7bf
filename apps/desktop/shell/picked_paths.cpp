/*
 * Keeps the paths the user has opened up to the program and answers whether a given path is among
 * them. Picks and written files are resolved to canonical form and stored in sets behind one
 * mutex, and admits() compares against those sets without resolving anything itself, so its caller
 * must pass a canonical path. Save targets live in a set of their own, which admits() does not
 * look at. Written files reach the disk only once keep_written_in() has named the list.
 */
#include "shell/picked_paths.h"

#include "core/replace_file.h"

#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace velmor::shell {

bool path_within(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    // Compares names only, so both paths must already be resolved. A file of /a against folder
    // /a/b runs out of segments at b and is refused.
    if (f == file.end() || *f != *d) return false;
  }
  // Equal paths get here too: a folder counts as within itself.
  return true;
}

void PickedPaths::add(const std::vector<fs::path>& paths) {
  std::lock_guard lock(mu_);
  for (const fs::path& path : paths) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    // A path that does not exist fails here, and the rest of the batch still goes in.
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

void PickedPaths::keep_written_in(const fs::path& list_file) {
  std::lock_guard lock(mu_);
  written_list_ = list_file;
  std::ifstream in(list_file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && fs::path(line).is_absolute()) written_.insert(line);
  files_.insert(written_.begin(), written_.end());
}

void PickedPaths::add_written(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || !canonical.is_absolute() || !fs::is_regular_file(canonical, ec)) return;
  std::lock_guard lock(mu_);
  files_.insert(canonical);
  // Already listed files cause no rewrite, and without a list the path is admitted for this run
  // only.
  if (!written_.insert(canonical).second || written_list_.empty()) return;
  std::string list;
  for (const fs::path& p : written_) {
    const std::string text = p.string();
    // The list holds one path a line, so a name with a line feed would come back as two; it is
    // left out and stays admitted for this run only.
    if (text.find('\n') == std::string::npos) list.append(text).append("\n");
  }
  // Written beside and renamed over, so a crash never leaves half a list.
  // The list is a convenience: a failed write keeps the last one.
  (void)core::replace_file(written_list_, list);
}

namespace {

// The file need not exist yet: its folder is resolved, its name kept.
fs::path save_key(const fs::path& path) {
  // An empty key means refused; a path ending in a slash has no file name to save under.
  if (!path.is_absolute() || !path.has_filename()) return {};
  std::error_code ec;
  // Adding and taking both resolve the folder, so /d/x/../a.txt and /d/a.txt give the same key
  // when x is a plain folder.
  const fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return {};
  return folder / path.filename();
}

}  // namespace

void PickedPaths::add_save_target(const fs::path& path) {
  const fs::path key = save_key(path);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  save_targets_.insert(key);
}

bool PickedPaths::take_save_target(const fs::path& path) {
  const fs::path key = save_key(path);
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  // Looking up and removing are one step under the lock, so of two simultaneous takers just one
  // gets true.
  return save_targets_.erase(key) > 0;
}

}  // namespace velmor::shell
