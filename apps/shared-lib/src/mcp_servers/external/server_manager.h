#pragma once
// The registry of external tool servers: configurations by name with each
// server's client record, the file that keeps them, connecting and
// stopping, the tool list under exposed names ("ext_{server}_{tool}") and
// the router's external calls.
//
// No lock is held across a child start, a handshake or a call: the status
// `Connecting` is set under the write lock, the exchange runs without it,
// the outcome is stored under it again; a call holds its connection.

#include "mcp_servers/external/connection.h"
#include "mcp_servers/external/server_config.h"
#include "mcp_servers/external/server_error.h"

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/task_pool.h"
#include "mcp/mcp_manager.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmor::mcp_servers::external {

inline constexpr std::size_t kMaxExternalServers = 10;
inline constexpr std::chrono::milliseconds kDefaultConnectLimit{30000};
// What one server may register: its tools every request carries.
inline constexpr std::size_t kMaxToolsPerServer = 128;
inline constexpr std::size_t kMaxToolDescriptionBytes = 4096;  // longer ones are cut (also the instructions)
inline constexpr std::size_t kMaxToolSchemaBytes = 16384;      // a tool with a larger input schema is left out

struct ExternalServerStatus {
  enum class Kind { Disconnected, Connecting, Connected, Error };
  Kind kind = Kind::Disconnected;
  std::string message;  // for Error
  // For Error: the cause as the user reads it (Spanish), chosen by the
  // failure's kind; `message` keeps the detail.
  std::string cause;

  // "disconnected", "connecting", "connected", "error: {}".
  std::string label() const;
};

// What the registry tells about one server.
struct ServerSnapshot {
  std::string name;
  ExternalServerStatus status;
  std::size_t tool_count = 0;
  bool connected = false;  // the transport is open
  std::optional<std::string> instructions;
};

// The waits before each new attempt to reach a remote server that dropped:
// they grow, then the last one repeats, until the server answers again.
inline constexpr std::chrono::seconds kReconnectWaits[] = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                                           std::chrono::seconds(5),  std::chrono::seconds(15),
                                                           std::chrono::seconds(30), std::chrono::seconds(60)};

struct ServerManagerOptions {
  std::filesystem::path config_path;
  // The bound on the handshake and on tools/list together.
  std::chrono::milliseconds connect_limit = kDefaultConnectLimit;
  std::string client_version = "0.1.0";
  // The reconnection waits run on it; null: the system clock.
  core::Clock* clock = nullptr;
};

class ExternalServerManager {
 public:
  explicit ExternalServerManager(ServerManagerOptions options);
  ~ExternalServerManager();
  ExternalServerManager(const ExternalServerManager&) = delete;
  ExternalServerManager& operator=(const ExternalServerManager&) = delete;

  const std::filesystem::path& config_path() const { return options_.config_path; }

  // Registers or replaces, saves the file, connects when `auto_connect`.
  core::Status add_external_server(ExternalServerConfig config,
                                   const core::CancellationToken& cancel = core::CancellationToken::none());
  // Unregisters (stopping it first) and saves the file.
  core::Status remove_external_server(const std::string& name);
  // Registers the enabled entries of the file; keeps the others for saving.
  // An unreadable file is set aside under a new name first.
  core::Status load_external_servers_file();
  core::Status save_external_servers_file();

  core::Status connect_external_server(const std::string& name,
                                       const core::CancellationToken& cancel = core::CancellationToken::none());
  // Every `auto_connect` server not connected, one after another.
  std::vector<std::pair<std::string, core::Status>> connect_auto_servers();
  // Stops every connected server (SIGTERM, then SIGKILL after its grace),
  // all at once, and returns when all have ended; reconnections under way
  // end too.
  void disconnect_all_external_servers();
  // The names of the file's entries that are not enabled.
  std::vector<std::string> dormant_names() const;

  // The tools of every connected server, by server name.
  std::vector<mcp::McpToolInfo> list_external_tools() const;
  std::vector<ServerSnapshot> servers() const;
  std::optional<ExternalServerConfig> config_of(const std::string& name) const;

  // The router's rule for an "ext_" name: the call's text, or the error
  // form (failures included).
  std::string call_tool(const std::string& name, const nlohmann::json& arguments,
                        const core::CancellationToken& cancel);

 private:
  struct Entry {
    ExternalServerConfig config;
    std::vector<mcp::McpToolInfo> tools;
    std::optional<std::string> instructions;
    ExternalServerStatus status;
    std::shared_ptr<McpConnection> connection;
    bool reconnecting = false;  // a reconnection thread runs for it
    bool is_connected() const { return connection && !connection->closed(); }
  };
  struct Target {
    std::string server;
    std::string tool;
  };

  static void stop_client(Entry& entry);
  // A remote server's session ended under a call: its tools go, and it is
  // tried again with growing waits until it answers.
  void dropped(const std::string& name, const std::shared_ptr<McpConnection>& connection);
  void reconnect_loop(std::string name, std::shared_ptr<Entry> entry, core::CancellationToken stop);
  core::Result<Target> resolve(const std::string& name) const VELMOR_REQUIRES_SHARED(mu_);
  core::Result<nlohmann::json> call(const std::string& name, const nlohmann::json& arguments,
                               const core::CancellationToken& cancel);

  ServerManagerOptions options_;
  mutable core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> servers_ VELMOR_GUARDED_BY(mu_);
  // Entries of the file with `enabled` false: not registered, written back.
  std::vector<ExternalServerConfig> dormant_ VELMOR_GUARDED_BY(mu_);
  core::Mutex save_mu_;  // saves one at a time
  core::Mutex reconnect_mu_;
  core::CancellationToken reconnect_stop_ VELMOR_GUARDED_BY(reconnect_mu_);
  // Each waits out its back-off on `reconnect_stop_`; waited for at the end.
  std::vector<core::TaskHandle<void>> reconnects_ VELMOR_GUARDED_BY(reconnect_mu_);
};

}  // namespace velmor::mcp_servers::external
