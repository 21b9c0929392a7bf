// Numbered citations in answers: "[n]" becomes a link the renderer turns
// into a chip when the answer's sources have n; otherwise it is dropped.
// Markers are read only outside code: "[1]" in a code span or block is code.
import type { Citation } from "./types";
import { markdownAsPlainText } from "../lib/markdown_text";

const NUMBERED = /\[(\d{1,2})\](?!\()/g;
export const CITE_PREFIX = "#cite-";

// The text cut into prose and code (fenced blocks and inline code spans), in order.
export function splitCode(text: string): { code: boolean; text: string }[] {
  const parts: { code: boolean; text: string }[] = [];
  const push = (code: boolean, t: string) => {
    if (!t) return;
    const last = parts[parts.length - 1];
    if (last && last.code === code) last.text += t;
    else parts.push({ code, text: t });
  };
  let prose = "";
  let i = 0;
  while (i < text.length) {
    const lineStart = i === 0 || text[i - 1] === "\n";
    if (lineStart) {
      const fence = /^ {0,3}(`{3,}|~{3,})[^\n]*(\n|$)/.exec(text.slice(i));
      if (fence && !(fence[1]!.startsWith("`") && fence[0].slice(fence[1]!.length).includes("`"))) {
        const mark = fence[1]!;
        const close = new RegExp(`\\n {0,3}${mark[0] === "`" ? "`" : "~"}{${mark.length},}[ \\t]*(?=\\n|$)`, "g");
        close.lastIndex = i + fence[0].length - 1;
        const end = close.exec(text);
        const stop = end ? end.index + end[0].length : text.length;
        push(false, prose);
        prose = "";
        push(true, text.slice(i, stop));
        i = stop;
        continue;
      }
    }
    if (text[i] === "`") {
      let n = 0;
      while (text[i + n] === "`") n++;
      const run = "`".repeat(n);
      let j = text.indexOf(run, i + n);
      while (j !== -1 && text[j + n] === "`") {
        let k = j;
        while (text[k] === "`") k++;
        j = text.indexOf(run, k);
      }
      if (j !== -1) {
        push(false, prose);
        prose = "";
        push(true, text.slice(i, j + n));
        i = j + n;
        continue;
      }
      prose += run;
      i += n;
      continue;
    }
    prose += text[i];
    i++;
  }
  push(false, prose);
  return parts;
}

function proseOnly(text: string): string {
  return splitCode(text)
    .filter((p) => !p.code)
    .map((p) => p.text)
    .join(" ");
}

export function linkCitations(text: string, sources: readonly Citation[] | undefined): string {
  const known = new Set((sources ?? []).map((s) => s.ref_number));
  return splitCode(text)
    .map((part) =>
      part.code
        ? part.text
        : part.text.replace(NUMBERED, (_, n: string) => {
            const num = Number(n);
            return known.has(num) ? `[${num}](${CITE_PREFIX}${num})` : "";
          }),
    )
    .join("");
}

// Only the sources that the text refers to, in number order.
export function citedSources(text: string, sources: readonly Citation[] | undefined): Citation[] {
  const used = new Set<number>();
  for (const match of proseOnly(text).matchAll(NUMBERED)) used.add(Number(match[1]));
  return (sources ?? []).filter((s) => used.has(s.ref_number)).sort((a, b) => a.ref_number - b.ref_number);
}

export function sourcesLabel(count: number): string {
  return count === 1 ? "1 fuente consultada" : `${count} fuentes consultadas`;
}

// "\(" … "\)" and "\[" … "\]" are the models' math delimiters; the Markdown
// math plugin reads dollars.
export function mathDelimiters(text: string): string {
  return text
    .replace(/\\\[([\s\S]+?)\\\]/g, (_, body: string) => `\n$$\n${body.trim()}\n$$\n`)
    .replace(/\\\(([\s\S]+?)\\\)/g, (_, body: string) => `$${body.trim()}$`);
}

export function citationKind(c: Citation): string {
  switch (c.citation_type) {
    case "email":
      return "Email";
    case "event":
    case "calendar":
      return "Evento";
    case "note":
    case "onenote":
      return "Nota";
    case "teams":
      return "Mensaje";
    case "web":
      return "Página web";
    default:
      return "Archivo";
  }
}

// Typed citations: "[DOC:id]", "[ONEDRIVE:id]", "[EVENT:id]", "[TEAMS:id]",
// "[EMAIL:id]", "[NOTE:id]" (each id may carry "|label"), "[WEB:address]",
// and `<cite name="value" ... />` tags. Each becomes a chip link.
export type TypedKind = "file" | "event" | "teams" | "email" | "note" | "web";

export interface TypedCitation {
  kind: TypedKind;
  id: string;
  label: string;
  attrs: Record<string, string>;
}

export const TYPED_PREFIX = "#tcite-";

const TAG_KIND: Record<string, TypedKind> = {
  DOC: "file",
  ONEDRIVE: "file",
  EVENT: "event",
  TEAMS: "teams",
  EMAIL: "email",
  NOTE: "note",
};
const TYPED = /\[(DOC|ONEDRIVE|EVENT|TEAMS|EMAIL|NOTE):([^\]|]+)(?:\|([^\]]*))?\]|\[WEB:([^\]\s]+)\]|<cite\s+([^>]*?)\/>/g;
// A tag still arriving at the end of a streamed text.
const UNFINISHED = /(\[(DOC|ONEDRIVE|EVENT|TEAMS|EMAIL|NOTE|WEB):[^\]]*|<cite\s[^>]*)$/;
const ATTR = /([\w-]+)="([^"]*)"/g;

function host(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

function citeKind(value: string | undefined): TypedKind {
  const v = (value ?? "").toLowerCase();
  if (v === "calendar" || v === "event") return "event";
  if (v === "onenote" || v === "note") return "note";
  if (v === "teams" || v === "email" || v === "web") return v;
  return "file";
}

// Square brackets would end the link's text.
const linkText = (label: string) => label.replace(/[[\]\\]/g, "").trim() || "fuente";

export function extractTypedCitations(text: string): { text: string; chips: TypedCitation[] } {
  const chips: TypedCitation[] = [];
  const out = text.replace(UNFINISHED, "").replace(TYPED, (_m, tag, id, label, web, attrs) => {
    let chip: TypedCitation;
    if (tag) {
      const clean = String(id).trim();
      const attrsOf: Record<string, string> = tag === "ONEDRIVE" ? { path: `OneDrive:${clean}` } : {};
      chip = { kind: TAG_KIND[tag]!, id: clean, label: (label ?? "").trim() || clean, attrs: attrsOf };
    } else if (web) {
      chip = { kind: "web", id: web, label: host(web), attrs: { url: web } };
    } else {
      const a: Record<string, string> = {};
      for (const m of String(attrs).matchAll(ATTR)) a[m[1]!] = m[2]!;
      const kind = citeKind(a.type);
      const id = a.id ?? a.url ?? a.path ?? "";
      chip = { kind, id, label: a.name ?? a.title ?? (kind === "web" ? host(a.url ?? id) : id), attrs: a };
    }
    chips.push(chip);
    return `[${linkText(chip.label)}](${TYPED_PREFIX}${chips.length - 1})`;
  });
  return { text: out, chips };
}

export function typedKindLabel(kind: TypedKind): string {
  return { file: "Archivo", event: "Evento", teams: "Mensaje", email: "Email", note: "Nota", web: "Página web" }[kind];
}

// ---- opening a source ------------------------------------------------------------

export type OpenStep =
  | { how: "browser"; url: string }
  | { how: "file"; path: string }
  | { how: "file-by-id"; id: number }
  | { how: "resolve"; citationType: string; citationId: string };

const WEB_ADDRESS = /^https?:\/\//i;

// How a source opens: web in the browser; a file by its path, a numeric id
// through the file list, a OneDrive path or other id through the back end's
// address; calendar, mail, note and Teams sources at their web path, else at
// the back end's address. Never a local opener for anything but files.
export function openStep(kind: TypedKind, id: string, path?: string | null, url?: string | null): OpenStep {
  if (kind === "web") return { how: "browser", url: url || path || id };
  if (kind === "file") {
    if (path && !path.startsWith("OneDrive:")) return { how: "file", path };
    if (!path && /^\d+$/.test(id)) return { how: "file-by-id", id: Number(id) };
    return { how: "resolve", citationType: "file", citationId: id };
  }
  const address = url || path;
  if (address && WEB_ADDRESS.test(address)) return { how: "browser", url: address };
  return { how: "resolve", citationType: kind, citationId: id };
}

// The typed kind of a numbered source.
export function sourceKind(c: Citation): TypedKind {
  return citeKind(c.citation_type ?? "file");
}

function when(value: string): string {
  const t = Date.parse(value);
  if (Number.isNaN(t)) return value;
  return new Date(t).toLocaleString("es-MX", { dateStyle: "medium", timeStyle: "short" });
}

const MARKER = /<!--\s*Velmor-data:[\s\S]*?-->/g;
const PASSAGE_CHARS = 300;

// The passage of a chunk as the tooltip shows it: without the extractor's
// marker comment and the title line that follows it, on one line.
export function sourcePassage(excerpt: string | null | undefined): string | null {
  if (!excerpt) return null;
  let text = excerpt;
  if (text.includes("Velmor-data:")) {
    text = text.replace(MARKER, "").replace(/^\s*#[^\n]*(\n|$)/, "");
  }
  // A tooltip cannot render Markdown: its text, not its syntax.
  text = markdownAsPlainText(text).replace(/\s+/g, " ").trim();
  if (!text) return null;
  return text.length > PASSAGE_CHARS ? `${text.slice(0, PASSAGE_CHARS).trimEnd()}…` : text;
}

// The tooltip of a source's chip, one line each.
export function citationTooltip(c: Citation): string {
  const lines: (string | null | undefined)[] = [c.name, citationKind(c)];
  if (sourceKind(c) === "event") {
    lines.push(c.start_datetime ? when(c.start_datetime) : null, c.location);
  } else {
    lines.push(c.section_title, c.page_number != null ? `p. ${c.page_number}` : null);
  }
  lines.push(sourcePassage(c.excerpt), c.path, c.origin === "recall" ? "Contexto automático" : "Resultado de búsqueda", "Click para abrir");
  return lines.filter((l): l is string => !!l && l.trim() !== "").join("\n");
}
