#pragma once
// The background work that the storage clearings hold off: the integration
// scheduler's automatic sync, the running pipeline runs and, for a full
// reset, the scheduled-prompt runner.

#include "ipc/app_handle.h"

namespace velmor::commands {

// Pauses the automatic sync (the scheduler persists the pause) and cancels
// the running pipeline runs.
void pause_background_workers(ipc::AppHandle& app);
// Undoes the pause: the runs' records are reset and the automatic sync resumes.
void resume_background_workers(ipc::AppHandle& app);
// One way for the rest of the process: the scheduled-prompt runner, the
// scheduler's loop and the running pipeline runs stop.
void shutdown_background_workers(ipc::AppHandle& app);

}  // namespace velmor::commands
