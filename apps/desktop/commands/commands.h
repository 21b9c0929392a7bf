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
void register_model_commands(ipc::CommandRegistry& registry);             // get_llm_provider .. get_active_model_entry
void register_account_commands(ipc::CommandRegistry& registry);           // start_microsoft_login .. logout_microsoft
void register_remote_config_commands(ipc::CommandRegistry& registry);     // get_feature_flags, refetch_system_models
void register_voice_credentials_command(ipc::CommandRegistry& registry);  // ensure_voice_credentials
void register_cron_commands(ipc::CommandRegistry& registry);              // scheduler_cron_*

}  // namespace velmor::commands
