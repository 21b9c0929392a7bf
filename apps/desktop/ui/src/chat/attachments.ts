// Files attached to the next message, and items pinned as its context.
import { create } from "zustand";
import { STORAGE_KEYS } from "../lib/storage";
import type { ContextItem } from "../lib/ipc_types";
export type { ContextItem };

export const MAX_ATTACHMENTS = 5;
export const MAX_IMAGE_MB = 20;
const MAX_IMAGE_BYTES = MAX_IMAGE_MB * 1024 * 1024;
const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp"]);

export interface AttachedFile {
  path: string;
  name: string;
  size: number;
  type: "image" | "document";
  preview?: string | null;
}

export function fileKind(name: string): "image" | "document" {
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  return IMAGE_EXTENSIONS.has(ext) ? "image" : "document";
}

export interface AddResult {
  files: AttachedFile[];
  errors: string[];
}

// Adds what fits: duplicates are skipped silently, images over the size
// limit and files beyond the count limit are refused with a message.
export function addAttachments(current: AttachedFile[], incoming: AttachedFile[]): AddResult {
  const errors: string[] = [];
  const files = [...current];
  const fresh = incoming.filter((f, i) => !files.some((c) => c.path === f.path) && incoming.findIndex((g) => g.path === f.path) === i);
  if (files.length >= MAX_ATTACHMENTS && fresh.length > 0) {
    return { files, errors: [`Máximo ${MAX_ATTACHMENTS} archivos permitidos`] };
  }
  const free = MAX_ATTACHMENTS - files.length;
  if (fresh.length > free) errors.push(`Solo se pueden agregar ${free} archivo(s) más`);
  for (const file of fresh.slice(0, free)) {
    if (file.type === "image" && file.size > MAX_IMAGE_BYTES) {
      errors.push(`${file.name} excede ${MAX_IMAGE_MB}MB`);
      continue;
    }
    files.push(file);
  }
  return { files, errors };
}

export const MAX_PINNED = 10;
export const PINNED_KEY = STORAGE_KEYS.pinnedContext;

export interface PinnedItem {
  id: string;
  type: "calendar" | "email" | "teams" | "teams_chat" | "onenote" | "onedrive" | "file";
  title: string;
  path?: string | null;
  addedAt: number;
}

export function pinItem(items: PinnedItem[], item: PinnedItem): PinnedItem[] {
  if (items.some((p) => p.id === item.id && p.type === item.type)) return items;
  if (items.length >= MAX_PINNED) return items;
  return [...items, item];
}

function readPinned(): PinnedItem[] {
  try {
    const parsed = JSON.parse(globalThis.localStorage?.getItem(PINNED_KEY) ?? "[]") as unknown;
    return Array.isArray(parsed) ? (parsed as PinnedItem[]).slice(0, MAX_PINNED) : [];
  } catch {
    return [];
  }
}

function writePinned(items: PinnedItem[]): void {
  globalThis.localStorage?.setItem(PINNED_KEY, JSON.stringify(items));
}

interface ComposerState {
  files: AttachedFile[];
  pinnedItems: PinnedItem[];
  addFiles(files: AttachedFile[]): string[];
  removeFile(path: string): void;
  takeFiles(): AttachedFile[];
  pin(item: PinnedItem): boolean;
  unpin(id: string, type: PinnedItem["type"]): void;
  clearPinned(): void;
}

export const useComposer = create<ComposerState>((set, get) => ({
  files: [],
  pinnedItems: readPinned(),
  addFiles(incoming) {
    const { files, errors } = addAttachments(get().files, incoming);
    set({ files });
    return errors;
  },
  removeFile: (path) => set((s) => ({ files: s.files.filter((f) => f.path !== path) })),
  takeFiles() {
    const files = get().files;
    set({ files: [] });
    return files;
  },
  pin(item) {
    const before = get().pinnedItems;
    const next = pinItem(before, item);
    if (next === before) return false;
    writePinned(next);
    set({ pinnedItems: next });
    return true;
  },
  unpin(id, type) {
    const next = get().pinnedItems.filter((p) => !(p.id === id && p.type === type));
    writePinned(next);
    set({ pinnedItems: next });
  },
  clearPinned() {
    writePinned([]);
    set({ pinnedItems: [] });
  },
}));

// The pinned items that have no local file, as one text for the model.
export function pinnedContextText(items: ContextItem[]): string {
  return items
    .filter((i) => !i.local_path)
    .map((i) => `### ${i.item_type.toUpperCase()} [ID:${i.id}]: ${i.title}\n${i.content}`)
    .join("\n\n---\n\n");
}
