#include "mcp_servers/internal/tool_error.h"

#include <nlohmann/json.hpp>

namespace velmor::mcp_servers {

std::string tool_error_json(std::string_view message) {
  try {
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["error"] = true;
    error["message"] = std::string(message);
    // Invalid UTF-8 throws here; the fixed text keeps the answer an object.
    return error.dump(2);
  } catch (const std::exception&) {
    return "{\"error\": true}";
  }
}

}  // namespace velmor::mcp_servers
