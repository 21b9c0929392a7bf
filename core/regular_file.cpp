/*
 * Opens a path, checks the opened descriptor rather than the name, and reads from it within a byte
 * budget. For a whole file the limit is tested twice: on the size seen at open, which saves a
 * useless read, and again on what the read found, since a file can grow in between or report less
 * than it holds.
 */
#include "core/regular_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor::core {
namespace {

std::string sys_message(int err) { return std::error_code(err, std::generic_category()).message(); }

Error not_regular(const std::filesystem::path& path) {
  return Error(path.string() + ": " + std::string(kNotRegularFile), ErrorKind::InvalidInput);
}

}  // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RegularFile> RegularFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; O_NOFOLLOW makes a link in the
  // last place fail with ELOOP.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return not_regular(path);
    return Error(sys_message(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
  }
  // Takes ownership of the descriptor at once, so the early returns below close it.
  RegularFile file(fd, 0, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error(sys_message(errno), ErrorKind::Io);
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.mode_ = static_cast<unsigned>(st.st_mode & 07777);
  return file;
}

Result<RegularFile::Bytes> RegularFile::read_up_to(std::uint64_t max_bytes) {
  Bytes out;
  // The size is only a hint for the allocation, capped by the budget; the loop reads to the end
  // whatever it says.
  if (size_ > 0) out.data.reserve(static_cast<std::size_t>(std::min(size_, max_bytes)));
  char buf[64 * 1024];
  while (true) {
    // One byte past the budget tells a longer file from one that fits.
    const std::uint64_t room = max_bytes + 1 - out.data.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buf));
    const ssize_t n = ::read(fd_, buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(sys_message(errno), ErrorKind::Io);
    }
    out.data.append(buf, static_cast<std::size_t>(n));
    // With a budget of 10 and 8 bytes held, up to 3 more are asked for; 11 held proves there was
    // more, so the data is cut to 10.
    if (out.data.size() > max_bytes) {
      out.data.resize(static_cast<std::size_t>(max_bytes));
      out.truncated = true;
      break;
    }
  }
  return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  VELMOR_ASSIGN_OR_RETURN(RegularFile file, RegularFile::open(path));
  auto too_big = [&] {
    return Error(fmt::format("{}: the file is larger than the limit of {} bytes", path.string(), max_bytes),
                 ErrorKind::InvalidInput);
  };
  if (file.size() > max_bytes) return too_big();
  VELMOR_ASSIGN_OR_RETURN(RegularFile::Bytes bytes, file.read_up_to(max_bytes));
  if (bytes.truncated) return too_big();
  return std::move(bytes.data);
}

}  // namespace velmor::core
