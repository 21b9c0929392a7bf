#pragma once
// Router tools as agent tools: each call goes to the tool router, raced
// against the turn's cancellation and bounded by its time limit.

#include "kestrun/time_limit.h"
#include "kestrun/tool.h"
#include "mcp/mcp_manager.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat_kestrun {

inline constexpr std::string_view kCancelledToolResult = R"({"error":true,"message":"cancelled by user"})";

// True when a router answer reports a failure: a JSON object whose "error"
// is true or a non-empty text.
bool is_error_result(std::string_view text);

// One router call raced against `cancel`; the abandoned call keeps running
// on the blocking pool and its answer is dropped.
kestrun::ToolOutput cancellable_tool_call(const std::string& name, const nlohmann::json& arguments,
                                          const std::shared_ptr<mcp::McpManager>& router,
                                          const core::CancellationToken& cancel);

class BridgeTool final : public kestrun::Tool {
 public:
  BridgeTool(mcp::McpToolInfo info, std::shared_ptr<mcp::McpManager> router)
      : info_(std::move(info)), router_(std::move(router)) {}

  std::string name() const override { return info_.name; }
  // Name, description and schema; no tags, no time limit.
  kestrun::ToolDef definition() const override;
  kestrun::ToolOutput call(nlohmann::json input, const kestrun::ToolContext& context) override;

 private:
  mcp::McpToolInfo info_;
  std::shared_ptr<mcp::McpManager> router_;
};

// 200 s for image tools, 720 s for video, 660 s for the shell, else the default.
std::chrono::seconds bridged_tool_time_limit(std::string_view name, std::uint64_t default_secs);

// The bridged tool under its time limit.
std::shared_ptr<kestrun::TimeLimitedTool> wrap_bridge_tool(mcp::McpToolInfo info,
                                                           std::shared_ptr<mcp::McpManager> router,
                                                           std::uint64_t default_secs, kestrun::Clock& clock);

enum class ToolClass { Skipped, Core, Deferred };
ToolClass classify_tool(std::string_view name);

// The template with every "{tool}" replaced by the name.
std::string blocked_tool_reason(std::string_view template_text, std::string_view tool);

// The router tools a sub-agent gets: allowed by name, not one of the four
// extra file tools, not blocked; each wrapped with its time limit.
std::vector<std::shared_ptr<kestrun::Tool>> filter_engine_tools(const std::vector<mcp::McpToolInfo>& tools,
                                                                const std::vector<std::string>& allowed,
                                                                const std::set<std::string>& blocked,
                                                                const std::shared_ptr<mcp::McpManager>& router,
                                                                std::uint64_t default_secs, kestrun::Clock& clock);

}  // namespace velmor::chat_kestrun
