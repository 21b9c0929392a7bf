#pragma once
// Fake model providers on 127.0.0.1 for tests: an OpenAI-compatible server
// (any POST path ending in "/chat/completions", so both Azure URL forms and
// plain endpoints reach it) and an Anthropic Messages server (POST paths
// ending in "/messages"). Each answers what the test scripted and records
// every request.

#include "support/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

// One server-sent event: "data: <payload>\n\n".
std::string sse_data(const nlohmann::json& payload);
// "data: [DONE]\n\n".
std::string sse_done();
// An Anthropic event: "event: <type>\ndata: <payload>\n\n".
std::string sse_event(const nlohmann::json& payload);

class FakeLlmServerBase {
 public:
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const { return http_.url(path); }
  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const { return http_.url("/v1"); }

  // Every model request is answered with `response` from now on.
  void respond(FakeHttpResponse response);
  // Every model request is answered by `handler`.
  void respond_with(FakeHttpHandler handler);

  std::vector<FakeHttpRequest> requests() const { return http_.requests(); }
  // The last request; fails the test when there was none.
  FakeHttpRequest last_request() const;
  // The last request's body as JSON.
  nlohmann::json last_body() const;

  FakeHttpServer& http() { return http_; }
  void stop() { http_.stop(); }

 protected:
  explicit FakeLlmServerBase(std::string path_suffix);
  // The server's threads read the handler: they stop before it goes.
  ~FakeLlmServerBase() { http_.stop(); }

 private:
  FakeHttpServer http_;
  std::string suffix_;
  mutable std::mutex mu_;
  FakeHttpHandler handler_;
};

class FakeOpenAiServer : public FakeLlmServerBase {
 public:
  FakeOpenAiServer() : FakeLlmServerBase("/chat/completions") {}

  // A whole reply with one choice.
  static FakeHttpResponse completion(const std::string& content,
                                     std::optional<std::string> finish_reason = std::string("stop"));
  // A streamed reply: each chunk one event, then "[DONE]" when `done`.
  static FakeHttpResponse stream(const std::vector<nlohmann::json>& chunks, bool done = true);
  // A chunk whose first choice's delta is `delta`.
  static nlohmann::json delta_chunk(nlohmann::json delta, std::optional<std::string> finish_reason = std::nullopt);
  // 429 with `retry-after` (when given) and a text body.
  static FakeHttpResponse rate_limited(std::optional<std::string> retry_after, std::string body);
  // A streamed reply of one text that ends the turn.
  static FakeHttpResponse text_stream(const std::string& text);
  // The object a server sends in place of a chunk when it gives up in the
  // middle of a stream: {"error": {"message", "type", "param", "code"}}.
  static nlohmann::json error_payload(const std::string& message, const std::string& type);
  // A streamed reply that asks for one tool call.
  static FakeHttpResponse tool_call_stream(const std::string& tool, const nlohmann::json& arguments,
                                           const std::string& id = "call_1");
};

class FakeAnthropicServer : public FakeLlmServerBase {
 public:
  FakeAnthropicServer() : FakeLlmServerBase("/messages") {}

  // A whole reply with these content blocks.
  static FakeHttpResponse message(nlohmann::json content, std::optional<std::string> stop_reason,
                                  std::optional<std::pair<int, int>> usage = std::nullopt);
  // A streamed reply: each event as "event:" and "data:" lines.
  static FakeHttpResponse stream(const std::vector<nlohmann::json>& events);
  // A streamed text answer as the service sends one: message_start with the
  // input tokens (and one output token), one text block of these pieces,
  // message_delta with the stop reason and the output tokens in all, then
  // message_stop.
  static FakeHttpResponse text_stream(const std::vector<std::string>& pieces, int input_tokens, int output_tokens,
                                      const std::string& stop_reason = "end_turn");
  // The "error" event sent in the middle of a stream, e.g. "overloaded_error".
  static nlohmann::json error_event(const std::string& type, const std::string& message);
  // An error reply with its JSON body: 429 "rate_limit_error" or 529
  // "overloaded_error", with `retry-after` when given.
  static FakeHttpResponse error_reply(int status, std::optional<std::string> retry_after = std::nullopt);
};

}  // namespace velmor::testing
