#pragma once
// What the plugin commands do, between the plugin manager and the
// external-server registry: install, uninstall, enable (registering the
// plugin's server, within a time limit), disable, configure; and the
// start-up task that loads the external servers and the enabled plugins.
// Failures answer the text the window shows.

#include "core/result.h"
#include "download_manager/download_manager.h"
#include "mcp_servers/external/server_manager.h"
#include "plugin_manager/plugin_manager.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace velmor::telemetry {
class TelemetryClient;
}

namespace velmor::plugin_manager {

inline constexpr std::chrono::milliseconds kEnableLimit{15000};
inline constexpr std::string_view kEnableTimeoutText =
    "Timeout: el servidor no respondió en 15 segundos. Verifica que el plugin es compatible.";

struct PluginServices {
  std::shared_ptr<PluginManager> plugins;
  std::shared_ptr<mcp_servers::external::ExternalServerManager> servers;
  std::shared_ptr<telemetry::TelemetryClient> telemetry;  // absent when telemetry is off
  std::chrono::milliseconds enable_limit = kEnableLimit;
};

core::Status install_plugin(const PluginServices& s, const std::string& id, const PluginManager::Progress& progress);
core::Status uninstall_plugin(const PluginServices& s, const std::string& id);
core::Status enable_plugin(const PluginServices& s, const std::string& id);
core::Status disable_plugin(const PluginServices& s, const std::string& id);
core::Status configure_plugin(const PluginServices& s, const std::string& id,
                              const std::map<std::string, std::string>& env_config);
core::Status stop_and_disable_plugin(const PluginServices& s, const std::string& id);

// The payload of "plugin-install-progress".
nlohmann::json install_progress_payload(const std::string& id, const download_manager::TransferProgress& progress);

// Start-up: the servers' file, then every enabled plugin, then the
// automatic connections, each step logged.
void load_mcp_servers_task(mcp_servers::external::ExternalServerManager& servers, PluginManager& plugins,
                           telemetry::TelemetryClient* telemetry);

}  // namespace velmor::plugin_manager
