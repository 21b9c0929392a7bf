// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Markdown } from "./MarkdownLazy";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

describe("the renderer fetched on first use", () => {
  it("shows the text at once and the rendered Markdown once its chunk is in", async () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    await act(async () => {
      root = createRoot(host);
      root.render(<Markdown text={"# Título\n\n**negrita**"} />);
    });
    expect(host.querySelector(".markdown")?.textContent).toContain("Título");
    // The chunk is the module the wrapper imports; on a loaded machine its
    // first import takes a while.
    await act(async () => {
      await import("./Markdown");
    });
    await vi.waitFor(
      async () => {
        await act(async () => new Promise((r) => setTimeout(r, 10)));
        expect(host.querySelector(".markdown h1")?.textContent).toBe("Título");
      },
      { timeout: 20000 },
    );
    expect(host.querySelector(".markdown strong")?.textContent).toBe("negrita");
  });
});
