/*
 * Checks what a run leaves behind when it is cut short by cancellation or by its time limit, at
 * each stage where it can be waiting: model stream, tool call, hook or retry delay. The runs that
 * block go on a second thread; the test waits until the fake clock reports the expected waiters,
 * then cancels or advances the clock, and joins before reading the items. In each case the run
 * ends with a RunFinished item whose stop reason is aborted, and whose new messages hold what was
 * recorded up to then.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kestrun {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;

// A tool that blocks until its call is cancelled, waiting on `clock`.
std::shared_ptr<FakeTool> blocking_tool(std::string name, Clock& clock) {
  // The clock is captured by reference, so it must outlive the tool. The wait has no deadline, so
  // only cancellation ends it; the text returned afterwards must not appear in the run's results.
  return fake_tool(std::move(name), [&clock](const json&, const ToolContext& ctx) {
    ctx.cancel.wait(clock, Clock::never());
    return ToolOutput::text("interrupted");
  });
}

// Both pieces of streamed text must come back as one assistant message, and the run must finish
// once only, for the hook as well as for the stream.
TEST_F(EngineTest, CancellingWhileTheModelStreamsKeepsThePartialText) {
  model->push(Turn{std::nullopt, {item(chunk::TextDelta{"partial "}), item(chunk::TextDelta{"answer"})}, true});
  add_recorder("");
  CancellationToken cancel;
  RunOptions options;
  options.cancel = cancel;
  auto bg = run_in_background({user_text_message("q")}, options);
  ASSERT_TRUE(fake_clock.wait_for_waiters(1));
  cancel.cancel();
  bg->join();

  const auto* finished = run_finished(bg->items);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stop_reason, StopReason::aborted("cancelled by caller"));
  EXPECT_EQ(finished->new_messages, std::vector<AgentMessage>{assistant_text_message("partial answer")});
  EXPECT_EQ(std::count(log->begin(), log->end(), "on_run_finished:aborted"), 1);
  EXPECT_EQ(chunks_of<chunk::RunFinished>(bg->items).size(), 1u);
}

// The clock jumps past the limit, to when the model would have taken 3s against a limit of 2s. The
// detail must name the limit and not the time that passed, in whole seconds where possible and
// otherwise in milliseconds.
TEST_F(EngineTest, TheRunTimeLimitAbortsAModelWait) {
  struct Case {
    Duration limit;
    Duration model_takes;
    std::string detail;
  };
  for (const Case& c : {Case{2s, 3s, "timeout exceeded after 2s"}, Case{250ms, 1s, "timeout exceeded after 250ms"}}) {
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{Turn{std::nullopt, {}, true}}, fake_clock);
    Engine e(m, registry, active, retry, fake_clock);
    RunOptions options;
    options.time_limit = c.limit;
    auto stream = e.run({user_text_message("q")}, options);
    std::vector<RunItem> items;
    std::thread runner([&] { items = collect(stream); });
    ASSERT_TRUE(fake_clock.wait_for_waiters(2));  // the model and the run's timer
    fake_clock.advance(c.model_takes);
    runner.join();
    ASSERT_NE(run_finished(items), nullptr);
    EXPECT_EQ(run_finished(items)->stop_reason, StopReason::aborted(c.detail));
    EXPECT_TRUE(run_finished(items)->new_messages.empty());
  }
}

// The call to a completes and the one to slow is still blocked when the cancel comes. The
// assistant message keeps both tool uses, but the user message holds only the result for c1, and
// neither a chunk nor a hook call is made for slow.
TEST_F(EngineTest, CancellingDuringAToolCallKeepsTheResultsRecordedSoFar) {
  model->push(tool_turn({{"c1", "a"}, {"c2", "slow"}}, "calling"));
  auto a = fake_tool("a");
  add_tool(a);
  add_tool(blocking_tool("slow", fake_clock));
  add_recorder("");
  CancellationToken cancel;
  RunOptions options;
  options.cancel = cancel;
  auto bg = run_in_background({user_text_message("q")}, options);
  // No time limit is set, so the single waiter is the slow tool, which means that a has already
  // been dealt with.
  ASSERT_TRUE(fake_clock.wait_for_waiters(1));
  cancel.cancel();
  bg->join();

  const auto* finished = run_finished(bg->items);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stop_reason, StopReason::aborted("cancelled by caller"));
  EXPECT_EQ(finished->new_messages,
            (std::vector<AgentMessage>{
                AssistantMessage{{assistant::Text{"calling"}, assistant::ToolUse{"c1", "a", json::object()},
                                  assistant::ToolUse{"c2", "slow", json::object()}}},
                UserMessage{{user::ToolResult{"c1", {part::Text{"a ok"}}, false}}}}));
  EXPECT_EQ(chunks_of<chunk::ToolResult>(bg->items).size(), 1u);
  EXPECT_EQ(std::count(log->begin(), log->end(), "on_tool_result:slow"), 0);
}

// The table shows where the cut falls. Cancelled in a hook before the tool runs, the tool is not
// called and only the assistant turn remains; cancelled in a hook after it, the result is in the
// new messages but no ToolResult chunk is sent.
TEST_F(EngineTest, CancellingWhileAHookIsAwaitedEndsTheRunAfterIt) {
  struct Case {
    std::string hook;
    std::size_t tool_calls;
    std::size_t result_chunks;
    std::size_t new_messages;  // the assistant turn, plus the recorded result
  };
  const Case cases[] = {
      {"on_run_start", 0, 0, 0},
      {"before_request", 0, 0, 0},
      {"on_tool_call", 0, 0, 1},
      {"before_tool_call", 0, 0, 1},
      {"on_tool_result", 1, 0, 2},
      {"after_tool_call", 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{tool_turn({{"c1", "a"}}), text_turn("ok")});
    auto a = fake_tool("a");
    // A new registry and tool for each row, so the call count starts at zero.
    auto reg = std::make_shared<ToolRegistry>();
    (void)reg->register_tool(a);
    ActivationSet act;
    act.activate("a");
    Engine e(m, reg, act, retry, fake_clock);
    CancellationToken cancel;
    auto rec_log = std::make_shared<std::vector<std::string>>();
    auto rec = std::make_shared<Recorder>("", rec_log);
    // Cancels from inside the named hook, on the run's own path, so no second thread or waiting is
    // needed.
    rec->during = [&](const std::string& hook) {
      if (hook == c.hook) cancel.cancel();
    };
    RunOptions options;
    options.cancel = cancel;
    options.middlewares = {rec};
    auto stream = e.run({user_text_message("q")}, options);
    auto items = collect(stream);
    ASSERT_NE(run_finished(items), nullptr);
    EXPECT_EQ(run_finished(items)->stop_reason, StopReason::aborted("cancelled by caller"));
    EXPECT_EQ(run_finished(items)->new_messages.size(), c.new_messages);
    EXPECT_EQ(a->calls(), static_cast<int>(c.tool_calls));
    EXPECT_EQ(chunks_of<chunk::ToolResult>(items).size(), c.result_chunks);
    // The two earliest hooks come before any answer is used, so the bound allows zero calls. A
    // second call would mean the run went on after the cancel.
    EXPECT_LE(m->calls(), 1u);
  }
}

// The first turn fails with a transient error and the policy's delays are far longer than the 2s
// limit. The run must end while it waits, so the turn "late" is never requested.
TEST_F(EngineTest, ARetryWaitIsAbortedByTheRunGuard) {
  struct Case {
    bool cancel;
    std::optional<Duration> limit;
    std::string detail;
  };
  for (const Case& c : {Case{true, std::nullopt, "cancelled by caller"}, Case{false, 2s, "timeout exceeded after 2s"}}) {
    auto m = std::make_shared<ScriptedModel>(
        std::vector<Turn>{{ModelError::transient("busy")}, text_turn("late")}, fake_clock);
    Engine e(m, registry, active, RetryPolicy{4, 10s, 20s, false}, fake_clock);
    CancellationToken cancel;
    RunOptions options;
    options.cancel = cancel;
    options.time_limit = c.limit;
    auto stream = e.run({user_text_message("q")}, options);
    std::vector<RunItem> items;
    std::thread runner([&] { items = collect(stream); });
    // The retry delay is one waiter; a time limit adds the run's timer as a second.
    ASSERT_TRUE(fake_clock.wait_for_waiters(c.limit ? 2 : 1));
    if (c.cancel) cancel.cancel();
    if (c.limit) fake_clock.advance(*c.limit);
    runner.join();
    ASSERT_NE(run_finished(items), nullptr);
    EXPECT_EQ(run_finished(items)->stop_reason, StopReason::aborted(c.detail));
    EXPECT_EQ(m->calls(), 1u);
  }
}

}  // namespace
}  // namespace kestrun
