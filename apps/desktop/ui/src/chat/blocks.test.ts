import { describe, expect, it } from "vitest";
import { plainChunks, splitBlocks } from "./blocks";

describe("Markdown blocks of a streamed answer", () => {
  it.each([
    ["paragraphs", "uno\n\ndos\n\ntres", ["uno", "dos", "tres"]],
    ["a growing last block", "uno\n\ndo", ["uno", "do"]],
    ["a fenced block keeps its blank lines", "a\n\n```js\nx\n\ny\n```\n\nb", ["a", "```js\nx\n\ny\n```", "b"]],
    ["an open fence keeps the rest", "a\n\n```\nx\n\ny", ["a", "```\nx\n\ny"]],
    ["display math keeps its blank lines", "$$\na\n\nb\n$$\n\nc", ["$$\na\n\nb\n$$", "c"]],
    ["an indented continuation stays with its item", "1. uno\n\n    sigue\n\n2. dos", ["1. uno\n\n    sigue", "2. dos"]],
    ["several blank lines", "a\n\n\nb", ["a\n", "b"]],
    ["a trailing blank line", "a\n\n", ["a\n\n"]],
  ])("%s", (_, text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
  });

  it("only the last block changes while text is appended", () => {
    const before = splitBlocks("uno\n\ndos\n\ntr");
    const after = splitBlocks("uno\n\ndos\n\ntres y más");
    expect(after.slice(0, -1)).toEqual(before.slice(0, -1));
  });
});

describe("plain chunks", () => {
  it.each([
    ["", 4, [""]],
    ["abcdefghij", 4, ["abcd", "efgh", "ij"]],
    ["abcd", 4, ["abcd"]],
  ])("%j in pieces of %i", (text, size, chunks) => {
    expect(plainChunks(text, size)).toEqual(chunks);
  });
});
