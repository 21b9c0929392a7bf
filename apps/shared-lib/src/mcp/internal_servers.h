#pragma once
// The built-in tool servers and their fixed tool lists, in the order the
// router tests them. The lists are data shared by the router, the server
// report and the chat's tool activation groups.

#include <string>
#include <vector>

namespace velmor::mcp {

struct InternalServer {
  std::string name;
  // Empty for the servers that log nothing when called.
  std::string log_module;
  // One list for most servers; the integration server has six.
  std::vector<std::vector<std::string>> lists;
};

const std::vector<InternalServer>& internal_servers();

// The groups of tool names that are activated together (one tool of a
// group brings the rest).
const std::vector<std::vector<std::string>>& tool_groups();

// The index into internal_servers() of the server listing `name` (exact,
// case-sensitive), or -1.
int internal_server_of(const std::string& name);

}  // namespace velmor::mcp
