import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useShallow } from "zustand/react/shallow";
import { createPortal } from "react-dom";
import {
  AlertCircle,
  ArrowDown,
  Brain,
  Check,
  Copy,
  FileText,
  Image as ImageIcon,
  Layers,
  Paperclip,
  Pencil,
  Plus,
  Send,
  Square,
  Trash2,
  Wrench,
  X,
} from "lucide-react";
import type { ClipboardEvent } from "react";
import { fileKind, useComposer } from "../chat/attachments";
import { attachPaths } from "../chat/drops";
import { invoke, openDialog } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { toast } from "../stores/ui";
import { useChat } from "../chat/store";
import { citedSources, sourcesLabel } from "../chat/citations";
import type { ChatMessage, Citation, Part } from "../chat/types";
import { displayName, useAuth } from "../stores/auth";
import { dialogs } from "../stores/ui";
import { Markdown } from "./Markdown";
import { useRevealed } from "../chat/reveal";
import { splitThink } from "../chat/think";
import { StyleMenu } from "./StyleMenu";
import { GenerationMenu } from "./GenerationMenu";
import { contextGauge, copyText, markdownOf, plainTextOf } from "../chat/copy";
import { capabilitiesOf, useModels } from "../stores/models";
import { ToolCall } from "./ToolCall";
import { ToolsPanel } from "./ToolsPanel";
import { groupSearches } from "../chat/search_steps";
import { SearchGroup } from "./SearchGroup";
import { SpeakButton } from "./SpeakButton";
import { VoiceButton, VoiceScreen } from "./VoiceScreen";
import { segmentParts } from "../chat/tools";
import { PLAIN_FROM, plainChunks, splitBlocks } from "../chat/blocks";
import { atEnd, composerHeight, followAfterScroll } from "../chat/view";

export function relativeTime(then: number, now: number = Date.now()): string {
  const minutes = Math.floor((now - then) / 60000);
  if (minutes < 1) return "Ahora";
  if (minutes < 60) return `Hace ${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `Hace ${hours}h`;
  const days = Math.floor(hours / 24);
  if (days === 1) return "Ayer";
  if (days < 7) return `Hace ${days}d`;
  return new Date(then).toLocaleDateString("es-MX", { day: "numeric", month: "short" });
}

function toMillis(value: number | string | undefined): number {
  if (typeof value === "number") return value < 1e12 ? value * 1000 : value;
  if (typeof value === "string") return Date.parse(value) || Date.now();
  return Date.now();
}

export function formatTokens(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

// A piece's text is put into the page only once the piece comes near the
// view; until then it is an empty box of about its height. Laying out
// megabytes of text at once would stall the window.
const PlainChunk = memo(function PlainChunk({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const el = box.current;
    if (near || !el) return;
    const observer = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setNear(true), {
      rootMargin: "1200px 0px",
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [near]);
  if (near) return <div className="plain-chunk">{text}</div>;
  return <div ref={box} className="plain-chunk pending" style={{ height: `${estimatedLines(text) * 1.5}em` }} />;
});

function estimatedLines(text: string): number {
  let lines = 1;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) lines++;
  return Math.max(lines, Math.ceil(text.length / 90));
}

// Megabytes of Markdown cannot be parsed on the main thread without stalling
// the window: such an answer is shown as plain text, in fixed pieces.
function PlainAnswer({ text }: { text: string }) {
  return (
    <div className="plain-answer">
      <p className="fine">Respuesta muy larga: se muestra como texto sin formato.</p>
      {plainChunks(text).map((chunk, i) => (
        <PlainChunk key={i} text={chunk} />
      ))}
    </div>
  );
}

// While an answer streams only its last block changes; the others keep their
// rendering.
function StreamedMarkdown({ text }: { text: string }) {
  return (
    <div className="markdown-blocks">
      {splitBlocks(text).map((block, i) => (
        <Markdown key={i} text={block} />
      ))}
    </div>
  );
}

function AnswerBody({ text, sources, live }: { text: string; sources?: Citation[]; live: boolean }) {
  if (text.length >= PLAIN_FROM) return <PlainAnswer text={text} />;
  if (live) return <StreamedMarkdown text={text} />;
  return <Markdown text={text} sources={sources} />;
}

function AnswerText({ text, sources, live = false }: { text: string; sources?: Citation[]; live?: boolean }) {
  const split = splitThink(text);
  return (
    <>
      {split.reasoning !== null && (
        <details className="reasoning" open={split.open}>
          <summary>
            <Brain size={14} aria-hidden /> {split.open ? "Pensando..." : "Razonamiento"}
          </summary>
          <p>{split.reasoning}</p>
        </details>
      )}
      {split.text.trim() && <AnswerBody text={split.text} sources={sources} live={live} />}
    </>
  );
}

function LiveText({ text }: { text: string }) {
  // A huge answer is shown as it arrives: smoothing it would only add renders.
  return <AnswerText text={useRevealed(text, text.length < PLAIN_FROM)} live />;
}

function Parts({
  parts,
  threadId,
  sources,
  live = false,
}: {
  parts: Part[];
  threadId: number | null;
  sources?: Citation[];
  live?: boolean;
}) {
  const lastIndex = parts.length - 1;
  return (
    <>
      {segmentParts(parts).map((segment) => {
        if (segment.kind === "tools") {
          return (
            <div key={segment.key} className="tool-block">
              {segment.iterations.map((group) => (
                <div key={`${segment.key}-${group.iteration}`} className="tool-iteration">
                  {segment.split && <span className="iteration-label">Iteración {group.iteration + 1}</span>}
                  {groupSearches(group.nodes).map((item) =>
                    item.kind === "search" ? (
                      <SearchGroup key={item.key} calls={item.calls} />
                    ) : (
                      <div key={item.node.part.id}>
                        <ToolCall threadId={threadId} part={item.node.part} />
                        {item.node.children.length > 0 && (
                          <div className="sub-agent-calls">
                            {item.node.children.map((child) => (
                              <ToolCall key={child.id} threadId={threadId} part={child} />
                            ))}
                          </div>
                        )}
                      </div>
                    ),
                  )}
                </div>
              ))}
            </div>
          );
        }
        const { part, index: i } = segment;
        switch (part.kind) {
          case "text":
            return live && i === lastIndex ? (
              <LiveText key={i} text={part.text} />
            ) : (
              <AnswerText key={i} text={part.text} sources={sources} />
            );
          case "reasoning":
            return (
              <details key={i} className="reasoning">
                <summary>
                  <Brain size={14} aria-hidden /> Razonamiento
                </summary>
                <p>{part.text}</p>
              </details>
            );
          case "step":
            return <hr key={i} className="step" />;
          default:
            return null;
        }
      })}
    </>
  );
}

// The menu is drawn in the page's overlay layer: answers skip the rendering
// of what is off screen (content-visibility), which also clips what overflows
// them.
function CopyMenu({ content }: { content: string }) {
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const [copied, setCopied] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setAt(null), []);
  useEffect(() => {
    if (!at) return;
    const onKey = (e: globalThis.KeyboardEvent) => e.key === "Escape" && close();
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!button.current?.contains(target) && !document.querySelector(".copy-popover")?.contains(target)) close();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onDown);
    window.addEventListener("resize", close);
    document.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("resize", close);
      document.removeEventListener("scroll", close, true);
    };
  }, [at, close]);
  const toggle = () => {
    if (at) return close();
    const r = button.current?.getBoundingClientRect();
    if (!r) return;
    // Opens below the button, or above it when the window's bottom is near.
    const below = r.bottom + 96 < window.innerHeight;
    setAt({ left: Math.max(8, Math.min(r.left, window.innerWidth - 184)), top: below ? r.bottom + 4 : r.top - 92 });
  };
  // The check mark turns back into the copy icon after a moment, and its
  // timer goes with the menu.
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async (text: string) => {
    close();
    if (await copyText(text)) setCopied(true);
  };
  return (
    <span className="copy-menu">
      <button ref={button} className="icon" title="Copiar" aria-label="Copiar" aria-expanded={!!at} onClick={toggle}>
        {copied ? <Check size={13} /> : <Copy size={13} />}
      </button>
      {at &&
        createPortal(
          <div className="menu copy-popover" role="menu" style={{ left: at.left, top: at.top }}>
            <button role="menuitem" onClick={() => void copy(plainTextOf(content))}>
              Copiar texto
            </button>
            <button role="menuitem" onClick={() => void copy(markdownOf(content))}>
              Copiar Markdown
            </button>
          </div>,
          document.body,
        )}
    </span>
  );
}

export const Message = memo(function Message({ message, threadId }: { message: ChatMessage; threadId: number | null }) {
  const time = new Date(message.timestamp).toLocaleTimeString("es-MX", { hour: "2-digit", minute: "2-digit" });
  if (message.role === "user") {
    return (
      <div className="message user" data-role="user">
        {message.attachments && message.attachments.length > 0 && (
          <div className="chips">
            {message.attachments.map((a) => (
              <span key={a.path} className="chip" title={a.path}>
                {a.type === "image" ? <ImageIcon size={12} /> : <FileText size={12} />}
                {a.name}
              </span>
            ))}
          </div>
        )}
        {message.contextItems && message.contextItems.length > 0 && (
          <div className="chips">
            {message.contextItems.map((c, i) => (
              <span key={`${c.type}:${c.title}:${i}`} className="chip" title={c.path ?? c.title}>
                <Layers size={12} />
                {c.title}
              </span>
            ))}
          </div>
        )}
        <div className="bubble">{message.content}</div>
        <span className="footer">{time}</span>
        {message.sendError && (
          <p className="send-error" role="alert">
            <AlertCircle size={14} aria-hidden />
            <span>
              <strong>{message.sendError.title}</strong>
              {message.sendError.description && `: ${message.sendError.description}`}
            </span>
          </p>
        )}
      </div>
    );
  }
  const sources = citedSources(message.content, message.numberedSources);
  const total = message.tokenUsage?.total_tokens;
  return (
    <div className="message assistant" data-role="assistant" data-status={message.status ?? "done"}>
      <Parts parts={message.parts ?? [{ kind: "text", text: message.content }]} threadId={threadId} sources={message.numberedSources} />
      {sources.length > 0 && (
        <details className="sources">
          <summary>{sourcesLabel(sources.length)}</summary>
          <ul>
            {sources.map((s) => (
              <li key={s.ref_number}>
                [{s.ref_number}] {s.name}
              </li>
            ))}
          </ul>
        </details>
      )}
      <span className="footer">
        {time}
        {message.elapsedMs != null && ` · ${(message.elapsedMs / 1000).toFixed(1)} s`}
        {typeof total === "number" && ` · ${formatTokens(total)} tokens`}
        {!!message.tokenUsage?.reasoning_tokens && ` · ${formatTokens(message.tokenUsage.reasoning_tokens)} de razonamiento`}
        {!!message.tokenUsage?.cached_input_tokens && ` · ${formatTokens(message.tokenUsage.cached_input_tokens)} en caché`}
        {message.status === "cancelled" && " · Detenido"}
        {message.status === "error" && " · Error"}
        <CopyMenu content={message.content} />
        <SpeakButton messageId={message.id} content={message.content} />
      </span>
    </div>
  );
});

// A title edited in place: Enter or leaving the field keeps it, Escape drops it.
function TitleEditor({ title, onDone }: { title: string; onDone: (title: string | null) => void }) {
  const [text, setText] = useState(title);
  const done = useRef(false);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  return (
    <input
      className="title-editor"
      autoFocus
      value={text}
      aria-label="Título de la conversación"
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(text)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(text);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(null);
        }
      }}
    />
  );
}

function ThreadList() {
  const { threads, currentThread, openThread, newChat, deleteThread, renameThread } = useChat(
    useShallow((s) => ({
      threads: s.threads, currentThread: s.currentThread, openThread: s.openThread, newChat: s.newChat, deleteThread: s.deleteThread,
      renameThread: s.renameThread,
    })),
  );
  const [filter, setFilter] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  const shown = threads.filter((t) => t.title.toLowerCase().includes(filter.trim().toLowerCase()));
  const askDelete = (id: number) =>
    dialogs.confirm({
      title: "Eliminar conversación",
      message: "Esta acción no se puede deshacer. Se eliminará permanentemente esta conversación y todos sus mensajes.",
      confirmLabel: "Eliminar",
      cancelLabel: "Cancelar",
      onConfirm: () => void deleteThread(id),
    });
  return (
    <aside className="thread-list">
      <button id="new-chat" className="primary wide" onClick={newChat}>
        <Plus size={16} /> Nuevo chat
      </button>
      <input placeholder="Buscar conversación..." value={filter} onChange={(e) => setFilter(e.target.value)} />
      <ul>
        {shown.map((t) => (
          <li key={t.id} className={t.id === currentThread ? "active" : ""}>
            {editing === t.id ? (
              <TitleEditor
                title={t.title}
                onDone={(title) => {
                  setEditing(null);
                  if (title !== null) void renameThread(t.id, title);
                }}
              />
            ) : (
              <button className="thread" onClick={() => void openThread(t.id)}>
                <span className="title">{t.title}</span>
                <span className="muted">{relativeTime(toMillis(t.updated_at ?? t.created_at))}</span>
              </button>
            )}
            <button className="icon" title="Renombrar" aria-label="Renombrar" onClick={() => setEditing(t.id)}>
              <Pencil size={14} />
            </button>
            <button className="icon" title="Eliminar" aria-label="Eliminar" onClick={() => askDelete(t.id)}>
              <Trash2 size={14} />
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}

// Saves a pasted image through the back end and attaches the saved file. The
// failure names what could not be read: the saved path once there is one.
export async function pasteImage(
  blob: Blob,
  mime: string,
  addFiles: ReturnType<typeof useComposer.getState>["addFiles"],
): Promise<void> {
  let path = "";
  try {
    const buffer = await blob.arrayBuffer();
    path = await invoke("save_pasted_image", { bytes: [...new Uint8Array(buffer)], mime });
    const meta = await invoke("get_file_metadata_for_chat", { path });
    for (const message of addFiles([{ path, name: meta.name, size: meta.size, type: fileKind(meta.name), preview: meta.thumbnail }]))
      toast.error(message);
  } catch (error) {
    toast.error(`Error leyendo ${path || "imagen pegada"}: ${errorText(error)}`);
  }
}

// The attach button: the shell's file dialog, several files at once; each
// chosen file is read by the back end before it is attached.
export async function attachFromDialog(addFiles: ReturnType<typeof useComposer.getState>["addFiles"]): Promise<void> {
  let picked: string[] | null;
  try {
    picked = await openDialog({ multiple: true, title: "Adjuntar archivos" });
  } catch (error) {
    toast.error(errorText(error));
    return;
  }
  if (!picked) return;
  await attachPaths(picked, addFiles);
}

export function Composer({ threadId }: { threadId: number | null }) {
  const { draftMessage, setDraft, sendMessage, cancel } = useChat(
    useShallow((s) => ({ draftMessage: s.draftMessage, setDraft: s.setDraft, sendMessage: s.sendMessage, cancel: s.cancel })),
  );
  const state = useChat((s) => (threadId === null ? undefined : s.byThread[threadId]));
  const user = useAuth((s) => s.user);
  const generating = !!state?.streamingActive;
  const lastContext = [...(state?.messages ?? [])].reverse().find((m) => m.role === "assistant")?.contextSizeTokens;
  const maxContext = useModels((s) => capabilitiesOf(s.activeCustom ?? s.activeEntry).maxContext);
  const gauge = contextGauge(lastContext, maxContext);
  const field = useRef<HTMLTextAreaElement>(null);
  // The field grows with its text up to a few rows, then scrolls.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    const style = getComputedStyle(el);
    const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.5 || 24;
    const padding = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
    el.style.height = "auto";
    const { height, scrolls } = composerHeight(el.scrollHeight, line, padding);
    el.style.height = `${height}px`;
    el.style.overflowY = scrolls ? "auto" : "hidden";
  }, [draftMessage]);
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      if (!generating) void sendMessage(draftMessage);
    }
  };
  const { files, pinnedItems, addFiles, removeFile, unpin, clearPinned } = useComposer(
    useShallow((s) => ({
      files: s.files, pinnedItems: s.pinnedItems, addFiles: s.addFiles, removeFile: s.removeFile, unpin: s.unpin,
      clearPinned: s.clearPinned,
    })),
  );
  const [toolsOpen, setToolsOpen] = useState(false);
  // Pasted images are saved by the back end and attached by their path.
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const images = [...e.clipboardData.items].filter((i) => i.kind === "file" && i.type.startsWith("image/"));
    if (images.length === 0) return;
    e.preventDefault();
    for (const item of images) {
      const blob = item.getAsFile();
      if (!blob) continue;
      void pasteImage(blob, item.type, addFiles);
    }
  };
  return (
    <div className="composer-wrap">
      {pinnedItems.length > 0 && (
        <div className="chips">
          <span className="muted">Contexto:</span>
          {pinnedItems.map((p) => (
            <span key={`${p.type}:${p.id}`} className="chip">
              {p.title}
              <button className="icon" aria-label="Quitar" onClick={() => unpin(p.id, p.type)}>
                <X size={12} />
              </button>
            </span>
          ))}
          {pinnedItems.length > 1 && <button onClick={clearPinned}>Limpiar</button>}
        </div>
      )}
      {files.length > 0 && (
        <div className="chips">
          {files.map((f) => (
            <span key={f.path} className="chip" title={f.path}>
              {f.type === "image" ? <ImageIcon size={12} /> : <FileText size={12} />}
              {f.name}
              <button className="icon" aria-label="Quitar" onClick={() => removeFile(f.path)}>
                <X size={12} />
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="composer">
        <textarea
          id="composer"
          ref={field}
          rows={1}
          placeholder={`¿En que puedo ayudarte hoy, ${displayName(user) || "estudiante"}?`}
          value={draftMessage}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKey}
          onPaste={onPaste}
        />
        {gauge && (
          <span className="context-gauge" title={gauge.tooltip}>
            {gauge.percent}%
          </span>
        )}
        <button id="attach" className="icon" title="Adjuntar archivos" onClick={() => void attachFromDialog(addFiles)}>
          <Paperclip size={16} />
        </button>
        <button id="tools" className="icon" title="Herramientas" onClick={() => setToolsOpen(true)}>
          <Wrench size={16} />
        </button>
        <VoiceButton />
        <StyleMenu />
        <GenerationMenu />
        {generating && threadId !== null ? (
          <button id="stop" className="icon round" title="Detener" onClick={() => void cancel(threadId)}>
            <Square size={16} />
          </button>
        ) : (
          <button
            id="send"
            className="icon round primary"
            title="Enviar"
            disabled={!draftMessage.trim()}
            onClick={() => void sendMessage(draftMessage)}
          >
            <Send size={16} />
          </button>
        )}
      </div>
      <p className="fine">Ten en cuenta que la IA no es perfecta y puede cometer errores.</p>
      {toolsOpen && <ToolsPanel onClose={() => setToolsOpen(false)} />}
      <VoiceScreen />
    </div>
  );
}

export function ChatView() {
  const currentThread = useChat((s) => s.currentThread);
  const thread = useChat((s) => (s.currentThread === null ? undefined : s.byThread[s.currentThread]));
  const title = useChat((s) => s.threads.find((t) => t.id === s.currentThread)?.title);
  const loadThreads = useChat((s) => s.loadThreads);
  const user = useAuth((s) => s.user);
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  // Whether the view follows the end; a scroll up by the user stops it.
  const following = useRef(true);
  const lastTop = useRef(0);
  const lastMessage = useRef<number | null>(null);
  const [endHidden, setEndHidden] = useState(false);
  const [editingTitle, setEditingTitle] = useState(false);
  const renameThread = useChat((s) => s.renameThread);

  useEffect(() => {
    void loadThreads();
  }, [loadThreads]);

  const settle = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (following.current) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    }
    setEndHidden(!atEnd(el));
  }, []);

  // Answers off screen are laid out late (content-visibility), after the
  // size observer's check of the same frame: settle again once drawn.
  const settleSoon = useCallback(() => {
    settle();
    requestAnimationFrame(() => requestAnimationFrame(settle));
  }, [settle]);

  // A thread opens at its end.
  useLayoutEffect(() => {
    following.current = true;
    settleSoon();
  }, [currentThread, settleSoon]);

  const messages = thread?.messages ?? [];
  const newest = messages.at(-1);
  useLayoutEffect(() => {
    // The user's own new message brings the view back to the end.
    if (newest && newest.id !== lastMessage.current && newest.role === "user") following.current = true;
    lastMessage.current = newest?.id ?? null;
    settleSoon();
  }, [thread, newest, settleSoon]);

  // The live answer grows between store updates (its text is revealed in
  // steps, and late layout changes its height): follow every size change.
  useEffect(() => {
    const el = content.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => settle());
    observer.observe(el);
    return () => observer.disconnect();
  }, [settle]);

  const live = thread?.streamingParts ?? [];
  const statusText = useChat((s) => s.statusText);
  return (
    <div className="chat-view" data-view="chat">
      <ThreadList />
      <section className="chat-main">
        <header className="chat-title">
          {editingTitle && currentThread !== null && title !== undefined ? (
            <TitleEditor
              title={title}
              onDone={(next) => {
                setEditingTitle(false);
                if (next !== null) void renameThread(currentThread, next);
              }}
            />
          ) : (
            <span
              className={currentThread !== null ? "editable" : undefined}
              title={currentThread !== null ? "Renombrar" : undefined}
              onClick={() => currentThread !== null && setEditingTitle(true)}
            >
              {title ?? "Nueva conversación"}
            </span>
          )}
        </header>
        <div className="messages-wrap">
          <div
            className="messages"
            ref={scroller}
            onScroll={(e) => {
              const el = e.currentTarget;
              following.current = followAfterScroll(following.current, lastTop.current, el);
              lastTop.current = el.scrollTop;
              setEndHidden(!atEnd(el));
            }}
          >
            <div className="messages-content" ref={content}>
              {messages.length === 0 && !thread?.streamingActive && (
                <div className="greeting">
                  <h2>Hola{user ? `, ${displayName(user)}` : ""}</h2>
                  <p className="muted">¿En qué trabajamos hoy?</p>
                </div>
              )}
              {messages.map((m) => (
                <Message key={m.id} message={m} threadId={currentThread} />
              ))}
              {thread?.streamingActive && (
                <div className="message assistant streaming" data-role="assistant" data-status="streaming">
                  {live.length === 0 ? (
                    <>
                      <span className="typing" aria-label="Escribiendo" />
                      {statusText && <span className="chat-status muted">{statusText}</span>}
                    </>
                  ) : (
                    <Parts parts={live} threadId={currentThread} live />
                  )}
                </div>
              )}
            </div>
          </div>
          {endHidden && (
            <button
              className="to-bottom"
              title="Ir al final de la conversación"
              aria-label="Ir al final de la conversación"
              onClick={() => {
                following.current = true;
                settle();
              }}
            >
              <ArrowDown size={16} />
            </button>
          )}
        </div>
        <Composer threadId={currentThread} />
      </section>
    </div>
  );
}
