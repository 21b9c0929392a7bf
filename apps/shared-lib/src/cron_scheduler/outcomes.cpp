/*
 * Writes the outcome of a scheduled task, a success, a skip or a failure, to its row and sets when
 * it runs next. The three recorders work alike: read the schedule and error count, work out the
 * next run from the current time, then write the outcome in one UPDATE. Either of the first two
 * steps can end the call with an error before that UPDATE. The next run counts from the time of
 * recording, so slots missed meanwhile are not made up.
 */
#include "cron_scheduler/outcomes.h"

#include "core/time.h"
#include "cron_scheduler/cron_schedule.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <optional>

namespace velmor::cron_scheduler {

namespace {

// The task's row as it stood before the outcome; consecutive_errors does not yet count the run
// being recorded.
struct OutcomeSchedule {
  std::string expr;
  std::string tz;
  std::int64_t consecutive_errors = 0;
};

core::Result<OutcomeSchedule> read_schedule(const store::Executor& db, const std::string& id, const char* context) {
  auto rows = db.fetch_rows("SELECT schedule_expr, schedule_tz, consecutive_errors FROM scheduled_tasks WHERE id = ?",
                            {id}, 1);
  if (!rows.ok()) return std::move(rows).error().context(context);
  if (rows->empty()) return core::Error(fmt::format("Task not found: {}", id));
  const store::Row& row = rows->front();
  // Checked before the typed reads below; a NULL in one of the three columns ends here as an
  // error.
  if (row.value(0).storage_class() != store::StorageClass::Text ||
      row.value(1).storage_class() != store::StorageClass::Text ||
      row.value(2).storage_class() != store::StorageClass::Integer)
    return core::Error("unexpected column types").context(context);
  return OutcomeSchedule{row.value(0).text(), row.value(1).text(), row.value(2).integer()};
}

// A schedule that no longer evaluates would leave the task due on every
// tick: the task is stopped with the reason on its row instead.
core::Status next_run_or_stop(const store::Executor& db, const std::string& id, const OutcomeSchedule& s,
                              core::Instant now, std::string& next_run) {
  auto next = compute_next_cron_run(s.expr, s.tz, now);
  if (next.ok()) {
    next_run = std::move(next).value();
    return core::ok();
  }
  const std::string message = next.error().message();
  // This replaces the caller's own outcome: the error returned below makes VELMOR_TRY leave the
  // recorder, so even a successful run is stored as an error, with the count one higher.
  auto stopped = db.execute(
      "UPDATE scheduled_tasks SET last_run = ?, last_status = ?, consecutive_errors = ?, enabled = 0 WHERE id = ?",
      {core::format_rfc3339(now), "error: " + message, s.consecutive_errors + 1, id});
  // A failed UPDATE is only logged; the caller gets the schedule error either way.
  if (!stopped.ok())
    logger::error(kCronSchedulerLogModule,
                  fmt::format("Failed to disable unschedulable task '{}': {}", id, stopped.error().full_message()));
  else
    logger::warn(kCronSchedulerLogModule, fmt::format("Task '{}' disabled: {}", id, message));
  return core::Error(message);
}

core::Instant outcome_now(const core::Clock& clock) { return core::Instant(clock.system_now()); }

}  // namespace

core::Status record_task_success(const store::Executor& db, const std::string& id, const core::Clock& clock) {
  VELMOR_ASSIGN_OR_RETURN(OutcomeSchedule s, read_schedule(db, id, "Failed to fetch task for success recording"));
  // Read once, so last_run and the next run rest on the same moment.
  const core::Instant now = outcome_now(clock);
  std::string next_run;
  VELMOR_TRY(next_run_or_stop(db, id, s, now, next_run));
  auto written = db.execute(
      "UPDATE scheduled_tasks SET last_run = ?, last_status = 'success', consecutive_errors = 0, next_run = ? "
      "WHERE id = ?",
      {core::format_rfc3339(now), next_run, id});
  if (!written.ok()) return std::move(written).error().context("Failed to record task success");
  return core::ok();
}

core::Status record_task_skip(const store::Executor& db, const std::string& id, const std::string& reason,
                              const core::Clock& clock) {
  VELMOR_ASSIGN_OR_RETURN(OutcomeSchedule s, read_schedule(db, id, "Failed to fetch task for skip rescheduling"));
  std::string next_run;
  VELMOR_TRY(next_run_or_stop(db, id, s, outcome_now(clock), next_run));
  // last_run and consecutive_errors are left as they are: a skip neither ends a run of failures
  // nor adds to it.
  auto written = db.execute("UPDATE scheduled_tasks SET last_status = ?, next_run = ? WHERE id = ?",
                            {fmt::format("skipped: {}", reason), next_run, id});
  if (!written.ok()) return std::move(written).error().context("Failed to record task skip");
  logger::info(kCronSchedulerLogModule, fmt::format("Task '{}' skipped: {} (next_run = {})", id, reason, next_run));
  return core::ok();
}

core::Status record_task_failure(const store::Executor& db, const std::string& id, const std::string& error,
                                 const core::Clock& clock) {
  VELMOR_ASSIGN_OR_RETURN(OutcomeSchedule s, read_schedule(db, id, "Failed to fetch task for failure recording"));
  const core::Instant now = outcome_now(clock);
  std::string next_run;
  VELMOR_TRY(next_run_or_stop(db, id, s, now, next_run));
  // Includes this failure: with 2 errors on the row the count is 3, and the task is disabled once
  // it reaches kMaxConsecutiveFailures. A success in between sets the row back to 0.
  const std::int64_t count = s.consecutive_errors + 1;
  const std::string status = fmt::format("error: {}", error);
  const bool disable = count >= kMaxConsecutiveFailures;
  // Both statements take the same five values in the same order, and next_run is written even when
  // the task is disabled.
  auto written = db.execute(
      disable ? "UPDATE scheduled_tasks SET last_run = ?, last_status = ?, consecutive_errors = ?, enabled = 0, "
                "next_run = ? WHERE id = ?"
              : "UPDATE scheduled_tasks SET last_run = ?, last_status = ?, consecutive_errors = ?, next_run = ? "
                "WHERE id = ?",
      {core::format_rfc3339(now), status, count, next_run, id});
  if (!written.ok()) return std::move(written).error().context("Failed to record task failure");
  if (disable)
    logger::warn(kCronSchedulerLogModule,
                 fmt::format("Task '{}' auto-disabled after {} consecutive failures", id, count));
  else
    logger::error(kCronSchedulerLogModule,
                  fmt::format("Task '{}' failed ({}/{}): {}", id, count, kMaxConsecutiveFailures, error));
  return core::ok();
}

}  // namespace velmor::cron_scheduler
