// The five scheduled-prompt commands through the dispatcher on a real
// database: answers, what is stored, and the error texts.

#include "commands/commands.h"
#include "core/task_pool.h"
#include "core/time.h"
#include "desktop/ipc_support.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

namespace {

namespace core = velmor::core;
using nlohmann::json;
using velmor::testing::IpcAnswer;

// Each test gets its own fixture, and with it a new database in a new temporary directory, so rows
// made by one test are not seen by another. The tests go through the dispatcher for the commands
// themselves and reach past it, with SQL on the store, only to plant values a command would not
// produce.
class CronCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    auto store = std::make_shared<velmor::store::Store>(std::move(opened).value());
    // The tables have to exist before the first command runs.
    velmor::testing::create_full_schema(*store);
    app_state_ = std::make_shared<velmor::state::AppState>();
    app_state_->store = store;
    // The dispatcher member was built while the states and the registry were still empty. Both are
    // filled here, before a test can make its first call.
    app_.managed.manage(app_state_);
    velmor::commands::register_cron_commands(registry_);
  }

  IpcAnswer call(const std::string& name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, name, std::move(payload), &app_);
  }

  // For payloads expected to succeed. Dumping and parsing turns the ordered answer into plain
  // json, whose objects compare without regard to the order their keys were written in.
  json create(json payload) {
    IpcAnswer a = call("scheduler_cron_create", std::move(payload));
    EXPECT_TRUE(a.ok) << a.value.dump();
    return json::parse(a.value.dump());
  }

  // Members are destroyed in reverse order, so the directory outlives the state that holds the
  // open store, and the dispatcher goes before the registry, states and pool it was given.
  velmor::testing::TempDir dir_;
  std::shared_ptr<velmor::state::AppState> app_state_;
  velmor::testing::FakeApp app_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry_;
  velmor::ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

TEST_F(CronCommandsTest, CreateAnswersTheTaskInTheDefaultZone) {
  IpcAnswer empty = call("scheduler_cron_list");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.dump(), "[]");

  // Read before the call, so that the next run worked out inside it has to be later than this
  // instant.
  const core::Instant before = core::Instant::now();
  IpcAnswer made = call("scheduler_cron_create", {{"cronExpr", "0 8 * * 1"}, {"message", "Resume mis correos"}});
  ASSERT_TRUE(made.ok) << made.value.dump();
  std::vector<std::string> keys;
  // Key order is checked on the answer itself, because plain json sorts its keys and the order
  // would be lost after the conversion below.
  for (auto it = made.value.begin(); it != made.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "schedule_expr", "schedule_tz", "prompt",
                                            "thread_id", "generation_config", "next_run", "last_run", "last_status",
                                            "consecutive_errors", "created_at"}));
  const json t = json::parse(made.value.dump());
  EXPECT_EQ(t["schedule_tz"], "America/Mexico_City");
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["prompt"], "Resume mis correos");
  for (const char* k : {"name", "thread_id", "generation_config", "last_run", "last_status"})
    EXPECT_TRUE(t[k].is_null()) << k;
  EXPECT_EQ(t["consecutive_errors"], 0);

  // The next Monday at 08:00 in Mexico City (UTC-6): 14:00 UTC, within a week.
  const std::string next = t["next_run"];
  // Ten characters of date plus the fifteen of "T14:00:00+00:00". The length is asserted first
  // because substr(10) throws on a string shorter than that.
  ASSERT_EQ(next.size(), 25u);
  EXPECT_EQ(next.substr(10), "T14:00:00+00:00");
  auto at = core::parse_rfc3339(next);
  ASSERT_TRUE(at.ok());
  EXPECT_GT(*at, before);
  // A weekly schedule has to come round again within seven days, so a later instant would mean
  // that an occurrence was skipped.
  EXPECT_LE(at->since(before), std::chrono::hours(24 * 7));
  const auto days = std::chrono::floor<std::chrono::days>(at->to_sys());
  // The weekday is taken from the UTC date. That works here because 08:00 at UTC-6 is 14:00 UTC on
  // the same day, still Monday.
  EXPECT_EQ(std::chrono::weekday(days), std::chrono::Monday);

  IpcAnswer listed = call("scheduler_cron_list");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  // The list has to show the same task as the create answer, field by field, which also shows that
  // what was answered is what was stored.
  EXPECT_EQ(json::parse(listed.value[0].dump()), t);
}

// The page sends the desktop's zone: the time picked is read there.
TEST_F(CronCommandsTest, CreateReadsTheTimeInTheZoneItIsGiven) {
  struct Case {
    const char* zone;
    const char* utc_time;  // of Monday 08:00 in that zone
  };
  // Tokyo is nine hours ahead of UTC, so Monday 08:00 there is Sunday 23:00 UTC. Neither zone
  // changes its clocks during the year, so the expected times hold on whatever date the test runs.
  for (const Case& c : {Case{"UTC", "T08:00:00+00:00"}, Case{"Asia/Tokyo", "T23:00:00+00:00"}}) {
    SCOPED_TRACE(c.zone);
    const json t = create({{"cronExpr", "0 8 * * 1"}, {"message", "m"}, {"scheduleTz", c.zone}});
    EXPECT_EQ(t["schedule_tz"], c.zone);
    const std::string next = t["next_run"];
    ASSERT_EQ(next.size(), 25u);
    EXPECT_EQ(next.substr(10), c.utc_time);
  }
}

TEST_F(CronCommandsTest, CreateKeepsNameAndThread) {
  const json t = create({{"name", "Correo"}, {"cronExpr", "0 8 * * 1"}, {"message", "m"}, {"threadId", 7}});
  EXPECT_EQ(t["name"], "Correo");
  EXPECT_EQ(t["thread_id"], 7);
  // An explicit null for an optional argument has to be accepted and stored as no value, not
  // refused as a wrong type.
  const json nameless = create({{"name", nullptr}, {"cronExpr", "0 8 * * 1"}, {"message", "m"}, {"threadId", nullptr}});
  EXPECT_TRUE(nameless["name"].is_null());
  EXPECT_TRUE(nameless["thread_id"].is_null());
}

TEST_F(CronCommandsTest, RefusalsAnswerTheMessageAndStoreNothing) {
  struct Case {
    json payload;
    std::string message;  // prefix
  };
  // The second case is a well-formed expression that names 30 February, a day that does not exist,
  // so it passes parsing and fails only when the next run is looked for.
  const std::vector<Case> cases = {
      {{{"cronExpr", "every monday"}, {"message", "m"}}, "Invalid cron expression 'every monday': "},
      {{{"cronExpr", "0 0 30 2 *"}, {"message", "m"}}, "No upcoming schedule for '0 0 30 2 *'"},
      {{{"cronExpr", "0 8 * * 1"}, {"message", "m"}, {"scheduleTz", "Marte/Olimpo"}}, "Invalid timezone: Marte/Olimpo"},
      {{{"message", "m"}}, ""},  // the command layer's own message
      {{{"cronExpr", 5}, {"message", "m"}}, ""},
  };
  for (const Case& c : cases) {
    IpcAnswer a = call("scheduler_cron_create", c.payload);
    ASSERT_FALSE(a.ok) << c.payload.dump();
    ASSERT_TRUE(a.value.is_string()) << a.value.dump();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // Comparing a prefix leaves the parser's own detail after the colon free to change.
    EXPECT_EQ(a.value.get<std::string>().rfind(c.message, 0), 0u) << a.value.dump();
  }
  // Checked once after all the cases: a row left behind by one of the refusals would show up here.
  EXPECT_EQ(call("scheduler_cron_list").value.dump(), "[]");
}

TEST_F(CronCommandsTest, UpdateKeepsNextRunForTheSameExpressionAndClearsTheName) {
  const json t = create({{"name", "n"}, {"cronExpr", "0 8 * * 1"}, {"message", "m"}});
  const std::string id = t["id"];
  // Plants a time in the past that a fresh calculation could not give, so the next answer shows
  // whether next_run was kept or worked out again.
  ASSERT_TRUE(app_state_->store->execute("UPDATE scheduled_tasks SET next_run = '2020-01-01T00:00:00+00:00'").ok());
  // The same expression with a new message: the prompt changes, next_run stays at the planted
  // value, and the null name replaces "n".
  IpcAnswer same = call("scheduler_cron_update", {{"id", id}, {"name", nullptr}, {"cronExpr", "0 8 * * 1"}, {"message", "m2"}});
  ASSERT_TRUE(same.ok) << same.value.dump();
  EXPECT_EQ(same.value["next_run"], "2020-01-01T00:00:00+00:00");
  EXPECT_TRUE(same.value["name"].is_null());
  EXPECT_EQ(same.value["prompt"], "m2");

  // A different expression makes next_run be worked out again. No zone is sent, and 09:00 in the
  // default zone is 15:00 UTC.
  IpcAnswer moved = call("scheduler_cron_update", {{"id", id}, {"cronExpr", "0 9 * * 2"}, {"message", "m2"}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["next_run"].get<std::string>().substr(10), "T15:00:00+00:00");

  IpcAnswer missing = call("scheduler_cron_update", {{"id", "nope"}, {"cronExpr", "0 9 * * 2"}, {"message", "m"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Task not found: nope");
}

TEST_F(CronCommandsTest, EnableDisableAndDelete) {
  const json t = create({{"cronExpr", "0 8 * * 1"}, {"message", "m"}});
  const std::string id = t["id"];
  // Puts the task in the state enabling has to repair: switched off, five errors counted and a
  // next run long past.
  ASSERT_TRUE(app_state_->store
                  ->execute("UPDATE scheduled_tasks SET enabled = 0, consecutive_errors = 5, next_run = "
                            "'2020-01-01T00:00:00+00:00'")
                  .ok());
  IpcAnswer on = call("scheduler_cron_set_enabled", {{"id", id}, {"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value.dump();
  EXPECT_TRUE(on.value.is_null());
  // Enabling answers null, so its effect has to be read back through the list.
  const json row = json::parse(call("scheduler_cron_list").value[0].dump());
  EXPECT_EQ(row["enabled"], true);
  EXPECT_EQ(row["consecutive_errors"], 0);
  // The planted 2020 time must have been replaced. Left in place, it would make the task look
  // overdue as soon as it was switched on.
  EXPECT_GT(*core::parse_rfc3339(row["next_run"].get<std::string>()), core::Instant::now());

  // The two directions differ for an unknown id: switching off succeeds quietly, while switching
  // on fails with "Task not found".
  IpcAnswer off_unknown = call("scheduler_cron_set_enabled", {{"id", "nope"}, {"enabled", false}});
  ASSERT_TRUE(off_unknown.ok);
  EXPECT_TRUE(off_unknown.value.is_null());
  IpcAnswer on_unknown = call("scheduler_cron_set_enabled", {{"id", "nope"}, {"enabled", true}});
  ASSERT_FALSE(on_unknown.ok);
  EXPECT_EQ(on_unknown.value, "Task not found: nope");

  IpcAnswer first = call("scheduler_cron_delete", {{"id", id}});
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(first.value.is_null());
  // Deleting is not repeatable: the second call finds no row and reports the id it was given.
  IpcAnswer second = call("scheduler_cron_delete", {{"id", id}});
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value, "Task not found: " + id);
}

}  // namespace
