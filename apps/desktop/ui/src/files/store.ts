// The files view's state and its loading: the configured folders, the page
// of files for the current folder, kinds, indexing state and search.
import { create } from "zustand";
import { invoke, listen } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { extensionsOfKinds, type FileKind } from "./kinds";
import {
  embeddingProgressText,
  hitsToFiles,
  indexingProgressText,
  listingMode,
  mayLoadMore,
  MEANING_SEARCH_LIMIT,
  NAME_SEARCH_LIMIT,
  nameMatches,
  PAGE_SIZE,
  selectionStillValid,
  sortFiles,
  sortForMode,
  type EmbeddingTotals,
  type ListedFile,
  type FilesSort,
  type IndexingStatus,
  type SortKey,
} from "./logic";

export interface FolderStats {
  path: string;
  name: string;
  file_count: number;
}

interface FilesState {
  folders: FolderStats[];
  subfolders: Record<string, FolderStats[]>;
  selectedFolder: string | null;
  files: ListedFile[];
  recentFiles: ListedFile[];
  totalCount: number;
  currentPage: number;
  pageSize: number;
  viewMode: "grid" | "list";
  sortBy: FilesSort;
  sortOrder: "asc" | "desc";
  // The listing's sort, kept aside while a meaning search shows its ranking.
  kept: { sortBy: SortKey; sortOrder: "asc" | "desc" } | null;
  selectedCategories: Set<FileKind>;
  selectedIndexingStatus: IndexingStatus | null;
  searchQuery: string;
  useSemanticSearch: boolean;
  totals: EmbeddingTotals | null;
  loading: boolean;
  error: string | null;
  pendingChanges: number;
  // When a files run last completed while the page was open (seconds).
  lastSyncAt: number | null;
  // A files run is going on (started here or by the back end).
  syncing: boolean;
  // Chosen files being indexed, embeddings being generated: one line each.
  indexingProgress: string | null;
  embeddingProgress: string | null;

  loadFolders(): Promise<void>;
  loadSubfolders(parent: string): Promise<void>;
  loadFiles(): Promise<void>;
  loadMore(): Promise<void>;
  loadRecent(): Promise<void>;
  loadTotals(): Promise<void>;
  refresh(): Promise<void>;
  selectFolder(path: string | null): void;
  toggleCategory(kind: FileKind): void;
  setIndexingStatus(status: IndexingStatus | null): void;
  setSearch(query: string): void;
  setSemantic(on: boolean): void;
  setSort(key: FilesSort): void;
  toggleOrder(): void;
  setViewMode(mode: "grid" | "list"): void;
  setPendingChanges(n: number): void;
  synchronise(): Promise<void>;
}

// Only the newest load may write the list.
let loadSerial = 0;

function filters(s: FilesState) {
  const out: { folderFilter?: string; embeddingStatusFilter?: string } = {};
  if (s.selectedFolder !== null) out.folderFilter = s.selectedFolder;
  if (s.selectedIndexingStatus !== null) out.embeddingStatusFilter = s.selectedIndexingStatus;
  return out;
}

export const useFiles = create<FilesState>((set, get) => ({
  folders: [],
  subfolders: {},
  selectedFolder: null,
  files: [],
  recentFiles: [],
  totalCount: 0,
  currentPage: 1,
  pageSize: PAGE_SIZE,
  viewMode: "grid",
  sortBy: "modified_at",
  sortOrder: "desc",
  kept: null,
  selectedCategories: new Set(),
  selectedIndexingStatus: null,
  searchQuery: "",
  useSemanticSearch: false,
  totals: null,
  loading: false,
  error: null,
  pendingChanges: 0,
  lastSyncAt: null,
  syncing: false,
  indexingProgress: null,
  embeddingProgress: null,

  async loadFolders() {
    try {
      const folders = await invoke("get_root_folders_with_stats");
      const list = Array.isArray(folders) ? folders : [];
      const selected = get().selectedFolder;
      set({ folders: list, selectedFolder: selectionStillValid(selected, list) ? selected : null });
    } catch (error) {
      logger.warn("files", "Folder listing failed", errorText(error));
    }
  },

  async loadSubfolders(parent) {
    try {
      const list = await invoke("get_subfolders_with_stats", { parentPath: parent });
      set((s) => ({ subfolders: { ...s.subfolders, [parent]: Array.isArray(list) ? list : [] } }));
    } catch (error) {
      logger.warn("files", "Subfolder listing failed", errorText(error));
    }
  },

  async loadFiles() {
    const serial = ++loadSerial;
    const mode = listingMode(get().searchQuery, get().useSemanticSearch, get().selectedCategories);
    const sort = sortForMode(mode, get());
    set({ loading: true, error: null, currentPage: 1, sortBy: sort.sortBy, sortOrder: sort.sortOrder, kept: sort.kept });
    const s = get();
    try {
      let files: ListedFile[];
      let total: number;
      if (mode === "all") {
        const [page, count] = await Promise.all([
          invoke("get_all_files", { offset: 0, limit: PAGE_SIZE, ...filters(s) }),
          invoke("get_files_count_filtered", { ...filters(s) }),
        ]);
        files = page;
        total = Number(count);
      } else if (mode === "by-extensions") {
        const extensions = extensionsOfKinds(s.selectedCategories);
        const [page, count] = await Promise.all([
          invoke("get_files_by_extensions", { offset: 0, limit: PAGE_SIZE, extensions, ...filters(s) }),
          invoke("get_files_count_by_extensions", { extensions, ...filters(s) }),
        ]);
        files = page;
        total = Number(count);
      } else if (mode === "name-search") {
        const all = await invoke("get_all_files", { offset: 0, limit: NAME_SEARCH_LIMIT, ...filters(s) });
        files = nameMatches(all, s.searchQuery, s.selectedCategories);
        total = files.length;
      } else {
        const hits = await invoke("rag_search", { query: s.searchQuery.trim(), limit: MEANING_SEARCH_LIMIT });
        files = hitsToFiles(Array.isArray(hits) ? hits : [], s.selectedCategories);
        total = files.length;
      }
      if (serial !== loadSerial) return;
      set({ files: sortFiles(files, s.sortBy, s.sortOrder), totalCount: total, loading: false });
    } catch (error) {
      if (serial !== loadSerial) return;
      set({ files: [], totalCount: 0, loading: false, error: errorText(error) });
    }
  },

  async loadMore() {
    const s = get();
    const mode = listingMode(s.searchQuery, s.useSemanticSearch, s.selectedCategories);
    if (!mayLoadMore(mode, s.files.length, s.totalCount, s.loading)) return;
    const serial = loadSerial;
    set({ loading: true });
    try {
      const page = (mode === "all"
        ? await invoke("get_all_files", { offset: s.files.length, limit: PAGE_SIZE, ...filters(s) })
        : await invoke("get_files_by_extensions", {
            offset: s.files.length,
            limit: PAGE_SIZE,
            extensions: extensionsOfKinds(s.selectedCategories),
            ...filters(s),
          }));
      if (serial !== loadSerial) return;
      const known = new Set(s.files.map((f) => f.id));
      const next = [...s.files, ...page.filter((f) => !known.has(f.id))];
      set({ files: sortFiles(next, s.sortBy, s.sortOrder), currentPage: s.currentPage + 1, loading: false });
    } catch (error) {
      if (serial === loadSerial) set({ loading: false });
      logger.warn("files", "Next page failed", errorText(error));
    }
  },

  async loadRecent() {
    try {
      const recent = await invoke("get_recent_files", { limit: 5 });
      set({ recentFiles: Array.isArray(recent) ? recent : [] });
    } catch (error) {
      logger.warn("files", "Recent files failed", errorText(error));
    }
  },

  async loadTotals() {
    try {
      set({ totals: await invoke("get_total_embedding_info") });
    } catch (error) {
      logger.warn("files", "Embedding totals failed", errorText(error));
    }
  },

  async refresh() {
    try {
      await invoke("cleanup_deleted_files");
    } catch (error) {
      logger.warn("files", "Cleanup of deleted files failed", errorText(error));
    }
    await get().loadFolders();
    await Promise.all([get().loadFiles(), get().loadRecent(), get().loadTotals()]);
  },

  selectFolder(path) {
    set({ selectedFolder: path });
    void get().loadFiles();
  },
  toggleCategory(kind) {
    const next = new Set(get().selectedCategories);
    if (next.has(kind)) next.delete(kind);
    else next.add(kind);
    set({ selectedCategories: next });
    void get().loadFiles();
  },
  setIndexingStatus(status) {
    set({ selectedIndexingStatus: status });
    void get().loadFiles();
  },
  setSearch(query) {
    set({ searchQuery: query });
    void get().loadFiles();
  },
  setSemantic(on) {
    set({ useSemanticSearch: on });
    void get().loadFiles();
  },
  setSort(key) {
    set((s) => ({ sortBy: key, files: sortFiles(s.files, key, s.sortOrder) }));
  },
  toggleOrder() {
    set((s) => {
      const order = s.sortOrder === "asc" ? "desc" : "asc";
      return { sortOrder: order, files: sortFiles(s.files, s.sortBy, order) };
    });
  },
  setViewMode: (mode) => set({ viewMode: mode }),
  setPendingChanges: (n) => set({ pendingChanges: n }),
  // The files run, answered when it is done; the list follows it.
  async synchronise() {
    set({ pendingChanges: 0, syncing: true });
    try {
      await invoke("pipeline_start", { integration: "files" });
      set({ lastSyncAt: Math.floor(Date.now() / 1000) });
    } catch (error) {
      // A run the back end started by itself (a new folder) is no failure.
      if (!/already running/.test(errorText(error))) throw error;
    } finally {
      set({ syncing: false });
      await get().refresh();
    }
  },
}));


// While the view is open: runs, clean-ups, indexing and embedding progress
// from the back end keep the store current.
// While a run indexes, the counters are read again at most once a second.
export const TOTALS_EVERY_MS = 1000;

export function followFileEvents(): () => void {
  let totalsAt = -Infinity;
  const stops = [
    listen("pipeline://progress", ({ payload }) => {
      if (payload?.integration !== "files") return;
      const now = Date.now();
      if (now - totalsAt < TOTALS_EVERY_MS) return;
      totalsAt = now;
      void useFiles.getState().loadTotals();
    }),
    listen("pipeline://started", ({ payload }) => {
      if (payload?.integration === "files") useFiles.setState({ syncing: true, pendingChanges: 0 });
    }),
    listen("pipeline://completed", ({ payload }) => {
      if (payload?.integration !== "files") return;
      useFiles.setState({ lastSyncAt: Math.floor(Date.now() / 1000), syncing: false });
      void useFiles.getState().refresh();
    }),
    listen("pipeline://failed", ({ payload }) => {
      if (payload?.integration === "files") useFiles.setState({ syncing: false });
    }),
    listen("pipeline://cancelled", ({ payload }) => {
      if (payload?.integration === "files") useFiles.setState({ syncing: false });
    }),
    listen("folders-cleanup-completed", () => void useFiles.getState().refresh()),
    listen("file-embeddings-updated", () => {
      const f = useFiles.getState();
      void f.loadFiles();
      void f.loadRecent();
      void f.loadTotals();
    }),
    listen("task-status-update", ({ payload }) => {
      if (payload?.status === "completed") void useFiles.getState().loadTotals();
    }),
    listen("files-pending-changes", ({ payload }) => useFiles.getState().setPendingChanges(Number(payload?.count ?? 0))),
    listen("file-indexing-progress", ({ payload }) => useFiles.setState({ indexingProgress: indexingProgressText(payload) })),
    listen("files-indexing-completed", () => {
      useFiles.setState({ indexingProgress: null });
      void useFiles.getState().refresh();
    }),
    listen("embedding-progress", ({ payload }) => {
      const line = embeddingProgressText(payload);
      useFiles.setState({ embeddingProgress: line });
      if (!line) void useFiles.getState().loadTotals();
    }),
  ];
  return () => stops.forEach((stop) => void stop.then((fn) => fn()));
}
