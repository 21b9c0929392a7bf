// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, Failure, resetBridge } from "../test/bridge";
import { ONENOTE_KEYS, sortPages, toggleNotebook, toggleSection, useOneNote } from "./store";
import { resetSync } from "../stores/sync";
import { useIntegrations } from "../stores/integrations";

beforeEach(() => {
  resetBridge();
  resetSync();
  localStorage.clear();
  useOneNote.setState({ notebooks: [], sections: {}, pages: [], notebookId: null, sectionId: null, error: null, query: "", semantic: false, results: null, open: null, choice: { notebooks: [], sections: [] } });
});

describe("OneNote lists", () => {
  it("loads sections only on expanding and the pages of the choice", async () => {
    answers.set("onenote_get_sections", [{ id: "s1", display_name: "Clases" }]);
    answers.set("onenote_get_all_pages", []);
    await useOneNote.getState().choose(null, null);
    await useOneNote.getState().choose("n1", null);
    await useOneNote.getState().choose("n1", "s1");
    expect(called("onenote_get_sections")).toHaveLength(0);
    expect(called("onenote_get_all_pages").map((c) => c.args)).toEqual([
      { notebookIds: null, sectionIds: null },
      { notebookIds: ["n1"], sectionIds: null },
      { notebookIds: ["n1"], sectionIds: ["s1"] },
    ]);
    expect(localStorage.getItem(ONENOTE_KEYS.viewSection)).toBe("s1");
    await useOneNote.getState().expand("n1");
    expect(useOneNote.getState().sections.n1).toHaveLength(1);
  });

  it.each([
    ["onenote_list_notebooks", () => useOneNote.getState().loadNotebooks(), "Error al cargar libretas: x"],
    ["onenote_get_sections", () => useOneNote.getState().expand("n1"), "Error al cargar secciones: x"],
    ["onenote_get_all_pages", () => useOneNote.getState().loadPages(), "Error al cargar páginas: x"],
    ["onenote_fts_search", () => useOneNote.getState().search("q"), "Error en búsqueda: x"],
    ["onenote_open_page", () => useOneNote.getState().openInOneNote("p1"), "Error al abrir página: x"],
    ["onenote_get_page_content", () => useOneNote.getState().openPage({ id: "p1" }), "Error al cargar contenido: x"],
  ] as const)("a failing %s shows its prefix", async (command, run, text) => {
    answers.set(command, new Failure("x"));
    await run();
    expect(useOneNote.getState().error).toBe(text);
  });

  it("switching the search mode runs a non-empty search again", async () => {
    answers.set("onenote_fts_search", []);
    answers.set("onenote_rag_search", [{ page_id: "p" }]);
    await useOneNote.getState().search("álgebra");
    await useOneNote.getState().setSemantic(true);
    expect(called("onenote_rag_search")[0].args).toEqual({ query: "álgebra" });
    expect(useOneNote.getState().results).toHaveLength(1);
    await useOneNote.getState().search("");
    await useOneNote.getState().setSemantic(false);
    expect(called("onenote_fts_search")).toHaveLength(1);
  });

  it("sorts pages by modification, name or creation", () => {
    const pages = [
      { id: "a", title: "Becas", created_date_time: "2026-01-03T00:00:00Z", last_modified_date_time: "2026-02-01T00:00:00Z" },
      { id: "b", title: "Álgebra", created_date_time: "2026-01-01T00:00:00Z", last_modified_date_time: "2026-03-01T00:00:00Z" },
    ];
    expect(sortPages(pages, "modified").map((p) => p.id)).toEqual(["b", "a"]);
    expect(sortPages(pages, "name").map((p) => p.id)).toEqual(["b", "a"]);
    expect(sortPages(pages, "created").map((p) => p.id)).toEqual(["a", "b"]);
  });

  it("a notebook is chosen with its sections, and a section's removal drops it", () => {
    const c = toggleNotebook({ notebooks: [], sections: [] }, "n1", ["s1", "s2"]);
    expect(c).toEqual({ notebooks: ["n1"], sections: ["s1", "s2"] });
    expect(toggleSection(c, "n1", ["s1", "s2"], "s1")).toEqual({ notebooks: [], sections: ["s2"] });
    expect(toggleSection({ notebooks: [], sections: ["s2"] }, "n1", ["s1", "s2"], "s1")).toEqual({ notebooks: ["n1"], sections: ["s2", "s1"] });
  });

  it("synchronising reloads notebooks, pages and statistics and shows a failure", async () => {
    useIntegrations.setState({ config: { onenote_enabled: true } });
    answers.set("pipeline_start", new Failure("Pipeline failed: 500"));
    answers.set("onenote_list_notebooks", []);
    answers.set("onenote_get_all_pages", []);
    answers.set("onenote_get_stats", { total_pages: 0 });
    await useOneNote.getState().sync();
    expect(called("pipeline_start")[0].args).toEqual({ integration: "onenote" });
    expect(called("onenote_get_stats")).toHaveLength(1);
    expect(useOneNote.getState().error).toBe("Error en sincronización: No se pudo indexar: 500");
  });
});

describe("search hits", () => {
  it("a hit becomes a page with its id and title", async () => {
    const { fromHit } = await import("./store");
    expect(fromHit({
      page_id: "pg-2", page_title: "Fotosíntesis", section_name: "Unidad 1", notebook_name: "Biología",
      content_preview: "La luz", score: 1, matched_keywords: [],
    })).toMatchObject({
      id: "pg-2", title: "Fotosíntesis", section_name: "Unidad 1",
    });
  });
});
