import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, Failure, resetBridge } from "../test/bridge";
import { useComposer } from "./attachments";
import { attachPaths, dragHasFiles } from "./drops";

const MiB = 1024 * 1024;
const meta: Record<string, { name: string; size: number } | Failure> = {
  "/d/a.pdf": { name: "a.pdf", size: 10 },
  "/d/b.txt": { name: "b.txt", size: 10 },
  "/d/c.txt": { name: "c.txt", size: 10 },
  "/d/d.txt": { name: "d.txt", size: 10 },
  "/d/e.txt": { name: "e.txt", size: 10 },
  "/d/f.txt": { name: "f.txt", size: 10 },
  "/d/big.png": { name: "big.png", size: 21 * MiB },
  "/d/big.pdf": { name: "big.pdf", size: 21 * MiB },
  "/d/gone.txt": new Failure("No such file"),
};

beforeEach(() => {
  resetBridge();
  useComposer.setState({ files: [] });
  answers.set("get_file_metadata_for_chat", ({ path }: Record<string, unknown>) => meta[path as string]);
});

const add = (paths: string[]) => attachPaths(paths, useComposer.getState().addFiles);
const names = () => useComposer.getState().files.map((f) => f.name);

describe("dropped files", () => {
  it.each([
    ["two files", [["/d/a.pdf", "/d/b.txt"]], ["a.pdf", "b.txt"], []],
    ["a duplicate is skipped silently", [["/d/a.pdf"], ["/d/a.pdf"]], ["a.pdf"], []],
    [
      "a sixth file",
      [["/d/a.pdf", "/d/b.txt", "/d/c.txt", "/d/d.txt", "/d/e.txt"], ["/d/f.txt"]],
      ["a.pdf", "b.txt", "c.txt", "d.txt", "e.txt"],
      ["Máximo 5 archivos permitidos"],
    ],
    [
      "more than the free places",
      [["/d/a.pdf", "/d/b.txt", "/d/c.txt", "/d/d.txt"], ["/d/e.txt", "/d/f.txt"]],
      ["a.pdf", "b.txt", "c.txt", "d.txt", "e.txt"],
      ["Solo se pueden agregar 1 archivo(s) más"],
    ],
    ["a 21 MiB image is refused, a 21 MiB document is not", [["/d/big.png", "/d/big.pdf"]], ["big.pdf"], ["big.png excede 20MB"]],
    ["an unreadable file", [["/d/gone.txt", "/d/a.pdf"]], ["a.pdf"], ["Error leyendo /d/gone.txt: No such file"]],
  ])("%s", async (_, drops, attached, errors) => {
    const shown: string[] = [];
    for (const paths of drops) shown.push(...(await add(paths)));
    expect(names()).toEqual(attached);
    expect(shown).toEqual(errors);
  });

  it.each([
    [["Files"], true],
    [["text/plain", "Files"], true],
    [["text/uri-list"], false],
    [null, false],
  ])("a drag of %j carries files: %s", (types, yes) => {
    expect(dragHasFiles(types)).toBe(yes);
  });
});
