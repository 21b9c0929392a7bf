// The developer mode's secret word, typed outside any text field.
export const WORD_TIMEOUT_MS = 2000;
// Kept encoded so the word is not plain text in the bundle.
export const SECRET_WORD = atob("bHVtZW4=");

export interface WordKey {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  target?: EventTarget | null;
}

function inTextField(target: EventTarget | null | undefined): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null | undefined;
  if (!el || typeof el.tagName !== "string") return false;
  return el.isContentEditable === true || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName.toUpperCase());
}

// Feeds key presses; calls `onWord` each time the word is completed.
export function wordWatcher(onWord: () => void, word = SECRET_WORD): (e: WordKey) => void {
  let buffer = "";
  let timer: ReturnType<typeof setTimeout> | null = null;
  return (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.key.length !== 1 || inTextField(e.target)) return;
    if (timer !== null) clearTimeout(timer);
    buffer += e.key.toLowerCase();
    if (!word.startsWith(buffer)) buffer = "";
    if (buffer === word) {
      buffer = "";
      onWord();
      return;
    }
    timer = setTimeout(() => (buffer = ""), WORD_TIMEOUT_MS);
  };
}
