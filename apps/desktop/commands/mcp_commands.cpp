// The tool-server information commands of the window.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "logger/logger.h"
#include "mcp/mcp_manager.h"
#include "mcp_servers/external/server_info.h"
#include "mcp_servers/external/server_manager.h"
#include "state/app_state.h"

#include <fmt/format.h>

namespace velmor::commands {

namespace external = mcp_servers::external;

// Each command reads from the shared application state, logs the request and lets the
// external-server helpers shape the answer. The external commands treat a missing server manager
// as having no servers.
void register_mcp_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_mcp_servers_info", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        logger::info("mcp_commands", "Getting MCP servers info");
        // The list is taken once and serves both the answer and the logged total, so the two
        // figures describe the same moment.
        const auto tools = s->tools->list_tools();
        auto answer = external::mcp_servers_response(tools);
        logger::info("mcp_commands", fmt::format("Returning {} servers with {} total tools", answer["servers"].size(),
                                                 tools.size()));
        return answer;
      },
      State<state::AppState>{"state"});

  registry.add(
      "list_external_servers", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        logger::info("external_mcp", "Listing external servers");
        if (!s->external_servers) return ordered_json::array();
        // The file's disabled entries too: every configured server is listed.
        auto servers = s->external_servers->servers();
        // Dormant servers come after the others and carry just their name; the remaining fields
        // are filled as empty, 0 and false because there is nothing running to ask.
        for (auto& name : s->external_servers->dormant_names()) servers.push_back({std::move(name), {}, 0, false, {}});
        return external::external_servers_response(servers);
      },
      State<state::AppState>{"state"});

  registry.add(
      "get_external_server_tools", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        logger::info("external_mcp", "Getting external server tools");
        // No manager gives an empty array, so the page needs no separate error path.
        if (!s->external_servers) return ordered_json::array();
        return external::external_tools_response(s->external_servers->list_external_tools());
      },
      State<state::AppState>{"state"});
}

}  // namespace velmor::commands
