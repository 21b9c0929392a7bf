/*
 * Fills one command registry for the whole program by calling the registration functions in the
 * order of a numbered command table. Each call gets the same registry by reference and adds its
 * own commands, so the result is simply the sum of the calls. The trailing numbers are the table
 * positions that a call covers, and they rise from one call to the next. A feature whose commands
 * stand apart in the table therefore has more than one registration function.
 */
#include "commands/chat_commands.h"
#include "commands/commands.h"
#include "commands/scheduler_commands.h"
#include "commands/settings_commands.h"

namespace velmor::commands {

// Keep a new call at the place its table positions give it, and update the trailing numbers with
// it. They can be checked against the functions: 113 to 119 are the seven additions in
// register_storage_commands, and 254 to 259 the six in register_scheduler_commands.
void register_all_commands(ipc::CommandRegistry& registry) {
  register_config_commands(registry);         // 1, 2
  register_index_files_command(registry);     // 3
  register_file_search_commands(registry);    // 4 to 8
  register_reset_file_view_command(registry);  // 9
  register_chat_commands(registry);           // 10 to 18, 25 to 29
  register_file_content_commands(registry);   // 30 to 37
  register_regenerate_embeddings_command(registry);  // 38
  register_file_operation_commands(registry);  // 39 to 44
  register_document_preview_commands(registry);  // 45 to 47
  register_ensure_mobilenet_command(registry);  // 48
  register_check_mobilenet_command(registry);   // 49
  register_captioning_command(registry);      // 50
  register_attachment_info_command(registry);  // 51
  // Defined next to the storage commands but registered apart from them, because its two positions
  // come long before 113.
  register_folder_cleanup_commands(registry);  // 52, 53
  register_view_commands(registry);           // 54 to 63
  register_mcp_commands(registry);            // 64 to 66
  register_plugin_commands(registry);         // 67 to 72
  register_account_facts_commands(registry);  // 73
  register_onedrive_sync_commands(registry);  // 74 to 78
  register_user_info_command(registry);       // 79
  register_files_watcher_commands(registry);  // 80 to 83
  register_file_open_commands(registry);      // 84
  register_onedrive_file_url_command(registry);  // 85
  register_file_reveal_commands(registry);    // 86, 87
  register_native_preview_commands(registry);  // 88, 89
  register_advanced_commands(registry);       // 90 to 92
  register_integration_commands(registry);    // 93 to 97
  register_file_page_commands(registry);      // 98 to 101
  register_setup_commands(registry);          // 102
  register_first_run_commands(registry);      // 103, 104, 106
  register_python_commands(registry);         // 107
  register_folder_listing_commands(registry);  // 108 to 112
  register_storage_commands(registry);        // 113 to 119
  register_uninstall_command(registry);       // 120
  register_log_commands(registry);            // 121 to 124
  register_pdf_debug_command(registry);       // 125
  register_task_commands(registry);           // 126 to 130
  register_hardware_commands(registry);       // 131 to 133
  register_model_download_commands(registry);  // 134 to 138
  register_model_commands(registry);          // 139 to 154
  register_style_commands(registry);          // 155 to 160
  register_account_commands(registry);        // 161 to 167
  register_email_domain_commands(registry);   // 168, 169
  register_remote_config_commands(registry);  // 170, 171
  register_onenote_commands(registry);        // 172 to 189
  register_teams_commands(registry);          // 190 to 212
  register_calendar_commands(registry);       // 213 to 220
  register_email_commands(registry);          // 221 to 248
  register_pipeline_commands(registry);       // 249 to 253
  // The one call with a second argument: the default options make the sync runner start real
  // pipeline runs, and they leave the pool null, so the loop and the forwarder run on the default
  // pool.
  register_scheduler_commands(registry, default_scheduler_command_options());  // 254 to 259
  register_update_commands(registry);         // 260, 261
  register_cron_commands(registry);           // 262 to 266
  register_speech_commands(registry);         // 267, 268
  register_voice_credentials_command(registry);  // 269
  register_keyring_prompt_command(registry);     // 270
}

}  // namespace velmor::commands
