#pragma once
// How the chat hands telemetry events to the application's queue.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace velmor::chat_kestrun {

// Queues one event (type, properties object); returns once it is queued.
using TelemetryQueue = std::function<void(const std::string& event_type, const nlohmann::json& properties)>;

// A sink that queues each event from a detached task of the shared pool and
// returns at once; the caller never learns of a failure. Empty in, empty out.
TelemetryQueue spawn_turn_telemetry(TelemetryQueue queue);

}  // namespace velmor::chat_kestrun
