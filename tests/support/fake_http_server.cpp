/*
 * Runs an httplib server on a background thread and routes requests into Impl::serve(), which
 * records each one, picks a handler and turns its FakeHttpResponse into a plain answer, a chunked
 * stream or a cut connection. Worker threads share Impl with the test's thread: mu guards the
 * handlers, the record and the stopping flag, and is released before a handler runs. Delays and
 * held streams wait on stopping_cv, so stop() can wake them. The port is bound before the thread
 * starts, so it is known when the constructor returns.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmor::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// httplib gives handlers no access to the connection, so the socket is found
// by its two ports and shut down; the worker's answer then goes nowhere.
void shut_down_connection(int local_port, int remote_port) {
  // Linux lists the process's open descriptors here; where the directory cannot be opened, the
  // connection is left as it is.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Fails for files and pipes, and getpeername() fails for the listening socket, so those are
    // skipped.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // A client in the same process holds the same ports the other way round, so its end does not
    // match. The socket is shut down but not closed, as the descriptor still belongs to httplib.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  ::closedir(dir);
}

// httplib adds these to the request headers itself; the client did not send them, so they are kept
// out of the record.
constexpr std::string_view kPseudoHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

FakeHttpRequest record_of(const httplib::Request& req) {
  FakeHttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    bool pseudo = false;
    for (auto p : kPseudoHeaders) pseudo = pseudo || name == p;
    if (!pseudo) r.headers.emplace_back(name, value);
  }
  r.body = req.body;
  for (const auto& [name, part] : req.files) r.form_parts.push_back({name, part.filename, part.content_type, part.content});
  return r;
}

}  // namespace

std::optional<std::string> FakeHttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

FakeHttpResponse FakeHttpResponse::text(int status, std::string body) {
  FakeHttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHttpResponse FakeHttpResponse::json(int status, std::string body) {
  FakeHttpResponse r = text(status, std::move(body));
  r.content_type = "application/json";
  return r;
}

FakeHttpResponse FakeHttpResponse::event_stream(std::vector<std::string> chunks) {
  FakeHttpResponse r;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

// httplib listens with a backlog of 5; a test that opens more connections at
// once would see dropped SYNs and a one-second retransmit.
class Server : public httplib::Server {
 public:
  // svr_sock_ is protected in httplib::Server, hence the subclass. It is valid only after
  // bind_to_any_port(); calling listen() on it again changes just the backlog.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

struct FakeHttpServer::Impl {
  Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, FakeHttpHandler> handlers;
  FakeHttpHandler fallback;
  std::vector<FakeHttpRequest> recorded;

  // False when the server began stopping first.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so the result is true when d ran out. A stop that
    // came before the wait ends it at once.
    return !stopping_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void hold_until_stopped() {
    std::unique_lock lock(mu);
    stopping_cv.wait(lock, [&] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    FakeHttpRequest record = record_of(req);
    FakeHttpHandler handler;
    {
      std::lock_guard g(mu);
      recorded.push_back(record);
      auto it = handlers.find({record.method, record.path});
      // A HEAD request without a handler of its own uses the GET one, which still sees the method
      // "HEAD".
      if (it == handlers.end() && record.method == "HEAD") it = handlers.find({"GET", record.path});
      // The copy lets the handler run without mu, so it may call on() or requests() itself and
      // does not hold up other workers.
      if (it != handlers.end()) handler = it->second;
      else handler = fallback;
    }

    FakeHttpResponse answer;
    if (handler) {
      try {
        answer = handler(record);
      } catch (const std::exception& e) {
        answer = FakeHttpResponse::text(500, std::string("handler threw: ") + e.what());
      }
    } else {
      answer = FakeHttpResponse::text(404, "no handler for " + record.method + " " + record.path);
    }

    if (answer.delay.count() > 0 && !pause(answer.delay)) {
      shut_down_connection(req.local_port, req.remote_port);
      return;
    }
    if (answer.drop_connection) {
      shut_down_connection(req.local_port, req.remote_port);
      return;
    }

    res.status = answer.status;
    std::string content_type = answer.content_type;
    for (const auto& [name, value] : answer.headers) {
      // A Content-Type among the headers overrides content_type, so that the answer carries one
      // and not two.
      if (iequals(name, "Content-Type")) content_type = value;
      else res.headers.emplace(name, value);
    }

    if (answer.chunks.empty()) {
      res.set_content(answer.body, content_type);
      return;
    }
    // httplib calls the provider after serve() has returned, so the answer is moved into the
    // lambda. One call writes the whole stream, and returning false makes httplib break the
    // connection off.
    res.set_chunked_content_provider(
        content_type, [this, answer = std::move(answer)](size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < answer.chunks.size(); ++i) {
            // Waits only between chunks: 3 chunks at 10 ms take 2 waits, 20 ms in all.
            if (i > 0 && answer.chunk_interval.count() > 0 && !pause(answer.chunk_interval)) return false;
            const auto& chunk = answer.chunks[i];
            if (!sink.write(chunk.data(), chunk.size())) return false;
            if (answer.after_write) answer.after_write(i);
          }
          if (answer.hold_open) {
            hold_until_stopped();
            return false;  // breaks the response off
          }
          if (answer.break_off) return false;
          // Sends the closing chunk that tells the client the body is complete. With 3 chunks,
          // after_write sees 0, 1, 2 and then 3.
          sink.done();
          if (answer.after_write) answer.after_write(answer.chunks.size());
          return true;
        });
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // httplib owns the pool. A delayed or held answer keeps its worker busy, so 16 of them at once
  // leave none for further requests.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Idle keep-alive connections would hold the workers long after stop().
  impl.server.set_keep_alive_timeout(1);
  // Head and body go out in separate writes; Nagle would hold the second.
  impl.server.set_tcp_nodelay(true);
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) { impl.serve(req, res); };
  // Any path goes to serve(), which does its own lookup; httplib sends HEAD requests through the
  // Get handlers.
  const std::string all = ".*";
  impl.server.Get(all, handler);
  impl.server.Post(all, handler);
  impl.server.Put(all, handler);
  impl.server.Patch(all, handler);
  impl.server.Delete(all, handler);
  impl.server.Options(all, handler);

  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
  impl.server.widen_backlog();
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() is a no-op until the loop runs; wait so a quick destructor can't miss it.
  for (int i = 0; i < 5000 && !impl.server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// The flag is set under mu so that a waiter cannot test it and then miss the notification. Waiters
// must wake before the join, since the listening thread ends only after its workers; for the same
// reason a handler must not call stop() itself. The joinable() test lets a second call pass.
void FakeHttpServer::stop() {
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeHttpServer::on(std::string method, std::string path, FakeHttpHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::on_any(FakeHttpHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->recorded.size();
}

int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("unused_loopback_port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  // Port 0 makes the kernel pick a free port, which getsockname() then reads. The socket never
  // listens and is closed again, so another program may take the port later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port <= 0) throw std::runtime_error("unused_loopback_port: bind failed");
  return port;
}

}  // namespace velmor::testing
