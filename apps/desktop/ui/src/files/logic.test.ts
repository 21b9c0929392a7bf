import { describe, expect, it } from "vitest";
import { KINDS, kindOf, previewOf, passesKinds, extensionsOfKinds, type FileKind } from "./kinds";
import type { SearchHit } from "../lib/ipc_types";
import {
  clearsSelection,
  embeddingProgressText,
  emptyListHint,
  excerptIsMarkdown,
  indexingProgressText,
  folderChoice,
  START_HINT,
  embeddingErrorText,
  formatCount,
  formatDate,
  formatDateText,
  formatModelSpace,
  formatSize,
  hitsToFiles,
  listingMode,
  mayLoadMore,
  nameMatches,
  normaliseExtensions,
  normaliseIgnored,
  pendingFiles,
  selectionStillValid,
  sortFiles,
  truncatePreview,
  withoutMarkers,
  type ListedFile,
} from "./logic";

const kinds = (...k: FileKind[]) => new Set<FileKind>(k);
const ALL = new Set(KINDS.map((k) => k.kind));

describe("kinds and previews", () => {
  it.each([
    ["pdf", "documents", "pdf"],
    ["PDF", "documents", "pdf"],
    ["txt", "documents", "text"],
    ["docx", "documents", "none"],
    ["md", "code", "text"],
    ["csv", "spreadsheets", "text"], // a listed text extension wins over its kind's preview
    ["xlsx", "spreadsheets", "spreadsheet"],
    ["pptx", "presentations", "presentation"],
    ["PNG", "images", "image"],
    ["sql", "data", "text"],
    ["sh", "other", "text"],
    ["svelte", "other", "text"],
    ["mp4", "videos", "none"],
    ["", "other", "none"],
    [null, "other", "none"],
  ])("%j is %s with a %s preview", (ext, kind, preview) => {
    expect(kindOf(ext)).toBe(kind);
    expect(previewOf(ext)).toBe(preview);
  });

  it("choosing every kind filters as much as choosing none", () => {
    for (const ext of ["pdf", "zzz", null]) {
      expect(passesKinds(ext, ALL)).toBe(true);
      expect(passesKinds(ext, kinds())).toBe(true);
    }
    expect(passesKinds("png", kinds("documents"))).toBe(false);
    expect(passesKinds("zzz", kinds("other"))).toBe(true);
    expect(extensionsOfKinds(kinds("spreadsheets"))).toEqual(["xlsx", "xls", "csv", "ods"]);
  });
});

describe("listing mode", () => {
  it.each([
    ["", false, kinds(), "all"],
    ["   ", true, kinds(), "all"],
    ["", false, ALL, "all"],
    ["", false, kinds("images"), "by-extensions"],
    ["acta", false, kinds("images"), "name-search"],
    ["acta", true, kinds(), "meaning-search"],
  ] as const)("query %j semantic %s kinds %j: %s", (query, semantic, chosen, mode) => {
    expect(listingMode(query, semantic, chosen)).toBe(mode);
  });

  it.each([
    ["all", 50, 120, false, true],
    ["by-extensions", 50, 120, false, true],
    ["all", 50, 120, true, false], // a load is running
    ["all", 120, 120, false, false], // everything is shown
    ["name-search", 10, 500, false, false], // searching loads nothing more
    ["meaning-search", 10, 500, false, false],
  ] as const)("%s with %i of %i shown (loading %s) loads more: %s", (mode, shown, total, loading, more) => {
    expect(mayLoadMore(mode, shown, total, loading)).toBe(more);
  });
});

const file = (over: Partial<ListedFile>): ListedFile => ({
  id: 1, path: "/d/a.txt", name: "a.txt", ext: "txt", size_bytes: 0, mime: null, folder: null, onedrive_root: null,
  modified_at: null, created_at: null, hash: null, text_excerpt: null, excerpt_method: null, has_embeddings: false,
  needs_embedding: null, embedding_error: null, indexing_time_ms: null, embedding_time_ms: null, ...over,
});

describe("searches", () => {
  it("a name search ignores case and keeps the chosen kinds", () => {
    const files = [file({ id: 1, name: "Acta Final.PDF", ext: "PDF" }), file({ id: 2, name: "acta.png", ext: "png" }),
      file({ id: 3, name: "notas.txt" })];
    expect(nameMatches(files, "ACTA", kinds()).map((f) => f.id)).toEqual([1, 2]);
    expect(nameMatches(files, " acta ", kinds("documents")).map((f) => f.id)).toEqual([1]);
  });

  it.each([
    ["quimica", "Química orgánica.pdf"],
    ["Economico", "Informe ECONÓMICO.docx"],
    ["ÑANDÚ", "ñandu.txt"],
    ["cafe", "Café.md"],
  ])("a name search for %s finds %s, accents and case folded", (query, name) => {
    expect(nameMatches([file({ name }), file({ id: 2, name: "otro.txt" })], query, kinds()).map((f) => f.name)).toEqual([name]);
  });

  it("a meaning search keeps results of at least 0.3, as file records", () => {
    const hit = (id: string, name: string, score: number): SearchHit => ({
      id, file_path: `/d/${name}`, file_name: name, file_type: "md", content_preview: "vista", relevance_score: score,
      modified_at: "2026-03-01T10:00:00+00:00", matched_keywords: [], chunk_index: null, page_number: null,
    });
    const out = hitsToFiles([hit("7", "plan.md", 0.3), hit("8", "bajo.md", 0.29), hit("9", "foto.png", 0.9)], kinds("code"));
    expect(out).toHaveLength(1);
    expect(out[0]).toMatchObject({ id: 7, path: "/d/plan.md", name: "plan.md", ext: "md", text_excerpt: "vista",
      modified_at: Date.parse("2026-03-01T10:00:00Z") / 1000 });
  });

  it("sorts with missing values as 0 and names in locale order", () => {
    const files = [file({ id: 1, name: "b", size_bytes: 5 }), file({ id: 2, name: "Á", size_bytes: 0 }),
      file({ id: 3, name: "c", modified_at: 10 })];
    expect(sortFiles(files, "name", "asc").map((f) => f.id)).toEqual([2, 1, 3]);
    expect(sortFiles(files, "modified_at", "desc").map((f) => f.id)[0]).toBe(3);
    expect(sortFiles(files, "size_bytes", "asc").map((f) => f.id)[2]).toBe(1);
  });
});

describe("extension fields", () => {
  it.each([
    ["*.PDF, .md .md", [".pdf", ".md"]],
    ["docx,,  TXT", [".docx", ".txt"]],
    ["carpeta/sub/*.csv ?.log", [".csv", ".log"]],
    ["..hidden", [".hidden"]],
    ["  ,  * ", []],
  ])("%j is stored as %j", (text, stored) => {
    expect(normaliseExtensions(text)).toEqual(stored);
  });

  it("the ignored list gets a leading dot, lower case and no repeats", () => {
    expect(normaliseIgnored(".TMP, log .log cache")).toEqual([".tmp", ".log", ".cache"]);
  });
});

describe("folder choices", () => {
  const folders = [
    { path: "/home/u/Documentos", name: "Documentos" },
    { path: "/home/u/Clases/Fisica", name: "Fisica" },
    { path: "/home/u/Clases/Quimica/", name: "Quimica" },
  ];
  it.each([
    ["/home/u/Documentos", { kind: "edit" }],
    ["/home/u/Documentos/", { kind: "edit" }],
    ["/home/u/Documentos/Tareas", { kind: "refused", message: 'Esta carpeta ya está contenida en "Documentos"' }],
    ["/home/u/Clases", { kind: "refused", message: "Esta carpeta contiene carpetas ya indexadas: Fisica, Quimica" }],
    ["/home/u", { kind: "refused", message: "Esta carpeta contiene carpetas ya indexadas: Documentos, Fisica, Quimica" }],
    ["/home/u/DocumentosViejos", { kind: "new", name: "DocumentosViejos" }],
    ["/", { kind: "refused" }],
  ])("%s: %j", (path, expected) => {
    expect(folderChoice(path, folders)).toMatchObject(expected);
  });

  it("a selection inside a removed folder is cleared, one beside it is kept", () => {
    expect(clearsSelection("/a/b/c", "/a/b")).toBe(true);
    expect(clearsSelection("/a/b", "/a/b")).toBe(true);
    expect(clearsSelection("/a/bc", "/a/b")).toBe(false);
    expect(clearsSelection(null, "/a/b")).toBe(false);
    expect(selectionStillValid("/a/b/c", [{ path: "/a/b", name: "b" }])).toBe(true);
    expect(selectionStillValid("/a/x", [{ path: "/a/b", name: "b" }])).toBe(false);
  });
});

describe("texts and figures", () => {
  it("cuts a text of 6,000 characters to 5,000 and the note", () => {
    const text = "á".repeat(6000);
    expect(truncatePreview(text)).toBe(`${"á".repeat(5000)}\n\n... (contenido truncado)`);
    expect(truncatePreview("corto")).toBe("corto");
  });

  it("the content leaves out the marker lines", () => {
    expect(withoutMarkers("<!-- Velmor-data: format=PDF -->\n# Título\ntexto")).toBe("# Título\ntexto");
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
    [2 * 1024 ** 4, "2.0 TB"],
  ])("%i bytes are %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("counts use Mexican Spanish grouping; model space turns to GB from 1,024 MB", () => {
    expect(formatCount(1234567)).toBe("1,234,567");
    expect(formatModelSpace(300)).toBe("300 MB");
    expect(formatModelSpace(1536)).toBe("1.5 GB");
  });

  it("a cloud file's date text reads as the local files' dates do, not as ISO", () => {
    const shown = formatDateText("2026-02-13T09:00:00+00:00");
    expect(shown).toBe(formatDate(Date.parse("2026-02-13T09:00:00Z") / 1000));
    expect(shown).not.toContain("2026-02-13");
    expect(formatDateText(null)).toBe("—");
    expect(formatDateText("ayer")).toBe("ayer");
  });

  it.each([
    ["pdf-image-only", "El PDF solo contiene imágenes, sin texto que extraer"],
    ["vision_error", "No se pudo procesar la imagen"],
    ["error: tiempo agotado", "No se pudo extraer el texto"],
    [null, "No se pudieron generar los embeddings"],
  ])("a failed file recorded as %s tells %s", (method, text) => {
    expect(embeddingErrorText(method)).toBe(text);
  });

  it("pending files are the rest of the total", () => {
    expect(pendingFiles({ total_files: 10, total_files_with_embeddings: 6, total_failed_files: 1, total_unsupported_files: 2 })).toBe(1);
  });
});

describe("an empty listing's second line", () => {
  const view = {
    searchQuery: "",
    selectedCategories: kinds(),
    selectedFolder: null as string | null,
    selectedIndexingStatus: null as "indexed" | "not-indexed" | "error" | null,
    configuredFolders: 0,
    totalFiles: 0 as number | null,
  };
  it.each([
    ["an empty index", {}, START_HINT],
    ["totals not read yet", { totalFiles: null }, START_HINT],
    ["a name that matches nothing, with folders", { searchQuery: "zzz", configuredFolders: 1, totalFiles: 19 }, null],
    ["a name that matches nothing, files without folders", { searchQuery: "zzz", totalFiles: 3 }, null],
    ["a search before anything is indexed", { searchQuery: "zzz" }, null],
    ["a folder being indexed", { configuredFolders: 1 }, null],
    ["a kind with no files", { selectedCategories: kinds("videos"), totalFiles: 4 }, null],
    ["every kind chosen filters nothing", { selectedCategories: ALL }, START_HINT],
    ["a folder without files", { selectedFolder: "/d/a", configuredFolders: 1, totalFiles: 2 }, null],
    ["no file with errors", { selectedIndexingStatus: "error" as const, totalFiles: 2 }, null],
  ])("%s", (_, change, hint) => {
    expect(emptyListHint({ ...view, ...change })).toBe(hint);
  });
});

describe("the content tab's text", () => {
  it.each([
    ["an extracted Word document", "<!-- Velmor-data: format=markdown-with-pages, method=native-docx-v2 -->\n# a.docx", "docx", true],
    ["an extracted spreadsheet", "\n<!-- Velmor-data: format=markdown-with-pages -->\n# b.xlsx", "xlsx", true],
    ["a Markdown file", "# Notas\n\n**hola**", "MD", true],
    ["source code", "#include <stdio.h>\nint main(void) { return 0; }", "c", false],
    ["plain text", "**no es markdown**", "txt", false],
    ["no extension", "texto", null, false],
  ])("%s", (_, excerpt, ext, markdown) => {
    expect(excerptIsMarkdown(excerpt, ext)).toBe(markdown);
  });
});

describe("the files view's progress lines", () => {
  it.each([
    ["a file being indexed", { current: 2, total: 5, file_name: "informe.docx", file_path: "/d/informe.docx" }, "Indexando informe.docx (2/5)"],
    ["a nameless file", { current: 1, total: 1, file_name: "" }, "Indexando archivo (1/1)"],
    ["nothing to index", { current: 0, total: 0 }, null],
    ["no payload", null, null],
  ])("indexing: %s", (_, payload, text) => {
    expect(indexingProgressText(payload)).toBe(text);
  });
  it.each([
    ["generating", { is_generating: true, processed_files: 3, total_files: 10, current_file_name: "a.txt" }, "Generando embeddings: a.txt (3/10)"],
    ["no count known", { is_generating: true, current_file_name: "a.txt" }, "Generando embeddings: a.txt"],
    ["finished", { is_generating: false, processed_files: 9, total_files: 10, current_file_name: "a.txt" }, null],
    ["no payload", null, null],
  ])("embeddings: %s", (_, payload, text) => {
    expect(embeddingProgressText(payload)).toBe(text);
  });
});
