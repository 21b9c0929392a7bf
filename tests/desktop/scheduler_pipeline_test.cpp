// The auto-sync loop starting real pipeline runs: the scheduler initialised
// through the dispatcher with the program's runner, over the scripted
// providers of the pipeline fixture.

#include "commands/scheduler_commands.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "pipeline_runner/pipeline_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace core = velmor::core;
namespace sched = velmor::scheduler;
using nlohmann::json;
using sched::IntegrationType;

// Asks every 2 ms for up to 20 seconds on the steady clock, which clock changes do not move. The
// condition is asked before the deadline, so one met during the last pause still counts. Running
// out of time gives false, and the caller's ASSERT_TRUE ends the test.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The date in the past makes the integration due as soon as the loop looks at it. The tests
// compare next_sync_at with this same text to see that an attempt has been dealt with, so both
// must change together.
json due_schedule(const char* name) {
  return {{"integration", name},
          {"interval_minutes", 30},
          {"next_sync_at", "2020-01-01T00:00:00Z"},
          {"consecutive_failures", 0},
          {"enabled", true}};
}

class SchedulerPipelineTest : public velmor::testing::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    app_.managed.manage(scheduler_state_);
    auto options = velmor::commands::default_scheduler_command_options();
    // Only the pool is replaced; the other default options, the runner among them, stay as the
    // program has them.
    options.pool = &pool_;
    velmor::commands::register_scheduler_commands(registry_, std::move(options));
  }
  void TearDown() override {
    // The loop is told to stop before its pool is shut down, so the shutdown does not meet a loop
    // that still means to go on.
    scheduler_state_->stop.cancel();
    pool_.shutdown();
  }

  // Writes the saved state straight into the store, so it has to come before initialize(), which
  // starts the loop on it.
  void save_due(std::initializer_list<const char*> names) {
    json schedules = json::object();
    for (const char* n : names) schedules[n] = due_schedule(n);
    auto done = store_->execute("INSERT INTO scheduler_state (id, state_json, updated_at) VALUES (1, ?, ?)",
                                {json{{"schedules", schedules}, {"is_paused", false}}.dump(),
                                 std::string("2020-01-01T00:00:00+00:00")});
    // A failed ASSERT leaves this helper only; the calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(done.ok()) << done.error().full_message();
  }
  void initialize() {
    auto a = velmor::testing::call_command(dispatcher_, "scheduler_initialize", json::object(), &app_);
    ASSERT_TRUE(a.ok) << a.value.dump();
  }
  // Reads the live scheduler, not the saved row, and returns a copy. An integration without a
  // schedule makes at() throw.
  sched::IntegrationSchedule schedule(IntegrationType t) {
    return velmor::state::get_integration_scheduler(*scheduler_state_)->get_all_schedules().at(t);
  }

  std::shared_ptr<velmor::state::SchedulerState> scheduler_state_ =
      std::make_shared<velmor::state::SchedulerState>(core::CancellationToken());
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry_;
  // Takes the registry and the pool declared above it, so it must stay after them: built later,
  // destroyed earlier.
  velmor::ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

TEST_F(SchedulerPipelineTest, DueIntegrationsRunThroughThePipelineAndTheirOutcomesAreRecorded) {
  load_model();
  files_->discovery.new_items = {velmor::testing::discovered("/d/a.txt", velmor::pipeline::ChangeKind::New)};
  files_->contents = {{"/d/a.txt", "Minutes of the planning meeting."}};
  save_due({"email", "files"});  // mail without a signed-in account fails
  initialize();

  ASSERT_TRUE(eventually([&] { return app_.recorder.payloads("pipeline://completed").size() == 1; }));
  // The completed event and the recorded schedule are separate steps, so each gets its own wait.
  ASSERT_TRUE(eventually([&] { return schedule(IntegrationType::Files).last_sync_at.has_value(); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE has_embeddings = 1"), 1);
  const sched::IntegrationSchedule files = schedule(IntegrationType::Files);
  EXPECT_EQ(files.consecutive_failures, 0u);
  ASSERT_TRUE(files.next_sync_at.has_value());
  // The next run is counted from the recorded end of this one, exactly one interval on, not from
  // the old due date of 2020.
  EXPECT_EQ(core::parse_rfc3339(*files.next_sync_at)->since(*core::parse_rfc3339(*files.last_sync_at)),
            std::chrono::minutes(30));

  // A failure raises the count and leaves last_sync_at empty, yet still moves next_sync_at on, so
  // the integration does not stay due.
  const sched::IntegrationSchedule mail = schedule(IntegrationType::Email);
  EXPECT_EQ(mail.consecutive_failures, 1u);
  EXPECT_EQ(mail.last_sync_at, std::nullopt);
  EXPECT_NE(mail.next_sync_at, "2020-01-01T00:00:00Z");

  ASSERT_TRUE(eventually([&] { return app_.recorder.payloads("scheduler://event").size() == 2; }));
  // The whole list is compared: any further event on this channel, such as one for the failed mail
  // run, would break the test, as would another order.
  EXPECT_EQ(app_.recorder.payloads("scheduler://event"),
            (std::vector<json>{{{"type", "SyncStarted"}, {"data", {{"integration", "email"}}}},
                               {{"type", "SyncStarted"}, {"data", {{"integration", "files"}}}}}));
}

TEST_F(SchedulerPipelineTest, ARunAlreadyGoingOnIsASkipNotAFailure) {
  load_model();
  files_->hold();
  // The held run blocks inside discovery, so it needs a thread of its own.
  std::thread manual([this] {
    (void)velmor::pipeline_runner::run_pipeline(app_, IntegrationType::Files,
                                                velmor::pipeline_runner::TriggerSource::PipelineCommands);
  });
  // Without this wait the scheduler could start its run first, and the manual one would be the one
  // turned away.
  files_->wait_entered(1);
  save_due({"files"});
  initialize();
  // A skip leaves no count and no sync time, so the moved due date is the only sign in the
  // schedule that it happened.
  ASSERT_TRUE(eventually([&] { return schedule(IntegrationType::Files).next_sync_at != "2020-01-01T00:00:00Z"; }));
  const sched::IntegrationSchedule s = schedule(IntegrationType::Files);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.last_sync_at, std::nullopt);
  files_->release();
  manual.join();
  // Discovery was entered by the manual run alone; the scheduler's attempt ended before reaching
  // it.
  EXPECT_EQ(files_->entered(), 1);
}

// A run whose sync was cancelled (its requests stopped) is shown as
// cancelled and counts toward no failure streak.
TEST_F(SchedulerPipelineTest, ACancelledRunIsNoFailure) {
  load_model();
  // The error's kind is what sets this apart from a failed discovery.
  files_->discover_failure = core::Error("request cancelled", core::ErrorKind::Cancelled);
  save_due({"files"});
  initialize();
  ASSERT_TRUE(eventually([&] { return schedule(IntegrationType::Files).next_sync_at != "2020-01-01T00:00:00Z"; }));
  const sched::IntegrationSchedule s = schedule(IntegrationType::Files);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.last_sync_at, std::nullopt);
  // Exactly one cancelled event, and below no failed one: a run reports one outcome, not both.
  EXPECT_EQ(app_.recorder.payloads("pipeline://cancelled"), (std::vector<json>{{{"integration", "files"}}}));
  EXPECT_TRUE(app_.recorder.payloads("pipeline://failed").empty());
}

}  // namespace
