#pragma once
// The integration scheduler's commands. The loop's pipeline runs and its
// clock come in through the options, so tests can script them.

#include "scheduler/auto_sync_loop.h"
#include "scheduler/integration_scheduler.h"

#include <functional>
#include <memory>

namespace velmor::core {
class TaskPool;
}
namespace velmor::ipc {
class AppHandle;
class CommandRegistry;
}  // namespace velmor::ipc

namespace velmor::commands {

struct SchedulerCommandOptions {
  // The runs the loop starts; the program's run the indexing pipeline.
  std::function<std::shared_ptr<scheduler::SyncRunner>(ipc::AppHandle&)> make_runner;
  scheduler::SchedulerOptions scheduler;
  scheduler::AutoSyncOptions loop;
  // Where the loop and the event forwarder run; null: the default pool.
  core::TaskPool* pool = nullptr;
};

// The program's options: syncs through the indexing pipeline.
SchedulerCommandOptions default_scheduler_command_options();

void register_scheduler_commands(ipc::CommandRegistry& registry, SchedulerCommandOptions options);

}  // namespace velmor::commands
