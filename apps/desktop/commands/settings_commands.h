#pragma once
// Registration of the configuration, advanced-settings, first-run setup,
// response-style and account-facts commands. Each function registers one
// run of consecutive table positions, so register_all can keep table order.

namespace velmor::ipc {
class CommandRegistry;
}

namespace velmor::commands {

void register_config_commands(ipc::CommandRegistry& registry);       // get_config, update_config
void register_captioning_command(ipc::CommandRegistry& registry);    // update_image_captioning_provider
void register_account_facts_commands(ipc::CommandRegistry& registry);  // detect_onedrive_folders
void register_user_info_command(ipc::CommandRegistry& registry);       // get_user_info
void register_advanced_commands(ipc::CommandRegistry& registry);     // verify_advanced_pin .. update_advanced_settings
void register_first_run_commands(ipc::CommandRegistry& registry);    // mark_setup_complete .. save_user_email
void register_style_commands(ipc::CommandRegistry& registry);        // get_ai_styles .. delete_custom_style
void register_email_domain_commands(ipc::CommandRegistry& registry); // validate_email_domain, get_allowed_domains
void register_integration_commands(ipc::CommandRegistry& registry);  // get_integrations_config .. request_integration_permissions

}  // namespace velmor::commands
