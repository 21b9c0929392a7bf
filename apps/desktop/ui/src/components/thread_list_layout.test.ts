// @vitest-environment jsdom
// The thread list under the page's own style sheet: once it scrolls, the
// window's overlay scrollbar covers its right edge, so no button may sit there.
import { describe, expect, it } from "vitest";

// The sheet as the page loads it, read from disk: the test run leaves CSS
// imports empty, and the page's types know no Node modules.
const fsModule: string = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as { readFileSync: (path: string, encoding: "utf8") => string };
// The run's folder is the page's own (the test command's working directory).
const cwd = (globalThis as unknown as { process: { cwd(): string } }).process.cwd();
const css = readFileSync(`${cwd}/src/styles.css`, "utf8");

// The widest the window's overlay scrollbar gets (under the pointer).
const OVERLAY_SCROLLBAR_PX = 14;

describe("the thread list's scrolling area", () => {
  it("keeps its right edge free for the scrollbar", () => {
    const style = document.createElement("style");
    style.textContent = css;
    document.head.appendChild(style);
    document.body.innerHTML = '<aside class="thread-list"><ul><li><button class="thread">Plan</button><button class="icon">x</button></li></ul></aside>';
    const list = document.querySelector("ul")!;
    expect(getComputedStyle(list).overflow).toBe("auto");
    expect(Number.parseFloat(getComputedStyle(list).paddingRight)).toBeGreaterThanOrEqual(OVERLAY_SCROLLBAR_PX);
  });
});
