// Scheduled prompts run by the background runner on a fake clock, each a
// real chat turn against the fake model server: the stored conversation, the
// events, skips without a ready model, failures counted up to disabling, and
// cancellation between tasks.

#include "config/app_config.h"
#include "config/config_access.h"
#include "core/time.h"
#include "cron_runner/cron_runner.h"
#include "cron_scheduler/task_store.h"
#include "llm_client/azure_client.h"
#include "llm_client/model_service.h"
#include "mcp/mcp_manager.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/fake_llm_servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace core = velmor::core;
namespace cron = velmor::cron_scheduler;
namespace runner = velmor::cron_runner;
using nlohmann::json;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

// The fixture's clock starts here, and due times, message stamps and next runs in these tests are
// worked out from it.
constexpr std::int64_t kWallStart = 1749384000;  // 2025-06-08T12:00:00Z, a Sunday

FakeHttpResponse text_reply(const std::string& text) { return FakeOpenAiServer::text_stream(text); }

// Makes the model ask for one tool call instead of answering, which forces the turn to send at
// least one more request.
FakeHttpResponse tool_reply(const std::string& tool, const json& arguments) {
  return FakeOpenAiServer::tool_call_stream(tool, arguments);
}

// Polls (real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // Uses the steady clock, not the fake one, so a stuck runner fails the test after 20 seconds
  // instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Wires a real store, client and app state to a fake server and a fake clock. The client is built
// but not installed, so a test without install_client() starts with no model ready. The runner
// finds the state through app_, which is why SetUp registers it there.
class CronRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);

    velmor::llm_client::ApiClientSettings settings;
    settings.base_url = server_.base_url();
    settings.timeouts.request = std::chrono::seconds(20);
    client_ = std::make_shared<velmor::llm_client::AzureLlmClient>(
        "modelo-prueba-1", std::make_shared<velmor::llm_client::ApiClient>(settings));

    state_ = std::make_shared<velmor::state::AppState>();
    state_->store = store_;
    // The callback accepts any config and does nothing with it, so the tests run on the defaults
    // alone.
    state_->config = std::make_shared<velmor::config::LockedConfig>(
        velmor::config::AppConfig::default_config(), [](const velmor::config::AppConfig&) { return core::ok(); });
    state_->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
    // Shares the fake clock, so a wait for a model ends only when a test advances the time or
    // signals readiness.
    state_->model_ready = std::make_shared<velmor::state::ModelReadySignal>(clock_);
    state_->tools = tools_;
    app_.managed.manage(state_);
    // The runner must read the same clock as the state; otherwise due times and waits would follow
    // different times.
    options_.clock = &clock_;
  }

  void install_client() { state_->client_slot->install(client_); }

  // Stores a task and then overwrites its next_run and error count. Creation works out a future
  // run from the cron expression, so without the UPDATE nothing would be due at the clock's start.
  // The default of 11:00 is one hour overdue. The returned copy gets the same two values, so it
  // matches the row when a test passes it straight to the runner.
  cron::ScheduledTask add_task(std::optional<std::string> name, const std::string& next_run = "2025-06-08T11:00:00+00:00",
                               int errors = 0) {
    cron::NewScheduledTask n;
    n.name = std::move(name);
    n.cron_expr = "0 9 * * 1";
    n.prompt = "Resume mis correos";
    auto made = cron::create_scheduled_task(*store_, n, clock_);
    EXPECT_TRUE(made.ok());
    EXPECT_TRUE(store_->execute("UPDATE scheduled_tasks SET next_run = ?, consecutive_errors = ? WHERE id = ?",
                                {next_run, errors, made->id})
                    .ok());
    made->next_run = next_run;
    made->consecutive_errors = errors;
    return *made;
  }

  // Reads the task back from the store, so checks see what the runner saved and not a test's older
  // copy. An unknown id gives JSON null.
  json task_row(const std::string& id) {
    auto rows = cron::list_scheduled_tasks(*store_);
    for (const auto& t : *rows)
      if (t.id == id) return json::parse(cron::to_json(t).dump());
    return nullptr;
  }

  // Gives the task as stored now. A repeated run has to start from this, because the thread and
  // error count saved by the previous run are missing from the copy add_task returned.
  cron::ScheduledTask load(const std::string& id) {
    auto tasks = cron::list_scheduled_tasks(*store_);
    for (auto& t : *tasks)
      if (t.id == id) return t;
    // ADD_FAILURE marks the test failed but does not return, which is why an empty task follows.
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app_.recorder.events()) out.push_back(e.name);
    return out;
  }

  std::int64_t count(const std::string& sql) { return *store_->fetch_scalar<std::int64_t>(sql, {}); }

  // Members are destroyed in reverse order. The directory comes first so that it outlives the
  // store whose file lies in it, and the clock comes before the state and options that refer to
  // it.
  velmor::testing::TempDir dir_;
  velmor::testing::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kWallStart))};
  FakeOpenAiServer server_;
  std::shared_ptr<velmor::store::Store> store_;
  std::shared_ptr<velmor::llm_client::AzureLlmClient> client_;
  std::shared_ptr<velmor::state::AppState> state_;
  velmor::testing::FakeApp app_;
  runner::CronRunnerOptions options_;
  // The state holds the same table, so a tool added by a test after SetUp is visible to the runs.
  std::shared_ptr<velmor::mcp::ToolTable> tools_ = std::make_shared<velmor::mcp::ToolTable>();
};

TEST_F(CronRunnerTest, ADueTaskRunsAtStartAsAChatTurnInItsOwnThread) {
  install_client();
  server_.respond(text_reply("Tienes 3 correos urgentes."));
  const auto task = add_task(std::string("Resumen diario"));
  const auto later = add_task(std::nullopt, "2025-06-09T15:00:00+00:00");  // not due yet

  // Capturing starts before the loop thread does, so its first lines are counted too.
  velmor::testing::LogCapture log;
  core::CancellationToken token;
  std::thread loop([&] { runner::run_cron_runner(app_, token, options_); });
  ASSERT_TRUE(eventually([&] { return app_.recorder.payloads("cron://task-completed").size() == 1; }));
  // The loop does not end by itself after a task. Cancelling stops it, and joining before the
  // checks means nothing is still writing to the store or the recorder while they read.
  token.cancel();
  loop.join();

  EXPECT_EQ(event_names(), (std::vector<std::string>{"cron://task-started", "cron://task-completed"}));
  const json done = app_.recorder.payloads("cron://task-completed").front();
  EXPECT_EQ(done["task_id"], task.id);
  EXPECT_EQ(done["name"], "Resumen diario");
  EXPECT_EQ(done["response_preview"], "Tienes 3 correos urgentes.");
  const std::int64_t thread = done["thread_id"];

  auto threads = store_->fetch_rows("SELECT title, source, scheduled_task_id FROM chat_threads WHERE id = ?", {thread});
  ASSERT_TRUE(threads.ok() && threads->size() == 1);
  EXPECT_EQ(threads->front().value(0).text(), "Resumen diario");
  EXPECT_EQ(threads->front().value(1).text(), "scheduler");
  EXPECT_EQ(threads->front().value(2).text(), task.id);

  auto messages = store_->fetch_rows(
      "SELECT role, content, created_at, metadata FROM chat_messages WHERE thread_id = ? ORDER BY id", {thread});
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].value(0).text(), "user");
  EXPECT_EQ((*messages)[0].value(1).text(), "Resume mis correos");
  EXPECT_EQ((*messages)[0].value(2).integer(), kWallStart);
  EXPECT_EQ(json::parse((*messages)[0].value(3).text()), (json{{"source", "cron_scheduler"}, {"task_id", task.id}}));
  EXPECT_EQ((*messages)[1].value(0).text(), "assistant");
  EXPECT_EQ((*messages)[1].value(1).text(), "Tienes 3 correos urgentes.");
  // Nothing in this test advances the clock, yet the answer is stamped one second after the
  // question. The two therefore sort in conversation order by time as well as by id.
  EXPECT_EQ((*messages)[1].value(2).integer(), kWallStart + 1);
  const json meta = json::parse((*messages)[1].value(3).text());
  EXPECT_EQ(meta["source"], "cron_scheduler");
  EXPECT_TRUE(meta["parts"].is_array());

  const json row = task_row(task.id);
  EXPECT_EQ(row["thread_id"], thread);
  EXPECT_EQ(row["last_status"], "success");
  // Monday 09:00 in a UTC-6 zone is 15:00 UTC, and the clock stands at Sunday 12:00 UTC, so the
  // next run is the following day.
  EXPECT_EQ(row["next_run"], "2025-06-09T15:00:00+00:00");
  EXPECT_TRUE(task_row(later.id)["last_run"].is_null());
  // A count of one shows two things: the later task was not taken as due, and the finished task
  // was not picked up again.
  EXPECT_EQ(log.count("Found 1 due task(s)"), 1u);
  EXPECT_EQ(log.count("Cron runner shutting down"), 1u);

  // The next run reuses the thread and sends the earlier exchange as history.
  server_.respond(text_reply("Otra vez."));
  // Calls the run directly, without the loop, so the new next_run does not matter. The fresh load
  // carries the thread id that the first run saved.
  runner::execute_scheduled_task(app_, *state_, load(task.id), core::CancellationToken(), options_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE thread_id = " + std::to_string(thread)), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_threads"), 1);
  std::vector<std::string> sent;
  const json body = server_.last_body();
  // System messages are left out of the comparison. What remains is the first run's question and
  // answer, followed by the new prompt.
  for (const json& m : body["messages"])
    if (m["role"] != "system") sent.push_back(m["role"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"user", "assistant", "user"}));
}

// The task starts with two errors so that the test can tell a skip from both a failure, which
// would give 3, and a success, which would clear the count.
TEST_F(CronRunnerTest, NoReadyModelWithinTheWaitSkipsWithNothingStored) {
  const auto task = add_task(std::nullopt, "2025-06-08T11:00:00+00:00", 2);
  // With no client installed the call blocks on the fake clock, so it needs its own thread while
  // the test moves the time.
  std::thread run([&] { runner::execute_scheduled_task(app_, *state_, task, core::CancellationToken(), options_); });
  // Time may move only once the run is waiting. If the clock advanced first, the wait would begin
  // at the later time, its end would lie out of reach, and join() would hang.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(std::chrono::seconds(20));
  run.join();
  EXPECT_EQ(event_names(), (std::vector<std::string>{"cron://task-started", "cron://task-skipped"}));
  EXPECT_EQ(app_.recorder.payloads("cron://task-skipped").front(),
            (json{{"task_id", task.id}, {"name", nullptr}, {"reason", "llm_not_ready"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
  const json row = task_row(task.id);
  EXPECT_EQ(row["consecutive_errors"], 2);
  EXPECT_EQ(row["last_status"], "skipped: modelos no listos");
  // A skipped task does not count as having run, so last_run stays empty although last_status is
  // written.
  EXPECT_TRUE(row["last_run"].is_null());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CronRunnerTest, AClientReadyDuringTheWaitLetsTheRunGoOn) {
  server_.respond(text_reply("Hecho."));
  const auto task = add_task(std::nullopt);
  std::thread run([&] { runner::execute_scheduled_task(app_, *state_, task, core::CancellationToken(), options_); });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // Three seconds is less than the 20 that end the wait in the test above, so the run is still
  // waiting when the client arrives.
  clock_.advance(std::chrono::seconds(3));
  // The client goes in before the signal, so a run woken by notify_ready() finds it in the slot.
  install_client();
  state_->model_ready->notify_ready();
  run.join();
  EXPECT_EQ(event_names(), (std::vector<std::string>{"cron://task-started", "cron://task-completed"}));
  auto title = store_->fetch_scalar<std::string>("SELECT title FROM chat_threads", {});
  // A task without a name still needs a thread title, and this is the fallback.
  EXPECT_EQ(*title, "Tarea programada");
}

TEST_F(CronRunnerTest, FiveFailedTurnsInARowDisableTheTask) {
  install_client();
  server_.respond(FakeHttpResponse::json(500, R"({"error":"boom"})"));
  auto task = add_task(std::string("t"));
  for (int run = 1; run <= 5; ++run) {
    // The client's retry waits run on the fake clock: time moves whenever the run waits.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      // Loads the task again for each run, so the count goes up from the stored value: 1 after the
      // first run, 5 after the last.
      runner::execute_scheduled_task(app_, *state_, load(task.id), core::CancellationToken(), options_);
      done = true;
    });
    while (!done) {
      // Advances only while something is waiting, and repeats, because one run may wait several
      // times between its retries.
      if (clock_.waiters() > 0) clock_.advance(std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    const auto failed = app_.recorder.payloads("cron://task-failed");
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(run));
    // Runs 1 to 4 report false and only the fifth reports true, so the limit is reached at exactly
    // five failures.
    EXPECT_EQ(failed.back()["auto_disabled"], run == 5) << run;
    EXPECT_TRUE(failed.back()["thread_id"].is_number());
  }
  const json row = task_row(task.id);
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(row["consecutive_errors"], 5);
  // rfind with position 0 tests for a prefix; the text after "error: " is left open.
  EXPECT_EQ(row["last_status"].get<std::string>().rfind("error: ", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
  // The first failed run creates the thread and the next four reuse it, so repeated failures do
  // not pile up empty threads.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_threads"), 1);
}

TEST_F(CronRunnerTest, AThreadThatIsNoLongerTheTasksIsLeftAlone) {
  install_client();
  server_.respond(text_reply("ok"));
  auto task = add_task(std::string("t"));
  // This thread has the source 'user' and names no scheduled task, unlike the threads a run
  // creates for itself.
  ASSERT_TRUE(store_->execute("INSERT INTO chat_threads (title, created_at, updated_at, source) VALUES ('mine', 1, 1, 'user')").ok());
  const std::int64_t user_thread = count("SELECT MAX(id) FROM chat_threads");
  ASSERT_TRUE(store_->execute("UPDATE scheduled_tasks SET thread_id = ? WHERE id = ?", {user_thread, task.id}).ok());
  runner::execute_scheduled_task(app_, *state_, load(task.id), core::CancellationToken(), options_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE thread_id = " + std::to_string(user_thread)), 0);
  // The run made a thread of its own and saved that id on the task, replacing the link to the
  // user's thread.
  EXPECT_NE(task_row(task.id)["thread_id"], user_thread);
  // Together with the zero above, this puts both the question and the answer in the new thread.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 2);
}

TEST_F(CronRunnerTest, AFailedStoreOfTheConversationIsAFailureNotASuccess) {
  install_client();
  server_.respond(text_reply("ok"));
  auto task = add_task(std::string("t"));
  // The answer's insert fails; the question must not stay behind either.
  ASSERT_TRUE(store_->execute("CREATE TRIGGER no_answers BEFORE INSERT ON chat_messages WHEN NEW.role = 'assistant' "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .ok());
  runner::execute_scheduled_task(app_, *state_, load(task.id), core::CancellationToken(), options_);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"cron://task-started", "cron://task-failed"}));
  // In SQLite, RAISE(ABORT) undoes only the statement that fired the trigger. A count of 0
  // therefore means the question's insert was undone as well, so the two belong in one
  // transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
  EXPECT_EQ(task_row(task.id)["consecutive_errors"], 1);
}

TEST_F(CronRunnerTest, CancellingDuringARunSkipsTheRemainingTasks) {
  install_client();
  core::CancellationToken token;
  // Cancels while the first task's request is being answered, so the runner sees the cancelled
  // token before it can reach the second task.
  server_.respond_with([&](const velmor::testing::FakeHttpRequest&) {
    token.cancel();
    return text_reply("ok");
  });
  // The earlier next_run puts this task first in the due list.
  const auto first = add_task(std::string("a"), "2025-06-08T10:00:00+00:00");
  const auto second = add_task(std::string("b"), "2025-06-08T11:00:00+00:00");
  velmor::testing::LogCapture log;
  // Can run on the test's own thread, since the token cancelled by the handler makes the loop
  // return.
  runner::run_cron_runner(app_, token, options_);
  EXPECT_EQ(log.count("Cancellation requested, skipping remaining due tasks"), 1u);
  EXPECT_EQ(log.count("Cron runner shutting down"), 1u);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(task_row(second.id)["last_run"].is_null());
  // The second task keeps its old next_run, so it is still due when a runner next starts.
  EXPECT_EQ(task_row(second.id)["next_run"], "2025-06-08T11:00:00+00:00");
  // Only the presence of a status is checked, since the cancellation arrives in the middle of this
  // task's turn.
  EXPECT_FALSE(task_row(first.id)["last_status"].is_null());
}

// Of the five tasks only "early" and "exact" may come back, ordered by next_run and not by
// creation, since "exact" is added first.
TEST_F(CronRunnerTest, DueSelectionComparesTextAndSkipsUnreadableRows) {
  const auto exact = add_task(std::string("exact"), "2025-06-08T12:00:00+00:00");
  const auto early = add_task(std::string("early"), "2025-06-08T07:00:00+00:00");
  const auto future = add_task(std::string("future"), "2025-06-08T12:00:01+00:00");
  const auto off = add_task(std::string("off"), "2020-01-01T00:00:00+00:00");
  ASSERT_TRUE(store_->execute("UPDATE scheduled_tasks SET enabled = 0 WHERE id = ?", {off.id}).ok());
  const auto bad = add_task(std::string("bad"), "2025-06-08T08:00:00+00:00");
  // A count that is not a number makes the row unreadable. That row is dropped, and the other due
  // tasks are still returned.
  ASSERT_TRUE(store_->execute("UPDATE scheduled_tasks SET consecutive_errors = 'x' WHERE id = ?", {bad.id}).ok());
  // A broken generation_config is milder: the task is still returned, only without that setting.
  ASSERT_TRUE(store_->execute("UPDATE scheduled_tasks SET generation_config = '{not json' WHERE id = ?", {early.id}).ok());

  // The second value checks the text comparison with fractions. '+' sorts before '.', so
  // 12:00:00+00:00 counts as earlier than 12:00:00.500+00:00 and is due, while 12:00:01 differs at
  // the last digit of the seconds and is not.
  for (const char* now : {"2025-06-08T12:00:00+00:00", "2025-06-08T12:00:00.500+00:00"}) {
    auto due = runner::fetch_due_tasks(*store_, now);
    ASSERT_TRUE(due.ok()) << due.error().full_message();
    std::vector<std::string> names;
    for (const auto& t : *due) names.push_back(*t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"early", "exact"})) << now;
    EXPECT_FALSE(due->front().generation_config.has_value());
  }
  (void)future;
  // Without the table the query itself fails, and this must come back as an error and not as an
  // empty list.
  ASSERT_TRUE(store_->execute("DROP TABLE scheduled_tasks").ok());
  auto failed = runner::fetch_due_tasks(*store_, "2025-06-08T12:00:00+00:00");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to fetch due tasks");
}

// Nobody is there to approve: a tool set to "ask" is refused, not run.
TEST_F(CronRunnerTest, AToolThatNeedsApprovalIsRefusedInsideARun) {
  install_client();
  std::atomic<int> runs{0};
  velmor::mcp::McpToolInfo info;
  info.name = "shell_exec";
  info.description = "Tool shell_exec";
  info.input_schema = {{"type", "object"}};
  tools_->add_tool(info, [&](const json&, const core::CancellationToken&) {
    ++runs;
    return std::string("hecho");
  });
  // Picks the reply from the last message. The first request ends with the prompt and gets a tool
  // call; the second ends with the tool's result, here the refusal, and gets text that closes the
  // turn.
  server_.respond_with([](const velmor::testing::FakeHttpRequest& r) {
    const json body = json::parse(r.body);
    return body["messages"].back()["role"] == "tool" ? text_reply("no pude") : tool_reply("shell_exec", {{"command", "ls"}});
  });
  runner::execute_scheduled_task(app_, *state_, add_task(std::string("t")), core::CancellationToken(), options_);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(server_.requests().size(), 2u);
  // The refusal goes back to the model as a tool result, so the run still completes and does not
  // count as failed.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"cron://task-started", "cron://task-completed"}));
  // No approval request is sent out, since the run would have nobody to answer it.
  EXPECT_TRUE(app_.recorder.payloads("chat-tool-approval-request").empty());
}

TEST_F(CronRunnerTest, ARunCannotMakeScheduledTasks) {
  install_client();
  for (const char* tool : {"scheduler_create", "scheduler_update", "scheduler_set_enabled"}) {
    std::atomic<bool> ran{false};
    velmor::mcp::McpToolInfo info;
    info.name = tool;
    info.description = "Tool";
    info.input_schema = {{"type", "object"}};
    // The tools are really registered, so a handler that never runs shows the call was blocked and
    // not that the tool was absent.
    tools_->add_tool(info, [&](const json&, const core::CancellationToken&) {
      ran = true;
      return std::string("{}");
    });
    server_.respond_with([tool](const velmor::testing::FakeHttpRequest& r) {
      const json body = json::parse(r.body);
      return body["messages"].back()["role"] == "tool" ? text_reply("no pude") : tool_reply(tool, {{"id", "x"}});
    });
    // Each tool gets a new task, so no history from the previous round reaches the request.
    runner::execute_scheduled_task(app_, *state_, add_task(std::string(tool)), core::CancellationToken(), options_);
    EXPECT_FALSE(ran.load()) << tool;
  }
}

}  // namespace
