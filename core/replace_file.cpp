/*
 * Writes the content to a temporary file, flushes it if asked, and renames it over the target,
 * which is untouched until that rename. A failure after the temporary file was created removes it
 * again, and the error carries both the system's reason and the step reached.
 */
#include "core/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmor::core {
namespace {

// A write may take only part of the text, so the loop drops what was taken and goes on. On false,
// errno still holds the reason.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Error failure(int err, ReplaceStep step) {
  return Error(std::generic_category().message(err), err == ENOSPC || err == EDQUOT ? ErrorKind::NoSpace : ErrorKind::Io)
      .with_payload(step);
}

}  // namespace

Status replace_file(const std::filesystem::path& target, std::string_view content, const ReplaceFileOptions& options) {
  std::filesystem::path temp = options.temp;
  if (temp.empty()) {
    temp = target;
    temp += ".tmp";
  }
  mode_t mode = static_cast<mode_t>(options.mode & 07777);
  bool set_mode = options.exact_mode;
  if (options.keep_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      // The umask applies to the mode given to open, so a kept 0664 would become 0644 under umask
      // 022 without the fchmod.
      set_mode = true;
    }
  }
  // A temporary file of the same name is a leftover of a write that
  // stopped: it goes, so nothing it was (a link, other bits) carries over.
  if (!options.exclusive) ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failure(errno, ReplaceStep::Write);
  auto fail = [&](int err, ReplaceStep step) {
    ::unlink(temp.c_str());
    return failure(err, step);
  };
  if ((set_mode && ::fchmod(fd, mode) != 0) || !write_all(fd, content)) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(err, ReplaceStep::Write);
  }
  if (options.sync_file && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err, ReplaceStep::Sync);
  }
  // Some file systems report a failed write only at close, so this is checked while the old target
  // is still in place.
  if (::close(fd) != 0) return fail(errno, ReplaceStep::Write);
  if (options.before_rename) options.before_rename();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, ReplaceStep::Rename);
  if (options.sync_folder) {
    // A bare name such as "notes.txt" has no parent path; its folder is the current one.
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace velmor::core
