// One whole turn against the fake OpenAI-compatible server through the real
// model client and the adapter.
#include "chat_kestrun/fakes.h"
#include "llm_client/azure_client.h"
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

// The turn needs two model requests. The first reply ends in a tool call, so the turn runs the
// tool, adds its result to the messages and asks again; the second reply ends with "stop" and
// closes the turn.
TEST(EndToEnd, ToolCallThenAnswerThroughTheOpenAiClient) {
  FakeOpenAiServer server;
  std::atomic<int> calls{0};
  server.respond_with([&](const FakeHttpRequest&) -> FakeHttpResponse {
    // The post-increment yields 0 for the first request alone, so later requests get the final
    // answer.
    if (calls++ == 0) {
      // The id and name come in the first fragment with empty arguments; later fragments carry
      // just index 0 and a piece of text. `{"path":` and `"/d/plan.md"}` join into
      // `{"path":"/d/plan.md"}`. Usage comes last, in a chunk whose choices array is empty.
      return FakeOpenAiServer::stream({
          FakeOpenAiServer::delta_chunk({{"content", "Voy a leerlo. "}}),
          FakeOpenAiServer::delta_chunk(
              {{"tool_calls",
                {{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", ""}}}}}}}),
          FakeOpenAiServer::delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"path\":"}}}}}}}),
          FakeOpenAiServer::delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"/d/plan.md\"}"}}}}}}},
                                        std::string("tool_calls")),
          {{"choices", json::array()}, {"usage", {{"prompt_tokens", 50}, {"completion_tokens", 9}, {"total_tokens", 59}}}},
      });
    }
    return FakeOpenAiServer::stream({
        FakeOpenAiServer::delta_chunk({{"content", "El plan dice "}}),
        FakeOpenAiServer::delta_chunk({{"content", "«avanzar» [1]."}}, std::string("stop")),
        {{"choices", json::array()}, {"usage", {{"prompt_tokens", 80}, {"completion_tokens", 6}, {"total_tokens", 86}}}},
    });
  });

  llm_client::ApiClientSettings settings;
  settings.base_url = server.base_url();
  settings.timeouts.request = std::chrono::seconds(20);
  auto client = std::make_shared<llm_client::AzureLlmClient>("modelo-prueba-1", std::make_shared<llm_client::ApiClient>(settings));

  TurnHarness h;
  // `file_name` from this answer is what the citation and the "Fuente [1]" heading checked below
  // show.
  h.tools.add("read_file", R"({"file_id":5,"file_name":"plan.md","file_path":"/d/plan.md","content":"avanzar"})");
  ChatTurnRequest request;
  request.thread_id = 31;
  request.config = test_config();
  request.history = one_message("¿Qué dice mi plan?");
  request.model_id = "modelo-prueba-1";
  request.client = client;
  request.tools = h.tools.table();
  auto out = run_chat_turn(std::move(request), h.events);

  // Fatal on purpose: the next line dereferences the response, which holds no value after an
  // error.
  ASSERT_TRUE(out.response.ok()) << out.response.error().message();
  const ChatResponse& r = *out.response;
  EXPECT_EQ(r.message, "Voy a leerlo. El plan dice «avanzar» [1].");
  EXPECT_EQ(r.finish_reason, "stop");
  ASSERT_TRUE(r.token_usage);
  // Token usage is summed over both requests: 50 + 80 = 130 prompt and 9 + 6 = 15 completion
  // tokens. The context size is not a sum; it is the last request's prompt, 80.
  EXPECT_EQ(r.token_usage->prompt_tokens, 130u);
  EXPECT_EQ(r.token_usage->completion_tokens, 15u);
  EXPECT_EQ(r.context_size_tokens, 80u);
  ASSERT_EQ(r.citations.size(), 1u);
  EXPECT_EQ(r.citations[0].name, "plan.md");
  EXPECT_EQ(h.tools.calls().at(0).second, json({{"path", "/d/plan.md"}}));

  // The last two chunks are the second reply's two deltas. The first delta after a step goes out
  // at once and the other follows on its own, so the count does not depend on timing.
  EXPECT_EQ(h.names(), (std::vector<std::string>{"chat-stream-step", "chat-stream-chunk", "mcp-tool-start",
                                                 "mcp-tool-complete", "chat-stream-step", "chat-stream-chunk",
                                                 "chat-stream-chunk"}));
  EXPECT_EQ(h.events.payloads("mcp-tool-start")[0],
            json({{"data", {{"arguments", R"({"path":"/d/plan.md"})"}, {"iteration", 0}, {"sub_agent", nullptr}}},
                  {"threadId", 31},
                  {"tool_name", "read_file"}}));

  // What went over the wire on the second request.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json body = json::parse(requests[1].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The system prompt is message 0 and the history's single message is 1, so the assistant's tool
  // call is at 2 and the tool's result at 3.
  const json& assistant = body["messages"][2];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], R"({"path":"/d/plan.md"})");
  const json& tool = body["messages"][3];
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool_call_id"], "call_1");
  // The heading gives the result the number that the answer's [1] refers to.
  EXPECT_TRUE(tool["content"].get<std::string>().starts_with("Fuente [1]: plan.md\n\n"));
  std::vector<std::string> offered;
  for (const auto& t : body["tools"]) offered.push_back(t["function"]["name"]);
  // The table holds just `read_file`; the turn itself adds the two search tools.
  EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "search_tools", "search_skills"}));
  const auto event = final_stream_event(r, out.stream, 31, out.elapsed_ms, r.message);
  EXPECT_EQ(event.name, "chat-stream-complete");
  EXPECT_EQ(event.payload["tool_calls"][0]["stage"], "complete");
}

}  // namespace
}  // namespace velmor::chat_kestrun
