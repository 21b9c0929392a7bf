#pragma once
// One golden JSON file per built-in server under golden/: its definitions
// as the model receives them (name, description, inputSchema; keys sorted).
// VELMOR_UPDATE_GOLDEN=1 rewrites the files.

#include "mcp/mcp_manager.h"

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
