/*
 * Finds or creates the configuration directory and keeps two small marker files in it. Both
 * writers go through ensure_config_dir first, so the directory exists before the file is opened,
 * and then share write_file, which replaces the whole content. The readers skip that step and turn
 * a failure into false or none, while the writers return the error with context added.
 */
#include "config/markers.h"

#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velmor::config {

namespace fs = std::filesystem;
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::config_dir;
using core::kSetupCompleteMarker;
using core::kUserEmailMarker;

namespace {

constexpr std::string_view kModule = "initialize";

Error errno_error(int err) { return Error(std::strerror(err), ErrorKind::Io); }

// Owner-only folders, each missing parent included.
Status create_dirs(const fs::path& dir) {
  // Grows the path one component at a time: for "/a/b/c" it tries "/a", then "/a/b", then
  // "/a/b/c", since mkdir does not create parents.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part == "." || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      const int err = errno;
      struct stat st{};
      // A directory that is already there counts as success, also when another process has just
      // made it. stat follows symbolic links, so a link to a directory passes too.
      if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // EEXIST at this point means that the name is taken by something other than a usable
      // directory, which ENOTDIR tells the user more clearly.
      return errno_error(err == EEXIST ? ENOTDIR : err);
    }
  }
  return {};
}

// Creates or replaces a small file, owner-only (the e-mail is personal).
Status write_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  const char* p = content.data();
  size_t left = content.size();
  // write may accept only part of the data, so the loop goes on from where it stopped; a call
  // interrupted by a signal is repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return errno_error(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return errno_error(errno);
  return {};
}

}  // namespace

Result<fs::path> ensure_config_dir() {
  VELMOR_ASSIGN_OR_RETURN(fs::path dir, config_dir());
  std::error_code ec;
  // This overload does not throw. If the check itself fails, create_dirs runs and its mkdir calls
  // supply the error to report.
  if (fs::is_directory(dir, ec)) return dir;
  auto created = create_dirs(dir);
  if (!created.ok())
    return std::move(created).error().context("Failed to create config directory: " + dir.string());
  logger::write_log_entry(logger::kInfo, kModule, "Created config directory: " + dir.string());
  return dir;
}

bool is_setup_complete() {
  auto dir = config_dir();
  if (!dir.ok()) return false;
  std::error_code ec;
  // An error during the check reads as "not complete".
  return fs::exists(*dir / kSetupCompleteMarker, ec);
}

Status write_setup_marker() {
  VELMOR_ASSIGN_OR_RETURN(fs::path dir, ensure_config_dir());
  auto written = write_file(dir / kSetupCompleteMarker, core::format_utc_display(core::Instant::now()));
  if (!written.ok()) return std::move(written).error().context("Failed to write setup marker");
  logger::write_log_entry(logger::kInfo, kModule, "Setup marked as complete");
  return {};
}

Status write_user_email_marker(std::string_view email) {
  VELMOR_ASSIGN_OR_RETURN(fs::path dir, ensure_config_dir());
  auto written = write_file(dir / kUserEmailMarker, email);
  if (!written.ok()) return std::move(written).error().context("Failed to save user email");
  logger::write_log_entry(logger::kInfo, kModule, "User email saved: " + std::string(email));
  return {};
}

std::optional<std::string> read_user_email_marker() {
  auto dir = config_dir();
  if (!dir.ok()) return std::nullopt;
  std::ifstream in(*dir / kUserEmailMarker, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // Text that is not valid UTF-8 is treated like an unreadable file, so callers never receive
  // broken text.
  if (in.bad() || !core::is_valid_utf8(text)) return std::nullopt;
  return std::string(core::trim(text));
}

}  // namespace velmor::config
