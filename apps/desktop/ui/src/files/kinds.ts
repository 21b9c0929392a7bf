// The kinds of files: one table for the filters, the icons and the choice of
// preview. Extensions are compared in lower case.
export type FileKind =
  | "documents"
  | "code"
  | "images"
  | "videos"
  | "audio"
  | "spreadsheets"
  | "presentations"
  | "archives"
  | "data"
  | "other";

export type PreviewKind = "pdf" | "text" | "image" | "spreadsheet" | "presentation" | "none";

interface KindRow {
  kind: FileKind;
  label: string;
  extensions: string[];
  preview: PreviewKind;
}

export const KINDS: KindRow[] = [
  { kind: "documents", label: "Documentos", extensions: ["pdf", "doc", "docx", "txt", "rtf", "odt"], preview: "none" },
  {
    kind: "code",
    label: "Código",
    extensions: ["js", "ts", "jsx", "tsx", "py", "java", "cpp", "c", "h", "css", "html", "json", "xml", "yaml", "yml",
      "md", "rs", "go", "php", "rb", "swift", "kt"],
    preview: "text",
  },
  { kind: "images", label: "Imágenes", extensions: ["jpg", "jpeg", "png", "gif", "svg", "webp", "bmp", "ico", "tiff"], preview: "image" },
  { kind: "videos", label: "Videos", extensions: ["mp4", "avi", "mkv", "mov", "wmv", "flv", "webm"], preview: "none" },
  { kind: "audio", label: "Audio", extensions: ["mp3", "wav", "flac", "aac", "ogg", "wma", "m4a"], preview: "none" },
  { kind: "spreadsheets", label: "Hojas de cálculo", extensions: ["xlsx", "xls", "csv", "ods"], preview: "spreadsheet" },
  { kind: "presentations", label: "Presentaciones", extensions: ["pptx", "ppt", "odp", "key"], preview: "presentation" },
  { kind: "archives", label: "Archivos comprimidos", extensions: ["zip", "rar", "7z", "tar", "gz", "bz2"], preview: "none" },
  { kind: "data", label: "Datos", extensions: ["sql", "db", "sqlite", "mdb"], preview: "text" },
  { kind: "other", label: "Otros", extensions: [], preview: "none" },
];

// Plain text whatever their kind.
const TEXT_EXTENSIONS = new Set([
  "txt", "log", "csv", "tsv", "rst", "ini", "toml", "conf", "cfg", "env", "gitignore", "dockerignore", "editorconfig",
  "prettierrc", "eslintrc", "babelrc", "sh", "bash", "zsh", "fish", "hpp", "hxx", "scala", "graphql", "vue", "svelte",
]);

export const MARKDOWN_EXTENSIONS = new Set(["md", "markdown", "mdx"]);

// The text after the last "." of a name, lower-cased ("" without one).
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function kindOf(ext: string | null | undefined): FileKind {
  const e = (ext ?? "").toLowerCase();
  return KINDS.find((k) => k.extensions.includes(e))?.kind ?? "other";
}

export function previewOf(ext: string | null | undefined): PreviewKind {
  const e = (ext ?? "").toLowerCase();
  if (e === "pdf") return "pdf";
  if (TEXT_EXTENSIONS.has(e)) return "text";
  return KINDS.find((k) => k.kind === kindOf(e))!.preview;
}

// A choice of every kind filters nothing, the same as no choice.
export function kindFilterActive(selected: ReadonlySet<FileKind>): boolean {
  return selected.size > 0 && selected.size < KINDS.length;
}

// Whether an extension passes the chosen kinds.
export function passesKinds(ext: string | null | undefined, selected: ReadonlySet<FileKind>): boolean {
  return !kindFilterActive(selected) || selected.has(kindOf(ext));
}

// The extensions of the chosen kinds, for the by-extension listing.
export function extensionsOfKinds(selected: ReadonlySet<FileKind>): string[] {
  return KINDS.filter((k) => selected.has(k.kind)).flatMap((k) => k.extensions);
}
