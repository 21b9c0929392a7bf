/*
 * Turns a server's tool list into a JSON array and compares it with a stored file, so a changed
 * name, description, schema or tool order fails the calling test. The file name is relative to
 * VELMOR_GOLDEN_DIR, which the build must define. Both sides are compared as JSON values, so key
 * order and spacing in the file don't matter.
 */
#pragma once
// The tool definitions a server offers, against the golden file of that
// server under golden/ (VELMOR_UPDATE_GOLDEN=1 rewrites the file instead).

#include "mcp_servers/internal/tool_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmor::testing {

inline nlohmann::json tool_definitions(const mcp_servers::ToolServer& server) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : server.list_tools())
    out.push_back({{"name", t.name}, {"description", t.description.value_or("")}, {"inputSchema", t.input_schema}});
  return out;
}

inline void expect_golden_tools(const mcp_servers::ToolServer& server, const std::string& file) {
  const std::filesystem::path path = std::filesystem::path(VELMOR_GOLDEN_DIR) / file;
  const nlohmann::json actual = tool_definitions(server);
  // Only the exact value 1 rewrites; nothing is compared in that run.
  if (const char* update = std::getenv("VELMOR_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path) << actual.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(actual, nlohmann::json::parse(text.str())) << actual.dump(2);
}

}  // namespace velmor::testing
