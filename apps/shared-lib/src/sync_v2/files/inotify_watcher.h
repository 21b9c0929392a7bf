#pragma once
// The platform side of a folder watch: one inotify descriptor and reader
// thread per folder, a watch on every directory below it. A created or
// moved-in directory is watched at once and what it already holds is
// reported as created; a move is a removal plus a creation. A queue
// overflow or a directory that could not be watched is reported as lost.

#include "core/result.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/inotify.h>
#include <vector>

namespace velmor::sync_v2::files {

enum class NotifyKind { Any, Access, Create, Modify, Remove, Other };

struct Notification {
  NotifyKind kind = NotifyKind::Other;
  std::vector<std::filesystem::path> paths;
};

// One result of the watch: a notification, a watcher error, or the news
// that events were lost.
struct WatchResult {
  std::optional<Notification> notification;
  std::optional<std::string> error;
  bool lost = false;
};

using WatchCallback = std::function<void(WatchResult)>;

class InotifyWatcher {
 public:
  // Watches `folder` and everything below it; the callback runs on the
  // watcher's own thread. Fails when the folder cannot be watched.
  static core::Result<std::unique_ptr<InotifyWatcher>> watch(const std::filesystem::path& folder,
                                                            WatchCallback callback);
  ~InotifyWatcher();  // stops the thread; no callback runs afterwards
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

 private:
  InotifyWatcher(int fd, int wake_fd, WatchCallback callback) : fd_(fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}
  // Watches `dir` and the directories below it; the files found (and the
  // directories) are added to `found` when given. False when a watch failed.
  bool add_tree(const std::filesystem::path& dir, std::vector<std::filesystem::path>* found);
  void remove_tree(const std::filesystem::path& dir);
  void run();
  void handle(const ::inotify_event& ev);

  int fd_;
  int wake_fd_;
  WatchCallback callback_;
  int root_wd_ = -1;
  std::map<int, std::filesystem::path> dirs_;
  std::thread thread_;
};

}  // namespace velmor::sync_v2::files
