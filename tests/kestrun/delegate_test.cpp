/*
 * Checks a tool that hands its prompt to a sub-agent and returns the outcome as a tool output.
 * Most tests call the tool directly, with a scripted model behind the sub-agent, and then compare
 * both the output and the messages that model received. The tests for time limits, cancellation
 * and overlapping calls run the blocking call on its own thread and use a fake clock, waiting
 * until the expected number of waiters is parked before they act. The last test places the tool
 * inside a parent agent to follow the answer into the parent's history.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "kestrun/delegate.h"
#include "kestrun/max_tool_calls.h"
#include "support/fake_clock.h"

namespace kestrun {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;
using velmor::testing::FakeClock;

TEST(DelegateSchema, PromptIsRequiredAndAttachmentsMirrorTheSourceForms) {
  json schema = delegate_parameters_schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], json::array({"prompt"}));
  EXPECT_EQ(schema["properties"]["prompt"],
            json({{"type", "string"}, {"description", "Instruction or question to delegate to the sub-agent."}}));
  const json& attachments = schema["properties"]["attachments"];
  EXPECT_EQ(attachments["type"], "array");
  // The description is pinned by its length alone, so an edit that changes the length needs this
  // number changed too.
  EXPECT_EQ(attachments["description"].get<std::string>().size(), 262u);
  const json& item = attachments["items"];
  EXPECT_EQ(item["required"], json::array({"type", "source"}));
  EXPECT_EQ(item["properties"]["type"]["enum"], json::array({"image", "document"}));
  // One form for each way to give a source: inline base64 data, a URL and a file id. The size
  // check must be fatal because the entries are indexed below.
  const json& forms = item["properties"]["source"]["oneOf"];
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0], json::parse(R"({"properties":{"type":{"const":"base64"},"media_type":{"type":"string"},
      "data":{"type":"string"}},"required":["type","media_type","data"]})"));
  EXPECT_EQ(forms[1]["required"], json::array({"type", "url"}));
  EXPECT_EQ(forms[2]["required"], json::array({"type", "id"}));
}

// Keeps a handle on the scripted model, because the agent is moved into the tool and the tests
// still need to read the requests the model recorded.
struct SubAgent {
  std::shared_ptr<ScriptedModel> model;
  std::shared_ptr<DelegateTool> tool;
};

// The model and the agent must share one clock; otherwise advancing a fake clock would move only
// one of them. The setup callback runs last before build, so a test can add middleware or override
// what was set.
SubAgent make_delegate(std::vector<Turn> turns, DelegateTool::Limits limits = {}, Clock& clock = velmor::core::system_clock(),
                       std::function<void(AgentBuilder&)> setup = nullptr) {
  auto model = std::make_shared<ScriptedModel>(std::move(turns), clock);
  AgentBuilder builder(model);
  builder.clock(clock);
  if (setup) setup(builder);
  auto agent = builder.build();
  EXPECT_TRUE(agent.ok());
  auto tool = std::make_shared<DelegateTool>("delegate_researcher", "Researches.", std::move(agent).value(), limits);
  return {model, tool};
}

// Each row gives the tool's input and the sub-agent's scripted turns, with the expected output and
// the message expected to reach the model. A missing or non-text prompt counts as empty. An empty
// prompt is still sent as an empty text block when there are no attachments, but is left out when
// there are some.
TEST(DelegateTool, AnswersTheSubAgentsFinalText) {
  const json image = json::parse(R"({"type":"image","source":{"type":"url","url":"https://x/i.png"}})");
  const json document = json::parse(R"({"type":"document","source":{"type":"file_id","id":"f1"}})");
  const UserBlock image_block = user::Image{source::Url{"https://x/i.png"}};
  const UserBlock document_block = user::Document{source::FileId{"f1"}};
  struct Case {
    std::string name;
    json input;
    std::vector<Turn> turns;
    ToolOutput expected;
    std::optional<UserMessage> sent;  // the message the sub-agent received
    std::function<void(AgentBuilder&)> setup = nullptr;
    DelegateTool::Limits limits = {};
  };
  // The step limit row answers with tool calls twice, which uses up its cap of 2. The last two
  // rows cap tool calls at 0, so the first call aborts the run: with the text "x" already
  // produced, the reason goes in brackets and the text follows; without text, the reason stands
  // alone after the colon. Attachment errors count from zero, so attachments[1] is the second
  // entry. A final assistant message with only a tool call gives an empty text, not an error.
  const Case cases[] = {
      {"no arguments", json::object(), {text_turn("hi")}, ToolOutput::text("hi"), UserMessage{{user::Text{""}}}},
      {"prompt", json{{"prompt", "q"}}, {text_turn("answer")}, ToolOutput::text("answer"),
       UserMessage{{user::Text{"q"}}}},
      {"a prompt that is not text", json{{"prompt", 5}}, {text_turn("x")}, ToolOutput::text("x"),
       UserMessage{{user::Text{""}}}},
      {"null attachments", json{{"prompt", "q"}, {"attachments", nullptr}}, {text_turn("x")}, ToolOutput::text("x"),
       UserMessage{{user::Text{"q"}}}},
      {"empty attachments", json{{"prompt", ""}, {"attachments", json::array()}}, {text_turn("x")},
       ToolOutput::text("x"), UserMessage{{user::Text{""}}}},
      {"attachments after the prompt", json{{"prompt", "look"}, {"attachments", {image, document}}},
       {text_turn("seen")}, ToolOutput::text("seen"), UserMessage{{user::Text{"look"}, image_block, document_block}}},
      {"attachments without a prompt", json{{"attachments", {image}}}, {text_turn("seen")}, ToolOutput::text("seen"),
       UserMessage{{image_block}}},
      {"attachments as text", json{{"prompt", "q"}, {"attachments", "x"}}, {},
       ToolOutput::error("sub-agent error: invalid attachments: `attachments` must be an array"), std::nullopt},
      {"an invalid attachment", json{{"prompt", "q"}, {"attachments", {image, json{{"type", "image"}}}}}, {},
       ToolOutput::error(
           "sub-agent error: invalid attachments: attachments[1]: attachment missing required `source` field"),
       std::nullopt},
      {"text blocks are joined",
       json{{"prompt", "q"}},
       {{std::nullopt,
         {item(chunk::TextDelta{"a"}), item(chunk::ReasoningFinished{}), item(chunk::TextDelta{"b"}), item(turn_end())}}},
       ToolOutput::text("ab"),
       UserMessage{{user::Text{"q"}}}},
      {"the last assistant message holds only a tool call",
       json{{"prompt", "q"}},
       {tool_turn({{"c1", "nothing"}}, "", StopReason::end_turn())},
       ToolOutput::text(""),
       UserMessage{{user::Text{"q"}}}},
      {"model failure", json{{"prompt", "q"}}, {{ModelError::permanent("boom")}},
       ToolOutput::error("sub-agent error: model error: boom"), UserMessage{{user::Text{"q"}}}},
      {"step limit",
       json{{"prompt", "q"}},
       {tool_turn({{"c", "nothing"}}), tool_turn({{"c", "nothing"}})},
       ToolOutput::error("sub-agent error: agent loop exceeded max iterations (2)"),
       UserMessage{{user::Text{"q"}}},
       nullptr,
       {2, std::nullopt, std::nullopt}},
      {"compaction failure", json{{"prompt", "q"}}, {},
       ToolOutput::error("sub-agent error: context error: Not enough history to compact"), std::nullopt,
       [](AgentBuilder& b) { b.context_window(0); }},
      {"aborted with an answer",
       json{{"prompt", "q"}},
       {tool_turn({{"c1", "nothing"}}, "x")},
       ToolOutput::error("sub-agent aborted (max-tool-calls: tool call #1 exceeds cap of 0 per run): x"),
       UserMessage{{user::Text{"q"}}},
       [](AgentBuilder& b) { b.middleware(std::make_shared<MaxToolCallsMiddleware>(0)); }},
      {"aborted without an answer",
       json{{"prompt", "q"}},
       {tool_turn({{"c1", "nothing"}})},
       ToolOutput::error("sub-agent aborted: max-tool-calls: tool call #1 exceeds cap of 0 per run"),
       UserMessage{{user::Text{"q"}}},
       [](AgentBuilder& b) { b.middleware(std::make_shared<MaxToolCallsMiddleware>(0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make_delegate(c.turns, c.limits, velmor::core::system_clock(), c.setup);
    EXPECT_EQ(d.tool->call(c.input, ToolContext{}), c.expected);
    // Rows without a sent message fail before the model is reached, either on the attachments or
    // on compaction, so there must be no model call at all.
    if (c.sent) {
      ASSERT_GE(d.model->calls(), 1u);
      EXPECT_EQ(d.model->requests()[0].messages, std::vector<AgentMessage>{*c.sent});
    } else {
      EXPECT_EQ(d.model->calls(), 0u);
    }
  }
}

// The second limit becomes the output token limit of the sub-agent's request. The tool's own
// definition carries no time limit here.
TEST(DelegateTool, LimitsReachTheDelegatedRun) {
  auto d = make_delegate({text_turn("ok")}, {std::nullopt, 333u, std::nullopt});
  EXPECT_EQ(d.tool->call(json{{"prompt", "q"}}, ToolContext{}), ToolOutput::text("ok"));
  EXPECT_EQ(d.model->requests()[0].max_tokens, 333u);
  ToolDef def = d.tool->definition();
  EXPECT_EQ(def.name, "delegate_researcher");
  EXPECT_EQ(def.description, "Researches.");
  EXPECT_FALSE(def.time_limit.has_value());
}

TEST(DelegateTool, AbortedByItsTimeLimitOrTheParentsCancellation) {
  struct Case {
    std::string name;
    bool cancel_parent;
    std::string expected;
  };
  const Case cases[] = {
      {"time limit", false, "sub-agent aborted (timeout exceeded after 5s): x"},
      {"parent cancelled", true, "sub-agent aborted (cancelled by caller): x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // The scripted turn emits "x" and then hangs, so the run can end only through the 5s limit or
    // the parent's cancellation. Both keep the partial text in the error.
    auto d = make_delegate({Turn{std::nullopt, {item(chunk::TextDelta{"x"})}, true}}, {std::nullopt, std::nullopt, 5s},
                           clock);
    CancellationToken parent;
    std::optional<ToolOutput> out;
    // The call blocks until the sub-agent's run is over, so it needs its own thread while the test
    // moves the clock or cancels.
    std::thread caller([&] { out = d.tool->call(json{{"prompt", "q"}}, ToolContext{parent, {}}); });
    // Acting before both have parked could advance the clock before the timer is set, and the
    // limit would then lie a further 5s away.
    ASSERT_TRUE(clock.wait_for_waiters(2));  // the hanging model and the run's timer
    if (c.cancel_parent)
      parent.cancel();
    else
      clock.advance(5s);
    // The join must come before out is read, since the other thread writes it.
    caller.join();
    EXPECT_EQ(out, ToolOutput::error(c.expected));
  }
}

// Counts sub-agent runs in flight.
class InFlight final : public Middleware {
 public:
  std::optional<std::string> on_run_start(const Uuid&, const std::vector<AgentMessage>&, const RunOptions&,
                                          const CancellationToken&) override {
    int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
    // the loop either tries again or stops because another run has already stored a value at least
    // as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Returning no value lets the run go on, as the second run of the test below shows by reaching
    // its answer.
    return std::nullopt;
  }
  void on_run_finished(const Uuid&, const StopReason&, const RunUsage&, const std::vector<AgentMessage>&) override {
    --running;
  }
  // Atomic because the two delegate calls come from different threads.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
};

// The first turn hangs without output and is freed by cancelling its parent; the second call is
// made while the first is still open. If the calls overlapped, both runs would be counted at once
// and the maximum would be 2.
TEST(DelegateTool, CallsRunOneAtATimeAndLaterRunsSeeEarlierPrompts) {
  FakeClock clock;
  auto in_flight = std::make_shared<InFlight>();
  auto d = make_delegate({Turn{std::nullopt, {}, true}, text_turn("second answer")}, {}, clock,
                         [&](AgentBuilder& b) { b.middleware(in_flight); });
  CancellationToken first_parent;
  std::optional<ToolOutput> first, second;
  std::thread one([&] { first = d.tool->call(json{{"prompt", "p1"}}, ToolContext{first_parent, {}}); });
  ASSERT_TRUE(clock.wait_for_waiters(1));  // the first run is in its model call
  std::thread two([&] { second = d.tool->call(json{{"prompt", "p2"}}, ToolContext{}); });
  // It does not matter whether the second thread is already waiting or has yet to start: its own
  // context is not cancelled, so it gets its answer either way.
  first_parent.cancel();
  one.join();
  two.join();

  EXPECT_EQ(first, ToolOutput::error("sub-agent aborted: cancelled by caller"));
  EXPECT_EQ(second, ToolOutput::text("second answer"));
  EXPECT_EQ(in_flight->most.load(), 1);
  auto requests = d.model->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The prompt of the aborted run stays in the sub-agent's history, so the next run sends p1 along
  // with p2.
  EXPECT_EQ(requests[1].messages,
            (std::vector<AgentMessage>{user_text_message("p1"), user_text_message("p2")}));
}

// The main model first calls the delegate and then says "done". Seen from the parent, the
// sub-agent's answer is an ordinary tool result.
TEST(DelegateTool, TheParentRunSeesTheAnswerAsAToolResult) {
  auto d = make_delegate({text_turn("42")});
  auto main_model = std::make_shared<ScriptedModel>(
      std::vector<Turn>{tool_turn({{"c1", "delegate_researcher", json{{"prompt", "meaning?"}}}}), text_turn("done")});
  AgentBuilder builder(main_model);
  builder.tool(d.tool);
  auto agent = builder.build();
  ASSERT_TRUE(agent.ok());
  auto stream = agent->send(user_text_message("q"));
  ASSERT_TRUE(stream.ok());
  auto outcome = stream->finish();
  ASSERT_TRUE(outcome.ok());
  // Index 0 is the assistant message with the tool call; index 1 is the user message that carries
  // its result, tied to it by the id c1.
  EXPECT_EQ(outcome->new_messages[1],
            AgentMessage(UserMessage{{user::ToolResult{"c1", {part::Text{"42"}}, false}}}));
  EXPECT_EQ(main_model->requests()[0].tools[0].parameters, delegate_parameters_schema());
}

}  // namespace
}  // namespace kestrun
