import { describe, expect, it } from "vitest";
import { splitThink } from "./think";

describe("inline reasoning", () => {
  it.each([
    ["no tags", "Hola", { reasoning: null, open: false, text: "Hola" }],
    ["closed", "<think> pienso </think>Respuesta", { reasoning: "pienso", open: false, text: "Respuesta" }],
    ["still open", "<think>pienso", { reasoning: "pienso", open: true, text: "" }],
  ])("%s", (_, raw, split) => {
    expect(splitThink(raw)).toEqual(split);
  });
});
