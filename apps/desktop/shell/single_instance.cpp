#include "shell/single_instance.h"

#include "core/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

bool make_address(const fs::path& path, sockaddr_un& addr) {
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Reads up to `limit` bytes until a line feed, waiting at most `timeout_ms`
// for each piece.
std::string read_line(int fd, std::size_t limit, int timeout_ms) {
  std::string out;
  char c = 0;
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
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

// Asks the running instance to show its window. False when nobody listens.
bool ask_primary(const fs::path& socket_path) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    write_all(fd, kRequest);
    ok = read_line(fd, 16, 2000) == kAnswer;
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
  std::error_code ec;
  fs::create_directories(dir, ec);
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

  sockaddr_un addr{};
  if (!make_address(guard.socket_path_, addr))
    return core::Error("socket path too long: " + guard.socket_path_.string(), core::ErrorKind::InvalidInput);
  ::unlink(guard.socket_path_.c_str());  // left by a process that died; we hold the lock
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error("Failed to create the instance socket");
  const mode_t old_mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 8) != 0) {
    auto error = os_error("Failed to listen on " + guard.socket_path_.string());
    ::close(fd);
    return error;
  }
  guard.listen_fd_ = fd;
  return guard;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    release();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    socket_path_ = std::move(other.socket_path_);
  }
  return *this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

bool SingleInstance::accept_request() {
  if (listen_fd_ < 0) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool same_user =
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
  const bool asked = same_user && read_line(fd, 64, 500) == kRequest;
  if (asked) write_all(fd, kAnswer);
  ::close(fd);
  return asked;
}

}  // namespace velmor::shell
