// The response-style commands.

#include "commands/command_kit.h"
#include "commands/settings_commands.h"
#include "config/config_json.h"
#include "settings/styles_service.h"
#include "state/app_state.h"

namespace velmor::commands {
namespace {

// An empty optional becomes JSON null, so the window gets null rather than an error or an empty
// object when there is no entry.
ordered_json style_json(const std::optional<config::AIStyleEntry>& entry) {
  return entry ? config::write_json(*entry) : ordered_json(nullptr);
}

}  // namespace

// The descriptors after each handler pair with its parameters by position, so adding or reordering
// a parameter means changing both lists together.
void register_style_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_ai_styles", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // Starting from array() makes an empty style list answer [] instead of null.
        ordered_json out = ordered_json::array();
        for (const config::AIStyleEntry& e : settings::get_ai_styles(*s->config)) out.push_back(config::write_json(e));
        return out;
      },
      State<state::AppState>{"state"});

  registry.add(
      "get_active_style", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return style_json(settings::get_active_style(*s->config)); },
      State<state::AppState>{"state"});

  registry.add(
      "set_active_style", CommandMode::Task,
      [](std::optional<std::string> id, AppStatePtr s) -> CommandResult {
        // VELMOR_TRY leaves the handler with the service's error, so the null below is reached
        // only on success. An absent id is passed on as it is, not rejected here.
        VELMOR_TRY(settings::set_active_style(*s->config, id));
        return ordered_json(nullptr);
      },
      Arg<std::optional<std::string>>{"styleId"}, State<state::AppState>{"state"});

  registry.add(
      "add_custom_style", CommandMode::Task,
      [](std::string name, std::string description, std::string instructions, AppStatePtr s) -> CommandResult {
        // The handler owns its three strings, so they are moved into the service. The answer is
        // built from the entry it returns, not from the arguments.
        VELMOR_ASSIGN_OR_RETURN(
            config::AIStyleEntry entry,
            settings::add_custom_style(*s->config, std::move(name), std::move(description), std::move(instructions)));
        return config::write_json(entry);
      },
      Arg<std::string>{"name"}, Arg<std::string>{"description"}, Arg<std::string>{"instructions"},
      State<state::AppState>{"state"});

  registry.add(
      "update_custom_style", CommandMode::Task,
      [](std::string id, std::string name, std::string description, std::string instructions,
         AppStatePtr s) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(config::AIStyleEntry entry,
                                settings::update_custom_style(*s->config, id, std::move(name), std::move(description),
                                                              std::move(instructions)));
        return config::write_json(entry);
      },
      Arg<std::string>{"id"}, Arg<std::string>{"name"}, Arg<std::string>{"description"},
      Arg<std::string>{"instructions"}, State<state::AppState>{"state"});

  // The id travels under the key styleId, as in set_active_style, while update_custom_style reads
  // it from id; a caller has to send the exact key.
  registry.add(
      "delete_custom_style", CommandMode::Task,
      [](std::string id, AppStatePtr s) -> CommandResult {
        VELMOR_TRY(settings::delete_custom_style(*s->config, id));
        return ordered_json(nullptr);
      },
      Arg<std::string>{"styleId"}, State<state::AppState>{"state"});
}

}  // namespace velmor::commands
