// Benchmarks of the model clients against a local server, each figure beside
// its anchor from the same run:
//   - time to first token: the client beside `curl -N` (its time to the first
//     byte) and a plain streamed HTTP request, on the same stream;
//   - SSE throughput: the client beside `curl -N`, libcurl in this process
//     with the body dropped, and the OpenAI-compatible SDK for Node on the
//     same bodies, served from one prepared buffer so the server limits none
//     of them, the sides taking turns in a rotating order;
//   - velmor-cli printing a long answer into a pipe beside `curl -N` printing
//     the body into one;
//   - parsing: the stream decoder beside a per-line JSON parse of the same bytes;
//   - concurrency: 100 streams at once, the worst first-token delay beside 100
//     plain HTTP requests at once, also with the blocking pool filled.

#include "core/cpus.h"
#include "core/http_client.h"
#include "bench_support.h"
#include "core/task_pool.h"
#include "llm_client/azure_client.h"
#include "llm_client/stream_decoders.h"
#include "support/fake_llm_servers.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using velmor::bench::median;

namespace llm = velmor::llm_client;
namespace core = velmor::core;
using Clock = std::chrono::steady_clock;
using velmor::testing::FakeOpenAiServer;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A realistic answer: many small content deltas, then usage and [DONE].
std::string sse_body(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i)
    body += velmor::testing::sse_data(FakeOpenAiServer::delta_chunk({{"content", fmt::format("palabra{} ñ ", i % 97)}}));
  nlohmann::json last = FakeOpenAiServer::delta_chunk(nlohmann::json::object(), "stop");
  last["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", count}, {"total_tokens", count + 10}};
  body += velmor::testing::sse_data(last);
  body += velmor::testing::sse_done();
  return body;
}

// The library's listen backlog is small: 100 connections at once would see
// dropped SYNs and a one-second retransmit.
class WideServer : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

// One streamed answer for every POST: `body` in 16 KiB writes, the first at
// once and the others `interval` apart (so that many answers are open at the
// same time).
class StreamServer {
 public:
  StreamServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server_.set_tcp_nodelay(true);
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      // Shared, not copied: a copy of a large body per request would be
      // the server's cost, paid before the head, in both figures.
      std::shared_ptr<const std::string> body;
      std::chrono::milliseconds interval{0};
      {
        std::lock_guard g(mu_);
        body = body_;
        interval = interval_;
      }
      res.set_chunked_content_provider("text/event-stream", [body, interval](size_t, httplib::DataSink& sink) {
        constexpr std::size_t kPiece = 16 * 1024;
        for (std::size_t at = 0; at < body->size(); at += kPiece) {
          if (at > 0 && interval.count() > 0) std::this_thread::sleep_for(interval);
          const std::string_view piece = std::string_view(*body).substr(at, kPiece);
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.widen_backlog();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamServer() {
    server_.stop();
    thread_.join();
  }
  void answer(std::string body, std::chrono::milliseconds interval = {}) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    std::lock_guard g(mu_);
    body_ = std::move(shared);
    interval_ = interval;
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  std::string url() const { return base_url() + "/chat/completions"; }

 private:
  WideServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<const std::string> body_ = std::make_shared<const std::string>();
  std::chrono::milliseconds interval_{0};
};

// The throughput server: every answer is one prepared buffer (head and body)
// written with large sends on a connection of its own, so the server is not
// what limits either side (the chunked test server above caps curl at a
// fraction of what it reads from a plain socket).
class BufferServer {
 public:
  BufferServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      velmor::bench::fail("buffer server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BufferServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  void answer(const std::string& body) {
    auto whole = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        body.size()));
    *whole += body;
    std::lock_guard g(mu_);
    response_ = std::move(whole);
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  std::string url() const { return base_url() + "/chat/completions"; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::shared_ptr<const std::string> response;
      {
        std::lock_guard g(mu_);
        response = response_;
      }
      std::thread([fd, response] {
        // The request: its head, then as many body bytes as it declares.
        std::string request;
        char buf[4096];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || request.size() < need) {
          const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
          const auto head_end = request.find("\r\n\r\n");
          if (need == std::string::npos && head_end != std::string::npos) {
            std::size_t body = 0;
            const auto at = request.find("Content-Length: ");
            if (at != std::string::npos && at < head_end) body = std::strtoul(request.c_str() + at + 16, nullptr, 10);
            need = head_end + 4 + body;
          }
        }
        for (std::size_t sent = 0; response && sent < response->size();) {
          const ssize_t n = ::send(fd, response->data() + sent, response->size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof(buf), 0) > 0) {
        }
        ::close(fd);
      }).detach();
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<const std::string> response_ = std::make_shared<const std::string>();
};

llm::AzureLlmClient client_for(const std::string& base_url) {
  llm::ApiClientSettings s;
  s.base_url = base_url;
  return llm::AzureLlmClient("bench-model", std::make_shared<llm::ApiClient>(std::move(s)));
}

llm::LlmRequest hello() {
  llm::LlmRequest r;
  r.messages.push_back({"user", "hola", {}, {}, {}, {}});
  return r;
}

// Milliseconds to the first content event, or -1.
double client_first_token(llm::AzureLlmClient& client) {
  const auto start = Clock::now();
  auto stream = client.chat_stream(hello(), {});
  if (!stream.ok()) return -1;
  while (auto item = (*stream)->next()) {
    if (item->ok() && std::holds_alternative<llm::stream_event::Content>(item->value())) return ms_since(start);
  }
  return -1;
}

// Milliseconds to the first body byte of a plain streamed request, or -1.
double plain_first_byte(const core::HttpClient& http, const std::string& url) {
  core::HttpRequest request("POST", url);
  request.body = "{}";
  const auto start = Clock::now();
  double first = -1;
  core::HttpStreamHandler handler;
  handler.on_chunk = [&](std::string_view) {
    first = ms_since(start);
    return false;
  };
  (void)http.send_streaming(std::move(request), std::move(handler));
  return first;
}

// curl's own figures for one request: time to first byte and total, in ms.
struct CurlTimes {
  double first_byte = -1;
  double total = -1;
};
CurlTimes curl_times(const std::string& url) {
  const std::string command =
      fmt::format("curl -N -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{{}}' "
                  "-w '%{{time_starttransfer}} %{{time_total}}' '{}'",
                  url);
  CurlTimes t;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return t;
  double first = 0, total = 0;
  if (std::fscanf(pipe, "%lf %lf", &first, &total) == 2) t = {first * 1000.0, total * 1000.0};
  ::pclose(pipe);
  return t;
}

void first_token_latency(StreamServer& server) {
  server.answer(sse_body(4));
  auto client = client_for(server.base_url());
  core::HttpClient raw;
  constexpr int kRounds = 200, kWarm = 10;
  std::vector<double> with_client, plain, curl;
  for (int i = 0; i < kRounds + kWarm; ++i) {
    // The order rotates from round to round, as in the throughput rounds.
    double c = -1, p = -1, k = -1;
    for (int turn = 0; turn < 3; ++turn) {
      switch ((i + turn) % 3) {
        case 0: c = client_first_token(client); break;
        case 1: p = plain_first_byte(raw, server.url()); break;
        case 2: k = curl_times(server.url()).first_byte; break;
      }
    }
    if (i < kWarm) continue;
    if (c >= 0) with_client.push_back(c);
    if (p >= 0) plain.push_back(p);
    if (k >= 0) curl.push_back(k);
  }
  if (with_client.empty() || plain.empty() || curl.empty()) {
    std::fprintf(stderr, "first token: requests failed\n");
    return;
  }
  const double c = median(with_client), p = median(plain), k = median(curl);
  std::printf("time to first token (median of %d, alternated): client %.3f ms | curl -N %.3f ms (anchor), ratio %.2f | "
              "plain HTTP %.3f ms\n",
              kRounds, c, k, c / k, p);
}

// The Node SDK's stream reader in a process of its own, kept for the whole
// run: each round() asks it for one stream and answers its own timing, so
// node's start-up is in none of the figures.
class NodeSdkPeer {
 public:
  explicit NodeSdkPeer(const std::string& base_url) {
    const std::string sdk = std::string(VELMOR_DEPS_DIR) + "/npm/node_modules/openai";
    if (!std::filesystem::exists(sdk + "/index.mjs")) return;
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      const char* args[] = {VELMOR_NODE, NODE_SDK_BENCH_SCRIPT, sdk.c_str(), base_url.c_str(), nullptr};
      ::execv(VELMOR_NODE, const_cast<char* const*>(args));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (pid_ < 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      return;
    }
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
  }
  ~NodeSdkPeer() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return to_ != nullptr && from_ != nullptr; }

  struct Round {
    double ms = -1;
    std::size_t chunks = 0;
  };
  Round round() {
    Round r;
    if (!ready() || std::fputs("go\n", to_) < 0 || std::fflush(to_) != 0) return r;
    char line[512];
    if (std::fgets(line, sizeof(line), from_) == nullptr) return r;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("ms") || !j.contains("chunks")) return r;
    r.ms = j["ms"].get<double>();
    r.chunks = j["chunks"].get<std::size_t>();
    return r;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

void sse_throughput(BufferServer& server) {
  auto client = client_for(server.base_url());
  core::HttpClient raw;
  NodeSdkPeer sdk(server.base_url());
  if (!sdk.ready()) std::fprintf(stderr, "SSE throughput: the Node SDK is not installed (scripts/setup.sh); its figure is left out\n");
  // The small body gives more rounds: its figures spread more.
  struct Body {
    Body(std::size_t e, int r) : events(e), rounds(r), text(sse_body(e)) {}
    std::size_t events;
    int rounds;
    std::string text;
    std::vector<double> mine, curl, plain, node;
  };
  std::vector<Body> bodies;
  bodies.emplace_back(10000, 31);
  bodies.emplace_back(200000, 11);
  bool wrong = false;
  for (Body& b : bodies) {
    server.answer(b.text);
    // A content event per chunk, then the last chunk's usage and finish reason.
    const std::size_t expected = b.events + 2;
    const auto ours = [&] {
      const auto start = Clock::now();
      auto stream = client.chat_stream(hello(), {});
      std::size_t n = 0;
      if (!stream.ok()) {
        wrong = true;
      } else {
        while (auto item = (*stream)->next()) {
          if (!item->ok()) wrong = true;
          ++n;
        }
      }
      if (n != expected) wrong = true;
      return ms_since(start);
    };
    const auto curl_side = [&] {
      const CurlTimes k = curl_times(server.url());
      if (k.total < 0) wrong = true;
      return k.total;
    };
    // libcurl in this process, the body counted and dropped: the transfer
    // alone, under the client's decode.
    const auto plain_side = [&] {
      core::HttpRequest request("POST", server.url());
      request.body = "{}";
      std::size_t got = 0;
      core::HttpStreamHandler handler;
      handler.on_chunk = [&](std::string_view piece) {
        got += piece.size();
        return true;
      };
      const auto start = Clock::now();
      if (!raw.send_streaming(std::move(request), std::move(handler)).ok() || got != b.text.size()) wrong = true;
      return ms_since(start);
    };
    // The Node SDK in its process, handing out each chunk: the content ones
    // and the last.
    const auto sdk_side = [&] {
      const NodeSdkPeer::Round peer = sdk.round();
      if (peer.ms < 0 || peer.chunks != b.events + 1) wrong = true;
      return peer.ms;
    };
    // The sides take turns in an order that rotates from round to round, so
    // that what one leaves behind (a process exiting, a core left idle while
    // the SDK's round runs) falls on each of the others alike. A first round
    // warms the connection and the allocator.
    const int sides = sdk.ready() ? 4 : 3;
    for (int i = 0; i <= b.rounds && !wrong; ++i) {
      double took = 0, total = 0, bare = 0, node = 0;
      for (int turn = 0; turn < sides; ++turn) {
        switch ((i + turn) % sides) {
          case 0: took = ours(); break;
          case 1: total = curl_side(); break;
          case 2: bare = plain_side(); break;
          case 3: node = sdk_side(); break;
        }
      }
      if (i == 0) continue;
      b.mine.push_back(took);
      b.curl.push_back(total);
      b.plain.push_back(bare);
      if (sides == 4) b.node.push_back(node);
    }
  }
  if (wrong) {
    std::fprintf(stderr, "SSE throughput: a stream failed or gave the wrong events\n");
    return;
  }
  for (const Body& b : bodies) {
    const double mb = static_cast<double>(b.text.size()) / 1e6;
    const double m = median(b.mine), k = median(b.curl), p = median(b.plain);
    std::printf("SSE throughput, %.1f MB body (median of %d, alternated): client %.1f MB/s | curl -N %.1f MB/s "
                "(anchor), ratio %.2f | libcurl in-process, body dropped, %.1f MB/s, ratio %.2f",
                mb, b.rounds, mb / (m / 1000.0), mb / (k / 1000.0), k / m, mb / (p / 1000.0), p / m);
    if (!b.node.empty()) {
      const double d = median(b.node);
      std::printf(" | Node SDK %.1f MB/s, ratio %.2f", mb / (d / 1000.0), d / m);
    }
    std::printf("\n");
  }
}

// Milliseconds for `command` (its output read to the end through a pipe), or -1.
double piped_ms(const std::string& command, std::size_t& bytes) {
  const auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[1 << 16];
  bytes = 0;
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) bytes += n;
  return ::pclose(pipe) == 0 ? ms_since(start) : -1;
}

// velmor-cli printing a long answer into a pipe beside curl -N printing the
// whole body into one: the tool's decode and its writes against the transfer.
void cli_throughput(BufferServer& server) {
  constexpr std::size_t kEvents = 200000;
  constexpr int kRounds = 7;
  const std::string body = sse_body(kEvents);
  server.answer(body);
  const std::string cli = fmt::format("'{}' chat --endpoint '{}' --model bench-model hola", VELMOR_CLI_PATH,
                                      server.base_url());
  const std::string curl = fmt::format(
      "curl -N -s -X POST -H 'Content-Type: application/json' -d '{{}}' '{}'", server.url());
  std::vector<double> mine, anchor;
  std::size_t answer_bytes = 0, body_bytes = 0;
  for (int i = 0; i <= kRounds; ++i) {
    double m = 0, k = 0;
    if (i % 2 == 0) {
      m = piped_ms(cli, answer_bytes);
      k = piped_ms(curl, body_bytes);
    } else {
      k = piped_ms(curl, body_bytes);
      m = piped_ms(cli, answer_bytes);
    }
    if (m < 0 || k < 0 || body_bytes != body.size()) {
      std::fprintf(stderr, "velmor-cli: a run failed\n");
      return;
    }
    if (i == 0) continue;
    mine.push_back(m);
    anchor.push_back(k);
  }
  const double mb = static_cast<double>(body.size()) / 1e6;
  const double m = median(mine), k = median(anchor);
  std::printf("velmor-cli, %zu content events (%.1f MB body, %zu bytes of answer) into a pipe (median of %d, "
              "alternated): %.1f ms, %.1f MB/s | curl -N into a pipe %.1f ms, %.1f MB/s (anchor), ratio %.2f\n",
              kEvents, mb, answer_bytes, kRounds, m, mb / (m / 1000.0), k, mb / (k / 1000.0), k / m);
}

// Only the client's side of the 28 MB stream, for a profiler, with the CPU
// time of the reading thread (which also moves the transfer) beside the wall
// time: a reader busy for much less than the wall time waits for the server.
void client_only(BufferServer& server) {
  const std::string body = sse_body(200000);
  server.answer(body);
  auto client = client_for(server.base_url());
  constexpr int kRounds = 60;
  const auto thread_cpu_ms = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
  };
  std::vector<double> took;
  const double cpu_before = thread_cpu_ms();
  const auto wall_start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    auto stream = client.chat_stream(hello(), {});
    if (!stream.ok()) velmor::bench::fail("client only: the stream failed");
    while (auto item = (*stream)->next()) {
    }
    took.push_back(ms_since(start));
  }
  const double wall = ms_since(wall_start), cpu = thread_cpu_ms() - cpu_before;
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("client alone, %.1f MB body (median of %d): %.1f MB/s; the reading thread busy %.0f of %.0f ms (%.0f %%)\n",
              mb, kRounds, mb / (median(took) / 1000.0), cpu, wall, 100.0 * cpu / wall);
}

void parse_throughput() {
  const std::string body = sse_body(200000);
  constexpr std::size_t kPiece = 16 * 1024;
  const auto decoder_start = Clock::now();
  llm::ChatChunkDecoder decoder;
  std::deque<llm::LlmStreamEvent> events;
  std::size_t count = 0;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    decoder.feed(std::string_view(body).substr(at, kPiece), events);
    count += events.size();
    events.clear();
  }
  decoder.finish(events);
  count += events.size();
  const double decoder_s = ms_since(decoder_start) / 1000.0;

  // The anchor: split the same bytes into lines and parse each data line.
  const auto json_start = Clock::now();
  std::size_t parsed = 0;
  std::string_view rest(body);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    parsed += nlohmann::json::parse(line.substr(6)).size();
  }
  const double json_s = ms_since(json_start) / 1000.0;
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("parsing %.1f MB of SSE: decoder %.1f MB/s (%zu events) | per-line JSON parse %.1f MB/s (anchor, "
              "%zu members), ratio %.2f\n",
              mb, mb / decoder_s, count, mb / json_s, parsed, json_s / decoder_s);
}

struct Spread {
  double median = 0, worst = 0;
  int failed = 0;
};

// `n` requests started together; each one's time to its first token/byte.
template <class Fn>
Spread together(int n, Fn first) {
  std::vector<double> delays(static_cast<std::size_t>(n), -1);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      delays[static_cast<std::size_t>(i)] = first();
    });
  }
  {
    std::lock_guard g(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  Spread s;
  std::vector<double> ok;
  for (double d : delays) {
    if (d < 0) ++s.failed;
    else ok.push_back(d);
  }
  if (ok.empty()) return s;
  s.median = median(ok);
  s.worst = *std::max_element(ok.begin(), ok.end());
  return s;
}

// Holds every thread of the blocking pool while it lives, as an indexing run would.
class PoolFiller {
 public:
  PoolFiller() {
    core::TaskPool& pool = core::default_task_pool();
    const std::size_t cap = core::TaskPoolOptions{}.max_blocking;
    for (std::size_t i = 0; i < cap; ++i) {
      handles_.push_back(pool.spawn_blocking([this] {
        std::unique_lock lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return release_; });
      }));
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ == cap; });
  }
  ~PoolFiller() {
    {
      std::lock_guard g(mu_);
      release_ = true;
    }
    cv_.notify_all();
    for (auto& h : handles_) (void)h.wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t started_ = 0;
  bool release_ = false;
  std::vector<core::TaskHandle<void>> handles_;
};

void concurrency(StreamServer& server) {
  constexpr int kStreams = 100;
  // About 40 pieces 25 ms apart: every answer stays open for about a second.
  const std::string body = sse_body(4000);
  server.answer(body, std::chrono::milliseconds(25));
  auto client = client_for(server.base_url());
  core::HttpClient raw;
  // A first wave warms the server and the connections; then three rounds,
  // alternated, and the median of each round's figures.
  (void)together(kStreams, [&] { return plain_first_byte(raw, server.url()); });
  std::vector<Spread> plains, mines, filleds;
  for (int round = 0; round < 3; ++round) {
    plains.push_back(together(kStreams, [&] { return plain_first_byte(raw, server.url()); }));
    mines.push_back(together(kStreams, [&] { return client_first_token(client); }));
    PoolFiller full_pool;
    filleds.push_back(together(kStreams, [&] { return client_first_token(client); }));
  }
  const auto mid = [](const std::vector<Spread>& v) {
    std::vector<double> worst, med;
    Spread s;
    for (const Spread& x : v) {
      worst.push_back(x.worst);
      med.push_back(x.median);
      s.failed += x.failed;
    }
    s.worst = median(worst);
    s.median = median(med);
    return s;
  };
  const Spread plain = mid(plains), mine = mid(mines), filled = mid(filleds);
  std::printf("%d streams at once, first token (median of 3 rounds): plain HTTP (anchor) worst %.1f ms, median %.1f ms\n", kStreams,
              plain.worst, plain.median);
  std::printf("  client: worst %.1f ms (%+.1f ms beside the anchor), median %.1f ms, %d failed\n", mine.worst,
              mine.worst - plain.worst, mine.median, mine.failed);
  std::printf("  client, blocking pool filled: worst %.1f ms (%+.1f ms beside the anchor), median %.1f ms, %d failed\n",
              filled.worst, filled.worst - plain.worst, filled.median, filled.failed);
}

}  // namespace

int main(int argc, char** argv) {
  // Sections by name ("first", "throughput", "cli", "parse", "concurrency"); all but "client" (the client's
  // stream alone, for a profiler) by default.
  const auto wanted = [&](std::string_view name) {
    if (argc < 2) return name != "client";
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  // The clients log; keep their files out of the user's data folder.
  std::string temp = (std::filesystem::temp_directory_path() / "velmor-bench-XXXXXX").string();
  if (::mkdtemp(temp.data()) != nullptr) {
    ::setenv("HOME", temp.c_str(), 1);
    ::setenv("XDG_DATA_HOME", temp.c_str(), 1);
  }
  std::printf("model client against a local server, %zu usable cores\n", velmor::core::usable_cpus());
  {
    StreamServer server;
    if (wanted("first")) first_token_latency(server);
    if (wanted("throughput")) {
      BufferServer buffers;
      sse_throughput(buffers);
    }
    if (wanted("cli")) {
      BufferServer buffers;
      cli_throughput(buffers);
    }
    if (wanted("client")) {
      BufferServer buffers;
      client_only(buffers);
    }
    if (wanted("parse")) parse_throughput();
    if (wanted("concurrency")) concurrency(server);
  }
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
  return 0;
}
