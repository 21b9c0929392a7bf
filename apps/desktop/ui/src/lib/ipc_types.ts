// The hand-written half of the IPC contract: what the commands answer and
// what the events carry. The other half, every command's name and argument
// keys, is generated from the command table (commands.gen.ts).
//
// Records the back end answers in more than one place are declared here once.
import type { CommandArgs, CommandName } from "./commands.gen";

export type { CommandArgs, CommandName };

// The records the chat, the sign-in and the tools panel get from the back end.
export interface User {
  email: string;
  name?: string | null;
  given_name?: string | null;
  picture?: string | null;
  job_title?: string | null;
  [key: string]: unknown;
}

export interface ContextItem {
  id: string;
  item_type: string;
  title: string;
  content: string;
  local_path?: string | null;
}

export interface StoredMessage {
  id: number;
  role: "user" | "assistant";
  content: string;
  created_at: number;
  metadata?: string | null;
}

export interface ToolStartData {
  iteration?: number | null;
  arguments?: string | null;
  sub_agent?: string | null;
}

export interface ToolCompleteData {
  sub_agent?: string | null;
  pipeline_metadata?: unknown;
  result_count?: number | null;
  result_preview?: unknown;
  result_text?: string | null;
  elapsed_ms?: number | null;
}

export interface ToolErrorData {
  sub_agent?: string | null;
  elapsed_ms?: number | null;
  message?: string | null;
}

export interface ToolProgressData {
  message?: string | null;
  stage_info?: unknown;
  sub_agent?: string | null;
}

export interface StoredToolCall {
  name: string;
  stage?: string | null;
  iteration?: number | null;
  arguments?: string | null;
  pipeline_metadata?: unknown;
  result_preview?: unknown;
  result_count?: number | null;
  result_text?: string | null;
  error_message?: string | null;
}

export interface FinalPayload {
  threadId: number;
  fullContent?: string;
  citations?: Citation[];
  tool_calls?: StoredToolCall[];
  token_usage?: Record<string, number> | null;
  context_size_tokens?: number | null;
  reasoning_content?: string | null;
  elapsed_ms?: number | null;
  finish_reason?: string | null;
  parts?: unknown;
  status?: string | null;
}

export interface Citation {
  id?: string | number;
  ref_number: number;
  name?: string | null;
  path?: string | null;
  tool_name?: string | null;
  citation_type?: string | null;
  origin?: string | null;
  start_datetime?: string | null;
  end_datetime?: string | null;
  location?: string | null;
  excerpt?: string | null;
  section_title?: string | null;
  page_number?: number | null;
}

export interface ThreadSummary {
  id: number;
  title: string;
  created_at?: number | string;
  updated_at?: number | string;
}

export interface ToolInfo {
  name: string;
  description: string;
  input_schema?: unknown;
}

export interface ServerInfo {
  id: string;
  name: string;
  description?: string;
  tools: ToolInfo[];
}

export interface McpServersInfo {
  enabled?: boolean;
  total_tools?: number;
  servers: ServerInfo[];
}

// The configuration object as get_config answers it and update_config takes
// it back whole; the sections the page reads are spelled out.
export type Config = Record<string, unknown> & {
  api: { base_url: string; api_key: string; model: string; embedding_model: string };
  appearance: { theme: string; font_size: number };
  voice: { enabled: boolean; stt_language: string; tts_voice: string; tts_speed: number };
  tool_permissions: { file_edits: string; shell_exec: string; block_sub_agents: boolean };
  survey_last_shown_at: number | null;
};

// get_config adds the notices of a file set aside or mended at start; they
// are never sent back.
export type ConfigAnswer = Config & { config_notices?: string[] };

// What a model can do, as the back end sends it inside each entry.
export interface ModelCapabilities {
  supports_reasoning?: boolean;
  max_context_window?: number | null;
  max_output_tokens?: number | null;
}

// A model the chat can use: a system model from the remote configuration or
// one of the user's own.
export interface ModelEntry {
  id: string;
  name: string;
  model_id: string;
  is_system?: boolean;
  provider?: string;
  provider_type?: string;
  endpoint?: string;
  provider_config?: { type?: string; base_url?: string; has_api_key?: boolean; [key: string]: unknown };
  capabilities?: ModelCapabilities;
  [key: string]: unknown;
}

export interface DefaultModel {
  model_type: string;
  model_id: string;
}

// An answer style: the presets and the user's own.
export interface Style {
  id: string;
  name: string;
  description: string;
  instructions: string;
  is_preset: boolean;
}

export interface FileMetaForChat {
  name: string;
  size: number;
  thumbnail?: string | null;
}

// The answers the page relies on, by command (the type test checks that each
// key is a command of the table). A command not listed answers `unknown`.
export interface CommandAnswers {
  get_config: ConfigAnswer;
  check_setup_complete: boolean;
  get_allowed_domains: string[];

  get_current_user: User | null;
  restore_microsoft_session: User | null;
  complete_microsoft_login: User;
  start_microsoft_login: string;
  refresh_microsoft_session: boolean;

  get_azure_model: string;
  get_system_ai_models: ModelEntry[];
  get_custom_ai_models: ModelEntry[];
  get_active_custom_model: ModelEntry | null;
  get_active_model_entry: ModelEntry | null;
  get_default_model: DefaultModel | null;

  get_ai_styles: Style[];
  get_active_style: Style | null;

  get_chat_threads: ThreadSummary[];
  get_thread_messages: StoredMessage[];
  create_chat_thread: number | { id: number };
  fetch_context_items: ContextItem[];
  resolve_citation_url: string;

  save_pasted_image: string;
  get_file_metadata_for_chat: FileMetaForChat;
  get_file_by_id: { path?: string } | null;

  check_for_update: { version: string; body: string | null } | null;
  install_update: null;

  read_recent_logs: unknown;
  get_mcp_servers_info: McpServersInfo;
  expand_path: string;
  path_exists: boolean;
  synthesize_speech: string;
  get_onedrive_file_url: string;
  check_feature_capability: FeatureCapability;
  download_mobilenet: DownloadAnswer;
  download_fastembed: DownloadAnswer;
  download_pdfium: DownloadAnswer;
}

export interface FeatureCapability {
  can_run: boolean;
  missing_requirements: string[];
  warnings: string[];
}

export interface DownloadAnswer {
  success: boolean;
  message: string;
}

export type ArgsOf<K extends CommandName> = CommandArgs[K];
export type AnswerOf<K extends CommandName> = K extends keyof CommandAnswers ? CommandAnswers[K] : unknown;

// The commands that may be called without arguments.
export type NoArgCommand = {
  [K in CommandName]: Record<string, never> extends CommandArgs[K] ? K : never;
}[CommandName];

// A chat stream event: which thread it belongs to and what it carries.
type InThread<T> = { threadId: number } & T;

// The events the back end emits, with their payloads.
export interface EventMap {
  "tray-new-chat": null;
  // Listened for at start-up; no back-end body emits it yet.
  "python-init-failed": { error?: string } | null;
  // The full check of the database, behind the window, found damage.
  "database-check-failed": { message: string };
  "system-models-updated": null;
  "microsoft-oauth-callback": { code?: string | null; state?: string | null; error?: string | null } | null;
  "oauth-login-complete": { email?: string; success: boolean; error?: string | null };
  "keyring-prompt": { waiting: boolean };
  "chat-status": { message: string; stage: string };
  "folders-cleanup-completed": { removed_folders: string[]; deleted_count: number };
  "model-install-progress": { model: string; progress: number };
  "file-indexing-progress": { current?: number; total?: number; file_name?: string; file_path?: string } | null;
  "files-indexing-completed": { indexed_count?: number; total_files?: number } | null;
  "embedding-progress": {
    total_files?: number;
    processed_files?: number;
    current_file_name?: string;
    is_generating?: boolean;
    percentage?: number;
    current_folder_path?: string | null;
  } | null;

  "chat-stream-chunk": InThread<{ content?: string }>;
  "chat-stream-reasoning": InThread<{ content?: string }>;
  "chat-stream-step": InThread<{ iteration?: number }>;
  "mcp-tool-start": InThread<{ tool_name?: string; data?: ToolStartData }>;
  "mcp-tool-complete": InThread<{ tool_name?: string; data?: ToolCompleteData }>;
  "mcp-tool-error": InThread<{ tool_name?: string; data?: ToolErrorData }>;
  "mcp-tool-progress": InThread<{ tool_name?: string; data?: ToolProgressData }>;
  "chat-tool-approval-request": InThread<{
    approvalId?: string;
    toolName?: string;
    arguments?: string | null;
    iteration?: number | null;
  }>;
  "chat-stream-complete": FinalPayload;
  "chat-stream-cancelled": FinalPayload;
  "cron://task-completed": { task_id?: string; name?: string; thread_id?: number | null; response_preview?: string };
  "update-progress": { chunk_length: number; content_length: number | null };

  "pipeline://started": { integration?: string } | null;
  "pipeline://completed": PipelineCompleted | null;
  "pipeline://failed": { integration?: string; error?: string } | null;
  "pipeline://cancelled": { integration?: string } | null;
  "file-embeddings-updated": unknown;
  "task-status-update": TaskStatusUpdate | null;
  "files-pending-changes": { count?: number } | null;
  "embeddings-cleared": unknown;
  "indexed-files-cleared": unknown;

  "pipeline://progress": PipelineProgressEvent | null;
  "task-notification": TaskStatusUpdate | null;
  "scheduler://event": { type?: string; data?: Record<string, unknown> | null } | null;
  "oauth-login-required": { integration?: string } | null;
  "cron://task-started": { task_id?: string; name?: string } | null;
  "cron://task-skipped": { task_id?: string; name?: string; reason?: string } | null;
  "cron://task-failed": { task_id?: string; name?: string; error?: string; auto_disabled?: boolean } | null;
  "calendar-config-updated": unknown;
  // Sent by the shell for files dropped on the window.
  "files-dropped": { paths: string[] } | null;
}

// A pipeline run's end as "pipeline://completed" carries it.
export interface PipelineCompleted {
  integration?: string;
  success?: boolean;
  items_synced?: number;
  items_deleted?: number;
  items_failed?: number;
  errors?: string[];
}

// One sample of a running pipeline.
export interface PipelineProgressEvent {
  integration?: string;
  phase?: string;
  pipelinePhase?: string;
  resource?: string;
  resource_id?: string | null;
  current?: number;
  total?: number;
  percentage?: number;
  message?: string | null;
  cancellable?: boolean;
  completedPhases?: string[];
}

// A task of the task manager as its events carry it.
export interface TaskStatusUpdate {
  id?: string;
  task_type?: string;
  status?: string;
  progress?: { current?: number; total?: number; percentage?: number | null; message?: string | null } | null;
  metadata?: Record<string, unknown> | null;
  [key: string]: unknown;
}

export type EventName = keyof EventMap;
