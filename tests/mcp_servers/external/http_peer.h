/*
 * Plays the server side of a session for the HTTP tests. The constructor registers one handler for
 * POST, which builds a JSON-RPC answer from the request body, and one for DELETE, which just
 * acknowledges the end of the session. The constructor flag chooses between a JSON body and an
 * event stream. Tests read the recorded requests afterwards to check headers and order.
 */
#pragma once
// A streamable HTTP protocol peer on 127.0.0.1 for the client's tests: one
// "echo" tool, the session id "session-7", answers as JSON or as an event
// stream cut in the middle of a message; every request is recorded.

#include "support/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmor::testing {

class HttpPeer {
 public:
  explicit HttpPeer(bool event_stream) : event_stream_(event_stream) {
    server_.on("POST", "/mcp", [this](const FakeHttpRequest& r) { return answer(r); });
    server_.on("DELETE", "/mcp", [](const FakeHttpRequest&) { return FakeHttpResponse::text(200, ""); });
  }
  std::string url() const { return server_.url("/mcp"); }
  std::vector<FakeHttpRequest> requests() const { return server_.requests(); }

 private:
  FakeHttpResponse answer(const FakeHttpRequest& r) {
    const nlohmann::json m = nlohmann::json::parse(r.body);
    // Notifications have no id, so they get an empty 202 instead of a JSON-RPC answer.
    if (!m.contains("id")) return FakeHttpResponse::text(202, "");
    nlohmann::json result;
    const std::string method = m["method"];
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-03-26"}, {"capabilities", nlohmann::json::object()},
                {"serverInfo", {{"name", "http-peer"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", nlohmann::json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else {
      result = {{"content", nlohmann::json::array({{{"type", "text"},
                                          {"text", "Echo: " + m["params"]["arguments"].value("message", "")}}})}};
    }
    const std::string text = nlohmann::json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump();
    FakeHttpResponse out;
    if (event_stream_) {
      const std::string event = "event: message\ndata: " + text + "\n\n";
      // "event: message", the newline and "data:" are exactly 20 characters, so the cut falls
      // before the space after "data:" and the client must join the pieces before parsing.
      out = FakeHttpResponse::event_stream({event.substr(0, 20), event.substr(20)});
    } else {
      out = FakeHttpResponse::json(200, text);
    }
    if (method == "initialize") out.headers.push_back({"Mcp-Session-Id", "session-7"});
    return out;
  }

  bool event_stream_;
  // Declared last and so destroyed first, while the flag its handler reads still exists.
  FakeHttpServer server_;
};

}  // namespace velmor::testing
