// What the copy menu of an answer puts on the clipboard.
const THINK = /<think>[\s\S]*?(<\/think>|$)/g;

export function markdownOf(answer: string): string {
  return answer.replace(THINK, "").trim();
}

// The answer as plain text: Markdown markup removed.
export function plainTextOf(answer: string): string {
  return markdownOf(answer)
    .replace(/```[^\n]*\n([\s\S]*?)```/g, "$1")
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]+)\]\([^)]*\)/g, "$1")
    .replace(/`([^`]+)`/g, "$1")
    .replace(/^#{1,6}\s+/gm, "")
    .replace(/^\s*>\s?/gm, "")
    .replace(/^(\s*)[-*+]\s+/gm, "$1")
    .replace(/(\*\*|__)(.+?)\1/g, "$2")
    .replace(/(\*|_)(.+?)\1/g, "$2")
    .replace(/~~(.+?)~~/g, "$1")
    .trim();
}

// Copies inside a user gesture; the page may not reach the async clipboard.
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall back below
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  return ok;
}

// The context gauge: the last answer's context size against the model's window.
export const DEFAULT_MAX_CONTEXT = 128_000;

export function contextGauge(used: number | null | undefined, max: number | null | undefined) {
  if (!used || used <= 0) return null;
  const limit = max && max > 0 ? max : DEFAULT_MAX_CONTEXT;
  const percent = Math.min(100, Math.round((used / limit) * 100));
  const fmt = (n: number) => n.toLocaleString("es-MX");
  return { percent, tooltip: `Contexto: ${fmt(used)} / ${fmt(limit)} tokens` };
}
