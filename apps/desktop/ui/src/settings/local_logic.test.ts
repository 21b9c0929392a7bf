import { describe, expect, it } from "vitest";
import { downloadCommandOf, downloadStep, endsAtOnce, filesLastSync, switchWatchers } from "./local_logic";

describe("local model downloads", () => {
  it.each([
    ["mobilenetv3_small", "download_mobilenet"],
    ["multilingual_e5_small", "download_fastembed"],
    ["pdfium", "download_pdfium"],
    ["whisper_local", null],
  ])("%s downloads with %s", (variant, command) => {
    expect(downloadCommandOf(variant)).toBe(command);
  });

  it.each([
    [{ message: "Model already installed", success: true, location: null }, true],
    [{ message: "Download started", success: true, location: null }, false],
    [null, false],
  ])("%j ends the busy state at once: %s", (answer, ends) => {
    expect(endsAtOnce(answer)).toBe(ends);
  });

  it.each([
    [{ task_type: "downloadfile", status: "running", progress: { percentage: 41.6, message: "12 MB" } },
      { kind: "progress", progress: { percentage: 42, message: "12 MB" } }],
    [{ task_type: "downloadfile", status: "completed" }, { kind: "completed" }],
    [{ task_type: "downloadfile", status: "failed", error: "sin red" }, { kind: "failed", error: "sin red" }],
    [{ task_type: "indexfolder", status: "completed" }, { kind: "ignored" }],
    [null, { kind: "ignored" }],
  ])("%j is %j", (update, step) => {
    expect(downloadStep(update)).toEqual(step);
  });
});

describe("automatic indexing switch", () => {
  it("stops every folder's watcher even when one stop fails", async () => {
    const calls: string[] = [];
    const failed: string[] = [];
    await switchWatchers(
      ["/a", "/b", "/c"],
      false,
      async (command, folder) => {
        calls.push(`${command} ${folder}`);
        if (folder === "/b") throw "not watching";
      },
      (folder) => failed.push(folder),
    );
    expect(calls).toEqual(["stop_file_watcher /a", "stop_file_watcher /b", "stop_file_watcher /c"]);
    expect(failed).toEqual(["/b"]);
  });
});

describe("the files' last synchronisation", () => {
  const at = 1_767_000_000;
  it.each([
    ["nothing ran yet", [], null, null, null],
    ["a run the files view saw", [], at, null, at],
    ["an automatic run, which only the sync store sees", undefined, null, (at + 60) * 1000, at + 60],
    ["the latest of all", [{ path: "/d", last_indexed: at + 120 }], at, (at + 60) * 1000, at + 120],
  ])("%s", (_, folders, seen, run, expected) => {
    expect(filesLastSync(folders, seen, run)).toBe(expected);
  });
});
