#pragma once
// HTTP client on libcurl. HTTP error statuses are responses; an Error means
// no complete response: its kind tells Timeout, Connect (no connection could
// be made), Send (failure while transmitting the request) and Cancelled apart.

#include "core/cancellation.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

namespace detail {
struct HttpShared;
struct DrivenExchange;
}

struct HttpHeader {
  std::string name;
  std::string value;
};

// Headers in the order given; names compare case-insensitively.
class HttpHeaders {
 public:
  using const_iterator = std::vector<HttpHeader>::const_iterator;

  void add(std::string name, std::string value);
  // Replaces every header of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<HttpHeader>& entries() const { return entries_; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<HttpHeader> entries_;
};

// A request body produced while it is sent. It is read once, so a request
// that carries one cannot be copied.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Fills at most buffer.size() bytes and returns how many; 0 ends the body.
  // An error aborts the send (kind Send).
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // The total length when known (sent as Content-Length, else chunked).
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method, std::string url)
      : method(std::move(method)), url(std::move(url)) {}
  HttpRequest(HttpRequest&&) noexcept = default;
  HttpRequest& operator=(HttpRequest&&) noexcept = default;

  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When set, the body is streamed from here and `body` is ignored.
  std::unique_ptr<HttpBodySource> body_source;
  // Empty: the client's settings apply.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange
  // Ends the exchange (kind Timeout) when nothing arrives for this long
  // (whole seconds, at least one).
  std::optional<std::chrono::seconds> stall_timeout;
  bool follow_redirects = true;
  // Pins names to addresses, as curl's "host:port:address" entries, so the
  // address a caller checked is the one connected to.
  std::vector<std::string> resolve;
  // Asked before each socket is opened, with the address about to be
  // connected (a sockaddr of `length` bytes); false refuses it (kind Connect).
  std::function<bool(const void* address, std::size_t length)> allow_connect;

  bool has_streamed_body() const { return body_source != nullptr; }
  // A copy, possible only while the body is held in memory.
  std::optional<HttpRequest> try_clone() const;
};

struct HttpResponseHead {
  int status = 0;
  std::string reason;  // as the server sent it; HTTP/2 sends none
  HttpHeaders headers;

  bool is_success() const { return status >= 200 && status < 300; }
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

// The payload of a failure that came after the answer's head: the body broke
// off (a reset, a time limit, a cancel), so the request itself got through.
struct HttpBodyBrokeOff {};

// Callbacks of a streamed exchange. Each returns false to end the transfer
// early; the send then succeeds with the head received so far.
struct HttpStreamHandler {
  // Once, before any body chunk.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Each piece of the body as it arrives, in order.
  std::function<bool(std::string_view)> on_chunk;
};

struct HttpClientOptions {
  // Defaults for requests that set none. Empty: no limit of our own.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;
  long max_redirects = 10;
};

// A streamed exchange that moves only while its owner drives it, on the
// owner's thread: the handler is called from inside step(). Dropping it
// aborts an exchange still running.
class HttpStreamExchange {
 public:
  HttpStreamExchange(HttpStreamExchange&&) noexcept;
  HttpStreamExchange& operator=(HttpStreamExchange&&) noexcept;
  ~HttpStreamExchange();

  // Waits up to `wait` for the connection (not at all for zero), then moves
  // the exchange on. False once it has ended: result() then tells how.
  bool step(std::chrono::milliseconds wait);
  // From inside the handler: nothing more is received until the next step,
  // so that one step hands over no more than the handler can keep hot.
  void hold();
  // What send_streaming() answers, once step() has answered false; asked
  // once, since it hands the head over.
  Result<HttpResponseHead> result();

 private:
  friend class HttpClient;
  explicit HttpStreamExchange(std::unique_ptr<detail::DrivenExchange> state);
  std::unique_ptr<detail::DrivenExchange> state_;
};

// Cheap to copy; copies share DNS and TLS session caches and a pool of
// connections. All members are thread-safe.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&);
  HttpClient& operator=(const HttpClient&);

  // Sends the request and reads the whole body.
  Result<HttpResponse> send(HttpRequest request,
                            const CancellationToken& token = CancellationToken::none()) const;

  // Sends the request and hands the head, then the body chunks, to `handler`
  // as they arrive. Returns the head; an error after the head carries the
  // context "error reading response body ..." and an HttpBodyBrokeOff.
  Result<HttpResponseHead> send_streaming(
      HttpRequest request, HttpStreamHandler handler,
      const CancellationToken& token = CancellationToken::none()) const;

  // The same exchange, driven by the caller's steps instead of run to its
  // end here. Cancelling `token` ends it at the next step.
  Result<HttpStreamExchange> open_streaming(HttpRequest request, HttpStreamHandler handler,
                                            CancellationToken token = CancellationToken::none()) const;

  const HttpClientOptions& options() const;

 private:
  std::shared_ptr<detail::HttpShared> shared_;
};

// The URL as error texts show it: without user name, password and query,
// which may carry credentials.
std::string url_for_display(std::string_view url);

}  // namespace velmor::core
