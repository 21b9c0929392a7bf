/*
 * Carries JSON messages to and from an outside server, over a child process's standard streams or
 * over HTTP. With a child, a reader thread turns output lines into callbacks while send() only
 * writes, so answers arrive on that thread. Over HTTP there is no reader: send() posts the
 * message, parses the reply and runs the callback before it returns. Incoming messages reach the
 * caller only after start(), and each transport keeps an atomic closed_ flag that makes later
 * sends fail.
 */
#include "mcp_servers/external/transport.h"

#include "auth/secure_endpoint.h"
#include "llm_client/sse.h"

#include <fmt/format.h>

#include <utility>

namespace velmor::mcp_servers::external {
namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// A message or a batch of them.
void deliver(const nlohmann::json& value, const Transport::OnMessage& on_message) {
  // Batch elements that are not objects, and a bare number, string or null, are dropped without an
  // error.
  if (value.is_array()) {
    for (const auto& m : value)
      if (m.is_object()) on_message(m);
  } else if (value.is_object()) {
    on_message(value);
  }
}

}  // namespace

// --- stdio ---------------------------------------------------------------

core::Result<std::shared_ptr<StdioTransport>> StdioTransport::spawn(const core::ChildOptions& options) {
  VELMOR_ASSIGN_OR_RETURN(auto child, core::ChildProcess::spawn(options));
  return std::shared_ptr<StdioTransport>(new StdioTransport(std::move(child)));
}

StdioTransport::~StdioTransport() { close(); }

// Call it once: assigning to reader_ while it still holds a joinable thread would end the program
// through std::terminate.
void StdioTransport::start(OnMessage on_message, OnClosed on_closed) {
  // A thread of its own: it blocks reading the child's output while it runs.
  reader_ = std::thread([this, on_message = std::move(on_message), on_closed = std::move(on_closed)] {
    read_loop(on_message, on_closed);
  });
}

void StdioTransport::read_loop(OnMessage on_message, OnClosed on_closed) {
  std::string pending;
  char buf[16384];
  for (;;) {
    auto got = child_->read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    // A read can stop in the middle of a line. With {"a":1}\n{"b" in pending, the newline is at 7,
    // start becomes 8, and the erase below keeps {"b" for the next read to complete.
    pending.append(buf, *got);
    std::size_t start = 0;
    for (;;) {
      const auto lf = pending.find('\n', start);
      if (lf == std::string::npos) break;
      std::string_view line(pending.data() + start, lf - start);
      start = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      // A line that is no JSON (a server's stray print) is skipped.
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded()) deliver(value, on_message);
    }
    pending.erase(0, start);
  }
  // Set before the callback, so on_closed already sees closed() as true.
  closed_ = true;
  if (on_closed) on_closed();
}

core::Status StdioTransport::send(const nlohmann::json& message, const core::CancellationToken&) {
  if (closed_) return core::Error("transport closed", core::ErrorKind::Io);
  return child_->write(message.dump() + "\n");
}

void StdioTransport::close() {
  std::lock_guard lock(close_mu_);
  // Stop the child before joining: the reader blocks in read() until the output ends, so joining
  // first could wait forever.
  child_->stop();
  if (reader_.joinable()) {
    // A message callback may call close() on the reader thread itself, and a thread cannot join
    // itself.
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
  closed_ = true;
}

// --- streamable HTTP -----------------------------------------------------

core::Result<std::shared_ptr<HttpTransport>> HttpTransport::create(std::string url,
                                                                   std::optional<std::string> bearer,
                                                                   core::HttpClient client) {
  // The address is checked only when there is a token to protect; a refusal ends creation before a
  // transport exists.
  if (bearer) VELMOR_TRY(auth::check_credential_url(url));
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(url), std::move(bearer), std::move(client)));
}

HttpTransport::~HttpTransport() { close(); }

// The closed callback is not kept, so the end of an HTTP session shows through closed() or a
// failing send().
void HttpTransport::start(OnMessage on_message, OnClosed) { on_message_ = std::move(on_message); }

std::optional<std::string> HttpTransport::session_id() const {
  std::lock_guard lock(mu_);
  return session_;
}

void HttpTransport::add_headers(core::HttpRequest& request) const {
  if (bearer_) request.headers.set("Authorization", "Bearer " + *bearer_);
  if (auto id = session_id()) request.headers.set(std::string(kSessionHeader), *id);
}

core::Status HttpTransport::send(const nlohmann::json& message, const core::CancellationToken& cancel) {
  if (closed_) return core::Error("transport closed", core::ErrorKind::Io);
  core::HttpRequest request("POST", url_);
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json, text/event-stream");
  add_headers(request);
  request.body = message.dump();

  // Either caller's cancellation or close() ends the exchange.
  core::CancellationToken token = stop_.child();
  auto relay = cancel.on_cancel([token] { token.cancel(); });

  bool event_stream = false;
  std::string body;
  llm_client::SseLineDecoder lines;
  std::string data;  // the data lines of the event being read
  // Data lines are joined with a newline and parsed at the blank line that ends the event. "data:
  // {"a":" followed by "data: 1}" becomes {"a":\n1}, which is one valid message. Other SSE fields
  // are ignored.
  auto on_line = [&](std::string_view line) {
    if (line.empty()) {
      if (!data.empty()) {
        auto value = nlohmann::json::parse(data, nullptr, false);
        if (!value.is_discarded() && on_message_) deliver(value, on_message_);
      }
      data.clear();
      return;
    }
    if (line.starts_with("data:")) {
      std::string_view payload = line.substr(5);
      if (payload.starts_with(' ')) payload.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data.append(payload);
    }
  };
  core::HttpResponseHead head_seen;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    head_seen = head;
    if (auto id = head.headers.get(kSessionHeader)) {
      std::lock_guard lock(mu_);
      session_ = std::string(*id);
    }
    if (auto type = head.headers.get("Content-Type")) event_stream = type->find("text/event-stream") != std::string::npos;
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // An error reply is collected as plain text even when it is typed as an event stream, so its
    // text can go into the error below.
    if (event_stream && head_seen.is_success()) lines.feed(chunk, on_line);
    else body.append(chunk);
    return true;
  };
  auto sent = client_.send_streaming(std::move(request), std::move(handler), token);
  if (!sent.ok()) {
    // The server went away: the session is over.
    if (sent.error().kind() == core::ErrorKind::Connect) closed_ = true;
    return sent.error();
  }
  const int status = sent->status;
  // Accepted without an answer, so the body is not looked at.
  if (status == 202 || status == 204) return {};
  // A session the server no longer knows.
  if (status == 404 && session_id()) closed_ = true;
  if (status < 200 || status >= 300) {
    std::string text = fmt::format("HTTP status {}", status);
    if (!body.empty()) text += ": " + body.substr(0, 500);
    return core::Error(text, core::ErrorKind::Io);
  }
  if (event_stream) {
    // The stream may end without a closing newline or blank line; the decoder is flushed first,
    // then the empty line delivers the last event.
    lines.finish(on_line);
    on_line("");
    return {};
  }
  if (body.empty()) return {};
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return core::Error("the server's answer is no JSON", core::ErrorKind::Parse);
  if (on_message_) deliver(value, on_message_);
  return {};
}

void HttpTransport::close() {
  // The exchange lets one caller through, so the DELETE goes out at most once. It uses client_
  // directly because send() refuses from here on.
  if (closed_.exchange(true)) return;
  stop_.cancel();
  auto id = session_id();
  if (!id) return;
  core::HttpRequest request("DELETE", url_);
  add_headers(request);
  request.timeout = std::chrono::seconds(5);
  (void)client_.send(std::move(request));
}

}  // namespace velmor::mcp_servers::external
