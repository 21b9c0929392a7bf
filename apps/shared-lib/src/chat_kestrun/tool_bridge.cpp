/*
 * Wraps router tools as engine tools and sorts, filters and time-limits them by name.
 * filter_engine_tools picks the permitted tools and wrap_bridge_tool puts each one in a BridgeTool
 * under its limit. A call then runs through cancellable_tool_call, which waits for the router on a
 * separate task and turns failures, cancellation and error-shaped answers into error outputs.
 */
#include "chat_kestrun/tool_bridge.h"

#include "core/task_pool.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmor::chat_kestrun {

using nlohmann::json;

bool is_error_result(std::string_view text) {
  // Parsing with exceptions off makes plain text a discarded value, which counts as success.
  // {"error":true} and {"error":"no file"} are failures, while {"error":""}, {"error":false} and
  // {"error":{"code":1}} are not.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto it = parsed.find("error");
  if (it == parsed.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return !it->get<std::string>().empty();
  return false;
}

kestrun::ToolOutput cancellable_tool_call(const std::string& name, const json& arguments,
                                          const std::shared_ptr<mcp::McpManager>& router,
                                          const core::CancellationToken& cancel) {
  // Checked before the spawn, so a turn that is already cancelled starts no router call.
  if (cancel.is_cancelled()) return kestrun::ToolOutput::error(std::string(kCancelledToolResult));
  // The turn waits here, so the call must not need a thread of a pool that
  // the turn's own neighbours may have filled.
  auto handle = core::default_task_pool().spawn_dedicated(
      [router, name, arguments, cancel] { return router->call_tool(name, arguments, cancel); });
  // The task holds its own copies of the router pointer, name, arguments and token, because it can
  // outlive this frame when cancellation ends the wait early.
  auto answer = handle.wait(cancel);
  if (!answer.ok()) {
    // Cancellation is tested first, so any failure seen once the turn is cancelled is reported as
    // cancelled and not as a router error.
    if (cancel.is_cancelled()) return kestrun::ToolOutput::error(std::string(kCancelledToolResult));
    return kestrun::ToolOutput::error(mcp::router_error_text(answer.error().full_message()));
  }
  std::string text = std::move(answer).value();
  // The router's own text is kept unchanged as the error, so its details still reach the engine.
  if (is_error_result(text)) return kestrun::ToolOutput::error(std::move(text));
  return kestrun::ToolOutput::text(std::move(text));
}

kestrun::ToolDef BridgeTool::definition() const {
  return kestrun::tool_def_new(info_.name, info_.description.value_or(""), info_.input_schema);
}

kestrun::ToolOutput BridgeTool::call(json input, const kestrun::ToolContext& context) {
  return cancellable_tool_call(info_.name, input, router_, context.cancel);
}

std::chrono::seconds bridged_tool_time_limit(std::string_view name, std::uint64_t default_secs) {
  if (name == "generate_image" || name == "edit_image") return std::chrono::seconds(200);
  if (name == "generate_video") return std::chrono::seconds(720);
  if (name == "shell_exec") return std::chrono::seconds(660);
  // The cap keeps the value within the signed range; without it a default of 2^64-1 would become
  // -1 second in the cast.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(default_secs, 1ull << 40)));
}

std::shared_ptr<kestrun::TimeLimitedTool> wrap_bridge_tool(mcp::McpToolInfo info,
                                                           std::shared_ptr<mcp::McpManager> router,
                                                           std::uint64_t default_secs, kestrun::Clock& clock) {
  // Read the name before `info` is moved into the BridgeTool below.
  const auto limit = bridged_tool_time_limit(info.name, default_secs);
  return std::make_shared<kestrun::TimeLimitedTool>(std::make_shared<BridgeTool>(std::move(info), std::move(router)),
                                                    limit, clock);
}

// A name in neither list is Deferred, so a newly added router tool gets that class until it is
// listed here.
ToolClass classify_tool(std::string_view name) {
  static const std::set<std::string_view> skipped = {"get_file_info", "list_recent_files", "list_folder_contents",
                                                     "get_statistics"};
  static const std::set<std::string_view> core_tools = {"search_files", "read_file", "fs_write_file", "fs_edit_file",
                                                        "shell_exec"};
  if (skipped.count(name)) return ToolClass::Skipped;
  if (core_tools.count(name)) return ToolClass::Core;
  return ToolClass::Deferred;
}

std::string blocked_tool_reason(std::string_view template_text, std::string_view tool) {
  constexpr std::string_view kPlaceholder = "{tool}";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = template_text.find(kPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(template_text.substr(pos, at - pos));
    out.append(tool);
    // The search resumes after the placeholder in the template and never looks at inserted text,
    // so a tool name that itself contains "{tool}" is not expanded again. "No {tool}: {tool}" with
    // "x" gives "No x: x".
    pos = at + kPlaceholder.size();
  }
  out.append(template_text.substr(pos));
  return out;
}

std::vector<std::shared_ptr<kestrun::Tool>> filter_engine_tools(const std::vector<mcp::McpToolInfo>& tools,
                                                                const std::vector<std::string>& allowed,
                                                                const std::set<std::string>& blocked,
                                                                const std::shared_ptr<mcp::McpManager>& router,
                                                                std::uint64_t default_secs, kestrun::Clock& clock) {
  std::vector<std::shared_ptr<kestrun::Tool>> out;
  for (const auto& info : tools) {
    // An empty `allowed` yields no tools at all. The result follows the order of `tools`, not that
    // of `allowed`, and a blocked name is left out even when it is allowed.
    if (std::find(allowed.begin(), allowed.end(), info.name) == allowed.end()) continue;
    if (classify_tool(info.name) == ToolClass::Skipped) continue;
    if (blocked.count(info.name)) continue;
    out.push_back(wrap_bridge_tool(info, router, default_secs, clock));
  }
  return out;
}

}  // namespace velmor::chat_kestrun
