import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, emit, Failure, resetBridge } from "../test/bridge";
import { followFileEvents, useFiles } from "./store";
import type { ListedFile } from "./logic";

const record = (id: number, name: string, ext: string): ListedFile => ({
  id, path: `/d/${name}`, name, ext, size_bytes: id, mime: null, folder: null, onedrive_root: null, modified_at: id,
  created_at: null, hash: null, text_excerpt: null, excerpt_method: null, has_embeddings: true, needs_embedding: null,
  embedding_error: null, indexing_time_ms: null, embedding_time_ms: null,
});
const files = [record(1, "Acta.pdf", "pdf"), record(2, "foto.png", "png"), record(3, "acta-2.txt", "txt")];

beforeEach(() => {
  resetBridge();
  useFiles.setState({ selectedFolder: null, selectedCategories: new Set(), selectedIndexingStatus: null, searchQuery: "",
    useSemanticSearch: false, files: [], totalCount: 0 });
  answers.set("get_all_files", files);
  answers.set("get_files_count_filtered", 120);
  answers.set("get_files_by_extensions", [files[1]]);
  answers.set("get_files_count_by_extensions", 1);
  answers.set("rag_search", [
    { id: "3", file_path: "/d/acta-2.txt", file_name: "acta-2.txt", content_preview: "x", relevance_score: 0.8, modified_at: "" },
    { id: "1", file_path: "/d/Acta.pdf", file_name: "Acta.pdf", content_preview: "y", relevance_score: 0.1, modified_at: "" },
  ]);
});

describe("files listing", () => {
  it("pages the plain listing with the folder and state filters, and loads the next page", async () => {
    useFiles.setState({ selectedFolder: "/d", selectedIndexingStatus: "error" });
    await useFiles.getState().loadFiles();
    expect(called("get_all_files")[0].args).toEqual({ offset: 0, limit: 50, folderFilter: "/d", embeddingStatusFilter: "error" });
    expect(useFiles.getState().totalCount).toBe(120);
    answers.set("get_all_files", [record(4, "nuevo.md", "md")]);
    await useFiles.getState().loadMore();
    expect(called("get_all_files")[1].args).toMatchObject({ offset: 3, limit: 50 });
    expect(useFiles.getState().files.map((f) => f.id)).toEqual([4, 3, 2, 1]);
  });

  it("a kind filter lists by its extensions", async () => {
    useFiles.setState({ selectedCategories: new Set(["images"]) });
    await useFiles.getState().loadFiles();
    expect(called("get_files_by_extensions")[0].args).toMatchObject({ offset: 0, limit: 50 });
    expect(called("get_files_by_extensions")[0].args.extensions).toContain("png");
    expect(called("get_files_count_by_extensions")).toHaveLength(1);
  });

  it("a name search reads up to 10,000 files and keeps the matches; scrolling adds nothing", async () => {
    useFiles.setState({ searchQuery: "ACTA" });
    await useFiles.getState().loadFiles();
    expect(called("get_all_files")[0].args).toEqual({ offset: 0, limit: 10000 });
    expect(useFiles.getState().files.map((f) => f.name).sort()).toEqual(["Acta.pdf", "acta-2.txt"]);
    expect(useFiles.getState().totalCount).toBe(2);
    await useFiles.getState().loadMore();
    expect(called("get_all_files")).toHaveLength(1);
  });

  it("a meaning search asks for 100 results and drops the weak ones", async () => {
    useFiles.setState({ searchQuery: "  actas  ", useSemanticSearch: true });
    await useFiles.getState().loadFiles();
    expect(called("rag_search")[0].args).toEqual({ query: "actas", limit: 100 });
    expect(useFiles.getState().files.map((f) => f.id)).toEqual([3]);
  });

  it("a meaning search shows the back end's ranking, not the listing's sort, and gives that sort back after", async () => {
    const hit = (id: number, name: string, modified: string) => ({ id: String(id), file_path: `/d/${name}`, file_name: name,
      content_preview: "", relevance_score: 0.9, modified_at: modified });
    answers.set("rag_search", [hit(5, "viejo.md", "2025-01-01T00:00:00+00:00"), hit(6, "nuevo.md", "2026-06-01T00:00:00+00:00"),
      hit(7, "medio.md", "2026-01-01T00:00:00+00:00")]);
    useFiles.setState({ sortBy: "name", sortOrder: "asc", kept: null });
    useFiles.setState({ searchQuery: "presupuesto", useSemanticSearch: true });
    await useFiles.getState().loadFiles();
    expect(useFiles.getState().files.map((f) => f.id)).toEqual([5, 6, 7]);
    expect(useFiles.getState().sortBy).toBe("relevance");

    // The user may still sort the hits, and go back to the ranking.
    useFiles.getState().setSort("modified_at");
    expect(useFiles.getState().files.map((f) => f.id)).toEqual([6, 7, 5]);
    useFiles.getState().setSort("relevance");
    expect(useFiles.getState().files.map((f) => f.id)).toEqual([5, 6, 7]);

    useFiles.getState().setSearch("");
    await vi.waitFor(() => expect(useFiles.getState().loading).toBe(false));
    expect(useFiles.getState()).toMatchObject({ sortBy: "name", sortOrder: "asc", kept: null });
  });

  it("a refresh goes on when the clean-up fails, and drops a folder no longer configured", async () => {
    answers.set("cleanup_deleted_files", new Failure("disco ocupado"));
    answers.set("get_root_folders_with_stats", [{ path: "/otra", name: "otra", file_count: 1 }]);
    answers.set("get_recent_files", []);
    answers.set("get_total_embedding_info", { total_files: 3, total_files_with_embeddings: 3, total_failed_files: 0,
      total_unsupported_files: 0 });
    useFiles.setState({ selectedFolder: "/d/sub" });
    await useFiles.getState().refresh();
    expect(useFiles.getState().selectedFolder).toBeNull();
    expect(called("get_all_files")[0].args).toEqual({ offset: 0, limit: 50 });
    expect(useFiles.getState().totals?.total_files).toBe(3);
  });

  it.each([
    ["a run the back end already started is no failure", "Pipeline for 'files' is already running", false],
    ["any other failure reaches the caller", "Pipeline failed: sin espacio", true],
  ])("%s", async (_, reason, rejects) => {
    answers.set("pipeline_start", new Failure(reason));
    answers.set("cleanup_deleted_files", 0);
    answers.set("get_root_folders_with_stats", []);
    answers.set("get_recent_files", []);
    answers.set("get_total_embedding_info", { total_files: 0, total_files_with_embeddings: 0, total_failed_files: 0,
      total_unsupported_files: 0 });
    const run = useFiles.getState().synchronise();
    if (rejects) await expect(run).rejects.toBe(reason);
    else await expect(run).resolves.toBeUndefined();
    expect(useFiles.getState().syncing).toBe(false);
    expect(called("get_all_files")).toHaveLength(1);
  });
});

describe("the store follows the back end's events", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  beforeEach(() => {
    useFiles.setState({ indexingProgress: null, embeddingProgress: null, syncing: false, pendingChanges: 0 });
    answers.set("cleanup_deleted_files", 0);
    answers.set("get_root_folders_with_stats", []);
    answers.set("get_recent_files", []);
    answers.set("get_total_embedding_info", { total_files: 3, total_files_with_embeddings: 3, total_failed_files: 0,
      total_unsupported_files: 0 });
  });

  it("indexing progress shows a line; its completion clears it and reloads, with no view open; stopping detaches", async () => {
    const stop = followFileEvents();
    emit("file-indexing-progress", { current: 2, total: 5, file_name: "acta-junta.pdf" });
    expect(useFiles.getState().indexingProgress).toBe("Indexando acta-junta.pdf (2/5)");
    emit("files-indexing-completed", { indexed_count: 5, total_files: 5 });
    expect(useFiles.getState().indexingProgress).toBeNull();
    await vi.waitFor(() => expect(useFiles.getState().files).toHaveLength(3));
    expect(called("cleanup_deleted_files")).toHaveLength(1);

    stop();
    await settle();
    emit("file-indexing-progress", { current: 1, total: 5, file_name: "otro.pdf" });
    expect(useFiles.getState().indexingProgress).toBeNull();
  });

  it("a files run's progress brings the counters along, at most once a second", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const stop = followFileEvents();
      const progress = (current: number, integration = "files") => emit("pipeline://progress", {
        integration, phase: "indexing", pipelinePhase: "indexing", resource: "notas", resource_id: null, current, total: 1500,
        percentage: current / 15, message: null, cancellable: true });
      progress(10);
      progress(20);
      progress(30, "email");
      await vi.waitFor(() => expect(called("get_total_embedding_info")).toHaveLength(1));
      expect(useFiles.getState().totals?.total_files).toBe(3);
      vi.setSystemTime(Date.now() + 1000);
      progress(400);
      await vi.waitFor(() => expect(called("get_total_embedding_info")).toHaveLength(2));
      stop();
      await settle();
    } finally {
      vi.useRealTimers();
    }
  });

  // Each case fires its event through a typed call, so a changed payload breaks the type check.
  it.each([
    ["a files run starting marks the store busy", false, () => emit("pipeline://started", { integration: "files" }),
      { syncing: true, pendingChanges: 0 }],
    ["another source's run leaves it", false, () => emit("pipeline://started", { integration: "email" }),
      { syncing: false, pendingChanges: 4 }],
    ["a failed files run ends it", true, () => emit("pipeline://failed", { integration: "files" }), { syncing: false }],
    ["pending changes are counted", false, () => emit("files-pending-changes", { count: 7 }), { pendingChanges: 7 }],
    ["embedding progress shows a line", false,
      () => emit("embedding-progress", { is_generating: true, processed_files: 1, total_files: 4 }),
      { embeddingProgress: "Generando embeddings (1/4)" }],
  ] as const)("%s", async (_, busy, fire, expected) => {
    useFiles.setState({ syncing: busy, pendingChanges: 4 });
    const stop = followFileEvents();
    fire();
    expect(useFiles.getState()).toMatchObject(expected);
    stop();
    await settle();
  });
});
