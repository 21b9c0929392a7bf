// The Microsoft 365 integration commands: the switches, their last-sync
// times and the sign-in check that comes before a switch-on.

#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/settings_commands.h"
#include "config/config_json.h"
#include "core/time.h"
#include "mcp_servers/internal/router.h"
#include "settings/integrations_service.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"

namespace velmor::commands {

// Puts the integration commands in the registry, each as a thin adapter: the lambda takes its
// arguments and managed state, calls one settings service and turns the result into the page's
// answer. The config held by the application state is what the read, the switch and the sync-time
// commands share. The sign-in check reads the secrets instead, and the permission request goes out
// through the app's events.
void register_integration_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_integrations_config", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return config::write_json(settings::get_integrations_config(*s->config)); },
      State<state::AppState>{"state"});

  registry.add(
      "update_integration", CommandMode::Task,
      [](std::string integration, bool enabled, AppStatePtr s, TokenStatePtr tokens,
         ipc::AppHandle& app) -> CommandResult {
        // The context is built afresh for each call. Telemetry and token manager may be null here,
        // and the cast gives a null router when the tools object is of another type, so the
        // service must cope with all three.
        settings::IntegrationContext ctx{*s->config,
                                         *s->store,
                                         app.events(),
                                         s->telemetry.get(),
                                         dynamic_cast<mcp_servers::Router*>(s->tools.get()),
                                         tokens ? tokens->manager.get() : nullptr,
                                         s->graph_base};
        return null_or_error(settings::update_integration(ctx, integration, enabled));
      },
      Arg<std::string>{"integration"}, Arg<bool>{"enabled"}, State<state::AppState>{"state"},
      State<state::TokenManagerState>{"tokenManager"}, AppParam{});

  registry.add(
      "update_integration_sync_time", CommandMode::Task,
      [](std::string integration, std::int64_t timestamp, AppStatePtr s) -> CommandResult {
        return null_or_error(settings::update_integration_sync_time(*s->config, integration, timestamp));
      },
      Arg<std::string>{"integration"}, Arg<std::int64_t>{"timestamp"}, State<state::AppState>{"state"});

  registry.add(
      "check_integration_permissions", CommandMode::Task,
      [](std::string integration, AppStatePtr s) -> CommandResult {
        // A failed check leaves through the macro as an error; false is a normal answer. The
        // current time is read here and handed in, so the service judges against one instant.
        VELMOR_ASSIGN_OR_RETURN(bool valid, settings::check_integration_permissions(s->secrets.get(), integration,
                                                                                   core::Instant::now()));
        return ordered_json(valid);
      },
      Arg<std::string>{"integration"}, State<state::AppState>{"state"});

  registry.add(
      "request_integration_permissions", CommandMode::Task,
      [](std::string integration, AppStatePtr, ipc::AppHandle& app) -> CommandResult {
        return null_or_error(settings::request_integration_permissions(app.events(), integration));
      },
      Arg<std::string>{"integration"}, State<state::AppState>{"state"}, AppParam{});
}

}  // namespace velmor::commands
