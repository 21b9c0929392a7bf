// The single-instance socket under clients that misbehave, and in folders
// whose socket path does not fit a socket address.

#include "shell/single_instance.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace shell = velmor::shell;
using namespace std::chrono_literals;

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open. The path
// must fit sun_path together with its terminating zero.
int connect_to(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns writing to a closed connection into an error; otherwise SIGPIPE would end the
// whole test program.
void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An error ends the reading just as a close does, so the result is whatever came before it.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

TEST(SingleInstanceServer, ALineSentSlowerThanTheDeadlineIsDroppedAndTheNextClientIsServed) {
  velmor::testing::TempHome home;
  auto first = shell::SingleInstance::claim(home.root(), "test.app");
  ASSERT_TRUE(first.ok() && first->primary());

  std::atomic<int> requests{0};
  std::promise<std::thread::id> served_on;
  first->serve(
      [&] {
        // fetch_add returns the count before the addition, so only the first request fills the
        // promise; filling it twice would throw.
        if (requests.fetch_add(1) == 0) served_on.set_value(std::this_thread::get_id());
      },
      250ms);

  // Every byte comes well within any per-read limit, the line as a whole does not.
  const int slow = connect_to(home.root() / "test.app.sock");
  ASSERT_GE(slow, 0);
  send_text(slow, "fo");
  // 900 ms is far past the 250 ms deadline. The two parts together spell the accepted "focus"
  // line, so lateness is the only reason to refuse it. The second send goes unchecked, as the
  // connection may be closed already.
  std::this_thread::sleep_for(900ms);
  ::send(slow, "cus\n", 4, MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(slow), "");
  ::close(slow);

  const int quick = connect_to(home.root() / "test.app.sock");
  ASSERT_GE(quick, 0);
  send_text(quick, "focus\n");
  EXPECT_EQ(read_to_end(quick), "ok\n");
  ::close(quick);

  // The callback runs on the server's thread, never on the caller's loop.
  auto served = served_on.get_future();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_NE(served.get(), std::this_thread::get_id());
  // Stopped before the count is read, so no request can still be changing it.
  first->stop_serving();
  EXPECT_EQ(requests.load(), 1);
}

TEST(SingleInstanceServer, AFolderTooDeepForASocketPathStillAllowsOneInstance) {
  velmor::testing::TempHome home;
  // Each name is short enough for a folder, but the two with their separators already pass the 108
  // bytes that sun_path has on Linux.
  const fs::path dir = home.root() / std::string(60, 'r') / std::string(60, 'u');
  ASSERT_GT((dir / "test.app.sock").string().size(), sizeof(sockaddr_un::sun_path));

  auto first = shell::SingleInstance::claim(dir, "test.app");
  ASSERT_TRUE(first.ok()) << first.error().full_message();
  ASSERT_TRUE(first->primary());
  ASSERT_GE(first->listen_fd(), 0);
  std::promise<void> asked;
  first->serve([&] { asked.set_value(); });

  // Can run on this thread, because serve() answers the request from its own.
  auto second = shell::SingleInstance::claim(dir, "test.app");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->primary());
  EXPECT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);

  first->release();
  auto third = shell::SingleInstance::claim(dir, "test.app");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->primary());
}
