// The scheduled task store on a real database with a fake wall clock
// (Sunday 2025-06-08 12:00 UTC): what each operation stores and answers,
// when next_run moves, and the error texts.

#include "cron_scheduler/task_store.h"
#include "cron_scheduler/outcomes.h"

#include "store/store_test_support.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

namespace cron = velmor::cron_scheduler;
namespace core = velmor::core;
namespace store = velmor::store;
using nlohmann::json;

// Drops the value of a Result and keeps only whether it failed, so operations with different value
// types fit one std::function<core::Status()>. The Result is taken by value, which lets its error
// be moved out instead of copied.
template <class T>
core::Status status_of(core::Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

// The start time behind the dates expected below. Mexico City is six hours behind UTC on these
// dates, so a task for 09:00 there is due at 15:00 UTC, and the first Monday after this instant is
// 2025-06-09.
std::chrono::system_clock::time_point sunday_noon() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1749384000));  // 2025-06-08T12:00:00Z
}

// GoogleTest builds a new fixture for each test, so every test gets its own directory, clock and
// database, and rows never carry over from one test to another.
class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db", clock_);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test goes on
    // to dereference an empty db_.
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    db_ = std::make_unique<store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*db_);
  }

  // Creates a task that the test expects to be accepted. ASSERT macros cannot be used in a
  // function that returns a value, so a refusal is recorded with EXPECT and an empty task is
  // returned; the test then continues with that empty record.
  cron::ScheduledTask create(const std::string& expr, const std::string& tz = cron::kDefaultTaskZone,
                             const std::string& prompt = "Resume mis correos") {
    cron::NewScheduledTask t;
    t.cron_expr = expr;
    t.schedule_tz = tz;
    t.prompt = prompt;
    auto made = cron::create_scheduled_task(*db_, t, clock_);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : cron::ScheduledTask();
  }

  // Reads one stored column directly with SQL, so a check does not depend on how the store maps
  // rows to records. The id must name an existing row. The column name is joined into the text
  // because SQL parameters bind values, not identifiers. Integers come back as decimal text and a
  // null as "NULL", which keeps it distinct from an empty string.
  std::string column(const std::string& id, const std::string& name) {
    auto rows = db_->fetch_rows("SELECT " + name + " FROM scheduled_tasks WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    const store::Value& v = rows->front().value(0);
    if (v.is_null()) return "NULL";
    if (v.storage_class() == store::StorageClass::Integer) return std::to_string(v.integer());
    return v.text();
  }

  std::int64_t count() { return *db_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM scheduled_tasks", {}); }

  velmor::testing::TempDir dir_;
  velmor::testing::FakeClock clock_{sunday_noon()};
  // Declared last so that it is destroyed first: the store goes away while the clock and the
  // directory it was opened with still exist.
  std::unique_ptr<store::Store> db_;
};

TEST_F(TaskStoreTest, CreateStoresTheRowAndAnswersTheRecordBuilt) {
  // Must exist before the task is created, because the creation message is counted at the end of
  // the test.
  velmor::testing::LogCapture log;
  const cron::ScheduledTask t = create("0 9 * * 1-5");
  EXPECT_EQ(t.id.size(), 36u);
  // From Sunday noon, the first day within 1-5 is Monday 9 June; 09:00 in Mexico City is 15:00
  // UTC. Times are written in UTC with an explicit +00:00 offset, whatever the zone of the task.
  EXPECT_EQ(t.next_run, "2025-06-09T15:00:00+00:00");
  EXPECT_EQ(t.created_at, "2025-06-08T12:00:00+00:00");
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.consecutive_errors, 0);

  // Values that are not set appear as null keys and are not left out, so a reader can count on all
  // of the keys being there.
  const json expected = {{"id", t.id},
                         {"name", nullptr},
                         {"enabled", true},
                         {"schedule_expr", "0 9 * * 1-5"},
                         {"schedule_tz", "America/Mexico_City"},
                         {"prompt", "Resume mis correos"},
                         {"thread_id", nullptr},
                         {"generation_config", nullptr},
                         {"next_run", "2025-06-09T15:00:00+00:00"},
                         {"last_run", nullptr},
                         {"last_status", nullptr},
                         {"consecutive_errors", 0},
                         {"created_at", "2025-06-08T12:00:00+00:00"}};
  // to_json gives an ordered_json while the expected value is a plain json. Passing through text
  // brings both to the same type, and that comparison ignores key order.
  EXPECT_EQ(json::parse(cron::to_json(t).dump()), expected);
  // Key order was lost in the comparison above, so it is checked separately on the ordered value:
  // both ends and one position in the middle.
  std::vector<std::string> keys;
  const nlohmann::ordered_json written = cron::to_json(t);
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "created_at");
  EXPECT_EQ(keys[7], "generation_config");

  EXPECT_EQ(column(t.id, "enabled"), "1");
  EXPECT_EQ(column(t.id, "schedule_tz"), "America/Mexico_City");
  EXPECT_EQ(column(t.id, "consecutive_errors"), "0");
  EXPECT_EQ(column(t.id, "last_run"), "NULL");

  // Reading the row back must give the same JSON as the record that create returned, which ties
  // the answer of create to what was really stored.
  auto listed = cron::list_scheduled_tasks(*db_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(cron::to_json(listed->front()), cron::to_json(t));
  EXPECT_EQ(log.count("Created task '" + t.id + "' with schedule '0 9 * * 1-5'"), 1u);
}

// An empty prompt is accepted and stored as an empty string, not as a null.
TEST_F(TaskStoreTest, CreateKeepsThreadGenerationAndEmptyPrompt) {
  cron::NewScheduledTask t;
  t.name = "Correo";
  t.cron_expr = "0 8 * * 1";
  t.prompt = "";
  t.thread_id = 42;
  t.generation_config = json{{"temperature", 0.5}, {"model", "x"}};
  auto made = cron::create_scheduled_task(*db_, t, clock_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(column(made->id, "thread_id"), "42");
  EXPECT_EQ(column(made->id, "prompt"), "");
  // A plain json object keeps its keys sorted, so "model" is stored ahead of "temperature"
  // although it was given second.
  EXPECT_EQ(column(made->id, "generation_config"), R"({"model":"x","temperature":0.5})");
  auto listed = cron::list_scheduled_tasks(*db_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->front().generation_config, *t.generation_config);
  EXPECT_EQ(listed->front().name, "Correo");
}

TEST_F(TaskStoreTest, CreateRefusalsStoreNothing) {
  struct Case {
    const char* expr;
    const char* tz;
    const char* message;
  };
  // The first case has a valid expression with an unknown zone. The second has fields that are
  // each within range, but 30 February never comes, so the search for a next run finds nothing.
  for (const Case& c : {Case{"0 9 * * 1", "Europe/Madird", "Invalid timezone: Europe/Madird"},
                        Case{"0 0 30 2 *", "UTC", "No upcoming schedule for '0 0 30 2 *'"}}) {
    cron::NewScheduledTask t;
    t.cron_expr = c.expr;
    t.schedule_tz = c.tz;
    auto made = cron::create_scheduled_task(*db_, t, clock_);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.message);
  }
  // Checked once after both refusals: neither may leave a row behind.
  EXPECT_EQ(count(), 0);
}

TEST_F(TaskStoreTest, ListsByNextRunDisabledOnesIncluded) {
  EXPECT_TRUE(cron::list_scheduled_tasks(*db_)->empty());
  // Created as Wednesday, Monday, Tuesday, so that a list in insertion order would fail the checks
  // below.
  const auto later = create("0 9 * * 3");    // Wednesday
  const auto sooner = create("0 9 * * 1");   // Monday
  const auto middle = create("0 9 * * 2");   // Tuesday
  // Disabling leaves next_run in place, so the Monday task still sorts first; disabled tasks are
  // neither filtered out nor moved to the end.
  ASSERT_TRUE(cron::set_scheduled_task_enabled(*db_, sooner.id, false, clock_).ok());
  auto listed = cron::list_scheduled_tasks(*db_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, sooner.id);
  EXPECT_FALSE((*listed)[0].enabled);
  EXPECT_EQ((*listed)[1].id, middle.id);
  EXPECT_EQ((*listed)[2].id, later.id);
}

TEST_F(TaskStoreTest, UpdateMovesNextRunOnlyWhenTheExpressionChanges) {
  cron::NewScheduledTask n;
  n.name = "old";
  n.cron_expr = "0 9 * * 1";
  n.schedule_tz = "UTC";
  n.prompt = "p";
  const auto t = *cron::create_scheduled_task(*db_, n, clock_);
  // Plants a past next_run and an error count that create would not produce, so that any
  // recomputation or reset by the updates below becomes visible.
  ASSERT_TRUE(db_->execute("UPDATE scheduled_tasks SET next_run = '2020-01-01T00:00:00+00:00', consecutive_errors = 3 "
                           "WHERE id = ?",
                           {t.id})
                  .ok());

  // With the same expression, next_run stays as planted even though it lies in the past, and the
  // error count stays at 3. The name is replaced and not merged: passing nullopt clears the stored
  // "old".
  auto same = cron::update_scheduled_task(*db_, t.id, std::nullopt, "0 9 * * 1", "new prompt", clock_);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->next_run, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(same->prompt, "new prompt");
  EXPECT_EQ(same->name, std::nullopt);
  EXPECT_EQ(same->consecutive_errors, 3);

  // A changed expression is evaluated from the clock in the zone stored with the row. Tuesday
  // 09:00 in UTC gives 09:00; the default zone would have given 15:00.
  auto moved = cron::update_scheduled_task(*db_, t.id, std::string("n"), "0 9 * * 2", "new prompt", clock_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moved->next_run, "2025-06-10T09:00:00+00:00");  // stored zone UTC, not the default
  EXPECT_EQ(moved->schedule_tz, "UTC");
  EXPECT_EQ(moved->name, "n");

  auto bad = cron::update_scheduled_task(*db_, t.id, std::nullopt, "nope", "x", clock_);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix. Only the fixed part of the message is compared,
  // because the rest is the detail of the parse failure.
  EXPECT_EQ(bad.error().message().rfind("Invalid cron expression 'nope': ", 0), 0u);
  // The refused call also carried a new prompt. Neither the prompt nor the expression may change,
  // so an update is stored whole or not at all.
  EXPECT_EQ(column(t.id, "prompt"), "new prompt");
  EXPECT_EQ(column(t.id, "schedule_expr"), "0 9 * * 2");
}

TEST_F(TaskStoreTest, EnablingRecomputesAndClearsTheCountDisablingKeepsNextRun) {
  const auto t = create("0 9 * * 1");
  // Puts the row in the state that repeated failures leave: disabled with a count of five. The old
  // next_run shows whether enabling computes a new one.
  ASSERT_TRUE(db_->execute("UPDATE scheduled_tasks SET enabled = 0, consecutive_errors = 5, next_run = "
                           "'2020-01-01T00:00:00+00:00' WHERE id = ?",
                           {t.id})
                  .ok());
  // The clock now stands at Tuesday 10 June 12:00 UTC. Monday the 9th has passed, so enabling must
  // give Monday the 16th at 15:00 UTC.
  clock_.advance(std::chrono::hours(24 * 2));  // Tuesday
  ASSERT_TRUE(cron::set_scheduled_task_enabled(*db_, t.id, true, clock_).ok());
  EXPECT_EQ(column(t.id, "enabled"), "1");
  EXPECT_EQ(column(t.id, "consecutive_errors"), "0");
  EXPECT_EQ(column(t.id, "next_run"), "2025-06-16T15:00:00+00:00");

  // Disabling only has to turn the flag off; next_run keeps the value that enabling computed.
  ASSERT_TRUE(cron::set_scheduled_task_enabled(*db_, t.id, false, clock_).ok());
  EXPECT_EQ(column(t.id, "enabled"), "0");
  EXPECT_EQ(column(t.id, "next_run"), "2025-06-16T15:00:00+00:00");
}

TEST_F(TaskStoreTest, EnablingAScheduleWithoutFutureLeavesTheRowAlone) {
  // The seven-field form has seconds first and the year last, so this schedule has exactly one
  // run, at midnight on 2026-01-01.
  const auto t = create("0 0 0 1 1 * 2026", "UTC");
  ASSERT_TRUE(cron::set_scheduled_task_enabled(*db_, t.id, false, clock_).ok());
  // Moves the clock to 2026-06-08, after that single run. Enabling must compute the next run
  // before it writes anything, or the row would end up enabled with no run ahead.
  clock_.advance(std::chrono::hours(24 * 365));
  auto enabled = cron::set_scheduled_task_enabled(*db_, t.id, true, clock_);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().message(), "No upcoming schedule for '0 0 0 1 1 * 2026'");
  EXPECT_EQ(column(t.id, "enabled"), "0");
  EXPECT_EQ(column(t.id, "next_run"), "2026-01-01T00:00:00+00:00");
}

TEST_F(TaskStoreTest, UnknownIdsAreNotFoundExceptForDisabling) {
  const std::string id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(cron::update_scheduled_task(*db_, id, std::nullopt, "0 9 * * 1", "p", clock_).error().message(),
            "Task not found: " + id);
  EXPECT_EQ(cron::set_scheduled_task_enabled(*db_, id, true, clock_).error().message(), "Task not found: " + id);
  EXPECT_EQ(cron::delete_scheduled_task(*db_, id).error().message(), "Task not found: " + id);
  // Disabling an id that does not exist succeeds, since the outcome asked for already holds.
  // Enabling needs the stored schedule and so reports the missing task.
  EXPECT_TRUE(cron::set_scheduled_task_enabled(*db_, id, false, clock_).ok());

  const auto t = create("0 9 * * 1");
  EXPECT_TRUE(cron::delete_scheduled_task(*db_, t.id).ok());
  // The second delete of the same id fails, which shows that the first one really removed the row.
  EXPECT_EQ(cron::delete_scheduled_task(*db_, t.id).error().message(), "Task not found: " + t.id);
}

TEST_F(TaskStoreTest, GenerationConfigThatIsNotJsonReadsAsNull) {
  const auto t = create("0 9 * * 1");
  // Written with SQL because create takes a JSON value and could not store this text. One
  // unreadable configuration must not make the whole list fail; the field simply reads as not set.
  ASSERT_TRUE(db_->execute("UPDATE scheduled_tasks SET generation_config = 'not json' WHERE id = ?", {t.id}).ok());
  auto listed = cron::list_scheduled_tasks(*db_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->front().generation_config, std::nullopt);
  EXPECT_TRUE(cron::to_json(listed->front())["generation_config"].is_null());
}

TEST_F(TaskStoreTest, DatabaseFailuresAnswerTheStepsMessageOnly) {
  const auto t = create("0 9 * * 1");
  // With the table gone, the statements of every operation fail, while the schedules themselves
  // are still valid. The failures therefore come from the database and not from evaluating an
  // expression.
  ASSERT_TRUE(db_->execute("DROP TABLE scheduled_tasks").ok());
  struct Case {
    const char* what;
    std::function<core::Status()> run;
    const char* message;
  };
  // The messages show which step failed: update and enable stop while fetching the task, but
  // disable reports its own write. The lambdas capture by reference, so they may run only within
  // this test.
  const std::vector<Case> cases = {
      {"list", [&] { return status_of(cron::list_scheduled_tasks(*db_)); }, "Failed to list scheduled tasks"},
      {"create", [&] { cron::NewScheduledTask n; n.cron_expr = "0 9 * * 1"; return status_of(cron::create_scheduled_task(*db_, n, clock_)); },
       "Failed to create scheduled task"},
      {"update", [&] { return status_of(cron::update_scheduled_task(*db_, t.id, std::nullopt, "0 9 * * 1", "p", clock_)); },
       "Failed to fetch task for update"},
      {"enable", [&] { return cron::set_scheduled_task_enabled(*db_, t.id, true, clock_); }, "Failed to fetch task"},
      {"disable", [&] { return cron::set_scheduled_task_enabled(*db_, t.id, false, clock_); }, "Failed to disable task"},
      {"delete", [&] { return cron::delete_scheduled_task(*db_, t.id); }, "Failed to delete scheduled task"},
  };
  for (const Case& c : cases) {
    core::Status s = c.run();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
    // full_message must equal the short message, so no database detail is attached to the error.
    EXPECT_EQ(s.error().full_message(), c.message) << c.what;
  }
}

// ---- outcomes of a run -------------------------------------------------------

struct OutcomeCase {
  const char* what;
  int errors_before;
  // Takes the store, id and clock as arguments because the table is built before the task of each
  // case exists.
  std::function<core::Status(const store::Store&, const std::string&, core::Clock&)> record;
  // The expected values are text because column() returns text, also for integer columns.
  std::string errors_after;
  std::string enabled_after;
  std::string status_after;
  bool last_run_written;
};

// The limit is five failures in a row. Going from 3 to 4 leaves the task enabled, while going from
// 4 to 5 disables it. A success resets the count to 0, and a skip leaves it as it was.
TEST_F(TaskStoreTest, OutcomesMoveNextRunAndCountFailures) {
  const std::vector<OutcomeCase> cases = {
      {"failure 3", 3, [](auto& db, auto& id, auto& c) { return cron::record_task_failure(db, id, "boom", c); }, "4",
       "1", "error: boom", true},
      {"failure 4", 4, [](auto& db, auto& id, auto& c) { return cron::record_task_failure(db, id, "boom", c); }, "5",
       "0", "error: boom", true},
      {"success 4", 4, [](auto& db, auto& id, auto& c) { return cron::record_task_success(db, id, c); }, "0", "1",
       "success", true},
      {"skip 2", 2, [](auto& db, auto& id, auto& c) { return cron::record_task_skip(db, id, "modelos no listos", c); },
       "2", "1", "skipped: modelos no listos", false},
  };
  for (const OutcomeCase& c : cases) {
    velmor::testing::LogCapture log;
    const auto t = create("0 9 * * 1");
    // Old values in next_run and last_run show which of them an outcome writes. Without them, an
    // untouched column could not be told from a rewritten one.
    ASSERT_TRUE(db_->execute("UPDATE scheduled_tasks SET consecutive_errors = ?, next_run = '2020-01-01T00:00:00+00:00', "
                             "last_run = '2020-01-01T00:00:00+00:00' WHERE id = ?",
                             {c.errors_before, t.id})
                    .ok());
    core::Status s = c.record(*db_, t.id, clock_);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().full_message();
    EXPECT_EQ(column(t.id, "consecutive_errors"), c.errors_after) << c.what;
    EXPECT_EQ(column(t.id, "enabled"), c.enabled_after) << c.what;
    EXPECT_EQ(column(t.id, "last_status"), c.status_after) << c.what;
    // Every outcome moves next_run to the coming Monday, even the fifth failure, which disables
    // the task as well.
    EXPECT_EQ(column(t.id, "next_run"), "2025-06-09T15:00:00+00:00") << c.what;
    // A skip is not a run, so last_run keeps its planted value; success and failure set it to the
    // current time.
    EXPECT_EQ(column(t.id, "last_run"), c.last_run_written ? "2025-06-08T12:00:00+00:00" : "2020-01-01T00:00:00+00:00")
        << c.what;
    if (std::string(c.what) == "failure 3") EXPECT_EQ(log.count("Task '" + t.id + "' failed (4/5): boom"), 1u);
    if (std::string(c.what) == "failure 4")
      EXPECT_EQ(log.count("Task '" + t.id + "' auto-disabled after 5 consecutive failures"), 1u);
  }
}

TEST_F(TaskStoreTest, RecordingOnAMondayAfternoonGivesTheNextMonday) {
  const auto t = create("0 9 * * 1");
  // 16:00 UTC is 10:00 in Mexico City, an hour after that day's run. The next run is computed from
  // the current time, so it falls on the 16th and does not repeat the 9th.
  clock_.advance(std::chrono::hours(28));  // Monday 16:00 UTC
  ASSERT_TRUE(cron::record_task_success(*db_, t.id, clock_).ok());
  EXPECT_EQ(column(t.id, "next_run"), "2025-06-16T15:00:00+00:00");
  EXPECT_EQ(column(t.id, "last_run"), "2025-06-09T16:00:00+00:00");
}

TEST_F(TaskStoreTest, RecordingForAGoneTaskIsNotFound) {
  // Recording an outcome reports a missing task in all three forms, unlike disabling one.
  const std::string id = "gone";
  EXPECT_EQ(cron::record_task_success(*db_, id, clock_).error().message(), "Task not found: gone");
  EXPECT_EQ(cron::record_task_skip(*db_, id, "r", clock_).error().message(), "Task not found: gone");
  EXPECT_EQ(cron::record_task_failure(*db_, id, "e", clock_).error().message(), "Task not found: gone");
}

// A schedule broken by hand would stay due on every tick; it is stopped instead.
TEST_F(TaskStoreTest, AScheduleThatNoLongerEvaluatesStopsTheTask) {
  for (int which = 0; which < 3; ++which) {
    const auto t = create("0 9 * * 1");
    // Create would refuse this zone, so it is written with SQL. The count starts at 1 to show
    // below that it is raised, and not reset or left alone.
    ASSERT_TRUE(db_->execute("UPDATE scheduled_tasks SET schedule_tz = 'Mars/Base', consecutive_errors = 1 WHERE id = ?",
                             {t.id})
                    .ok());
    core::Status s = which == 0   ? cron::record_task_success(*db_, t.id, clock_)
                     : which == 1 ? cron::record_task_skip(*db_, t.id, "r", clock_)
                                  : cron::record_task_failure(*db_, t.id, "e", clock_);
    // The call returns the evaluation error and still changes the row, so a failed status does not
    // mean that nothing was stored.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Invalid timezone: Mars/Base");
    EXPECT_EQ(column(t.id, "enabled"), "0") << which;
    EXPECT_EQ(column(t.id, "last_status"), "error: Invalid timezone: Mars/Base") << which;
    // Even a recorded success or skip counts as a failure here, taking 1 to 2. The task is
    // disabled at once, without waiting for the limit of five.
    EXPECT_EQ(column(t.id, "consecutive_errors"), "2") << which;
    EXPECT_EQ(column(t.id, "last_run"), "2025-06-08T12:00:00+00:00") << which;
    // No new time can be computed in an unknown zone, so next_run keeps the value from creation.
    EXPECT_EQ(column(t.id, "next_run"), t.next_run) << which;
  }
}

}  // namespace
