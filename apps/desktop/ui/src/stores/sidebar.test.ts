// @vitest-environment jsdom
// The main navigation's open state across starts of the page.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../lib/storage";

// A fresh copy of the page's state, as a new start of the page makes it.
async function startPage(width: number) {
  vi.resetModules();
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
  return (await import("./ui")).useUi;
}

beforeEach(() => localStorage.clear());

describe("the main navigation", () => {
  it.each([
    [1280, true],
    [1920, true],
    [900, false],
  ])("at %i px with no choice yet it starts open: %s", async (width, open) => {
    expect((await startPage(width)).getState().sidebarOpen).toBe(open);
  });

  it("keeps the user's choice over the next start, whatever the width", async () => {
    let ui = await startPage(1280);
    ui.getState().toggleSidebar();
    expect(localStorage.getItem(STORAGE_KEYS.sidebarOpen)).toBe("false");
    ui = await startPage(1280);
    expect(ui.getState().sidebarOpen).toBe(false);

    ui = await startPage(900);
    ui.getState().toggleSidebar();
    ui = await startPage(900);
    expect(ui.getState().sidebarOpen).toBe(true);
  });
});
