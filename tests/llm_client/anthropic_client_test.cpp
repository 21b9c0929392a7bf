/*
 * Drives the Anthropic client against a local fake HTTP server and checks both directions of the
 * translation. Chat messages become Anthropic requests, with system text, tool calls and tool
 * answers moved into that API's own shapes, and replies or event streams come back as the common
 * response and chunk types. The fixture builds clients for two routes: one sends an API key, the
 * other a bearer token from a provider together with the user's email. Each request test first
 * loads the server with a reply, then calls the client, then looks at the result or at the request
 * the server recorded. Failures are checked in the three places they can surface: before sending,
 * as an HTTP status, and inside a running stream.
 */
#include "llm_client/anthropic_client.h"
#include "llm_client/event_text.h"
#include "llm_client/fake_tokens.h"
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

namespace velmor::llm_client {
namespace {

using nlohmann::json;
using velmor::testing::FakeAnthropicServer;
using velmor::testing::FakeHttpResponse;

LlmMessage msg(std::string role, std::string content) { return {std::move(role), std::move(content), {}, {}, {}, {}}; }

// An absent call_id is kept absent, which lets a case check the tool_id_missing fallback.
LlmMessage tool_answer(std::optional<std::string> call_id, std::string content) {
  LlmMessage m = msg("tool", std::move(content));
  m.tool_call_id = std::move(call_id);
  return m;
}

// Runs the conversion and the request writer together, then drops the two keys that say nothing
// about the messages. The text is parsed back into a plain json value, which sorts object keys,
// and the expected text gets the same treatment. Key order therefore plays no part in these cases;
// RequestBodyAndDirectHeaders compares the raw body instead.
json converted(const std::vector<LlmMessage>& messages) {
  AnthropicRequest r;
  r.model = "c";
  auto c = convert_messages_to_anthropic(messages);
  r.system = c.system;
  r.messages = c.messages;
  json out = json::parse(to_json(r).dump());
  out.erase("model");
  out.erase("max_tokens");
  return out;
}

TEST(AnthropicConvert, Messages) {
  LlmMessage call = msg("assistant", "");
  // The arguments "[1]" are valid JSON but not an object. A tool_use input must be an object, so
  // {} is expected, just as for the unparsable "nope" below.
  call.tool_calls = std::vector<ToolCall>{{"call:1/x", "function", {"f", "[1]"}}};
  LlmMessage calls = msg("assistant", "voy");
  calls.tool_calls = std::vector<ToolCall>{{"a", "function", {"f", R"({"q":1})"}}, {"b", "function", {"g", "nope"}}};
  struct Case {
    const char* name;
    std::vector<LlmMessage> messages;
    const char* expected;
  };
  // Empty text is treated by place. An empty system message is skipped, or A and B would be joined
  // by four line breaks instead of two. An assistant message with calls and no text gets no text
  // block, yet one without calls keeps its empty content. Tool answers merge only with a preceding
  // message made of tool answers: after plain user text a second user message begins.
  const Case cases[] = {
      {"system texts apart",
       {msg("system", "A"), msg("system", ""), msg("system", "B"), msg("user", "hola")},
       R"({"system":"A\n\nB","messages":[{"role":"user","content":"hola"}]})"},
      {"tool call id and non-object input",
       {call},
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"call_1_x","name":"f","input":{}}]}]})"},
      {"text then calls; bad JSON becomes {}",
       {calls},
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"voy"},)"
       R"({"type":"tool_use","id":"a","name":"f","input":{"q":1}},{"type":"tool_use","id":"b","name":"g","input":{}}]}]})"},
      {"consecutive tool answers share a user message",
       {tool_answer("a", "1"), tool_answer("b", "2")},
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},)"
       R"({"type":"tool_result","tool_use_id":"b","content":"2"}]}]})"},
      {"tool answer after user text starts a new message",
       {msg("user", "q"), tool_answer(std::nullopt, "r")},
       R"({"messages":[{"role":"user","content":"q"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"tool_id_missing","content":"r"}]}]})"},
      {"assistant text and other roles",
       {msg("assistant", ""), msg("developer", "x")},
       R"({"messages":[{"role":"assistant","content":""},{"role":"user","content":"x"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.messages).dump(), json::parse(c.expected).dump()) << c.name;
}

TEST(AnthropicConvert, SanitizeToolId) {
  // Replacement works by character, not by byte: ñ and ú take two bytes each in UTF-8 but give one
  // underscore each, so "ñandú" becomes "_and_". Letters, digits, underscore and hyphen stay as
  // they are.
  const std::pair<const char*, const char*> cases[] = {
      {"", "tool_id_missing"}, {"toolu_01-AbC", "toolu_01-AbC"}, {"call:1/x", "call_1_x"}, {"ñandú", "_and_"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_tool_id(in), out) << in;
}

// GoogleTest builds a new fixture for each test, so recorded requests and loaded replies do not
// leak from one test to the next.
class AnthropicChat : public ::testing::Test {
 protected:
  AnthropicClient direct(std::string key = "") {
    AnthropicSettings s;
    s.base_url = server.base_url();
    s.api_key = std::move(key);
    s.anthropic_version = "2023-06-01";
    s.model = "modelo-prueba-4";
    return AnthropicClient(std::move(s));
  }
  // No api_key is set here; authorization comes from the token provider, and RoutedHeaders checks
  // that x-api-key is not sent.
  AnthropicClient routed(std::shared_ptr<TokenProvider> tokens) {
    AnthropicSettings s;
    s.base_url = server.url("/anthropic/v1");
    s.anthropic_version = "2023-06-01";
    s.model = "modelo-prueba-4";
    s.token_provider = std::move(tokens);
    s.user_email = [] { return std::optional<std::string>("ana@uni.edu.example"); };
    return AnthropicClient(std::move(s));
  }
  static LlmRequest hello() {
    LlmRequest r;
    r.messages.push_back(msg("user", "hola"));
    return r;
  }
  // Clients made in a test body are gone before this member is destroyed, so the server outlives
  // them.
  FakeAnthropicServer server;
};

TEST_F(AnthropicChat, RequestBodyAndDirectHeaders) {
  server.respond(FakeAnthropicServer::message(json::array(), "end_turn"));
  auto client = direct("k0");
  LlmRequest r = hello();
  r.temperature = 0.5f;
  r.top_p = 0.8f;
  r.top_k = 40;
  // A present but empty tool list must still be written as "tools":[]; only an absent one is left
  // out.
  r.tools = std::vector<ToolDefinition>{};
  // Set to show that it is dropped: the expected body has no frequency_penalty.
  r.frequency_penalty = 1.0f;
  ASSERT_TRUE(client.chat(r, {}).ok());
  // Compared as raw text, so key order and number format count. 0.8f must appear as 0.8, not as
  // the longer digits that widening the float to double would print. The request sets no token
  // limit, so max_tokens 8192 is the default.
  EXPECT_EQ(server.last_request().body,
            R"({"model":"modelo-prueba-4","messages":[{"role":"user","content":"hola"}],"max_tokens":8192,)"
            R"("temperature":0.5,"tools":[],"top_p":0.8,"top_k":40})");
  const auto req = server.last_request();
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "k0");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_FALSE(req.header("Authorization").has_value());
}

TEST_F(AnthropicChat, RoutedHeaders) {
  server.respond(FakeAnthropicServer::message(json::array(), "end_turn"));
  ASSERT_TRUE(routed(std::make_shared<testing::FakeTokens>(std::string("T"))).chat(hello(), {}).ok());
  const auto req = server.last_request();
  EXPECT_EQ(req.path, "/anthropic/v1/messages");
  EXPECT_EQ(req.header("Authorization"), "Bearer T");
  EXPECT_EQ(req.header("X-User-Email"), "ana@uni.edu.example");
  EXPECT_FALSE(req.header("x-api-key").has_value());

  // A token failure must end the call before anything is sent. The request count stays at 1, the
  // one from the successful call above.
  auto failed = routed(std::make_shared<testing::FakeTokens>(core::Error("refresh failed"))).chat(hello(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to obtain backend token: refresh failed");
  EXPECT_EQ(server.http().request_count(), 1u);
}

TEST_F(AnthropicChat, Answers) {
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    std::string content, finish;
    std::optional<std::uint32_t> tokens;
  };
  // Two text blocks with a tool call between them: the content joins the texts with no separator,
  // and the space in " mundo" comes from the block itself.
  const json mixed = json::array({{{"type", "text"}, {"text", "Hola"}},
                                  {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", json::object()}},
                                  {{"type", "text"}, {"text", " mundo"}}});
  // Token counts are summed, 10 + 5 = 15, and stay absent when the reply has no usage. The stop
  // reason tool_use maps to tool_calls, a missing one becomes stop, and one with no mapping, such
  // as stop_sequence, passes through unchanged.
  const Case cases[] = {
      {"text around a tool call", FakeAnthropicServer::message(mixed, "tool_use", std::pair{10, 5}), "Hola mundo",
       "tool_calls", 15u},
      {"no stop reason", FakeAnthropicServer::message(json::array(), std::nullopt), "", "stop", std::nullopt},
      {"other stop reason", FakeAnthropicServer::message(json::array(), "stop_sequence"), "", "stop_sequence",
       std::nullopt},
  };
  auto client = direct("k");
  for (const auto& c : cases) {
    server.respond(c.reply);
    auto r = client.chat(hello(), {});
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_message();
    EXPECT_EQ(r->content, c.content) << c.name;
    EXPECT_EQ(r->finish_reason, c.finish) << c.name;
    EXPECT_EQ(r->tokens_used, c.tokens) << c.name;
    // The client was configured with modelo-prueba-4, so this name cannot be an echo of its own
    // setting.
    EXPECT_EQ(r->model, "modelo-prueba-5") << c.name;
  }
}

TEST_F(AnthropicChat, Failures) {
  struct Case {
    FakeHttpResponse reply;
    std::string expected_start;
  };
  // Only the start of each message is fixed, because the parser may add its own detail after it.
  // The last two replies reach the JSON reader and fail there, one for a block type it does not
  // know and one for text that is not JSON.
  const Case cases[] = {
      {FakeHttpResponse::text(401, "invalid x-api-key"), "API error (401 Unauthorized): invalid x-api-key"},
      {FakeHttpResponse::text(500, "boom"), "API error (500 Internal Server Error): boom"},
      {FakeAnthropicServer::message(json::array({{{"type", "thinking"}, {"thinking", "x"}}}), "end_turn"),
       "Failed to parse Anthropic response: unknown variant `thinking`"},
      {FakeHttpResponse::text(200, "not json"), "Failed to parse Anthropic response: "},
  };
  auto client = direct("k");
  for (const auto& c : cases) {
    server.respond(c.reply);
    auto r = client.chat(hello(), {});
    ASSERT_FALSE(r.ok()) << c.expected_start;
    EXPECT_TRUE(r.error().message().starts_with(c.expected_start)) << r.error().message();
  }
}

TEST_F(AnthropicChat, Stream) {
  server.respond(FakeAnthropicServer::stream({
      {{"type", "message_start"}, {"message", {{"id", "m"}}}},
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hola ñ"}}}},
      {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}}}},
      {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}},
      {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}},
      {{"type", "message_stop"}},
  }));
  // The client is a temporary that is destroyed at the end of this statement, while the stream is
  // read afterwards. The stream must therefore own all it needs.
  auto stream = direct("k").chat_stream(hello(), {});
  ASSERT_TRUE(stream.ok()) << stream.error().full_message();
  // Anthropic numbers all content blocks together, while the chunks number tool calls alone: the
  // tool block has index 1 after the text block but comes out as Tool#0. Its id and name arrive
  // first and the arguments in a later chunk. message_start, the empty text block and message_stop
  // add no entries, and end_turn becomes stop.
  EXPECT_EQ(testing::drain(**stream),
            (std::vector<std::string>{"Content(Hola ñ)", "Tool#0(t,f,-)", "Tool#0(-,-,{})", "Finish(stop)"}));
  EXPECT_EQ(server.last_body()["stream"], true);

}

// 429 and 529 take the rate-limit form with the reply's `retry-after`, so
// the chat waits and tries again as with the other clients.
TEST_F(AnthropicChat, RateLimitAndOverloadCarryTheirWait) {
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    std::string expected;
  };
  const std::string overloaded = R"({"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"})";
  // The message is built as RATE_LIMITED, the seconds to wait, then the reply body unchanged. A
  // 529 with retry-after 7 gives "RATE_LIMITED:7:" and the body; without the header the seconds
  // are 0.
  const Case cases[] = {
      {"529 with retry-after", FakeAnthropicServer::error_reply(529, "7"), "RATE_LIMITED:7:" + overloaded},
      {"529 without", FakeAnthropicServer::error_reply(529), "RATE_LIMITED:0:" + overloaded},
      {"429 with retry-after", FakeAnthropicServer::error_reply(429, "12"),
       R"(RATE_LIMITED:12:{"error":{"message":"Number of request tokens has exceeded your rate limit.","type":"rate_limit_error"},"type":"error"})"},
  };
  auto client = direct("k");
  for (const auto& c : cases) {
    // One loaded reply answers both requests below, streamed and whole, which must fail with the
    // same text and kind.
    server.respond(c.reply);
    auto streamed = client.chat_stream(hello(), {});
    // A refused status fails chat_stream itself, so the caller gets no stream to read.
    ASSERT_FALSE(streamed.ok()) << c.name;
    EXPECT_EQ(streamed.error().message(), c.expected) << c.name;
    EXPECT_TRUE(streamed.error().is(core::ErrorKind::RateLimited)) << c.name;
    auto whole = client.chat(hello(), {});
    ASSERT_FALSE(whole.ok()) << c.name;
    EXPECT_EQ(whole.error().message(), c.expected) << c.name;
    EXPECT_TRUE(whole.error().is(core::ErrorKind::RateLimited)) << c.name;
  }
}

// In these cases the HTTP status is already a success, so chat_stream returns a stream and the
// error comes out as its last entry. Text received before the error is still delivered.
TEST_F(AnthropicChat, ErrorsCutStreamsAndRepliesThatAreNoStream) {
  const json start = {{"type", "message_start"}, {"message", {{"id", "m"}}}};
  const json text = {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Empieza bien"}}}};
  FakeHttpResponse html = FakeHttpResponse::text(200, "<html><body>Mantenimiento</body></html>\n");
  html.content_type = "text/html";
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    std::vector<std::string> expected;
  };
  // A connection that closes without message_delta and message_stop must not look like a finished
  // answer, so an error takes the place of Finish. For a reply of another content type the error
  // quotes the body, without its trailing line break.
  const Case cases[] = {
      {"overloaded mid-stream",
       FakeAnthropicServer::stream({start, text, FakeAnthropicServer::error_event("overloaded_error", "Overloaded")}),
       {"Content(Empieza bien)", "error: Stream error: overloaded_error: Overloaded"}},
      {"no message_delta and no message_stop", FakeAnthropicServer::stream({start, text}),
       {"Content(Empieza bien)", "error: Stream error: the connection ended before the answer was complete"}},
      {"an HTML page", html,
       {"error: Stream error: the reply is not an event stream (content type text/html): <html><body>Mantenimiento</body></html>"}},
  };
  auto client = direct("k");
  for (const auto& c : cases) {
    server.respond(c.reply);
    auto stream = client.chat_stream(hello(), {});
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().full_message();
    EXPECT_EQ(testing::drain(**stream), c.expected) << c.name;
  }
}

TEST(AnthropicClientInfo, FixedAnswers) {
  AnthropicSettings s;
  s.model = "modelo-prueba-6";
  AnthropicClient client(s);
  EXPECT_EQ(client.display_name(), "modelo-prueba-6");
  // Only the model was set, so being ready does not depend on a key or a token provider having
  // been given.
  EXPECT_TRUE(client.is_ready());
  EXPECT_EQ(client.provider_type(), LlmProviderType::AzureOpenAI);
}

}  // namespace
}  // namespace velmor::llm_client
