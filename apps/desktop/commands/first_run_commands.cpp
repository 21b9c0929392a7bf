// The first-run setup commands.

#include "auth/settings.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "commands/settings_commands.h"
#include "settings/first_run.h"
#include "state/app_state.h"
#include "vision/models_dir.h"

namespace velmor::commands {

// Registered apart from the other setup commands: its row comes much earlier.
void register_check_mobilenet_command(ipc::CommandRegistry& registry) {
  // The reply is the verdict of mobilenet_model_valid; the handler does not look for the file
  // itself and needs no state.
  registry.add("check_mobilenet_model_exists", CommandMode::Task,
               []() -> CommandResult { return ordered_json(vision::mobilenet_model_valid()); });
}

void register_first_run_commands(ipc::CommandRegistry& registry) {
  registry.add("mark_setup_complete", CommandMode::Task,
               []() -> CommandResult { return null_or_error(settings::mark_setup_complete()); });

  // The application's events are handed to the installation, which is why this command takes the
  // handle.
  registry.add(
      "install_mobilenet_model", CommandMode::Task,
      [](ipc::AppHandle& app) -> CommandResult { return null_or_error(settings::install_mobilenet_model(app.events())); },
      AppParam{});

  // Called at this point so that its command is registered between the two around it; moving the
  // call changes the order of registration.
  register_install_embeddings_command(registry);

  registry.add(
      "save_user_email", CommandMode::Task,
      [](std::string email, std::shared_ptr<state::AppState>) -> CommandResult {
        // The domain rule is passed in as a callback, so save_user_email receives the test from
        // here and the result comes back as null or an error.
        return null_or_error(settings::save_user_email(
            email, [](std::string_view address) { return auth::is_allowed_email_domain(address); }));
      },
      Arg<std::string>{"email"}, State<state::AppState>{"state"});
}

}  // namespace velmor::commands
