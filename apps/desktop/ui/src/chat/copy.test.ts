import { describe, expect, it } from "vitest";
import { contextGauge, markdownOf, plainTextOf } from "./copy";

describe("copying an answer", () => {
  const answer = "<think>pensando</think>## Título\n\n**Negrita** y `código` con [enlace](https://x.org).\n\n- uno\n- dos";

  it("keeps the Markdown without the reasoning", () => {
    expect(markdownOf(answer)).toBe("## Título\n\n**Negrita** y `código` con [enlace](https://x.org).\n\n- uno\n- dos");
  });

  it("removes the markup for plain text", () => {
    expect(plainTextOf(answer)).toBe("Título\n\nNegrita y código con enlace.\n\nuno\ndos");
  });
});

describe("the context gauge", () => {
  it.each([
    [64_000, 128_000, 50, "Contexto: 64,000 / 128,000 tokens"],
    [64_000, null, 50, "Contexto: 64,000 / 128,000 tokens"],
    [300_000, 200_000, 100, "Contexto: 300,000 / 200,000 tokens"],
  ])("%d of %s", (used, max, percent, tooltip) => {
    expect(contextGauge(used, max)).toEqual({ percent, tooltip });
  });

  it("shows nothing before an answer", () => {
    expect(contextGauge(null, 1000)).toBeNull();
  });
});
