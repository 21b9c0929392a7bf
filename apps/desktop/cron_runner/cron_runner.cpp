/*
 * Runs the enabled scheduled tasks that have fallen due, in a loop that ends when a timer tick
 * fails. Each pass looks up the application state, fetches the tasks due at one timestamp and
 * hands them to execute_scheduled_task, earliest next_run first. A pass without a state, a store
 * or a successful query is given up, and the loop waits for the next tick.
 */
#include "cron_runner/cron_runner.h"

#include "core/interval_timer.h"
#include "core/time.h"
#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "logger/logger.h"
#include "state/app_state.h"
#include "store/rows/chat_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::cron_runner {

namespace {
constexpr const char* kModule = "cron_runner";
}

core::Result<std::vector<cron_scheduler::ScheduledTask>> fetch_due_tasks(const store::Executor& db,
                                                                         const std::string& now) {
  // Never destroyed: the runner's query may still read it while the process exits.
  static const std::string& sql = *new std::string(fmt::format(
      "SELECT {} FROM scheduled_tasks WHERE enabled = 1 AND next_run <= ? ORDER BY next_run ASC",
      store::kScheduledTaskColumns));
  auto rows = db.fetch_rows(sql, {now});
  if (!rows.ok()) return std::move(rows).error().context("Failed to fetch due tasks");
  std::vector<cron_scheduler::ScheduledTask> out;
  for (const store::Row& row : *rows) {
    auto task = cron_scheduler::decode_scheduled_task(row);
    if (!task.ok()) {
      logger::error(kModule, fmt::format("Skipping unreadable scheduled task row: {}", task.error().full_message()));
      // One row that cannot be decoded is logged and left out, so it does not keep the other due
      // tasks from running.
      continue;
    }
    out.push_back(std::move(task).value());
  }
  return out;
}

void run_cron_runner(ipc::AppHandle& app, const core::CancellationToken& token, const CronRunnerOptions& options) {
  core::IntervalTimer timer(options.tick, *options.clock);
  logger::info(kModule, "Background cron runner started");
  while (true) {
    if (!timer.tick(token).ok()) break;
    // Looked up again on every tick, so the runner may start before the state or its store is
    // available.
    auto state = app.states().get<state::AppState>();
    if (!state || !state->store) continue;
    const std::string now = core::format_rfc3339(core::Instant(options.clock->system_now()));
    auto due = fetch_due_tasks(*state->store, now);
    if (!due.ok()) {
      logger::error(kModule, fmt::format("Failed to fetch due tasks: {}", due.error().full_message()));
      continue;
    }
    if (due->empty()) continue;
    logger::info(kModule, fmt::format("Found {} due task(s)", due->size()));
    for (const cron_scheduler::ScheduledTask& task : *due) {
      // Checked before each task, so a cancellation during a long list stops the rest; the loop
      // itself then ends at the next tick.
      if (token.is_cancelled()) {
        logger::info(kModule, "Cancellation requested, skipping remaining due tasks");
        break;
      }
      execute_scheduled_task(app, *state, task, token, options);
    }
  }
  logger::info(kModule, "Cron runner shutting down");
}

}  // namespace velmor::cron_runner
