#pragma once
// The tool servers as the window's panels show them: every offered tool in
// named groups, the registered external servers with their state, and the
// tools of the connected ones.

#include "mcp/mcp_manager.h"
#include "mcp_servers/external/server_manager.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velmor::mcp_servers::external {

struct ToolGroup {
  std::string id;
  std::string name;
  std::string description;
};

// The group id of a tool: the first table row listing it, "external" for
// "ext_" names, "other" for the rest.
std::string_view tool_group_of(std::string_view tool);
// The name and description of a group id; "MCP {id}" and "Servidor MCP"
// for an id outside the table.
ToolGroup tool_category(std::string_view id);

// {"enabled", "total_tools", "servers": [{"id", "name", "description",
// "tools": [{"name", "description", "input_schema"}]}]}, groups in display order.
nlohmann::ordered_json mcp_servers_response(const std::vector<mcp::McpToolInfo>& tools);
// [{"name", "status", "tool_count"}]
nlohmann::ordered_json external_servers_response(const std::vector<ServerSnapshot>& servers);
// [{"name", "description"}]
nlohmann::ordered_json external_tools_response(const std::vector<mcp::McpToolInfo>& tools);

}  // namespace velmor::mcp_servers::external
