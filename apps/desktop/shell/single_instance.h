#pragma once
// One running instance per user: a lock file says who runs, and a Unix socket
// beside it lets a second launch ask the first to show its window. Both live
// in $XDG_RUNTIME_DIR (or the data directory when it is not set). When the
// socket's path does not fit an address, the socket takes an abstract name
// made from a hash of that path; the lock stays a file either way.

#include "core/result.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace velmor::shell {

// How long a connection may take to send its whole request line.
inline constexpr std::chrono::milliseconds kRequestLineDeadline{1000};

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
  // to show the window, sent whole within `line_deadline`; it is answered
  // either way.
  bool accept_request(std::chrono::milliseconds line_deadline = kRequestLineDeadline);
  // Takes requests on a thread of its own, so a slow client never holds up
  // the caller's loop; `on_request` runs on that thread, once per complete
  // request. Stops with stop_serving() or release().
  void serve(std::function<void()> on_request, std::chrono::milliseconds line_deadline = kRequestLineDeadline);
  void stop_serving();
  // Gives the lock and the socket up (before a restart).
  void release();

 private:
  SingleInstance() = default;

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the serving thread
  std::thread server_;
  std::filesystem::path socket_path_;
  bool abstract_ = false;  // the socket has an abstract name, no file to unlink
};

}  // namespace velmor::shell
