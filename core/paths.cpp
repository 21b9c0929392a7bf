/*
 * Works out where the application keeps its data, creates folders that only their owner can open,
 * and judges path names as text. The folder lookups prefer an absolute XDG_DATA_HOME and otherwise
 * build on a home folder. Both ways of creating folders map errno to an error kind through the
 * same helper when they return a Status. The name and link checks towards the end work on the text
 * alone and do not touch the file system.
 */
#include "core/paths.h"

#include "core/text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

namespace velmor::core {

namespace fs = std::filesystem;
using core::Error;
using core::ErrorKind;
using core::Result;

namespace {

// $XDG_DATA_HOME when it is set to an absolute path; relative or empty values
// are ignored, as the base-directory convention asks.
const char* xdg_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg == nullptr || xdg[0] != '/') return nullptr;
  return xdg;
}

fs::path data_dir_under_home(const fs::path& home) {
  return home / ".local" / "share" / kAppFolderName;
}

Result<fs::path> home_from_user_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system states no limit, so a starting size is chosen here.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles, 16384 to 32768 and so on, until it
    // reaches 1 MiB; after that ERANGE falls through to the error below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0')
      return Error("no home directory in the user database", ErrorKind::NotFound);
    // pw_dir points into buf, so it is copied into a path before buf is destroyed.
    return fs::path(pw.pw_dir);
  }
}

}  // namespace

// Fails when HOME is unset, whereas config_dir() goes on to ask the user database.
Result<fs::path> resolve_app_data_dir() {
  if (const char* xdg = xdg_data_home()) return fs::path(xdg) / kAppFolderName;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return Error("environment variable not found", ErrorKind::NotFound);
  if (!core::is_valid_utf8(home)) return Error("environment variable was not valid unicode", ErrorKind::InvalidInput);
  return data_dir_under_home(home);
}

// An empty HOME counts as unset.
Result<fs::path> find_home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  return home_from_user_database();
}

Result<fs::path> config_dir() {
  if (const char* xdg = xdg_data_home()) return fs::path(xdg) / kAppFolderName;
  auto home = find_home_dir();
  if (!home.ok()) return std::move(home).error().context("Failed to get config directory");
  return data_dir_under_home(*home);
}

std::vector<std::filesystem::path> database_files(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out;
  const std::string db = (data_dir / kDatabaseFile).string();
  // The suffix is joined to the whole name as a string, since operator/ would make it a child: a
  // database x gives x, x-wal, x-shm and x-journal in the same folder.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) out.emplace_back(db + suffix);
  return out;
}

namespace {

// A failed folder creation by its cause: no space, no right to write, or other.
core::ErrorKind folder_failure_kind(int err) {
  if (err == ENOSPC || err == EDQUOT) return core::ErrorKind::NoSpace;
  if (err == EACCES || err == EPERM || err == EROFS) return core::ErrorKind::ReadOnly;
  return core::ErrorKind::Io;
}

}  // namespace

// Only a failure to create dir is reported; tightening the modes is best effort. Paths in
// narrowed_later keep their mode, and they are compared exactly, so they must be spelled as dir
// followed by the relative name.
core::Status make_private_tree(const std::filesystem::path& dir,
                               const std::vector<std::filesystem::path>& narrowed_later) {
  namespace fs = std::filesystem;
  constexpr mode_t kPrivateDirMode = 0700;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Missing parents get the usual umask-based mode; only dir itself is made 0700. An error here
    // is not checked, because the mkdir() below then fails too.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
      // Saved at once, because the is_directory() call below may overwrite errno.
      const int err = errno;
      // EEXIST is fine if a folder is there now, for example one another process made since the
      // first check.
      if (err != EEXIST || !fs::is_directory(dir, ec))
        return core::Error("Failed to create " + dir.string() + ": " + std::strerror(err), folder_failure_kind(err));
    }
  }
  const auto narrow = [](const fs::path& p) {
    struct stat st {};
    // lstat() looks at a link itself, so a link's target is not changed through it. The 07777 mask
    // includes the setgid and sticky bits, so a folder with mode 02700 is reset as well.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != kPrivateDirMode)
      ::chmod(p.c_str(), kPrivateDirMode);
  };
  // Files others could read (what libraries and tools wrote with the usual
  // umask) keep only their owner's bits.
  const auto narrow_file = [](const fs::path& p) {
    struct stat st {};
    // Mode 0644 has bits in 077 and becomes 0600; 0755 becomes 0700, so the owner can still
    // execute it.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(p.c_str(), st.st_mode & 07700);
  };
  // The iterator below does not yield dir itself, so it is handled first.
  narrow(dir);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Has to precede is_directory(), which follows links and would report a linked folder as a
    // real one.
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) narrow(it->path());
    else if (std::find(narrowed_later.begin(), narrowed_later.end(), it->path()) == narrowed_later.end())
      narrow_file(it->path());
  }
  return core::ok();
}

namespace {

// 0 or the errno of the failed mkdir (ENOTDIR when the path is no folder).
int mkdir_private(const std::filesystem::path& dir, std::filesystem::path& failed) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An existing folder is accepted as it is; its mode is not changed.
  if (fs::is_directory(dir, ec)) return 0;
  fs::path partial;
  // Creates the path one level at a time, so that every missing parent gets 0700 too. For /a/b it
  // skips the root, then tries /a and /a/b.
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    // EEXIST also comes back when a plain file has that name. The next level's mkdir() then fails
    // with ENOTDIR, or the last check below catches it.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      failed = partial;
      return errno;
    }
  }
  failed = dir;
  return fs::is_directory(dir, ec) ? 0 : ENOTDIR;
}

}  // namespace

core::Status create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path failed;
  const int err = mkdir_private(dir, failed);
  // Reached when dir itself is something other than a folder, or when its direct parent is. A file
  // higher up leaves failed at a shorter path and gets the errno text instead.
  if (err == ENOTDIR && failed == dir)
    return core::Error("Failed to create " + dir.string() + ": not a folder", core::ErrorKind::Io);
  if (err != 0)
    return core::Error("Failed to create " + failed.string() + ": " + std::strerror(err), folder_failure_kind(err));
  return core::ok();
}

bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  std::filesystem::path failed;
  const int err = mkdir_private(dir, failed);
  ec = err == 0 ? std::error_code() : std::error_code(err, std::generic_category());
  return err == 0;
}

core::Status check_path_text(std::string_view path) {
  // C calls end a path at the first NUL, so "a\0b" would silently name "a".
  if (path.find('\0') != std::string_view::npos)
    return core::Error("the path holds a NUL byte", core::ErrorKind::InvalidInput);
  return core::ok();
}

bool entry_stays_inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Refuses ".." as a whole component wherever it stands, even in "a/../b" which would end up
  // inside; a name such as "a..b" passes.
  for (const auto& part : std::filesystem::path(name))
    if (part == "..") return false;
  return true;
}

// Counts folder levels below the root, starting from the folder that holds the link. For name
// "a/b/link" the depth starts at 2: target "../../x" goes 1, 0, 1 and passes, while "../../../x"
// reaches -1 and fails. A ".." in name would count as a level down, so name should have passed
// entry_stays_inside() first.
bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : std::filesystem::path(name).parent_path())
    if (part != "." && !part.empty()) ++depth;
  for (const auto& part : std::filesystem::path(target)) {
    if (part == "..") --depth;
    else if (part != "." && !part.empty()) ++depth;
    // Tested at each step, because a target may leave the root and come back: from depth 2,
    // "../../../a/b" ends at 1 after touching -1.
    if (depth < 0) return false;
  }
  return true;
}

std::string safe_file_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative, pass as below 0x20 and be
    // replaced.
    const auto u = static_cast<unsigned char>(c);
    // Each replaced byte becomes one underscore, so the length stays the same: "a/b:c" gives
    // "a_b_c".
    if (u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

// Matches by name and case-sensitively: "path" and "output_dir" count, while a bare "dir" or
// "file" does not, because those occur only as endings after an underscore.
bool is_path_argument(std::string_view key) {
  for (std::string_view whole : {"path", "paths", "folder", "files", "directory"})
    if (key == whole) return true;
  for (std::string_view end : {"_path", "_paths", "_dir", "_file", "_folder", "_directory"})
    if (key.ends_with(end)) return true;
  return false;
}

}  // namespace velmor::core
