/*
 * Checks how a conversation history is measured in tokens, where it may be cut, and how its old
 * part is dropped or replaced by a summary. Both compactors take the history, a parallel list of
 * pinned flags and the number of recent messages to keep, and give back a new history with its own
 * flags. The cut has to fall on a real user turn, so the kept tail can grow past the number asked
 * for. The summarizer turns the unpinned old messages into plain text, sends them to a scripted
 * model and puts the answer between the pinned messages and the tail.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "kestrun/compaction.h"
#include "kestrun/estimator.h"

namespace kestrun {
namespace {

using nlohmann::json;
using testing::error_item;
using testing::item;
using testing::ScriptedModel;
using testing::Turn;

AgentMessage user(std::string text) { return user_text_message(std::move(text)); }
AgentMessage assistant(std::string text) { return assistant_text_message(std::move(text)); }
AgentMessage tool_use(std::string id) {
  return AssistantMessage{{assistant::ToolUse{std::move(id), "read_file", json{{"path", "/a"}}}}};
}
// A tool result travels inside a user message, which is why the boundary search must tell it from
// a genuine user turn.
AgentMessage tool_result(std::string id, std::string text = "ok", bool error = false) {
  return UserMessage{{user::ToolResult{std::move(id), {part::Text{std::move(text)}}, error}}};
}

TEST(LengthEstimator, CountsBytesOverFourPerText) {
  LengthEstimator est;
  // Each text is divided by four and rounded down by itself before adding: three texts of 3 bytes
  // give 0 + 0 + 0, not 9/4 = 2. An image URL adds nothing, while a reasoning signature counts
  // like text, 8/4 + 8/4 = 4.
  const std::pair<AgentMessage, std::size_t> cases[] = {
      {user("0123456789"), 2},
      {UserMessage{{user::Text{"abc"}, user::Text{"def"}, user::Text{"ghi"}}}, 0},
      {UserMessage{{user::Image{source::Url{"https://example.invalid/very/long/url.png"}}}}, 0},
      // id (8/4) + the text part (8/4); the image part counts nothing
      {UserMessage{{user::ToolResult{"call_123", {part::Text{"12345678"}, part::Image{source::FileId{"f"}}}, false}}},
       4},
      // id 4/4 + name 9/4 + {"path":"/a"} 13/4
      {AssistantMessage{{assistant::ToolUse{"c__1", "read_file", json{{"path", "/a"}}}}}, 1 + 2 + 3},
      {AssistantMessage{{assistant::Reasoning{"12345678", std::string("sig_sig_")}}}, 4},
      {AssistantMessage{{assistant::Reasoning{"12345678", std::nullopt}}}, 2},
      {AssistantMessage{{assistant::RedactedReasoning{"opaque-data-1234"}}}, 4},
  };
  for (const auto& [message, tokens] : cases) EXPECT_EQ(est.estimate_message(message), tokens);
  // The estimates are summed per message: 10/4 + 8/4 = 2 + 2.
  EXPECT_EQ(est.estimate_messages({user("0123456789"), user("01234567")}), 4u);
  EXPECT_EQ(est.estimate_text("héllo"), 1u);  // 6 bytes
}

// The search starts at index n - keep and goes back to a user message that is not a tool result,
// so that a kept result is not parted from its call. With 8 messages and keep 4, index 4 holds the
// result of call 1, index 3 the call itself and index 2 the user turn q2, so the boundary is 2. If
// no such turn is found on the way back, the answer is 0.
TEST(CompactionBoundary, KeepsGenuineUserTurnsAtTheStartOfTheTail) {
  struct Case {
    std::string name;
    std::vector<AgentMessage> history;
    std::size_t keep;
    // No value means that the call must fail, because the history has no more than keep messages.
    std::optional<std::size_t> boundary;
  };
  const Case cases[] = {
      {"tail starts at a user turn",
       {user("q1"), tool_use("1"), tool_result("1"), assistant("a1"), user("q2"), tool_use("2"), tool_result("2"),
        assistant("a2")},
       4,
       4},
      {"tool result at n-k moves back",
       {user("q1"), assistant("a1"), user("q2"), tool_use("1"), tool_result("1"), tool_use("2"), tool_result("2"),
        assistant("a2")},
       4,
       2},
      {"an empty user message is genuine", {user("q"), assistant("a"), UserMessage{}, assistant("b")}, 2, 2},
      {"no user turn in the old part", {tool_use("1"), tool_result("1"), tool_use("2"), assistant("a")}, 1, 0},
      {"not more than keep", {user("q"), assistant("a"), user("q"), assistant("a")}, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = compaction_boundary(c.history, c.keep);
    if (c.boundary) {
      ASSERT_TRUE(b.ok()) << c.name;
      EXPECT_EQ(*b, *c.boundary) << c.name;
    } else {
      ASSERT_FALSE(b.ok()) << c.name;
      EXPECT_EQ(b.error().text(), "Not enough history to compact");
    }
  }
}

TEST(Truncate, KeepsPinnedOldMessagesAheadOfTheTail) {
  std::vector<AgentMessage> history = {user("pinned"), assistant("a0"), user("q1"), assistant("a1"),
                                       user("q2"),     assistant("a2"), user("q3")};
  // Runs parallel to history, one flag per message. The result needs a list of its own, because
  // dropping a0, q1 and a1 shifts the indexes.
  std::vector<bool> pinned = {true, false, false, false, false, false, false};
  TruncateSummarizer truncate;
  auto out = truncate.compact(history, pinned, 3, CancellationToken::none());
  ASSERT_TRUE(out.ok());
  // n-k = 4 is a genuine user turn.
  EXPECT_EQ(out->messages, (std::vector<AgentMessage>{user("pinned"), user("q2"), assistant("a2"), user("q3")}));
  EXPECT_EQ(out->pinned, (std::vector<bool>{true, false, false, false}));
}

TEST(RenderForSummary, EveryBlockBecomesText) {
  // Only the text parts of a tool result survive, joined by one space, so the image between a and
  // b leaves no trace. An image or document that stands directly in the message becomes a
  // placeholder. A failed result gets an [error] mark after its id.
  auto rendered = render_for_summary(UserMessage{{
      user::Text{"hi"},
      user::ToolResult{"c1", {part::Text{"a"}, part::Image{source::Url{"u"}}, part::Text{"b"}}, false},
      user::ToolResult{"c2", {part::Text{"bad"}}, true},
      user::Image{source::Url{"u"}},
      user::Document{source::FileId{"f"}},
  }});
  EXPECT_EQ(rendered, AgentMessage(UserMessage{{user::Text{"hi"}, user::Text{"[tool_result:c1] a b"},
                                                 user::Text{"[tool_result:c2] [error] bad"}, user::Text{"[image]"},
                                                 user::Text{"[document]"}}}));
  // The arguments are given as path then n but come out as n then path, since nlohmann::json keeps
  // object keys sorted. The reasoning signature and the redacted data are left out of the text.
  rendered = render_for_summary(AssistantMessage{{
      assistant::Text{"t"},
      assistant::ToolUse{"c1", "read_file", json{{"path", "/a"}, {"n", 1}}},
      assistant::Reasoning{"thinking", std::string("sig")},
      assistant::RedactedReasoning{"xx"},
  }});
  EXPECT_EQ(rendered, AgentMessage(AssistantMessage{{assistant::Text{"t"},
                                                     assistant::Text{R"([tool_call:c1 read_file] {"n":1,"path":"/a"})"},
                                                     assistant::Text{"thinking"},
                                                     assistant::Text{"[redacted reasoning]"}}}));
}

class SummarizeTest : public ::testing::Test {
 protected:
  // With keep 2 the cut is at index 7 - 2 = 5, the user turn q2. Index 0 is pinned, which leaves
  // indexes 1 to 4 for the model.
  std::vector<AgentMessage> history = {user("pinned"), assistant("a0"), user("q1"), tool_use("1"),
                                       tool_result("1"), user("q2"),    assistant("a2")};
  std::vector<bool> pinned = {true, false, false, false, false, false, false};
};

TEST_F(SummarizeTest, ReplacesTheUnpinnedOldPartWithTheModelsSummary) {
  // The two text deltas are joined into one summary; the reasoning delta between them must not
  // show up in it.
  auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{
      {std::nullopt, {item(chunk::TextDelta{"user wants "}), item(chunk::ReasoningDelta{"x"}),
                      item(chunk::TextDelta{"a report"}), item(testing::turn_end())}}});
  ModelSummarizer summarize("Summarize.", model, 1024);
  auto out = summarize.compact(history, pinned, 2, CancellationToken::none());
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->messages,
            (std::vector<AgentMessage>{user("pinned"), user("[Summary of prior conversation]\nuser wants a report"),
                                       user("q2"), assistant("a2")}));
  // The summary itself comes back unpinned, so a later compaction may fold it into a new one.
  EXPECT_EQ(out->pinned, (std::vector<bool>{true, false, false, false}));

  ASSERT_EQ(model->calls(), 1u);
  const ModelRequest req = model->requests()[0];
  EXPECT_EQ(req.system, SystemValue(std::string("Summarize.")));
  EXPECT_EQ(req.max_tokens, 1024u);
  EXPECT_TRUE(req.tools.empty());
  // The request holds neither the pinned message nor the tail. The tool call and its result arrive
  // as plain text blocks, which fits a request that offers no tools.
  EXPECT_EQ(req.messages, (std::vector<AgentMessage>{assistant("a0"), user("q1"),
                                                     AssistantMessage{{assistant::Text{
                                                         R"([tool_call:1 read_file] {"path":"/a"})"}}},
                                                     user("[tool_result:1] ok")}));
}

TEST_F(SummarizeTest, Failures) {
  struct Case {
    std::string name;
    Turn turn;
    std::string text;
  };
  // A failure at each of these stages gives an error with the same prefix, not a shortened
  // history. In the last case the stream breaks after the text "part", and that fragment is not
  // accepted as a summary.
  const Case cases[] = {
      {"no text", {std::nullopt, {item(chunk::ReasoningDelta{"hmm"}), item(testing::turn_end())}},
       "Summarization failed: summarizer model returned no text"},
      {"call fails", {ModelError::permanent("HTTP 500"), {}}, "Summarization failed: HTTP 500"},
      {"stream error", {std::nullopt, {item(chunk::TextDelta{"part"}), error_item("connection reset")}},
       "Summarization failed: connection reset"},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>(std::vector<Turn>{c.turn});
    ModelSummarizer summarize("p", model, 10);
    auto out = summarize.compact(history, pinned, 2, CancellationToken::none());
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().text(), c.text) << c.name;
  }
}

TEST_F(SummarizeTest, NothingToSummarizeAsksNoModel) {
  auto model = std::make_shared<ScriptedModel>();
  ModelSummarizer summarize("p", model, 10);
  std::vector<bool> all_pinned(history.size(), true);
  // The last message lies in the tail, where its flag makes no difference. The whole old part is
  // pinned, so there is nothing to send and the history comes back as it was.
  all_pinned.back() = false;
  auto out = summarize.compact(history, all_pinned, 2, CancellationToken::none());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(model->calls(), 0u);
  EXPECT_EQ(out->messages, history);
}

}  // namespace
}  // namespace kestrun
