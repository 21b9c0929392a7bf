// Some models write their reasoning inline between <think> tags.
export interface ThinkSplit {
  reasoning: string | null;
  open: boolean; // the closing tag has not arrived yet
  text: string;
}

export function splitThink(raw: string): ThinkSplit {
  const start = raw.indexOf("<think>");
  if (start < 0) return { reasoning: null, open: false, text: raw };
  const end = raw.indexOf("</think>", start);
  const before = raw.slice(0, start);
  if (end < 0) return { reasoning: raw.slice(start + 7).trim(), open: true, text: before };
  return { reasoning: raw.slice(start + 7, end).trim(), open: false, text: before + raw.slice(end + 8) };
}
