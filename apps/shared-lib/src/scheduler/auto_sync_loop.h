#pragma once
// The auto-sync loop: every 10 seconds the integrations whose next time has
// come are synced one after another through the indexing pipeline, and each
// outcome moves the integration's schedule on.

#include "core/clock.h"
#include "scheduler/integration_scheduler.h"

#include <chrono>
#include <memory>
#include <string>

namespace velmor::scheduler {

// One run as the loop records it.
struct SyncOutcome {
  enum class Kind { Success, Skipped, Failed };
  Kind kind = Kind::Success;
  // Skipped: "skipped:..."; Failed: the run's error text.
  std::string text;

  static SyncOutcome success() { return {Kind::Success, {}}; }
};

inline constexpr const char* kAlreadyRunningOutcome = "skipped:already_running";
inline constexpr const char* kCancelledOutcome = "skipped:cancelled";

// Starts one pipeline run of the integration and waits for its end.
class SyncRunner {
 public:
  virtual ~SyncRunner() = default;
  virtual SyncOutcome run(IntegrationType integration) = 0;
};

struct AutoSyncOptions {
  core::Clock::duration tick = std::chrono::seconds(10);
};

// Runs until the scheduler's shutdown; the first tick is at once and ticks
// missed during a run come in a burst afterwards. Uses the scheduler's clock.
void run_auto_sync_loop(std::shared_ptr<IntegrationScheduler> scheduler, std::shared_ptr<SyncRunner> runner,
                        AutoSyncOptions options = {});

}  // namespace velmor::scheduler
