// The scheduler tools on a real database with a fake wall clock (Sunday
// 2025-06-08 12:00 UTC): what each tool stores and the texts it answers.

#include "mcp_servers/internal/scheduler/scheduler_server.h"

#include "golden_definitions.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"
#include "support/log_since.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace velmor::mcp_servers::scheduler {
namespace {

using nlohmann::json;

// Each test gets its own temporary database and server. The members are destroyed in reverse order
// of declaration, so the server and the store go before the clock and the directory they were
// built on; keep dir_ and clock_ declared first.
class SchedulerToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db", clock_);
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    // The store is shared because the server keeps working on it while the tests read and change
    // the same rows directly through db_, which is how stored values are checked apart from the
    // tool's answers.
    db_ = std::make_shared<store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*db_);
    server_ = make_scheduler_server(db_, clock_);
  }

  std::string call_text(const std::string& tool, const json& args) {
    return server_->call_tool(tool, args, core::CancellationToken::none());
  }
  json call(const std::string& tool, const json& args) { return json::parse(call_text(tool, args)); }
  std::string column(const std::string& id, const std::string& name) {
    auto rows = db_->fetch_rows("SELECT " + name + " FROM scheduled_tasks WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    if (!rows.ok() || rows->empty()) return "<none>";
    const store::Value& v = rows->front().value(0);
    if (v.is_null()) return "NULL";
    if (v.storage_class() == store::StorageClass::Integer) return std::to_string(v.integer());
    return v.text();
  }
  std::int64_t count() { return *db_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM scheduled_tasks", {}); }
  // Creates a task in the default zone and returns its id. The name key is left out altogether
  // when no name is given. A refused create has no id, so the conversion from JSON null to a
  // string throws and ends the test there.
  std::string create(const std::string& expr, const std::optional<std::string>& name = std::nullopt) {
    json args = {{"cron_expr", expr}, {"prompt", "Resume mis correos"}};
    if (name) args["name"] = *name;
    return call("scheduler_create", args)["id"];
  }

  velmor::testing::TempDir dir_;
  velmor::testing::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1749384000))};
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<ToolServer> server_;
};

// The arguments go in with prompt first but are logged with cron_expr first, because
// nlohmann::json keeps object keys sorted. Comparing with a list of exactly one message also rules
// out a second entry carrying the answer.
TEST_F(SchedulerToolsTest, ACallLogsItsArgumentsButNotItsAnswer) {
  velmor::testing::LogSince log;
  call("scheduler_create", {{"prompt", "Resume mis correos"}, {"cron_expr", "0 9 * * *"}});
  EXPECT_EQ(log.messages("scheduler_server"),
            std::vector<std::string>{
                R"(call_tool: scheduler_create with args: {"cron_expr":"0 9 * * *","prompt":"Resume mis correos"})"});
}

// The whole text is compared, which fixes the two-space indent and the key order, id first and not
// alphabetical. Monday 09:00 in Mexico City is UTC-6, hence a next run at 15:00 UTC on June 9, the
// day after the fake now. The zone is filled in and stored although the call never names one.
TEST_F(SchedulerToolsTest, CreateWithTheDefaultZone) {
  const std::string text = call_text("scheduler_create", {{"cron_expr", "0 9 * * 1"}, {"prompt", "Resume"}});
  const std::string id = json::parse(text)["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(text, "{\n  \"id\": \"" + id +
                      "\",\n  \"name\": null,\n  \"enabled\": true,\n  \"schedule_expr\": \"0 9 * * 1\",\n  "
                      "\"schedule_tz\": \"America/Mexico_City\",\n  \"prompt\": \"Resume\",\n  \"next_run\": "
                      "\"2025-06-09T15:00:00+00:00\",\n  \"last_run\": null,\n  \"last_status\": null,\n  "
                      "\"consecutive_errors\": 0\n}");
  EXPECT_EQ(column(id, "schedule_tz"), "America/Mexico_City");
  EXPECT_EQ(column(id, "enabled"), "1");
  EXPECT_EQ(column(id, "name"), "NULL");
  EXPECT_EQ(column(id, "next_run"), "2025-06-09T15:00:00+00:00");
  EXPECT_EQ(column(id, "created_at"), "2025-06-08T12:00:00+00:00");
}

TEST_F(SchedulerToolsTest, CreateRefusalsStoreNothing) {
  struct Case {
    json args;
    // Only the start of the message is compared, since the cron and type errors go on with details
    // that this test leaves open.
    std::string message;  // prefix
  };
  const Case cases[] = {
      {{{"cron_expr", "0 9 * * 1"}, {"prompt", "p"}, {"schedule_tz", "Mars/Olympus"}}, "Invalid timezone: Mars/Olympus"},
      {{{"cron_expr", "61 * * * *"}, {"prompt", "p"}}, "Invalid cron expression '61 * * * *': "},
      {{{"cron_expr", "0 9 * * 1"}}, "missing field `prompt`"},
      {{{"cron_expr", 5}, {"prompt", "p"}}, "invalid type: "},
  };
  for (const auto& c : cases) {
    const json answer = call("scheduler_create", c.args);
    EXPECT_EQ(answer["error"], true);
    EXPECT_EQ(answer["message"].get<std::string>().substr(0, c.message.size()), c.message) << answer.dump();
  }
  // Checked once after the loop: a row left behind by any of the refused calls would show up here.
  EXPECT_EQ(count(), 0);
}

TEST_F(SchedulerToolsTest, UpdateKeepsOrMovesTheNextRunAndWritesTheName) {
  const std::string id = create("0 9 * * 1", "lunes");
  // The clock moves to 14:00 UTC on Sunday, 08:00 in Mexico City, still ahead of Monday 09:00. The
  // unchanged expression therefore keeps its run at 15:00 UTC on June 9.
  clock_.advance(std::chrono::hours(2));
  json same = call("scheduler_update", {{"id", id}, {"cron_expr", "0 9 * * 1"}, {"prompt", "otro"}, {"name", "x"}});
  EXPECT_EQ(same["next_run"], "2025-06-09T15:00:00+00:00");
  EXPECT_EQ(same["name"], "x");
  EXPECT_EQ(same["prompt"], "otro");
  // The new expression means 18:00 local time. At 08:00 local that is still to come the same
  // Sunday, and 18:00 at UTC-6 is midnight UTC, so the date reads June 9. Leaving the name out of
  // an update clears it: "x" from the previous call becomes null in both the answer and the row.
  json moved = call("scheduler_update", {{"id", id}, {"cron_expr", "0 18 * * *"}, {"prompt", "otro"}});
  EXPECT_EQ(moved["next_run"], "2025-06-09T00:00:00+00:00");
  EXPECT_EQ(moved["name"], nullptr);
  EXPECT_EQ(column(id, "name"), "NULL");
  EXPECT_EQ(call("scheduler_update", {{"id", "nope"}, {"cron_expr", "* * * * *"}, {"prompt", "p"}})["message"],
            "Task not found: nope");
}

// The second delete of the same id is answered as a missing task, so deleting is not idempotent
// for the caller.
TEST_F(SchedulerToolsTest, DeleteAnswersAndMissingTasks) {
  const std::string id = create("0 9 * * 1");
  EXPECT_EQ(call_text("scheduler_delete", {{"id", id}}), "{\n  \"deleted\": true,\n  \"id\": \"" + id + "\"\n}");
  EXPECT_EQ(call("scheduler_delete", {{"id", id}})["message"], "Task not found: " + id);
  EXPECT_EQ(count(), 0);
}

TEST_F(SchedulerToolsTest, SetEnabled) {
  const std::string id = create("0 9 * * 1");
  // The row is set by SQL to look like a task that was switched off after three errors. Enabling
  // it must then do two things, set enabled to 1 and bring the error count back to 0.
  ASSERT_TRUE(db_->execute("UPDATE scheduled_tasks SET consecutive_errors = 3, enabled = 0 WHERE id = ?", {id}).ok());
  EXPECT_EQ(call_text("scheduler_set_enabled", {{"id", id}, {"enabled", true}}),
            "{\n  \"enabled\": true,\n  \"id\": \"" + id + "\"\n}");
  EXPECT_EQ(column(id, "consecutive_errors"), "0");
  EXPECT_EQ(column(id, "enabled"), "1");
  EXPECT_EQ(call("scheduler_set_enabled", {{"id", id}, {"enabled", false}})["enabled"], false);
  EXPECT_EQ(column(id, "enabled"), "0");

  // As the store behaves: pausing an unknown id is a success, resuming one is not.
  EXPECT_EQ(call("scheduler_set_enabled", {{"id", "ghost"}, {"enabled", false}}),
            (json{{"enabled", false}, {"id", "ghost"}}));
  EXPECT_EQ(call("scheduler_set_enabled", {{"id", "ghost"}, {"enabled", true}})["message"], "Task not found: ghost");
  EXPECT_EQ(call("scheduler_set_enabled", {{"id", id}})["message"], "missing field `enabled`");
}

TEST_F(SchedulerToolsTest, ListSoonestFirst) {
  EXPECT_EQ(call_text("scheduler_list", json::object()), "{\n  \"count\": 0,\n  \"tasks\": []\n}");
  // The Monday task is created first but runs at 15:00 UTC on June 9, while the daily one runs at
  // 00:00 UTC that day. The daily task must come first in the list, which shows that the order
  // follows the next run and not the insertion.
  const std::string monday = create("0 9 * * 1");
  const std::string daily = create("0 18 * * *", "diario");
  // An argument the tool doesn't know is tolerated and not refused.
  const json listed = call("scheduler_list", {{"ignored", 1}});
  EXPECT_EQ(listed["count"], 2);
  ASSERT_EQ(listed["tasks"].size(), 2u);
  EXPECT_EQ(listed["tasks"][0]["id"], daily);
  EXPECT_EQ(listed["tasks"][1]["id"], monday);
  EXPECT_EQ(listed["tasks"][0]["name"], "diario");
}

// The definitions can be produced without a database, so a null store is enough here; no tool is
// called on this server.
TEST(SchedulerServer, ToolDefinitions) {
  golden::expect_golden_definitions(*make_scheduler_server(nullptr),
                                    std::filesystem::path(VELMOR_GOLDEN_DIR) / "scheduler.json");
}

}  // namespace
}  // namespace velmor::mcp_servers::scheduler
