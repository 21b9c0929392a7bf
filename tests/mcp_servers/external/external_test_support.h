#pragma once
// What the external-server tests share: a registry over a temporary folder,
// configurations that start our fake peer, and the log lines written since
// a point.

#include "logger/logger.h"
#include "store/store_test_support.h"
#include "support/log_since.h"
#include "mcp_servers/external/server_manager.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velmor::mcp_servers::external {

inline ExternalServerConfig peer_config(const std::string& name, const std::string& mode = "normal",
                                        bool auto_connect = true) {
  ExternalServerConfig c;
  c.name = name;
  c.command = FAKE_MCP_PEER;
  c.args = {mode};
  c.enabled = true;
  c.auto_connect = auto_connect;
  return c;
}

using TempFolder = testing::TempDir;

using testing::LogSince;

// Waits (up to ten seconds) for a condition that another process brings about.
template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline std::vector<std::string> tool_names(const std::vector<mcp::McpToolInfo>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmor::mcp_servers::external
