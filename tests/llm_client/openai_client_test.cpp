/*
 * Runs chat requests against a local fake HTTP server and checks both ends: the path, headers and
 * JSON body that arrived, and the answer or error that came back. The lower-level tests call
 * send_chat_completion_request() with an ApiClient, while the AzureLlmClient tests go through
 * chat(), which turns an LlmRequest into that wire form and picks the answer out of the reply. A
 * server keeps giving the reply last set with respond(), so one call can serve several requests
 * and a loop over cases sets a new reply before each request. Message building and the client's
 * fixed properties are checked without a server.
 */
#include "llm_client/azure_client.h"
#include "llm_client/fake_tokens.h"
#include "llm_client/http_errors.h"
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

namespace velmor::llm_client {
namespace {

using nlohmann::json;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

// Without further arguments the client sends no credentials, adds no version to the URL and has no
// token provider, so a test names just the setting it is about.
std::shared_ptr<ApiClient> api_for(std::string base, ApiAuth auth = auth::NoAuth{},
                                   std::optional<std::string> version = std::nullopt,
                                   std::shared_ptr<TokenProvider> tokens = nullptr) {
  ApiClientSettings s;
  s.base_url = std::move(base);
  s.auth = std::move(auth);
  s.api_version = std::move(version);
  s.token_provider = std::move(tokens);
  return std::make_shared<ApiClient>(std::move(s));
}

// Builds the wire-level request that send_chat_completion_request() takes. The model is a
// parameter because it can shape the URL as well as the body.
ChatRequest hello(std::string model = "m") {
  ChatRequest r;
  r.model = std::move(model);
  r.messages.push_back({"user", MessageContent(std::string("hola")), {}, {}, {}, {}});
  return r;
}

// The counterpart of hello() for AzureLlmClient::chat(), which takes an LlmRequest and is given
// the model through the client's constructor instead.
LlmRequest user_says(std::string text) {
  LlmRequest r;
  r.messages.push_back({"user", std::move(text), {}, {}, {}, {}});
  return r;
}

// With an API version set, the model string becomes the URL path between the server root and
// "/chat/completions", and the version goes into the query. Without one, the base URL is followed
// directly by "/chat/completions" and the model travels in the body alone.
TEST(ApiClientUrl, AzureAndPlainForms) {
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::completion("ok"));

  // This form starts from url(), not base_url(): the expected path has no "/v1" in front of
  // "openai/deployments".
  auto azure = api_for(server.url(), auth::ApiKey{"k"}, "2025-01-01-preview");
  ASSERT_TRUE(send_chat_completion_request(*azure, hello("openai/deployments/modelo-prueba-1")).ok());
  auto req = server.last_request();
  EXPECT_EQ(req.path, "/openai/deployments/modelo-prueba-1/chat/completions");
  EXPECT_EQ(req.query, "api-version=2025-01-01-preview");
  // The body still carries the whole deployment path as the model; using it for the URL does not
  // shorten it.
  EXPECT_EQ(server.last_body()["model"], "openai/deployments/modelo-prueba-1");

  auto plain = api_for(server.base_url());
  ASSERT_TRUE(send_chat_completion_request(*plain, hello("modelo-local-1")).ok());
  req = server.last_request();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(ApiClientAuth, HeadersOfEachKind) {
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::completion("ok"));
  using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // An expected value of nullopt means the header must be absent, so a row also proves that one
  // kind of credential does not bring the header of another with it.
  struct Case {
    const char* name;
    ApiClientSettings settings;
    Headers expected;
  };
  // Captures the server by reference for its base URL, so it may be used only while the server
  // lives.
  auto settings = [&](ApiAuth a, std::shared_ptr<TokenProvider> tokens = nullptr,
                      std::optional<std::string> email = std::nullopt) {
    ApiClientSettings s;
    s.base_url = server.base_url();
    s.auth = std::move(a);
    s.token_provider = std::move(tokens);
    s.user_email = std::move(email);
    return s;
  };
  const auto tokens = std::make_shared<testing::FakeTokens>(std::string("T"));
  // The last row sets an API key and a token provider together: the provider's token "T" is sent
  // as a bearer token, the key "k4" is not sent at all, and the user's email goes along in a
  // header of its own.
  const Case cases[] = {
      {"api key", settings(auth::ApiKey{"k1"}), {{"api-key", "k1"}, {"Authorization", std::nullopt}}},
      {"bearer", settings(auth::Bearer{"k2"}), {{"Authorization", "Bearer k2"}, {"api-key", std::nullopt}}},
      {"custom header", settings(auth::CustomHeader{"X-Key", "Token k3"}),
       {{"X-Key", "Token k3"}, {"Authorization", std::nullopt}}},
      {"none", settings(auth::NoAuth{}), {{"Authorization", std::nullopt}, {"api-key", std::nullopt}}},
      {"token provider wins", settings(auth::ApiKey{"k4"}, tokens, "ana@uni.edu.example"),
       {{"Authorization", "Bearer T"}, {"api-key", std::nullopt}, {"X-User-Email", "ana@uni.edu.example"}}},
  };
  for (const auto& c : cases) {
    ApiClient api(c.settings);
    ASSERT_TRUE(send_chat_completion_request(api, hello()).ok()) << c.name;
    const auto req = server.last_request();
    for (const auto& [name, value] : c.expected) EXPECT_EQ(req.header(name), value) << c.name << ": " << name;
  }
}

// A failing token provider ends the request before it reaches the network. The API key is set on
// purpose: it must not be used as a fallback when the token cannot be had.
TEST(ApiClientAuth, TokenFailureSendsNothing) {
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::completion("ok"));
  ApiClientSettings s;
  s.base_url = server.base_url();
  s.auth = auth::ApiKey{"k"};
  s.token_provider = std::make_shared<testing::FakeTokens>(core::Error("no sign-in stored"));
  s.user_email = "ana@uni.edu.example";
  auto r = send_chat_completion_request(ApiClient(s), hello());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to obtain backend token: no sign-in stored");
  // The error text alone would not prove that nothing was sent; the server's own count does.
  EXPECT_EQ(server.http().request_count(), 0u);
}

// The value holds a line break followed by "X-Evil: 1". Written as it is, it would end the X-Key
// line and add a second header, so the request must fail before sending, with an error that names
// the header.
TEST(ApiClientAuth, HeaderThatWouldSplitTheRequestIsRefused) {
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::completion("ok"));
  auto r = send_chat_completion_request(*api_for(server.base_url(), auth::CustomHeader{"X-Key", "a\r\nX-Evil: 1"}),
                                        hello());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Request failed: invalid HTTP header value for `X-Key`"))
      << r.error().message();
  EXPECT_EQ(server.http().request_count(), 0u);
}

// Makes a 200 JSON reply whose body stops after the given piece. The status and head arrive
// intact, so the client fails while reading the body, not while connecting or parsing.
FakeHttpResponse broken_off(std::string first_piece) {
  FakeHttpResponse r = FakeHttpResponse::json(200, "");
  r.chunks = {std::move(first_piece)};
  r.break_off = true;
  return r;
}

// Each failure says what it is as data (kind, status, wait, payload); the
// text is for people.
TEST(ApiClientStatus, FailureTexts) {
  // The text is compared by its start only, because parse and read failures go on with details
  // from the layer below. An empty status means the error must carry none, even where the server
  // did answer 200.
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    std::string expected_start;
    core::ErrorKind kind;
    std::optional<int> status;
    std::optional<std::int64_t> wait;
  };
  using K = core::ErrorKind;
  // The wait comes from the Retry-After seconds: "30" gives 30, while a missing header or one
  // holding a date gives 0, not an empty value. Errors other than rate limits have no wait at all.
  const Case cases[] = {
      {"429 with seconds", FakeOpenAiServer::rate_limited("30", "slow down"), "RATE_LIMITED:30:slow down",
       K::RateLimited, 429, 30},
      {"429 without header", FakeOpenAiServer::rate_limited(std::nullopt, "slow down"), "RATE_LIMITED:0:slow down",
       K::RateLimited, 429, 0},
      {"429 with a date", FakeOpenAiServer::rate_limited("Wed, 21 Oct 2015 07:28:00 GMT", "slow down"),
       "RATE_LIMITED:0:slow down", K::RateLimited, 429, 0},
      {"500", FakeHttpResponse::text(500, "boom"), "API error (500 Internal Server Error): boom", K::Other, 500,
       std::nullopt},
      {"401", FakeHttpResponse::text(401, "bad key"), "API error (401 Unauthorized): bad key", K::Other, 401,
       std::nullopt},
      {"a model the service lacks", FakeHttpResponse::text(404, "Unknown model modelo-prueba-x"),
       "API error (404 Not Found): Unknown model modelo-prueba-x", K::NotFound, 404, std::nullopt},
      {"non-JSON body", FakeHttpResponse::text(200, "<html>"), "Failed to parse response: ", K::Parse, std::nullopt,
       std::nullopt},
      {"missing id", FakeHttpResponse::json(200, R"({"choices":[]})"), "Failed to parse response: missing field `id`",
       K::Parse, std::nullopt, std::nullopt},
      {"body broke off", broken_off(R"({"id":"c1","choices":)"), "Failed to read response text: ", K::Other,
       std::nullopt, std::nullopt},
  };
  FakeOpenAiServer server;
  auto api = api_for(server.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous row; server and client stay the same, so a failed request
    // must leave the client usable for the next one.
    server.respond(c.reply);
    auto r = send_chat_completion_request(*api, hello());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.expected_start)) << r.error().message();
    EXPECT_FALSE(r.error().is_http_client_error()) << "the server answered";
    EXPECT_EQ(r.error().kind(), c.kind) << core::error_kind_name(r.error().kind());
    EXPECT_EQ(r.error().http_status(), c.status);
    EXPECT_EQ(r.error().retry_after_seconds(), c.wait);
    // The payload goes with the status: rows with an HTTP error status have a ServiceReply, while
    // the rows that got a 200 and failed later, in reading or parsing, have none.
    const auto* reply = r.error().payload<ServiceReply>();
    EXPECT_EQ(reply != nullptr, c.status.has_value());
    // Of the replies in this table only the 404 marks the model as unavailable; 401, 429 and 500
    // must leave the flag false.
    if (reply) EXPECT_EQ(reply->model_unavailable, c.kind == K::NotFound);
    // Matched by the row's name, so renaming the "body broke off" row means changing this string
    // too.
    EXPECT_EQ(is_body_read_error(r.error()), std::string_view(c.name) == "body broke off");
  }
}

// Both failures happen before a reply exists, so unlike the cases in FailureTexts they count as
// HTTP client errors. Connect and Timeout stay distinct kinds although the text starts the same.
TEST(ApiClientStatus, TransportFailures) {
  auto refused = send_chat_completion_request(
      *api_for("http://127.0.0.1:" + std::to_string(velmor::testing::unused_loopback_port()) + "/v1"), hello());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("Request failed: ")) << refused.error().message();
  EXPECT_TRUE(refused.error().is(core::ErrorKind::Connect));
  EXPECT_TRUE(refused.error().is_http_client_error());

  FakeOpenAiServer server;
  FakeHttpResponse slow = FakeOpenAiServer::completion("late");
  // The reply comes after 5 s and the limit below is 200 ms, so the client gives up long before
  // the answer is there, with a wide margin for slow machines.
  slow.delay = std::chrono::seconds(5);
  server.respond(slow);
  ApiClientSettings s;
  s.base_url = server.base_url();
  s.timeouts.request = std::chrono::milliseconds(200);
  auto timed_out = send_chat_completion_request(ApiClient(s), hello());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().message().starts_with("Request failed: ")) << timed_out.error().message();
  EXPECT_TRUE(timed_out.error().is(core::ErrorKind::Timeout));
  EXPECT_TRUE(timed_out.error().is_http_client_error());
}

// Sends the same request twice, first plain and then with a reasoning effort, to show which fields
// that one setting changes.
TEST(AzureClientChat, RequestShape) {
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::completion("ok"));
  AzureLlmClient client("m", api_for(server.base_url()));

  LlmRequest r;
  r.messages = {{"system", "be brief", {}, {}, {}, {}}, {"user", "hola", {}, {}, {}, {}}};
  r.temperature = 0.3f;
  r.top_p = 0.9f;
  r.max_tokens = 50;
  r.frequency_penalty = 0.1f;
  // Tools are filled in so that their absence from the body below means chat() leaves them out,
  // not that there were none.
  r.tools = std::vector<ToolDefinition>{{"function", {"f", "d", json::object()}}};
  ASSERT_TRUE(client.chat(r, {}).ok());
  json body = server.last_body();
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The request holds 0.3f, which widened to double is about 0.3000000119 and would not equal 0.3.
  // The client has to write the short decimal value for this to pass, and likewise for 0.9.
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["top_p"], 0.9);
  // The limit travels under the newer field name only; sending both names is ruled out by the next
  // check.
  EXPECT_EQ(body["max_completion_tokens"], 50);
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["stream"], false);

  r.reasoning_effort = "high";
  ASSERT_TRUE(client.chat(r, {}).ok());
  body = server.last_body();
  EXPECT_EQ(body["reasoning_effort"], "high");
  // Holds for an explicit null and for an absent key alike, since operator[] on a non-const json
  // object inserts null for a missing key.
  EXPECT_TRUE(body["temperature"].is_null());
  EXPECT_FALSE(body.contains("top_p"));
  // With a reasoning effort the system message is sent under the role "developer"; its place in
  // the list is unchanged.
  EXPECT_EQ(body["messages"][0]["role"], "developer");
}

TEST(AzureClientChat, AnswerFromTheFirstChoice) {
  struct Case {
    const char* name;
    std::string reply;
    std::string content;
    std::string finish;
  };
  // Text parts are joined with a newline, so "a" and "b" around a dropped image give "a\nb". A
  // missing finish reason reads as "stop", and null content beside tool calls becomes an empty
  // string, not a failure.
  const Case cases[] = {
      {"parts joined, images dropped",
       R"({"id":"x","choices":[{"message":{"role":"assistant","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]},"finish_reason":"length"}]})",
       "a\nb", "length"},
      {"no finish reason", R"({"id":"x","choices":[{"message":{"role":"assistant","content":"hi"}}]})", "hi", "stop"},
      {"only tool calls",
       R"({"id":"x","choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       "", "tool_calls"},
  };
  FakeOpenAiServer server;
  AzureLlmClient client("m", api_for(server.base_url()));
  for (const auto& c : cases) {
    server.respond(FakeHttpResponse::json(200, c.reply));
    auto r = client.chat(user_says("hola"), {});
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_message();
    EXPECT_EQ(r->content, c.content) << c.name;
    EXPECT_EQ(r->finish_reason, c.finish) << c.name;
    // The answer names the client's fixed display name, not the "m" it was built with. The replies
    // carry no usage, hence no token count.
    EXPECT_EQ(r->model, "GPT-4o (Azure)");
    EXPECT_FALSE(r->tokens_used.has_value());
  }
  // A well-formed reply without choices is an error, so a caller cannot take it for an empty
  // answer.
  server.respond(FakeHttpResponse::json(200, R"({"id":"x","choices":[]})"));
  auto empty = client.chat(user_says("hola"), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "No choices in API response");
}

TEST(BuildMultimodalMessage, ContentForms) {
  // Empty text next to tool calls means no content at all.
  const LlmMessage calls{"assistant", "", {}, std::vector<ToolCall>{{"c", "function", {"f", "{}"}}}, {}, {}};
  EXPECT_FALSE(build_multimodal_message(calls, false).content.has_value());

  // Without tool calls the same empty text is kept as an empty string.
  const LlmMessage empty_text{"user", "", {}, {}, {}, {}};
  EXPECT_EQ(build_multimodal_message(empty_text, false).content, MessageContent(std::string("")));

  const LlmMessage image{"user", "", {}, {}, {}, std::vector<ContentPart>{ImageUrlPart{{"data:image/png;base64,AA", {}}}}};
  const auto m = build_multimodal_message(image, true);
  // Compared as exact text, so key order counts too: "role" comes before "content". The empty text
  // still becomes the first part, ahead of the image.
  EXPECT_EQ(to_json(m).dump(),
            R"({"role":"user","content":[{"type":"text","text":""},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]})");
}

// The name does not follow the model string "anything"; these answers are the same however the
// client is set up here.
TEST(AzureClient, FixedAnswers) {
  AzureLlmClient client("anything", api_for("http://127.0.0.1:9/v1"));
  EXPECT_EQ(client.display_name(), "GPT-4o (Azure)");
  EXPECT_TRUE(client.is_ready());
  EXPECT_EQ(client.provider_type(), LlmProviderType::AzureOpenAI);
}

}  // namespace
}  // namespace velmor::llm_client
