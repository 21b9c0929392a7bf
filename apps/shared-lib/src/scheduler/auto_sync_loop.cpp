/*
 * Drives the schedules on the calling thread: each tick asks the scheduler which integrations are
 * due, runs them in turn and hands every outcome back, so that the scheduler can set the next
 * time.
 */
#include "scheduler/auto_sync_loop.h"

#include "core/interval_timer.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <exception>

namespace velmor::scheduler {

void run_auto_sync_loop(std::shared_ptr<IntegrationScheduler> scheduler, std::shared_ptr<SyncRunner> runner,
                        AutoSyncOptions options) {
  logger::info(kSchedulerLogModule, "Starting auto-sync scheduler");
  const core::CancellationToken& shutdown = scheduler->shutdown_token();
  core::IntervalTimer timer(options.tick, scheduler->clock());
  while (true) {
    if (!timer.tick(shutdown).ok()) break;
    // The tick is used up without running anything; integrations that came due stay due and run on
    // the first tick after a resume.
    if (scheduler->is_paused()) continue;
    const std::vector<IntegrationType> due = scheduler->due_integrations(scheduler->now_utc());
    // The break below leaves only this loop; the cancelled token then ends the outer one at the
    // next timer wait.
    for (IntegrationType integration : due) {
      // A shutdown asked for during the previous run is honoured here.
      if (shutdown.is_cancelled()) break;
      logger::info(kSchedulerLogModule, fmt::format("Triggering auto-sync for {}", display_name(integration)));
      scheduler->send_event(SchedulerEvent::sync_started(integration));
      SyncOutcome outcome;
      try {
        outcome = runner->run(integration);
      } catch (const std::exception& e) {
        // A runner says a skip in its outcome; whatever escapes it failed.
        outcome = {SyncOutcome::Kind::Failed, e.what()};
      }
      switch (outcome.kind) {
        case SyncOutcome::Kind::Success: scheduler->record_success(integration); break;
        case SyncOutcome::Kind::Skipped: scheduler->record_skip(integration, outcome.text); break;
        case SyncOutcome::Kind::Failed: scheduler->record_failure(integration, outcome.text); break;
      }
    }
  }
  logger::info(kSchedulerLogModule, "Scheduler shutting down");
}

}  // namespace velmor::scheduler
