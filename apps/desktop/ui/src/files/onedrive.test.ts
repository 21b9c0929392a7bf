import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, resetBridge } from "../test/bridge";
import { DISPLAY_STEP, filterOneDrive, reloadAfterRuns, useOneDrive, type OneDriveFile, type OneDriveFilters } from "./onedrive";
import { eventHandlers, useSync } from "../stores/sync";
import { drivePath } from "./OneDriveView";
import type { FileKind } from "./kinds";

const file = (name: string, path: string, size: number, modified: string, embedded: boolean): OneDriveFile => ({
  rowid: size, remote_id: name, name, remote_path: path, parent_folder_id: null,
  web_url: `https://files.norvale.example/${name}`, size_bytes: size, modified_at: modified, mime_type: null,
  text_excerpt: null, excerpt_method: null, has_embeddings: embedded,
});
const files = [
  file("Plan.docx", "/drive/root:/Clases/Historia", 300, "2026-03-02T10:00:00Z", true),
  file("foto.PNG", "/drive/root:/Fotos", 1200, "2026-01-15T08:00:00Z", false),
  file("notas.md", "/drive/root:/Clases/Biologia", 50, "2026-05-20T12:00:00Z", true),
];
const base: OneDriveFilters = {
  searchQuery: "", selectedCategories: new Set(), selectedIndexingStatus: null, sortBy: "name", sortOrder: "asc",
};
const names = (f: Partial<OneDriveFilters>) => filterOneDrive(files, { ...base, ...f }).map((x) => x.name);

describe("OneDrive page filters", () => {
  it.each<[string, Partial<OneDriveFilters>, string[]]>([
    ["no filter, by name", {}, ["foto.PNG", "notas.md", "Plan.docx"]],
    ["search matches the name, case-insensitive", { searchQuery: "PLAN" }, ["Plan.docx"]],
    ["search matches the remote path", { searchQuery: "clases" }, ["notas.md", "Plan.docx"]],
    ["kind by the name's extension in any case", { selectedCategories: new Set<FileKind>(["images"]) }, ["foto.PNG"]],
    ["every kind chosen filters nothing", {
      selectedCategories: new Set<FileKind>(["documents", "code", "images", "videos", "audio", "spreadsheets",
        "presentations", "archives", "data", "other"]),
    }, ["foto.PNG", "notas.md", "Plan.docx"]],
    ["indexed only", { selectedIndexingStatus: "indexed" }, ["notas.md", "Plan.docx"]],
    ["without embeddings only", { selectedIndexingStatus: "not-indexed" }, ["foto.PNG"]],
    ["size, largest first", { sortBy: "size_bytes", sortOrder: "desc" }, ["foto.PNG", "Plan.docx", "notas.md"]],
    ["modification date text", { sortBy: "modified_at" }, ["foto.PNG", "Plan.docx", "notas.md"]],
    ["the creation choice orders by the modification date", { sortBy: "created_at", sortOrder: "desc" },
      ["notas.md", "Plan.docx", "foto.PNG"]],
  ])("%s", (_, f, expected) => expect(names(f)).toEqual(expected));

  it.each([
    ["/drive/root:/Clases/Historia", "/Clases/Historia"],
    ["/drive/root:", "/"],
    ["/drives/b!x/root:/Fotos", "/Fotos"],
    ["Documentos/otro", "Documentos/otro"],
  ])("shows %s as %s", (remote, shown) => expect(drivePath(remote)).toBe(shown));
});

describe("OneDrive view store", () => {
  beforeEach(() => {
    resetBridge();
    useOneDrive.setState({ files: [], loaded: false, loading: false, error: null, displayCount: DISPLAY_STEP });
  });

  it("reads the files once and resets the shown count on every change", async () => {
    answers.set("onedrive_get_files", files);
    await useOneDrive.getState().load();
    expect(called("onedrive_get_files")).toHaveLength(1);
    expect(useOneDrive.getState().files).toHaveLength(3);
    const s = useOneDrive.getState();
    s.showMore();
    expect(useOneDrive.getState().displayCount).toBe(100);
    for (const change of [() => s.setSearch("x"), () => s.setSort("size_bytes"), () => s.toggleOrder(),
      () => s.toggleCategory("images"), () => s.setIndexingStatus("indexed")]) {
      useOneDrive.getState().showMore();
      change();
      expect(useOneDrive.getState().displayCount).toBe(DISPLAY_STEP);
    }
  });

  it("keeps the failure as the view's error", async () => {
    await useOneDrive.getState().load();
    expect(useOneDrive.getState().error).toBeTruthy();
    expect(useOneDrive.getState().loaded).toBe(true);
  });
});

describe("the OneDrive view after a run", () => {
  beforeEach(() => {
    resetBridge();
    useOneDrive.setState({ files: [], loaded: true, loading: false, error: null });
  });

  it.each([
    ["a completed run", () => eventHandlers.completed({ integration: "onedrive", success: true, items_synced: 3 } as never), 1],
    ["a failed run", () => eventHandlers.failed({ integration: "onedrive", error: "x" } as never), 1],
    ["another integration's run", () => eventHandlers.completed({ integration: "teams", success: true } as never), 0],
  ])("reads the files anew after %s", async (_, end, reads) => {
    answers.set("onedrive_get_files", files);
    answers.set("update_integration_sync_time", null);
    useSync.setState((s) => ({ status: { ...s.status, onedrive: { ...s.status.onedrive, isSyncing: true } } }));
    const stop = reloadAfterRuns();
    end();
    await vi.waitFor(() => expect(called("onedrive_get_files").length).toBe(reads));
    stop();
    if (reads) await vi.waitFor(() => expect(useOneDrive.getState().files.length).toBe(3));
  });
});
