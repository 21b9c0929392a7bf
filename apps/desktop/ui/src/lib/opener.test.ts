import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./ipc", () => import("../test/bridge"));

import { answers, called, Failure, resetBridge } from "../test/bridge";
import { openInBrowser, openWithSystem, setNavigator } from "./opener";

const opened: string[] = [];
setNavigator((url) => opened.push(url));

beforeEach(() => {
  resetBridge();
  opened.length = 0;
});

describe("opening web addresses", () => {
  it("uses the back-end command where it exists", async () => {
    answers.set("open_url_in_browser", null);
    await openInBrowser("https://example.org/a");
    expect(called("open_url_in_browser").map((c) => c.args)).toEqual([{ url: "https://example.org/a" }]);
    expect(opened).toEqual([]);
  });

  it.each([
    ["a build without the command", undefined, ["https://example.org/a"]],
    ["a command that fails", new Failure("no browser"), []],
  ])("with %s", async (_, answer, expected) => {
    if (answer !== undefined) answers.set("open_url_in_browser", answer);
    await openInBrowser("https://example.org/a");
    expect(opened).toEqual(expected);
  });

  it.each(["javascript:alert(1)", "file:///etc/passwd", "velmor://app/", "https://"])(
    "never hands %s to the system",
    (url) => {
      openWithSystem(url);
      expect(opened).toEqual([]);
    },
  );
});
