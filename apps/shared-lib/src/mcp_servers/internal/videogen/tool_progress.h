#pragma once
// Progress of a long tool call, on its way to the window as the event
// "mcp-tool-progress" {"tool_name", "data"}.

#include "core/event_sink.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace velmor::mcp_servers::videogen {

// (tool name, kind, data); the window's callback ignores the kind.
using ToolProgressCallback =
    std::function<void(const std::string& tool_name, const std::string& kind, const nlohmann::json& data)>;

// Emits every report to `events` (which must outlive the callback); a failed
// emission is not the tool's concern.
ToolProgressCallback emit_tool_progress(core::EventSink& events);

}  // namespace velmor::mcp_servers::videogen
