/*
 * Checks the adapter between the kestrun model interface and the LLM client in both directions. A
 * model request is flattened into client messages, tools and settings; the events the client
 * streams back are assembled into model chunks that end in either a finished turn or an error.
 * Client errors are then sorted into transient and final ones, with an optional wait before a
 * retry. The stream tests feed scripted events through the real converter and compare the
 * resulting chunk sequence, while the retry tests build errors by hand, because the class depends
 * on their kind, origin, status and payload and not on their text.
 */
#include "chat_kestrun/llm_adapter.h"
#include "chat_kestrun/fakes.h"
#include "core/http_client.h"
#include "llm_client/http_errors.h"

#include <gtest/gtest.h>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;
namespace k = kestrun;

TEST(ConvertRequest, MessagesToolsAndSettings) {
  k::ModelRequest request;
  // System parts are joined with a blank line into one leading system message.
  request.system = k::SystemValue(std::vector<std::string>{"Rol", "Reglas"});
  k::UserMessage user;
  user.blocks.push_back(k::user::Text{"primero"});
  user.blocks.push_back(k::user::Image{k::source::Base64{"image/png", "QUJD"}});
  user.blocks.push_back(k::user::Image{k::source::FileId{"f1"}});
  user.blocks.push_back(k::user::Document{k::source::Url{"https://x/doc.pdf"}});
  // A tool result needs a message of its own with the tool role, so it splits the user message in
  // three: what came before it, the result, and what follows. Its two text parts are joined with a
  // single newline.
  user.blocks.push_back(k::user::ToolResult{"call_1", {k::part::Text{"a"}, k::part::Text{"b"}}, true});
  user.blocks.push_back(k::user::Text{"segundo"});
  k::AssistantMessage assistant;
  assistant.blocks.push_back(k::assistant::Text{"uno"});
  // Reasoning is left out of the converted content, so the texts on either side of it join as
  // "uno\n\ndos".
  assistant.blocks.push_back(k::assistant::Reasoning{"pienso", std::nullopt});
  assistant.blocks.push_back(k::assistant::Text{"dos"});
  assistant.blocks.push_back(k::assistant::ToolUse{"call_1", "read_file", {{"path", "/a"}}});
  k::AssistantMessage only_call;
  only_call.blocks.push_back(k::assistant::ToolUse{"call_2", "x", json::object()});
  request.messages = {assistant, only_call, user};
  request.tools.push_back(k::tool_def_new("read_file", "Lee", {{"type", "object"}}));
  request.max_tokens = 512;
  request.temperature = 0.5f;
  request.reasoning_effort = k::ReasoningEffort::budget(8192);

  const auto out = convert_request(request);
  // One system message, two from the assistant messages and three from the split user message make
  // six.
  ASSERT_EQ(out.messages.size(), 6u);
  EXPECT_EQ(out.messages[0].role, "system");
  EXPECT_EQ(out.messages[0].content, "Rol\n\nReglas");
  EXPECT_EQ(out.messages[1].role, "assistant");
  EXPECT_EQ(out.messages[1].content, "uno\n\ndos");
  ASSERT_TRUE(out.messages[1].tool_calls);
  EXPECT_EQ((*out.messages[1].tool_calls)[0].function.arguments, R"({"path":"/a"})");
  // A message that holds just a tool call still carries content, as an empty string.
  EXPECT_EQ(out.messages[2].content, "");
  // Text, then the tool result, then the text after it; the file-id image and the document are dropped.
  EXPECT_EQ(out.messages[3].role, "user");
  EXPECT_EQ(out.messages[3].content, "primero");
  ASSERT_TRUE(out.messages[3].parts);
  // Base64 sources are sent inline as a data URL built from the media type and the encoded bytes,
  // which are passed on unchanged.
  EXPECT_EQ(std::get<llm_client::ImageUrlPart>((*out.messages[3].parts)[0]).image_url.url, "data:image/png;base64,QUJD");
  EXPECT_EQ(out.messages[4].role, "tool");
  EXPECT_EQ(out.messages[4].content, "a\nb");
  EXPECT_EQ(out.messages[4].tool_call_id, "call_1");
  EXPECT_EQ(out.messages[5].content, "segundo");
  ASSERT_TRUE(out.tools);
  EXPECT_EQ((*out.tools)[0].function.name, "read_file");
  EXPECT_EQ(out.max_tokens, 512u);
  EXPECT_EQ(out.temperature, 0.5f);
  EXPECT_EQ(out.reasoning_effort, "high");
  // The request never asks for streaming; the conversion turns it on by itself.
  EXPECT_TRUE(out.stream);
}

TEST(ConvertRequest, EmptySystemToolsAndFileIdOnlyMessage) {
  k::ModelRequest request;
  request.system = k::SystemValue(std::string());
  k::UserMessage user;
  user.blocks.push_back(k::user::Image{k::source::FileId{"f1"}});
  request.messages = {user};
  // An empty system text yields no system message, and a user message whose sole block is dropped
  // disappears instead of being sent empty.
  const auto out = convert_request(request);
  EXPECT_TRUE(out.messages.empty());
  // No tools is still a tool list for the client.
  ASSERT_TRUE(out.tools);
  EXPECT_TRUE(out.tools->empty());
  EXPECT_FALSE(out.reasoning_effort);
}

TEST(ConvertRequest, ReasoningBudgets) {
  // Each pair sits on a threshold: below 2048 is low, 2048 to 8191 is medium, and 8192 starts
  // high.
  const std::pair<std::uint32_t, const char*> cases[] = {{2047, "low"}, {2048, "medium"}, {8191, "medium"}, {8192, "high"}};
  for (const auto& [budget, expected] : cases) {
    k::ModelRequest request;
    request.reasoning_effort = k::ReasoningEffort::budget(budget);
    EXPECT_EQ(convert_request(request).reasoning_effort, expected) << budget;
  }
}

// Plays the events, then the optional error, through the converter and collects items until the
// stream returns nothing. Errors stay in the list as items, so a test can check where they fall.
std::vector<k::ModelItem> drain(std::vector<llm_client::LlmStreamEvent> events,
                                std::optional<core::Error> error = std::nullopt) {
  ScriptedTurn turn;
  turn.events = std::move(events);
  turn.stream_error = std::move(error);
  auto stream = convert_provider_stream(std::make_unique<ScriptedStream>(std::move(turn)));
  std::vector<k::ModelItem> out;
  while (auto item = stream->next(core::CancellationToken::none())) out.push_back(std::move(*item));
  return out;
}

// Reduces items to names so that a whole sequence, errors included, can be compared at once.
std::vector<std::string> kinds(const std::vector<k::ModelItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ok() ? std::string(k::chunk_kind_name(i.value())) : "Error");
  return out;
}

// Picks the chunks of one type in stream order, skipping errors. They are copied, so the result
// outlives the item list it came from.
template <class T>
std::vector<T> all_of(const std::vector<k::ModelItem>& items) {
  std::vector<T> out;
  for (const auto& i : items)
    if (i.ok())
      if (const auto* c = std::get_if<T>(&i.value())) out.push_back(*c);
  return out;
}

TEST(ProviderStream, ToolCallsAssembleInIndexOrder) {
  // Fragments are grouped by their last field, the call index. Index 1 gets its name and the first
  // piece of arguments before an id, so nothing is announced until call_b arrives; index 0 starts
  // later but finishes first. The empty reasoning text produces no chunk.
  const auto items = drain({
      ev::Reasoning{""},
      ev::Content{"Hola"},
      ev::ToolCallFragment{std::nullopt, "read_file", std::nullopt, 1},
      ev::ToolCallFragment{std::nullopt, std::nullopt, "{\"pa", 1},  // before the id: kept, not yielded
      ev::ToolCallFragment{"call_b", std::nullopt, "th\":\"/x\"}", 1},
      ev::ToolCallFragment{"call_a", "list", std::nullopt, 0},
      ev::ToolCallFragment{std::nullopt, std::nullopt, "{\"a\":", 0},  // cut JSON
      ev::FinishReason{"tool_calls"},
      ev::Usage{100, 7, 107, 3},
  });
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"TextDelta", "ToolCallStarted", "ToolCallDelta", "ToolCallStarted",
                                                    "ToolCallDelta", "ToolCallFinished", "ToolCallFinished",
                                                    "TurnFinished"}));
  const auto deltas = all_of<k::chunk::ToolCallDelta>(items);
  // The piece received before the id is not sent as a delta afterwards; the first delta holds just
  // the text that came along with the id.
  EXPECT_EQ(deltas[0].fragment, "th\":\"/x\"}");
  const auto finished = all_of<k::chunk::ToolCallFinished>(items);
  EXPECT_EQ(finished[0].id, "call_a");
  EXPECT_EQ(finished[0].input, json("{\"a\":"));  // invalid JSON travels as the raw text
  // The finished input is parsed from everything received, including the withheld piece: {"pa plus
  // th":"/x"} gives a path of /x. Consumers that need complete arguments should read them here and
  // not join the deltas.
  EXPECT_EQ(finished[1].input, json({{"path", "/x"}}));
  // Usage arrives after the finish reason, so the closing chunk has to wait for the end of the
  // stream to carry both.
  const auto turn = all_of<k::chunk::TurnFinished>(items).at(0);
  EXPECT_EQ(turn.stop_reason, k::StopReason::tool_use());
  EXPECT_EQ(turn.usage.input_tokens, 100u);
  EXPECT_EQ(turn.usage.output_tokens, 7u);
  EXPECT_EQ(turn.usage.reasoning_tokens, 3u);
}

TEST(ProviderStream, SingleFunctionFormAndFinishReasons) {
  // This form carries no id, so one is made up as fn-0, and empty arguments become an empty
  // object. With no finish reason at all, the turn counts as a normal end.
  auto items = drain({ev::FunctionCallName{"search"}, ev::FunctionCallArguments{""}});
  auto finished = all_of<k::chunk::ToolCallFinished>(items);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].id, "fn-0");
  EXPECT_EQ(finished[0].input, json::object());
  EXPECT_EQ(all_of<k::chunk::TurnFinished>(items).at(0).stop_reason, k::StopReason::end_turn());

  // Both tool reasons map to tool use, and a reason without a counterpart keeps its text under
  // other.
  const std::pair<const char*, k::StopReason> reasons[] = {{"stop", k::StopReason::end_turn()},
                                                           {"function_call", k::StopReason::tool_use()},
                                                           {"length", k::StopReason::max_tokens()},
                                                           {"content_filter", k::StopReason::other("content_filter")}};
  for (const auto& [text, expected] : reasons) {
    auto turn = all_of<k::chunk::TurnFinished>(drain({ev::FinishReason{text}})).at(0);
    EXPECT_EQ(turn.stop_reason, expected) << text;
  }
}

TEST(ProviderStream, AnErrorEndsTheStreamWithoutTurnFinished) {
  const auto items = drain({ev::Content{"a"}}, core::Error("API error (503 Service Unavailable): busy"));
  // The text before the failure is still delivered. No closing chunk follows, so a consumer must
  // treat the error as the end.
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"TextDelta", "Error"}));
  EXPECT_EQ(items[1].error().text(), "API error (503 Service Unavailable): busy");
}

// A body that broke off after the answer's head, as the HTTP client says it.
core::Error broken_body(std::string text) {
  return core::Error(std::move(text)).with_payload(core::HttpBodyBrokeOff{});
}

TEST(RetryClass, Table) {
  struct Case {
    core::Error error;
    bool transient;
    std::optional<std::chrono::seconds> after;
  };
  // Origin is judged first: errors marked as coming from the HTTP client are transient just for
  // the Timeout, Connect and Send kinds, even if they also carry a status or a rate limit.
  // Unmarked errors go by their data: rate limits, statuses 500, 502 and 503 and a broken-off body
  // may be retried, while 400 and 501 are final. A rate limit of 0 seconds is transient but sets
  // no wait.
  const Case cases[] = {
      {core::Error("Request failed: timed out", core::ErrorKind::Timeout).from_http_client(), true, std::nullopt},
      {core::Error("Request failed: refused", core::ErrorKind::Connect).from_http_client(), true, std::nullopt},
      {core::Error("Request failed: broken pipe", core::ErrorKind::Send).from_http_client(), true, std::nullopt},
      // Any other transport failure is final before anything else is looked at.
      {core::Error("Request failed: bad certificate").from_http_client(), false, std::nullopt},
      {llm_client::rate_limited_error(30, "x").from_http_client(), false, std::nullopt},
      {llm_client::api_status_error(503, "x").with_kind(core::ErrorKind::Cancelled).from_http_client(), false,
       std::nullopt},
      {llm_client::read_failed(broken_body("reset")).context("Stream error").from_http_client(), false, std::nullopt},
      // The same kinds from elsewhere are judged by the data the clients set.
      {core::Error("operation timed out", core::ErrorKind::Timeout), false, std::nullopt},
      {llm_client::api_status_error(502, "gateway").with_kind(core::ErrorKind::Connect), true, std::nullopt},
      {llm_client::rate_limited_error(30, "slow down"), true, std::chrono::seconds(30)},
      {llm_client::rate_limited_error(0, "slow down"), true, std::nullopt},
      {llm_client::rate_limited_error(4, "sobrecarga", 529), true, std::chrono::seconds(4)},
      {llm_client::api_status_error(503, "x"), true, std::nullopt},
      {llm_client::api_status_error(503, "Failed to read response text: x"), true, std::nullopt},
      {llm_client::api_status_error(500, "x"), true, std::nullopt},
      {llm_client::api_status_error(501, "x"), false, std::nullopt},
      {llm_client::api_status_error(400, "x"), false, std::nullopt},
      {llm_client::read_failed(broken_body("reset")), true, std::nullopt},
      {core::Error("something else"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = classify_llm_error(c.error);
    EXPECT_EQ(e.is_transient(), c.transient) << c.error.message();
    // An absent wait is checked too, so a class that is right but comes with an invented delay
    // still fails.
    if (c.after)
      EXPECT_EQ(e.retry_after, std::chrono::nanoseconds(*c.after)) << c.error.message();
    else
      EXPECT_FALSE(e.retry_after) << c.error.message();
  }
}

// The class comes from the kind, HTTP data and payload set where the failure
// was born: other words, other contexts, and the old signal texts written by
// hand change nothing.
TEST(RetryClass, RewordingAMessageKeepsItsClass) {
  struct Case {
    const char* name;
    core::Error error;
    bool transient;
    std::optional<std::chrono::seconds> after;
  };
  const Case cases[] = {
      {"rate limit with its wait", llm_client::rate_limited_error(12, "busy"), true, std::chrono::seconds(12)},
      {"passing server status", llm_client::api_status_error(503, "busy"), true, std::nullopt},
      {"final status", llm_client::api_status_error(404, "Unknown model m"), false, std::nullopt},
      {"broken body", llm_client::read_failed(broken_body("reset by peer")), true, std::nullopt},
      {"transport time limit", core::Error("operation timed out", core::ErrorKind::Timeout).from_http_client(), true,
       std::nullopt},
      // The signal texts without the data: nothing to wait for, nothing to retry.
      {"rate-limit text alone", core::Error("RATE_LIMITED:30:slow down"), false, std::nullopt},
      {"status text alone", core::Error("API error (503 Service Unavailable): x"), false, std::nullopt},
      {"read-failure text alone", core::Error("Failed to read response text: reset"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The second rewording is bait: if the text were parsed, the 404 row would turn transient and
    // the 12-second wait would become 99. The last variant adds two layers of context, which must
    // not hide the data underneath.
    const core::Error variants[] = {
        c.error,
        c.error.reworded("El proveedor respondió otra cosa"),
        c.error.reworded("RATE_LIMITED:99:API error (503): Failed to read response text:"),
        c.error.context("Stream error").context("Request failed"),
    };
    for (const core::Error& e : variants) {
      SCOPED_TRACE(std::string(c.name) + ": " + e.full_message());
      const kestrun::ModelError model = classify_llm_error(e);
      EXPECT_EQ(model.is_transient(), c.transient);
      EXPECT_EQ(model.retry_after, c.after ? std::optional<std::chrono::nanoseconds>(*c.after)
                                           : std::optional<std::chrono::nanoseconds>());
      // Although the words do not affect the class, the full message with its contexts must reach
      // the model error intact.
      EXPECT_EQ(model.text(), e.full_message());
    }
  }
}

}  // namespace
}  // namespace velmor::chat_kestrun
