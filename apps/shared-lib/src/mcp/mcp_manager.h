#pragma once
// The tool router as the chat sees it: the offered tools with their schemas,
// one call operation that always answers a text, and the external servers
// with their initialization instructions. The router (mcp_servers/internal:
// the internal tool servers and the external connections) implements this
// interface. ToolTable is a plain table of in-process handlers: the empty
// one of a turn given no router, and the tools a test offers.

#include "core/cancellation.h"
#include "core/mutex.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::mcp {

// One offered tool: the protocol's tool record, reduced to what callers read.
struct McpToolInfo {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  nlohmann::json input_schema = nlohmann::json::object();
  // An external server's tool record kept whole (output schema, annotations,
  // ...) under its exposed name; null for built-in tools.
  nlohmann::json record;
};

// One registered external server.
struct ExternalServerInfo {
  std::string name;
  bool connected = false;
  // The "instructions" of the server's initialization answer.
  std::optional<std::string> instructions;
};

class McpManager {
 public:
  virtual ~McpManager() = default;

  // Every tool offered right now: internal ones first, then external ones.
  virtual std::vector<McpToolInfo> list_tools() = 0;

  // Runs one call and answers its text. Never fails: a failure is answered
  // in the router's error form (router_error_text). May block; `cancel`
  // fires when the caller gives up, and the caller may abandon the call.
  virtual std::string call_tool(const std::string& name, const nlohmann::json& arguments,
                                const core::CancellationToken& cancel) = 0;

  // The external servers in registry order.
  virtual std::vector<ExternalServerInfo> external_servers() = 0;
};

// {"error":true,"message":"<message>"}, compact.
std::string router_error_text(std::string_view message);

// A router over tools registered in-process, in registration order.
// Thread-safe; handlers run on the caller's thread without a lock held.
class ToolTable final : public McpManager {
 public:
  using Handler = std::function<std::string(const nlohmann::json& arguments, const core::CancellationToken& cancel)>;

  // Replaces an earlier tool of the same name (keeping its place).
  void add_tool(McpToolInfo info, Handler handler);
  void set_external_servers(std::vector<ExternalServerInfo> servers);

  std::vector<McpToolInfo> list_tools() override;
  // An unknown name answers the error form with "Unknown tool: {}".
  std::string call_tool(const std::string& name, const nlohmann::json& arguments,
                        const core::CancellationToken& cancel) override;
  std::vector<ExternalServerInfo> external_servers() override;

 private:
  struct Entry {
    McpToolInfo info;
    std::shared_ptr<const Handler> handler;
  };
  mutable core::SharedMutex mu_;
  std::vector<Entry> tools_ VELMOR_GUARDED_BY(mu_);
  std::vector<ExternalServerInfo> servers_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::mcp
