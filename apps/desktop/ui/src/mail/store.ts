// The mail view: the stored messages page by page, searches, filters in the
// page and per-message and per-folder embeddings.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { parseDate } from "../lib/dates";
import { toast } from "../stores/ui";
import type { MailContent, MailItem, MailSearchHit } from "../lib/ipc_types";

export const PAGE = 50;
export const MAIL_WEB_URL: string =
  (import.meta.env.VITE_VELMOR_MAIL_WEB_URL as string | undefined) || "https://outlook.office.com/mail/";

// A message as the view shows it: a stored one, a search hit, or either
// with its content merged in once opened.
export type ShownMail = Pick<MailItem, "message_id"> & Partial<MailItem> & Partial<MailSearchHit> & Partial<MailContent>;

export interface MailFolder {
  id: string;
  display_name: string;
  sync_enabled?: boolean;
  include_in_rag?: boolean;
  local_count?: number;
  emails_with_embeddings?: number;
}

export interface MailFilters {
  folders: string[];
  read: "read" | "unread" | null;
  importance: string[];
  attachments: "with" | "without" | null;
  newestFirst: boolean;
}

// The folders that Settings → Email has a switch for, by the names the back
// end reads them by; only these are synchronised, so only these can be
// switched on here.
const SWITCHED_FOLDERS = new Set(["Inbox", "Bandeja de entrada", "Sent Items", "Elementos enviados", "Drafts", "Borradores", "Archive", "Archivo"]);

export function hasSettingsSwitch(f: Pick<MailFolder, "display_name">): boolean {
  return SWITCHED_FOLDERS.has(f.display_name);
}

export const noFilters = (): MailFilters => ({ folders: [], read: null, importance: [], attachments: null, newestFirst: true });

export function applyMailFilters(list: ShownMail[], f: MailFilters): ShownMail[] {
  const out = list.filter(
    (m) =>
      (f.folders.length === 0 || (m.folder_id != null && f.folders.includes(m.folder_id))) &&
      (f.read === null || (f.read === "read") === (m.is_read === true)) &&
      (f.importance.length === 0 || f.importance.includes((m.importance ?? "normal").toLowerCase())) &&
      (f.attachments === null || (f.attachments === "with") === (m.has_attachments === true)),
  );
  const at = (m: ShownMail) => parseDate(m.received_datetime) ?? 0;
  return out.sort((a, b) => (f.newestFirst ? at(b) - at(a) : at(a) - at(b)));
}

// Choosing the value already chosen clears it: one at a time.
export function oneAtATime<T>(current: T | null, chosen: T): T | null {
  return current === chosen ? null : chosen;
}

interface MailState {
  messages: ShownMail[];
  hasMore: boolean;
  loading: boolean;
  error: string | null;
  folderId: string | null;
  folders: MailFolder[];
  historyDays: number | null;
  filters: MailFilters;
  query: string;
  semantic: boolean;
  results: ShownMail[] | null;
  open: ShownMail | null;
  busyFolders: Record<string, boolean>;
  busyAll: boolean;
  // The full mail synchronisation ("Sincronizando correos") is running.
  syncingAll: boolean;
  load(folderId?: string | null): Promise<void>;
  more(): Promise<void>;
  loadStatus(): Promise<void>;
  search(query: string, semantic?: boolean): Promise<void>;
  setFilters(f: Partial<MailFilters>): void;
  openMessage(id: string): Promise<void>;
  closeMessage(): void;
  setMessageEmbeddings(id: string, on: boolean): Promise<void>;
  folderEmbeddings(id: string, on: boolean): Promise<void>;
  allEmbeddings(regenerate: boolean): Promise<void>;
  setFolderSync(folderId: string, syncEnabled: boolean, includeInRag: boolean): Promise<void>;
  setHistoryDays(days: number): Promise<void>;
  syncFolder(folderId: string): Promise<void>;
  syncAll(): Promise<void>;
}

let serial = 0;

// The history length of the mail settings, or null when they cannot be read.
async function settingsHistoryDays(): Promise<number | null> {
  try {
    const settings = await invoke("email_get_sync_config");
    return typeof settings?.history_days === "number" ? settings.history_days : null;
  } catch (error) {
    logger.warn("mail", "Mail settings failed", errorText(error));
    return null;
  }
}

export const useMail = create<MailState>((set, get) => {
  const mark = (id: string, has: boolean) =>
    set((s) => ({
      messages: s.messages.map((m) => (m.message_id === id ? { ...m, has_embeddings: has } : m)),
      results: s.results?.map((m) => (m.message_id === id ? { ...m, has_embeddings: has } : m)) ?? null,
      open: s.open?.message_id === id ? { ...s.open, has_embeddings: has } : s.open,
    }));
  return {
    messages: [],
    hasMore: false,
    loading: false,
    error: null,
    folderId: null,
    folders: [],
    historyDays: null,
    filters: noFilters(),
    query: "",
    semantic: false,
    results: null,
    open: null,
    busyFolders: {},
    busyAll: false,
    syncingAll: false,
    async syncAll() {
      if (get().syncingAll) return;
      set({ syncingAll: true });
      try {
        const count = Number(await invoke("email_sync_all"));
        toast.success(count === 1 ? "1 correo sincronizado" : `${Number.isFinite(count) ? count : 0} correos sincronizados`);
      } catch (error) {
        toast.error("Error al sincronizar correos", { description: errorText(error) });
      } finally {
        set({ syncingAll: false });
      }
      await Promise.all([get().load(), get().loadStatus()]);
    },
    async load(folderId = get().folderId) {
      const mine = ++serial;
      set({ loading: true, error: null, folderId });
      try {
        const page = (await invoke("email_get_local_emails", { limit: PAGE, skip: 0, folderId })) ?? [];
        if (mine === serial) set({ messages: page, hasMore: page.length === PAGE });
      } catch (error) {
        if (mine === serial) set({ messages: [], hasMore: false, error: errorText(error) });
      } finally {
        if (mine === serial) set({ loading: false });
      }
    },
    async more() {
      const { hasMore, loading, messages, folderId } = get();
      if (!hasMore || loading) return;
      const mine = ++serial;
      set({ loading: true });
      try {
        const page = (await invoke("email_get_local_emails", { limit: PAGE, skip: messages.length, folderId })) ?? [];
        if (mine !== serial) return;
        const known = new Set(messages.map((m) => m.message_id));
        set({ messages: [...messages, ...page.filter((m) => !known.has(m.message_id))], hasMore: page.length === PAGE });
      } catch (error) {
        if (mine === serial) set({ error: errorText(error) });
      } finally {
        if (mine === serial) set({ loading: false });
      }
    },
    async loadStatus() {
      try {
        const status = await invoke("email_get_sync_status_local");
        set({ folders: Array.isArray(status?.folders) ? status.folders : [] });
        // The history is the one of Settings → Email; the folder syncs'
        // window is brought in step with it.
        const days = await settingsHistoryDays();
        if (days !== null) {
          set({ historyDays: days });
          if (status?.history_days !== days) void invoke("email_set_history_days", { days }).catch((e) =>
            logger.warn("mail", "History days not brought in step", errorText(e)));
        }
      } catch (error) {
        logger.warn("mail", "Local status failed", errorText(error));
      }
      // Then the folders as the mailbox itself lists them, where it answers.
      try {
        const remote = await invoke("email_get_sync_status");
        if (Array.isArray(remote?.folders) && remote.folders.length > 0) set({ folders: remote.folders });
      } catch (error) {
        logger.warn("mail", "Mailbox status failed", errorText(error));
      }
    },
    async search(query, semantic = get().semantic) {
      set({ query, semantic });
      const text = query.trim();
      if (!text) {
        set({ results: null });
        return;
      }
      try {
        const command = semantic ? "email_rag_search" : "email_fts_search";
        const results = (await invoke(command, { query: text, limit: PAGE })) ?? [];
        if (get().query === query && get().semantic === semantic) set({ results });
      } catch (error) {
        logger.warn("mail", "Search failed", errorText(error));
        toast.error("Error al buscar");
        set({ results: [] });
      }
    },
    setFilters: (f) => set((s) => ({ filters: { ...s.filters, ...f } })),
    async openMessage(id) {
      const base = [...get().messages, ...(get().results ?? [])].find((m) => m.message_id === id) ?? { message_id: id };
      set({ open: base });
      try {
        const full = await invoke("email_get_content", { messageId: id });
        if (get().open?.message_id === id && full) set({ open: { ...base, ...full } });
      } catch (error) {
        toast.error("No se pudo cargar el correo", { description: errorText(error) });
        return;
      }
      // The list's flag may be older than the index: ask for this message.
      try {
        const has = await invoke("email_has_embeddings", { messageId: id });
        if (typeof has === "boolean") mark(id, has);
      } catch (error) {
        logger.warn("mail", "Embedding state failed", errorText(error));
      }
    },
    closeMessage: () => set({ open: null }),
    async setMessageEmbeddings(id, on) {
      try {
        await invoke(on ? "email_generate_single_embeddings" : "email_delete_single_embeddings", { messageId: id });
        mark(id, on);
        await get().loadStatus();
      } catch (error) {
        toast.error(on ? "No se pudieron generar los embeddings" : "No se pudieron eliminar los embeddings", { description: errorText(error) });
      }
    },
    async folderEmbeddings(id, on) {
      if (get().busyFolders[id]) return;
      set((s) => ({ busyFolders: { ...s.busyFolders, [id]: true } }));
      try {
        await invoke(on ? "email_generate_folder_embeddings" : "email_delete_folder_embeddings", { folderId: id });
        await Promise.all([get().loadStatus(), get().load()]);
      } catch (error) {
        toast.error("Error en los embeddings de la carpeta", { description: errorText(error) });
      } finally {
        set((s) => ({ busyFolders: { ...s.busyFolders, [id]: false } }));
      }
    },
    async allEmbeddings(regenerate) {
      if (get().busyAll) return;
      set({ busyAll: true });
      try {
        await invoke(regenerate ? "email_regenerate_all_embeddings" : "email_generate_all_embeddings");
        await Promise.all([get().loadStatus(), get().load()]);
      } catch (error) {
        toast.error("Error al generar embeddings", { description: errorText(error) });
      } finally {
        set({ busyAll: false });
      }
    },
    async setFolderSync(folderId, syncEnabled, includeInRag) {
      try {
        await invoke("email_set_folder_sync", { folderId, syncEnabled, includeInRag });
        await get().loadStatus();
      } catch (error) {
        toast.error("No se pudo cambiar la carpeta", { description: errorText(error) });
      }
    },
    async setHistoryDays(days) {
      try {
        // Saved where Settings → Email keeps it, and for the folder syncs.
        const { folders: _, ...settings } = await invoke("email_get_sync_config");
        await invoke("email_update_sync_config", { config: { ...settings, history_days: days } });
        await invoke("email_set_history_days", { days });
        set({ historyDays: days });
      } catch (error) {
        toast.error("No se pudo guardar el historial", { description: errorText(error) });
      }
    },
    async syncFolder(folderId) {
      if (get().busyFolders[folderId]) return;
      set((s) => ({ busyFolders: { ...s.busyFolders, [folderId]: true } }));
      try {
        await invoke("email_sync_folder", { folderId });
        await Promise.all([get().loadStatus(), get().load()]);
      } catch (error) {
        toast.error("Error al sincronizar la carpeta", { description: errorText(error) });
      } finally {
        set((s) => ({ busyFolders: { ...s.busyFolders, [folderId]: false } }));
      }
    },
  };
});

export function outlookLink(m: { web_link?: string | null } | null): string {
  return m?.web_link || MAIL_WEB_URL;
}
