#pragma once
// Registration of the chat commands (create_chat_thread .. resolve_citation_url,
// rename_chat_thread .. get_available_user_commands).

namespace velmor::ipc {
class CommandRegistry;
}

namespace velmor::commands {

void register_chat_commands(ipc::CommandRegistry& registry);

}  // namespace velmor::commands
