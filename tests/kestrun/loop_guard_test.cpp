/*
 * Checks two middlewares that stop an agent run which keeps calling tools: one looks for repeated
 * calls or repeated assistant text, the other caps the number of calls. Both are asked before a
 * tool runs and answer with a decision to go on or to stop with a reason. Their counts belong to
 * one run and have to be gone once it ends. Except for one test that runs a whole agent, the hooks
 * are called by hand in the engine's order.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "kestrun/anti_loop.h"
#include "kestrun/conversation.h"
#include "kestrun/max_tool_calls.h"
#include "kestrun/run_options.h"

namespace kestrun {
namespace {

using nlohmann::json;
using namespace testing;

const CancellationToken kNone = CancellationToken::none();

// Drives a guard the way the engine does: run start, steps with their text,
// tool calls; answers the decisions in order.
struct GuardDriver {
  // Held by reference, so the guard must outlive the driver.
  Middleware& guard;
  Uuid run = Uuid::new_v4();
  Uuid step = Uuid::new_v4();

  // Uses the same run id on each call, so a second start() after the run's end shows whether old
  // counts were left behind.
  void start() { (void)guard.on_run_start(run, {}, RunOptions{}, kNone); }
  void new_step(const std::string& text = {}) {
    step = Uuid::new_v4();
    // StepStarted carries the run and step ids while the text delta has none, so the step must be
    // announced before its text. For an empty text no delta is sent, which makes it a step without
    // text.
    guard.on_chunk(chunk::StepStarted{run, step, 0});
    if (!text.empty()) guard.on_chunk(chunk::TextDelta{text});
  }
  ToolCallDecision call(const std::string& name, const json& args = json::object()) {
    return guard.before_tool_call(run, step, name, args, kNone);
  }
};

const ToolCallDecision kGo = ToolCallDecision::proceed();

// A call is compared with the one before it by name and arguments, and by default the third equal
// one in a row is stopped. In A, A, B, A the B ends the streak at 2 and the last A starts again at
// 1. The numbers 1, 1.0 and 1u are equal in nlohmann::json's comparison, so they form one streak
// of 3.
TEST(AntiLoop, IdenticalCallsInARow) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, json>> calls;
    std::vector<ToolCallDecision> decisions;
  };
  const json a = json{{"path", "/a"}, {"n", 1}};
  const Case cases[] = {
      {"third identical call stops",
       {{"read_file", a}, {"read_file", a}, {"read_file", a}},
       {kGo, kGo, ToolCallDecision::stop("anti-loop: tool 'read_file' called 3 times in a row with identical args")}},
      {"key order does not matter",
       {{"read_file", json::parse(R"({"path":"/a","n":1})")},
        {"read_file", json::parse(R"({"n":1,"path":"/a"})")},
        {"read_file", a}},
       {kGo, kGo, ToolCallDecision::stop("anti-loop: tool 'read_file' called 3 times in a row with identical args")}},
      {"A, A, B, A", {{"a", a}, {"a", a}, {"b", a}, {"a", a}}, {kGo, kGo, kGo, kGo}},
      {"same name, other args", {{"a", a}, {"a", a}, {"a", json{{"path", "/b"}}}}, {kGo, kGo, kGo}},
      {"numbers compare as numbers",
       {{"a", json{{"n", 1}}}, {"a", json{{"n", 1.0}}}, {"a", json{{"n", 1u}}}},
       {kGo, kGo, ToolCallDecision::stop("anti-loop: tool 'a' called 3 times in a row with identical args")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each case, so no streak carries over.
    AntiLoopMiddleware guard;
    GuardDriver d{guard};
    d.start();
    std::vector<ToolCallDecision> got;
    for (const auto& [name, args] : c.calls) {
      d.new_step();  // identical calls are counted across steps
      got.push_back(d.call(name, args));
    }
    EXPECT_EQ(got, c.decisions);
  }
}

TEST(AntiLoop, IdentityFunctionDecidesSameness) {
  AntiLoopMiddleware guard;
  // The identity string takes the place of the arguments in the comparison. Offsets 0, 10 and 20
  // all give the same string, so the third call is stopped although its arguments are new, and the
  // reason names the identity.
  guard.set_identity([](const std::string& name, const json& args) {
    return name + "|path|" + args.value("path", "") + "|aux|";
  });
  GuardDriver d{guard};
  d.start();
  // All three calls fall in this one step: a streak grows within a step as well as across steps.
  d.new_step();
  EXPECT_EQ(d.call("read_file", json{{"path", "/a"}, {"offset", 0}}), kGo);
  EXPECT_EQ(d.call("read_file", json{{"path", "/a"}, {"offset", 10}}), kGo);
  EXPECT_EQ(d.call("read_file", json{{"path", "/a"}, {"offset", 20}}),
            ToolCallDecision::stop(
                "anti-loop: tool 'read_file' with identity 'read_file|path|/a|aux|' called 3 times in a row"));
}

TEST(AntiLoop, RepeatedAssistantTextAcrossSteps) {
  struct Case {
    std::string name;
    std::vector<std::string> step_texts;
    std::vector<ToolCallDecision> decisions;  // of each step's first call
  };
  const auto stop3 = ToolCallDecision::stop("anti-loop: assistant text repeated identically across 3 turns");
  // Texts are compared without the white space around them, and that includes the ideographic
  // space U+3000. In the reset case the streak goes 1, 2, none, 1, 2 and does not reach 3.
  const Case cases[] = {
      {"three identical texts", {"Let me check.", "Let me check.", "Let me check."}, {kGo, kGo, stop3}},
      {"white space differences count as repeats", {"Let me check.", "  Let me check.\n", "\u3000Let me check."},
       {kGo, kGo, stop3}},
      {"a step without text resets", {"same", "same", "", "same", "same"}, {kGo, kGo, kGo, kGo, kGo}},
      {"a different text starts over", {"x", "x", "y", "y"}, {kGo, kGo, kGo, kGo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AntiLoopMiddleware guard;
    GuardDriver d{guard};
    d.start();
    std::vector<ToolCallDecision> got;
    int n = 0;
    for (const auto& text : c.step_texts) {
      d.new_step(text);
      got.push_back(d.call("tool" + std::to_string(n++)));  // calls differ: only the text check
    }
    EXPECT_EQ(got, c.decisions);
  }
}

TEST(AntiLoop, ZeroThresholdsTurnTheChecksOff) {
  AntiLoopMiddleware guard;
  // Zero means no limit here. The six steps repeat both the text and the call, twice the default
  // limit of 3, and still go on.
  guard.set_max_identical_calls(0).set_max_repeated_texts(0);
  GuardDriver d{guard};
  d.start();
  for (int i = 0; i < 6; ++i) {
    d.new_step("same text");
    EXPECT_EQ(d.call("a"), kGo);
  }
}

TEST(AntiLoop, AFinishedRunLeavesNoState) {
  AntiLoopMiddleware guard;
  GuardDriver d{guard};
  d.start();
  d.new_step();
  EXPECT_EQ(d.call("a"), kGo);
  EXPECT_EQ(d.call("a"), kGo);
  guard.on_run_finished(d.run, StopReason::end_turn(), {}, {});
  d.start();  // same id, fresh state
  d.new_step();
  // With the old count of 2 still in place, this call would be the third in a row and would be
  // stopped.
  EXPECT_EQ(d.call("a"), kGo);
  EXPECT_EQ(d.call("a"), kGo);
}

TEST(AntiLoop, StopsARealRunAtTheThirdIdenticalCall) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{tool_turn({{"c", "read_file", json{{"p", 1}}}})});
  // The model asks for the same call turn after turn, so it does not end the run by itself.
  model->repeat_last();
  auto read = fake_tool("read_file");
  AgentBuilder builder(model);
  builder.tool(read).middleware(std::make_shared<AntiLoopMiddleware>());
  auto agent = builder.build();
  ASSERT_TRUE(agent.ok());
  auto outcome = agent->send(user_text_message("q"))->finish();
  // A guard's stop is not an error: the run has a normal outcome whose stop reason is aborted and
  // carries the guard's text.
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->stop_reason,
            StopReason::aborted("anti-loop: tool 'read_file' called 3 times in a row with identical args"));
  // The guard is asked before the tool runs, so the third call is decided on but not executed.
  EXPECT_EQ(read->calls(), 2);
}

TEST(MaxToolCalls, StopsTheCallPastTheCap) {
  struct Case {
    std::uint64_t cap;
    std::size_t calls;
    std::optional<std::string> last;
  };
  // The call that takes the count past the cap is stopped: with cap 2, calls 1 and 2 pass and call
  // 3 does not. A cap of 0 forbids even the first call, unlike the zero thresholds of
  // AntiLoopMiddleware, which switch a check off.
  const Case cases[] = {
      {2, 2, std::nullopt},
      {2, 3, "max-tool-calls: tool call #3 exceeds cap of 2 per run"},
      {0, 1, "max-tool-calls: tool call #1 exceeds cap of 0 per run"},
  };
  for (const auto& c : cases) {
    MaxToolCallsMiddleware cap(c.cap);
    const Uuid run = Uuid::new_v4();
    ToolCallDecision last;
    // Each call overwrites last, so only the decision on the final call is compared.
    for (std::size_t i = 0; i < c.calls; ++i) last = cap.before_tool_call(run, {}, "t", {}, kNone);
    EXPECT_EQ(last, c.last ? ToolCallDecision::stop(*c.last) : kGo) << c.cap << "/" << c.calls;
  }
}

TEST(MaxToolCalls, CountsPerRunAndForgetsEndedRuns) {
  MaxToolCallsMiddleware cap(1);
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_EQ(cap.before_tool_call(a, {}, "t", {}, kNone), kGo);
  EXPECT_EQ(cap.before_tool_call(b, {}, "t", {}, kNone), kGo);  // interleaved runs count apart
  EXPECT_FALSE(cap.before_tool_call(a, {}, "t", {}, kNone).is_continue());
  EXPECT_FALSE(cap.before_tool_call(b, {}, "t", {}, kNone).is_continue());
  // A run may end through either hook, and both must drop its count. With cap 1, a leftover count
  // would stop the next call.
  cap.on_run_finished(a, StopReason::end_turn(), {}, {});
  cap.on_run_error(b, MaxIterationsExceeded{1});
  EXPECT_EQ(cap.before_tool_call(a, {}, "t", {}, kNone), kGo);
  EXPECT_EQ(cap.before_tool_call(b, {}, "t", {}, kNone), kGo);
}

}  // namespace
}  // namespace kestrun
