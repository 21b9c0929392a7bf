#pragma once
// The integration scheduler: one sync schedule per integration, a pause
// switch, and the saved document (row 1 of `scheduler_state`) through which
// both survive a restart. The commands change and read it; the auto-sync
// loop reads the schedules on every tick and records each run's outcome.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/time.h"
#include "pipeline/sync_types.h"
#include "scheduler/scheduler_events.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Executor;
}

namespace velmor::scheduler {

inline constexpr std::string_view kSchedulerLogModule = "scheduler";

// "onenote", "onedrive": the form of log lines and of the status list.
std::string_view display_name(IntegrationType t);

// The integration named by a command argument, compared in lower case; the
// calendar has no schedule of its own. "Unknown integration: {}" otherwise.
core::Result<IntegrationType> parse_integration_name(std::string_view name);

// Times are RFC 3339 texts in UTC ending in "Z", as the saved document
// holds them.
struct IntegrationSchedule {
  IntegrationType integration = IntegrationType::Files;
  std::int32_t interval_minutes = 0;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> next_sync_at;
  std::optional<std::string> backed_off_until;
  std::uint32_t consecutive_failures = 0;
  bool enabled = false;

  // What an update creates for an integration without a schedule.
  static IntegrationSchedule fresh(IntegrationType t) {
    IntegrationSchedule s;
    s.integration = t;
    return s;
  }
  // Only an active schedule gets a next time.
  bool active() const { return enabled && interval_minutes >= 1; }

  static const core::json::Record<IntegrationSchedule>& json_table();
  friend bool operator==(const IntegrationSchedule&, const IntegrationSchedule&) = default;
};

using ScheduleMap = std::map<IntegrationType, IntegrationSchedule>;

// The saved document. The map's keys are the integrations' JSON names.
struct SchedulerPersistentState {
  std::map<std::string, IntegrationSchedule> schedules;
  bool is_paused = false;
  // The time of the write while paused; never read back.
  std::optional<std::string> paused_at;

  static const core::json::Record<SchedulerPersistentState>& json_table();
};

// The document as read: the map keyed by integration, every time in the "Z"
// form. Fails with the JSON reader's text or "invalid time ...".
core::Result<std::pair<ScheduleMap, bool>> parse_scheduler_document(std::string_view text);

// The "Z" form of the saved document and of the events.
std::string schedule_time_text(core::Instant t);

struct SchedulerSettings {
  std::int32_t min_interval_minutes = 5;
  std::int32_t max_interval_minutes = 1440;
  float backoff_factor = 2.0F;
};

// The interval an update stores: 0 for 0 or less, else clamped to the range.
std::int32_t stored_interval(const SchedulerSettings& settings, std::int32_t minutes);

struct SchedulerOptions {
  core::Clock* clock = &core::system_clock();
  // Seconds added to a schedule's first next time, 0 to 29.
  std::function<std::uint32_t()> jitter;
};

// The jitter of the program: uniform over 0 to 29 seconds.
std::uint32_t random_jitter_seconds();

class IntegrationScheduler {
 public:
  // `stop` ends the loop and the waits for room on the event channel; the
  // scheduler's own shutdown is a child of it.
  IntegrationScheduler(std::shared_ptr<store::Executor> db, std::shared_ptr<EventChannel> events,
                       const core::CancellationToken& stop = core::CancellationToken::none(),
                       SchedulerOptions options = {});
  // Closes the event channel, which ends its forwarder.
  ~IntegrationScheduler();
  IntegrationScheduler(const IntegrationScheduler&) = delete;
  IntegrationScheduler& operator=(const IntegrationScheduler&) = delete;

  // Applies the saved document, if there is one; the state stays as it was
  // on a database or reading error, which is returned.
  core::Status load_scheduler_state();
  // Writes the current state as row 1. Serialised, and the copy is taken
  // inside, so the newest state is the one written last.
  core::Status persist_scheduler_state();

  // Set or clear the pause switch; a switch already so does nothing.
  // Persisting errors are dropped.
  void pause_auto_sync();
  void resume_auto_sync();
  bool is_paused() const;

  // Creates or changes a schedule, persists and announces it. Fails only
  // when persisting fails; the change stays in memory either way.
  core::Status update_schedule(IntegrationType integration, std::int32_t interval_minutes, bool enabled);

  ScheduleMap get_all_schedules() const;
  const SchedulerSettings& settings() const { return settings_; }

  // Stops the auto-sync loop for the rest of the process; the loop checks
  // it on every tick and before every run, so a stop asked during a run is
  // not lost.
  void shutdown_scheduler();
  const core::CancellationToken& shutdown_token() const { return shutdown_; }

  // ---- for the auto-sync loop ----
  // The integrations due at `now`, in the map's order.
  std::vector<IntegrationType> due_integrations(core::Instant now) const;
  void record_success(IntegrationType integration);
  void record_skip(IntegrationType integration, const std::string& outcome);
  void record_failure(IntegrationType integration, const std::string& outcome);
  // Waits for room; a closed channel drops the event.
  void send_event(SchedulerEvent event);
  core::Clock& clock() const { return *clock_; }
  core::Instant now_utc() const;

 private:
  std::shared_ptr<store::Executor> db_;
  std::shared_ptr<EventChannel> events_;
  core::CancellationToken stop_;
  core::CancellationToken shutdown_;
  core::Clock* clock_;
  std::function<std::uint32_t()> jitter_;
  const SchedulerSettings settings_;

  core::Mutex persist_mu_;
  mutable core::SharedMutex schedules_mu_;  // before paused_mu_ when both are held
  ScheduleMap schedules_ VELMOR_GUARDED_BY(schedules_mu_);
  mutable core::SharedMutex paused_mu_;
  bool is_paused_ VELMOR_GUARDED_BY(paused_mu_) = false;
};

}  // namespace velmor::scheduler
