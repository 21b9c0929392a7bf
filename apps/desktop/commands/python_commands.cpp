// The retry of the document scripts' Python set-up from the window.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "python_runtime/app_runtime.h"
#include "state/app_state.h"

namespace velmor::commands {

void register_python_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "retry_python_init", ipc::CommandMode::Inline,
      [](AppStatePtr s) -> ipc::CommandResult {
        return null_or_error(python_runtime::retry_python_init(*s->python, s->python_setup));
      },
      State<state::AppState>{"state"});
}

}  // namespace velmor::commands
