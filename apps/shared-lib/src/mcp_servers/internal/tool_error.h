#pragma once
// The error answer every built-in tool server gives: {"error": true,
// "message": ...} written indented, so the model reads it like any answer.

#include <string>
#include <string_view>

namespace velmor::mcp_servers {

std::string tool_error_json(std::string_view message);

}  // namespace velmor::mcp_servers
