/*
 * Keeps a table of tools and a list of external servers under one reader-writer lock, and runs
 * tools by name. Readers receive copies, so a later replacement never changes what they already
 * hold.
 */
#include "mcp/mcp_manager.h"

#include <mutex>

namespace velmor::mcp {

std::string router_error_text(std::string_view message) {
  nlohmann::json error = {{"error", true}, {"message", std::string(message)}};
  // Invalid UTF-8 in the message is written as U+FFFD; the default strict handling would throw
  // here.
  return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ToolTable::add_tool(McpToolInfo info, Handler handler) {
  std::unique_lock lock(mu_);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  // A known name is replaced in place, so names stay unique and the tool keeps its position in
  // list_tools.
  for (auto& entry : tools_) {
    if (entry.info.name == info.name) {
      entry = Entry{std::move(info), std::move(shared)};
      return;
    }
  }
  tools_.push_back(Entry{std::move(info), std::move(shared)});
}

void ToolTable::set_external_servers(std::vector<ExternalServerInfo> servers) {
  std::unique_lock lock(mu_);
  servers_ = std::move(servers);
}

std::vector<McpToolInfo> ToolTable::list_tools() {
  std::shared_lock lock(mu_);
  std::vector<McpToolInfo> out;
  out.reserve(tools_.size());
  for (const auto& entry : tools_) out.push_back(entry.info);
  return out;
}

std::string ToolTable::call_tool(const std::string& name, const nlohmann::json& arguments,
                                 const core::CancellationToken& cancel) {
  // Shared ownership keeps the handler alive once the lock is released, so a long call blocks no
  // writer and survives its own replacement.
  std::shared_ptr<const Handler> handler;
  {
    std::shared_lock lock(mu_);
    for (const auto& entry : tools_)
      if (entry.info.name == name) handler = entry.handler;
  }
  if (!handler || !*handler) return router_error_text("Unknown tool: " + name);
  return (*handler)(arguments, cancel);
}

std::vector<ExternalServerInfo> ToolTable::external_servers() {
  std::shared_lock lock(mu_);
  return servers_;
}

}  // namespace velmor::mcp
