/*
 * Turns inotify events for a directory tree into callback results. watch opens the descriptors,
 * places the watches and starts the thread; run waits in poll, splits what it reads into events
 * and passes each to handle, which calls back. dirs_ maps a watch descriptor to its path, since an
 * event carries just the descriptor and a name. The map has no lock: watch fills it before the
 * thread starts, and from then on the thread alone changes it.
 */
#include "sync_v2/files/inotify_watcher.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::sync_v2::files {
namespace fs = std::filesystem;
namespace {

// IN_ONLYDIR makes adding a watch fail if the path is no longer a directory, and IN_DONT_FOLLOW
// keeps a link from pulling in a tree elsewhere.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

WatchResult note(NotifyKind kind, std::vector<fs::path> paths) {
  WatchResult r;
  r.notification = Notification{kind, std::move(paths)};
  return r;
}

}  // namespace

core::Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::watch(const fs::path& folder, WatchCallback callback) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return core::Error(fmt::format("{}: {}", folder.string(), os_error(errno)));
  if (!S_ISDIR(st.st_mode)) return core::Error(fmt::format("{}: Not a directory", folder.string()));
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return core::Error("inotify: " + os_error(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return core::Error("eventfd: " + os_error(err));
  }
  // The object now owns both descriptors, so an early return closes them through the destructor,
  // which skips the join as no thread runs yet.
  std::unique_ptr<InotifyWatcher> w(new InotifyWatcher(fd, wake, std::move(callback)));
  const int root = ::inotify_add_watch(fd, folder.c_str(), kMask);
  if (root < 0) return core::Error(fmt::format("{}: {}", folder.string(), os_error(errno)));
  w->dirs_[root] = folder;
  w->root_wd_ = root;
  bool complete = true;
  // Directories below the root; the root's own watch is in place already.
  std::vector<fs::path> none;
  if (DIR* d = ::opendir(folder.c_str())) {
    std::vector<fs::path> subdirs;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat cs {};
      const fs::path child = folder / name;
      if (::lstat(child.c_str(), &cs) == 0 && S_ISDIR(cs.st_mode)) subdirs.push_back(child);
    }
    ::closedir(d);
    // add_tree stands left of && so that it still runs after an earlier failure.
    for (const fs::path& sub : subdirs) complete = w->add_tree(sub, nullptr) && complete;
  }
  // This call happens on the caller's thread, before the reader starts.
  if (!complete) w->callback_(WatchResult{std::nullopt, std::nullopt, true});
  // A thread of its own: it blocks in read() on the inotify descriptor.
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

// Writing to the eventfd wakes poll. The descriptors are closed after the join because run still
// uses them. Must not be triggered from the callback, where the thread would join itself.
InotifyWatcher::~InotifyWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(fd_);
  ::close(wake_fd_);
}

bool InotifyWatcher::add_tree(const fs::path& dir, std::vector<fs::path>* found) {
  // Watching before listing means an entry made in between is seen by the listing, an event or
  // both. It may be reported twice, but the reverse order could miss it.
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return false;
  dirs_[wd] = dir;
  bool ok = true;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::vector<fs::path> subdirs;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = dir / name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (found) found->push_back(child);
    if (S_ISDIR(st.st_mode)) subdirs.push_back(child);
  }
  ::closedir(d);
  for (const fs::path& sub : subdirs) ok = add_tree(sub, found) && ok;
  return ok;
}

void InotifyWatcher::remove_tree(const fs::path& dir) {
  // The slash keeps /r/ab in place when /r/a is removed.
  const std::string prefix = dir.string() + "/";
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    const std::string p = it->second.string();
    if (p == dir.string() || p.starts_with(prefix)) {
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyWatcher::handle(const struct inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    callback_(WatchResult{std::nullopt, std::nullopt, true});
    return;
  }
  if (ev.mask & IN_IGNORED) {
    dirs_.erase(ev.wd);
    return;
  }
  auto dir = dirs_.find(ev.wd);
  // Events still queued for a watch that remove_tree has dropped end here.
  if (dir == dirs_.end()) return;
  if (ev.mask & IN_DELETE_SELF) {
    // Only the watched root itself matters here: a removed subdirectory is
    // reported by its parent.
    if (ev.wd == root_wd_) {
      callback_(note(NotifyKind::Remove, {dir->second}));
      callback_(WatchResult{std::nullopt, std::nullopt, true});
    }
    return;
  }
  // Without a name the event concerns the watched directory itself; for a subdirectory, the
  // parent's watch reports the change by name.
  if (ev.len == 0) return;
  const fs::path path = dir->second / ev.name;
  const bool is_dir = ev.mask & IN_ISDIR;
  if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
    if (is_dir) {
      std::vector<fs::path> inside;
      const bool ok = add_tree(path, &inside);
      // The directory goes first, ahead of its contents.
      inside.insert(inside.begin(), path);
      callback_(note(NotifyKind::Create, std::move(inside)));
      if (!ok) callback_(WatchResult{std::nullopt, std::nullopt, true});
    } else {
      callback_(note(NotifyKind::Create, {path}));
    }
  } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
    // A moved directory keeps its kernel watches and would go on reporting under the old path. A
    // deleted one loses them by itself and is cleaned up through IN_IGNORED.
    if (is_dir && (ev.mask & IN_MOVED_FROM)) remove_tree(path);
    callback_(note(NotifyKind::Remove, {path}));
  } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
    callback_(note(NotifyKind::Modify, {path}));
  }
}

void InotifyWatcher::run() {
  alignas(struct inotify_event) char buf[64 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  for (;;) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      callback_(WatchResult{std::nullopt, os_error(errno), true});
      return;
    }
    // Checked before the event queue, so a stop does not wait for pending events.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking: an emptied queue gives -1 and control returns to poll.
      if (len <= 0) break;
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        handle(*ev);
        // ev->len includes the name's padding, so this lands on the next header.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  }
}

}  // namespace velmor::sync_v2::files
