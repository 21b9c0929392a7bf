#include "commands/commands.h"

namespace velmor::commands {

void register_all_commands(ipc::CommandRegistry& registry) {
  // Table positions 102 and 121 to 124.
  register_setup_commands(registry);
  register_log_commands(registry);
}

}  // namespace velmor::commands
