#pragma once
// Registration of every command whose body exists, in table order.

namespace velmor::ipc {
class CommandRegistry;
}

namespace velmor::commands {

void register_all_commands(ipc::CommandRegistry& registry);

// One function per area.
void register_log_commands(ipc::CommandRegistry& registry);
void register_setup_commands(ipc::CommandRegistry& registry);

}  // namespace velmor::commands
