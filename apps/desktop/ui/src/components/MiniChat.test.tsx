// @vitest-environment jsdom
import { beforeEach, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { resetBridge } from "../test/bridge";
import { MINI_CHAT_KEY, MiniChat, useMiniChat } from "./MiniChat";
import { resetChat } from "../chat/store";
import { closeTopLayer } from "../lib/layers";

beforeEach(() => {
  resetBridge();
  resetChat();
  localStorage.clear();
  useMiniChat.setState({ isExpanded: false });
});

it("collapsed shows the thread's title or Chat; expanding without a thread renders and is remembered", async () => {
  await render(<MiniChat />);
  expect(host.querySelector("#mini-chat")?.textContent).toContain("Chat");
  await act(async () => host.querySelector<HTMLButtonElement>("#mini-chat")!.click());
  expect(host.querySelector(".mini-chat.expanded")).not.toBeNull();
  expect(JSON.parse(localStorage.getItem(MINI_CHAT_KEY)!)).toEqual({ isExpanded: true });
});

it("Escape folds the open mini chat; the focus goes from its composer to the pill", async () => {
  await render(<MiniChat />);
  const pill = host.querySelector<HTMLButtonElement>("#mini-chat")!;
  pill.focus();
  await act(async () => pill.click());
  const box = host.querySelector<HTMLElement>(".mini-chat.expanded")!;
  expect(box.contains(document.activeElement)).toBe(true);
  expect(document.activeElement?.tagName).toBe("TEXTAREA");
  await act(async () => {
    expect(closeTopLayer()).toBe(true);
  });
  expect(useMiniChat.getState().isExpanded).toBe(false);
  expect(document.activeElement).toBe(host.querySelector("#mini-chat.collapsed"));
});
