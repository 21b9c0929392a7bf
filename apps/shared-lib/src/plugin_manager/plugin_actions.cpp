/*
 * Carries out the plugin commands by keeping two things in step: the plugin's enabled flag in the
 * plugin manager and its server's entry in the external-server registry. Enabling registers the
 * server first and sets the flag last; disabling removes the server and then clears the flag.
 * Uninstalling or configuring an enabled plugin goes through that same disabling path before
 * anything else changes. The start-up task registers servers again from the stored flags and then
 * has the registry connect the automatic ones.
 */
#include "plugin_manager/plugin_actions.h"

#include "core/json.h"
#include "core/mutex.h"
#include "core/task_pool.h"
#include "logger/logger.h"
#include "telemetry/telemetry_client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace velmor::plugin_manager {
namespace {

constexpr std::string_view kPluginActionsModule = "plugins";
using mcp_servers::external::ExternalServerConfig;
using mcp_servers::external::ExternalServerError;

core::Error text_error(std::string text) { return core::Error(std::move(text)); }

// Does nothing when telemetry is off, so the failure paths can call it without a check.
void track(const PluginServices& s, const std::string& server, const std::string& error) {
  if (s.telemetry) telemetry::track_mcp_connection_error(*s.telemetry, server, "enable_plugin", error);
}

}  // namespace

nlohmann::json install_progress_payload(const std::string& id, const download_manager::TransferProgress& p) {
  return {{"plugin_id", id},
          {"percentage", core::json::f32_value(p.percentage)},
          {"downloaded_bytes", p.bytes_downloaded},
          {"total_bytes", p.total_bytes}};
}

core::Status install_plugin(const PluginServices& s, const std::string& id, const PluginManager::Progress& progress) {
  logger::info(kPluginActionsModule, fmt::format("Installing plugin '{}'", id));
  auto installed = s.plugins->install(id, progress);
  if (!installed.ok()) {
    logger::error(kPluginActionsModule, fmt::format("Install failed: {}", installed.error().message()));
    return installed.error();
  }
  return {};
}

// The server's name comes from the catalogue, so an id that isn't listed there fails before
// anything changes. The result of the removal is dropped: a failure there doesn't keep the flag
// from being cleared.
core::Status stop_and_disable_plugin(const PluginServices& s, const std::string& id) {
  const auto* entry = find_catalog_entry(s.plugins->catalog(), id);
  if (!entry) return text_error(fmt::format("Plugin '{}' not found in catalog", id));
  (void)s.servers->remove_external_server(entry->server_name);
  auto cleared = s.plugins->set_enabled(id, false);
  if (!cleared.ok()) return cleared.error();
  return {};
}

core::Status uninstall_plugin(const PluginServices& s, const std::string& id) {
  logger::info(kPluginActionsModule, fmt::format("Uninstalling plugin '{}'", id));
  // A failure to disable ends the uninstall here, with the plugin's files and record still in
  // place.
  if (auto plugin = s.plugins->get_installed(id); plugin && plugin->enabled) VELMOR_TRY(stop_and_disable_plugin(s, id));
  auto removed = s.plugins->uninstall(id);
  if (!removed.ok()) return removed.error();
  return {};
}

core::Status enable_plugin(const PluginServices& s, const std::string& id) {
  logger::info(kPluginActionsModule, fmt::format("Enabling plugin '{}'", id));
  auto config = s.plugins->build_server_config(id);
  if (!config.ok()) return config.error();
  const std::string server = config->name;

  // The registration runs beside us; at the limit it is cancelled and we
  // wait for it to end before removing what it registered.
  core::TaskPool& pool = core::default_task_pool();
  core::CancellationToken cancel;
  // The registration's own status rides inside the task's value, apart from
  // the wait's deadline and a closed pool.
  struct Registered {
    core::Status status;
  };
  // The task captures its own shared pointer to the registry and its own copy of the config, so it
  // doesn't lean on this function's locals.
  auto registering = pool.spawn_blocking([servers = s.servers, cfg = *config, cancel]() mutable {
    return Registered{servers->add_external_server(std::move(cfg), cancel)};
  });
  auto outcome = registering.wait(core::CancellationToken::none(), pool.clock().deadline_after(s.enable_limit));
  // Any error but Timeout counts as in time: a closed pool skips the cancel and the second wait
  // and is returned below.
  const bool in_time = outcome.ok() || !outcome.error().is(core::ErrorKind::Timeout);
  if (!in_time) {
    cancel.cancel();
    outcome = registering.wait();
  }
  if (!outcome.ok()) return outcome.error();  // the pool is closed: the process is ending
  const core::Status* attempt_outcome = &outcome->status;

  // Tested before the attempt's own status, so a registration that succeeds during the second wait
  // is still removed and reported as a timeout.
  if (!in_time) {
    (void)s.servers->remove_external_server(server);
    logger::error(kPluginActionsModule, fmt::format("Timeout connecting plugin '{}' (15s)", id));
    track(s, server, "timeout after 15s");
    return text_error(std::string(kEnableTimeoutText));
  }
  if (!attempt_outcome->ok()) {
    // Copied before the clean-up; the removal's result is dropped so that the registration's error
    // is the one reported.
    const core::Error error = attempt_outcome->error();
    (void)s.servers->remove_external_server(server);
    logger::error(kPluginActionsModule, fmt::format("Failed to register plugin '{}': {}", id, error.message()));
    track(s, server, error.message());
    return error.prefixed("Failed to register server");
  }
  auto enabled = s.plugins->set_enabled(id, true);
  if (!enabled.ok()) return enabled.error();
  logger::info(kPluginActionsModule, fmt::format("Plugin '{}' enabled successfully", id));
  return {};
}

core::Status disable_plugin(const PluginServices& s, const std::string& id) {
  logger::info(kPluginActionsModule, fmt::format("Disabling plugin '{}'", id));
  return stop_and_disable_plugin(s, id);
}

core::Status configure_plugin(const PluginServices& s, const std::string& id,
                              const std::map<std::string, std::string>& env_config) {
  logger::info(kPluginActionsModule, fmt::format("Configuring plugin '{}'", id));
  const auto plugin = s.plugins->get_installed(id);
  // Read before the disabling below clears the flag; it decides whether the plugin is registered
  // again at the end.
  const bool was_enabled = plugin && plugin->enabled;
  if (was_enabled) VELMOR_TRY(stop_and_disable_plugin(s, id));
  // For a plugin that was enabled, a failure from here on returns with it disabled, since the flag
  // is set again only in the last step.
  auto updated = s.plugins->update_env_config(id, env_config);
  if (!updated.ok()) return updated.error();
  if (!was_enabled) return {};
  auto config = s.plugins->build_server_config(id);
  if (!config.ok()) return config.error();
  auto added = s.servers->add_external_server(*config);
  if (!added.ok()) return added.error().prefixed("Failed to re-register server");
  auto enabled = s.plugins->set_enabled(id, true);
  if (!enabled.ok()) return enabled.error();
  return {};
}

// Failures are logged and the work goes on, so one broken plugin doesn't keep the others from
// being registered. The connections come last because the registry must already hold the plugins'
// servers by then.
void load_mcp_servers_task(mcp_servers::external::ExternalServerManager& servers, PluginManager& plugins,
                           telemetry::TelemetryClient* telemetry) {
  constexpr std::string_view kExternal = "external_mcp";
  if (auto loaded = servers.load_external_servers_file(); !loaded.ok())
    logger::error(kExternal, fmt::format("Failed to load external servers config: {}", loaded.error().message()));

  for (const auto& [id, plugin] : plugins.list_installed()) {
    if (!plugin.enabled) continue;
    auto config = plugins.build_server_config(id);
    if (!config.ok()) {
      logger::error(kPluginActionsModule,
                    fmt::format("Failed to build config for plugin '{}': {}", id, config.error().message()));
      continue;
    }
    if (auto added = servers.add_external_server(*config); !added.ok())
      logger::error(kPluginActionsModule,
                    fmt::format("Failed to register plugin '{}': {}", id, added.error().message()));
  }

  const auto attempts = servers.connect_auto_servers();
  std::size_t connected = 0;
  for (const auto& [name, outcome] : attempts) {
    if (outcome.ok()) {
      ++connected;
      logger::info(kExternal, fmt::format("Auto-connected external server: {}", name));
      continue;
    }
    logger::error(kExternal, fmt::format("Failed to auto-connect server '{}': {}", name, outcome.error().message()));
    if (telemetry) telemetry::track_mcp_connection_error(*telemetry, name, "auto_connect", outcome.error().message());
  }
  // No attempts, no summary; three attempts with one failure read "3 attempted, 2 connected".
  if (!attempts.empty())
    logger::info(kExternal,
                 fmt::format("External MCP servers: {} attempted, {} connected", attempts.size(), connected));
}

}  // namespace velmor::plugin_manager
