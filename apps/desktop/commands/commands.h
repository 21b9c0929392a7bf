#pragma once
// Registration of every command whose body exists, in table order.

namespace velmor::ipc {
class CommandRegistry;
}
namespace velmor::core {
class Clock;
Clock& system_clock();
}  // namespace velmor::core

namespace velmor::commands {

void register_all_commands(ipc::CommandRegistry& registry);

// One function per area.
void register_log_commands(ipc::CommandRegistry& registry);
void register_setup_commands(ipc::CommandRegistry& registry);
void register_python_commands(ipc::CommandRegistry& registry);
void register_model_commands(ipc::CommandRegistry& registry);             // get_llm_provider .. get_active_model_entry
void register_account_commands(ipc::CommandRegistry& registry);           // start_microsoft_login .. logout_microsoft
void register_remote_config_commands(ipc::CommandRegistry& registry);     // get_feature_flags, refetch_system_models
void register_voice_credentials_command(ipc::CommandRegistry& registry);  // ensure_voice_credentials
void register_keyring_prompt_command(ipc::CommandRegistry& registry);  // cancel_keyring_prompt
void register_hardware_commands(ipc::CommandRegistry& registry);           // get_hardware_capabilities ..
void register_speech_commands(ipc::CommandRegistry& registry);             // transcribe_audio, synthesize_speech
void register_document_preview_commands(ipc::CommandRegistry& registry);  // get_document_preview .. get_excel_preview
void register_pdf_debug_command(ipc::CommandRegistry& registry);          // debug_pdf_extraction
void register_native_preview_commands(ipc::CommandRegistry& registry);    // show_native_preview, generate_preview_thumbnail
void register_ensure_mobilenet_command(ipc::CommandRegistry& registry);    // ensure_mobilenet_model
void register_check_mobilenet_command(ipc::CommandRegistry& registry);     // check_mobilenet_model_exists
void register_install_embeddings_command(ipc::CommandRegistry& registry);  // install_embeddings_model
void register_task_commands(ipc::CommandRegistry& registry);               // get_active_tasks .. cleanup_old_tasks
void register_embedding_commands(ipc::CommandRegistry& registry);          // get_embedding_performance_metrics ..
void register_model_download_commands(ipc::CommandRegistry& registry);     // get_available_models .. delete_model
void register_cron_commands(ipc::CommandRegistry& registry);              // scheduler_cron_*
void register_file_search_commands(ipc::CommandRegistry& registry);      // search_files .. get_recent_files
void register_file_content_commands(ipc::CommandRegistry& registry);     // read_file_content .. refresh_file_excerpt
void register_file_operation_commands(ipc::CommandRegistry& registry);   // copy_file_to_path .. delete_file
void register_attachment_info_command(ipc::CommandRegistry& registry);   // get_file_attachment_info
void register_file_open_commands(ipc::CommandRegistry& registry);        // open_file_in_system .. open_url_in_browser
void register_file_page_commands(ipc::CommandRegistry& registry);        // get_all_files .. get_files_count_by_extensions
void register_folder_listing_commands(ipc::CommandRegistry& registry);   // get_file_extensions_list ..
void register_reset_file_view_command(ipc::CommandRegistry& registry);   // reset_file_view
void register_view_commands(ipc::CommandRegistry& registry);             // update_view_for_folder ..
void register_mcp_commands(ipc::CommandRegistry& registry);               // get_mcp_servers_info ..
void register_plugin_commands(ipc::CommandRegistry& registry);            // list_plugin_catalog .. configure_plugin
void register_folder_cleanup_commands(ipc::CommandRegistry& registry);   // cleanup_folder_data, clear_all_data
void register_storage_commands(ipc::CommandRegistry& registry);          // check_consistency .. open_path_in_system
void register_uninstall_command(ipc::CommandRegistry& registry);         // uninstall_app
void register_index_files_command(ipc::CommandRegistry& registry);           // index_files
void register_regenerate_embeddings_command(ipc::CommandRegistry& registry);  // regenerate_file_embeddings
void register_files_watcher_commands(ipc::CommandRegistry& registry);  // start_file_watcher .. cleanup_deleted_files
void register_pipeline_commands(ipc::CommandRegistry& registry);          // pipeline_start .. pipeline_reset
void register_calendar_commands(ipc::CommandRegistry& registry);          // calendar_*
void register_email_commands(ipc::CommandRegistry& registry);             // email_search .. email_rag_search

void register_onedrive_sync_commands(ipc::CommandRegistry& registry);  // list_onedrive_folders .. onedrive_get_thumbnail
void register_onedrive_file_url_command(ipc::CommandRegistry& registry);  // get_onedrive_file_url
void register_file_reveal_commands(ipc::CommandRegistry& registry);       // reveal_file_in_system, open_url_in_browser
void register_onenote_commands(ipc::CommandRegistry& registry);  // onenote_get_all_pages .. onenote_update_sync_config
// Photos and the update check read the time from `clock`.
void register_teams_commands(ipc::CommandRegistry& registry,
                             core::Clock& clock = core::system_clock());  // teams_get_stats .. teams_regenerate_*
void register_update_commands(ipc::CommandRegistry& registry);            // check_for_update, install_update

}  // namespace velmor::commands
