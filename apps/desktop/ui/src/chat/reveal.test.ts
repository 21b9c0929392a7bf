import { describe, expect, it } from "vitest";
import { nextRevealLength } from "./reveal";

describe("progressive reveal", () => {
  it.each([
    [0, 20, 8],
    [16, 20, 20],
    [20, 20, 20],
    [30, 12, 12],
    [0, 5_000_000, 416_667],
    [4_999_990, 5_000_000, 4_999_998],
  ])("from %i towards %i shows %i", (shown, target, next) => {
    expect(nextRevealLength(shown, target)).toBe(next);
  });
});
