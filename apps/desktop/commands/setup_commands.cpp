// The first-run setup state as the page asks for it at start.

#include "commands/commands.h"
#include "ipc/dispatcher.h"
#include "config/markers.h"

namespace velmor::commands {

void register_setup_commands(ipc::CommandRegistry& registry) {
  registry.add("check_setup_complete", ipc::CommandMode::Inline,
               []() -> ipc::CommandResult { return nlohmann::ordered_json(config::is_setup_complete()); });
}

}  // namespace velmor::commands
