/*
 * Decides which local paths the program may show, index or open. A path from outside is first made
 * canonical, so links and ".." are gone before it is compared; then the rule for the data folder
 * is applied, and only after it the reasons to admit: configured, indexed or picked by the user.
 * Callers should go on with the returned path, not the text they passed in. The check for opening
 * stands apart: it looks only at the kind and mode of the file and does not repeat the access
 * check.
 */
#include "commands/preview_access.h"

#include "config/app_config.h"
#include "config/config_access.h"
#include "core/paths.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace velmor::commands {
namespace {

// Whole path segments: /a/b holds /a/b/x, not /a/bc/x.
bool inside(const fs::path& file, const fs::path& folder) {
  // Walks both paths side by side. A folder counts as inside itself, and an empty folder path has
  // no segments to compare and so would hold every file; callers have to rule that out.
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    // The first test covers a file path shorter than the folder: /a runs out before /a/b does.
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
      // weakly_canonical also accepts a path that no longer exists. An entry that cannot be
      // resolved is passed over and the others still count.
      const fs::path root = fs::weakly_canonical(folder.path, ec);
      // The empty path is excluded because inside() would accept any file for it.
      if (!ec && !folder.path.empty() && inside(file, root)) found = true;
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
  // The stored text has to equal the canonical path exactly. A failed query counts as not indexed,
  // so an error does not admit a file.
  auto row = state.store->fetch_optional<std::tuple<std::int64_t>>(
      "SELECT id FROM files WHERE path = ?1 LIMIT 1", {file.string()});
  return row.ok() && row->has_value();
}

std::optional<fs::path> data_dir_root() {
  auto dir = core::resolve_app_data_dir();
  if (!dir.ok()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(*dir, ec);
  // A relative or empty root could not be compared with canonical file paths, so it is treated as
  // no root.
  if (ec || !root.is_absolute()) return std::nullopt;
  return root;
}

// The files the program itself shows from its data folder.
bool managed_data_file(const fs::path& file, const fs::path& root) {
  return inside(file, root / core::kChatPasteCacheDir) || inside(file, root / core::kGeneratedImagesDir);
}

// The callback may be unset, and then nothing counts as picked.
bool picked(const state::AppState& state, const fs::path& file) {
  return state.picked_by_user && state.picked_by_user(file);
}

std::string sys_message(int err) { return std::error_code(err, std::generic_category()).message(); }

core::Result<fs::path> resolved(const std::string& path) {
  if (path.empty()) return core::Error("empty path", core::ErrorKind::InvalidInput);
  VELMOR_TRY(core::check_path_text(path));
  std::error_code ec;
  // Unlike weakly_canonical, this needs the file to exist. Any failure, a denied folder included,
  // is answered as NotFound.
  fs::path file = fs::canonical(path, ec);
  if (ec) return core::Error(path + ": " + ec.message(), core::ErrorKind::NotFound);
  return file;
}

}  // namespace

// Expects a canonical path, since the segments are compared as text and a link or ".." would not
// be followed.
bool inside_data_dir(const fs::path& file) {
  const auto root = data_dir_root();
  return root && inside(file, *root);
}

core::Result<fs::path> accessible_local_path(const state::AppState& state, const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(fs::path file, resolved(path));
  // The database, the settings and the keys of the data folder stay inside
  // the program, even when a configured folder holds the data folder.
  if (const auto root = data_dir_root(); root && inside(file, *root)) {
    // Pasted and generated files are admitted at once, with no need to be configured or indexed.
    if (managed_data_file(file, *root)) return file;
    return core::Error(path + " is inside the data folder", core::ErrorKind::InvalidInput);
  }
  if (!configured(state, file) && !indexed(state, file) && !picked(state, file))
    return core::Error(path + " is neither indexed nor inside a configured or chosen folder",
                       core::ErrorKind::InvalidInput);
  return file;
}

core::Result<fs::path> previewable_local_file(const state::AppState& state, const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(fs::path file, accessible_local_path(state, path));
  // Opened only as a test, and the handle is dropped: an accessible path that does not open as a
  // regular file is refused.
  VELMOR_TRY(core::RegularFile::open(file));
  return file;
}

// Stricter than accessible_local_path: the managed files of the data folder are refused too, and
// an index row is no reason to admit. Otherwise a row left from a folder since removed from the
// settings would keep its file indexable.
core::Result<fs::path> indexable_local_path(const state::AppState& state, const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(fs::path file, resolved(path));
  if (inside_data_dir(file)) return core::Error(path + " is inside the data folder", core::ErrorKind::InvalidInput);
  if (!configured(state, file) && !picked(state, file))
    return core::Error(path + " is not inside a configured or chosen folder", core::ErrorKind::InvalidInput);
  return file;
}

core::Status openable_local_file(const fs::path& file) {
  struct stat st{};
  // stat follows links, so the target is what gets judged.
  if (::stat(file.c_str(), &st) != 0) return core::Error(sys_message(errno));
  // Has to come before the mode test, because directories normally carry execute bits and would be
  // refused as programs.
  if (S_ISDIR(st.st_mode)) return core::ok();
  const std::string name = file.filename().string();
  // Takes the text after the last dot, in any case: "a.txt.Desktop" and a bare ".desktop" are both
  // refused.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && core::to_ascii_lower(name.substr(dot + 1)) == "desktop")
    return core::Error("refusing to open a launcher: " + file.string(), core::ErrorKind::InvalidInput);
  // One execute bit for anyone is enough: 0644 & 0111 is 0 and passes, 0744 & 0111 is 0100 and is
  // refused. Pipes, sockets and devices are refused whatever their mode.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
    return core::Error("refusing to open a program: " + file.string(), core::ErrorKind::InvalidInput);
  return core::ok();
}

}  // namespace velmor::commands
