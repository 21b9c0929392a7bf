/*
 * Scripts model providers for tests: the base class routes POST requests with a matching path
 * ending to one replaceable handler, and the two subclasses build replies in the OpenAI and
 * Anthropic wire formats. The builders are static and touch no server, so a test makes a reply
 * first and then installs it with respond(), or returns it from a handler given to respond_with().
 * Streams pass through sse_data() or sse_event(), which frame each JSON payload as one server-sent
 * event.
 */
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

namespace velmor::testing {

// The compact dump() escapes line breaks inside strings, so the payload stays on a single data
// line; the blank line after it ends the event.
std::string sse_data(const nlohmann::json& payload) { return "data: " + payload.dump() + "\n\n"; }

std::string sse_done() { return "data: [DONE]\n\n"; }

// The event name repeats the payload's own "type", so the two cannot disagree. A payload without
// one is named "message".
std::string sse_event(const nlohmann::json& payload) {
  return "event: " + payload.value("type", std::string("message")) + "\n" + sse_data(payload);
}

// The suffix is set before the callback that reads it is registered. Matching by ending lets
// "/v1/messages" reach a server built with "/messages".
FakeLlmServerBase::FakeLlmServerBase(std::string path_suffix) : suffix_(std::move(path_suffix)) {
  http_.on_any([this](const FakeHttpRequest& request) {
    FakeHttpHandler handler;
    {
      // The handler is copied under the lock and run outside it, so a slow one does not hold up
      // respond_with(), and a handler may install its successor without a deadlock.
      std::lock_guard guard(mu_);
      handler = handler_;
    }
    if (request.method != "POST" || !request.path.ends_with(suffix_)) {
      return FakeHttpResponse::text(404, "no model endpoint at " + request.method + " " + request.path);
    }
    // The handler is empty until respond() or respond_with() is first called.
    if (!handler) return FakeHttpResponse::text(500, "no reply scripted");
    return handler(request);
  });
}

// The lambda owns its copy of the response and returns a new copy per request, so one call serves
// any number of requests.
void FakeLlmServerBase::respond(FakeHttpResponse response) {
  respond_with([response](const FakeHttpRequest&) { return response; });
}

void FakeLlmServerBase::respond_with(FakeHttpHandler handler) {
  std::lock_guard guard(mu_);
  handler_ = std::move(handler);
}

// The failure is non-fatal, so the test goes on with an empty request.
FakeHttpRequest FakeLlmServerBase::last_request() const {
  auto all = requests();
  if (all.empty()) {
    ADD_FAILURE() << "the fake server got no request";
    return {};
  }
  return all.back();
}

nlohmann::json FakeLlmServerBase::last_body() const {
  // With exceptions off, a body that is not JSON gives a discarded value; test it with
  // is_discarded() before reading fields.
  return nlohmann::json::parse(last_request().body, nullptr, false);
}

// Without a finish reason the key is left out altogether, whereas delta_chunk() writes it as null.
FakeHttpResponse FakeOpenAiServer::completion(const std::string& content, std::optional<std::string> finish_reason) {
  nlohmann::json choice = {{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}};
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  nlohmann::json body = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"choices", {choice}}};
  return FakeHttpResponse::json(200, body.dump());
}

// Passing done as false leaves the stream without its end mark, for a reply that breaks off. An
// error_payload() can stand among the chunks, since each is framed alike.
FakeHttpResponse FakeOpenAiServer::stream(const std::vector<nlohmann::json>& chunks, bool done) {
  std::vector<std::string> events;
  for (const auto& c : chunks) events.push_back(sse_data(c));
  if (done) events.push_back(sse_done());
  return FakeHttpResponse::event_stream(std::move(events));
}

nlohmann::json FakeOpenAiServer::delta_chunk(nlohmann::json delta, std::optional<std::string> finish_reason) {
  nlohmann::json choice = {{"index", 0}, {"delta", std::move(delta)}};
  choice["finish_reason"] = finish_reason ? nlohmann::json(*finish_reason) : nlohmann::json(nullptr);
  return {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", {choice}}};
}

// Makes three events: the whole text in one delta, an empty delta with the reason "stop", and the
// end mark.
FakeHttpResponse FakeOpenAiServer::text_stream(const std::string& text) {
  return stream({delta_chunk({{"content", text}}), delta_chunk(nlohmann::json::object(), std::string("stop"))});
}

// The arguments are dumped to text first, because this format carries them as a string holding
// JSON: an object {"a":1} travels as "{\"a\":1}". The call and its finish reason share one chunk.
FakeHttpResponse FakeOpenAiServer::tool_call_stream(const std::string& tool, const nlohmann::json& arguments,
                                                    const std::string& id) {
  return stream({delta_chunk({{"tool_calls",
                               {{{"index", 0},
                                 {"id", id},
                                 {"type", "function"},
                                 {"function", {{"name", tool}, {"arguments", arguments.dump()}}}}}}},
                             std::string("tool_calls"))});
}

nlohmann::json FakeOpenAiServer::error_payload(const std::string& message, const std::string& type) {
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

FakeHttpResponse FakeOpenAiServer::rate_limited(std::optional<std::string> retry_after, std::string body) {
  FakeHttpResponse r = FakeHttpResponse::text(429, std::move(body));
  if (retry_after) r.headers.emplace_back("retry-after", *retry_after);
  return r;
}

// The content is placed as given, so callers pass the array of blocks themselves. A missing stop
// reason is written as null, while missing usage drops the key. The pair holds input tokens, then
// output tokens.
FakeHttpResponse FakeAnthropicServer::message(nlohmann::json content, std::optional<std::string> stop_reason,
                                              std::optional<std::pair<int, int>> usage) {
  nlohmann::json body = {{"id", "msg_1"},   {"type", "message"},           {"role", "assistant"},
                         {"content", content}, {"model", "modelo-prueba-5"}};
  body["stop_reason"] = stop_reason ? nlohmann::json(*stop_reason) : nlohmann::json(nullptr);
  if (usage) body["usage"] = {{"input_tokens", usage->first}, {"output_tokens", usage->second}};
  return FakeHttpResponse::json(200, body.dump());
}

// Adds no end mark of its own: a complete reply needs message_stop as its last event.
FakeHttpResponse FakeAnthropicServer::stream(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> chunks;
  for (const auto& e : events) chunks.push_back(sse_event(e));
  return FakeHttpResponse::event_stream(std::move(chunks));
}

FakeHttpResponse FakeAnthropicServer::text_stream(const std::vector<std::string>& pieces, int input_tokens,
                                                  int output_tokens, const std::string& stop_reason) {
  std::vector<nlohmann::json> events;
  // The single output token here is a starting figure that message_delta later replaces. With
  // output_tokens 5, a client should report 5, not 6.
  events.push_back({{"type", "message_start"},
                    {"message",
                     {{"id", "msg_1"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", nlohmann::json::array()},
                      {"model", "modelo-prueba-5"},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
  events.push_back({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  // A ping carries no content, so a client has to pass over it between real events.
  events.push_back({{"type", "ping"}});
  // An empty list of pieces still gives a well-formed block, opened and closed with no text.
  for (const std::string& piece : pieces)
    events.push_back(
        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  events.push_back({{"type", "content_block_stop"}, {"index", 0}});
  events.push_back({{"type", "message_delta"},
                    {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", output_tokens}}}});
  events.push_back({{"type", "message_stop"}});
  return stream(events);
}

nlohmann::json FakeAnthropicServer::error_event(const std::string& type, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

FakeHttpResponse FakeAnthropicServer::error_reply(int status, std::optional<std::string> retry_after) {
  // Only 429 selects the rate-limit body; any other status, not just 529, gets the overloaded one.
  // The reply body has the same shape as the error event in a stream, hence the shared builder.
  const nlohmann::json body = status == 429 ? error_event("rate_limit_error", "Number of request tokens has exceeded your rate limit.")
                                            : error_event("overloaded_error", "Overloaded");
  FakeHttpResponse r = FakeHttpResponse::json(status, body.dump());
  if (retry_after) r.headers.emplace_back("retry-after", *retry_after);
  return r;
}

}  // namespace velmor::testing
