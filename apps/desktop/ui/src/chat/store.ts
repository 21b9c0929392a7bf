// Chat threads and their live answers. Events of several threads interleave;
// each handler works only on the thread named in its payload.
import { create } from "zustand";
import { invoke, listen, type ArgsOf, type EventMap, type EventName } from "../lib/ipc";
import { errorText, isMissingCommand, sendFailureText } from "../lib/errors";
import { useAuth } from "../stores/auth";
import { logger } from "../lib/logger";
import { sendNotification } from "../lib/notify";
import { sendable, useGeneration } from "./generation";
import { activeSupportsReasoning } from "./generation_model";
import { toast } from "../stores/ui";
import { pinnedContextText, useComposer } from "./attachments";
import { useSpeech } from "./speech";
import { microphoneRecorder, setVoiceDeps, voiceTurnEnded } from "./voice";
import {
  carryLiveDetails,
  finalMessage,
  flushReasoning,
  flushText,
  newBuffer,
  normaliseParts,
  onApprovalRequest,
  onStep,
  onToolComplete,
  onToolError,
  onToolProgress,
  onToolStart,
  rebuildParts,
  toToolParts,
  type FinalPayload,
  type StoredToolCall,
  type StreamBuffer,
} from "./stream";
import {
  ERROR_TITLES,
  type ApprovalDecision,
  type ChatErrorRecord,
  type ChatMessage,
  type Part,
  type ThreadSummary,
} from "./types";
import type { StoredMessage } from "../lib/ipc_types";
export type { StoredMessage };

export const FLUSH_MS = 50;
export const TITLE_MAX = 50;

export interface ThreadState {
  messages: ChatMessage[];
  streamingParts: Part[];
  streamingActive: boolean;
  chatError: ChatErrorRecord | null;
}

const emptyThread = (): ThreadState => ({ messages: [], streamingParts: [], streamingActive: false, chatError: null });

interface ChatState {
  threads: ThreadSummary[];
  currentThread: number | null;
  draftMessage: string;
  byThread: Record<number, ThreadState>;
  // What the back end says it is doing before the answer streams
  // ("Preparando...", "Generando respuesta..."); none once a turn ends.
  statusText: string | null;
  setDraft(text: string): void;
  loadThreads(): Promise<void>;
  openThread(id: number): Promise<void>;
  newChat(): void;
  sendMessage(text: string, options?: { spoken?: boolean }): Promise<void>;
  cancel(threadId: number): Promise<void>;
  renameThread(id: number, title: string): Promise<void>;
  deleteThread(id: number): Promise<void>;
  respondToApproval(threadId: number, partId: string, approvalId: string, decision: ApprovalDecision): Promise<boolean>;
}

interface Timers {
  text: ReturnType<typeof setTimeout> | null;
  reasoning: ReturnType<typeof setTimeout> | null;
}
const buffers = new Map<number, StreamBuffer>();
const timers = new Map<number, Timers>();

function bufferOf(threadId: number): StreamBuffer {
  let b = buffers.get(threadId);
  if (!b) {
    b = newBuffer();
    buffers.set(threadId, b);
  }
  return b;
}

function timersOf(threadId: number): Timers {
  let t = timers.get(threadId);
  if (!t) {
    t = { text: null, reasoning: null };
    timers.set(threadId, t);
  }
  return t;
}

export function threadTitle(text: string): string {
  return text.length > TITLE_MAX ? `${text.slice(0, TITLE_MAX)}...` : text;
}

export function chatError(code: ChatErrorRecord["code"], description: string): ChatErrorRecord {
  return { code, title: ERROR_TITLES[code], description };
}

function isErrorRecord(value: unknown): value is ChatErrorRecord {
  return !!value && typeof value === "object" && "code" in value && "title" in value;
}

export const useChat = create<ChatState>((set, get) => {
  const patch = (threadId: number, change: (t: ThreadState) => Partial<ThreadState>) =>
    set((s) => {
      const before = s.byThread[threadId] ?? emptyThread();
      return { byThread: { ...s.byThread, [threadId]: { ...before, ...change(before) } } };
    });

  const showError = (threadId: number, error: ChatErrorRecord) => {
    toast.error(error.title, { description: error.description, duration: error.description.length > 80 ? 15000 : 5000 });
    patch(threadId, () => ({ chatError: null }));
  };

  const loadMessages = async (threadId: number) => {
    try {
      const rows = await invoke("get_thread_messages", { threadId });
      patch(threadId, () => ({ messages: rows.map(fromStored) }));
    } catch (error) {
      logger.warn("chat", "Could not load messages", errorText(error));
    }
  };

  return {
    threads: [],
    currentThread: null,
    draftMessage: "",
    byThread: {},
    statusText: null,

    setDraft: (text) => set({ draftMessage: text }),

    async loadThreads() {
      try {
        const threads = await invoke("get_chat_threads");
        set({ threads: Array.isArray(threads) ? threads : [] });
      } catch (error) {
        if (!isMissingCommand(error)) logger.warn("chat", "Could not load threads", errorText(error));
      }
    },

    async openThread(id) {
      set({ currentThread: id });
      if (get().byThread[id]?.streamingActive) return;
      await loadMessages(id);
    },

    newChat: () => set({ currentThread: null, draftMessage: "" }),

    async sendMessage(raw, options = {}) {
      const text = raw.trim();
      if (!text) return;
      set({ draftMessage: "" });
      let threadId = get().currentThread;
      if (threadId === null) {
        try {
          threadId = await invoke("create_chat_thread", { title: threadTitle(text) });
          set({ currentThread: threadId });
          void get().loadThreads();
        } catch (error) {
          toast.error(ERROR_TITLES.THREAD_CREATE_FAILED, { description: errorText(error) || "No se pudo crear el hilo" });
          if (options.spoken) voiceTurnEnded(false);
          return;
        }
      }
      const id = threadId;
      if (get().byThread[id]?.streamingActive) {
        logger.warn("chat", "Thread is already generating", { threadId: id });
        if (options.spoken) voiceTurnEnded(false);
        return;
      }
      buffers.set(id, newBuffer());
      const composer = useComposer.getState();
      const files = composer.takeFiles();
      const pinned = composer.pinnedItems;
      const contextItemsMeta = pinned.map((p) => ({ type: p.type, title: p.title, path: p.path ?? null }));
      const user: ChatMessage = {
        id: Date.now(),
        role: "user",
        content: text,
        timestamp: Date.now(),
        ...(options.spoken ? { spoken: true } : {}),
        ...(files.length > 0 ? { attachments: files.map((f) => ({ name: f.name, type: f.type, path: f.path })) } : {}),
        ...(contextItemsMeta.length > 0 ? { contextItems: contextItemsMeta } : {}),
      };
      patch(id, (t) => ({ streamingActive: true, streamingParts: [], chatError: null, messages: [...t.messages, user] }));
      const attachedFiles = files.map((f) => f.path);
      let pinnedContext: string | undefined;
      if (pinned.length > 0) {
        try {
          const items = await invoke("fetch_context_items", {
            items: pinned.map((p) => ({ id: p.id, type: p.type })),
          });
          for (const item of items) if (item.local_path) attachedFiles.push(item.local_path);
          pinnedContext = pinnedContextText(items) || undefined;
        } catch (error) {
          logger.warn("chat", "Could not fetch the pinned context", errorText(error));
        }
        composer.clearPinned();
      }
      const args: ArgsOf<"send_chat"> = {
        threadId: id,
        message: text,
        contextItemsMeta,
        generationConfig: sendable(useGeneration.getState().config, activeSupportsReasoning()),
      };
      if (pinnedContext) args.pinnedContext = pinnedContext;
      if (options.spoken) args.voiceMode = true;
      if (attachedFiles.length > 0) args.attachedFiles = attachedFiles;
      try {
        await invoke("send_chat", args);
      } catch (error) {
        stopStream(id);
        patch(id, () => ({ streamingActive: false, streamingParts: [] }));
        await loadMessages(id);
        const raw = isErrorRecord(error) ? error : chatError("SEND_FAILED", errorText(error) || "Error desconocido");
        const record = { ...raw, description: sendFailureText(raw.description, useAuth.getState().isAuthenticated) };
        // The turn's question stays in the thread with the reason under it,
        // and its text comes back to the composer to be sent again.
        const sendError = { title: record.title, description: record.description };
        patch(id, (t) => ({ messages: markFailed(t.messages, user, sendError) }));
        if (get().draftMessage === "" && get().currentThread === id && !options.spoken) set({ draftMessage: text });
        showError(id, record);
        if (options.spoken) voiceTurnEnded(false);
      }
    },

    async cancel(threadId) {
      try {
        await invoke("cancel_chat", { threadId });
      } catch (error) {
        logger.warn("chat", "Cancel failed", errorText(error));
      }
    },

    async renameThread(id, title) {
      const clean = title.trim();
      const current = get().threads.find((t) => t.id === id);
      if (!clean || clean === current?.title) return;
      try {
        await invoke("rename_chat_thread", { threadId: id, newTitle: clean });
      } catch (error) {
        toast.error("No se pudo renombrar la conversación", { description: errorText(error) });
      }
      await get().loadThreads();
    },

    async deleteThread(id) {
      try {
        await invoke("delete_chat_thread", { threadId: id });
        if (get().currentThread === id) get().newChat();
      } catch (error) {
        toast.error("No se pudo eliminar la conversación", { description: errorText(error) });
      }
      await get().loadThreads();
    },

    async respondToApproval(threadId, partId, approvalId, decision) {
      try {
        await invoke("respond_to_tool_approval", { approvalId, decision });
      } catch (error) {
        logger.error("chat", "Approval answer failed", errorText(error));
        return false;
      }
      const b = buffers.get(threadId);
      if (b) {
        b.parts = b.parts.map((p) => (p.kind === "tool" && p.id === partId ? { ...p, approvalDecision: decision } : p));
        patch(threadId, () => ({ streamingParts: [...b.parts] }));
      }
      return true;
    },
  };
});

// The thread's messages with `user` marked as failed: the stored copy when
// the back end kept it (the last user message with the same text), else
// `user` itself added at the end.
export function markFailed(messages: ChatMessage[], user: ChatMessage, sendError: ChatMessage["sendError"]): ChatMessage[] {
  let lastUser = messages.length - 1;
  while (lastUser >= 0 && messages[lastUser].role !== "user") lastUser--;
  const kept = lastUser >= 0 && (messages[lastUser].id === user.id || messages[lastUser].content === user.content);
  if (!kept) return [...messages, { ...user, sendError }];
  const out = [...messages];
  out[lastUser] = { ...user, ...out[lastUser], sendError };
  return out;
}

export function fromStored(row: StoredMessage): ChatMessage {
  const message: ChatMessage = {
    id: row.id,
    role: row.role,
    content: row.content,
    timestamp: row.created_at * 1000,
    parts: [{ kind: "text", text: row.content }],
  };
  let meta: Record<string, unknown> | null = null;
  try {
    meta = row.metadata ? (JSON.parse(row.metadata) as Record<string, unknown>) : null;
  } catch {
    meta = null;
  }
  if (!meta || typeof meta !== "object") return message;
  if (row.role === "assistant") {
    const toolCalls = toToolParts(meta.tool_calls as StoredToolCall[] | undefined);
    const reasoning = (meta.reasoning_content as string | null | undefined) ?? null;
    const given = normaliseParts(meta.parts);
    message.toolCalls = toolCalls;
    message.numberedSources = (meta.numbered_sources as ChatMessage["numberedSources"]) ?? [];
    message.elapsedMs = (meta.elapsed_ms as number | undefined) ?? null;
    message.tokenUsage = (meta.token_usage as ChatMessage["tokenUsage"]) ?? null;
    message.contextSizeTokens = (meta.context_size_tokens as number | undefined) ?? null;
    message.reasoningContent = reasoning;
    if (meta.status === "cancelled" || meta.status === "error") message.status = meta.status;
    message.parts = given && given.length > 0 ? given : rebuildParts(row.content, toolCalls, reasoning);
  } else {
    if (Array.isArray(meta.attachments)) message.attachments = meta.attachments as ChatMessage["attachments"];
    if (Array.isArray(meta.context_items) && meta.context_items.length > 0)
      message.contextItems = meta.context_items as ChatMessage["contextItems"];
  }
  return message;
}

// ---- the stream bus -------------------------------------------------------------

function publish(threadId: number): void {
  const b = buffers.get(threadId);
  if (!b) return;
  const parts = [...b.parts];
  useChat.setState((s) => {
    const before = s.byThread[threadId] ?? emptyThread();
    return { byThread: { ...s.byThread, [threadId]: { ...before, streamingParts: parts } } };
  });
}

// The page's own clock of an answer's way to the screen (read by the window
// benchmark through a PerformanceObserver): only the latest entry of a name
// is kept, so a long session does not pile them up.
function mark(name: string): void {
  performance.clearMarks(name);
  performance.mark(name);
}

function runTextFlush(threadId: number): void {
  const t = timersOf(threadId);
  if (t.text !== null) clearTimeout(t.text);
  t.text = null;
  flushText(bufferOf(threadId));
  publish(threadId);
  mark("chat-delta-applied");
}

function runReasoningFlush(threadId: number): void {
  const t = timersOf(threadId);
  if (t.reasoning !== null) clearTimeout(t.reasoning);
  t.reasoning = null;
  flushReasoning(bufferOf(threadId));
  publish(threadId);
}

function stopStream(threadId: number): void {
  const t = timers.get(threadId);
  if (t?.text) clearTimeout(t.text);
  if (t?.reasoning) clearTimeout(t.reasoning);
  timers.delete(threadId);
  buffers.delete(threadId);
}

function windowHasFocus(): boolean {
  return typeof document !== "undefined" && typeof document.hasFocus === "function" ? document.hasFocus() : true;
}

// Why an answer that came ended short, by the finish reason the provider gave.
const CUT_ANSWER = new Map<string, string>([
  [
    "length",
    "La respuesta fue cortada porque alcanzó el límite de tokens. Puedes aumentar el máximo en la configuración del modelo (⋮).",
  ],
  ["content_filter", "La respuesta fue cortada por el filtro de contenido del proveedor del modelo."],
]);

// The last user message, looked for from the end: a long thread is not
// copied for every answer.
function lastUserMessage(messages: ChatMessage[]): ChatMessage | undefined {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "user") return messages[i];
  return undefined;
}

function finish(payload: FinalPayload, cancelled: boolean): void {
  mark("chat-final-arrived");
  const id = payload.threadId;
  // The final payload carries the whole text: text still waiting for its
  // flush is neither decoded nor drawn into the live answer that goes now.
  // Only the live tool calls are carried over.
  const live = buffers.get(id)?.parts ?? [];
  stopStream(id);
  const now = Date.now();
  const add = !cancelled || (payload.fullContent ?? "").trim() !== "";
  const message = add ? finalMessage(payload, now, cancelled ? "cancelled" : undefined) : null;
  if (message?.parts) message.parts = carryLiveDetails(message.parts, live);
  useChat.setState((s) => {
    const before = s.byThread[id] ?? emptyThread();
    return {
      byThread: {
        ...s.byThread,
        [id]: {
          ...before,
          streamingParts: [],
          streamingActive: false,
          messages: message ? [...before.messages, message] : before.messages,
        },
      },
    };
  });
  mark("chat-final-text");
  if (cancelled) return voiceTurnEnded(false);
  void useChat.getState().loadThreads();
  const onScreen = useChat.getState().currentThread === id;
  // An answer to a spoken message is read aloud.
  const asked = lastUserMessage(useChat.getState().byThread[id]?.messages ?? []);
  const read = onScreen && !!message && asked?.spoken === true && message.content.trim() !== "";
  if (read) void useSpeech.getState().toggle(message.id, message.content);
  voiceTurnEnded(read);
  const cut = onScreen && payload.finish_reason ? CUT_ANSWER.get(payload.finish_reason) : undefined;
  if (cut) toast.warning(cut, { duration: 10000 });
  if (!windowHasFocus()) {
    sendNotification(`chat-complete-${id}`, "Velmor", "Respuesta lista", { force: true });
  } else if (!onScreen) {
    toast.info("Respuesta lista en otra conversación", {
      action: { label: "Ver", onClick: () => void useChat.getState().openThread(id) },
    });
  }
}

// The chat stream's events, each with the handler of its payload.
const STREAM_EVENTS = [
  "chat-stream-chunk",
  "chat-stream-reasoning",
  "chat-stream-step",
  "mcp-tool-start",
  "mcp-tool-complete",
  "mcp-tool-error",
  "mcp-tool-progress",
  "chat-tool-approval-request",
  "chat-stream-complete",
  "chat-stream-cancelled",
] as const satisfies readonly EventName[];
type StreamEvent = (typeof STREAM_EVENTS)[number];

// The handlers, by event name. Exported for tests.
export const streamHandlers: { [E in StreamEvent]: (p: EventMap[E]) => void } = {
  "chat-stream-chunk": (p) => {
    const id = p.threadId;
    const b = bufferOf(id);
    b.chunkBuffer += String(p.content ?? "");
    const t = timersOf(id);
    if (t.text === null) {
      mark("chat-delta-arrived");
      t.text = setTimeout(() => runTextFlush(id), FLUSH_MS);
    }
  },
  "chat-stream-reasoning": (p) => {
    const id = p.threadId;
    const b = bufferOf(id);
    b.reasoningBuffer += String(p.content ?? "");
    const t = timersOf(id);
    if (t.reasoning === null) t.reasoning = setTimeout(() => runReasoningFlush(id), FLUSH_MS);
  },
  "chat-stream-step": (p) => {
    const id = p.threadId;
    const pending = cancelTextTimer(id);
    onStep(bufferOf(id), Number(p.iteration ?? 0), pending);
    publish(id);
  },
  "mcp-tool-start": (p) => {
    const id = p.threadId;
    const name = String(p.tool_name ?? "");
    if (name === "_agent_iteration") return;
    const pending = cancelTextTimer(id);
    onToolStart(bufferOf(id), name, p.data, pending);
    publish(id);
  },
  "mcp-tool-complete": (p) => {
    onToolComplete(bufferOf(p.threadId), String(p.tool_name ?? ""), p.data);
    publish(p.threadId);
  },
  "mcp-tool-error": (p) => {
    onToolError(bufferOf(p.threadId), String(p.tool_name ?? ""), p.data);
    publish(p.threadId);
  },
  "mcp-tool-progress": (p) => {
    onToolProgress(bufferOf(p.threadId), String(p.tool_name ?? ""), p.data);
    publish(p.threadId);
  },
  "chat-tool-approval-request": (p) => {
    onApprovalRequest(
      bufferOf(p.threadId),
      String(p.toolName ?? ""),
      String(p.approvalId ?? ""),
      p.arguments ?? null,
      p.iteration ?? null,
    );
    publish(p.threadId);
  },
  "chat-stream-complete": (p) => finish(p, false),
  "chat-stream-cancelled": (p) => finish(p, true),
};

function isStreamEvent(event: string): event is StreamEvent {
  return Object.hasOwn(streamHandlers, event);
}

function deliver<E extends StreamEvent>(event: E, payload: EventMap[E]): void {
  streamHandlers[event](payload);
}

function cancelTextTimer(threadId: number): boolean {
  const t = timersOf(threadId);
  const pending = t.text !== null;
  if (t.text !== null) clearTimeout(t.text);
  t.text = null;
  return pending;
}

// Every stream payload names its thread; progress outside a turn does not.
export function handleStreamEvent(event: string, payload: unknown): void {
  const p = payload as { threadId?: unknown } | null;
  if (!p || typeof p.threadId !== "number" || !isStreamEvent(event)) return;
  deliver(event, p as EventMap[typeof event]);
}

let registered: Promise<void> | null = null;

// Registers the chat listeners once for the page's lifetime.
export function registerChatListeners(): Promise<void> {
  if (!registered) {
    registered = Promise.all([
      ...STREAM_EVENTS.map((name) => listen(name, (e) => handleStreamEvent(name, e.payload))),
      // A scheduled prompt stores its answer in a thread of its own.
      listen("cron://task-completed", () => void useChat.getState().loadThreads()),
      listen("chat-status", ({ payload }) =>
        useChat.setState({ statusText: typeof payload?.message === "string" && payload.message ? payload.message : null }),
      ),
      listen("chat-stream-complete", () => useChat.setState({ statusText: null })),
      listen("chat-stream-cancelled", () => useChat.setState({ statusText: null })),
    ]).then(() => undefined);
  }
  return registered;
}

// For tests.
export function resetChat(): void {
  for (const id of [...buffers.keys()]) stopStream(id);
  useChat.setState({ threads: [], currentThread: null, draftMessage: "", byThread: {}, statusText: null });
}

setVoiceDeps({
  recorder: () => microphoneRecorder(),
  // A failed turn ends the voice turn itself (voiceTurnEnded).
  async send(text) {
    await useChat.getState().sendMessage(text, { spoken: true });
    return true;
  },
});
