import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, Failure, resetBridge } from "../test/bridge";
import { logger } from "../lib/logger";
import { downloadLogs } from "./help";

beforeEach(() => resetBridge());

describe("log download", () => {
  it("reads 500 backend lines and writes them with the page's entries to the chosen file", async () => {
    logger.info("test", "una entrada");
    answers.set("read_recent_logs", ["line a", "line b"]);
    answers.set("shell_save_dialog", "/home/ana/Descargas/registros.json");
    answers.set("shell_write_text_file", null);
    expect(await downloadLogs(() => 1700000000123)).toBe(true);
    expect(called("read_recent_logs")[0]!.args).toEqual({ lines: 500 });
    expect(called("shell_save_dialog")[0]!.args).toMatchObject({ defaultName: "velmor_logs_1700000000123.json" });
    const write = called("shell_write_text_file")[0]!.args as { path: string; contents: string };
    expect(write.path).toBe("/home/ana/Descargas/registros.json");
    const saved = JSON.parse(write.contents);
    expect(saved.backend).toEqual(["line a", "line b"]);
    expect(saved.frontend.some((e: { message: string }) => e.message === "una entrada")).toBe(true);
    expect(saved.timestamp).toBe(new Date(1700000000123).toISOString());
  });

  it.each([
    ["the dialog is cancelled", null, null],
    ["the logs cannot be read", "/x.json", new Failure("no logs")],
  ])("writes nothing when %s", async (_, dialog, logs) => {
    answers.set("read_recent_logs", logs ?? []);
    answers.set("shell_save_dialog", dialog);
    expect(await downloadLogs()).toBe(false);
    expect(called("shell_write_text_file")).toEqual([]);
  });
});
