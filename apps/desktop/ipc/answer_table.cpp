// What every command answers and every event carries, as TypeScript type
// text (answer_types.h): the records first, then one row for every command
// of the command table and one for every event. The desktop tests check
// each real answer and payload against its row; the build writes the same
// types for the page (answers.gen.ts). Data only.
#include "ipc/answer_types.h"

namespace velmor::ipc {

// Named shapes that the other two tables, and other records, refer to by exact, case-sensitive
// name. Order does not matter for checking, because a name is looked up when a value reaches it:
// McpServersInfo leads to ServerInfo and that to ToolInfo. A name used without a row here makes
// answers_as_typescript stop with an error such as "get_task: unknown record Task", and a check
// that reaches it reports a fault. Renaming a record therefore means changing each place that
// names it, including the page's code that imports the type.
const std::vector<TypeRecord>& answer_records() {
  // `field?: T` lets the key be missing, while `field: T | null` requires the key and lets its
  // value be null. For AuthStatus, a null `user` passes, but leaving it out gives "$: missing
  // field `user`". Keys that are not declared are faults too, unless the object has an index
  // signature; TokenUsage accepts further keys just if they hold numbers. Adjacent string literals
  // join with nothing between them, so the pieces carry their own spaces. StoredMessage uses a raw
  // string because its role type contains quotes.
  static const std::vector<TypeRecord> records = {
      {"User",
       "{ id: string; email: string; name: string; given_name: string | null; family_name: string | null; "
       "picture: string | null; job_title: string | null; department: string | null; "
       "office_location: string | null; preferred_language: string | null; manager_name: string | null }"},
      {"AuthStatus", "{ is_authenticated: boolean; user: User | null; has_stored_tokens: boolean }"},
      {"ModelCapabilities",
       "{ supports_reasoning: boolean; max_context_window?: number | null; "
       "max_output_tokens?: number | null }"},
      {"ProviderConfig",
       "{ type: string; base_url?: string; api_key?: string | null; has_api_key?: boolean; "
       "deployment_name?: string; api_version?: string; anthropic_version?: string; "
       "auth_header?: string | null; auth_prefix?: string | null }"},
      {"ModelEntry",
       "{ id: string; name: string; model_id: string; provider_config: ProviderConfig; is_system: boolean; "
       "is_default: boolean; created_at: number; capabilities: ModelCapabilities }"},
      {"DefaultModel", "{ model_type: string; model_id: string }"},
      {"Style",
       "{ id: string; name: string; description: string; instructions: string; is_preset: boolean; "
       "created_at: number }"},
      {"Config",
       "{ api?: { base_url: string; api_key: string; model: string; embedding_model: string; "
       "[key: string]: unknown }; appearance: { theme: string; font_size: number; [key: string]: unknown }; "
       "voice: { enabled: boolean; stt_language: string; tts_voice: string; tts_speed: number; "
       "[key: string]: unknown }; tool_permissions: { file_edits: string; shell_exec: string; "
       "block_sub_agents: boolean; [key: string]: unknown }; survey_last_shown_at: number | null; "
       "[key: string]: unknown }"},
      {"ConfigAnswer",
       "{ api?: { base_url: string; api_key: string; model: string; embedding_model: string; "
       "[key: string]: unknown }; appearance: { theme: string; font_size: number; [key: string]: unknown }; "
       "voice: { enabled: boolean; stt_language: string; tts_voice: string; tts_speed: number; "
       "[key: string]: unknown }; tool_permissions: { file_edits: string; shell_exec: string; "
       "block_sub_agents: boolean; [key: string]: unknown }; survey_last_shown_at: number | null; "
       "config_notices?: string[]; [key: string]: unknown }"},
      {"FileRecord",
       "{ id: number; path: string; name: string; ext: string | null; size_bytes: number | null; "
       "mime: string | null; folder: string | null; onedrive_root: string | null; "
       "modified_at: number | null; created_at: number | null; hash: string | null; "
       "text_excerpt: string | null; excerpt_method: string | null; has_embeddings: boolean | null; "
       "needs_embedding: boolean | null; embedding_error: string | null; indexing_time_ms: number | null; "
       "embedding_time_ms: number | null }"},
      {"SearchHit",
       "{ id: string; file_path: string; file_name: string; file_type: string; content_preview: string; "
       "relevance_score: number; modified_at: string; matched_keywords: string[]; "
       "chunk_index: number | null; page_number: number | null }"},
      {"FolderEmbeddingInfo",
       "{ folder_path: string; total_files: number; files_with_embeddings: number; "
       "total_embeddings: number; total_size_bytes: number; last_updated: string | null }"},
      {"ContextItem",
       "{ id: string; item_type: string; title: string; content: string; local_path?: string | null; "
       "url?: string | null }"},
      {"StoredMessage",
       R"({ id: number; thread_id: number; role: "user" | "assistant"; content: string; created_at: number; )"
       "metadata: string | null }"},
      {"ThreadSummary",
       "{ id: number; title: string; created_at: number; updated_at: number; source: string; "
       "scheduled_task_id: string | null }"},
      {"Citation",
       "{ id?: string | number; ref_number: number; name?: string | null; path?: string | null; "
       "tool_name?: string | null; citation_type?: string | null; origin?: string | null; "
       "start_datetime?: string | null; end_datetime?: string | null; location?: string | null; "
       "excerpt?: string | null; section_title?: string | null; page_number?: number | null; "
       "relevance_score?: number | null; [key: string]: unknown }"},
      {"TokenUsage",
       "{ prompt_tokens: number; completion_tokens: number; total_tokens: number; [key: string]: number }"},
      {"SendChatAnswer",
       "{ message: string; citations: Citation[]; tools_called: string[]; tool_history: { id: string; "
       "name: string; arguments: unknown; result: string }[]; text_segments: string[]; "
       "generated_images: string[]; generated_videos: string[]; finish_reason: string; "
       "token_usage?: TokenUsage; context_size_tokens?: number }"},
      {"StoredToolCall",
       "{ id?: string; name: string; stage?: string | null; iteration?: number | null; "
       "arguments?: string | Record<string, unknown> | null; pipeline_metadata?: unknown; "
       "result?: string | null; result_preview?: unknown; result_count?: number | null; "
       "result_text?: string | null; error_message?: string | null; elapsed_ms?: number | null }"},
      {"FinalPayload",
       "{ threadId: number; fullContent?: string; citations?: Citation[]; tool_calls?: StoredToolCall[]; "
       "token_usage?: TokenUsage | null; context_size_tokens?: number | null; "
       "reasoning_content?: string | null; elapsed_ms?: number | null; finish_reason?: string | null; "
       "parts?: unknown; status?: string | null }"},
      {"ToolStartData",
       "{ iteration?: number | null; arguments?: string | null; sub_agent?: string | null }"},
      {"ToolCompleteData",
       "{ iteration?: number | null; sub_agent?: string | null; pipeline_metadata?: unknown; "
       "result_count?: number | null; result_preview?: unknown; result_text?: string | null; "
       "elapsed_ms?: number | null }"},
      {"ToolErrorData",
       "{ iteration?: number | null; sub_agent?: string | null; elapsed_ms?: number | null; "
       "message?: string | null }"},
      {"ToolProgressData",
       "{ iteration?: number | null; message?: string | null; stage_info?: unknown; "
       "sub_agent?: string | null }"},
      {"ToolInfo", "{ name: string; description: string; input_schema?: unknown }"},
      {"ServerInfo", "{ id: string; name: string; description?: string; tools: ToolInfo[] }"},
      {"McpServersInfo", "{ enabled?: boolean; total_tools?: number; servers: ServerInfo[] }"},
      {"FeatureCapability",
       "{ can_run: boolean; requirements_met: boolean; missing_requirements: string[]; warnings: string[] }"},
      {"DownloadAnswer", "{ success: boolean; message: string; location: string | null }"},
      {"Task",
       "{ id: string; task_type: string; display_name: string; status: string; progress: { current: number; "
       "total: number; percentage: number; message: string | null } | null; started_at: number; "
       "completed_at: number | null; error: string | null; cancellable: boolean; "
       "metadata?: Record<string, unknown> | null }"},
      {"LocalModel",
       "{ name: string; variant: string; description: string; size_mb: number; installed: boolean; "
       "downloadable: boolean; location: string | null }"},
      {"ViewFilter",
       "{ extensions: string[] | null; folder_paths: string[] | null; search_query: string | null; "
       "file_size_min: number | null; file_size_max: number | null; modified_after: number | null; "
       "modified_before: number | null }"},
      {"CalendarEvent",
       "{ id: string; subject: string; start_datetime: string; end_datetime: string; "
       "start_timezone: string | null; end_timezone: string | null; is_all_day: boolean; "
       "is_cancelled: boolean; is_online_meeting: boolean; is_shared_calendar: boolean; "
       "location: string | null; organizer_name: string | null; organizer_email: string | null; "
       "body_preview: string | null; calendar_name: string | null; online_meeting_url: string | null; "
       "web_link: string | null; importance: string; attendee_count: number; "
       "attendees_preview: string | null }"},
      {"CalendarEventDetails",
       "{ id: string; subject: string; start_datetime: string; end_datetime: string; "
       "start_timezone: string | null; end_timezone: string | null; is_all_day: boolean; "
       "is_online_meeting: boolean; is_shared_calendar: boolean; location: string | null; "
       "organizer_name: string | null; organizer_email: string | null; body_preview: string | null; "
       "body_content: string | null; calendar_name: string | null; online_meeting_url: string | null; "
       "web_link: string | null; importance: string; sensitivity: string; show_as: string; "
       "categories: string[]; attendees: { name: string; email: string; attendee_type: string; "
       "response: string }[] }"},
      {"CalendarSearchHit",
       "{ event_id: string; subject: string; start_datetime: string; end_datetime: string; "
       "is_all_day: boolean; is_online_meeting: boolean; location: string | null; "
       "organizer_name: string | null; content_preview: string }"},
      {"CalendarChoice",
       "{ id: string; name: string; color: string | null; is_default: boolean; can_edit: boolean; "
       "is_shared: boolean; owner_email: string | null }"},
      {"CalendarSyncConfig",
       "{ enabled_calendars: { id: string; name: string; is_enabled: boolean; is_shared: boolean; "
       "owner_email?: string | null }[] }"},
      {"MailSearchHit",
       "{ message_id: string; subject: string; from_name: string; from_email: string; "
       "received_datetime: string; content_preview: string; score: number; "
       "matched_keywords: string[] | null; folder_id: string; web_link: string }"},
      {"MailListItem",
       "{ message_id: string; subject: string; from_name: string; from_email: string; "
       "received_date: string; body_preview: string; is_read: boolean; has_attachments: boolean; "
       "importance: string; has_embeddings: boolean }"},
      {"MailPage",
       "{ emails: MailListItem[]; total_count: number; has_more: boolean; next_skip: number | null }"},
      {"MailItem",
       "{ id: number; message_id: string; folder_id: string; subject: string; from_name: string; "
       "from_email: string; to_recipients: string[]; cc_recipients: string[]; received_datetime: string; "
       "body_preview: string; body_content: string; is_read: boolean; has_attachments: boolean; "
       "importance: string; web_link: string; include_in_rag: boolean; has_embeddings: boolean }"},
      {"MailContent",
       "{ message_id: string; subject: string; from_name: string; from_email: string; "
       "to_recipients: string[]; cc_recipients: string[]; received_date: string; body_content: string; "
       "body_content_type: string; has_attachments: boolean; importance: string; categories: string[]; "
       "web_link: string }"},
      {"MailboxInfo",
       "{ email: string; display_name: string; total_messages: number; unread_messages: number; "
       "folders: { id: string; name: string; folder_type: string | null; total_count: number; "
       "unread_count: number }[] }"},
      {"MailFolderEntry", "{ id: string; display_name: string; [key: string]: unknown }"},
      {"MailSyncStatus",
       "{ total_emails: number; emails_with_embeddings: number; last_sync: number | null; "
       "is_syncing: boolean; history_days: number; folders: MailFolderEntry[] }"},
      {"MailSyncConfig",
       "{ history_days: number; include_inbox: boolean; include_sent: boolean; include_drafts: boolean; "
       "include_archive: boolean; sync_interval_minutes: number; folders: MailFolderEntry[] }"},
      {"OneNoteNotebook",
       "{ id: string; display_name: string; created_date_time: string; last_modified_date_time: string }"},
      {"OneNoteSection",
       "{ id: string; display_name: string; notebook_id: string; created_date_time: string; "
       "last_modified_date_time: string }"},
      {"OneNotePage",
       "{ id: string; title: string; section_id: string; section_name: string; notebook_id: string; "
       "notebook_name: string; created_date_time: string; last_modified_date_time: string; "
       "content_preview: string; web_url: string | null; has_embeddings: boolean; "
       "rag_indexed_at: number | null }"},
      {"OneNoteSearchHit",
       "{ page_id: string; page_title: string; section_name: string; notebook_name: string; "
       "content_preview: string; score: number; matched_keywords: string[] }"},
      {"OneNoteSyncConfig",
       "{ enabled_notebook_ids: string[]; history_days: number; include_attachments: boolean; "
       "include_images: boolean; include_shared: boolean; sync_interval_minutes: number }"},
      {"TeamsSearchHit",
       "{ message_id: string; source_type: string; source_name: string; team_name: string | null; "
       "from_user_name: string; created_date_time: string; content_preview: string; score: number; "
       "matched_keywords: string[]; web_url: string }"},
      {"TeamsSyncConfig",
       "{ history_days: number; include_chats: boolean; include_channels: boolean; include_files: boolean; "
       "sync_interval_minutes: number }"},
      {"OneDriveSyncConfig",
       "{ sync_interval_minutes: number; max_file_size_mb: number; synced_folders: { id: string; "
       "name: string; path: string; is_enabled: boolean; filters: { allowed_extensions: string[]; "
       "excluded_extensions: string[]; excluded_patterns: string[]; max_file_size_mb: number | null } }[] }"},
      {"ScheduleStatus",
       "{ integration: string; enabled: boolean; interval_minutes: number; last_sync_at: string | null; "
       "next_sync_at: string | null; is_backed_off: boolean }"},
      {"CronTask",
       "{ id: string; name: string | null; prompt: string; schedule_expr: string; schedule_tz: string; "
       "enabled: boolean; thread_id: number | null; generation_config: unknown; created_at: string; "
       "next_run: string | null; last_run: string | null; last_status: string | null; "
       "consecutive_errors: number }"},
      {"PipelineResult",
       "{ integration: string; success: boolean; items_synced: number; items_indexed: number; "
       "items_embedded: number; items_deleted: number; items_failed: number; items_skipped: number; "
       "duration_ms: number; errors: string[] }"},
      {"PluginRequiredEnv",
       "{ key: string; label: string; description: string; required: boolean; secret: boolean; "
       "default_value: string | null; current_value: string | null }"},
  };
  // Lookups walk the rows from the top and take the first match, so a second row with the same
  // name would never be used for checking, yet it would still be written out as a second `export
  // type`. ConfigAnswer repeats Config's fields and adds `config_notices`; a field added to one
  // usually belongs in the other. Since both are open, a field that is forgotten raises no fault:
  // it passes as unknown and merely loses its type on the page.
  return records;
}

// One row per command, found by its exact name; check_answer reports a command without a row as
// having no declared answer type. In the generated file the rows become members of one interface,
// so a command name may appear once only. A command's answer and its row have to change together:
// a new field in the answer is an unexpected field until it is declared here, and a removed one is
// missing until it is dropped or marked optional.
const std::vector<TypedName>& answer_table() {
  // "null" is for commands that answer nothing, and the value must then be JSON null; an empty
  // object is a fault. "number" does not tell whole numbers from fractions. A `Record<string,
  // number>` takes any keys, also none: {"a": 3} passes, while {"a": "3"} gives `$.a: expected
  // number, got string "3"`. For a union such as "Task | null", an object that does not fit is
  // reported by its inner fault: an id of 7 gives "$.id: expected string, got number 7" rather
  // than a bare mismatch with the whole type.
  static const std::vector<TypedName> rows = {
      {"get_config", "ConfigAnswer"},
      {"update_config", "null"},
      {"index_files", "number"},
      {"search_files", "SearchHit[]"},
      {"rag_search", "SearchHit[]"},
      {"get_database_stats",
       "{ total_files: number; total_embeddings: number; total_threads: number; total_messages: number; "
       "folders_with_files: { folder: string; file_count: number }[] }"},
      {"get_folder_file_counts", "Record<string, number>"},
      {"get_recent_files", "FileRecord[]"},
      {"reset_file_view", "null"},
      {"create_chat_thread", "number"},
      {"get_chat_threads", "ThreadSummary[]"},
      {"get_thread_messages", "StoredMessage[]"},
      {"get_thread_trace_status", "boolean"},
      {"send_chat", "SendChatAnswer"},
      {"cancel_chat", "null"},
      {"respond_to_tool_approval", "null"},
      {"fetch_context_items", "ContextItem[]"},
      {"resolve_citation_url", "string"},
      {"generate_embeddings", "number[][]"},
      {"get_embeddings_progress",
       "{ total_files: number; processed_files: number; current_file_name: string; is_generating: boolean; "
       "percentage: number; current_folder_path: string | null }"},
      {"get_folder_embedding_info", "FolderEmbeddingInfo"},
      {"get_total_embedding_info",
       "{ total_folders: number; total_files: number; total_files_with_embeddings: number; "
       "total_embeddings: number; total_size_bytes: number; total_failed_files: number; "
       "total_unsupported_files: number; folders: FolderEmbeddingInfo[] }"},
      {"get_embedding_performance_metrics",
       "{ extension: string; count: number; avg_indexing_time_ms: number | null; "
       "avg_embedding_time_ms: number | null; embedding_coverage_percent: number }[]"},
      {"test_embedding_progress", "null"},
      {"rename_chat_thread", "null"},
      {"delete_chat_thread", "null"},
      {"export_chat_thread", "string"},
      {"execute_user_command",
       "{ success: boolean; command: string; message: string; data: Record<string, unknown> | null }"},
      {"get_available_user_commands", "{ command: string; description: string }[]"},
      {"read_file_content", "string"},
      {"read_file_bytes", "number[]"},
      {"get_file_metadata_for_chat", "{ name: string; size: number; thumbnail: string | null }"},
      {"save_pasted_image", "string"},
      {"get_file_info", "FileRecord"},
      {"get_file_by_path", "FileRecord"},
      {"get_file_by_id", "FileRecord"},
      {"refresh_file_excerpt", "null"},
      {"regenerate_file_embeddings",
       "{ success: boolean; message: string; chunks_generated: number; reextracted: boolean }"},
      {"copy_file_to_path", "null"},
      {"expand_path", "string"},
      {"path_exists", "boolean"},
      {"get_pdf_base64", "string"},
      {"get_file_base64", "string"},
      {"delete_file", "null"},
      {"get_document_preview",
       "{ format: string; content: string; title: string | null; author: string | null; "
       "subject: string | null; keywords: string | null; created_date: string | null; "
       "modified_date: string | null; page_count: number | null }"},
      {"get_powerpoint_slide_titles", "string[]"},
      {"get_excel_preview",
       "{ file_name: string; total_sheets: number; sheets: { name: string; headers: string[]; "
       "rows: string[][]; total_rows: number; total_cols: number }[] }"},
      {"ensure_mobilenet_model", "null"},
      {"check_mobilenet_model_exists", "boolean"},
      {"update_image_captioning_provider", "null"},
      {"get_file_attachment_info",
       "{ path: string; name: string; size: number; mime_type: string; is_text: boolean }"},
      {"cleanup_folder_data", "number"},
      {"clear_all_data", "null"},
      {"update_view_for_folder", "null"},
      {"update_visible_files_view", "null"},
      {"apply_search_filter", "null"},
      {"apply_extension_filter", "null"},
      {"apply_folder_filter", "null"},
      {"reset_view_filter", "null"},
      {"get_view_stats",
       "{ total_count: number; extensions: { extension: string; count: number }[]; "
       "size_stats: { min_size: number | null; max_size: number | null; avg_size: number | null } }"},
      {"get_current_filter", "ViewFilter"},
      {"get_visible_files", "FileRecord[]"},
      {"get_visible_files_count", "number"},
      {"get_mcp_servers_info", "McpServersInfo"},
      {"list_external_servers", "{ name: string; status: string; tool_count: number; cause?: string }[]"},
      {"get_external_server_tools", "{ name: string; description: string }[]"},
      {"list_plugin_catalog",
       "{ id: string; name: string; description: string; author: string; version: string; "
       "repository: string; availability: string; can_install: boolean; is_installed: boolean; "
       "is_enabled: boolean; installed_version: string | null; required_env: PluginRequiredEnv[] }[]"},
      {"install_plugin", "null"},
      {"uninstall_plugin", "null"},
      {"enable_plugin", "null"},
      {"disable_plugin", "null"},
      {"configure_plugin", "null"},
      {"detect_onedrive_folders",
       "{ path: string; name: string; is_business: boolean; account_name: string | null }[]"},
      {"list_onedrive_folders", "{ id: string; name: string; path: string; child_count: number }[]"},
      {"onedrive_get_sync_config", "OneDriveSyncConfig"},
      {"onedrive_update_sync_config", "null"},
      {"onedrive_get_files",
       "{ rowid: number; remote_id: string; name: string; remote_path: string; parent_folder_id: string; "
       "size_bytes: number | null; mime_type: string | null; modified_at: string; web_url: string | null; "
       "text_excerpt: string | null; excerpt_method: string | null; has_embeddings: boolean }[]"},
      {"onedrive_get_thumbnail", "string"},
      {"get_user_info",
       "{ username: string; full_name: string | null; home_dir: string; email: string | null }"},
      {"start_file_watcher", "null"},
      {"stop_file_watcher", "null"},
      {"get_active_watchers", "string[]"},
      {"cleanup_deleted_files", "number"},
      {"open_file_in_system", "null"},
      {"get_onedrive_file_url", "string"},
      {"reveal_file_in_system", "null"},
      {"open_url_in_browser", "null"},
      {"show_native_preview", "null"},
      {"generate_preview_thumbnail", "string"},
      {"verify_advanced_pin", "boolean"},
      {"get_advanced_settings", "{ [key: string]: unknown }"},
      {"update_advanced_settings", "null"},
      {"get_integrations_config",
       "{ outlook_enabled: boolean; teams_enabled: boolean; sharepoint_enabled: boolean; "
       "onenote_enabled: boolean; onedrive_enabled: boolean; calendar_enabled: boolean; "
       "teams_last_sync: number | null; email_sync: { history_days: number; sync_interval_minutes: number; "
       "include_inbox: boolean; include_sent: boolean; include_drafts: boolean; include_archive: boolean }; "
       "teams_sync: TeamsSyncConfig; onenote_sync: OneNoteSyncConfig; onedrive_sync: OneDriveSyncConfig; "
       "calendar_sync: CalendarSyncConfig }"},
      {"update_integration", "null"},
      {"update_integration_sync_time", "null"},
      {"check_integration_permissions", "boolean"},
      {"request_integration_permissions", "null"},
      {"get_all_files", "FileRecord[]"},
      {"get_files_count_filtered", "number"},
      {"get_files_by_extensions", "FileRecord[]"},
      {"get_files_count_by_extensions", "number"},
      {"check_setup_complete", "boolean"},
      {"mark_setup_complete", "null"},
      {"install_mobilenet_model", "null"},
      {"install_embeddings_model", "null"},
      {"save_user_email", "null"},
      {"retry_python_init", "null"},
      {"get_file_extensions_list", "string[]"},
      {"get_folders_list", "string[]"},
      {"get_indexed_folders_with_stats",
       "{ path: string; file_count: number; last_modified: number | null }[]"},
      {"get_root_folders_with_stats",
       "{ path: string; name: string; file_count: number; last_modified: number | null; "
       "is_onedrive: boolean; index_status: string }[]"},
      {"get_subfolders_with_stats",
       "{ path: string; name: string; file_count: number; last_modified: number | null }[]"},
      {"check_consistency", "{ orphaned_folders: string[]; deleted_count: number }"},
      {"get_app_data_path", "string"},
      {"get_logs_path", "string"},
      {"get_storage_stats",
       "{ total_files: number; files_with_embeddings: number; total_embeddings: number; "
       "total_threads: number; total_messages: number; database_size_bytes: number; "
       "models_size_bytes: number; fastembed_cache_size_bytes: number; logs_size_bytes: number; "
       "total_all_data_bytes: number; data_path: string; database_path: string; logs_path: string }"},
      {"clear_all_embeddings", "number"},
      {"clear_indexed_files", "{ files_deleted: number; embeddings_deleted: number }"},
      {"open_path_in_system", "null"},
      {"uninstall_app", "null"},
      {"get_log_file_path", "string"},
      {"read_recent_logs", "string[]"},
      {"clear_logs", "null"},
      {"log_from_frontend", "null"},
      {"debug_pdf_extraction",
       "{ path: string; file_exists: boolean; file_size: number; method: string; content_length: number; "
       "content_trimmed_length: number; content_lines: number; first_500_chars: string; "
       "first_500_chars_hex: string; error: string | null }"},
      {"get_active_tasks", "Task[]"},
      {"get_all_tasks", "Task[]"},
      {"get_task", "Task | null"},
      {"cancel_task", "null"},
      {"cleanup_old_tasks", "null"},
      {"get_hardware_capabilities",
       "{ platform: string; cpu_cores: number; total_ram_gb: number; available_ram_gb: number; "
       "gpu_available: boolean; gpu_name: string | null; gpu_vram_mb: number | null }"},
      {"check_feature_capability", "FeatureCapability"},
      {"get_all_feature_requirements", "string[]"},
      {"get_available_models", "LocalModel[]"},
      {"download_mobilenet", "DownloadAnswer"},
      {"download_fastembed", "DownloadAnswer"},
      {"download_pdfium", "DownloadAnswer"},
      {"delete_model", "DownloadAnswer"},
      {"get_llm_provider", "string"},
      {"get_active_llm_provider", "string"},
      {"switch_azure_model", "null"},
      {"get_azure_model", "string"},
      {"get_system_ai_models", "ModelEntry[]"},
      {"get_custom_ai_models", "ModelEntry[]"},
      {"add_custom_ai_model", "ModelEntry"},
      {"update_custom_ai_model", "ModelEntry"},
      {"delete_custom_ai_model", "null"},
      {"set_default_custom_model", "null"},
      {"set_default_model", "null"},
      {"get_default_model", "DefaultModel | null"},
      {"test_custom_model_connection", "boolean"},
      {"switch_to_custom_model", "null"},
      {"get_active_custom_model", "ModelEntry | null"},
      {"get_active_model_entry", "ModelEntry | null"},
      {"get_ai_styles", "Style[]"},
      {"get_active_style", "Style | null"},
      {"set_active_style", "null"},
      {"add_custom_style", "Style"},
      {"update_custom_style", "Style"},
      {"delete_custom_style", "null"},
      {"start_microsoft_login", "string"},
      {"complete_microsoft_login", "User"},
      {"get_current_user", "User | null"},
      {"check_auth_status", "AuthStatus"},
      {"restore_microsoft_session", "User | null"},
      {"refresh_microsoft_session", "boolean"},
      {"logout_microsoft", "null"},
      {"validate_email_domain", "boolean"},
      {"get_allowed_domains", "string[]"},
      {"get_feature_flags", "Record<string, boolean>"},
      {"refetch_system_models", "null"},
      {"onenote_get_all_pages", "OneNotePage[]"},
      {"onenote_get_stats",
       "{ total_notebooks: number; total_sections: number; total_pages: number; "
       "pages_with_embeddings: number; last_sync: number | null }"},
      {"onenote_sync_all", "number"},
      {"onenote_get_page_content", "string"},
      {"onenote_open_page", "null"},
      {"onenote_list_notebooks", "OneNoteNotebook[]"},
      {"onenote_fetch_notebooks", "OneNoteNotebook[]"},
      {"onenote_get_sections", "OneNoteSection[]"},
      {"onenote_rag_search", "OneNoteSearchHit[]"},
      {"onenote_fts_search", "OneNoteSearchHit[]"},
      {"onenote_rebuild_fts_index", "number"},
      {"onenote_check_for_updates",
       "{ has_updates: boolean; needs_initial_sync: boolean; last_sync_timestamp: number | null; "
       "total_local_pages: number; notebooks_with_updates: string[]; pages_with_updates: string[] }"},
      {"onenote_sync_incremental", "number"},
      {"onenote_cleanup_deleted_pages", "number"},
      {"onenote_validate_citations", "{ page_id: string; valid: boolean; title: string | null }[]"},
      {"onenote_get_page_id", "string"},
      {"onenote_get_sync_config", "OneNoteSyncConfig"},
      {"onenote_update_sync_config", "null"},
      {"teams_get_stats",
       "{ total_teams: number; total_channels: number; total_chats: number; total_messages: number; "
       "messages_with_embeddings: number; last_sync: number | null }"},
      {"teams_get_teams",
       "{ id: string; display_name: string; description: string | null; include_in_rag: boolean; "
       "channels: { id: string; team_id: string; display_name: string; description: string | null; "
       "web_url: string | null; include_in_rag: boolean; message_count: number; "
       "messages_with_embeddings: number }[] }[]"},
      {"teams_get_chats",
       "{ id: string; topic: string | null; chat_type: string; web_url: string | null; members: string[]; "
       "last_message_preview: string | null; include_in_rag: boolean; message_count: number; "
       "messages_with_embeddings: number }[]"},
      {"teams_get_messages",
       "{ id: string; source_type: string; source_id: string; source_name: string; "
       "team_name: string | null; from_user_id: string | null; from_user_name: string; "
       "created_date_time: string; body_preview: string; body_content: string; web_url: string; "
       "has_embeddings: boolean }[]"},
      {"teams_check_for_updates",
       "{ needs_initial_sync: boolean; last_sync_timestamp: number | null; total_local_messages: number; "
       "chats_with_updates: string[]; channels_with_updates: string[] }"},
      {"teams_cleanup_deleted_messages", "number"},
      {"teams_fts_search", "TeamsSearchHit[]"},
      {"teams_rag_search", "TeamsSearchHit[]"},
      {"teams_rebuild_fts_index", "number"},
      {"teams_get_message_content", "string"},
      {"teams_open_message", "null"},
      {"teams_get_message_id", "string"},
      {"teams_get_sync_config", "TeamsSyncConfig"},
      {"teams_update_sync_config", "null"},
      {"teams_get_user_photo", "string | null"},
      {"teams_set_chat_rag_enabled", "null"},
      {"teams_generate_chat_embeddings", "number"},
      {"teams_delete_chat_embeddings", "number"},
      {"teams_regenerate_chat_embeddings", "number"},
      {"teams_set_channel_rag_enabled", "null"},
      {"teams_generate_channel_embeddings", "number"},
      {"teams_delete_channel_embeddings", "number"},
      {"teams_regenerate_channel_embeddings", "number"},
      {"calendar_get_events_by_period", "CalendarEvent[]"},
      {"calendar_get_event_details", "CalendarEventDetails"},
      {"calendar_get_event_with_images", "CalendarEventDetails"},
      {"calendar_search_events", "CalendarSearchHit[]"},
      {"calendar_open_event", "null"},
      {"calendar_get_available_calendars", "CalendarChoice[]"},
      {"calendar_get_sync_config", "CalendarSyncConfig"},
      {"calendar_update_sync_config", "null"},
      {"email_search", "MailPage"},
      {"email_search_paginated", "MailPage"},
      {"email_get_content", "MailContent"},
      {"email_get_mailbox_info", "MailboxInfo"},
      {"email_get_folder_messages", "MailPage"},
      {"email_refresh_folders", "MailboxInfo"},
      {"email_get_web_link", "string"},
      {"email_open_message", "null"},
      {"email_get_sync_status", "MailSyncStatus"},
      {"email_get_sync_status_local", "MailSyncStatus"},
      {"email_get_sync_config", "MailSyncConfig"},
      {"email_update_sync_config", "null"},
      {"email_set_folder_sync", "null"},
      {"email_sync_folder", "number"},
      {"email_sync_all", "number"},
      {"email_get_local_emails", "MailItem[]"},
      {"email_set_history_days", "null"},
      {"email_generate_folder_embeddings", "number"},
      {"email_generate_all_embeddings", "number"},
      {"email_regenerate_all_embeddings", "number"},
      {"email_delete_folder_embeddings", "number"},
      {"email_rebuild_fts", "number"},
      {"email_set_rag_enabled", "null"},
      {"email_generate_single_embeddings", "number"},
      {"email_delete_single_embeddings", "number"},
      {"email_has_embeddings", "boolean"},
      {"email_fts_search", "MailSearchHit[]"},
      {"email_rag_search", "MailSearchHit[]"},
      {"pipeline_start", "PipelineResult"},
      {"pipeline_cancel", "null"},
      {"pipeline_get_status",
       "{ is_running: boolean; phase: string; current: number; total: number; message: string; "
       "elapsed_secs: number }"},
      {"pipeline_is_running", "boolean"},
      {"pipeline_reset", "null"},
      {"scheduler_initialize", "null"},
      {"scheduler_update", "null"},
      {"scheduler_get_status", "ScheduleStatus"},
      {"scheduler_get_all_statuses", "ScheduleStatus[]"},
      {"scheduler_pause", "null"},
      {"scheduler_resume", "null"},
      {"check_for_update", "{ version: string; body: string | null } | null"},
      {"install_update", "null"},
      {"scheduler_cron_list", "CronTask[]"},
      {"scheduler_cron_create", "CronTask"},
      {"scheduler_cron_update", "CronTask"},
      {"scheduler_cron_delete", "null"},
      {"scheduler_cron_set_enabled", "null"},
      {"transcribe_audio", "string"},
      {"synthesize_speech", "string"},
      {"ensure_voice_credentials", "null"},
      {"cancel_keyring_prompt", "null"},
  };
  // The vector is built on the first call and lives until the program ends. That matters because
  // find_answer_type hands out a pointer to a row, which stays valid as the vector is const and
  // does not grow. Returning by value instead would leave that pointer dangling.
  return rows;
}

const std::vector<TypedName>& event_table() {
  static const std::vector<TypedName> rows = {
      {"tray-new-chat", "null"},
      {"python-init-failed", "{ error?: string } | null"},
      {"database-check-failed", "{ message: string }"},
      {"system-models-updated", "null"},
      {"microsoft-oauth-callback",
       "{ code?: string | null; state?: string | null; error?: string | null } | null"},
      {"oauth-login-complete", "{ email?: string; success: boolean; error?: string | null }"},
      {"keyring-prompt", "{ waiting: boolean }"},
      {"microsoft-session", "{ state: string }"},
      {"chat-status", "{ message: string; stage: string }"},
      {"folders-cleanup-completed", "{ removed_folders: string[]; deleted_count: number }"},
      {"model-install-progress", "{ model: string; progress: number; message?: string }"},
      {"file-indexing-progress", "{ current: number; total: number; file_name: string; file_path: string }"},
      {"files-indexing-completed", "{ indexed_count: number; total_files: number }"},
      {"embedding-progress",
       "{ total_files: number; processed_files: number; current_file_name: string; is_generating: boolean; "
       "percentage: number; current_folder_path: string | null }"},
      {"chat-stream-chunk", "{ threadId: number; content: string }"},
      {"chat-stream-reasoning", "{ threadId: number; content: string }"},
      {"chat-stream-step", "{ threadId: number; iteration: number }"},
      {"mcp-tool-start", "{ threadId: number; tool_name: string; data: ToolStartData }"},
      {"mcp-tool-complete", "{ threadId: number; tool_name: string; data: ToolCompleteData }"},
      {"mcp-tool-error", "{ threadId: number; tool_name: string; data: ToolErrorData }"},
      {"mcp-tool-progress", "{ threadId: number; tool_name: string; data: ToolProgressData }"},
      {"chat-tool-approval-request",
       "{ threadId: number; approvalId: string; toolName: string; arguments: string | null; "
       "iteration: number | null }"},
      {"chat-stream-complete", "FinalPayload"},
      {"chat-stream-cancelled", "FinalPayload"},
      {"cron://task-completed",
       "{ task_id: string; name: string | null; thread_id: number | null; response_preview: string }"},
      {"update-progress", "{ chunk_length: number; content_length: number | null }"},
      {"pipeline://started", "{ integration: string }"},
      {"pipeline://completed", "PipelineResult"},
      {"pipeline://failed", "{ integration: string; error: string }"},
      {"pipeline://cancelled", "{ integration: string }"},
      {"file-embeddings-updated", "{ file_id: number; file_path: string }"},
      {"task-status-update", "Task"},
      {"files-pending-changes", "{ count: number; folder: string }"},
      {"embeddings-cleared", "{ deleted_count: number }"},
      {"indexed-files-cleared", "{ files_deleted: number; embeddings_deleted: number }"},
      {"pipeline://progress",
       "{ integration: string; phase: string; pipelinePhase: string; resource: string; "
       "resource_id: string | null; current: number; total: number; percentage: number; "
       "message: string | null; cancellable: boolean; completedPhases?: string[] }"},
      {"task-notification", "Task"},
      {"scheduler://event", "{ type: string; data: Record<string, unknown> | null }"},
      {"oauth-login-required", "{ integration: string }"},
      {"cron://task-started", "{ task_id: string; name: string | null }"},
      {"cron://task-skipped", "{ task_id: string; name: string | null; reason: string }"},
      {"cron://task-failed",
       "{ task_id: string; name: string | null; thread_id?: number; error: string; auto_disabled: boolean }"},
      {"calendar-config-updated", "CalendarSyncConfig"},
      {"files-dropped", "{ paths: string[] }"},
      {"plugin-install-progress", "{ [key: string]: unknown }"},
  };
  // As with the answers, callers get a reference to one shared, constant vector, and
  // find_event_type returns a pointer into it. C++ makes the first construction of a
  // function-local static safe when several threads call at once, and afterwards the rows are only
  // read, so no lock is needed.
  return rows;
}

}  // namespace velmor::ipc
