#pragma once
// One built-in tool server: its tools in list order, each with its offered
// definition and a handler. Typed handlers decode the arguments into their
// request record first; a record that does not read answers the server's
// error with the reader's text and the handler does not run.

#include "core/cancellation.h"
#include "core/json_record.h"
#include "mcp/mcp_manager.h"
#include "mcp_servers/internal/tool_error.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::mcp_servers {

class ToolServer {
 public:
  using Handler = std::function<std::string(const nlohmann::json& arguments, const core::CancellationToken& cancel)>;

  // `log_module` empty: the server logs nothing when called. `log_arguments`:
  // the call line also shows the arguments, with the values of the fields
  // that the tool's request record marks secret masked.
  ToolServer(std::string name, std::string log_module, bool log_arguments = false);

  const std::string& name() const { return name_; }
  // After each handler's answer, a DEBUG line with its length and a preview.
  void set_log_results(bool on) { log_results_ = on; }

  // A tool without a request record: its arguments are ignored.
  void add(mcp::McpToolInfo info, std::function<std::string(const core::CancellationToken&)> handler);

  // A tool whose arguments read into `Request`.
  template <class Request>
  void add_typed(mcp::McpToolInfo info,
                 std::function<std::string(Request request, const core::CancellationToken& cancel)> handler) {
    store(std::move(info), [h = std::move(handler)](const nlohmann::json& arguments,
                                                    const core::CancellationToken& cancel, bool& argument_error) {
      auto request = core::json::from_value<Request>(arguments);
      if (!request.ok()) {
        argument_error = true;
        return tool_error_json(request.error().message());
      }
      return h(std::move(*request), cancel);
    }, core::json::secret_keys<Request>());
  }

  void add_raw(mcp::McpToolInfo info, Handler handler);

  // Answers every name: a tool of this server, or the error "Unknown tool: {}".
  std::string call_tool(const std::string& name, const nlohmann::json& arguments,
                        const core::CancellationToken& cancel) const;

  std::vector<mcp::McpToolInfo> list_tools() const;

 private:
  using Stored = std::function<std::string(const nlohmann::json& arguments, const core::CancellationToken& cancel,
                                           bool& argument_error)>;
  struct Entry {
    mcp::McpToolInfo info;
    Stored handler;
    std::vector<std::string> secret_keys;
  };
  void store(mcp::McpToolInfo info, Stored handler, std::vector<std::string> secret_keys = {});
  void log_call(const std::string& name, const nlohmann::json& arguments, const Entry* entry) const;
  std::string name_;
  std::string log_module_;
  bool log_arguments_;
  bool log_results_ = false;
  std::vector<Entry> tools_;
};

}  // namespace velmor::mcp_servers
