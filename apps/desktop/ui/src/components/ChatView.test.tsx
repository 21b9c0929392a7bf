// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, called, resetBridge } from "../test/bridge";
import { resetChat, useChat } from "../chat/store";
import { PLAIN_FROM } from "../chat/blocks";
import { useStyles } from "../stores/styles";
import { ChatView } from "./ChatView";
import { GenerationMenu } from "./GenerationMenu";
import { StyleMenu } from "./StyleMenu";
import type { ChatMessage } from "../chat/types";

async function click(el: Element | null | undefined): Promise<void> {
  expect(el).toBeTruthy();
  await act(async () => {
    (el as HTMLElement).dispatchEvent(new MouseEvent("click", { bubbles: true }));
  });
}

const answer = (content: string, id = 2): ChatMessage => ({ id, role: "assistant", content, timestamp: 0 });

function showThread(messages: ChatMessage[]): void {
  useChat.setState({
    currentThread: 1,
    byThread: { 1: { messages, streamingParts: [], streamingActive: false, chatError: null } },
  });
}

beforeEach(() => {
  resetBridge();
  resetChat();
  answers.set("get_chat_threads", []);
  answers.set("get_thread_messages", []);
  useStyles.setState({ styles: [], activeId: null });
});

afterEach(async () => {
  document.body.innerHTML = "";
});

describe("an answer's copy menu", () => {
  it("opens outside the answer's box, so the answer's rendering cannot clip it, and copies", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    showThread([answer("**Hola** mundo")]);
    await render(<ChatView />);
    await click(host.querySelector(".message.assistant button[aria-label='Copiar']"));
    const menu = document.querySelector(".copy-popover");
    expect(menu).toBeTruthy();
    expect(menu!.closest(".message")).toBeNull();
    await click([...menu!.querySelectorAll("button")].find((b) => b.textContent === "Copiar Markdown"));
    expect(writeText).toHaveBeenCalledWith("**Hola** mundo");
    expect(document.querySelector(".copy-popover")).toBeNull();
  });
});

describe("answers", () => {
  it.each([
    ["a normal answer is Markdown", "# Título\n\ntexto", 1, 0],
    ["a huge answer is plain text in pieces", "x".repeat(PLAIN_FROM + 10), 0, 8],
  ])("%s", async (_, text, markdown, chunks) => {
    showThread([answer(text)]);
    await render(<ChatView />);
    expect(host.querySelectorAll(".message.assistant .markdown")).toHaveLength(markdown);
    expect(host.querySelectorAll(".message.assistant .plain-chunk")).toHaveLength(chunks);
  });

  it("shows a failed question with its error", async () => {
    showThread([
      { id: 1, role: "user", content: "Hola", timestamp: 0, sendError: { title: "Error al enviar mensaje", description: "modelo caído" } },
    ]);
    await render(<ChatView />);
    expect(host.querySelector(".message.user .send-error")?.textContent).toBe("Error al enviar mensaje: modelo caído");
  });
});

describe("composer menus", () => {
  it("the model-settings popover closes with Escape", async () => {
    await render(<GenerationMenu />);
    await click(host.querySelector("button[aria-label='Configuración del modelo']"));
    expect(host.querySelector(".gen-popover")).toBeTruthy();
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(host.querySelector(".gen-popover")).toBeNull();
  });

  it("the style menu shows the style chosen elsewhere", async () => {
    const preset = { id: "formal", name: "Formal", description: "", instructions: "", is_preset: true };
    answers.set("get_ai_styles", [preset]);
    answers.set("get_active_style", null);
    answers.set("set_active_style", null);
    await render(<StyleMenu />);
    const select = () => host.querySelector<HTMLSelectElement>("select.style-menu")!;
    expect(select().value).toBe("");
    // The settings' list activates a style through the same store.
    await act(async () => useStyles.getState().choose("formal"));
    expect(select().value).toBe("formal");
    expect(called("set_active_style").at(-1)?.args).toEqual({ styleId: "formal" });
  });
});
