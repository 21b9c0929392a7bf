#pragma once
// A small HTTP server on 127.0.0.1 for tests. Handlers are registered per
// method and path (or one catch-all); every request is recorded. Responses
// can be streamed in chunks, delayed, held open, or the connection dropped.
// All waits inside the server end when it stops, so the destructor is quick.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::testing {

// One part of a multipart/form-data body (the server parses those and keeps
// no raw body); parts come sorted by name.
struct FakeFormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct FakeHttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without '?'
  std::string target;  // the request target exactly as sent (path not decoded)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<FakeFormPart> form_parts;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  std::string body;

  // When non-empty, sent with chunked encoding, one write per chunk, in
  // place of `body`.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
  // After the chunks, keep the response open (never finish it) until the
  // server stops.
  bool hold_open = false;
  // After the chunks, end the connection without finishing the body.
  bool break_off = false;

  // Wait before answering anything.
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer (after `delay`).
  bool drop_connection = false;
  // Called after each chunk has been written (with its index), and once more
  // after the body has been finished (with the number of chunks), on the
  // serving thread: a benchmark's clock of what was sent when.
  std::function<void(std::size_t)> after_write;

  static FakeHttpResponse text(int status, std::string body);
  static FakeHttpResponse json(int status, std::string body);
  // A text/event-stream answer sent as the given chunks.
  static FakeHttpResponse event_stream(std::vector<std::string> chunks);
};

using FakeHttpHandler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

class FakeHttpServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Later registrations of the same method and path replace earlier ones.
  void on(std::string method, std::string path, FakeHttpHandler handler);
  // Serves requests no other handler matches (default: 404).
  void on_any(FakeHttpHandler handler);

  std::vector<FakeHttpRequest> requests() const;
  std::size_t request_count() const;

  // Ends every pending delay and held stream and stops serving. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on at the moment of the call.
int unused_loopback_port();

}  // namespace velmor::testing
