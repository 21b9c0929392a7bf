// Uninstalling: the sign-in item, every table, the data and cache folders,
// then a script removes the install root once the program has ended.

#include "commands/background_workers.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "logger/logger.h"
#include "shell/app.h"
#include "shell/exit_rules.h"
#include "state/app_state.h"
#include "uninstall/uninstall.h"

#include <cstdlib>
#include <unistd.h>

namespace velmor::commands {

core::Status clear_all_data(const state::AppState& s);

void register_uninstall_command(ipc::CommandRegistry& registry) {
  registry.add(
      "uninstall_app", CommandMode::Task,
      [](AppStatePtr s, ipc::AppHandle& app) -> CommandResult {
        logger::info("maintenance", "Starting full application uninstall");
        shutdown_background_workers(app);
        if (s->secrets) (void)uninstall::remove_credentials(*s->secrets);  // logged either way
        if (auto reset = clear_all_data(*s); !reset.ok()) return reset.error();
        logger::info("maintenance", "Cleared all application data from database");
        auto plan = uninstall::plan_uninstall(::getpid());
        if (!plan.ok()) return plan.error();
        auto script = uninstall::carry_out(*plan);
        if (!script.ok()) return script.error();
        if (auto* shell_app = dynamic_cast<shell::App*>(&app)) shell::request_final_exit(*shell_app, 0);
        else std::exit(0);  // no event loop to ask
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, AppParam{});
}

}  // namespace velmor::commands
