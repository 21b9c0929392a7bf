import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SECRET_WORD, WORD_TIMEOUT_MS, wordWatcher, type WordKey } from "./devmode";

const field = { tagName: "INPUT" } as unknown as EventTarget;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function typeWord(feed: (e: WordKey) => void, text: string, extra: Partial<WordKey> = {}, pauseMs = 0) {
  for (const key of text) {
    feed({ key, ...extra });
    if (pauseMs) vi.advanceTimersByTime(pauseMs);
  }
}

describe("the developer word", () => {
  it.each([
    ["typed on the page", SECRET_WORD, {}, 0, 1],
    ["in upper case", SECRET_WORD.toUpperCase(), {}, 0, 1],
    ["after a wrong start", `x${SECRET_WORD}`, {}, 0, 1],
    ["inside a text field", SECRET_WORD, { target: field }, 0, 0],
    ["with a modifier", SECRET_WORD, { ctrlKey: true }, 0, 0],
    ["with pauses just under the limit", SECRET_WORD, {}, WORD_TIMEOUT_MS - 1, 1],
    ["with pauses over the limit", SECRET_WORD, {}, WORD_TIMEOUT_MS + 1, 0],
  ])("%s", (_, text, extra, pause, count) => {
    const onWord = vi.fn();
    const feed = wordWatcher(onWord);
    typeWord(feed, text, extra, pause);
    expect(onWord).toHaveBeenCalledTimes(count);
  });

  it("ignores keys that are not characters", () => {
    const onWord = vi.fn();
    const feed = wordWatcher(onWord);
    typeWord(feed, SECRET_WORD.slice(0, 2));
    feed({ key: "Shift" });
    typeWord(feed, SECRET_WORD.slice(2));
    expect(onWord).toHaveBeenCalledTimes(1);
  });
});
