// What the files view decides without the back end: how to list, how to
// read the folder filters, which folders may be added, and how figures and
// texts are shown.
import { parseDate } from "../lib/dates";
import type { FileRecord, SearchHit } from "../lib/ipc_types";
import { MARKDOWN_EXTENSIONS, extensionOf, kindFilterActive, passesKinds, type FileKind } from "./kinds";

export const PAGE_SIZE = 50;
export const NAME_SEARCH_LIMIT = 10_000;
export const MEANING_SEARCH_LIMIT = 100;
export const MIN_RELEVANCE = 0.3;
export const SEARCH_DELAY_MS = 250;
export const TEXT_PREVIEW_LIMIT = 5000;

// A file as the list shows it: as the file commands answer it, and a search
// hit's place in the back end's ranking (0 is the best).
export type ListedFile = FileRecord & { rank?: number };

export type IndexingStatus = "indexed" | "not-indexed" | "error";
export type SortKey = "name" | "modified_at" | "created_at" | "size_bytes";
// A meaning search may also keep the back end's ranking.
export type FilesSort = SortKey | "relevance";

export type ListingMode = "all" | "by-extensions" | "name-search" | "meaning-search";

export function listingMode(query: string, semantic: boolean, kinds: ReadonlySet<FileKind>): ListingMode {
  if (query.trim() !== "") return semantic ? "meaning-search" : "name-search";
  return kindFilterActive(kinds) ? "by-extensions" : "all";
}

// More rows are loaded on scrolling only for the plain listings.
export function mayLoadMore(mode: ListingMode, shown: number, total: number, loading: boolean): boolean {
  return !loading && shown < total && (mode === "all" || mode === "by-extensions");
}

// A name as a person types it: no accents, no case ("Química" is "quimica").
export function foldName(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLocaleLowerCase("es-MX");
}

export function nameMatches(files: ListedFile[], query: string, kinds: ReadonlySet<FileKind>): ListedFile[] {
  const needle = foldName(query.trim());
  return files.filter((f) => foldName(f.name).includes(needle) && passesKinds(f.ext, kinds));
}

// Search results as file records: the weak ones dropped, then the kinds.
export function hitsToFiles(hits: SearchHit[], kinds: ReadonlySet<FileKind>): ListedFile[] {
  return hits
    .filter((h) => h.relevance_score >= MIN_RELEVANCE)
    .map((h, rank) => {
      const seconds = Date.parse(h.modified_at);
      const ext = extensionOf(h.file_name);
      return {
        id: Number(h.id),
        path: h.file_path,
        name: h.file_name,
        ext: ext || null,
        size_bytes: 0,
        mime: null,
        folder: null,
        onedrive_root: null,
        modified_at: Number.isFinite(seconds) ? Math.floor(seconds / 1000) : null,
        created_at: null,
        hash: null,
        text_excerpt: h.content_preview,
        excerpt_method: null,
        has_embeddings: true,
        needs_embedding: null,
        embedding_error: null,
        indexing_time_ms: null,
        embedding_time_ms: null,
        rank,
      };
    })
    .filter((f) => passesKinds(f.ext, kinds));
}

// Relevance descending is the back end's order, best first.
// The sort a load works with. A meaning search starts on its ranking and
// keeps the listing's sort aside (`kept`), which comes back when it ends
// unless the user chose another meanwhile.
export interface SortState {
  sortBy: FilesSort;
  sortOrder: "asc" | "desc";
  kept: { sortBy: SortKey; sortOrder: "asc" | "desc" } | null;
}

export function sortForMode(mode: ListingMode, s: SortState): SortState {
  if (mode === "meaning-search") {
    if (s.kept) return s;
    const kept = s.sortBy === "relevance" ? { sortBy: "modified_at" as const, sortOrder: s.sortOrder } : { sortBy: s.sortBy, sortOrder: s.sortOrder };
    return { sortBy: "relevance", sortOrder: "desc", kept };
  }
  if (!s.kept && s.sortBy !== "relevance") return s;
  if (s.sortBy === "relevance") return { ...(s.kept ?? { sortBy: "modified_at", sortOrder: "desc" }), kept: null };
  return { sortBy: s.sortBy, sortOrder: s.sortOrder, kept: null };
}

export function sortFiles(files: ListedFile[], key: FilesSort, order: "asc" | "desc"): ListedFile[] {
  const sign = order === "asc" ? 1 : -1;
  const collator = new Intl.Collator("es-MX");
  return [...files].sort((a, b) => {
    if (key === "name") return sign * collator.compare(a.name, b.name);
    if (key === "relevance") return sign * ((b.rank ?? 0) - (a.rank ?? 0));
    return sign * ((a[key] ?? 0) - (b[key] ?? 0));
  });
}

// An extension field as stored: "*.PDF, .md .md" is [".pdf", ".md"].
export function normaliseExtensions(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/[,\s]+/)) {
    let entry = raw.replace(/[*?]/g, "");
    entry = entry.slice(entry.lastIndexOf("/") + 1);
    entry = entry.replace(/^\.+/, "").toLowerCase();
    if (!entry) continue;
    const ext = `.${entry}`;
    if (!out.includes(ext)) out.push(ext);
  }
  return out;
}

export function splitPatterns(text: string): string[] {
  return text.split(",").map((p) => p.trim()).filter((p) => p !== "");
}

// The global list of ignored extensions: a "." in front where missing.
export function normaliseIgnored(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/[,\s]+/)) {
    const entry = raw.trim().toLowerCase();
    if (!entry) continue;
    const ext = entry.startsWith(".") ? entry : `.${entry}`;
    if (!out.includes(ext)) out.push(ext);
  }
  return out;
}

export interface ConfiguredFolder {
  path: string;
  name: string;
}

function trimSlash(path: string): string {
  return path.length > 1 ? path.replace(/\/+$/, "") : path;
}

function within(path: string, folder: string): boolean {
  const p = trimSlash(path);
  const f = trimSlash(folder);
  return p !== f && p.startsWith(f === "/" ? "/" : `${f}/`);
}

export function folderName(path: string): string {
  const segments = trimSlash(path).split("/").filter((s) => s !== "");
  return segments[segments.length - 1] ?? "Carpeta";
}

export type FolderChoice<F extends ConfiguredFolder = ConfiguredFolder> =
  | { kind: "edit"; folder: F }
  | { kind: "refused"; message: string }
  | { kind: "new"; name: string };

// What adding a chosen folder does: edit a configured one, refuse one
// inside or around configured ones, else add it.
export function folderChoice<F extends ConfiguredFolder>(path: string, folders: F[]): FolderChoice<F> {
  const same = folders.find((f) => trimSlash(f.path) === trimSlash(path));
  if (same) return { kind: "edit", folder: same };
  const outer = folders.find((f) => within(path, f.path));
  if (outer) return { kind: "refused", message: `Esta carpeta ya está contenida en "${outer.name}"` };
  const inner = folders.filter((f) => within(f.path, path));
  if (inner.length > 0)
    return { kind: "refused", message: `Esta carpeta contiene carpetas ya indexadas: ${inner.map((f) => f.name).join(", ")}` };
  return { kind: "new", name: folderName(path) };
}

// Whether a selected folder is still the configured folder or inside one.
export function selectionStillValid(selected: string | null, folders: ConfiguredFolder[]): boolean {
  if (selected === null) return true;
  return folders.some((f) => trimSlash(f.path) === trimSlash(selected) || within(selected, f.path));
}

export function clearsSelection(selected: string | null, removed: string): boolean {
  return selected !== null && (trimSlash(selected) === trimSlash(removed) || within(selected, removed));
}

export function truncatePreview(text: string): string {
  const chars = [...text];
  if (chars.length <= TEXT_PREVIEW_LIMIT) return text;
  return `${chars.slice(0, TEXT_PREVIEW_LIMIT).join("")}\n\n... (contenido truncado)`;
}

export function withoutMarkers(excerpt: string): string {
  return excerpt
    .split("\n")
    .filter((line) => !line.startsWith("<!-- Velmor-data:"))
    .join("\n");
}

// Extracted documents are Markdown (they begin with the extractor's marker),
// and so are Markdown files; plain text and code are shown as written.
export function excerptIsMarkdown(excerpt: string, ext: string | null | undefined): boolean {
  return excerpt.trimStart().startsWith("<!-- Velmor-data:") || MARKDOWN_EXTENSIONS.has((ext ?? "").toLowerCase());
}

export const START_HINT = "Agrega una carpeta o archivos para comenzar a explorar";

// The second line of an empty listing: the hint to add something belongs
// to an empty index only, not to a search or filter that matched nothing.
export function emptyListHint(view: {
  searchQuery: string;
  selectedCategories: ReadonlySet<FileKind>;
  selectedFolder: string | null;
  selectedIndexingStatus: IndexingStatus | null;
  configuredFolders: number;
  totalFiles: number | null;
}): string | null {
  const narrowed =
    view.searchQuery.trim() !== "" ||
    kindFilterActive(view.selectedCategories) ||
    view.selectedFolder !== null ||
    view.selectedIndexingStatus !== null;
  if (narrowed || view.configuredFolders > 0 || (view.totalFiles ?? 0) > 0) return null;
  return START_HINT;
}

// The files view's progress line for chosen files being indexed.
export function indexingProgressText(p: { current?: number; total?: number; file_name?: string } | null): string | null {
  if (!p || typeof p.current !== "number" || typeof p.total !== "number" || p.total <= 0) return null;
  return `Indexando ${p.file_name || "archivo"} (${p.current}/${p.total})`;
}

// The line for embeddings being generated; none once generation stops.
export function embeddingProgressText(
  p: { is_generating?: boolean; processed_files?: number; total_files?: number; current_file_name?: string } | null,
): string | null {
  if (!p || !p.is_generating) return null;
  const count = typeof p.total_files === "number" && p.total_files > 0 ? ` (${p.processed_files ?? 0}/${p.total_files})` : "";
  return `Generando embeddings${p.current_file_name ? `: ${p.current_file_name}` : ""}${count}`;
}

export interface EmbeddingTotals {
  total_files: number;
  total_files_with_embeddings: number;
  total_failed_files: number;
  total_unsupported_files: number;
}

export function pendingFiles(t: EmbeddingTotals): number {
  return Math.max(0, t.total_files - t.total_files_with_embeddings - t.total_failed_files - t.total_unsupported_files);
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// Binary units, one decimal above bytes.
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

export function formatCount(n: number): string {
  return new Intl.NumberFormat("es-MX").format(n);
}

// The models' space: MB, or GB with one decimal from 1,024 MB.
export function formatModelSpace(mb: number): string {
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

export function formatDate(seconds: number | null | undefined): string {
  if (!seconds) return "—";
  return new Date(seconds * 1000).toLocaleString("es-MX", { dateStyle: "medium", timeStyle: "short" });
}

// Why a file has no embeddings, by the extraction method the indexer
// recorded for it; the stored English detail stays for the tooltip and log.
const EMBEDDING_ERRORS: Record<string, string> = {
  "pdf-image-only": "El PDF solo contiene imágenes, sin texto que extraer",
  "pdf-extract-panic": "No se pudo leer el PDF: el lector se detuvo",
  "pdf-extract-error": "No se pudo leer el PDF",
  vision_error: "No se pudo procesar la imagen",
  error: "No se pudo extraer el texto",
};

export function embeddingErrorText(method: string | null | undefined): string {
  const key = method?.startsWith("error:") ? "error" : (method ?? "");
  return EMBEDDING_ERRORS[key] ?? "No se pudieron generar los embeddings";
}

// The same for a date text (a cloud file's); one that cannot be read stays as it is.
export function formatDateText(text: string | null | undefined): string {
  if (!text) return "—";
  const at = parseDate(text);
  return at === null ? text : formatDate(at / 1000);
}
