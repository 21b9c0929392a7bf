/*
 * Checks how an agent is put together by its builder and what a send does to the conversation it
 * holds. The build tests look at the finished agent (middleware chain, active tool names,
 * confirmation set) or at the error that build() returns. The send tests drive the agent against a
 * scripted model, drain the stream, and then compare the stream items, the requests the model
 * recorded and the stored history. Compaction is provoked either by an estimator with a fixed
 * answer or by a tiny context window, so the expected results need no real token counts.
 */
#include <gtest/gtest.h>

#include <set>

#include "fakes.h"
#include "kestrun/conversation.h"

namespace kestrun {
namespace {

using nlohmann::json;
using namespace testing;

// Estimates every history at a fixed size.
class FixedEstimator final : public TokenEstimator {
 public:
  explicit FixedEstimator(std::size_t tokens) : tokens_(tokens) {}
  std::size_t estimate_text(std::string_view) const override { return 0; }
  std::size_t estimate_message(const AgentMessage&) const override { return 0; }
  // The one estimate that returns the chosen number. Text and single messages count as zero, so a
  // test that sees a compaction knows it was decided on the history as a whole.
  std::size_t estimate_messages(const std::vector<AgentMessage>&) const override { return tokens_; }

 private:
  std::size_t tokens_;
};

// Builds and unwraps the agent for tests that expect success. It reports with ADD_FAILURE because
// the fatal ASSERT macros need a function that returns void. The builder is taken by const
// reference, so the caller still owns it.
Agent build_ok(const AgentBuilder& builder) {
  auto agent = builder.build();
  if (!agent.ok()) ADD_FAILURE() << agent.error().text();
  return std::move(agent).value();
}

// The builder calls chain and report nothing themselves; a set-up failure is held back and comes
// out of build(). Each row makes one such failure, except the last, which makes two.
TEST(AgentBuild, ReportsTheFirstSetUpFailure) {
  struct Case {
    std::string name;
    std::function<void(AgentBuilder&)> setup;
    std::string text;
  };
  const Case cases[] = {
      {"duplicate tool",
       [](AgentBuilder& b) { b.tool(fake_tool("x")).tool(fake_tool("x")); },
       "tool registration failed: Tool x already registered"},
      {"empty tool list",
       [](AgentBuilder& b) { b.tools_with_prompt_file({}, "/dev/null"); },
       "tools_with_prompt_file called with an empty tool-name list"},
      {"unreadable prompt file",
       [](AgentBuilder& b) { b.tools_with_prompt_file({"a"}, "/nonexistent/prompt.txt"); },
       "prompt error: failed to read prompt file /nonexistent/prompt.txt: No such file or directory"},
      {"first of two",
       [](AgentBuilder& b) {
         // The empty name list fails first and the second y is a duplicate. The expected text is
         // that of the empty list, so a later failure must not replace one already held.
         b.tools_with_prompt_file({}, "/dev/null").tool(fake_tool("y")).tool(fake_tool("y"));
       },
       "tools_with_prompt_file called with an empty tool-name list"},
  };
  for (const auto& c : cases) {
    AgentBuilder builder(std::make_shared<ScriptedModel>());
    c.setup(builder);
    auto agent = builder.build();
    // Fatal, because the next line reads error(), which needs a failed build.
    ASSERT_FALSE(agent.ok()) << c.name;
    EXPECT_EQ(agent.error().text(), c.text) << c.name;
  }
}

// Pins the order of the chain: request defaults if any are set, then the prompt sections, then the
// caller's middlewares in the order they were added, and the confirmation step last. Moving one of
// them changes which middleware sees the work of another.
TEST(AgentBuild, ComposesTheChainAroundTheCallersMiddlewares) {
  auto first = std::make_shared<Middleware>();
  auto second = std::make_shared<Middleware>();

  AgentBuilder plain(std::make_shared<ScriptedModel>());
  plain.middleware(first);
  // With neither defaults nor confirmation set, one caller middleware gives a chain of two, since
  // the prompt sections are added without being asked for.
  Agent a = build_ok(plain);
  ASSERT_EQ(a.middlewares().size(), 2u);
  EXPECT_NE(std::dynamic_pointer_cast<PromptSectionsMiddleware>(a.middlewares()[0]), nullptr);
  EXPECT_EQ(a.middlewares()[1], first);

  AgentBuilder full(std::make_shared<ScriptedModel>());
  // Setting a temperature is what brings in the request defaults at the front. Together with the
  // prompt sections, two caller middlewares and the confirmation step, that makes five.
  full.temperature(0.7f).middleware(first).middleware(second).confirm_tools(
      [](const std::string&, const json&, const CancellationToken&) { return ToolCallDecision::proceed(); });
  Agent b = build_ok(full);
  ASSERT_EQ(b.middlewares().size(), 5u);
  EXPECT_NE(std::dynamic_pointer_cast<RequestDefaultsMiddleware>(b.middlewares()[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<PromptSectionsMiddleware>(b.middlewares()[1]), nullptr);
  EXPECT_EQ(b.middlewares()[2], first);
  EXPECT_EQ(b.middlewares()[3], second);
  auto confirm = std::dynamic_pointer_cast<ConfirmToolsMiddleware>(b.middlewares()[4]);
  ASSERT_NE(confirm, nullptr);
  // confirm_tools was called without tags, so there is no name set at all. That differs from an
  // empty set, which the tag test below expects when no active tool matches.
  EXPECT_FALSE(confirm->tool_names().has_value());
}

// Three tools are registered: a is tagged network, b read-only and c has no tag. A tool needs only
// one of the listed tags, so asking for both tags activates a and b but not c. Start names win
// over tags: with the network tag and the start name b, only b is active.
TEST(AgentBuild, ActivationByTagsAndStartNames) {
  struct Case {
    std::string name;
    std::optional<std::vector<ToolTag>> tags;
    std::optional<std::vector<std::string>> start;
    std::vector<std::string> active;
  };
  const Case cases[] = {
      {"neither: every tool", std::nullopt, std::nullopt, {"a", "b", "c"}},
      {"tags", std::vector<ToolTag>{ToolTag::network(), ToolTag::read_only()}, std::nullopt, {"a", "b"}},
      {"start names in list order, unknown dropped", std::nullopt, std::vector<std::string>{"c", "missing", "a"},
       {"c", "a"}},
      {"start names replace tags", std::vector<ToolTag>{ToolTag::network()}, std::vector<std::string>{"b"}, {"b"}},
  };
  for (const auto& c : cases) {
    AgentBuilder builder(std::make_shared<ScriptedModel>());
    builder.tool(fake_tool("a", nullptr, {ToolTag::network()}))
        .tool(fake_tool("b", nullptr, {ToolTag::read_only()}))
        .tool(fake_tool("c"));
    // The setters are called only when the row has a value, so "not set" is tested as such and not
    // as an empty list.
    if (c.tags) builder.activation_tags(*c.tags);
    if (c.start) builder.start_tools(*c.start);
    Agent agent = build_ok(builder);
    // The comparison is on vectors, so order counts: the start list c, missing, a must give c, a
    // and not the registration order.
    EXPECT_EQ(agent.engine().active().active_names(), c.active) << c.name;
    // Activation narrows what is active, not what is registered; inactive tools stay in the
    // registry.
    EXPECT_EQ(agent.engine().registry().size(), 3u);
  }
}

// Tags are turned into tool names once, during build, and only among the tools active at that
// moment. With the start list holding just ls, the tagged rm is registered but does not enter the
// set.
TEST(AgentBuild, ConfirmationByTagIsFixedAtBuild) {
  struct Case {
    std::string name;
    std::vector<std::string> start;
    std::set<std::string> confirmed;
  };
  const Case cases[] = {
      {"active tagged tool", {"rm", "ls"}, {"rm"}},
      {"tagged tool inactive at build", {"ls"}, {}},
  };
  for (const auto& c : cases) {
    AgentBuilder builder(std::make_shared<ScriptedModel>());
    builder.tool(fake_tool("rm", nullptr, {ToolTag::destructive()}))
        .tool(fake_tool("ls"))
        .start_tools(c.start)
        .confirm_tools([](const std::string&, const json&,
                          const CancellationToken&) { return ToolCallDecision::skip("no"); },
                       std::vector<ToolTag>{ToolTag::destructive()});
    Agent agent = build_ok(builder);
    auto confirm = std::dynamic_pointer_cast<ConfirmToolsMiddleware>(agent.middlewares().back());
    ASSERT_NE(confirm, nullptr);
    // Must hold a value even in the row that expects an empty set, because confirm_tools was given
    // tags here.
    ASSERT_TRUE(confirm->tool_names().has_value());
    EXPECT_EQ(*confirm->tool_names(), c.confirmed) << c.name;
  }
}

// The snapshot seeds the history and each send appends its user message. The answers a1 and a2 are
// not stored by the agent, so the second request holds the two seeded messages, q1 and q2, with no
// a1 between them.
TEST(AgentSend, RunsOverTheWholeHistoryWithoutKeepingAnswers) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{text_turn("a1"), text_turn("a2")});
  ConversationSnapshot snapshot;
  snapshot.push(user_text_message("earlier"));
  snapshot.push(assistant_text_message("earlier answer"));
  AgentBuilder builder(model);
  builder.snapshot(snapshot);
  Agent agent = build_ok(builder);

  for (const char* q : {"q1", "q2"}) {
    auto stream = agent.send(user_text_message(q));
    ASSERT_TRUE(stream.ok());
    auto items = collect(*stream);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(kinds(items).front(), "RunStarted");  // no compaction
    ASSERT_NE(run_finished(items), nullptr);
  }
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages,
            (std::vector<AgentMessage>{user_text_message("earlier"), assistant_text_message("earlier answer"),
                                       user_text_message("q1"), user_text_message("q2")}));
  // One flag per message: two seeded and two sent, none of them pinned.
  EXPECT_EQ(agent.conversation().pinned, (std::vector<bool>{false, false, false, false}));
  // The prompt-sections middleware always writes the system text.
  EXPECT_EQ(requests[0].system, SystemValue(std::string()));
}

TEST(AgentSend, SendOptionsReachTheRun) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{tool_turn({{"c", "a"}})});
  // With the tool turn repeated, the model never finishes by itself, so the run can end only at
  // the iteration cap.
  model->repeat_last();
  AgentBuilder builder(model);
  builder.tool(fake_tool("a"));
  Agent agent = build_ok(builder);
  const Uuid run_id = Uuid::new_v4();
  SendOptions options;
  options.max_iterations = 3;
  options.run_id = run_id;
  auto stream = agent.send(user_text_message("q"), options);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->run_id(), run_id);
  auto items = collect(*stream);
  ASSERT_NE(run_error(items), nullptr);
  EXPECT_EQ(run_error(items)->text(), "agent loop exceeded max iterations (3)");
  EXPECT_EQ(model->calls(), 3u);
  // The options leave the output limit unset, so the request carries the default.
  EXPECT_EQ(model->requests()[0].max_tokens, 4096u);
}

// The two estimates sit on either side of the default window: 99999 leaves the history alone and
// 100000 compacts it, so reaching the window is enough. The history is three question and answer
// pairs plus the new message, seven in all.
TEST(AgentSend, CompactsWhenTheEstimateReachesTheWindow) {
  struct Case {
    std::size_t estimate;
    bool compacted;
  };
  for (const Case& c : {Case{99999, false}, Case{100000, true}}) {
    auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{text_turn("ok")});
    ConversationSnapshot snapshot;
    for (int i = 0; i < 3; ++i) {
      snapshot.push(user_text_message("q" + std::to_string(i)));
      snapshot.push(assistant_text_message("a" + std::to_string(i)));
    }
    auto log = std::make_shared<std::vector<std::string>>();
    AgentBuilder builder(model);
    builder.snapshot(snapshot).token_estimator(std::make_shared<FixedEstimator>(c.estimate)).keep_recent(2);
    builder.middleware(std::make_shared<Recorder>("", log));
    Agent agent = build_ok(builder);

    auto stream = agent.send(user_text_message("now"));
    ASSERT_TRUE(stream.ok());
    auto items = collect(*stream);
    auto compactions = chunks_of<chunk::HistoryCompacted>(items);
    if (!c.compacted) {
      EXPECT_TRUE(compactions.empty());
      EXPECT_EQ(agent.conversation().messages.size(), 7u);
      continue;
    }
    ASSERT_EQ(compactions.size(), 1u);
    EXPECT_EQ(kinds(items)[0], "HistoryCompacted");
    EXPECT_EQ(compactions[0]->before, 7u);
    // n - k = 5 is the assistant "a2"; the tail moves back to the user turn "q2".
    EXPECT_EQ(compactions[0]->after, 3u);
    EXPECT_EQ(compactions[0]->strategy, "truncate");
    // The compaction chunk comes before RunStarted but must already carry the id of the run it
    // belongs to.
    EXPECT_EQ(compactions[0]->run_id, chunks_of<chunk::RunStarted>(items)[0]->run_id);
    EXPECT_EQ(model->requests()[0].messages.size(), 3u);
    // Only on_chunk sees it.
    EXPECT_EQ(log->front(), "on_chunk:HistoryCompacted");
    EXPECT_EQ(std::count(log->begin(), log->end(), "transform_chunk:HistoryCompacted"), 0);
  }
}

// A window of 0 is reached by any estimate, so compaction is tried with a single message in the
// history and there is nothing to drop. The send returns the error before the model is called, yet
// the message has already been appended and stays.
TEST(AgentSend, ACompactionFailureFailsTheSendAndKeepsTheMessage) {
  auto model = std::make_shared<ScriptedModel>();
  AgentBuilder builder(model);
  builder.context_window(0);
  Agent agent = build_ok(builder);
  auto stream = agent.send(user_text_message("q"));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().text(), "context error: Not enough history to compact");
  EXPECT_EQ(agent.conversation().messages.size(), 1u);
  EXPECT_EQ(model->calls(), 0u);
}

TEST(AgentSend, TheSummarizingStrategyNamesItself) {
  // The summarizer has a model of its own, so its call does not use up the turn scripted for the
  // agent.
  auto summarizer_model = std::make_shared<ScriptedModel>(std::vector<Turn>{text_turn("gist")});
  auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{text_turn("ok")});
  ConversationSnapshot snapshot;
  snapshot.push(user_text_message("old question"));
  snapshot.push(assistant_text_message("old answer"));
  AgentBuilder builder(model);
  builder.snapshot(snapshot)
      .summarizer(std::make_shared<ModelSummarizer>("Summarize.", summarizer_model, 1024))
      .context_window(1)
      .keep_recent(1);
  Agent agent = build_ok(builder);
  auto stream = agent.send(user_text_message("new"));
  ASSERT_TRUE(stream.ok());
  auto items = collect(*stream);
  auto compactions = chunks_of<chunk::HistoryCompacted>(items);
  ASSERT_EQ(compactions.size(), 1u);
  EXPECT_EQ(compactions[0]->strategy, "summarize");
  // Three messages with one kept: the cut falls on the user message "new", so it need not move
  // back. The two older messages become one user message holding the summary.
  EXPECT_EQ(agent.conversation().messages,
            (std::vector<AgentMessage>{user_text_message("[Summary of prior conversation]\ngist"),
                                       user_text_message("new")}));
}

}  // namespace
}  // namespace kestrun
