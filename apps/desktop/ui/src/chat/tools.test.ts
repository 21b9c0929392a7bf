import { describe, expect, it } from "vitest";
import { approvalView, fieldPreview, formatElapsed, keyArgument, segmentParts, toolErrorText, toolLabel, type Segment } from "./tools";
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

describe("an approval card's arguments", () => {
  const long = Array.from({ length: 12 }, (_, i) => `línea ${i + 1}`).join("\n");
  it.each([
    [
      "an edit shows each of its edits",
      "fs_edit_file",
      { path: "/d/notas.md", edits: [{ old_text: "uno", new_text: "dos" }, { old_text: "tres", new_text: "cuatro" }] },
      { kind: "edit", path: "/d/notas.md", old: "uno\n⋯\ntres", new: "dos\n⋯\ncuatro" },
    ],
    ["an edit in the flat form", "fs_edit_file", { path: "/d/a.txt", old_text: "a", new_text: "b" }, { kind: "edit", path: "/d/a.txt", old: "a", new: "b" }],
    ["a write shows its file and content", "fs_write_file", { path: "out/resumen.md", content: "# Hola" }, { kind: "write", path: "out/resumen.md", content: "# Hola" }],
    ["a command", "shell_exec", { command: "ls -la", cwd: "/d" }, { kind: "shell", cwd: "/d", command: "ls -la" }],
  ])("%s", (_, tool, args, view) => {
    expect(approvalView(tool, JSON.stringify(args))).toEqual(view);
  });

  it("other tools show labelled fields, the raw arguments behind them", () => {
    const args = { path: "out/resumen.docx", title: "Resumen", paragraphs: [{ text: "Uno" }, { text: "Dos" }], notes: long, empty: "", none: null };
    const view = approvalView("docx_create", JSON.stringify(args));
    expect(view.kind).toBe("fields");
    if (view.kind !== "fields") return;
    expect(view.fields.map((f) => f.label)).toEqual(["Archivo", "Título", "Párrafos", "notes"]);
    expect(view.fields[0]!.value).toBe("out/resumen.docx");
    // No raw JSON in a field: nested values as their texts, long texts cut to a few lines.
    expect(view.fields[2]!.value).toBe("Uno\nDos");
    expect(view.fields[3]!.value.split("\n")).toHaveLength(7);
    expect(view.fields[3]!.value.endsWith("…")).toBe(true);
    expect(JSON.parse(view.raw)).toEqual(args);
  });

  it("a Word document's content shows as its text, not as JSON", () => {
    const content = [
      { type: "heading", text: "Acta de la reunión", level: 1 },
      { type: "paragraph", text: "Asistieron todos.", bold: true },
      { type: "list", items: ["Presupuesto", "Calendario"], ordered: true },
      { type: "table", headers: ["Tema", "Responsable"], rows: [["Aulas", "Ana Ruiz"]] },
      { type: "page_break" },
    ];
    const view = approvalView("docx_create", JSON.stringify({ path: "/d/acta.docx", content }));
    if (view.kind !== "fields") throw new Error(view.kind);
    const shown = view.fields.find((f) => f.label === "Contenido")!.value;
    expect(shown).toBe("# Acta de la reunión\nAsistieron todos.\n1. Presupuesto\n2. Calendario\nTema | Responsable\nAulas | Ana Ruiz\n…");
    expect(shown).not.toMatch(/[{}"]|"type"/);
  });

  it("a slide deck shows each slide's title and texts", () => {
    const slides = [{ title: "Plan 2027", content: [{ type: "paragraph", text: "Objetivos" }], notes: "" }];
    const view = approvalView("pptx_create", JSON.stringify({ path: "/d/plan.pptx", slides }));
    if (view.kind !== "fields") throw new Error(view.kind);
    expect(view.fields.find((f) => f.label === "Diapositivas")!.value).toBe("Título: Plan 2027\nObjetivos");
  });

  it.each([
    ["short text stays", "a\nb", "a\nb"],
    ["more lines than shown", "1\n2\n3\n4\n5\n6\n7", "1\n2\n3\n4\n5\n6\n…"],
    ["a very long line", "x".repeat(700), `${"x".repeat(600)}…`],
  ])("a field preview: %s", (_, text, shown) => {
    expect(fieldPreview(text)).toBe(shown);
  });

  it("arguments that are not an object are shown raw", () => {
    expect(approvalView("docx_create", "no es json")).toEqual({ kind: "fields", fields: [], raw: "no es json" });
  });
});

describe("a failed tool's text", () => {
  it.each([
    // The router's error form of an external server that went away.
    ['{"error":true,"message":"El servidor externo «git» no está disponible en este momento"}',
      "El servidor externo «git» no está disponible en este momento"],
    ['{"error":"sí","message":"falló"}', "falló"],
    ["Tool 'x' not found", "Tool 'x' not found"],
    ['{"error":false,"message":"no es un fallo"}', '{"error":false,"message":"no es un fallo"}'],
    ["[1,2]", "[1,2]"],
    [null, "Error"],
    ["", "Error"],
  ])("%j reads %j", (text, shown) => {
    expect(toolErrorText(text)).toBe(shown);
  });
});
