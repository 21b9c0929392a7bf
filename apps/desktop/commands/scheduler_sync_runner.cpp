// The auto-sync loop's runs in the program: each one a run of the indexing
// pipeline started on the scheduler's behalf.

#include "commands/scheduler_commands.h"

#include "ipc/app_handle.h"
#include "pipeline_runner/pipeline_runner.h"

#include <memory>
#include <variant>

namespace velmor::commands {

namespace {

class PipelineSyncRunner final : public scheduler::SyncRunner {
 public:
  explicit PipelineSyncRunner(ipc::AppHandle& app) : app_(app) {}

  scheduler::SyncOutcome run(scheduler::IntegrationType integration) override {
    auto outcome =
        pipeline_runner::run_pipeline(app_, integration, pipeline_runner::TriggerSource::SchedulerCommands);
    if (outcome.ok()) return scheduler::SyncOutcome::success();
    const core::Error& error = outcome.error();
    if (pipeline::PipelineError::in<pipeline::PipelineError::AlreadyRunning>(error))
      return {scheduler::SyncOutcome::Kind::Skipped, scheduler::kAlreadyRunningOutcome};
    // A cancelled run did not fail: it counts toward no failure streak.
    if (error.is(core::ErrorKind::Cancelled))
      return {scheduler::SyncOutcome::Kind::Skipped, scheduler::kCancelledOutcome};
    return {scheduler::SyncOutcome::Kind::Failed, error.message()};
  }

 private:
  ipc::AppHandle& app_;
};

}  // namespace

SchedulerCommandOptions default_scheduler_command_options() {
  SchedulerCommandOptions options;
  options.make_runner = [](ipc::AppHandle& app) -> std::shared_ptr<scheduler::SyncRunner> {
    return std::make_shared<PipelineSyncRunner>(app);
  };
  return options;
}

}  // namespace velmor::commands
