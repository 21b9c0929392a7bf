/*
 * Narrows the modes of a folder tree once, then keeps doing so from a background thread fed by
 * inotify. `start` does the first pass and places the watches before the thread begins, so
 * `watched` passes from one thread to the other without a lock. The thread turns each event into a
 * path, narrows it, and watches new folders in turn. An eventfd, written by the destructor of
 * `Impl`, ends the thread.
 */
#include "core/private_tree.h"

#include "core/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace velmor::core {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDirMode = 0700;
// IN_ATTRIB also reports the chmod made by `narrow` itself; the second look finds the mode already
// right, so it ends there.
constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;

// Answers true for a folder (to be watched in turn).
bool narrow(const fs::path& p) {
  // lstat describes a link itself, which is neither a folder nor a regular file, so its target
  // stays untouched.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 07777) != kPrivateDirMode) ::chmod(p.c_str(), kPrivateDirMode);
    return true;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 07700);
  return false;
}

}  // namespace

struct PrivateTreeKeeper::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  fs::path root;
  std::map<int, fs::path> watched;  // the watching thread's own
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      // The thread uses both descriptors, so it must be joined before they are closed.
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches `dir` and the folders under it, narrowing what is already there:
  // a folder's content may have been made before its watch was in place.
  void watch_tree(const fs::path& dir) {
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kEvents);
    if (wd < 0) return;
    // Adding a watch for a folder already watched gives the same descriptor, so this refreshes its
    // path, for instance after a rename.
    watched[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (narrow(it->path())) watch_tree(it->path());
    }
  }

  void run() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      // Events vary in size: each is a header plus `len` bytes of padded name.
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          // Events were lost: go over the whole tree again.
          (void)make_private_tree(root);
          watch_tree(root);
          continue;
        }
        if (e->mask & IN_IGNORED) {
          watched.erase(e->wd);
          continue;
        }
        const auto dir = watched.find(e->wd);
        if (dir == watched.end()) continue;
        const fs::path p = e->len > 0 ? dir->second / e->name : dir->second;
        if (narrow(p) && e->len > 0 && (e->mask & (IN_CREATE | IN_MOVED_TO))) watch_tree(p);
      }
    }
  }
};

Result<std::unique_ptr<PrivateTreeKeeper>> PrivateTreeKeeper::start(const fs::path& dir) {
  VELMOR_TRY(make_private_tree(dir));
  std::unique_ptr<PrivateTreeKeeper> keeper(new PrivateTreeKeeper());
  keeper->impl_ = std::make_unique<Impl>();
  Impl& impl = *keeper->impl_;
  impl.root = dir;
  impl.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl.stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl.inotify_fd < 0 || impl.stop_fd < 0)
    return Error(std::string("cannot watch ") + dir.string() + ": " + std::strerror(errno), ErrorKind::Io);
  // `watch_tree` passes over failures in silence, so the root is tried here first to have one
  // reported.
  if (::inotify_add_watch(impl.inotify_fd, dir.c_str(), kEvents) < 0)
    return Error(std::string("cannot watch ") + dir.string() + ": " + std::strerror(errno), ErrorKind::Io);
  impl.watch_tree(dir);
  impl.thread = std::thread([&impl] { impl.run(); });
  return keeper;
}

PrivateTreeKeeper::~PrivateTreeKeeper() = default;

}  // namespace velmor::core
