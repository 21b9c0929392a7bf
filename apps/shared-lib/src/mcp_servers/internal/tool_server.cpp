/*
 * Holds a server's tools in one list and runs a call by name. The add variants wrap their handlers
 * into one stored shape with an argument_error flag, so call_tool treats typed and untyped tools
 * alike. A call is looked up, logged, has its path arguments checked and only then reaches the
 * handler; a refused path or an unknown name is answered as error JSON. Nothing locks the list, so
 * tools must be added before calls arrive from other threads.
 */
#include "mcp_servers/internal/tool_server.h"

#include "core/paths.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <optional>

namespace velmor::mcp_servers {
namespace {

// Every tool's path arguments (a text or a list of texts) pass the one check
// of path texts before any handler sees them.
std::optional<std::string> path_argument_refusal(const nlohmann::json& arguments) {
  // Without an object there are no keys to check; what such arguments mean is left to the handler.
  if (!arguments.is_object()) return std::nullopt;
  for (const auto& [key, value] : arguments.items()) {
    if (!core::is_path_argument(key)) continue;
    // `key` captured by name: clang 14 (make check) cannot capture a structured binding.
    const auto refused = [&, &key = key](const nlohmann::json& v) -> std::optional<std::string> {
      // A number or null under a path key passes here, since this check judges only texts.
      if (!v.is_string()) return std::nullopt;
      auto checked = core::check_path_text(v.get_ref<const std::string&>());
      if (checked.ok()) return std::nullopt;
      return fmt::format("Invalid argument `{}`: {}", key, checked.error().message());
    };
    if (auto r = refused(value)) return r;
    if (value.is_array())
      for (const auto& item : value)
        if (auto r = refused(item)) return r;
  }
  return std::nullopt;
}

}  // namespace

ToolServer::ToolServer(std::string name, std::string log_module, bool log_arguments)
    : name_(std::move(name)), log_module_(std::move(log_module)), log_arguments_(log_arguments) {}

void ToolServer::add(mcp::McpToolInfo info, std::function<std::string(const core::CancellationToken&)> handler) {
  add_raw(std::move(info), [h = std::move(handler)](const nlohmann::json&, const core::CancellationToken& cancel) {
    return h(cancel);
  });
}

void ToolServer::add_raw(mcp::McpToolInfo info, Handler handler) {
  // A raw handler has no way to set the flag, so its answer counts as a result for logging even
  // when it holds an error.
  store(std::move(info), [h = std::move(handler)](const nlohmann::json& arguments,
                                                  const core::CancellationToken& cancel,
                                                  bool&) { return h(arguments, cancel); });
}

void ToolServer::store(mcp::McpToolInfo info, Stored handler, std::vector<std::string> secret_keys) {
  // A second tool of the same name takes over the first one's slot, so its place in list_tools
  // stays and names remain unique.
  for (auto& entry : tools_) {
    if (entry.info.name == info.name) {
      entry = Entry{std::move(info), std::move(handler), std::move(secret_keys)};
      return;
    }
  }
  tools_.push_back(Entry{std::move(info), std::move(handler), std::move(secret_keys)});
}

void ToolServer::log_call(const std::string& name, const nlohmann::json& arguments, const Entry* entry) const {
  if (log_module_.empty()) return;
  if (!log_arguments_) {
    logger::info(log_module_, fmt::format("call_tool: {}", name));
    return;
  }
  // Masking is done on a copy because the handler still needs the real values.
  nlohmann::json shown = arguments;
  if (entry && shown.is_object())
    for (const auto& key : entry->secret_keys)
      if (auto it = shown.find(key); it != shown.end() && !it->is_null()) *it = "***";
  // The replace mode matters: a plain dump throws on invalid UTF-8, and the call would end before
  // its handler ran.
  logger::info(log_module_, fmt::format("call_tool: {} with args: {}", name,
                                        shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

std::string ToolServer::call_tool(const std::string& name, const nlohmann::json& arguments,
                                  const core::CancellationToken& cancel) const {
  const Entry* entry = nullptr;
  for (const auto& e : tools_) {
    if (e.info.name == name && e.handler) {
      entry = &e;
      break;
    }
  }
  // Logged before the path check, so refused calls and unknown names leave a line too.
  log_call(name, arguments, entry);
  std::string answer;
  bool argument_error = false;
  if (entry) {
    if (auto refusal = path_argument_refusal(arguments)) {
      argument_error = true;
      answer = tool_error_json(*refusal);
    } else {
      answer = entry->handler(arguments, cancel, argument_error);
    }
  }
  else
    answer = tool_error_json("Unknown tool: " + name);
  // Argument errors are left out of the result log; the size is that of the whole answer, not of
  // the preview.
  if (log_results_ && !argument_error && !log_module_.empty())
    logger::debug(log_module_, fmt::format("call_tool result for {}: {} chars, preview: {}", name, answer.size(),
                                           core::safe_truncate(answer, 300)));
  return answer;
}

std::vector<mcp::McpToolInfo> ToolServer::list_tools() const {
  std::vector<mcp::McpToolInfo> out;
  out.reserve(tools_.size());
  for (const auto& entry : tools_) out.push_back(entry.info);
  return out;
}

}  // namespace velmor::mcp_servers
