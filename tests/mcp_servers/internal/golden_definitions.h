#pragma once
// Compares a server's offered tool definitions with its golden file under
// golden/. VELMOR_UPDATE_GOLDEN=1 rewrites the file instead (review the diff).

#include "mcp_servers/internal/tool_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmor::mcp_servers::golden {

inline nlohmann::json tool_definitions(const ToolServer& server) {
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& t : server.list_tools())
    tools.push_back({{"name", t.name}, {"description", t.description.value_or("")}, {"input_schema", t.input_schema}});
  return tools;
}

inline void expect_golden_definitions(const ToolServer& server, const std::filesystem::path& file) {
  const nlohmann::json tools = tool_definitions(server);
  if (std::getenv("VELMOR_UPDATE_GOLDEN")) {
    std::ofstream(file) << tools.dump(2) << "\n";
    return;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json golden = nlohmann::json::parse(text.str(), nullptr, false);
  EXPECT_EQ(tools, golden) << tools.dump(2);
}

}  // namespace velmor::mcp_servers::golden
