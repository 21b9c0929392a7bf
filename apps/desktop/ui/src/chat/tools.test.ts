import { describe, expect, it } from "vitest";
import { formatElapsed, keyArgument, segmentParts, toolLabel, type Segment } from "./tools";
import type { Part, ToolCallPart } from "./types";

describe("tool steps", () => {
  it.each([
    ["shell_exec", { command: "ls -la" }, "ls -la"],
    ["search_files", { query: "x".repeat(45) }, `${"x".repeat(40)}...`],
    ["read_file", { path: "/home/ana/Documentos/tesis.docx" }, "tesis.docx"],
    ["docx_edit", { file_path: "C:\\Users\\ana\\informe.docx" }, "informe.docx"],
    ["scrape_url", { url: "https://enciclopedia.example.org/wiki/X" }, "enciclopedia.example.org"],
    ["sync_integration", { integration: "outlook" }, "outlook"],
    ["get_email_thread", { email_id: "m-1" }, "m-1"],
    ["delegate_researcher", { prompt: "Investiga" }, "Investiga"],
    ["generate_image", { prompt: "un gato" }, null],
    ["search_files", {}, null],
  ])("%s shows %j as %j", (name, args, shown) => {
    expect(keyArgument(name, JSON.stringify(args))).toBe(shown);
  });

  it("labels unknown tools generically", () => {
    expect(toolLabel("search_emails")).toBe("Buscando correos");
    expect(toolLabel("ext_server_tool")).toBe("Ejecutando herramienta");
  });

  it.each([
    [850, "850ms"],
    [1234, "1.2s"],
  ])("elapsed %d is %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("grouping tool steps", () => {
  const tool = (id: string, name: string, iteration: number, subAgent: string | null = null): ToolCallPart => ({
    kind: "tool", id, name, stage: "complete", iteration, subAgent,
  });

  it("keeps one block per run, split by iteration, with sub-agent calls inside their delegate", () => {
    const parts: Part[] = [
      { kind: "text", text: "Voy." },
      tool("a", "search_files", 0),
      { kind: "step", iteration: 1 },
      tool("b", "delegate_researcher", 1),
      tool("c", "search_web", 1, "researcher"),
      tool("d", "read_file", 1),
      { kind: "text", text: "Listo." },
    ];
    const segments = segmentParts(parts);
    expect(segments.map((s) => s.kind)).toEqual(["part", "tools", "part"]);
    const block = segments[1] as Extract<Segment, { kind: "tools" }>;
    expect(block.split).toBe(true);
    expect(block.iterations.map((g) => [g.iteration, g.nodes.map((n) => [n.part.id, n.children.map((c) => c.id)])])).toEqual([
      [0, [["a", []]]],
      [1, [["b", ["c"]], ["d", []]]],
    ]);
  });

  it("a single iteration is not split; a step mark before tools stays", () => {
    const segments = segmentParts([{ kind: "step", iteration: 0 }, tool("a", "read_file", 0), tool("b", "read_file", 0)]);
    expect(segments.map((s) => s.kind)).toEqual(["part", "tools"]);
    expect((segments[1] as Extract<Segment, { kind: "tools" }>).split).toBe(false);
  });

  it("a sub-agent call without its delegate stays on its own", () => {
    const [block] = segmentParts([tool("x", "search_web", 0, "researcher")]) as Extract<Segment, { kind: "tools" }>[];
    expect(block!.iterations[0]!.nodes.map((n) => n.part.id)).toEqual(["x"]);
  });
});
