#pragma once
// A server's tool definitions as the model receives them (name, description,
// inputSchema), against one golden JSON file per server under golden/.
// VELMOR_UPDATE_GOLDEN=1 rewrites the file instead (review the diff).

#include "mcp/mcp_manager.h"
#include "mcp_servers/internal/tool_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::mcp_servers::golden {

inline nlohmann::json tool_definitions(const std::vector<mcp::McpToolInfo>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools)
    out.push_back({{"name", t.name}, {"description", t.description.value_or("")}, {"inputSchema", t.input_schema}});
  return out;
}

inline void expect_golden_definitions(const std::vector<mcp::McpToolInfo>& tools, const std::filesystem::path& file) {
  const nlohmann::json actual = tool_definitions(tools);
  if (const char* update = std::getenv("VELMOR_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(file, std::ios::binary) << actual.dump(2) << "\n";
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << file;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json expected = nlohmann::json::parse(text.str(), nullptr, false);
  EXPECT_EQ(actual, expected) << "golden file " << file << ":\n" << actual.dump(2);
}

inline void expect_golden_definitions(const ToolServer& server, const std::filesystem::path& file) {
  expect_golden_definitions(server.list_tools(), file);
}

}  // namespace velmor::mcp_servers::golden
