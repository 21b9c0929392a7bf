#pragma once
// One golden JSON file per built-in server under golden/: its definitions
// as the model receives them (name, description, inputSchema; keys sorted).
// VELMOR_UPDATE_GOLDEN=1 rewrites the files.

#include "mcp/mcp_manager.h"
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
#include <vector>

namespace velmor::mcp_servers::testing {

inline void expect_golden_definitions(const std::string& server, const std::vector<mcp::McpToolInfo>& tools) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& t : tools) {
    nlohmann::json one = {{"name", t.name}, {"inputSchema", t.input_schema}};
    if (t.description) one["description"] = *t.description;
    all.push_back(std::move(one));
  }
  const std::string actual = all.dump(2) + "\n";
  const std::filesystem::path file = std::filesystem::path(VELMOR_MCP_GOLDEN_DIR) / (server + ".json");
  if (const char* update = std::getenv("VELMOR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(file, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << file;
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << file;
}

}  // namespace velmor::mcp_servers::testing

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
