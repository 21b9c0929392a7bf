// Approvals of confirmed tools in whole turns; time runs on a fake clock.
#include "chat_kestrun/fakes.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <future>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;

// Each turn runs on a worker thread, since it blocks while an approval is pending, and the test
// thread plays the user. A test calls start(), waits in request() for the approval id, then
// answers, cancels or moves the clock, and collects the outcome with finish(). Leaving a request
// open would keep finish() waiting.
class Approvals : public ::testing::Test {
 protected:
  void SetUp() override {
    h.tools.add("shell_exec", "ran");
    h.tools.add("fs_edit_file", "edited");
  }

  // Starts a turn whose model calls `calls` one step each, then answers "fin".
  void start(std::vector<ScriptedCall> calls) {
    std::vector<ScriptedTurn> turns;
    // Each call gets a model turn of its own, so approvals are asked one after another and the
    // iteration number rises with each call.
    for (auto& c : calls) turns.push_back(tool_turn({c}));
    turns.push_back(text_turn({"fin"}));
    h.client = std::make_shared<ScriptedLlmClient>(std::move(turns));
    ChatConfig config = test_config();
    config.confirm_tools = {"shell_exec", "fs_edit_file"};
    config.approvals = registry;
    config.clock = &clock;
    config.cancel_token = token;
    // The config is copied into the task because the local one is gone once start() returns; the
    // harness and clock are used in place.
    turn = std::async(std::launch::async, [this, config] { return h.run(config, one_message("hazlo")); });
  }

  // The approval id of the n-th request (1-based) once it reached the window.
  std::string request(std::size_t n) {
    // The id stays empty if the request does not show up in time. The size is checked again
    // because a failed EXPECT does not stop the function, and indexing would then run past the
    // end.
    std::string id;
    EXPECT_TRUE(eventually([&] { return h.events.payloads("chat-tool-approval-request").size() >= n; }));
    const auto requests = h.events.payloads("chat-tool-approval-request");
    if (requests.size() >= n) id = requests[n - 1]["approvalId"];
    return id;
  }

  // get() empties the future, so call this once per start().
  ChatTurnOutcome finish() { return turn.get(); }

  // Reads through the response, so callers must first assert that it is ok.
  std::vector<std::string> results(const ChatTurnOutcome& out) {
    std::vector<std::string> r;
    for (const auto& t : out.response->tool_history) r.push_back(t.result);
    return r;
  }

  TurnHarness h;
  velmor::testing::FakeClock clock;
  std::shared_ptr<ApprovalRegistry> registry = std::make_shared<ApprovalRegistry>();
  core::CancellationToken token;
  // Declared last so that it is destroyed first: a future from std::async waits for its task in
  // the destructor, while the members the task uses still exist.
  std::future<ChatTurnOutcome> turn;
};

TEST_F(Approvals, DecisionsOfOneCall) {
  struct Case {
    ApprovalDecision decision;
    const char* text;
    std::size_t runs;
    std::string result;
  };
  const Case cases[] = {
      {ApprovalDecision::AllowOnce, "allow_once", 1, "ran"},
      {ApprovalDecision::Reject, "reject", 0, "Tool skipped: El usuario rechazó esta operación."},
  };
  for (const auto& c : cases) {
    // Both cases share one harness. Clearing the events makes request(1) mean this turn's request,
    // and the run count, which keeps growing, is compared as a difference.
    h.events.clear();
    const std::size_t before = h.tools.count("shell_exec");
    start({{"c1", "shell_exec", {{"command", "ls"}}}});
    const std::string id = request(1);
    const auto payload = h.events.payloads("chat-tool-approval-request")[0];
    EXPECT_EQ(payload["toolName"], "shell_exec");
    // The arguments reach the window as JSON text, not as an object.
    EXPECT_EQ(payload["arguments"], R"({"command":"ls"})");
    EXPECT_EQ(payload["iteration"], 0);
    EXPECT_EQ(payload["threadId"], 7);
    EXPECT_TRUE(registry->respond(id, c.decision, c.text));
    auto out = finish();
    ASSERT_TRUE(out.response.ok());
    EXPECT_EQ(h.tools.count("shell_exec") - before, c.runs) << c.text;
    EXPECT_EQ(results(out)[0], c.result) << c.text;
    EXPECT_EQ(registry->size(), 0u);
    // Answering again is only logged.
    EXPECT_FALSE(registry->respond(id, c.decision, c.text));
  }
}

TEST_F(Approvals, AllowForTheTurnCoversLaterCallsOfThatToolOnly) {
  start({{"c1", "shell_exec", {{"command", "ls"}}},
         {"c2", "shell_exec", {{"command", "pwd"}}},
         {"c3", "fs_edit_file", {{"path", "/nuevo.txt"}}}});
  // The permission is kept per tool name, so c2 runs unasked despite its different command. The
  // second request to appear is therefore the one for c3.
  registry->respond(request(1), ApprovalDecision::AllowTurn, "allow_turn");
  // The second shell call does not ask; the edit does.
  const std::string second = request(2);
  EXPECT_EQ(h.events.payloads("chat-tool-approval-request")[1]["toolName"], "fs_edit_file");
  registry->respond(second, ApprovalDecision::AllowOnce, "allow_once");
  auto out = finish();
  ASSERT_TRUE(out.response.ok());
  EXPECT_EQ(h.tools.count("shell_exec"), 2u);
  EXPECT_EQ(h.tools.count("fs_edit_file"), 1u);
  EXPECT_EQ(h.events.payloads("chat-tool-approval-request").size(), 2u);
}

TEST_F(Approvals, NoAnswerIsRefusedAfterThreeHundredSeconds) {
  start({{"c1", "shell_exec", {{"command", "ls"}}}});
  request(1);
  // The turn must already be waiting on the fake clock; if the time moved earlier, its 300 seconds
  // would start counting from the later moment and the advances below would not reach the end.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // One second short of the limit the request must still be pending; the next advance lands
  // exactly on 300.
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(registry->size(), 1u);
  clock.advance(std::chrono::seconds(1));
  auto out = finish();
  ASSERT_TRUE(out.response.ok());
  EXPECT_EQ(results(out)[0], "Tool skipped: Tiempo de espera agotado para la confirmación del usuario.");
  EXPECT_EQ(h.tools.count("shell_exec"), 0u);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(Approvals, CancellingTheTurnEndsThePendingRequest) {
  start({{"c1", "shell_exec", {{"command", "ls"}}}});
  request(1);
  token.cancel();
  auto out = finish();
  // Cancelling is a regular outcome: the response is ok and says so in its finish reason, the tool
  // has not run, and the pending entry is gone.
  ASSERT_TRUE(out.response.ok());
  EXPECT_EQ(out.response->finish_reason, "cancelled");
  EXPECT_EQ(h.tools.count("shell_exec"), 0u);
  EXPECT_EQ(registry->size(), 0u);
}

TEST(OutsideReads, AScheduledTurnRefusesReadsOutsideWhatTheUserShared) {
  TurnHarness h;
  h.tools.add("read_file", "contenido");
  h.client = std::make_shared<ScriptedLlmClient>(std::vector<ScriptedTurn>{
      tool_turn({{"c1", "read_file", {{"path", "/fuera/x.txt"}}}}),
      tool_turn({{"c2", "read_file", {{"path", "/dentro/a.md"}}}}),
      tool_turn({{"c3", "read_file", {{"path", "OneDrive:/Docs/Plan.docx"}}}}), text_turn({"fin"})});
  ChatConfig config = test_config();
  config.scheduled = true;
  // The OneDrive path does not match this prefix either, yet its read goes through: the check for
  // outside reads does not stop it. Of the three, just /fuera/x.txt is refused, and the turn
  // carries on after that.
  config.known_read_path = [](const std::string& p) { return p.starts_with("/dentro/"); };
  const ChatTurnOutcome out = h.run(config, one_message("lee"));
  ASSERT_TRUE(out.response);
  std::vector<std::string> results;
  for (const auto& t : out.response->tool_history) results.push_back(t.result);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].find(kApprovalUnavailable), std::string::npos) << results[0];
  EXPECT_EQ(results[1], "contenido");
  EXPECT_EQ(results[2], "contenido");
}

TEST(ApprovalWait, RefusalsWithoutAUser) {
  velmor::testing::FakeClock clock;
  auto registry = std::make_shared<ApprovalRegistry>();
  auto allow = std::make_shared<TurnAllowList>();
  // The window's forwarder is gone: refused at once, nothing left pending.
  {
    auto [tx, rx] = chat_stream_channel();
    // Assigning an empty receiver destroys the real one, which closes the channel before the
    // request is sent.
    rx = ChatStreamReceiver{};
    ApprovalContext ctx{tx, registry, allow, &clock};
    const auto out = request_tool_approval(ctx, "shell_exec", json::object(), 0, core::CancellationToken::none());
    EXPECT_FALSE(out.allowed);
    EXPECT_EQ(out.reason, kApprovalChannelClosed);
    EXPECT_EQ(registry->size(), 0u);
  }
  // The pending entry dropped without an answer.
  {
    auto [tx, rx] = chat_stream_channel();
    ApprovalContext ctx{tx, registry, allow, &clock};
    // The request blocks this thread, so another one has to drop the entry. It waits for the entry
    // to appear, and discarding what remove() returns destroys the reply without an answer.
    std::thread dropper([&] {
      if (eventually([&] { return registry->size() == 1; })) registry->remove(registry->ids().front());
    });
    const auto out = request_tool_approval(ctx, "shell_exec", json::object(), 0, core::CancellationToken::none());
    dropper.join();
    EXPECT_EQ(out.reason, kApprovalClosed);
  }
  // A tool allowed for the turn never asks.
  {
    auto [tx, rx] = chat_stream_channel();
    allow->insert("shell_exec");
    ApprovalContext ctx{tx, registry, allow, &clock};
    EXPECT_TRUE(request_tool_approval(ctx, "shell_exec", json::object(), 0, core::CancellationToken::none()).allowed);
    EXPECT_EQ(registry->size(), 0u);
  }
}

// The user's answer took the entry out of the registry just as the 300 s ran
// out: the answer, delivered a moment later, decides the call.
TEST(ApprovalWait, ADecisionTakenAsTheWaitEndsStillCounts) {
  velmor::testing::FakeClock clock;
  auto registry = std::make_shared<ApprovalRegistry>();
  auto [tx, rx] = chat_stream_channel();
  ApprovalContext ctx{tx, registry, std::make_shared<TurnAllowList>(), &clock};
  auto outcome = std::async(std::launch::async, [&] {
    return request_tool_approval(ctx, "shell_exec", json::object(), 0, core::CancellationToken::none());
  });
  ASSERT_TRUE(eventually([&] { return registry->size() == 1; }));
  // Holding the entry splits an answer in two: it has left the registry, but the reply is not yet
  // sent.
  auto taken = registry->remove(registry->ids().front());
  ASSERT_TRUE(taken);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(kApprovalTimeout);
  // The time is up, but the missing entry means an answer is on its way, so the call keeps waiting
  // for it instead of reporting a timeout. The 50 ms are real time, not fake.
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  taken->reply.send(true);
  EXPECT_TRUE(outcome.get().allowed);
}

TEST(ApprovalDecisionText, OnlyTheThreeExactWords) {
  EXPECT_EQ(*parse_approval_decision("allow_turn"), ApprovalDecision::AllowTurn);
  EXPECT_EQ(*parse_approval_decision("reject"), ApprovalDecision::Reject);
  // Matching is case-sensitive, and the error quotes the rejected word as it was given.
  const auto bad = parse_approval_decision("Allow_Once");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid decision value: Allow_Once");
}

}  // namespace
}  // namespace velmor::chat_kestrun
