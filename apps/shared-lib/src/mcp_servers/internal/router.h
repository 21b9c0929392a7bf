#pragma once
// The tool router of the chat: every tool call of a turn ends here and is
// answered with one JSON text. Built-in servers are addressed by the fixed
// server table (mcp/internal_servers.h); a server of the table that this
// build does not install lists no tools, and its names answer the server's
// "Unknown tool" error.

#include "core/cancellation.h"
#include "core/mutex.h"
#include "mcp/mcp_manager.h"
#include "mcp_servers/external/server_manager.h"
#include "mcp_servers/internal/tool_server.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmor::mcp_servers {

// Which optional tool groups are offered to the model.
struct EnabledFeatures {
  bool calendar = false;
  bool email = false;
  bool teams = false;
  bool onenote = false;
  bool orgnav = true;
  bool websearch = true;

  bool operator==(const EnabledFeatures&) const = default;
};

// "MCP EnabledFeatures: calendar={}, email={}, teams={}, onenote={}, orgnav={}" at INFO.
void log_enabled_features(const EnabledFeatures& features);

class Router final : public mcp::McpManager {
 public:
  explicit Router(EnabledFeatures features = {});

  // Installs a built-in server under its table name; a name outside the
  // table is ignored. Replaces an earlier server of that name.
  void set_server(std::shared_ptr<const ToolServer> server);

  // The registry whose servers answer the "ext_" names.
  void set_external_servers(std::shared_ptr<external::ExternalServerManager> registry);
  std::shared_ptr<external::ExternalServerManager> external_registry() const;

  EnabledFeatures read_features() const;
  void write_features(const EnabledFeatures& features);

  // The answer of a built-in tool, or nothing when no server lists the name.
  std::optional<std::string> call_internal_tool(const std::string& name, const nlohmann::json& arguments,
                                                const core::CancellationToken& cancel);

  std::vector<mcp::McpToolInfo> list_tools() override;
  std::string call_tool(const std::string& name, const nlohmann::json& arguments,
                        const core::CancellationToken& cancel) override;
  std::vector<mcp::ExternalServerInfo> external_servers() override;

 private:
  std::shared_ptr<const ToolServer> server_at(int index) const;

  mutable core::SharedMutex features_mu_;
  EnabledFeatures features_ VELMOR_GUARDED_BY(features_mu_);
  mutable core::SharedMutex servers_mu_;
  std::vector<std::shared_ptr<const ToolServer>> servers_ VELMOR_GUARDED_BY(servers_mu_);  // by table index
  std::shared_ptr<external::ExternalServerManager> external_ VELMOR_GUARDED_BY(servers_mu_);
};

}  // namespace velmor::mcp_servers
