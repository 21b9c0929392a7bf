import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, emit, Failure, resetBridge } from "../test/bridge";
import { FLUSH_MS, registerChatListeners, resetChat, threadTitle, useChat } from "./store";
import { useUi } from "../stores/ui";
import { NOT_AVAILABLE, NO_MODEL_YET } from "../lib/errors";
import { useAuth } from "../stores/auth";
import { useComposer } from "./attachments";

const state = (id: number) => useChat.getState().byThread[id];
const shown = (id: number) => state(id)?.streamingParts.map((p) => (p.kind === "text" ? p.text : p.kind));

beforeEach(async () => {
  resetBridge();
  resetChat();
  useUi.setState({ toasts: [] });
  vi.useFakeTimers();
  answers.set("get_chat_threads", []);
  answers.set("get_thread_messages", []);
  await registerChatListeners();
});

afterEach(() => {
  vi.useRealTimers();
});

async function startTurn(threadId: number, text = "Hola") {
  answers.set("send_chat", new Promise(() => {})); // the answer arrives as events
  useChat.setState({ currentThread: threadId });
  void useChat.getState().sendMessage(text);
  await vi.advanceTimersByTimeAsync(0);
}

describe("stream bus", () => {
  it("shows chunks only after the 50 ms flush, a cut citation waiting for its end", async () => {
    await startTurn(1);
    emit("chat-stream-chunk", { threadId: 1, content: "Según [" });
    emit("chat-stream-chunk", { threadId: 1, content: "1" });
    expect(shown(1)).toEqual([]);
    await vi.advanceTimersByTimeAsync(FLUSH_MS);
    expect(shown(1)).toEqual(["Según "]);
    emit("chat-stream-chunk", { threadId: 1, content: "] listo" });
    await vi.advanceTimersByTimeAsync(FLUSH_MS);
    expect(shown(1)).toEqual(["Según [1] listo"]);
  });

  it("keeps two threads apart and ignores events without a thread", async () => {
    await startTurn(1);
    await startTurn(2);
    emit("chat-stream-chunk", { threadId: 1, content: "uno" });
    emit("chat-stream-chunk", { threadId: 2, content: "dos" });
    emit("mcp-tool-progress", { tool_name: "search_files", data: { message: "x" } });
    await vi.advanceTimersByTimeAsync(FLUSH_MS);
    expect(shown(1)).toEqual(["uno"]);
    expect(shown(2)).toEqual(["dos"]);
  });

  it("completes a turn into one assistant message and stops streaming", async () => {
    await startTurn(1);
    emit("chat-stream-chunk", { threadId: 1, content: "Respuesta" });
    emit("mcp-tool-start", { threadId: 1, tool_name: "search_files", data: { iteration: 0, arguments: "{}" } });
    emit("chat-stream-complete", {
      threadId: 1,
      fullContent: "Respuesta",
      citations: [],
      tool_calls: [{ name: "search_files", iteration: 0, stage: "complete" }],
      parts: null,
      elapsed_ms: 10,
    });
    const t = state(1);
    expect(t.streamingActive).toBe(false);
    expect(t.streamingParts).toEqual([]);
    expect(t.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(t.messages[1].parts?.map((p) => p.kind)).toEqual(["text", "tool"]);
    // A late flush timer of the finished turn must not bring parts back.
    await vi.advanceTimersByTimeAsync(FLUSH_MS * 2);
    expect(state(1).streamingParts).toEqual([]);
  });

  it("ends a long turn in one update that keeps the earlier messages as they were", async () => {
    const history = Array.from({ length: 400 }, (_, i) => ({
      id: i + 1,
      role: i % 2 === 0 ? ("user" as const) : ("assistant" as const),
      content: `mensaje ${i}`,
      created_at: 1_700_000_000 + i,
      metadata: null,
    }));
    answers.set("get_thread_messages", history);
    await useChat.getState().openThread(1);
    await startTurn(1, "Sigue");
    const before = state(1).messages;
    // Text still waiting for its flush when the answer ends.
    for (let i = 0; i < 2000; i++) emit("chat-stream-chunk", { threadId: 1, content: `p${i} ` });
    let updates = 0;
    const stop = useChat.subscribe((next, prev) => {
      if (next.byThread[1] !== prev.byThread[1]) updates++;
    });
    const fullContent = Array.from({ length: 2000 }, (_, i) => `p${i} `).join("");
    emit("chat-stream-complete", { threadId: 1, fullContent, parts: null });
    stop();
    expect(updates).toBe(1);
    const after = state(1).messages;
    expect(after).toHaveLength(before.length + 1);
    before.forEach((m, i) => expect(after[i]).toBe(m));
    expect(after[after.length - 1].content).toBe(fullContent);
    expect(state(1).streamingParts).toEqual([]);
  });

  it.each([
    ["with no text adds no message", "  ", 1],
    ["with partial text adds a stopped message", "Parcial", 2],
  ])("a cancelled turn %s", async (_, fullContent, count) => {
    await startTurn(1);
    emit("chat-stream-cancelled", { threadId: 1, fullContent, status: "cancelled" });
    expect(state(1).messages).toHaveLength(count);
    expect(state(1).streamingActive).toBe(false);
    if (count === 2) expect(state(1).messages[1].status).toBe("cancelled");
  });

  it.each([
    ["the token limit", "length", "La respuesta fue cortada porque alcanzó el límite de tokens."],
    ["the provider's filter", "content_filter", "La respuesta fue cortada por el filtro de contenido del proveedor del modelo."],
  ])("says when %s cut the answer short", async (_, finish_reason, said) => {
    await startTurn(1);
    emit("chat-stream-complete", { threadId: 1, fullContent: "Empieza", finish_reason });
    const warning = useUi.getState().toasts.find((t) => t.kind === "warning");
    expect(warning?.title).toContain(said);
  });

  it("adds no warning to an answer that ended as it should", async () => {
    await startTurn(1);
    emit("chat-stream-complete", { threadId: 1, fullContent: "ok", finish_reason: "stop" });
    expect(useUi.getState().toasts.filter((t) => t.kind === "warning")).toEqual([]);
  });

  it("tells the user when an answer is ready in another thread", async () => {
    await startTurn(1);
    useChat.setState({ currentThread: 2 });
    emit("chat-stream-complete", { threadId: 1, fullContent: "ok" });
    expect(useUi.getState().toasts.map((t) => t.title)).toContain("Respuesta lista en otra conversación");
  });
});

describe("sending", () => {
  it("creates a thread titled with the first 50 characters", async () => {
    const text = "x".repeat(60);
    expect(threadTitle(text)).toBe(`${"x".repeat(50)}...`);
    expect(threadTitle("corto")).toBe("corto");
    answers.set("create_chat_thread", 42);
    answers.set("send_chat", {});
    await useChat.getState().sendMessage(`  ${text}  `);
    expect(called("create_chat_thread")[0].args).toEqual({ title: `${"x".repeat(50)}...` });
    expect(useChat.getState().currentThread).toBe(42);
    expect(called("send_chat")[0].args).toMatchObject({ threadId: 42, message: text });
  });

  it("sends the attachments and the pinned context, then clears them", async () => {
    answers.set("send_chat", {});
    answers.set("fetch_context_items", [
      { id: "m1", item_type: "email", title: "Tarea", content: "Entregar el lunes" },
      { id: "f1", item_type: "onedrive", title: "Notas", content: "", local_path: "/cache/notas.pdf" },
    ]);
    useComposer.setState({
      files: [{ path: "/tmp/a.png", name: "a.png", size: 10, type: "image" }],
      pinnedItems: [
        { id: "m1", type: "email", title: "Tarea", addedAt: 0 },
        { id: "f1", type: "onedrive", title: "Notas", path: "OneDrive:/Notas", addedAt: 0 },
      ],
    });
    useChat.setState({ currentThread: 9 });
    await useChat.getState().sendMessage("Resume");
    expect(called("fetch_context_items")[0].args).toEqual({ items: [{ id: "m1", type: "email" }, { id: "f1", type: "onedrive" }] });
    expect(called("send_chat")[0].args).toEqual({
      threadId: 9,
      message: "Resume",
      pinnedContext: "### EMAIL [ID:m1]: Tarea\nEntregar el lunes",
      attachedFiles: ["/tmp/a.png", "/cache/notas.pdf"],
      contextItemsMeta: [
        { type: "email", title: "Tarea", path: null },
        { type: "onedrive", title: "Notas", path: "OneDrive:/Notas" },
      ],
      generationConfig: { temperature: 0.7 },
    });
    expect(useComposer.getState()).toMatchObject({ files: [], pinnedItems: [] });
    expect(state(9).messages[0].attachments).toEqual([{ name: "a.png", type: "image", path: "/tmp/a.png" }]);
  });

  it("sends nothing for blank text nor while the thread generates", async () => {
    await useChat.getState().sendMessage("   ");
    expect(called("create_chat_thread")).toHaveLength(0);
    await startTurn(3);
    await useChat.getState().sendMessage("otra");
    expect(called("send_chat")).toHaveLength(1);
  });

  const SIGN_IN = "Inicia sesión para usar modelos de IA. Los modelos se cargan después de la autenticación.";
  it.each([
    ["a failure of the back end", new Failure("modelo caído"), "modelo caído", false],
    ["a back end without chat", undefined, NOT_AVAILABLE, false],
    ["the placeholder model before sign-in", new Failure(SIGN_IN), SIGN_IN, false],
    ["the placeholder model of a signed-in user", new Failure(SIGN_IN), NO_MODEL_YET, true],
  ])("shows %s as a send error and stops streaming", async (_, answer, description, signedIn) => {
    useAuth.setState({ isAuthenticated: signedIn });
    if (answer === undefined) answers.delete("send_chat");
    else answers.set("send_chat", answer);
    useChat.setState({ currentThread: 5 });
    await useChat.getState().sendMessage("Hola");
    expect(state(5).streamingActive).toBe(false);
    const toast = useUi.getState().toasts.at(-1);
    expect(toast).toMatchObject({ kind: "error", title: "Error al enviar mensaje", description });
  });
});

describe("approvals", () => {
  it("records the decision on success and leaves the card on failure", async () => {
    await startTurn(1);
    emit("chat-tool-approval-request", { threadId: 1, approvalId: "a1", toolName: "shell_exec", arguments: "{}", iteration: 0 });
    const part = state(1).streamingParts[0];
    expect(part).toMatchObject({ kind: "tool", approvalId: "a1" });
    const id = (part as { id: string }).id;

    answers.set("respond_to_tool_approval", new Failure("gone"));
    expect(await useChat.getState().respondToApproval(1, id, "a1", "allow_once")).toBe(false);
    expect(state(1).streamingParts[0]).toMatchObject({ approvalDecision: null });

    answers.set("respond_to_tool_approval", null);
    expect(await useChat.getState().respondToApproval(1, id, "a1", "allow_turn")).toBe(true);
    expect(called("respond_to_tool_approval").at(-1)?.args).toEqual({ approvalId: "a1", decision: "allow_turn" });
    expect(state(1).streamingParts[0]).toMatchObject({ approvalDecision: "allow_turn" });
  });
});

describe("a failed turn", () => {
  it.each([
    ["the back end did not keep the question", [], 1],
    ["the back end kept the question", [{ id: 70, role: "user" as const, content: "Hola", created_at: 1 }], 70],
  ])("keeps the question with its error and gives the draft back when %s", async (_, stored, id) => {
    answers.set("send_chat", new Failure("modelo caído"));
    answers.set("get_thread_messages", stored);
    useChat.setState({ currentThread: 5 });
    vi.setSystemTime(1);
    await useChat.getState().sendMessage("Hola");
    const messages = state(5).messages;
    expect(messages.map((m) => [m.id, m.role, m.content])).toEqual([[id, "user", "Hola"]]);
    expect(messages[0].sendError).toEqual({ title: "Error al enviar mensaje", description: "modelo caído" });
    expect(useChat.getState().draftMessage).toBe("Hola");
  });

  it("does not overwrite a draft typed meanwhile", async () => {
    let fail: (e: unknown) => void = () => {};
    answers.set("send_chat", new Promise((_, reject) => (fail = reject)));
    useChat.setState({ currentThread: 5 });
    const sent = useChat.getState().sendMessage("Hola");
    await vi.advanceTimersByTimeAsync(0);
    useChat.getState().setDraft("otra cosa");
    fail(new Failure("x"));
    await sent;
    expect(useChat.getState().draftMessage).toBe("otra cosa");
  });
});

describe("context items of user messages", () => {
  it("are on the message when sent and when the thread is loaded", async () => {
    answers.set("send_chat", new Promise(() => {}));
    answers.set("fetch_context_items", []);
    useComposer.setState({ pinnedItems: [{ id: "n1", type: "onenote", title: "Apuntes", addedAt: 1 }] });
    useChat.setState({ currentThread: 6 });
    void useChat.getState().sendMessage("Resume");
    await vi.advanceTimersByTimeAsync(0);
    expect(state(6).messages[0].contextItems).toEqual([{ type: "onenote", title: "Apuntes", path: null }]);

    answers.set("get_thread_messages", [
      { id: 1, role: "user", content: "Resume", created_at: 1,
        metadata: JSON.stringify({ context_items: [{ type: "onenote", title: "Apuntes", path: null }] }) },
    ]);
    await useChat.getState().openThread(7);
    expect(state(7).messages[0].contextItems).toEqual([{ type: "onenote", title: "Apuntes", path: null }]);
  });
});

describe("threads stored behind the page's back", () => {
  it.each([
    ["a scheduled prompt's answer", "cron://task-completed", { task_id: "t1", name: "Resumen", thread_id: 9, response_preview: "Listo" }, 1],
    ["another event", "cron://task-skipped", { task_id: "t1" }, 0],
  ] as const)("%s reloads the thread list: %s", async (_, event, payload, reloads) => {
    const thread = { id: 9, title: "Resumen", created_at: 1, updated_at: 2 };
    answers.set("get_chat_threads", [thread]);
    emit(event, payload);
    await vi.advanceTimersByTimeAsync(0);
    expect(called("get_chat_threads")).toHaveLength(reloads);
    expect(useChat.getState().threads).toEqual(reloads ? [thread] : []);
  });
});

describe("the chat's status line", () => {
  it("shows what the back end is doing until the turn ends", () => {
    const status = () => useChat.getState().statusText;
    expect(status()).toBeNull();
    emit("chat-status", { stage: "preparing", message: "Preparando..." });
    expect(status()).toBe("Preparando...");
    emit("chat-status", { stage: "generating", message: "Generando respuesta..." });
    expect(status()).toBe("Generando respuesta...");
    emit("chat-stream-complete", { threadId: 1, fullContent: "", parts: [] });
    expect(status()).toBeNull();
    emit("chat-status", { stage: "preparing", message: "Preparando..." });
    emit("chat-stream-cancelled", { threadId: 1, fullContent: "", parts: [] });
    expect(status()).toBeNull();
  });
});
