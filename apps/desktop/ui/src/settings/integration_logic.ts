// What the integration tabs decide without the back end: their choices, the
// notebooks and folders that must stay selected, and the records they save.
import type { IntegrationKey } from "../stores/integrations";
import { SWITCH_OFF_WORDS } from "../lib/switch_off.gen";
import type { EmailSyncConfig, OneDriveSyncConfig, OneNoteSyncConfig, TeamsSyncConfig } from "../lib/ipc_types";

export interface Choice {
  value: number;
  label: string;
}

export const SYNC_FREQUENCIES: Choice[] = [
  { value: 0, label: "Manual" },
  { value: 30, label: "30 minutos" },
  { value: 60, label: "1 hora" },
  { value: 120, label: "2 horas" },
];

export type HistoryTab = "teams" | "email" | "onenote";

const MESSAGE_HISTORY: Choice[] = [
  { value: 7, label: "7 días" },
  { value: 15, label: "15 días" },
  { value: 30, label: "30 días" },
  { value: 90, label: "90 días" },
  { value: 365, label: "1 año" },
];

const NOTE_HISTORY: Choice[] = [
  { value: 15, label: "15 días" },
  { value: 30, label: "1 mes" },
  { value: 90, label: "3 meses" },
  { value: 180, label: "6 meses" },
  { value: 365, label: "1 año" },
  { value: 0, label: "Todo" },
];

export const HISTORY_TITLES: Record<HistoryTab, string> = {
  teams: "Historial de mensajes",
  email: "Historial de correos",
  onenote: "Historial de notas",
};

export function historyChoices(tab: HistoryTab): Choice[] {
  return tab === "onenote" ? NOTE_HISTORY : MESSAGE_HISTORY;
}

// A stored value the list does not offer still shows, so a save elsewhere
// on the tab does not change it behind the user's back.
export function withStored(choices: Choice[], stored: number, label: (n: number) => string): Choice[] {
  return choices.some((c) => c.value === stored) ? choices : [...choices, { value: stored, label: label(stored) }];
}

// ---- the records as the commands answer them ------------------------------------------

export type { EmailSyncConfig, OneDriveSyncConfig, OneNoteSyncConfig, TeamsSyncConfig };

export const TEAMS_DEFAULTS: TeamsSyncConfig = {
  include_chats: true,
  include_channels: true,
  include_files: false,
  history_days: 15,
  sync_interval_minutes: 0,
};

export interface EmailFolderRow {
  id: string;
  display_name: string;
  folder_type?: string | null;
  sync_enabled?: boolean;
  include_in_rag?: boolean;
}

export const EMAIL_DEFAULTS: EmailSyncConfig = {
  history_days: 15,
  sync_interval_minutes: 0,
  include_inbox: true,
  include_sent: true,
  include_drafts: false,
  include_archive: false,
};

export const ONENOTE_DEFAULTS: OneNoteSyncConfig = {
  history_days: 15,
  sync_interval_minutes: 0,
  include_shared: false,
  include_images: true,
  include_attachments: false,
  enabled_notebook_ids: [],
};

// A synced folder and its filters, as the OneDrive configuration holds them;
// a folder the page adds has no filters until it is given some (the update
// takes the defaults for it).
type AnsweredFolder = OneDriveSyncConfig["synced_folders"][number];
export type DriveFilters = AnsweredFolder["filters"];
export type SyncedFolder = Omit<AnsweredFolder, "filters"> & { filters?: DriveFilters };

// The OneDrive configuration as the page keeps and saves it.
export type DriveConfig = Omit<OneDriveSyncConfig, "synced_folders"> & { synced_folders: SyncedFolder[] };

export const ONEDRIVE_DEFAULTS: DriveConfig = { max_file_size_mb: 50, synced_folders: [], sync_interval_minutes: 0 };

// The answer over the defaults, keeping only the fields the update takes back.
export function readConfig<T extends object>(defaults: T, answer: unknown): T {
  const out = { ...defaults } as Record<string, unknown>;
  if (answer && typeof answer === "object") {
    for (const key of Object.keys(defaults)) {
      const value = (answer as Record<string, unknown>)[key];
      if (value !== undefined && value !== null && typeof value === typeof out[key]) out[key] = value;
    }
  }
  return out as T;
}

// ---- Email folders -------------------------------------------------------------------

export const EMAIL_FOLDERS = [
  { type: "inbox", label: "Bandeja de entrada", key: "include_inbox", names: ["inbox", "bandeja de entrada"] },
  { type: "sent", label: "Enviados", key: "include_sent", names: ["sent items", "elementos enviados", "enviados"] },
  { type: "drafts", label: "Borradores", key: "include_drafts", names: ["drafts", "borradores"] },
  { type: "archive", label: "Archivo", key: "include_archive", names: ["archive", "archivo"] },
] as const;

export type EmailFolderKind = (typeof EMAIL_FOLDERS)[number];

// The stored mail folder of one kind, by its type or its well-known name.
export function storedFolderOf(folders: EmailFolderRow[], kind: EmailFolderKind): EmailFolderRow | null {
  return (
    folders.find((f) => (f.folder_type ?? "").toLowerCase() === kind.type) ??
    folders.find((f) => (kind.names as readonly string[]).includes(f.display_name.trim().toLowerCase())) ??
    null
  );
}

// ---- OneNote notebooks ---------------------------------------------------------------

export const KEEP_ONE_NOTEBOOK = "Debes mantener al menos una libreta seleccionada";

// No list stored means every notebook is synchronised.
export function notebookEnabled(enabledIds: string[], id: string): boolean {
  return enabledIds.length === 0 || enabledIds.includes(id);
}

export function toggleNotebook(
  enabledIds: string[],
  allIds: string[],
  id: string,
  on: boolean,
): { ids: string[] } | { error: string } {
  const current = allIds.filter((n) => notebookEnabled(enabledIds, n));
  const next = on ? [...new Set([...current, id])] : current.filter((n) => n !== id);
  if (next.length === 0) return { error: KEEP_ONE_NOTEBOOK };
  return { ids: allIds.filter((n) => next.includes(n)) };
}

export function notebookLabel(name: string, pages: number | null | undefined): string {
  return typeof pages === "number" ? `${name} · ${pages} páginas` : name;
}

// ---- OneDrive folders ----------------------------------------------------------------

export const KEEP_ONE_FOLDER = "Debes mantener al menos una carpeta seleccionada";
export const EXPAND_PARENT_FIRST = "Expande la carpeta padre primero para poder excluir subcarpetas";
export const ONEDRIVE_OFF = "Activa OneDrive para ver las carpetas disponibles";

export interface DriveFolder {
  id: string;
  name: string;
  path: string;
  child_count?: number | null;
}

export type FolderState = "selected" | "inherited" | "excluded" | "none";

function within(path: string, folder: string): boolean {
  const base = folder.endsWith("/") ? folder : `${folder}/`;
  return path.startsWith(base);
}

export function folderState(folders: SyncedFolder[], folder: DriveFolder): FolderState {
  const own = folders.find((f) => f.id === folder.id);
  if (own) return own.is_enabled ? "selected" : "excluded";
  // The nearest stored folder above decides.
  const above = folders
    .filter((f) => within(folder.path, f.path))
    .sort((a, b) => b.path.length - a.path.length)[0];
  return above?.is_enabled ? "inherited" : "none";
}

export function isChecked(state: FolderState): boolean {
  return state === "selected" || state === "inherited";
}

// Checking or unchecking one folder of the tree. `parentExpanded` says whether
// the folder's parent is open in the tree, which excluding needs.
export function toggleFolder(
  folders: SyncedFolder[],
  folder: DriveFolder,
  parentExpanded: boolean,
): { folders: SyncedFolder[] } | { error: string } {
  const state = folderState(folders, folder);
  const entry = (is_enabled: boolean): SyncedFolder => ({ id: folder.id, path: folder.path, name: folder.name, is_enabled });
  switch (state) {
    case "selected": {
      const rest = folders.filter((f) => f.id !== folder.id);
      // Under a selected folder, unchecking is excluding.
      if (folderState(rest, folder) === "inherited") {
        if (!parentExpanded) return { error: EXPAND_PARENT_FIRST };
        return { folders: [...rest, entry(false)] };
      }
      // Exclusions below it mean nothing once it is off.
      const next = rest.filter((f) => !(within(f.path, folder.path) && !f.is_enabled));
      if (!next.some((f) => f.is_enabled)) return { error: KEEP_ONE_FOLDER };
      return { folders: next };
    }
    case "inherited":
      if (!parentExpanded) return { error: EXPAND_PARENT_FIRST };
      return { folders: [...folders, entry(false)] };
    case "excluded":
      return { folders: folders.filter((f) => f.id !== folder.id) };
    case "none": {
      // A folder checked under an excluded one, or on its own: its own
      // entry; selections below it are now covered by it.
      const next = folders.filter((f) => f.id !== folder.id && !(within(f.path, folder.path) && f.is_enabled));
      return { folders: [...next, entry(true)] };
    }
  }
}

// ---- last sync ------------------------------------------------------------------------

// The later of the page's own last run (milliseconds) and the stored time (seconds), in seconds.
export function lastSyncSeconds(seenMs: number | null | undefined, storedSeconds: number | null | undefined): number | null {
  const seen = seenMs ? Math.floor(seenMs / 1000) : 0;
  const stored = storedSeconds ?? 0;
  const latest = Math.max(seen, stored);
  return latest > 0 ? latest : null;
}

// The confirmation of switching a source off, in the words of the table the
// back end deletes by; null where switching it off deletes nothing.
export function switchOffMessage(key: IntegrationKey): string | null {
  const words = SWITCH_OFF_WORDS.get(key);
  if (!words) return null;
  return `Se eliminarán de este equipo ${words.deletes}. Tus datos en Microsoft 365 no se modifican. ${words.afterwards}`;
}
