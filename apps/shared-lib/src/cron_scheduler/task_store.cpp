/*
 * Reads and writes scheduled prompts through the Executor each caller passes in, keeping nothing
 * between calls but two cached query strings. Creating a task, changing its expression and
 * enabling it compute next_run before they write, so a rejected expression or zone returns an
 * error with the row untouched. Creation returns the value it built, while an update reads the row
 * back and decodes it as listing does. Statement failures are replaced by fixed messages, and
 * errors from the schedule computation pass through unchanged.
 */
#include "cron_scheduler/task_store.h"

#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "cron_scheduler/cron_schedule.h"
#include "logger/logger.h"
#include "store/rows/chat_rows.h"

#include <fmt/format.h>

namespace velmor::cron_scheduler {

namespace {

// Never destroyed: a background thread's query may still read them while
// the process exits.
const std::string& select_all_sql() {
  // next_run is held as text, so this order is a text comparison; it follows time only while the
  // stored values share one layout and UTC offset.
  static const std::string& sql = *new std::string(
      fmt::format("SELECT {} FROM scheduled_tasks ORDER BY next_run ASC", store::kScheduledTaskColumns));
  return sql;
}

// The column list is the one decode_scheduled_task expects, so a row from here or from the list
// query decodes the same way.
const std::string& select_one_sql() {
  static const std::string& sql =
      *new std::string(fmt::format("SELECT {} FROM scheduled_tasks WHERE id = ?", store::kScheduledTaskColumns));
  return sql;
}

core::Instant store_now(const core::Clock& clock) { return core::Instant(clock.system_now()); }

// Expression and zone are read together because a next run cannot be computed from either alone.
struct StoredSchedule {
  std::string expr;
  std::string tz;
};

// Absent row: none; a failing statement: the error.
core::Result<std::optional<StoredSchedule>> fetch_schedule(const store::Executor& db, const std::string& id) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<store::Row> rows,
                          db.fetch_rows("SELECT schedule_expr, schedule_tz FROM scheduled_tasks WHERE id = ?", {id}, 1));
  if (rows.empty()) return std::optional<StoredSchedule>();
  const store::Row& row = rows.front();
  // The storage class is checked before text() is called, so a NULL or numeric column becomes an
  // error instead of a schedule.
  if (row.value(0).storage_class() != store::StorageClass::Text ||
      row.value(1).storage_class() != store::StorageClass::Text)
    return core::Error("schedule columns are not text");
  return std::optional<StoredSchedule>(StoredSchedule{row.value(0).text(), row.value(1).text()});
}

}  // namespace

// Keys come out in the order they are assigned here, and an absent optional is written as null, so
// a reader finds the same keys for each task.
nlohmann::ordered_json to_json(const ScheduledTask& t) {
  using nlohmann::ordered_json;
  auto opt = [](const auto& v) -> ordered_json { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["id"] = t.id;
  out["name"] = opt(t.name);
  out["enabled"] = t.enabled;
  out["schedule_expr"] = t.schedule_expr;
  out["schedule_tz"] = t.schedule_tz;
  out["prompt"] = t.prompt;
  out["thread_id"] = opt(t.thread_id);
  // The config's own keys come out sorted, because the plain json type keeps objects in a sorted
  // map before this conversion.
  out["generation_config"] = t.generation_config ? ordered_json(*t.generation_config) : ordered_json(nullptr);
  out["next_run"] = t.next_run;
  out["last_run"] = opt(t.last_run);
  out["last_status"] = opt(t.last_status);
  out["consecutive_errors"] = t.consecutive_errors;
  out["created_at"] = t.created_at;
  return out;
}

core::Result<ScheduledTask> decode_scheduled_task(const store::Row& row) {
  VELMOR_ASSIGN_OR_RETURN(store::ScheduledTaskRow r, store::ScheduledTaskRow::decode(row));
  ScheduledTask t;
  t.id = std::move(r.id);
  t.name = std::move(r.name);
  t.enabled = r.enabled;
  t.schedule_expr = std::move(r.schedule_expr);
  t.schedule_tz = std::move(r.schedule_tz);
  t.prompt = std::move(r.prompt);
  t.thread_id = r.thread_id;
  // A parse failure is dropped rather than returned, so one malformed config cannot make the whole
  // list fail. The stored text stays as it is, since decoding writes nothing.
  if (r.generation_config) {
    auto parsed = core::json::parse(*r.generation_config);
    if (parsed.ok()) t.generation_config = std::move(parsed).value();
  }
  t.next_run = std::move(r.next_run);
  t.last_run = std::move(r.last_run);
  t.last_status = std::move(r.last_status);
  t.consecutive_errors = r.consecutive_errors;
  t.created_at = std::move(r.created_at);
  return t;
}

core::Result<std::vector<ScheduledTask>> list_scheduled_tasks(const store::Executor& db) {
  auto rows = db.fetch_rows(select_all_sql(), {});
  if (!rows.ok()) return core::Error("Failed to list scheduled tasks");
  std::vector<ScheduledTask> out;
  out.reserve(rows->size());
  for (const store::Row& row : *rows) {
    auto task = decode_scheduled_task(row);
    // One row that does not decode fails the whole call; a caller gets either the complete list or
    // an error, not a shortened list.
    if (!task.ok()) return core::Error("Failed to list scheduled tasks");
    out.push_back(std::move(task).value());
  }
  return out;
}

core::Result<ScheduledTask> create_scheduled_task(const store::Executor& db, const NewScheduledTask& task,
                                                  const core::Clock& clock) {
  ScheduledTask t;
  t.id = core::uuid_v4();
  // One reading of the clock serves both next_run and created_at, so the two are consistent with
  // each other.
  const core::Instant now = store_now(clock);
  VELMOR_ASSIGN_OR_RETURN(t.next_run, compute_next_cron_run(task.cron_expr, task.schedule_tz, now));
  t.created_at = core::format_rfc3339(now);
  t.name = task.name;
  t.schedule_expr = task.cron_expr;
  t.schedule_tz = task.schedule_tz;
  t.prompt = task.prompt;
  t.thread_id = task.thread_id;
  t.generation_config = task.generation_config;
  std::optional<std::string> generation_text;
  if (task.generation_config) generation_text = core::json::dump(*task.generation_config);

  // The nine bound values must keep the order of the column list, where enabled is the literal 1
  // and takes no placeholder. Columns left out, such as last_run and consecutive_errors, get the
  // table's defaults, while the returned task carries the struct's.
  auto inserted = db.execute(
      "INSERT INTO scheduled_tasks (id, name, enabled, schedule_expr, schedule_tz, prompt, thread_id, "
      "generation_config, next_run, created_at) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?)",
      {t.id, t.name, t.schedule_expr, t.schedule_tz, t.prompt, t.thread_id, generation_text, t.next_run,
       t.created_at});
  if (!inserted.ok()) return core::Error("Failed to create scheduled task");
  logger::info(kCronSchedulerLogModule, fmt::format("Created task '{}' with schedule '{}'", t.id, t.schedule_expr));
  return t;
}

// Replaces name, expression and prompt together, so a caller passes the current value for what
// should stay. Zone, thread, generation config, enabled flag and failure count are not touched.
core::Result<ScheduledTask> update_scheduled_task(const store::Executor& db, const std::string& id,
                                                  const std::optional<std::string>& name, const std::string& cron_expr,
                                                  const std::string& prompt, const core::Clock& clock) {
  auto stored = fetch_schedule(db, id);
  if (!stored.ok()) return core::Error("Failed to fetch task for update");
  if (!*stored) return core::Error(fmt::format("Task not found: {}", id));

  std::string next_run;
  // An unchanged expression keeps its next_run, so renaming a task does not skip a due run: with a
  // daily 09:00 run still pending at 09:05, recomputing would move it to tomorrow. The comparison
  // is by exact text, so an extra space counts as a change.
  if (cron_expr != (*stored)->expr) {
    VELMOR_ASSIGN_OR_RETURN(next_run, compute_next_cron_run(cron_expr, (*stored)->tz, store_now(clock)));
  } else {
    auto kept = db.fetch_rows("SELECT next_run FROM scheduled_tasks WHERE id = ?", {id}, 1);
    if (!kept.ok() || kept->empty() || kept->front().value(0).storage_class() != store::StorageClass::Text)
      return core::Error("Failed to fetch next_run");
    next_run = kept->front().value(0).text();
  }

  auto written = db.execute("UPDATE scheduled_tasks SET name = ?, schedule_expr = ?, prompt = ?, next_run = ? WHERE id = ?",
                            {name, cron_expr, prompt, next_run, id});
  if (!written.ok()) return core::Error("Failed to update scheduled task");
  logger::info(kCronSchedulerLogModule, fmt::format("Updated task '{}' with schedule '{}'", id, cron_expr));

  // The row is read back to return the columns this update did not set. The write has already
  // happened, so an error from here on leaves the new values stored.
  auto rows = db.fetch_rows(select_one_sql(), {id}, 1);
  if (!rows.ok() || rows->empty()) return core::Error("Failed to fetch updated task");
  auto task = decode_scheduled_task(rows->front());
  if (!task.ok()) return core::Error("Failed to fetch updated task");
  return std::move(task).value();
}

core::Status set_scheduled_task_enabled(const store::Executor& db, const std::string& id, bool enabled,
                                        const core::Clock& clock) {
  // Enabling counts from now, so runs missed while disabled are not made up: a daily 09:00 task
  // enabled on Wednesday at 10:00 next runs on Thursday. The failure count returns to zero, giving
  // the task a fresh allowance. Disabling changes neither value.
  if (enabled) {
    auto stored = fetch_schedule(db, id);
    if (!stored.ok()) return core::Error("Failed to fetch task");
    if (!*stored) return core::Error(fmt::format("Task not found: {}", id));
    VELMOR_ASSIGN_OR_RETURN(std::string next_run,
                            compute_next_cron_run((*stored)->expr, (*stored)->tz, store_now(clock)));
    auto written =
        db.execute("UPDATE scheduled_tasks SET enabled = 1, consecutive_errors = 0, next_run = ? WHERE id = ?", {next_run, id});
    if (!written.ok()) return core::Error("Failed to enable task");
  } else {
    auto written = db.execute("UPDATE scheduled_tasks SET enabled = 0 WHERE id = ?", {id});
    if (!written.ok()) return core::Error("Failed to disable task");
  }
  logger::info(kCronSchedulerLogModule, fmt::format("Task '{}' enabled={}", id, enabled ? "true" : "false"));
  return core::ok();
}

core::Status delete_scheduled_task(const store::Executor& db, const std::string& id) {
  auto deleted = db.execute("DELETE FROM scheduled_tasks WHERE id = ?", {id});
  if (!deleted.ok()) return core::Error("Failed to delete scheduled task");
  // The affected-row count tells a missing id from a deletion without a query beforehand, so
  // deleting the same id twice reports not found the second time.
  if (deleted->rows_affected == 0) return core::Error(fmt::format("Task not found: {}", id));
  logger::info(kCronSchedulerLogModule, fmt::format("Deleted task '{}'", id));
  return core::ok();
}

}  // namespace velmor::cron_scheduler
