#pragma once
// Scheduled prompts in the background: every 30 seconds the enabled tasks
// whose next run has come are run one after another, each as a chat turn in
// the task's own thread; the outcome moves the task's next run.

#include "core/cancellation.h"
#include "core/clock.h"
#include "cron_scheduler/task_store.h"

#include <chrono>
#include <vector>

namespace velmor::ipc {
class AppHandle;
}
namespace velmor::state {
struct AppState;
}

namespace velmor::cron_runner {

struct CronRunnerOptions {
  core::Clock* clock = &core::system_clock();
  core::Clock::duration tick = std::chrono::seconds(30);
  // How long a run waits for a model client that can answer.
  core::Clock::duration ready_wait = std::chrono::seconds(20);
};

// Runs until `token` is cancelled; the first tick is at once.
void run_cron_runner(ipc::AppHandle& app, const core::CancellationToken& token, const CronRunnerOptions& options = {});

// One run of a due task; every failure is handled (and recorded) inside.
void execute_scheduled_task(ipc::AppHandle& app, const state::AppState& state, const cron_scheduler::ScheduledTask& task,
                            const core::CancellationToken& token, const CronRunnerOptions& options = {});

// The enabled tasks due at `now` (RFC 3339 text), earliest first. A row that
// cannot be read is logged and left out, so it cannot hold up the others.
core::Result<std::vector<cron_scheduler::ScheduledTask>> fetch_due_tasks(const store::Executor& db,
                                                                         const std::string& now);

}  // namespace velmor::cron_runner
