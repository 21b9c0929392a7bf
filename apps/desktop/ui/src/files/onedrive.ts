// The OneDrive view's state: the synced files are read once, everything else
// (search, kinds, indexing state, sorting, how many are shown) happens here.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { extensionOf, kindOf, type FileKind } from "./kinds";
import { useSync } from "../stores/sync";
import type { OneDriveFile } from "../lib/ipc_types";

export type { OneDriveFile };

export type OneDriveSort = "name" | "size_bytes" | "modified_at" | "created_at";
export type OneDriveIndexing = "indexed" | "not-indexed";

export const DISPLAY_STEP = 50;

export interface OneDriveFilters {
  searchQuery: string;
  selectedCategories: ReadonlySet<FileKind>;
  selectedIndexingStatus: OneDriveIndexing | null;
  sortBy: OneDriveSort;
  sortOrder: "asc" | "desc";
}

// Every kind chosen filters nothing, as no kind does.
const ALL_KINDS = 10;

export function filterOneDrive(files: OneDriveFile[], f: OneDriveFilters): OneDriveFile[] {
  const q = f.searchQuery.trim().toLowerCase();
  const kinds = f.selectedCategories.size > 0 && f.selectedCategories.size < ALL_KINDS ? f.selectedCategories : null;
  const kept = files.filter((file) => {
    if (q && !file.name.toLowerCase().includes(q) && !(file.remote_path ?? "").toLowerCase().includes(q)) return false;
    if (kinds && !kinds.has(kindOf(extensionOf(file.name)))) return false;
    if (f.selectedIndexingStatus === "indexed" && !file.has_embeddings) return false;
    if (f.selectedIndexingStatus === "not-indexed" && file.has_embeddings) return false;
    return true;
  });
  const sign = f.sortOrder === "asc" ? 1 : -1;
  const compare = (a: OneDriveFile, b: OneDriveFile): number => {
    if (f.sortBy === "name") return a.name.localeCompare(b.name, "es-MX");
    if (f.sortBy === "size_bytes") return (a.size_bytes ?? 0) - (b.size_bytes ?? 0);
    // The creation choice has no date of its own: both order by the
    // modification date text.
    const x = a.modified_at ?? "";
    const y = b.modified_at ?? "";
    return x < y ? -1 : x > y ? 1 : 0;
  };
  return [...kept].sort((a, b) => sign * compare(a, b));
}

// Nothing synced yet: the folders are picked in the settings.
export const ONEDRIVE_EMPTY_HINT = "Elige las carpetas de OneDrive que quieres sincronizar en Configuración → OneDrive.";

interface OneDriveState extends OneDriveFilters {
  files: OneDriveFile[];
  viewMode: "grid" | "list";
  displayCount: number;
  loaded: boolean;
  loading: boolean;
  error: string | null;
  load(): Promise<void>;
  setSearch(query: string): void;
  toggleCategory(kind: FileKind): void;
  setIndexingStatus(status: OneDriveIndexing | null): void;
  setSort(key: OneDriveSort): void;
  toggleOrder(): void;
  setViewMode(mode: "grid" | "list"): void;
  showMore(): void;
}

export const useOneDrive = create<OneDriveState>((set, get) => ({
  files: [],
  searchQuery: "",
  viewMode: "grid",
  sortBy: "modified_at",
  sortOrder: "desc",
  selectedCategories: new Set<FileKind>(),
  selectedIndexingStatus: null,
  displayCount: DISPLAY_STEP,
  loaded: false,
  loading: false,
  error: null,
  async load() {
    if (get().loading) return;
    set({ loading: true, error: null });
    try {
      const files = await invoke("onedrive_get_files");
      set({ files: Array.isArray(files) ? files : [], loaded: true, loading: false });
    } catch (error) {
      set({ loading: false, loaded: true, error: errorText(error) });
    }
  },
  setSearch: (searchQuery) => set({ searchQuery, displayCount: DISPLAY_STEP }),
  toggleCategory(kind) {
    const next = new Set(get().selectedCategories);
    if (next.has(kind)) next.delete(kind);
    else next.add(kind);
    set({ selectedCategories: next, displayCount: DISPLAY_STEP });
  },
  setIndexingStatus: (selectedIndexingStatus) => set({ selectedIndexingStatus, displayCount: DISPLAY_STEP }),
  setSort: (sortBy) => set({ sortBy, displayCount: DISPLAY_STEP }),
  toggleOrder: () => set((s) => ({ sortOrder: s.sortOrder === "asc" ? "desc" : "asc", displayCount: DISPLAY_STEP })),
  setViewMode: (viewMode) => set({ viewMode }),
  showMore: () => set((s) => ({ displayCount: s.displayCount + DISPLAY_STEP })),
}));

// Each finished OneDrive run (from this view, the schedule or the chat) reads
// the files anew; answers the function that stops following.
export function reloadAfterRuns(): () => void {
  return useSync.subscribe((now, before) => {
    const ended = now.status.onedrive.lastSync !== before.status.onedrive.lastSync ||
      (before.status.onedrive.isSyncing && !now.status.onedrive.isSyncing);
    if (ended) void useOneDrive.getState().load();
  });
}
