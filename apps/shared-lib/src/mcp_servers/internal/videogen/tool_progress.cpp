/*
 * Wraps the event sink in a callback whose catch-all keeps an exception, from building the JSON or
 * from emitting, out of the running tool.
 */
#include "mcp_servers/internal/videogen/tool_progress.h"

namespace velmor::mcp_servers::videogen {

ToolProgressCallback emit_tool_progress(core::EventSink& events) {
  return [&events](const std::string& tool_name, const std::string&, const nlohmann::json& data) {
    try {
      events.emit("mcp-tool-progress", nlohmann::json{{"tool_name", tool_name}, {"data", data}});
    } catch (...) {
    }
  };
}

}  // namespace velmor::mcp_servers::videogen
