/*
 * Drives whole agent-loop runs against a scripted model and checks what comes out on each side:
 * the items the consumer gets, the hook calls the middlewares log, and the requests the model
 * receives. A test queues model turns, registers tools and recorders, runs to the end, then reads
 * those three records. Tests with a table of cases build their own model, registry and engine
 * inside the loop, so that call counts and scripts start afresh for each case. The others use the
 * fixture, whose engine is made at the first run and kept for later ones.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kestrun {
namespace {

using nlohmann::json;
using namespace testing;

// Builds the full expected hook log for a run of two steps and compares it entry by entry, so a
// hook that is added, dropped or moved fails here. The first step has two tool calls, the second
// only text.
TEST_F(EngineTest, HookOrderForATurnWithTwoToolCalls) {
  model->push(tool_turn({{"c1", "a", json{{"x", 1}}}, {"c2", "b"}}));
  model->push(text_turn("done"));
  add_tool(fake_tool("a"));
  add_tool(fake_tool("b"));
  add_recorder("A");
  add_recorder("B");

  auto items = run({user_text_message("hi")});

  std::vector<std::string> expected;
  // Recorder A was added first, so it comes before B at every hook. A hook finishes on the whole
  // chain before the next hook starts: A:transform_chunk, B:transform_chunk, A:on_chunk,
  // B:on_chunk.
  auto both = [&](const std::string& hook) {
    expected.push_back("A:" + hook);
    expected.push_back("B:" + hook);
  };
  auto chunk = [&](const std::string& kind) {
    both("transform_chunk:" + kind);
    both("on_chunk:" + kind);
  };
  both("on_run_start");
  chunk("RunStarted");
  chunk("StepStarted");
  both("before_request");
  // Both calls are streamed in full before a tool runs; the tool hooks start after TurnFinished.
  for (int i = 0; i < 2; ++i) {
    chunk("ToolCallStarted");
    chunk("ToolCallFinished");
  }
  chunk("TurnFinished");
  // The tools are handled one after the other in call order, each with its ToolResult chunk before
  // the next tool's first hook. on_tool_call comes ahead of before_tool_call, and on_tool_result
  // ahead of after_tool_call, which is why a rewritten result can reach the later hook.
  for (const char* name : {"a", "b"}) {
    both(std::string("on_tool_call:") + name);
    both(std::string("before_tool_call:") + name);
    both(std::string("on_tool_result:") + name);
    both(std::string("after_tool_call:") + name);
    chunk("ToolResult");
  }
  chunk("StepFinished");
  chunk("StepStarted");
  both("before_request");
  chunk("TextDelta");
  chunk("TurnFinished");
  chunk("StepFinished");
  both("on_run_finished:end_turn");
  chunk("RunFinished");
  EXPECT_EQ(*log, expected);

  // The consumer's list has the same order as the chunk hooks but lacks TurnFinished, which the
  // middlewares see and the consumer does not.
  EXPECT_EQ(kinds(items),
            (std::vector<std::string>{"RunStarted", "StepStarted", "ToolCallStarted", "ToolCallFinished",
                                      "ToolCallStarted", "ToolCallFinished", "ToolResult", "ToolResult",
                                      "StepFinished", "StepStarted", "TextDelta", "StepFinished", "RunFinished"}));
  const auto* finished = run_finished(items);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stop_reason, StopReason::end_turn());
  // The user's "hi" is not among the new messages. Both results share one user message, and "b",
  // which was called without input, carries an empty object instead of null.
  EXPECT_EQ(finished->new_messages,
            (std::vector<AgentMessage>{
                AssistantMessage{{assistant::ToolUse{"c1", "a", json{{"x", 1}}},
                                  assistant::ToolUse{"c2", "b", json::object()}}},
                UserMessage{{user::ToolResult{"c1", {part::Text{"a ok"}}, false},
                             user::ToolResult{"c2", {part::Text{"b ok"}}, false}}},
                assistant_text_message("done")}));
  // The second request carries the whole working history.
  ASSERT_EQ(model->calls(), 2u);
  // The three are the user's "hi", the assistant message with both calls, and the user message
  // with both results.
  EXPECT_EQ(model->requests()[1].messages.size(), 3u);
}

// A run id given in the options is used as it is, iterations count from 0, and the two chunks that
// frame a step share a step id that differs from the next step's.
TEST_F(EngineTest, IdsAndCountersOfTheEngineChunks) {
  model->push(tool_turn({{"c1", "a"}}));
  model->push(text_turn("done"));
  add_tool(fake_tool("a"));
  const Uuid run_id = Uuid::new_v4();
  RunOptions options;
  options.run_id = run_id;
  auto items = run({user_text_message("hi")}, options);

  // These are pointers into items, so items has to stay alive and unchanged while they are used.
  auto started = chunks_of<chunk::StepStarted>(items);
  auto finished = chunks_of<chunk::StepFinished>(items);
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(finished.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(started[i]->run_id, run_id);
    EXPECT_EQ(started[i]->iteration, i);
    EXPECT_EQ(finished[i]->step_id, started[i]->step_id);
  }
  EXPECT_NE(started[0]->step_id, started[1]->step_id);
  // new_messages of a step holds everything appended since the run began.
  EXPECT_EQ(finished[0]->new_messages->size(), 2u);
  // Step 0 added the assistant's call and its result, which makes 2; step 1 added the closing
  // text, which makes 3. A count per step would give 1 here.
  EXPECT_EQ(finished[1]->new_messages->size(), 3u);
  auto results = chunks_of<chunk::ToolResult>(items);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->step_id, started[0]->step_id);
  EXPECT_EQ(results[0]->call_id, "c1");
  EXPECT_EQ(run_finished(items)->run_id, run_id);
}

// Checks that the model is called once and that its reason comes out of the run unchanged,
// including a reason the engine has no name for, made with other().
TEST_F(EngineTest, EveryStopReasonButToolUseEndsTheRun) {
  const StopReason reasons[] = {StopReason::end_turn(), StopReason::max_tokens(), StopReason::stop_sequence(),
                                StopReason::other("content_filter")};
  for (const auto& reason : reasons) {
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{text_turn("x", reason)});
    Engine e(m, std::make_shared<ToolRegistry>(), ActivationSet(), RetryPolicy{1, {}, {}, false});
    auto stream = e.run({user_text_message("q")}, RunOptions{});
    auto items = collect(stream);
    ASSERT_NE(run_finished(items), nullptr) << reason.name();
    EXPECT_EQ(run_finished(items)->stop_reason, reason);
    EXPECT_EQ(m->calls(), 1u);
  }
}

// The calls in a turn are run whatever its stop reason says, but end_turn prevents a second
// request. The two new messages are the assistant's call and the tool's result, so the history is
// not left with an unanswered call.
TEST_F(EngineTest, EndTurnWithToolCallsRunsThemAndStops) {
  model->push(tool_turn({{"c1", "a"}}, "", StopReason::end_turn()));
  auto a = fake_tool("a");
  add_tool(a);
  auto items = run({user_text_message("q")});
  EXPECT_EQ(a->calls(), 1);
  EXPECT_EQ(model->calls(), 1u);
  ASSERT_NE(run_finished(items), nullptr);
  EXPECT_EQ(run_finished(items)->new_messages.size(), 2u);
}

// A model that asks for a tool in every turn can only be ended by the limit. Running out of steps
// is an error item, not a RunFinished with a stop reason.
TEST_F(EngineTest, StepLimit) {
  struct Case {
    std::size_t max_iterations;
    std::size_t steps;
  };
  for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{10, 10}}) {
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{tool_turn({{"c", "a"}})});
    // Without this the second call would find the script empty and get a bare end_turn, and the
    // run would finish before it reached the limit.
    m->repeat_last();
    auto registry = std::make_shared<ToolRegistry>();
    (void)registry->register_tool(fake_tool("a"));
    ActivationSet active;
    active.activate("a");
    Engine e(m, registry, active, RetryPolicy{1, {}, {}, false});
    auto rec_log = std::make_shared<std::vector<std::string>>();
    RunOptions options;
    options.max_iterations = c.max_iterations;
    options.middlewares.push_back(std::make_shared<Recorder>("", rec_log));
    auto stream = e.run({user_text_message("q")}, options);
    auto items = collect(stream);

    EXPECT_EQ(chunks_of<chunk::StepStarted>(items).size(), c.steps);
    // The limit is checked between steps, so a step that has started is also finished. With a
    // limit of 3 there are 3 starts, 3 finishes and 3 model calls, then the error.
    EXPECT_EQ(chunks_of<chunk::StepFinished>(items).size(), c.steps);
    EXPECT_EQ(m->calls(), c.steps);
    ASSERT_NE(run_error(items), nullptr);
    EXPECT_EQ(run_error(items)->text(),
              "agent loop exceeded max iterations (" + std::to_string(c.max_iterations) + ")");
    EXPECT_TRUE(chunks_of<chunk::RunFinished>(items).empty());
    // The recorder has an empty label, so the entry has no prefix. It is the last one because an
    // error is not a chunk and sets off no chunk hooks after on_run_error.
    EXPECT_EQ(rec_log->back(), "on_run_error:" + run_error(items)->text());
    if (c.steps == 0) {
      // A limit of 0 still announces the run, but fails before a step begins or the model is
      // called.
      EXPECT_EQ(kinds(items), (std::vector<std::string>{"RunStarted", "Error"}));
    }
  }
}

// Tools "a" and "b" are registered in every case and the active set varies. The message lists the
// active tools alone, so the second case names [b] although "a" is registered too.
TEST_F(EngineTest, UnknownToolNamesTheActiveTools) {
  struct Case {
    std::vector<std::string> active;
    std::string text;
  };
  const Case cases[] = {
      {{"a", "b"}, "Tool 'x' not found. Available tools: [a, b]"},
      {{"b"}, "Tool 'x' not found. Available tools: [b]"},
      {{}, "Tool 'x' not found. Available tools: []"},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{tool_turn({{"c1", "x"}}), text_turn("ok")});
    auto registry = std::make_shared<ToolRegistry>();
    (void)registry->register_tool(fake_tool("a"));
    (void)registry->register_tool(fake_tool("b"));
    ActivationSet active;
    // Activation order does not matter: the list follows the registry.
    for (auto it = c.active.rbegin(); it != c.active.rend(); ++it) active.activate(*it);
    Engine e(m, registry, active, RetryPolicy{1, {}, {}, false});
    auto stream = e.run({user_text_message("q")}, RunOptions{});
    auto items = collect(stream);
    auto results = chunks_of<chunk::ToolResult>(items);
    ASSERT_EQ(results.size(), 1u);
    // The failure goes back to the model as the result of its call, and the model can then answer
    // with its next turn.
    EXPECT_TRUE(results[0]->is_error);
    EXPECT_EQ(join_text_parts(results[0]->content, ""), c.text);
    ASSERT_NE(run_finished(items), nullptr);  // an unknown tool never ends the run
  }
}

// Being active decides what the model is offered, not what it may call: lookup goes by the
// registry.
TEST_F(EngineTest, ARegisteredButInactiveToolRunsWhenCalled) {
  model->push(tool_turn({{"c1", "deferred"}}));
  model->push(text_turn("ok"));
  auto deferred = fake_tool("deferred");
  add_tool(fake_tool("a"));
  add_tool(deferred, /*active=*/false);
  auto items = run({user_text_message("q")});
  EXPECT_EQ(deferred->calls(), 1);
  EXPECT_EQ(model->requests()[0].tools.size(), 1u);  // not offered
  EXPECT_FALSE(chunks_of<chunk::ToolResult>(items)[0]->is_error);
}

// Each middleware in turn may let a call proceed, skip it or stop the run, and the first answer
// other than proceed settles it. The asked column shows this: when A skips, B's before_tool_call
// does not run, while a skip from B means that A was asked first.
TEST_F(EngineTest, ToolCallDecisions) {
  struct Case {
    std::string name;
    std::vector<ToolCallDecision> decisions;  // one per middleware, in chain order
    int tool_calls;
    std::optional<std::string> result;        // error result text
    std::optional<std::string> stopped;       // aborted detail
    std::vector<std::string> asked;           // which middlewares' before_tool_call ran
  };
  const Case cases[] = {
      {"all continue", {ToolCallDecision::proceed(), ToolCallDecision::proceed()}, 1, std::nullopt, std::nullopt,
       {"A", "B"}},
      {"skip", {ToolCallDecision::skip("r"), ToolCallDecision::proceed()}, 0, "Tool skipped: r", std::nullopt, {"A"}},
      {"first skip wins",
       {ToolCallDecision::skip("first"), ToolCallDecision::skip("second")},
       0,
       "Tool skipped: first",
       std::nullopt,
       {"A"}},
      {"later skip", {ToolCallDecision::proceed(), ToolCallDecision::skip("late")}, 0, "Tool skipped: late",
       std::nullopt, {"A", "B"}},
      {"stop", {ToolCallDecision::stop("enough"), ToolCallDecision::proceed()}, 0, std::nullopt, "enough", {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{tool_turn({{"c1", "a"}}), text_turn("ok")});
    auto a = fake_tool("a");
    auto registry = std::make_shared<ToolRegistry>();
    (void)registry->register_tool(a);
    ActivationSet active;
    active.activate("a");
    Engine e(m, registry, active, RetryPolicy{1, {}, {}, false});
    auto shared_log = std::make_shared<std::vector<std::string>>();
    RunOptions options;
    const char* labels[] = {"A", "B"};
    for (std::size_t i = 0; i < c.decisions.size(); ++i) {
      auto r = std::make_shared<Recorder>(labels[i], shared_log);
      // The decision is copied into the lambda, so each recorder keeps its own answer after i
      // moves on.
      r->decide = [d = c.decisions[i]](const std::string&) { return d; };
      options.middlewares.push_back(r);
    }
    auto stream = e.run({user_text_message("q")}, options);
    auto items = collect(stream);

    EXPECT_EQ(a->calls(), c.tool_calls);
    std::vector<std::string> asked, on_call;
    for (const auto& entry : *shared_log) {
      // The leading colon matches the end of the label, and the first character is the whole
      // label, since labels here have one letter.
      if (entry.find(":before_tool_call:") != std::string::npos) asked.push_back(entry.substr(0, 1));
      if (entry.find(":on_tool_call:") != std::string::npos) on_call.push_back(entry.substr(0, 1));
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(on_call, (std::vector<std::string>{"A", "B"}));  // even for skipped and stopped calls
    const auto* finished = run_finished(items);
    ASSERT_NE(finished, nullptr);
    if (c.stopped) {
      EXPECT_EQ(finished->stop_reason, StopReason::aborted(*c.stopped));
      // A stopped call leaves no ToolResult chunk and no second model request. A skipped call does
      // get a result, marked as an error, and the run goes on to the "ok" turn.
      EXPECT_TRUE(chunks_of<chunk::ToolResult>(items).empty());
      EXPECT_EQ(m->calls(), 1u);
      // The run is aborted: the finished hooks still run on every middleware.
      EXPECT_EQ(shared_log->end()[-6], "A:on_run_finished:aborted");
    } else {
      auto results = chunks_of<chunk::ToolResult>(items);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0]->is_error, c.result.has_value());
      if (c.result) {
        EXPECT_EQ(join_text_parts(results[0]->content, ""), *c.result);
      }
      EXPECT_EQ(finished->stop_reason, StopReason::end_turn());
    }
  }
}

// The tool itself answers "a ok"; A replaces that with an error. The new text and the error flag
// must both show up in the chunk and in the history sent to the model.
TEST_F(EngineTest, OnToolResultRewritesWhatLaterHooksAndTheModelSee) {
  model->push(tool_turn({{"c1", "a"}}));
  model->push(text_turn("ok"));
  add_tool(fake_tool("a"));
  auto first = add_recorder("A");
  first->rewrite_result = [](ToolOutput& out) { out = ToolOutput::error("rewritten"); };
  add_recorder("B");
  auto items = run({user_text_message("q")});
  auto results = chunks_of<chunk::ToolResult>(items);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->is_error);
  EXPECT_EQ(join_text_parts(results[0]->content, ""), "rewritten");
  // requests() returns a copy of the list, so the messages are copied out of that temporary
  // instead of being held by reference.
  const auto second_request = model->requests()[1].messages;
  EXPECT_EQ(second_request.back(),
            AgentMessage(UserMessage{{user::ToolResult{"c1", {part::Text{"rewritten"}}, true}}}));
}

// The transform pass goes through the chain before the on_chunk pass, and the engine builds the
// assistant message from the transformed chunk. Redacting a delta therefore also keeps the
// original text out of the history.
TEST_F(EngineTest, ATransformedChunkIsWhatOnChunkTheConsumerAndTheStepSee) {
  model->push(text_turn("secret"));
  auto first = add_recorder("A");
  first->rewrite_chunk = [](AgentChunk& c) {
    if (auto* t = std::get_if<chunk::TextDelta>(&c)) t->text = "[redacted]";
  };
  auto seen = std::make_shared<std::vector<std::string>>();
  // Overrides on_chunk alone and sits after A in the chain, so it reports what is left once A has
  // rewritten the chunk.
  struct Watcher : Middleware {
    std::shared_ptr<std::vector<std::string>> seen;
    void on_chunk(const AgentChunk& c) override {
      if (auto* t = std::get_if<chunk::TextDelta>(&c)) seen->push_back(t->text);
    }
  };
  auto watcher = std::make_shared<Watcher>();
  watcher->seen = seen;
  middlewares.push_back(watcher);
  auto items = run({user_text_message("q")});
  EXPECT_EQ(*seen, std::vector<std::string>{"[redacted]"});
  EXPECT_EQ(chunks_of<chunk::TextDelta>(items)[0]->text, "[redacted]");
  EXPECT_EQ(run_finished(items)->new_messages[0], assistant_text_message("[redacted]"));
}

// Text and reasoning arrive in pieces and are gathered into open blocks; the cases pin down what
// closes a block, because that sets its place in the assistant message.
TEST_F(EngineTest, AssistantBlocksFollowTheStreamOrder) {
  struct Case {
    std::string name;
    std::vector<ModelItem> items;
    std::vector<AgentMessage> new_messages;
  };
  const json input = json{{"q", 1}};
  // In the first case ToolCallFinished adds its block while "a" is still open, so the text lands
  // after the call. In the second ToolCallStarted closes the text first, so "a" and "b" become one
  // block "ab" ahead of the call. The fragment in ToolCallDelta is not valid JSON by itself and
  // does no harm, as the input is taken from ToolCallFinished. In the third, "th" and "ink" join
  // into "think" and take the signature that comes with ReasoningFinished.
  const Case cases[] = {
      {"text, then a call finished without being started: text closes at the end",
       {item(chunk::TextDelta{"a"}), item(chunk::ToolCallFinished{"c1", "a", input}), item(turn_end())},
       {AssistantMessage{{assistant::ToolUse{"c1", "a", input}, assistant::Text{"a"}}},
        UserMessage{{user::ToolResult{"c1", {part::Text{"a ok"}}, false}}}}},
      {"a started call closes the text",
       {item(chunk::TextDelta{"a"}), item(chunk::TextDelta{"b"}), item(chunk::ToolCallStarted{"c1", "a"}),
        item(chunk::ToolCallDelta{"c1", "{\"q\""}), item(chunk::ToolCallFinished{"c1", "a", input}),
        item(turn_end())},
       {AssistantMessage{{assistant::Text{"ab"}, assistant::ToolUse{"c1", "a", input}}},
        UserMessage{{user::ToolResult{"c1", {part::Text{"a ok"}}, false}}}}},
      {"reasoning",
       {item(chunk::TextDelta{"t"}), item(chunk::ReasoningDelta{"th"}), item(chunk::ReasoningDelta{"ink"}),
        item(chunk::ReasoningFinished{std::string("sig")}), item(chunk::RedactedReasoning{"opaque"}),
        item(chunk::TextDelta{"u"}), item(turn_end())},
       {AssistantMessage{{assistant::Text{"t"}, assistant::Reasoning{"think", std::string("sig")},
                          assistant::RedactedReasoning{"opaque"}, assistant::Text{"u"}}}}},
      {"reasoning finished without deltas",
       {item(chunk::ReasoningFinished{std::nullopt}), item(turn_end())},
       {AssistantMessage{{assistant::Reasoning{"", std::nullopt}}}}},
      {"an empty turn adds no message", {item(turn_end())}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{{std::nullopt, c.items}});
    auto registry = std::make_shared<ToolRegistry>();
    (void)registry->register_tool(fake_tool("a"));
    // No tool is active, yet the cases with calls still get "a ok", since a registered tool runs
    // when called.
    Engine e(m, registry, ActivationSet(), RetryPolicy{1, {}, {}, false});
    auto stream = e.run({user_text_message("q")}, RunOptions{});
    auto items = collect(stream);
    ASSERT_NE(run_finished(items), nullptr);
    EXPECT_EQ(run_finished(items)->new_messages, c.new_messages);
  }
}

// new_messages is cumulative. A turn with nothing but its end adds no message, so the second step
// reports the same two messages as the first, not an empty list.
TEST_F(EngineTest, AnEmptyStepRepeatsThePreviousNewMessages) {
  model->push(tool_turn({{"c1", "a"}}));
  model->push({std::nullopt, {item(turn_end())}});
  add_tool(fake_tool("a"));
  auto items = run({user_text_message("q")});
  auto steps = chunks_of<chunk::StepFinished>(items);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(*steps[1]->new_messages, *steps[0]->new_messages);
}

// Each counter is summed by itself across the two turns: 10 + 20 = 30, 2 + 3 = 5, and so on. Most
// of the others are non-zero in one turn only, so taking the last turn's usage instead of the sum
// would show.
TEST_F(EngineTest, UsageOfEveryTurnIsAddedUp) {
  model->push({std::nullopt,
               {item(chunk::ToolCallFinished{"c1", "a", json::object()}),
                item(turn_end(StopReason::tool_use(), RunUsage{10, 2, 1, 0, 0, 0, 5}))}});
  model->push({std::nullopt, {item(turn_end(StopReason::end_turn(), RunUsage{20, 3, 0, 4, 1, 2, 0}))}});
  add_tool(fake_tool("a"));
  auto items = run({user_text_message("q")});
  EXPECT_EQ(run_finished(items)->usage, (RunUsage{30, 5, 1, 4, 1, 2, 5}));
  // TurnFinished never reaches the consumer.
  EXPECT_TRUE(chunks_of<chunk::TurnFinished>(items).empty());
}

// Covers a call that fails before a stream exists and a stream that breaks halfway. In both the
// step has been announced but gets no StepFinished, and the error is the last item.
TEST_F(EngineTest, ModelFailuresEndTheRunWithAnError) {
  struct Case {
    std::string name;
    Turn turn;
    std::string text;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"the call fails", {ModelError::permanent("HTTP 401 Unauthorized"), {}}, "model error: HTTP 401 Unauthorized",
       {"RunStarted", "StepStarted", "Error"}},
      {"the stream fails",
       {std::nullopt, {item(chunk::TextDelta{"par"}), error_item("stream reset")}},
       "model error: stream reset",
       {"RunStarted", "StepStarted", "TextDelta", "Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<ScriptedModel>(std::vector<Turn>{c.turn});
    Engine e(m, std::make_shared<ToolRegistry>(), ActivationSet(), RetryPolicy{1, {}, {}, false});
    auto rec_log = std::make_shared<std::vector<std::string>>();
    RunOptions options;
    options.middlewares.push_back(std::make_shared<Recorder>("", rec_log));
    auto stream = e.run({user_text_message("q")}, options);
    auto items = collect(stream);
    // The partial text "par" was already handed to the consumer when the stream failed, and it is
    // not taken back.
    EXPECT_EQ(kinds(items), c.kinds);
    ASSERT_NE(run_error(items), nullptr);
    EXPECT_EQ(run_error(items)->text(), c.text);
    EXPECT_EQ(rec_log->back(), "on_run_error:" + c.text);
  }
}

// A text returned by on_run_start ends the run as aborted, with that text as the detail.
TEST_F(EngineTest, ATextFromOnRunStartAbortsBeforeTheFirstStep) {
  auto first = add_recorder("A");
  first->start_text = [] { return std::string("not today"); };
  add_recorder("B");
  auto items = run({user_text_message("q")});
  // The hook runs ahead of the RunStarted chunk, so an aborted run shows the consumer a
  // RunFinished and nothing before it.
  EXPECT_EQ(kinds(items), std::vector<std::string>{"RunFinished"});
  EXPECT_EQ(run_finished(items)->stop_reason, StopReason::aborted("not today"));
  EXPECT_TRUE(run_finished(items)->new_messages.empty());
  EXPECT_EQ(model->calls(), 0u);
  // The first text ends the round of the chain, so B is not asked.
  EXPECT_EQ(std::count(log->begin(), log->end(), "B:on_run_start"), 0);
}

// A tool can widen the set of offered tools for the run it is called in. The engine's own set must
// stay as it was, or one run would leak its tools into the next.
TEST_F(EngineTest, AToolActivatedDuringARunIsOfferedFromTheNextStepOfThatRunOnly) {
  auto searcher = fake_tool("search_tools", [](const json&, const ToolContext& ctx) {
    // The activation in the context belongs to the current run; the fixture's active set is not
    // touched.
    auto activated = ctx.activation.activate("t");
    return activated.ok() ? ToolOutput::text("activated t") : ToolOutput::error(activated.error().text());
  });
  add_tool(searcher);
  add_tool(fake_tool("t"), /*active=*/false);
  model->push(tool_turn({{"c1", "search_tools"}}));
  model->push(text_turn("ok"));
  // The first run uses up two turns; this third one answers the second run, which goes through the
  // same engine.
  model->push(text_turn("again"));

  auto offered = [](const ModelRequest& r) {
    std::vector<std::string> names;
    for (const auto& d : r.tools) names.push_back(d.name);
    return names;
  };
  run({user_text_message("q")});
  run({user_text_message("q")});
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(offered(requests[0]), std::vector<std::string>{"search_tools"});
  EXPECT_EQ(offered(requests[1]), (std::vector<std::string>{"search_tools", "t"}));
  // The second run is back to the starting set, although "t" was activated in the run before it.
  EXPECT_EQ(offered(requests[2]), std::vector<std::string>{"search_tools"});
}

TEST_F(EngineTest, TheRequestCarriesOptionsAndTheToolCallGetsAChildToken) {
  model->push(tool_turn({{"c1", "a"}}));
  model->push(text_turn("ok"));
  CancellationToken caller;
  bool child_of_run = false;
  add_tool(fake_tool("a", [&](const json&, const ToolContext& ctx) {
    // The comparison makes sure that the tool is not handed the caller's own token. The handler
    // writes to a local of the test, which works because run() returns only after the whole stream
    // has been collected.
    child_of_run = !ctx.cancel.is_cancelled() && ctx.activation.is_attached() && !(ctx.cancel == caller);
    return ToolOutput::text("ok");
  }));
  RunOptions options;
  options.system = SystemValue(std::vector<std::string>{"s1", "s2"});
  options.max_tokens = 77;
  options.cancel = caller;
  run({user_text_message("q")}, options);
  EXPECT_TRUE(child_of_run);
  const ModelRequest first = model->requests()[0];
  EXPECT_EQ(first.max_tokens, 77u);
  EXPECT_EQ(first.system, options.system);
  EXPECT_EQ(first.messages, std::vector<AgentMessage>{user_text_message("q")});
  // The options set no temperature, and the request leaves it unset instead of filling in a
  // default.
  EXPECT_FALSE(first.temperature.has_value());
}

}  // namespace
}  // namespace kestrun
