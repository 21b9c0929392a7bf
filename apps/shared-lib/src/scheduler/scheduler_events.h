#pragma once
// What the integration scheduler tells the window, and the task that carries
// it there as "scheduler://event".

#include "core/cancellation.h"
#include "core/channel.h"
#include "pipeline/sync_types.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmor::core {
class EventSink;
}

namespace velmor::scheduler {

using pipeline::IntegrationType;

inline constexpr const char* kSchedulerEventName = "scheduler://event";
inline constexpr std::size_t kEventChannelCapacity = 64;

struct SchedulerEvent {
  enum class Kind { SyncStarted, ScheduleUpdated, PauseStateChanged };
  Kind kind = Kind::SyncStarted;
  IntegrationType integration = IntegrationType::Files;
  // ScheduleUpdated: the new next time in the "Z" form, or none.
  std::optional<std::string> next_sync_at;
  // PauseStateChanged.
  bool is_paused = false;

  static SchedulerEvent sync_started(IntegrationType t) { return {Kind::SyncStarted, t, std::nullopt, false}; }
  static SchedulerEvent schedule_updated(IntegrationType t, std::optional<std::string> next) {
    return {Kind::ScheduleUpdated, t, std::move(next), false};
  }
  static SchedulerEvent pause_state_changed(bool paused) {
    return {Kind::PauseStateChanged, IntegrationType::Files, std::nullopt, paused};
  }

  // {"type": the variant's name, "data": its fields}.
  nlohmann::json payload() const;
};

using EventChannel = core::Channel<SchedulerEvent>;

// Emits every event of `events` in order until the channel is closed and
// drained or `stop` is cancelled. A failed emission loses only that event.
void forward_scheduler_events(core::EventSink& sink, EventChannel& events,
                              const core::CancellationToken& stop = core::CancellationToken::none());

}  // namespace velmor::scheduler
