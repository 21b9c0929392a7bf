import { describe, expect, it } from "vitest";
import { composerHeight, followAfterScroll } from "./view";

const box = (scrollTop: number, scrollHeight = 1000, clientHeight = 200) => ({ scrollTop, scrollHeight, clientHeight });

describe("following the end of the thread", () => {
  it.each([
    ["at the end it follows", false, 700, box(800), true],
    ["near the end it follows", false, 700, box(770), true],
    ["a move up stops it", true, 800, box(500), false],
    ["content grown under a following view keeps it", true, 800, box(800, 1400), true],
    ["a move down short of the end keeps it stopped", false, 300, box(500), false],
  ])("%s", (_, following, previous, now, next) => {
    expect(followAfterScroll(following, previous, now)).toBe(next);
  });
});

describe("composer height", () => {
  it.each([
    ["an empty field is one row", 0, 30, false],
    ["three rows", 70, 70, false],
    ["eight rows", 170, 170, false],
    ["past eight rows it scrolls", 400, 170, true],
  ])("%s", (_, content, height, scrolls) => {
    expect(composerHeight(content, 20, 10)).toEqual({ height, scrolls });
  });
});
