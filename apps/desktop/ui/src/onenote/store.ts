// The OneNote view: notebooks, their sections on demand, the pages of the
// choice, page content and searches.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { parseDate } from "../lib/dates";
import { readList, readText as readId, STORAGE_KEYS, writeText as write } from "../lib/storage";
import { triggerSync, useSync } from "../stores/sync";
import type { OneNoteSearchHit } from "../lib/ipc_types";

export const ONENOTE_KEYS = STORAGE_KEYS.onenote;

export const ONENOTE_WEB_URL: string =
  (import.meta.env.VITE_VELMOR_ONENOTE_WEB_URL as string | undefined) || "https://www.onenote.com/notebooks";

export interface Notebook {
  id: string;
  display_name: string;
  created_date_time?: string;
  last_modified_date_time?: string;
  is_shared?: boolean;
}

export interface Section {
  id: string;
  display_name: string;
  notebook_id?: string;
}

export interface NotePage {
  id: string;
  title?: string | null;
  notebook_id?: string;
  notebook_name?: string | null;
  section_id?: string;
  section_name?: string | null;
  content_preview?: string | null;
  created_date_time?: string;
  last_modified_date_time?: string;
  has_embeddings?: boolean;
  web_url?: string | null;
  [key: string]: unknown;
}

// A search hit names its page its own way.
export function fromHit(h: OneNoteSearchHit): NotePage {
  return { ...h, id: h.page_id, title: h.page_title };
}

export type PageSort = "modified" | "name" | "created";

export function sortPages(pages: NotePage[], sort: PageSort): NotePage[] {
  const t = (s?: string) => parseDate(s) ?? 0;
  if (sort === "name") return [...pages].sort((a, b) => (a.title ?? "").localeCompare(b.title ?? "", "es"));
  if (sort === "created") return [...pages].sort((a, b) => t(b.created_date_time) - t(a.created_date_time));
  return [...pages].sort((a, b) => t(b.last_modified_date_time) - t(a.last_modified_date_time));
}

// A notebook goes in or out with its sections; removing a section removes
// its notebook; adding the last missing section adds it.
export interface NoteChoice {
  notebooks: string[];
  sections: string[];
}

export function toggleNotebook(choice: NoteChoice, notebookId: string, sectionIds: string[]): NoteChoice {
  if (choice.notebooks.includes(notebookId)) {
    return { notebooks: choice.notebooks.filter((n) => n !== notebookId), sections: choice.sections.filter((s) => !sectionIds.includes(s)) };
  }
  return { notebooks: [...choice.notebooks, notebookId], sections: [...choice.sections, ...sectionIds.filter((s) => !choice.sections.includes(s))] };
}

export function toggleSection(choice: NoteChoice, notebookId: string, sectionIds: string[], sectionId: string): NoteChoice {
  if (choice.sections.includes(sectionId)) {
    return { notebooks: choice.notebooks.filter((n) => n !== notebookId), sections: choice.sections.filter((s) => s !== sectionId) };
  }
  const sections = [...choice.sections, sectionId];
  const complete = sectionIds.every((s) => sections.includes(s));
  return { notebooks: complete && !choice.notebooks.includes(notebookId) ? [...choice.notebooks, notebookId] : choice.notebooks, sections };
}

interface OneNoteState {
  notebooks: Notebook[];
  sections: Record<string, Section[]>;
  pages: NotePage[];
  notebookId: string | null;
  sectionId: string | null;
  choice: NoteChoice;
  error: string | null;
  loading: boolean;
  query: string;
  semantic: boolean;
  results: NotePage[] | null;
  open: { page: NotePage; html: string | null } | null;
  stats: Record<string, unknown> | null;
  loadNotebooks(): Promise<void>;
  expand(notebookId: string): Promise<void>;
  choose(notebookId: string | null, sectionId: string | null): Promise<void>;
  loadPages(): Promise<void>;
  search(query: string): Promise<void>;
  setSemantic(semantic: boolean): Promise<void>;
  openPage(page: NotePage): Promise<void>;
  openInOneNote(pageId: string): Promise<void>;
  loadStats(): Promise<void>;
  sync(): Promise<void>;
  chooseNotebook(notebookId: string): Promise<void>;
  chooseSection(notebookId: string, sectionId: string): Promise<void>;
}

export const useOneNote = create<OneNoteState>((set, get) => {
  const sectionsOf = async (notebookId: string): Promise<string[]> => {
    if (!get().sections[notebookId]) await get().expand(notebookId);
    return (get().sections[notebookId] ?? []).map((s) => s.id);
  };
  const storeChoice = (choice: NoteChoice) => {
    set({ choice });
    write(ONENOTE_KEYS.ragNotebooks, choice.notebooks);
    write(ONENOTE_KEYS.ragSections, choice.sections);
  };
  return {
    notebooks: [],
    sections: {},
    pages: [],
    notebookId: readId(ONENOTE_KEYS.viewNotebook),
    sectionId: readId(ONENOTE_KEYS.viewSection),
    choice: { notebooks: readList(ONENOTE_KEYS.ragNotebooks), sections: readList(ONENOTE_KEYS.ragSections) },
    error: null,
    loading: false,
    query: "",
    semantic: false,
    results: null,
    open: null,
    stats: null,
    async loadNotebooks() {
      try {
        set({ notebooks: (await invoke("onenote_list_notebooks")) ?? [], error: null });
      } catch (error) {
        set({ notebooks: [], error: `Error al cargar libretas: ${errorText(error)}` });
      }
    },
    async expand(notebookId) {
      try {
        const list = (await invoke("onenote_get_sections", { notebookId })) ?? [];
        set((s) => ({ sections: { ...s.sections, [notebookId]: list } }));
      } catch (error) {
        set({ error: `Error al cargar secciones: ${errorText(error)}` });
      }
    },
    async choose(notebookId, sectionId) {
      set({ notebookId, sectionId });
      write(ONENOTE_KEYS.viewNotebook, notebookId);
      write(ONENOTE_KEYS.viewSection, sectionId);
      await get().loadPages();
    },
    async loadPages() {
      const { notebookId, sectionId } = get();
      set({ loading: true });
      try {
        const pages = (await invoke("onenote_get_all_pages", {
          notebookIds: notebookId ? [notebookId] : null,
          sectionIds: sectionId ? [sectionId] : null,
        })) ?? [];
        set({ pages, error: null });
      } catch (error) {
        set({ pages: [], error: `Error al cargar páginas: ${errorText(error)}` });
      } finally {
        set({ loading: false });
      }
    },
    async search(query) {
      set({ query });
      const text = query.trim();
      if (!text) {
        set({ results: null });
        return;
      }
      const semantic = get().semantic;
      try {
        const hits = (await invoke(semantic ? "onenote_rag_search" : "onenote_fts_search", { query: text })) ?? [];
        const results = hits.map(fromHit);
        if (get().query === query && get().semantic === semantic) set({ results });
      } catch (error) {
        set({ results: [], error: `Error en búsqueda: ${errorText(error)}` });
      }
    },
    async setSemantic(semantic) {
      set({ semantic });
      // A search on screen runs again in the new mode.
      if (get().query.trim()) await get().search(get().query);
    },
    async openPage(page) {
      set({ open: { page, html: null } });
      try {
        const html = await invoke("onenote_get_page_content", { pageId: page.id });
        if (get().open?.page.id === page.id) set({ open: { page, html } });
      } catch (error) {
        set({ error: `Error al cargar contenido: ${errorText(error)}` });
        if (get().open?.page.id === page.id) set({ open: { page, html: "" } });
      }
    },
    async openInOneNote(pageId) {
      try {
        await invoke("onenote_open_page", { pageId });
      } catch (error) {
        set({ error: `Error al abrir página: ${errorText(error)}` });
      }
    },
    async loadStats() {
      try {
        set({ stats: await invoke("onenote_get_stats") });
      } catch {
        set({ stats: null });
      }
    },
    async sync() {
      await triggerSync("onenote");
      const failure = useSync.getState().status.onenote.lastError;
      await Promise.all([get().loadNotebooks(), get().loadPages(), get().loadStats()]);
      if (failure) set({ error: `Error en sincronización: ${failure}` });
    },
    async chooseNotebook(notebookId) {
      storeChoice(toggleNotebook(get().choice, notebookId, await sectionsOf(notebookId)));
    },
    async chooseSection(notebookId, sectionId) {
      storeChoice(toggleSection(get().choice, notebookId, await sectionsOf(notebookId), sectionId));
    },
  };
});
