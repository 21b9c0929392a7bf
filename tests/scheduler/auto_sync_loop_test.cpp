// The auto-sync loop on a fake clock with scripted pipeline runs: which
// schedules are due, how each outcome moves the schedule on, pausing,
// shutting down, and the state read back after a restart.

#include "scheduler/auto_sync_loop.h"
#include "scheduler/scheduler_fixture.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace core = velmor::core;
namespace sched = velmor::scheduler;
using nlohmann::json;
using sched::IntegrationType;
using sched::SyncOutcome;
using std::chrono::minutes;
using std::chrono::seconds;

// Answers for the sync pipeline and keeps a record of each run. The loop's thread calls run while
// the test's thread reads calls or sets the answer, so mu_ guards both fields.
class ScriptedRunner final : public sched::SyncRunner {
 public:
  struct Call {
    IntegrationType integration;
    core::Instant at;
  };

  explicit ScriptedRunner(core::Clock& clock) : clock_(clock) {}

  // Records the call before asking for the answer, so inside an answer calls().size() - 1 is the
  // index of the current run.
  SyncOutcome run(IntegrationType integration) override {
    std::function<SyncOutcome(IntegrationType)> answer;
    {
      std::lock_guard g(mu_);
      calls_.push_back({integration, core::Instant(clock_.system_now())});
      // Copied here and called once the lock is released: an answer may itself use calls(), which
      // would lock the same non-recursive mutex again.
      answer = answer_;
    }
    return answer ? answer(integration) : SyncOutcome::success();
  }

  // Takes effect from the next run; with no answer set, runs succeed.
  void answer_with(std::function<SyncOutcome(IntegrationType)> answer) {
    std::lock_guard g(mu_);
    answer_ = std::move(answer);
  }
  std::vector<Call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<IntegrationType> integrations() const {
    std::vector<IntegrationType> out;
    for (const Call& c : calls()) out.push_back(c.integration);
    return out;
  }

 private:
  core::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::function<SyncOutcome(IntegrationType)> answer_;
};

// next and backed_off are json so that a caller can pass either a time text or nullptr for "none".
json schedule_json(const char* name, std::int32_t interval, bool enabled, json next, json backed_off = nullptr) {
  return {{"integration", name},         {"interval_minutes", interval}, {"last_sync_at", nullptr},
          {"next_sync_at", next},        {"backed_off_until", backed_off}, {"consecutive_failures", 0},
          {"enabled", enabled}};
}

class AutoSyncLoopTest : public velmor::testing::SchedulerFixture {
 protected:
  // Also runs after a failed assertion in the test body; a std::thread destroyed while still
  // joinable would end the whole process.
  void TearDown() override { stop_loop(); }

  // The first cycle runs at once; returns when the loop waits for the next tick.
  void start_loop() {
    // The thread gets its own shared pointers, so both objects live as long as the loop does. The
    // tick is 10 seconds.
    loop_ = std::thread([s = scheduler_, r = runner_] { sched::run_auto_sync_loop(s, r, {seconds(10)}); });
    ASSERT_TRUE(clock_.wait_for_waiters(1));
  }
  // Moves time on (the missed ticks come in a burst) and waits for the loop to wait again.
  void pass(core::Clock::duration d) {
    clock_.advance(d);
    ASSERT_TRUE(clock_.wait_for_waiters(1));
  }
  // The shutdown must come before the join, which would otherwise wait for a loop that has no
  // reason to end. A loop that was never started, or that the test has already joined, is not
  // joinable and is skipped.
  void stop_loop() {
    scheduler_->shutdown_scheduler();
    if (loop_.joinable()) loop_.join();
  }

  // Returns a copy, which later runs don't change; at() throws if the integration has no schedule.
  sched::IntegrationSchedule schedule(IntegrationType t) const { return scheduler_->get_all_schedules().at(t); }

  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>(clock_);
  std::thread loop_;
};

// Of six schedules only email and one_drive may run. The others are held back by an interval of 0
// (calendar), no next time (teams), a back-off still ahead (one_note) and being disabled (files);
// one_drive has a back-off too, but it is over.
TEST_F(AutoSyncLoopTest, TheFirstCycleSyncsEveryDueScheduleInTurn) {
  const json past = z(now() - minutes(1));
  const json future = z(now() + minutes(1));
  save_document(json{{"schedules",
                      {{"calendar", schedule_json("calendar", 0, true, past)},
                       {"email", schedule_json("email", 10, true, past)},
                       {"teams", schedule_json("teams", 10, true, nullptr)},
                       {"one_note", schedule_json("one_note", 10, true, past, future)},
                       {"one_drive", schedule_json("one_drive", 30, true, past, past)},
                       {"files", schedule_json("files", 10, false, past)}}},
                     {"is_paused", false}}
                    .dump());
  ASSERT_TRUE(scheduler_->load_scheduler_state().ok());
  // Each run starts only after the previous outcome has been recorded.
  runner_->answer_with([this](IntegrationType t) {
    // Checked on the loop's thread in the middle of a run, so the schedules must be readable while
    // a run is going on.
    if (t == IntegrationType::OneDrive) {
      EXPECT_TRUE(schedule(IntegrationType::Email).last_sync_at.has_value());
    }
    return SyncOutcome::success();
  });

  start_loop();
  EXPECT_EQ(runner_->integrations(), (std::vector<IntegrationType>{IntegrationType::Email, IntegrationType::OneDrive}));
  EXPECT_EQ(drain_events(), (std::vector<json>{{{"type", "SyncStarted"}, {"data", {{"integration", "email"}}}},
                                               {{"type", "SyncStarted"}, {"data", {{"integration", "one_drive"}}}}}));
  const sched::IntegrationSchedule drive = schedule(IntegrationType::OneDrive);
  EXPECT_EQ(drive.last_sync_at, z(now()));
  EXPECT_EQ(drive.next_sync_at, z(now() + minutes(30)));  // no jitter after a run
  // It was loaded with a back-off a minute in the past; the successful run clears it.
  EXPECT_EQ(drive.backed_off_until, std::nullopt);
  // The backed-off schedule stays due, and is synced once its back-off has passed.
  EXPECT_EQ(schedule(IntegrationType::OneNote).next_sync_at, past);
  // Brings the clock exactly to one_note's back-off end, so a back-off counts as passed at its
  // very last instant.
  pass(minutes(1));
  EXPECT_EQ(runner_->integrations().back(), IntegrationType::OneNote);

  // The outcome is in the saved document, read back after a restart.
  auto restarted = make_scheduler();
  ASSERT_TRUE(restarted->load_scheduler_state().ok());
  EXPECT_EQ(restarted->get_all_schedules(), scheduler_->get_all_schedules());
}

TEST_F(AutoSyncLoopTest, EachOutcomeMovesTheScheduleOneIntervalOn) {
  struct Step {
    SyncOutcome outcome;
    std::uint32_t failures;
    bool synced;  // last_sync_at is the time of this run
  };
  // Failures count up 1, 2; the skipped run leaves 2 and the next failure makes 3; success resets
  // to 0, and a cancelled pipeline counts as a failure again. Only success sets last_sync_at.
  const Step steps[] = {
      {{SyncOutcome::Kind::Failed, "Sync failed: 503"}, 1, false},
      {{SyncOutcome::Kind::Failed, "Sync failed: 503"}, 2, false},
      {{SyncOutcome::Kind::Skipped, sched::kAlreadyRunningOutcome}, 2, false},
      {{SyncOutcome::Kind::Failed, "Sync failed: 503"}, 3, false},
      {SyncOutcome::success(), 0, true},
      {{SyncOutcome::Kind::Failed, "Pipeline cancelled"}, 1, false},
  };
  // No earlier sync, so the first run is due after the interval plus the fixture's jitter: 5 min
  // 17 s.
  ASSERT_TRUE(scheduler_->update_schedule(IntegrationType::Email, 5, true).ok());
  runner_->answer_with([&](IntegrationType) { 
    // The last pass of the loop below sets off a seventh run, for which there is no step; min
    // keeps the index at 5.
    return steps[std::min(runner_->calls().size() - 1, std::size(steps) - 1)].outcome;
  });
  start_loop();
  EXPECT_TRUE(runner_->calls().empty());
  pass(minutes(5) + seconds(17));

  // The expected value carried from step to step: none until the successful run, then that run's
  // time, which the failure after it must not change.
  std::optional<std::string> last_sync;
  for (std::size_t next_step = 0; next_step < std::size(steps); ++next_step) {
    SCOPED_TRACE(next_step);
    const Step& step = steps[next_step];
    ASSERT_EQ(runner_->calls().size(), next_step + 1);
    const core::Instant ran = runner_->calls().back().at;
    const sched::IntegrationSchedule s = schedule(IntegrationType::Email);
    EXPECT_EQ(s.consecutive_failures, step.failures);
    if (step.synced) last_sync = z(ran);
    EXPECT_EQ(s.last_sync_at, last_sync);
    // Counted from the run's own time and without jitter; 17 more seconds here would make the run
    // expected after exactly five minutes come too late.
    EXPECT_EQ(s.next_sync_at, z(ran + minutes(5)));
    // Nothing more until a full interval has passed.
    pass(minutes(5) - seconds(10));
    EXPECT_EQ(runner_->calls().size(), next_step + 1);
    pass(seconds(10));
  }
}

// What escapes a runner failed, whatever its words say.
TEST_F(AutoSyncLoopTest, AFailureThatEscapesTheRunnerCountsAsOneWhateverItsWords) {
  ASSERT_TRUE(scheduler_->update_schedule(IntegrationType::Email, 5, true).ok());
  // The text reads like a skip, but a skipped outcome would leave the count at 0. The exception
  // must also stay inside the loop: leaving the thread's function, it would end the process.
  runner_->answer_with([](IntegrationType) -> SyncOutcome { throw std::runtime_error("skipped:already_running"); });
  start_loop();
  pass(minutes(5) + seconds(17));
  ASSERT_EQ(runner_->calls().size(), 1u);
  EXPECT_EQ(schedule(IntegrationType::Email).consecutive_failures, 1u);
}

TEST_F(AutoSyncLoopTest, WhilePausedTicksPassWithoutSyncs) {
  ASSERT_TRUE(scheduler_->update_schedule(IntegrationType::Files, 5, true).ok());
  scheduler_->pause_auto_sync();
  // Drops the events of the update and the pause, so the check after the wait sees only what the
  // loop sent.
  drain_events();
  start_loop();
  // Far beyond the first due time of 5 min 17 s, so only the pause holds the sync back.
  pass(minutes(20));
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(drain_events().empty());

  scheduler_->resume_auto_sync();
  pass(seconds(10));
  // One run, although several intervals went by during the pause: missed syncs are not made up one
  // by one.
  EXPECT_EQ(runner_->integrations(), std::vector<IntegrationType>{IntegrationType::Files});
}

TEST_F(AutoSyncLoopTest, ShutdownEndsTheLoopWhilePaused) {
  scheduler_->pause_auto_sync();
  start_loop();
  scheduler_->shutdown_scheduler();
  // The clock isn't moved after the shutdown, so the shutdown itself has to wake the waiting loop.
  loop_.join();
  EXPECT_TRUE(runner_->calls().empty());
}

// Both schedules are due at the current instant, so without the shutdown teams would run after
// email.
TEST_F(AutoSyncLoopTest, AShutdownDuringARunStopsTheRestOfTheCycle) {
  save_document(json{{"schedules",
                      {{"email", schedule_json("email", 10, true, z(now()))},
                       {"teams", schedule_json("teams", 10, true, z(now()))}}},
                     {"is_paused", false}}
                    .dump());
  ASSERT_TRUE(scheduler_->load_scheduler_state().ok());
  runner_->answer_with([this](IntegrationType) {
    scheduler_->shutdown_scheduler();
    return SyncOutcome::success();
  });
  // Not start_loop(): this loop ends within its first cycle and never gets to the wait that
  // start_loop() looks for.
  loop_ = std::thread([s = scheduler_, r = runner_] { sched::run_auto_sync_loop(s, r, {seconds(10)}); });
  loop_.join();
  EXPECT_EQ(runner_->integrations(), std::vector<IntegrationType>{IntegrationType::Email});
  // The run that was going on is still recorded.
  EXPECT_EQ(schedule(IntegrationType::Email).last_sync_at, z(now()));
}

// The update made during the run has to win: recording the outcome sets last_sync_at but must not
// work out a new next time for a schedule that is now disabled.
TEST_F(AutoSyncLoopTest, AScheduleDisabledDuringItsRunKeepsNoNextTime) {
  ASSERT_TRUE(scheduler_->update_schedule(IntegrationType::Teams, 5, true).ok());
  runner_->answer_with([this](IntegrationType t) {
    EXPECT_TRUE(scheduler_->update_schedule(t, 5, false).ok());
    return SyncOutcome::success();
  });
  start_loop();
  // Past the first due time of 5 min 17 s. The clock moves in one step, so the run is recorded at
  // the full six minutes, which is what now() still gives below.
  pass(minutes(6));
  ASSERT_EQ(runner_->calls().size(), 1u);
  const sched::IntegrationSchedule s = schedule(IntegrationType::Teams);
  EXPECT_EQ(s.next_sync_at, std::nullopt);
  EXPECT_EQ(s.last_sync_at, z(now()));
}

}  // namespace
