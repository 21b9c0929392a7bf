// The page's messages as the shell hands them over: every message that names
// a failure id is answered on it, whatever else is wrong with it; only a
// message without a readable failure id goes unanswered.

#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ipc = velmor::ipc;
using nlohmann::ordered_json;

namespace {

// One reply as the callback received it. The tests compare the id with the message's own success
// and failure ids to tell which way it was answered.
struct Sent {
  std::uint32_t id;
  ordered_json value;
};

// The dispatcher is built from the registry, the states and the pool, so it is declared after
// them: members are built in declaration order and destroyed in reverse, which keeps all three
// alive for as long as the dispatcher exists.
class IpcMessageTest : public ::testing::Test {
 protected:
  IpcMessageTest() : pool_(velmor::core::TaskPoolOptions{.workers = 2}), dispatcher_(registry_, states_, pool_) {
    // Gives back its argument unchanged, so an answer shows exactly what was read from the
    // payload.
    registry_.add("echo", ipc::CommandMode::Inline, [](nlohmann::json v) -> ipc::CommandResult { return ordered_json(v); },
                  ipc::Arg<nlohmann::json>{"v"});
    // Bytes reach only commands without named arguments.
    registry_.add("raw", ipc::CommandMode::Inline, []() -> ipc::CommandResult { return ordered_json(true); });
  }

  // Inline commands and refusals answer before handle_message returns.
  std::vector<Sent> send(const std::string& text, ipc::MessageOutcome* outcome = nullptr) {
    std::vector<Sent> sent;
    // The callback holds a reference to the local vector, so this helper suits only calls that
    // answer before it returns. A command that answered later from the pool would write to a
    // vector that no longer exists.
    auto result = ipc::handle_message(dispatcher_, text, nullptr,
                                      [&](std::uint32_t id, ordered_json value) { sent.push_back({id, value}); });
    if (outcome != nullptr) *outcome = result;
    return sent;
  }

  ipc::CommandRegistry registry_;
  ipc::ManagedStates states_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
};

// Builds valid JSON arrays nested to the given depth: 2 gives "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(IpcMessageTest, MalformedMessagesAreAnsweredOnTheirFailureIdWhenOneCanBeRead) {
  struct Case {
    const char* what;
    std::string text;
    // Where set, this is the failure id, which differs from the success id 1, so an answer on the
    // wrong id cannot pass.
    std::optional<std::uint32_t> answered_on;  // none: nothing can be answered
  };
  // 4294967296 is 2^32, one more than a 32-bit id can hold. In the case with the failure id after
  // a deep payload, the string "s" holds a comma, a brace, an escaped quote and a bracket: a scan
  // that took them for structure would lose its depth before it reached the 9.
  const std::vector<Case> cases = {
      {"not JSON", "hello", std::nullopt},
      {"empty", "", std::nullopt},
      {"an array", R"([{"name":"echo","success":1,"failure":2}])", std::nullopt},
      {"a bare number", "2", std::nullopt},
      {"no failure id", R"({"name":"echo","success":1})", std::nullopt},
      {"a string failure id", R"({"name":"echo","success":1,"failure":"2"})", std::nullopt},
      {"a negative failure id", R"({"name":"echo","success":1,"failure":-2})", std::nullopt},
      {"a failure id past 32 bits", R"({"name":"echo","success":1,"failure":4294967296})", std::nullopt},
      {"a fractional failure id", R"({"name":"echo","success":1,"failure":2.5})", std::nullopt},
      {"no name", R"({"success":1,"failure":2})", 2},
      {"a number for the name", R"({"name":7,"success":1,"failure":2})", 2},
      {"no success id", R"({"name":"echo","failure":2})", 2},
      {"a string success id", R"({"name":"echo","success":"1","failure":2})", 2},
      {"nesting past the parser's limit", R"({"name":"echo","success":1,"failure":9,"payload":{"v":)" + nested(300) + "}}",
       9},
      {"the failure id after a deep payload",
       R"({"name":"echo","success":1,"payload":{"v":)" + nested(300) + R"(,"s":"a,}\"]"},"failure":9})", 9},
      {"truncated after the ids", R"({"name":"echo","success":1,"failure":3,"payload":{"v":[1,)", 3},
      {"trailing text", R"({"name":"echo","success":1,"failure":4} x)", 4},
      {"bytes that are not base64", R"({"name":"raw","success":1,"failure":2,"bytes":"***"})", 2},
      {"bytes that are not text", R"({"name":"raw","success":1,"failure":2,"bytes":5})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::MessageOutcome outcome;
    auto sent = send(c.text, &outcome);
    if (!c.answered_on) {
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(outcome.problem.empty());
      EXPECT_FALSE(outcome.answered);
      continue;
    }
    // The lines below index the first reply, so the test must stop here if there is none.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, *c.answered_on);
    ASSERT_TRUE(sent[0].value.is_string());
    // The two deep payloads hold 600 brackets each, so an error text that quoted the whole message
    // would fail here.
    EXPECT_LT(sent[0].value.get<std::string>().size(), 300u);
  }
}

TEST_F(IpcMessageTest, AMessageLargerThanTheLimitIsRefusedUnread) {
  // The ids stand ahead of the filler and the finished text is valid JSON, so size is the only
  // reason to refuse it.
  std::string text = R"({"name":"echo","success":1,"failure":2,"payload":{"v":")";
  text.append(ipc::kMaxMessageBytes, 'x');
  text += "\"}}";
  auto sent = send(text);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 2u);
  EXPECT_EQ(sent[0].value, "malformed IPC message: " + std::to_string(text.size()) + " bytes, more than the " +
                               std::to_string(ipc::kMaxMessageBytes) + " a message may have");
}

TEST_F(IpcMessageTest, ReadableCallsReachTheDispatcher) {
  struct Case {
    const char* what;
    std::string text;
    // 5 is the success id and 6 the failure id in every case.
    std::uint32_t answered_on;
    ordered_json value;
  };
  // The huge name is 10 << 20 = 10,485,760 bytes. That case needs a message limit above this size;
  // otherwise the message would be refused for its length and never reach the name lookup.
  const std::vector<Case> cases = {
      {"payload", R"({"name":"echo","success":5,"failure":6,"payload":{"v":[1,"a"]}})", 5, ordered_json::array({1, "a"})},
      {"bytes", R"({"name":"raw","success":5,"failure":6,"bytes":"AQID"})", 5, true},
      {"nesting within the limit", R"({"name":"echo","success":5,"failure":6,"payload":{"v":)" + nested(100) + "}}", 5,
       ordered_json::parse(nested(100))},
      {"unknown name", R"({"name":"nope","success":5,"failure":6})", 6, "Command nope not found"},
      {"a huge unknown name is echoed only in part",
       R"({"name":")" + std::string(10 << 20, 'n') + R"(","success":5,"failure":6})", 6,
       "Command " + std::string(ipc::kMaxEchoedNameBytes, 'n') + "… not found"},
      {"no payload: arguments are missing", R"({"name":"echo","success":5,"failure":6})", 6,
       "invalid args `v` for command `echo`: command echo missing required key v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::MessageOutcome outcome;
    auto sent = send(c.text, &outcome);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, c.answered_on);
    EXPECT_EQ(sent[0].value, c.value);
  }
}

TEST(FailureIdScan, FindsOnlyATopLevelFailureNumber) {
  struct Case {
    std::string text;
    // Optional because 0 is a valid id and must stay distinct from finding none.
    std::optional<std::uint32_t> id;
  };
  // Several texts stop before the object closes, so the scan has to work where a full parse would
  // fail. The key counts only at the top level: not inside a nested object, as an array element or
  // within a string. 4294967295 is the largest id that fits, and 012 is no JSON number because of
  // its leading zero.
  const std::vector<Case> cases = {
      {R"(  {"failure" : 12 ,"name":)", 12},
      {R"({"payload":{"failure":5},"failure":6)", 6},
      {R"({"payload":["failure",5],"failure":6)", 6},
      {R"({"a":"\"failure\":5","failure":6)", 6},
      {R"({"payload":{"failure":5}})", std::nullopt},
      {R"({"failure":0)", 0},
      {R"({"failure":4294967295})", 4294967295u},
      {R"({"failure":012})", std::nullopt},
      {R"({"failure":1e3})", std::nullopt},
      {R"({"failure":99999999999})", std::nullopt},
      {R"(["failure",5])", std::nullopt},
      {R"({"a":[1,2)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ipc::find_failure_id(c.text), c.id);
  }
}

TEST(CommandNameScan, FindsOnlyATopLevelCommandName) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // Unlike the failure id, a name is not taken from a text that is cut off: the last case holds a
  // whole name but lacks the closing brace, and gives none.
  const std::vector<Case> cases = {
      {R"({"name":"get_config","success":1,"failure":2,"payload":{}})", "get_config"},
      {R"({"payload":{"name":"inner"},"name":"outer"})", "outer"},
      {R"({"payload":{"name":"inner"}})", std::nullopt},
      {R"({"name":7})", std::nullopt},
      {R"(["name","get_config"])", std::nullopt},
      {R"({"name":"get_config")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ipc::find_command_name(c.text), c.name);
  }
}

}  // namespace
