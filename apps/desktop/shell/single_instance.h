#pragma once
// One running instance per user: a lock file says who runs, and a Unix socket
// beside it lets a second launch ask the first to show its window. Both live
// in $XDG_RUNTIME_DIR (or the data directory when it is not set).

#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace velmor::shell {

// The folder of the lock and the socket.
core::Result<std::filesystem::path> single_instance_dir();

class SingleInstance {
 public:
  // Claims the instance in `dir`. When another process holds it, that
  // process is asked to show its window (waiting up to `wait` for it to
  // listen) and a non-primary guard is answered.
  static core::Result<SingleInstance> claim(const std::filesystem::path& dir, std::string_view identifier,
                                            std::chrono::milliseconds wait = std::chrono::seconds(3));

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  bool primary() const { return lock_fd_ >= 0; }
  // The listening socket of the primary (-1 otherwise); readable when a
  // second launch is waiting.
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection. True when it is a request of this user
  // to show the window; it is answered either way.
  bool accept_request();
  // Gives the lock and the socket up (before a restart).
  void release();

 private:
  SingleInstance() = default;

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace velmor::shell
