// Numbered citations in answers: "[n]" becomes a link the renderer turns
// into a chip when the answer's sources have n; otherwise it is dropped.
import type { Citation } from "./types";

const NUMBERED = /\[(\d{1,2})\](?!\()/g;
export const CITE_PREFIX = "#cite-";

export function linkCitations(text: string, sources: readonly Citation[] | undefined): string {
  const known = new Set((sources ?? []).map((s) => s.ref_number));
  return text.replace(NUMBERED, (_, n: string) => {
    const num = Number(n);
    return known.has(num) ? `[${num}](${CITE_PREFIX}${num})` : "";
  });
}

// Only the sources that the text refers to, in number order.
export function citedSources(text: string, sources: readonly Citation[] | undefined): Citation[] {
  const used = new Set<number>();
  for (const match of text.matchAll(NUMBERED)) used.add(Number(match[1]));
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
