/*
 * Turns scheduler events into JSON of the form {"type", "data"} and hands them to an event sink
 * one at a time, in the order the channel delivers them. The forwarding loop blocks in recv and
 * ends at its first failed receive.
 */
#include "scheduler/scheduler_events.h"

#include "core/event_sink.h"
#include "logger/logger.h"

#include <exception>

namespace velmor::scheduler {

nlohmann::json SchedulerEvent::payload() const {
  nlohmann::json data = nlohmann::json::object();
  const char* type = "";
  switch (kind) {
    case Kind::SyncStarted:
      type = "SyncStarted";
      data["integration"] = pipeline::serialized_name(integration);
      break;
    case Kind::ScheduleUpdated:
      type = "ScheduleUpdated";
      data["integration"] = pipeline::serialized_name(integration);
      // The key is written even without a next time, as null, so a reader can tell "nothing
      // scheduled" from an absent field.
      data["next_sync_at"] = next_sync_at ? nlohmann::json(*next_sync_at) : nlohmann::json(nullptr);
      break;
    case Kind::PauseStateChanged:
      type = "PauseStateChanged";
      data["is_paused"] = is_paused;
      break;
  }
  nlohmann::json out = nlohmann::json::object();
  out["type"] = type;
  out["data"] = std::move(data);
  return out;
}

void forward_scheduler_events(core::EventSink& sink, EventChannel& events, const core::CancellationToken& stop) {
  while (true) {
    auto event = events.recv(stop);
    if (!event.ok()) return;
    // payload() runs inside the try as well, so an exception while building the JSON is logged
    // like one from the sink.
    try {
      sink.emit(kSchedulerEventName, event->payload());
    } catch (const std::exception& e) {
      logger::warn("scheduler", std::string("Failed to emit scheduler event: ") + e.what());
    }
  }
}

}  // namespace velmor::scheduler
