// The plugin commands of the window: thin calls into the plugin actions.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "core/event_sink.h"
#include "core/json_record.h"
#include "plugin_manager/plugin_actions.h"
#include "state/app_state.h"

#include <map>
#include <string>

namespace velmor::commands {

namespace {

using plugin_manager::PluginServices;

// The fields are filled by position: plugins, external servers, telemetry. A change in the order
// of PluginServices has to be followed here.
PluginServices services_of(const state::AppState& s) { return {s.plugins, s.external_servers, s.telemetry}; }

// A Status and not a bare error, so that it goes through null_or_error just as the result of a
// plugin action does.
core::Status unavailable() { return core::Error("Plugin manager not available"); }

}  // namespace

// Apart from the catalog list, the commands answer through null_or_error, so the window gets
// either null or an error and no other value. Descriptors stand in the order of the handler
// parameters, which differs between entries: install_plugin takes the app handle first and the
// state last.
void register_plugin_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "list_plugin_catalog", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // Without a plugin manager the list is empty and not an error, so the window can still
        // draw the catalog.
        if (!s->plugins) return ordered_json::array();
        return s->plugins->catalog_items();
      },
      State<state::AppState>{"state"});

  registry.add(
      "install_plugin", CommandMode::Task,
      [](ipc::AppHandle& app, std::string id, AppStatePtr s) -> CommandResult {
        if (!s->plugins) return null_or_error(unavailable());
        // The progress callback refers to this sink and does not own it, so it may run only while
        // the app handle lives. The id is copied into the callback, and each progress step is
        // emitted with it so that the window can tell which plugin it belongs to.
        core::EventSink& events = app.events();
        return null_or_error(plugin_manager::install_plugin(
            services_of(*s), id, [&events, id](const download_manager::TransferProgress& p) {
              events.emit("plugin-install-progress", plugin_manager::install_progress_payload(id, p));
            }));
      },
      AppParam{}, Arg<std::string>{"id"}, State<state::AppState>{"state"});

  registry.add(
      "uninstall_plugin", CommandMode::Task,
      [](std::string id, AppStatePtr s) -> CommandResult {
        // Both services are tested before services_of passes them on, here and in the enable,
        // disable and configure commands.
        if (!s->plugins || !s->external_servers) return null_or_error(unavailable());
        return null_or_error(plugin_manager::uninstall_plugin(services_of(*s), id));
      },
      Arg<std::string>{"id"}, State<state::AppState>{"state"});

  registry.add(
      "enable_plugin", CommandMode::Task,
      [](std::string id, AppStatePtr s) -> CommandResult {
        if (!s->plugins || !s->external_servers) return null_or_error(unavailable());
        return null_or_error(plugin_manager::enable_plugin(services_of(*s), id));
      },
      Arg<std::string>{"id"}, State<state::AppState>{"state"});

  registry.add(
      "disable_plugin", CommandMode::Task,
      [](std::string id, AppStatePtr s) -> CommandResult {
        if (!s->plugins || !s->external_servers) return null_or_error(unavailable());
        return null_or_error(plugin_manager::disable_plugin(services_of(*s), id));
      },
      Arg<std::string>{"id"}, State<state::AppState>{"state"});

  registry.add(
      "configure_plugin", CommandMode::Task,
      [](std::string id, nlohmann::json env_config, AppStatePtr s) -> CommandResult {
        if (!s->plugins || !s->external_servers) return null_or_error(unavailable());
        // The settings arrive as raw JSON and have to read as a map from string to string. If they
        // do not, the command ends with the outermost error and configure_plugin is not called, so
        // no part of the values is applied.
        auto values = core::json::from_value<std::map<std::string, std::string>>(env_config);
        if (!values.ok()) return null_or_error(values.error().outermost());
        return null_or_error(plugin_manager::configure_plugin(services_of(*s), id, *values));
      },
      Arg<std::string>{"id"}, Arg<nlohmann::json>{"envConfig"}, State<state::AppState>{"state"});
}

}  // namespace velmor::commands
