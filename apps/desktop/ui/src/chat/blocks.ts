// Long answers are cut into pieces that can be rendered once each: while an
// answer streams only its last piece changes, so only that piece is parsed
// and laid out again.

// Past this size an answer is shown as plain text: parsing megabytes of
// Markdown on the page's main thread would stall the window.
export const PLAIN_FROM = 120_000;
export const PLAIN_CHUNK = 16_000;

const FENCE = /^ {0,3}(`{3,}|~{3,}|\$\$)/;

// Top-level Markdown blocks, cut at a blank line that is followed by an
// unindented line and that is outside a fenced block (code or display math),
// so that no block's meaning depends on its neighbours.
export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  const lines = text.split("\n");
  let fence: string | null = null;
  let start = 0;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const mark = FENCE.exec(line)?.[1];
    if (mark) {
      if (fence === null) fence = mark.startsWith("$") ? "$$" : mark[0];
      else if (mark.startsWith(fence[0])) fence = null;
      continue;
    }
    if (fence !== null || line.trim() !== "" || i + 1 >= lines.length) continue;
    const next = lines[i + 1];
    if (next === "" || /^\s/.test(next)) continue;
    if (i > start) blocks.push(lines.slice(start, i).join("\n"));
    start = i + 1;
  }
  blocks.push(lines.slice(start).join("\n"));
  return blocks;
}

// Fixed-size pieces of a plain-text answer; every piece but the last is final.
export function plainChunks(text: string, size: number = PLAIN_CHUNK): string[] {
  const out: string[] = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out.length > 0 ? out : [""];
}
