// The task registry: its JSON, the events of each change, find-or-create,
// cancellation with its grace period, and the clean-up of ended tasks.

#include "task_manager/task_manager.h"

#include "support/event_recorder.h"
#include "support/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace velmor::task_manager {
namespace {

using ::testing::ElementsAre;

// Gives each test its own registry on a fake clock and a one-worker pool, with sent events
// recorded, so time moves only when a test advances it.
class TaskManagerTest : public ::testing::Test {
 protected:
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : events_.events()) names.push_back(e.name);
    return names;
  }

  testing::EventRecorder events_;
  testing::FakeClock clock_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 1}};
  // Must stay the last member: it is built from the three above, and reverse destruction order
  // ends it before the recorder, clock and pool it was given.
  TaskManager tasks_{&events_, clock_, pool_};
};

// Returns the member names in stored order, which is what the field order checks compare.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(TaskManagerTest, TaskJsonKeepsItsFieldOrderWithTheNameLastOrAbsent) {
  std::string unnamed = tasks_.create_task(TaskType::IndexFolder, std::nullopt, false);
  std::string named = tasks_.create_task(TaskType::DownloadFile, "Downloading MobileNet V3", true);
  // JSON has no NaN, so this percentage must come out as null in the dump below.
  tasks_.update_progress(named, TaskProgress{5, 10, std::numeric_limits<float>::quiet_NaN(), "half"});

  // The unnamed task has no display_name member at all, whereas its empty progress and error stay
  // present as null.
  auto a = task_json(*tasks_.get_task(unnamed));
  EXPECT_THAT(keys(a), ElementsAre("id", "task_type", "status", "progress", "error", "started_at", "completed_at",
                                   "cancellable"));
  EXPECT_EQ(a["task_type"], "indexfolder");
  EXPECT_EQ(a["status"], "pending");
  EXPECT_TRUE(a["progress"].is_null());
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(a["started_at"], 1704067200);  // the fake clock's wall start

  auto b = task_json(*tasks_.get_task(named));
  EXPECT_EQ(keys(b).back(), "display_name");
  EXPECT_THAT(keys(b["progress"]), ElementsAre("current", "total", "percentage", "message"));
  EXPECT_EQ(b["progress"].dump(), R"({"current":5,"total":10,"percentage":null,"message":"half"})");
  // The payload sent to the window is the same text.
  EXPECT_EQ(events_.payloads(kStatusEvent).back().dump(), nlohmann::json(b).dump());
  // An ordinary percentage keeps its decimal form, 70.0, and a missing message is written as null.
  tasks_.update_progress(named, TaskProgress{7, 10, 70.0f, std::nullopt});
  EXPECT_EQ(task_json(*tasks_.get_task(named))["progress"].dump(),
            R"({"current":7,"total":10,"percentage":70.0,"message":null})");
}

TEST_F(TaskManagerTest, EachChangeSendsItsEvents) {
  // The events field lists what the change alone sends, after the creation event has been cleared;
  // completed_at says whether the task must then carry an end time.
  struct Case {
    const char* name;
    std::function<void(TaskManager&, const std::string&)> change;
    std::vector<std::string> events;
    bool completed_at;
  };
  const std::string s(kStatusEvent), n(kNotificationEvent);
  // The first progress moves a pending task to running and so adds a notification, while later
  // progress sends only a status event, giving {s, n, s} for two updates. Setting Running or
  // Failed through update_status also sends only the status event; fail_task is the one that
  // notifies about a failure. An unknown id sends nothing and leaves the real task without an end
  // time.
  const Case cases[] = {
      {"FirstProgress", [](TaskManager& t, const std::string& id) { t.update_progress(id, {1, 2, 50, {}}); }, {s, n}, false},
      {"LaterProgress",
       [](TaskManager& t, const std::string& id) {
         t.update_progress(id, {1, 2, 50, {}});
         t.update_progress(id, {2, 2, 100, {}});
       },
       {s, n, s}, false},
      {"ToRunning", [](TaskManager& t, const std::string& id) { t.update_status(id, TaskStatus::Running); }, {s}, false},
      {"ToPending", [](TaskManager& t, const std::string& id) { t.update_status(id, TaskStatus::Pending); }, {s}, false},
      {"ToFailed", [](TaskManager& t, const std::string& id) { t.update_status(id, TaskStatus::Failed); }, {s}, true},
      {"ToCompleted", [](TaskManager& t, const std::string& id) { t.update_status(id, TaskStatus::Completed); }, {s, n}, true},
      {"ToCancelled", [](TaskManager& t, const std::string& id) { t.update_status(id, TaskStatus::Cancelled); }, {s, n}, true},
      {"FailTask", [](TaskManager& t, const std::string& id) { t.fail_task(id, "boom"); }, {s, n}, true},
      {"UnknownId", [](TaskManager& t, const std::string&) { t.update_status("nope", TaskStatus::Completed); }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh task for each case keeps an earlier change from affecting the next one. Creation
    // itself sends one status event and no notification.
    std::string id = tasks_.create_task(TaskType::GenerateEmbeddings, "x", true);
    EXPECT_THAT(event_names(), ElementsAre(s));
    // The recorder is shared by all cases, so it is emptied here to leave only the events of the
    // change, and again at the end for the next creation.
    events_.clear();
    c.change(tasks_, id);
    EXPECT_EQ(event_names(), c.events);
    EXPECT_EQ(tasks_.get_task(id)->completed_at.has_value(), c.completed_at);
    events_.clear();
  }
  // The table checks only events and the end time, so the stored message and status of a failed
  // task are checked separately.
  std::string id = tasks_.create_task(TaskType::GenerateEmbeddings, std::nullopt, false);
  tasks_.fail_task(id, "boom");
  EXPECT_EQ(tasks_.get_task(id)->error, "boom");
  EXPECT_EQ(tasks_.get_task(id)->status, TaskStatus::Failed);
}

TEST_F(TaskManagerTest, FindOrCreateReusesOnlyAnActiveTaskOfThatName) {
  std::string first = tasks_.find_or_create_task(TaskType::GenerateEmbeddings, "Sincronizando correos", true);
  events_.clear();
  // Reusing a task gives back the same id and sends no event, because nothing about the task has
  // changed.
  EXPECT_EQ(tasks_.find_or_create_task(TaskType::GenerateEmbeddings, "Sincronizando correos", true), first);
  EXPECT_TRUE(events_.events().empty());
  // Reaching 100 percent does not end a task. It stays active until its status is set to an ended
  // one, so the next lookup still finds it.
  tasks_.update_progress(first, {1, 1, 100, {}});
  EXPECT_EQ(tasks_.find_or_create_task(TaskType::GenerateEmbeddings, "Sincronizando correos", true), first);
  tasks_.update_status(first, TaskStatus::Completed);
  // The completed task no longer matches by name, so a new one is made. The old one remains in the
  // registry, hence two tasks in all and one active.
  std::string second = tasks_.find_or_create_task(TaskType::GenerateEmbeddings, "Sincronizando correos", true);
  EXPECT_NE(second, first);
  EXPECT_EQ(tasks_.get_all_tasks().size(), 2u);
  EXPECT_EQ(tasks_.get_active_tasks().size(), 1u);
}

TEST_F(TaskManagerTest, CancelSetsTheFlagAndAbortsOnlyWorkStillGoingAfterTheGrace) {
  tasks_.cancel_task("unknown");  // nothing to do, nothing fails
  EXPECT_FALSE(tasks_.is_cancelled("unknown"));

  // A task created as not cancellable ignores the request, and its flag stays unset.
  std::string plain = tasks_.create_task(TaskType::IndexFolder, std::nullopt, false);
  tasks_.cancel_task(plain);
  EXPECT_FALSE(tasks_.is_cancelled(plain));

  // The abort handlers may run on another thread than the test's, so the counters are atomic.
  std::atomic<int> stuck_aborted{0}, ended_aborted{0};
  std::string stuck = tasks_.create_task(TaskType::DownloadFile, "stuck", true);
  std::string ended = tasks_.create_task(TaskType::DownloadFile, "ended", true);
  tasks_.register_abort_handle(stuck, [&] { ++stuck_aborted; });
  tasks_.register_abort_handle(ended, [&] { ++ended_aborted; });
  // Progress makes this task running, which lets the check below show that cancelling raises the
  // flag without touching the status.
  tasks_.update_progress(stuck, {1, 2, 50, {}});
  tasks_.cancel_task(stuck);
  tasks_.cancel_task(ended);
  EXPECT_TRUE(tasks_.is_cancelled(stuck));
  EXPECT_TRUE(tasks_.cancel_token(stuck).is_cancelled());
  EXPECT_EQ(tasks_.get_task(stuck)->status, TaskStatus::Running);  // the work reports its own end
  // This work reports its own end within the grace period, so its abort handler must not be called
  // later.
  tasks_.update_status(ended, TaskStatus::Cancelled);

  // Four cancels were made above, and those for the unknown and the non-cancellable task count
  // too. The clock may be advanced only once all four jobs are waiting, since a job that starts
  // later would measure its grace from the advanced time.
  ASSERT_TRUE(clock_.wait_for_waiters(4));  // a grace job for each cancel
  // Stops one millisecond short of the grace period to show that nothing is aborted early; the
  // next step reaches the limit exactly.
  clock_.advance(kCancelGrace - std::chrono::milliseconds(1));
  EXPECT_EQ(stuck_aborted.load(), 0);
  clock_.advance(std::chrono::milliseconds(1));
  // The final counts are read only after the pool has been shut down, so a woken grace job is not
  // still on its way to the handler.
  pool_.shutdown();
  EXPECT_EQ(stuck_aborted.load(), 1);
  EXPECT_EQ(ended_aborted.load(), 0);
}

TEST_F(TaskManagerTest, CleanupRemovesEndedTasksOfThatAgeAndKeepsActiveOnes) {
  std::string old_done = tasks_.create_task(TaskType::DownloadFile, std::nullopt, false);
  tasks_.update_status(old_done, TaskStatus::Completed);
  // Separates the two ended tasks by exactly 100 seconds, so the first cleanup tests the boundary
  // itself.
  clock_.advance(std::chrono::seconds(100));
  std::string new_done = tasks_.create_task(TaskType::DownloadFile, std::nullopt, false);
  tasks_.fail_task(new_done, "x");
  std::string running = tasks_.create_task(TaskType::DownloadFile, std::nullopt, false);
  // Makes the task running; a total of 0 is accepted.
  tasks_.update_progress(running, {0, 0, 0, {}});

  // The age limit is inclusive: the task that ended exactly 100 seconds ago goes, while the one
  // that ended just now stays.
  tasks_.cleanup_old_tasks(100);
  EXPECT_FALSE(tasks_.get_task(old_done));
  EXPECT_TRUE(tasks_.get_task(new_done));
  // With a limit of 0 even a task that ended at this very moment is removed, but the running one
  // is kept whatever its age.
  tasks_.cleanup_old_tasks(0);
  EXPECT_FALSE(tasks_.get_task(new_done));
  EXPECT_TRUE(tasks_.get_task(running));
}

}  // namespace
}  // namespace velmor::task_manager
