import { describe, expect, it } from "vitest";
import type { ToolCallPart } from "./types";
import { formatCount, groupSearches, nounFor, searchSteps } from "./search_steps";

let n = 0;
function call(name: string, extra: Partial<ToolCallPart> = {}): ToolCallPart {
  return { kind: "tool", id: `c${n++}`, name, stage: "complete", iteration: 0, ...extra };
}

const fileMeta = {
  stages: [
    { name: "Retrieval", input_count: 0, output_count: 1234, elapsed_ms: 40 },
    { name: "RRF", input_count: 1234, output_count: 30, elapsed_ms: 5 },
    { name: "Reranker", input_count: 30, output_count: 8, elapsed_ms: 1500 },
  ],
  total_elapsed_ms: 2100,
  unique_files: 6,
};

const texts = (calls: ToolCallPart[]) => searchSteps(calls).map((s) => [s.id, s.text, s.detail ?? null]);

describe("search steps", () => {
  it("groups consecutive search calls and leaves other tools apart", () => {
    const nodes = [call("search_files"), call("search_emails"), call("read_file"), call("search_web")].map((part) => ({
      part,
      children: [],
    }));
    expect(groupSearches(nodes).map((g) => (g.kind === "search" ? g.calls.map((c) => c.name) : g.node.part.name))).toEqual([
      ["search_files", "search_emails"],
      "read_file",
      ["search_web"],
    ]);
  });

  it.each([
    ["one running file search", [call("search_files", { stage: "running" })], [["scan", "Buscando en archivos locales", null]]],
    [
      "several running sources",
      [call("search_files", { stage: "running" }), call("search_emails", { stage: "running" })],
      [["scan", "Buscando en las fuentes seleccionadas", null]],
    ],
    ["one mail found", [call("search_emails", { resultCount: 1 })], [["scan", "1 correo encontrado", null]]],
    ["notes found", [call("search_notes", { resultCount: 3 })], [["scan", "3 páginas encontradas", null]]],
    [
      "mixed kinds",
      [call("search_emails", { resultCount: 2 }), call("search_web", { resultCount: 1 })],
      [["scan", "3 resultados encontrados", null]],
    ],
    [
      "retrieval only, still running",
      [call("search_files", { stage: "running", completedStages: [{ name: "Retrieval", output_count: 12 }] })],
      [
        ["scan", "12 candidatos encontrados", null],
        ["select", "Seleccionando archivos relevantes", null],
      ],
    ],
    [
      "retrieval and fusion, reranking",
      [
        call("search_files", {
          stage: "running",
          completedStages: [{ stage: "Retrieval", output_count: 12 }, { stage: "RRF", output_count: 5, elapsed_ms: 3 }],
        }),
      ],
      [
        ["scan", "12 candidatos encontrados", null],
        ["select", "5 archivos preseleccionados", "(3ms)"],
        ["analyze", "Analizando relevancia", null],
      ],
    ],
    [
      "the full pipeline, done",
      [call("search_files", { resultCount: 8, pipelineMetadata: fileMeta })],
      [
        ["scan", "1,234 candidatos encontrados", null],
        ["select", "30 archivos preseleccionados", "(5ms)"],
        ["analyze", "8 archivos relevantes", "(1.5s)"],
        ["results", "6 archivos encontrados — 2.1s", null],
      ],
    ],
    [
      "one unique file",
      [call("search_files", { resultCount: 1, pipelineMetadata: { ...fileMeta, unique_files: 1, total_elapsed_ms: null } })],
      [
        ["scan", "1,234 candidatos encontrados", null],
        ["select", "30 archivos preseleccionados", "(5ms)"],
        ["analyze", "8 archivos relevantes", "(1.5s)"],
        ["results", "1 archivo encontrado", null],
      ],
    ],
  ])("%s", (_, calls, expected) => {
    expect(texts(calls)).toEqual(expected);
  });

  it("shows a badge per source when several were searched", () => {
    const steps = searchSteps([
      call("search_files", { resultCount: 2, pipelineMetadata: { stages: [], source_counts: { LocalFile: 2 } } }),
      call("search_emails", { resultCount: 1, pipelineMetadata: { stages: [], source_counts: { Email: 1 } } }),
    ]);
    expect(steps[0]!.badges).toEqual([
      { label: "Archivos locales", count: 2 },
      { label: "Correo", count: 1 },
    ]);
  });

  it.each([
    [["search_calendar"], 1, "evento encontrado"],
    [["search_calendar"], 2, "eventos encontrados"],
    [["search_messages"], 0, "mensajes encontrados"],
    [["search_web"], 1, "resultado encontrado"],
    [["search_files", "search_files"], 2, "archivos encontrados"],
  ])("the noun of %j for %i", (names, count, noun) => {
    expect(nounFor(names, count)).toBe(noun);
  });

  it("groups digits the Mexican way", () => {
    expect(formatCount(1234567)).toBe("1,234,567");
  });
});
