// The dispatcher's matching, argument reading and answers, against the real
// dispatcher with the real commands and a few commands declared exactly as
// their table rows (their bodies only echo what they received).

#include "commands/commands.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ipc = velmor::ipc;
using nlohmann::json;
using nlohmann::ordered_json;
using velmor::testing::call_command_unchecked;
using velmor::testing::IpcAnswer;

namespace {

struct FakeAppState {
  static constexpr std::string_view kStateName = "AppState";
};
struct FakeTokenManager {
  static constexpr std::string_view kStateName = "TokenManager";
};

// The registry and the pool are shared by the cases of a test, while states_ stays empty for the
// whole test. A case that needs a managed state therefore builds its own ManagedStates and a
// dispatcher over it.
class DispatcherTest : public ::testing::Test {
 protected:
  // The dispatcher is built before the constructor body runs, so it is handed a registry that is
  // still empty and sees the commands added afterwards.
  DispatcherTest() : pool_(velmor::core::TaskPoolOptions{.workers = 2}), dispatcher_(registry_, states_, pool_) {
    using ipc::Arg;
    using ipc::State;
    using Mode = ipc::CommandMode;
    // The descriptors after the body match its parameters one by one and in the same order. That
    // order is also the order of reading, so it decides which failure is reported when several
    // apply.
    registry_.add("cancel_chat", Mode::Task,
                  [](std::shared_ptr<FakeAppState>, std::int64_t id) -> ipc::CommandResult {
                    return ordered_json{{"threadId", id}};
                  },
                  State<FakeAppState>{"state"}, Arg<std::int64_t>{"threadId"});
    // Here the argument comes before the state, the reverse of cancel_chat. With both missing, the
    // answer has to be about taskId and not about the state.
    registry_.add("cancel_task", Mode::Task,
                  [](std::string id, std::shared_ptr<FakeAppState>) -> ipc::CommandResult { return ordered_json(id); },
                  Arg<std::string>{"taskId"}, State<FakeAppState>{"state"});
    registry_.add("get_recent_files", Mode::Task,
                  [](std::shared_ptr<FakeAppState>, std::int32_t limit) -> ipc::CommandResult {
                    return ordered_json(limit);
                  },
                  State<FakeAppState>{"state"}, Arg<std::int32_t>{"limit"});
    // An absent size is echoed as 0, which lets a case tell a null optional from a refused one.
    registry_.add("generate_preview_thumbnail", Mode::Task,
                  [](std::shared_ptr<FakeAppState>, std::string path, std::optional<std::uint32_t> size)
                      -> ipc::CommandResult { return ordered_json{{"path", path}, {"size", size.value_or(0)}}; },
                  State<FakeAppState>{"state"}, Arg<std::string>{"filePath"}, Arg<std::optional<std::uint32_t>>{"maxSize"});
    registry_.add("save_pasted_image", Mode::Task,
                  [](ipc::Bytes bytes, std::string mime) -> ipc::CommandResult {
                    // Echoes only the count, which is enough to show that a JSON array of numbers
                    // arrived as that many bytes.
                    return ordered_json{{"n", bytes.size()}, {"mime", mime}};
                  },
                  Arg<ipc::Bytes>{"bytes"}, Arg<std::string>{"mime"});
    // Three optional lists come before two required numbers. An empty array payload therefore has
    // to get past all three lists without an error and fail at page, the first required key.
    registry_.add("teams_get_messages", Mode::Task,
                  [](std::shared_ptr<FakeAppState>, std::optional<std::vector<std::string>> teams,
                     std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>,
                     std::int64_t page, std::int64_t size) -> ipc::CommandResult {
                    return ordered_json{{"teams", teams.value_or(std::vector<std::string>{"none"})},
                                        {"page", page}, {"size", size}};
                  },
                  State<FakeAppState>{"state"}, Arg<std::optional<std::vector<std::string>>>{"teamIds"},
                  Arg<std::optional<std::vector<std::string>>>{"channelIds"},
                  Arg<std::optional<std::vector<std::string>>>{"chatIds"}, Arg<std::int64_t>{"page"},
                  Arg<std::int64_t>{"pageSize"});
    // Two states and no arguments. With neither state managed, the call has to end in the error
    // for missing state, whatever the payload holds.
    registry_.add("logout_microsoft", Mode::Task,
                  [](std::shared_ptr<FakeAppState>, std::shared_ptr<FakeTokenManager>) -> ipc::CommandResult {
                    return ordered_json(nullptr);
                  },
                  State<FakeAppState>{"authState"}, State<FakeTokenManager>{"tokenManager"});
    registry_.add("unnamed", Mode::Inline, [](std::string) -> ipc::CommandResult { return ordered_json(1); },
                  Arg<std::string>{""});
    // The next three bodies cover the ways a command can fail: an error it returns, a standard
    // exception whose what() text joins the answer, and a thrown int, which has no text to pass
    // on.
    registry_.add("fails", Mode::Task, []() -> ipc::CommandResult { return velmor::core::Error("Modelo no encontrado"); });
    registry_.add("throws", Mode::Task, []() -> ipc::CommandResult { throw std::runtime_error("bad state"); });
    registry_.add("throws_inline", Mode::Inline, []() -> ipc::CommandResult { throw 42; });
    // This body takes the application itself. The cases call it through the helper that passes
    // none, so the dispatcher has to refuse it instead of running the body.
    registry_.add("needs_app", Mode::Task, [](ipc::AppHandle&) -> ipc::CommandResult { return ordered_json(1); },
                  ipc::AppParam{});
    // After the stand-ins: the first command of a name wins, so a real body
    // registered later under one of their names does not replace them.
    velmor::commands::register_all_commands(registry_);
  }

  IpcAnswer call(std::string name, ipc::Payload payload) {
    return call_command_unchecked(dispatcher_, std::move(name), std::move(payload));
  }

  velmor::testing::TempHome home_;
  ipc::CommandRegistry registry_;
  ipc::ManagedStates states_;
  velmor::core::TaskPool pool_;
  // Declared last because it is built from the registry, states and pool above it, and so it is
  // destroyed before them.
  ipc::Dispatcher dispatcher_;
};

// Each case is one call with its expected outcome. The texts are compared whole, so changing any
// wording in the dispatcher means changing it here too.
TEST_F(DispatcherTest, AnswersAndFailureTexts) {
  struct Case {
    const char* what;
    std::string name;
    ipc::Payload payload;
    bool manage_states;
    bool ok;
    // The answered value when ok is true, otherwise the error text as a JSON string.
    ordered_json value;
  };
  // The other form a payload can take. A command without JSON arguments ignores it, while one that
  // looks for a key has to refuse it, even when that argument is optional.
  const ipc::Payload bytes = ipc::Bytes{1, 2, 3};
  // Number cases sit just outside what the declared type can hold: 3000000000 is above the i32
  // maximum of 2147483647, 256 is one past the largest u8, and -1 and -5 have no unsigned form.
  // Such values must be refused, not wrapped or cut. A fraction is reported as a wrong type
  // instead of a wrong value.
  const std::vector<Case> cases = {
      {"unknown name", "no_such_command", json::object(), true, false, "Command no_such_command not found"},
      {"names are case-sensitive", "Check_Setup_Complete", json::object(), true, false,
       "Command Check_Setup_Complete not found"},
      {"no JSON argument accepts any payload", "check_setup_complete", bytes, true, true, false},
      {"missing required key", "cancel_chat", json::object(), true, false,
       "invalid args `threadId` for command `cancel_chat`: command cancel_chat missing required key threadId"},
      // A user reads this: a reason in Spanish, the developer's text only in the log.
      {"state not managed", "cancel_chat", json{{"threadId", 3}}, false, false,
       "Velmor no terminó de iniciarse y no puede atender esta petición (cancel_chat). Cierra y vuelve a abrir la "
       "aplicación; si se repite, revisa el registro."},
      {"the first declared failure is reported", "cancel_task", json::object(), false, false,
       "invalid args `taskId` for command `cancel_task`: command cancel_task missing required key taskId"},
      {"the second state is looked up by its own key", "logout_microsoft", json::object(), false, false,
       "Velmor no terminó de iniciarse y no puede atender esta petición (logout_microsoft). Cierra y vuelve a abrir "
       "la aplicación; si se repite, revisa el registro."},
      {"bytes payload for an optional argument", "read_recent_logs", bytes, true, false,
       "invalid args `lines` for command `read_recent_logs`: command read_recent_logs expected a value for key lines "
       "but the IPC call used a bytes payload"},
      {"negative uint", "read_recent_logs", json{{"lines", -1}}, true, false,
       "invalid args `lines` for command `read_recent_logs`: invalid value: integer `-1`, expected u64"},
      {"float for an integer", "cancel_chat", json{{"threadId", 1.5}}, true, false,
       "invalid args `threadId` for command `cancel_chat`: invalid type: floating point `1.5`, expected i64"},
      {"beyond i32", "get_recent_files", json{{"limit", 3000000000LL}}, true, false,
       "invalid args `limit` for command `get_recent_files`: invalid value: integer `3000000000`, expected i32"},
      {"negative u32", "generate_preview_thumbnail", json{{"filePath", "a"}, {"maxSize", -5}}, true, false,
       "invalid args `maxSize` for command `generate_preview_thumbnail`: invalid value: integer `-5`, expected u32"},
      {"wrong type", "log_from_frontend", json{{"level", 1}}, true, false,
       "invalid args `level` for command `log_from_frontend`: invalid type: integer `1`, expected a string"},
      {"an array payload has no members", "log_from_frontend", json::array({"INFO", "m", "x"}), true, false,
       "invalid args `level` for command `log_from_frontend`: command log_from_frontend missing required key level"},
      {"null optional is absent", "generate_preview_thumbnail", json{{"filePath", "a"}, {"maxSize", nullptr}}, true,
       true, ordered_json{{"path", "a"}, {"size", 0}}},
      {"array payload: optionals are none", "teams_get_messages", json::array(), true, false,
       "invalid args `page` for command `teams_get_messages`: command teams_get_messages missing required key page"},
      {"key order and extra members do not matter", "teams_get_messages",
       json{{"pageSize", 5}, {"page", 2}, {"teamIds", {"t1"}}, {"extra", true}}, true, true,
       ordered_json{{"teams", {"t1"}}, {"page", 2}, {"size", 5}}},
      {"byte array", "save_pasted_image", json{{"bytes", {0, 255, 7}}, {"mime", "image/png"}}, true, true,
       ordered_json{{"n", 3}, {"mime", "image/png"}}},
      {"byte out of range", "save_pasted_image", json{{"bytes", {256}}, {"mime", "image/png"}}, true, false,
       "invalid args `bytes` for command `save_pasted_image`: invalid value: integer `256`, expected u8"},
      {"argument without a name", "unnamed", json{{"", "x"}}, true, false,
       "invalid args `` for command `unnamed`: command unnamed has an argument with no name with a non-optional "
       "value"},
      {"a failing body answers its own text", "fails", json::object(), true, false, "Modelo no encontrado"},
      {"an exception becomes the answer", "throws", json::object(), true, false,
       "command throws failed unexpectedly: bad state"},
      {"also inline", "throws_inline", json::object(), true, false, "command throws_inline failed unexpectedly"},
      {"a call without an application behind it", "needs_app", json::object(), true, false,
       "command needs_app needs the application"},
  };
  for (const Case& c : cases) {
    // New for each case, because a managed state stays in its container and would otherwise carry
    // over into the cases that need it missing.
    ipc::ManagedStates states;
    if (c.manage_states) {
      states.manage(std::make_shared<FakeAppState>());
      states.manage(std::make_shared<FakeTokenManager>());
    }
    ipc::Dispatcher dispatcher(registry_, states, pool_);
    const IpcAnswer a = call_command_unchecked(dispatcher, c.name, c.payload);
    EXPECT_EQ(a.ok, c.ok) << c.what;
    // Ordered objects compare their keys in sequence, so an answer with the right members in
    // another order fails.
    EXPECT_EQ(a.value, c.value) << c.what;
    // Exactly one answer, also for the failing cases: none would leave the page waiting, and a
    // second would mean that a settled call was settled again.
    EXPECT_EQ(a.answers, 1) << c.what;
  }
}

// There is no waiting between the call and the check, so this passes reliably only if the body
// runs and replies on the calling thread.
TEST_F(DispatcherTest, InlineCommandsAnswerBeforeTheDispatcherReturns) {
  bool answered = false;
  ipc::CommandCall call;
  call.name = "check_setup_complete";
  // The numbers are the callback ids: the first is used for success, the second for failure. The
  // callback ignores them, as only the moment of the answer matters here.
  call.reply = ipc::Reply(call.name, 1, 2, [&](std::uint32_t, ordered_json) { answered = true; });
  EXPECT_TRUE(dispatcher_.invoke_handler(std::move(call)));
  EXPECT_TRUE(answered);
}

TEST_F(DispatcherTest, UnknownNameLeavesTheCallToTheShell) {
  // Declared before the call on purpose. The reply left in it is still unsettled and answers when
  // it is destroyed at the end of the test, so the counter it writes to has to be alive then.
  int answers = 0;
  ipc::CommandCall call;
  call.name = "nope";
  call.reply = ipc::Reply(call.name, 1, 2, [&](std::uint32_t, ordered_json) { ++answers; });
  // False means the name was not taken. The handler must neither answer nor move the call away, so
  // that whoever called it can still settle the reply.
  EXPECT_FALSE(dispatcher_.invoke_handler(std::move(call)));
  EXPECT_EQ(answers, 0);
  EXPECT_FALSE(call.reply.answered());  // NOLINT(bugprone-use-after-move): left untouched on purpose
}

// One blocking thread in all: a command that is held keeps it. A turn run on
// its own thread still answers, and turns held open leave the blocking
// thread to the others.
TEST(DispatcherThreads, TurnsAndOtherCommandsNeverWaitForEachOther) {
  velmor::core::TaskPool pool(velmor::core::TaskPoolOptions{.workers = 1, .max_blocking = 1});
  ipc::CommandRegistry registry;
  ipc::ManagedStates states;
  // These are declared after the pool and so are destroyed before it. If an assertion ends the
  // test early, the abandoned promises make the waiting futures ready, and bodies still held at a
  // gate can finish.
  std::promise<void> release_hold, release_turns;
  // Shared futures, because the bodies capture them by copy and several long turns wait on the
  // same gate.
  auto hold = release_hold.get_future().share();
  auto turns_gate = release_turns.get_future().share();
  registry.add("hold", ipc::CommandMode::Task, [hold]() -> ipc::CommandResult {
    hold.wait();
    return ordered_json(1);
  });
  registry.add("quick", ipc::CommandMode::Task, []() -> ipc::CommandResult { return ordered_json(2); });
  registry.add("turn", ipc::CommandMode::Task, []() -> ipc::CommandResult { return ordered_json(3); });
  registry.add("long_turn", ipc::CommandMode::Task, [turns_gate]() -> ipc::CommandResult {
    turns_gate.wait();
    return ordered_json(4);
  });
  // Only these two names are marked. "hold" and "quick" stay on the pool, where they compete for
  // its single blocking thread.
  registry.run_on_own_thread("turn");
  registry.run_on_own_thread("long_turn");
  ipc::Dispatcher dispatcher(registry, states, pool);

  std::vector<std::shared_ptr<std::promise<ordered_json>>> answers;
  // Sends a command and gives back a future for its answer. The callback drops the id, so success
  // and failure look alike here and are told apart by the value.
  const auto send = [&](std::string name) {
    auto answer = std::make_shared<std::promise<ordered_json>>();
    // Kept here as well as in the callback, so each promise lives until the test ends even if its
    // reply is destroyed sooner.
    answers.push_back(answer);
    ipc::CommandCall call;
    call.name = name;
    call.reply = ipc::Reply(name, 1, 2, [answer](std::uint32_t, ordered_json v) { answer->set_value(std::move(v)); });
    dispatcher.deliver(std::move(call));
    return answer->get_future();
  };
  // The limits only keep a broken dispatcher from hanging the run.
  constexpr auto kSafety = std::chrono::seconds(20);

  auto held = send("hold");
  auto turn = send("turn");
  // "hold" is still waiting at its gate at this point, so an answer here shows that the turn did
  // not need the blocking thread.
  ASSERT_EQ(turn.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(turn.get(), ordered_json(3));
  // The gate has to open before the wait below, since "hold" cannot answer until then. It also
  // frees the blocking thread for the second half.
  release_hold.set_value();
  ASSERT_EQ(held.wait_for(kSafety), std::future_status::ready);

  std::vector<std::future<ordered_json>> open_turns;
  // Three turns held open against one blocking thread. If even one of them took that thread,
  // "quick" could not run before the gate opens and the wait below would time out.
  for (int i = 0; i < 3; ++i) open_turns.push_back(send("long_turn"));
  auto quick = send("quick");
  ASSERT_EQ(quick.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(quick.get(), ordered_json(2));
  // Opened only after "quick" has answered. Opening it earlier would let the test pass even with
  // turns that block other commands.
  release_turns.set_value();
  for (auto& t : open_turns) {
    ASSERT_EQ(t.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(t.get(), ordered_json(4));
  }
}

// Covers the three ways a reply can end: settled by hand, destroyed unsettled, and moved to
// another owner. Every callback lands in one list, so a missing or surplus answer shifts the count
// as well as the order.
TEST(Reply, SettlesOnceAndNeverLeavesACallerWaiting) {
  std::vector<std::pair<std::uint32_t, ordered_json>> seen;
  auto record = [&](std::uint32_t id, ordered_json v) { seen.emplace_back(id, std::move(v)); };
  {
    ipc::Reply r("cmd", 5, 6, record);
    r.succeed(true);
    // Comes after the reply is settled, so it must be ignored: id 6 does not appear in the list.
    r.fail("late");
  }
  { ipc::Reply dropped("dropped_cmd", 7, 8, record); }
  {
    ipc::Reply a("a", 9, 10, record);
    // After the move only b owes an answer. If a still did, its destruction would add a fourth
    // entry with the failure id 10.
    ipc::Reply b = std::move(a);
    b.succeed(1);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(5u, ordered_json(true)));
  // Destroying an unsettled reply uses the failure id, 8 and not 7, and names the command, so the
  // caller learns that no result will come.
  EXPECT_EQ(seen[1], std::make_pair(8u, ordered_json("command dropped_cmd ended without an answer")));
  EXPECT_EQ(seen[2], std::make_pair(9u, ordered_json(1)));
}

// Lookup is by type and gives null when nothing of that type is managed.
TEST(ManagedStates, OneStatePerTypeNeverReplaced) {
  ipc::ManagedStates states;
  EXPECT_EQ(states.get<FakeAppState>(), nullptr);
  auto first = std::make_shared<FakeAppState>();
  EXPECT_TRUE(states.manage(first));
  // A second object of the same type is refused and the result says so. The check below confirms
  // that the first stays in place, so pointers handed out earlier still refer to the managed
  // state.
  EXPECT_FALSE(states.manage(std::make_shared<FakeAppState>()));
  EXPECT_EQ(states.get<FakeAppState>(), first);
  EXPECT_EQ(states.get<FakeTokenManager>(), nullptr);
}

}  // namespace
