// The IPC contract: every command's name and argument keys, generated from
// the command table (commands.gen.ts), and what every command answers and
// every event carries, generated from the answer table (answers.gen.ts),
// against which the desktop tests check the back end's real answers.
import type { CommandArgs, CommandName } from "./commands.gen";
import type { CommandAnswers, EventPayloads } from "./answers.gen";

export type { CommandArgs, CommandName };
export type { CommandAnswers };
// The records answered in more than one place, by name.
export type {
  AuthStatus,
  CalendarChoice,
  CalendarEvent,
  CalendarEventDetails,
  CalendarSearchHit,
  CalendarSelection,
  CalendarSyncConfig,
  Citation,
  Config,
  ConfigAnswer,
  ContextItem,
  CronTask,
  DefaultModel,
  DownloadAnswer,
  EmailSyncConfig,
  FeatureCapability,
  FileRecord,
  FinalPayload,
  FolderEmbeddingInfo,
  LocalModel,
  MailContent,
  MailItem,
  MailListItem,
  MailPage,
  MailSearchHit,
  MailSyncConfig,
  MailSyncStatus,
  MailboxInfo,
  McpServersInfo,
  ModelCapabilities,
  ModelEntry,
  OneDriveFile,
  OneDriveSyncConfig,
  OneNoteNotebook,
  OneNotePage,
  OneNoteSearchHit,
  OneNoteSection,
  OneNoteSyncConfig,
  PipelineResult,
  PluginRequiredEnv,
  ProviderConfig,
  ScheduleStatus,
  SearchHit,
  SendChatAnswer,
  ServerInfo,
  StoredMessage,
  StoredToolCall,
  Style,
  Task,
  TeamsSearchHit,
  TeamsSyncConfig,
  ThreadSummary,
  TokenUsage,
  ToolCompleteData,
  ToolErrorData,
  ToolInfo,
  ToolProgressData,
  ToolStartData,
  User,
  ViewFilter,
} from "./answers.gen";

export type ArgsOf<K extends CommandName> = CommandArgs[K];
export type AnswerOf<K extends CommandName> = CommandAnswers[K];

// The commands that may be called without arguments.
export type NoArgCommand = {
  [K in CommandName]: Record<string, never> extends CommandArgs[K] ? K : never;
}[CommandName];

// The events the back end emits, with their payloads.
export type EventMap = EventPayloads;

// The page's records of the pipeline and task events: each event's payload
// fits them, and the page also keeps partial samples of its own.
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
