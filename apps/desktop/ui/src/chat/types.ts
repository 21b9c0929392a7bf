import type { Citation, ThreadSummary } from "../lib/ipc_types";
export type { Citation, ThreadSummary };

export type ToolStage = "running" | "complete" | "error";
export type ApprovalDecision = "reject" | "allow_once" | "allow_turn";

export interface ToolCallPart {
  kind: "tool";
  id: string;
  name: string;
  stage: ToolStage;
  iteration: number;
  arguments?: string | null;
  subAgent?: string | null;
  resultCount?: number | null;
  resultPreview?: unknown;
  resultText?: string | null;
  elapsedMs?: number | null;
  pipelineMetadata?: unknown;
  completedStages?: unknown[];
  progressMessage?: string | null;
  errorMessage?: string | null;
  approvalId?: string | null;
  approvalDecision?: ApprovalDecision | null;
}

export type Part =
  | { kind: "text"; text: string }
  | { kind: "reasoning"; text: string }
  | { kind: "step"; iteration: number }
  | ToolCallPart;

export interface Attachment {
  name: string;
  type: "image" | "document";
  path: string;
}

export interface ContextItemMeta {
  type: string;
  title: string;
  path?: string | null;
}

export interface ChatMessage {
  id: number;
  role: "user" | "assistant";
  content: string;
  timestamp: number;
  attachments?: Attachment[];
  // Said in the voice conversation: its answer is read aloud.
  spoken?: boolean;
  contextItems?: ContextItemMeta[];
  // Why this user message got no answer; shown under it.
  sendError?: { title: string; description: string };
  numberedSources?: Citation[];
  toolCalls?: ToolCallPart[];
  elapsedMs?: number | null;
  tokenUsage?: Record<string, number> | null;
  contextSizeTokens?: number | null;
  reasoningContent?: string | null;
  status?: "cancelled" | "error";
  parts?: Part[];
}

export interface ChatErrorRecord {
  code: "SEND_FAILED" | "STREAM_ERROR" | "THREAD_CREATE_FAILED" | "NETWORK_ERROR" | "UNKNOWN";
  title: string;
  description: string;
}

export const ERROR_TITLES: Record<ChatErrorRecord["code"], string> = {
  SEND_FAILED: "Error al enviar mensaje",
  STREAM_ERROR: "Error de conexión",
  THREAD_CREATE_FAILED: "Error al crear conversación",
  NETWORK_ERROR: "Error de red",
  UNKNOWN: "Error inesperado",
};

