#include "shell/single_instance.h"

#include "core/hash.h"
#include "core/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRequest = "focus\n";
constexpr std::string_view kAnswer = "ok\n";

core::Error os_error(const std::string& what) {
  return core::Error(what + ": " + std::strerror(errno), core::ErrorKind::Io);
}

// The socket's address: its path when that fits, else an abstract name from
// the path's hash (a deep runtime folder must not cost the single instance).
struct Address {
  sockaddr_un addr{};
  socklen_t size = 0;
  bool abstract = false;
};

Address make_address(const fs::path& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() < sizeof(a.addr.sun_path)) {
    std::memcpy(a.addr.sun_path, text.c_str(), text.size() + 1);
    a.size = sizeof a.addr;
    return a;
  }
  const std::string name = "velmor-" + core::sha256_hex(text).substr(0, 32) + ".sock";
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  a.abstract = true;
  return a;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

// Reads up to `limit` bytes until a line feed; the whole line must arrive
// within `total`, however the sender spaces its bytes.
std::string read_line(int fd, std::size_t limit, std::chrono::milliseconds total) {
  const auto deadline = std::chrono::steady_clock::now() + total;
  std::string out;
  char c = 0;
  while (out.size() < limit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers one accepted connection; true for a show request of this user.
bool answer_connection(int fd, std::chrono::milliseconds line_deadline) {
  const bool asked = peer_is_this_user(fd) && read_line(fd, 64, line_deadline) == kRequest;
  if (asked) write_all(fd, kAnswer);
  ::close(fd);
  return asked;
}

// Asks the running instance to show its window. False when nobody listens.
bool ask_primary(const fs::path& socket_path) {
  const Address a = make_address(socket_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // An abstract name is open to every user: only our own listener counts.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.size) == 0 && peer_is_this_user(fd);
  if (ok) {
    write_all(fd, kRequest);
    ok = read_line(fd, 16, std::chrono::milliseconds(2000)) == kAnswer;
  }
  ::close(fd);
  return ok;
}

}  // namespace

core::Result<fs::path> single_instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(runtime, ec)) return fs::path(runtime);
  }
  return core::resolve_app_data_dir();
}

core::Result<SingleInstance> SingleInstance::claim(const fs::path& dir, std::string_view identifier,
                                                   std::chrono::milliseconds wait) {
  (void)core::create_private_dirs(dir);
  const fs::path lock_path = dir / (std::string(identifier) + ".lock");
  SingleInstance guard;
  guard.socket_path_ = dir / (std::string(identifier) + ".sock");

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return os_error("Failed to open " + lock_path.string());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return os_error("Failed to lock " + lock_path.string());
    }
    // Someone runs: it may still be starting, so give it a moment to listen.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!ask_primary(guard.socket_path_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return guard;
  }
  guard.lock_fd_ = lock_fd;

  // From here on the lock is ours whatever happens to the socket: without a
  // socket a second launch cannot bring the window up, but it still stops.
  const Address a = make_address(guard.socket_path_);
  guard.abstract_ = a.abstract;
  if (!a.abstract) ::unlink(guard.socket_path_.c_str());  // left by a process that died; we hold the lock
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return guard;
  const mode_t old_mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.size) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 8) != 0) {
    ::close(fd);
    return guard;
  }
  guard.listen_fd_ = fd;
  return guard;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      server_(std::move(other.server_)),
      socket_path_(std::move(other.socket_path_)),
      abstract_(other.abstract_) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    release();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    server_ = std::move(other.server_);
    socket_path_ = std::move(other.socket_path_);
    abstract_ = other.abstract_;
  }
  return *this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::serve(std::function<void()> on_request, std::chrono::milliseconds line_deadline) {
  if (listen_fd_ < 0 || server_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return;
  // A thread of its own: it blocks in poll() on the socket for the whole session.
  server_ = std::thread([listen = listen_fd_, wake = wake_fd_, on_request = std::move(on_request), line_deadline] {
    for (;;) {
      pollfd p[2] = {{listen, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      const int fd = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (answer_connection(fd, line_deadline) && on_request) on_request();
    }
  });
}

void SingleInstance::stop_serving() {
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    server_.join();
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

void SingleInstance::release() {
  stop_serving();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    if (!abstract_) ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

bool SingleInstance::accept_request(std::chrono::milliseconds line_deadline) {
  if (listen_fd_ < 0) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  return answer_connection(fd, line_deadline);
}

}  // namespace velmor::shell
