#pragma once
// One protocol session over a transport: JSON-RPC 2.0 requests matched to
// their answers by id, the initialize exchange, paged tools/list and
// tools/call. A server's ping is answered with {}, any other server request
// with "Method not found"; notifications from the server are ignored.

#include "mcp_servers/external/transport.h"

#include "core/cancellation.h"
#include "core/mutex.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers::external {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kClientName = "velmor";

struct InitializeAnswer {
  std::string protocol_version;
  std::optional<std::string> instructions;
  nlohmann::json server_info;
};

class McpConnection : public std::enable_shared_from_this<McpConnection> {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  static std::shared_ptr<McpConnection> open(std::shared_ptr<Transport> transport);
  ~McpConnection();

  // initialize, then notifications/initialized.
  core::Result<InitializeAnswer> initialize(std::string_view client_version, const core::CancellationToken& cancel,
                                            Deadline deadline = std::nullopt);
  // Every page, following nextCursor; the records as the server gave them.
  core::Result<std::vector<nlohmann::json>> list_tools(const core::CancellationToken& cancel,
                                                       Deadline deadline = std::nullopt);
  // The call's result object. Arguments are sent only when given.
  core::Result<nlohmann::json> call_tool(const std::string& name, const std::optional<nlohmann::json>& arguments,
                                         const core::CancellationToken& cancel);

  // One request and its result; a cancelled or expired wait sends
  // notifications/cancelled and stops waiting.
  core::Result<nlohmann::json> request(const std::string& method, std::optional<nlohmann::json> params,
                                       const core::CancellationToken& cancel, Deadline deadline = std::nullopt);
  core::Status notify(const std::string& method, std::optional<nlohmann::json> params = std::nullopt);

  bool closed() const { return transport_->closed(); }
  void close();

 private:
  explicit McpConnection(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  void on_message(const nlohmann::json& message);
  void on_closed();

  struct Pending {
    bool done = false;
    core::Result<nlohmann::json> outcome = core::Error("no answer");
  };

  std::shared_ptr<Transport> transport_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::int64_t next_id_ VELMOR_GUARDED_BY(mu_) = 1;
  bool ended_ VELMOR_GUARDED_BY(mu_) = false;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::mcp_servers::external
