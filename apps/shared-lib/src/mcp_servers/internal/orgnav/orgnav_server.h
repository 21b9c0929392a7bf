#pragma once
// The people directory tools over Graph, with the access token that the
// token manager keeps current in the people slot.

#include "graph_client/token_slot.h"
#include "mcp_servers/internal/tool_server.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace velmor::mcp_servers::orgnav {

std::shared_ptr<ToolServer> make_orgnav_server(std::shared_ptr<graph_client::PeopleTokenSlot> slot);

// The protocol route of the server: the arguments are checked for the two
// tools that take a record (-32602 "failed to deserialize parameters: {}"),
// then the handler's text is the one text content item.
nlohmann::json protocol_call_tool(const ToolServer& server, const std::string& name, const nlohmann::json& arguments);

}  // namespace velmor::mcp_servers::orgnav
