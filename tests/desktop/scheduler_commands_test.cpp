// The six integration-scheduler commands through the dispatcher on a real
// database: answers, error texts in the order they are checked, the
// "scheduler://event" payloads, and the loop started by the first
// initialisation.

#include "commands/commands.h"
#include "commands/scheduler_commands.h"
#include "core/task_pool.h"
#include "core/time.h"
#include "desktop/ipc_support.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace core = velmor::core;
namespace sched = velmor::scheduler;
using nlohmann::json;
using velmor::testing::IpcAnswer;

constexpr const char* kEvent = "scheduler://event";

// Polls (real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // A steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tested before the deadline, so one that already holds returns at once, and one that never does
  // gives false after about 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Notes each integration it is asked to sync and reports success. The scheduler's loop writes
// while the test reads, hence the lock and the copy that runs() returns.
class RecordingRunner final : public sched::SyncRunner {
 public:
  sched::SyncOutcome run(sched::IntegrationType integration) override {
    std::lock_guard g(mu_);
    runs_.push_back(integration);
    return sched::SyncOutcome::success();
  }
  std::vector<sched::IntegrationType> runs() const {
    std::lock_guard g(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<sched::IntegrationType> runs_;
};

class SchedulerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);
    auto app_state = std::make_shared<velmor::state::AppState>();
    app_state->store = store_;
    app_.managed.manage(app_state);
    // stop_ shares its state with the scheduler: cancelling it in TearDown ends the background
    // work, and a stop requested by a command shows in stop_.is_cancelled().
    app_.managed.manage(std::make_shared<velmor::state::SchedulerState>(stop_));

    velmor::commands::SchedulerCommandOptions options;
    // Counts how many runners are asked for, which tells whether a second scheduler was set up.
    // Every request gets the same runner_, so its record covers them all.
    options.make_runner = [this](velmor::ipc::AppHandle&) {
      runners_made_.fetch_add(1);
      return runner_;
    };
    options.pool = &pool_;
    velmor::commands::register_scheduler_commands(registry_, std::move(options));
  }
  void TearDown() override {
    // The token comes first so that work on the pool has been told to end when the pool shuts
    // down. Both happen while the members that work uses, such as runner_ and store_, still exist.
    stop_.cancel();
    pool_.shutdown();
  }

  IpcAnswer call(const std::string& name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, name, std::move(payload), &app_);
  }
  // Void because ASSERT_TRUE returns from the function it stands in; a failure is recorded but
  // does not leave the calling test.
  void initialize() {
    IpcAnswer a = call("scheduler_initialize");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
  }
  std::vector<json> events() const { return app_.recorder.payloads(kEvent); }

  velmor::testing::TempDir dir_;
  std::shared_ptr<velmor::store::Store> store_;
  velmor::testing::FakeApp app_;
  core::CancellationToken stop_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::atomic<int> runners_made_{0};
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry_;
  velmor::ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

TEST_F(SchedulerCommandsTest, ErrorsBeforeInitialisationInTheOrderChecked) {
  struct Case {
    const char* command;
    json payload;
    const char* error;
  };
  // The integration name is read before the scheduler is looked for: "email" gets as far as
  // "Scheduler not initialized", while "Mail" and "calendar" stop at the name.
  const Case cases[] = {
      {"scheduler_get_all_statuses", json::object(), "Scheduler not initialized"},
      {"scheduler_pause", json::object(), "Scheduler not initialized"},
      {"scheduler_resume", json::object(), "Scheduler not initialized"},
      {"scheduler_get_status", {{"integration", "email"}}, "Scheduler not initialized"},
      {"scheduler_get_status", {{"integration", "Mail"}}, "Unknown integration: Mail"},
      {"scheduler_update", {{"integration", "files"}, {"intervalMinutes", 10}, {"enabled", true}},
       "Scheduler not initialized"},
      {"scheduler_update", {{"integration", "calendar"}, {"intervalMinutes", 10}, {"enabled", true}},
       "Unknown integration: calendar"},
  };
  for (const Case& c : cases) {
    IpcAnswer a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.error) << c.command << " " << c.payload.dump();
  }
  // A missing argument is the dispatcher's, before the body runs.
  EXPECT_FALSE(call("scheduler_update", {{"integration", "files"}, {"enabled", true}}).ok);
}

TEST_F(SchedulerCommandsTest, InitialisingTwiceStartsOneSchedulerAndOneLoop) {
  initialize();
  initialize();
  EXPECT_EQ(runners_made_.load(), 1);
  IpcAnswer all = call("scheduler_get_all_statuses");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value.dump(), "[]");

  // An integration with no schedule is answered with defaults, not an error. Comparing the dumped
  // text also fixes the order of the keys.
  IpcAnswer status = call("scheduler_get_status", {{"integration", "email"}});
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value.dump(),
            R"({"integration":"email","interval_minutes":0,"enabled":false,"last_sync_at":null,)"
            R"("next_sync_at":null,"is_backed_off":false})");

  // One forwarder: an event reaches the window once.
  ASSERT_TRUE(call("scheduler_pause").ok);
  // A second pause changes nothing and so sends nothing: the list below holds one true and one
  // false.
  ASSERT_TRUE(call("scheduler_pause").ok);
  // Events arrive in the background, so the test waits for the pause before it resumes, and for
  // both events before it compares the whole list.
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  ASSERT_TRUE(call("scheduler_resume").ok);
  ASSERT_TRUE(eventually([&] { return events().size() >= 2; }));
  EXPECT_EQ(events(), (std::vector<json>{{{"type", "PauseStateChanged"}, {"data", {{"is_paused", true}}}},
                                         {{"type", "PauseStateChanged"}, {"data", {{"is_paused", false}}}}}));
}

TEST_F(SchedulerCommandsTest, AnUpdateIsAnsweredInStatusesAndAnnounced) {
  initialize();
  // These two instants bracket the updates: the teams sync is due ten minutes after some moment
  // between them, with 30 seconds of slack on the late side only.
  const core::Instant before = core::Instant::now();
  ASSERT_TRUE(call("scheduler_update", {{"integration", "teams"}, {"intervalMinutes", 10}, {"enabled", true}}).ok);
  ASSERT_TRUE(call("scheduler_update", {{"integration", "OneDrive"}, {"intervalMinutes", 3}, {"enabled", false}}).ok);
  const core::Instant after = core::Instant::now();

  IpcAnswer teams = call("scheduler_get_status", {{"integration", "teams"}});
  ASSERT_TRUE(teams.ok);
  EXPECT_EQ(teams.value["interval_minutes"], 10);
  EXPECT_EQ(teams.value["enabled"], true);
  EXPECT_EQ(teams.value["is_backed_off"], false);
  const std::string next = teams.value["next_sync_at"];
  EXPECT_EQ(next.substr(next.size() - 6), "+00:00");
  auto at = core::parse_rfc3339(next);
  ASSERT_TRUE(at.ok());
  EXPECT_GE(at->since(before), std::chrono::minutes(10));
  EXPECT_LT(at->since(after), std::chrono::minutes(10) + std::chrono::seconds(30));

  // The argument is answered as sent; the list uses the display names.
  IpcAnswer drive = call("scheduler_get_status", {{"integration", "OneDrive"}});
  ASSERT_TRUE(drive.ok);
  EXPECT_EQ(drive.value["integration"], "OneDrive");
  // The 3 minutes sent above come back as 5: the interval was raised. A disabled schedule has no
  // next sync.
  EXPECT_EQ(drive.value["interval_minutes"], 5);
  EXPECT_TRUE(drive.value["next_sync_at"].is_null());
  IpcAnswer all = call("scheduler_get_all_statuses");
  ASSERT_TRUE(all.ok);
  std::vector<std::string> names;
  for (const auto& s : all.value) names.push_back(s["integration"]);
  // The same integration has three spellings: "OneDrive" as sent, "onedrive" in this list and
  // "one_drive" in the events.
  EXPECT_EQ(names, (std::vector<std::string>{"teams", "onedrive"}));

  // Events name the integrations by their JSON names and end times in "Z".
  ASSERT_TRUE(eventually([&] { return events().size() >= 2; }));
  // schedule_time_text writes the instant parsed from the status answer the way events do, so both
  // must name the same moment.
  EXPECT_EQ(events(),
            (std::vector<json>{
                {{"type", "ScheduleUpdated"},
                 {"data", {{"integration", "teams"}, {"next_sync_at", sched::schedule_time_text(*at)}}}},
                {{"type", "ScheduleUpdated"}, {"data", {{"integration", "one_drive"}, {"next_sync_at", nullptr}}}}}));
}

TEST_F(SchedulerCommandsTest, AnUnreadableSavedStateFailsEveryInitialisation) {
  // The saved text has 16 characters and lacks is_paused; the gap is noticed at the closing brace,
  // which is column 16 in the error below.
  ASSERT_TRUE(store_->execute("INSERT INTO scheduler_state (id, state_json, updated_at) VALUES (1, ?, ?)",
                              {std::string(R"({"schedules":{}})"), std::string("2025-01-01T00:00:00+00:00")})
                  .ok());
  // A failed load must not count as initialised, so the second attempt meets the same row and
  // fails alike.
  for (int attempt = 0; attempt < 2; ++attempt) {
    IpcAnswer a = call("scheduler_initialize");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Failed to load scheduler state: missing field `is_paused` at line 1 column 16");
  }
  EXPECT_EQ(call("scheduler_get_all_statuses").value, "Scheduler not initialized");
  // The state is loaded before a runner is made.
  EXPECT_EQ(runners_made_.load(), 0);
}

TEST_F(SchedulerCommandsTest, APersistingFailureIsTheUpdatesAnswer) {
  initialize();
  // Dropped only after initialisation, so loading has worked and just the saving can fail.
  ASSERT_TRUE(store_->execute("DROP TABLE scheduler_state").ok());
  IpcAnswer a = call("scheduler_update", {{"integration", "email"}, {"intervalMinutes", 30}, {"enabled", true}});
  ASSERT_FALSE(a.ok);
  const std::string text = a.value;
  // rfind from position 0 is a starts-with test; the text after the prefix is left unchecked.
  EXPECT_EQ(text.rfind("Failed to update schedule: ", 0), 0u) << text;
  // The change stays in memory; pausing still answers null.
  EXPECT_EQ(call("scheduler_get_status", {{"integration", "email"}}).value["interval_minutes"], 30);
  EXPECT_TRUE(call("scheduler_pause").ok);
}

TEST_F(SchedulerCommandsTest, TheLoopSyncsAnOverdueScheduleRightAfterInitialisation) {
  // The row must be there before initialisation, which reads it. Its next_sync_at lies years back,
  // so the schedule is due at once and the loop need not wait out the 60 minutes.
  ASSERT_TRUE(store_->execute("INSERT INTO scheduler_state (id, state_json, updated_at) VALUES (1, ?, ?)",
                              {json{{"schedules",
                                     {{"one_note",
                                       {{"integration", "one_note"}, {"interval_minutes", 60},
                                        {"next_sync_at", "2020-01-01T00:00:00Z"}, {"consecutive_failures", 0},
                                        {"enabled", true}}}}},
                                    {"is_paused", false}}
                                   .dump(),
                               std::string("2020-01-01T00:00:00+00:00")})
                  .ok());
  initialize();
  ASSERT_TRUE(eventually([&] { return !runner_->runs().empty(); }));
  EXPECT_EQ(runner_->runs(), std::vector<sched::IntegrationType>{sched::IntegrationType::OneNote});
  // The runner notes its call before it returns, so last_sync_at may still be null when runs() is
  // filled; it needs a wait of its own.
  ASSERT_TRUE(eventually([&] {
    IpcAnswer s = call("scheduler_get_status", {{"integration", "onenote"}});
    return s.ok && !s.value["last_sync_at"].is_null();
  }));
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  EXPECT_EQ(events().front(), (json{{"type", "SyncStarted"}, {"data", {{"integration", "one_note"}}}}));
}

}  // namespace

namespace {

// The storage clearings hold the automatic sync off while they run: the
// partial ones pause and resume it, the full reset stops the background
// work for good (the scheduled-prompt runner's token included).
TEST_F(SchedulerCommandsTest, ClearingsPauseAndResumeTheAutomaticSyncAndTheFullResetStopsIt) {
  // SetUp registers only the scheduler commands, so the clearing commands are added here.
  velmor::commands::register_storage_commands(registry_);
  velmor::commands::register_folder_cleanup_commands(registry_);
  initialize();
  for (const char* clearing : {"clear_all_embeddings", "clear_indexed_files"}) {
    SCOPED_TRACE(clearing);
    // Initialisation sends no event, so the first clearing starts at 0 and checks entries 0 and 1;
    // the second starts at 2 and checks 2 and 3. Waiting for both events keeps a late one from
    // shifting the next round.
    const std::size_t before = events().size();
    IpcAnswer a = call(clearing);
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_TRUE(eventually([&] { return events().size() >= before + 2; }));
    EXPECT_EQ(events()[before], (json{{"type", "PauseStateChanged"}, {"data", {{"is_paused", true}}}}));
    EXPECT_EQ(events()[before + 1], (json{{"type", "PauseStateChanged"}, {"data", {{"is_paused", false}}}}));
  }
  // Checked before the reset, or a token cancelled by a partial clearing would pass for the
  // reset's work.
  EXPECT_FALSE(stop_.is_cancelled());
  IpcAnswer reset = call("clear_all_data");
  ASSERT_TRUE(reset.ok) << reset.value.dump();
  EXPECT_TRUE(stop_.is_cancelled());
}

}  // namespace
