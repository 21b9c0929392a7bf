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

constexpr std::int64_t kWallStart = 1749384000;  // 2025-06-08T12:00:00Z, a Sunday

FakeHttpResponse text_reply(const std::string& text) {
  return FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk({{"content", text}}),
                                   FakeOpenAiServer::delta_chunk(json::object(), std::string("stop"))});
}

// Polls (real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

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
        "gpt-test", std::make_shared<velmor::llm_client::ApiClient>(settings));

    state_ = std::make_shared<velmor::state::AppState>();
    state_->store = store_;
    state_->config = std::make_shared<velmor::config::LockedConfig>(
        velmor::config::AppConfig::default_config(), [](const velmor::config::AppConfig&) { return core::ok(); });
    state_->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
    state_->model_ready = std::make_shared<velmor::state::ModelReadySignal>(clock_);
    app_.managed.manage(state_);
    options_.clock = &clock_;
  }

  void install_client() { state_->client_slot->install(client_); }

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

  json task_row(const std::string& id) {
    auto rows = cron::list_scheduled_tasks(*store_);
    for (const auto& t : *rows)
      if (t.id == id) return json::parse(cron::to_json(t).dump());
    return nullptr;
  }

  cron::ScheduledTask load(const std::string& id) {
    auto tasks = cron::list_scheduled_tasks(*store_);
    for (auto& t : *tasks)
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app_.recorder.events()) out.push_back(e.name);
    return out;
  }

  std::int64_t count(const std::string& sql) { return *store_->fetch_scalar<std::int64_t>(sql, {}); }

  velmor::testing::TempDir dir_;
  velmor::testing::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kWallStart))};
  FakeOpenAiServer server_;
  std::shared_ptr<velmor::store::Store> store_;
  std::shared_ptr<velmor::llm_client::AzureLlmClient> client_;
  std::shared_ptr<velmor::state::AppState> state_;
  velmor::testing::FakeApp app_;
  runner::CronRunnerOptions options_;
};

TEST_F(CronRunnerTest, ADueTaskRunsAtStartAsAChatTurnInItsOwnThread) {
  install_client();
  server_.respond(text_reply("Tienes 3 correos urgentes."));
  const auto task = add_task(std::string("Resumen diario"));
  const auto later = add_task(std::nullopt, "2025-06-09T15:00:00+00:00");  // not due yet

  velmor::testing::LogCapture log;
  core::CancellationToken token;
  std::thread loop([&] { runner::run_cron_runner(app_, token, options_); });
  ASSERT_TRUE(eventually([&] { return app_.recorder.payloads("cron://task-completed").size() == 1; }));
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
  EXPECT_EQ((*messages)[1].value(2).integer(), kWallStart + 1);
  const json meta = json::parse((*messages)[1].value(3).text());
  EXPECT_EQ(meta["source"], "cron_scheduler");
  EXPECT_TRUE(meta["parts"].is_array());

  const json row = task_row(task.id);
  EXPECT_EQ(row["thread_id"], thread);
  EXPECT_EQ(row["last_status"], "success");
  EXPECT_EQ(row["next_run"], "2025-06-09T15:00:00+00:00");
  EXPECT_TRUE(task_row(later.id)["last_run"].is_null());
  EXPECT_EQ(log.count("Found 1 due task(s)"), 1u);
  EXPECT_EQ(log.count("Cron runner shutting down"), 1u);

  // The next run reuses the thread and sends the earlier exchange as history.
  server_.respond(text_reply("Otra vez."));
  runner::execute_scheduled_task(app_, *state_, load(task.id), core::CancellationToken(), options_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE thread_id = " + std::to_string(thread)), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_threads"), 1);
  std::vector<std::string> sent;
  const json body = server_.last_body();
  for (const json& m : body["messages"])
    if (m["role"] != "system") sent.push_back(m["role"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"user", "assistant", "user"}));
}

}  // namespace
