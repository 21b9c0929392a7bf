// Markdown read as the text it shows, for places that cannot render it
// (tooltips, one-line summaries): no heading marks, emphasis, code ticks,
// link targets, list bullets or table rules; table cells joined by " · ".

const TABLE_RULE = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;
const THEMATIC_BREAK = /^\s*([-*_]\s*){3,}$/;
const FENCE = /^\s*(```|~~~)/;

function inline(line: string): string {
  return line
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]+)\]\([^)]*\)/g, "$1")
    .replace(/(\*\*|__)(?=\S)(.+?)(?<=\S)\1/g, "$2")
    .replace(/(^|[^\w*])\*(?=\S)([^*\n]+?)(?<=\S)\*(?!\w)/g, "$1$2")
    .replace(/(^|[^\w_])_(?=\S)([^_\n]+?)(?<=\S)_(?!\w)/g, "$1$2")
    .replace(/~~(?=\S)(.+?)(?<=\S)~~/g, "$1")
    .replace(/`([^`\n]+)`/g, "$1");
}

export function markdownAsPlainText(markdown: string): string {
  const out: string[] = [];
  for (const raw of markdown.replace(/<!--[\s\S]*?-->\n?/g, "").split("\n")) {
    if (TABLE_RULE.test(raw) || THEMATIC_BREAK.test(raw) || FENCE.test(raw)) continue;
    let line = raw
      .replace(/^\s{0,3}#{1,6}\s+/, "")
      .replace(/^\s*(>\s?)+/, "")
      .replace(/^(\s*)(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s+)?/, "$1");
    if (/^\s*\|.*\|\s*$/.test(line)) {
      line = line
        .trim()
        .slice(1, -1)
        .split("|")
        .map((cell) => cell.trim())
        .filter((cell) => cell !== "")
        .join(" · ");
    }
    out.push(inline(line));
  }
  return out.join("\n");
}
