import { describe, expect, it } from "vitest";
import { externalServers, schemaType, toolParams, toolsSummary } from "./tools_panel";

describe("tool schemas", () => {
  it.each([
    [{ type: "string" }, "string"],
    [{ type: "array", items: { type: "string" } }, "string[]"],
    [{ type: "array", items: { type: "array", items: { type: "integer" } } }, "integer[][]"],
    [{ type: "array" }, "any[]"],
    [{ type: ["string", "null"] }, "string"],
    [{ type: ["string", "number", "null"] }, "string | number"],
    [{ type: ["null"] }, "any"],
    [{ anyOf: [{ type: "integer" }, { type: "null" }] }, "integer"],
    [{ oneOf: [{ type: "string" }, { type: "array", items: { type: "string" } }] }, "string | string[]"],
    [{ description: "sin tipo" }, "any"],
    [null, "any"],
  ])("%j is %s", (schema, type) => {
    expect(schemaType(schema)).toBe(type);
  });

  it("puts required parameters first and keeps the rest as optional", () => {
    const params = toolParams({
      type: "object",
      properties: {
        limit: { type: "integer", description: "Máximo" },
        query: { type: "string", description: "Texto" },
        tags: { type: "array", items: { type: "string" } },
      },
      required: ["query"],
    });
    expect(params.required.map((p) => [p.name, p.type, p.description])).toEqual([["query", "string", "Texto"]]);
    expect(params.optional.map((p) => [p.name, p.type])).toEqual([
      ["limit", "integer"],
      ["tags", "string[]"],
    ]);
    expect(toolParams(undefined)).toEqual({ required: [], optional: [] });
  });

  it.each([
    [null, "No hay herramientas disponibles"],
    [{ servers: [] }, "No hay herramientas disponibles"],
    [{ servers: [{ id: "a", name: "A", tools: [] }] }, "No hay herramientas disponibles"],
    [
      {
        servers: [
          { id: "a", name: "A", tools: [{ name: "x", description: "" }, { name: "y", description: "" }] },
          { id: "b", name: "B", tools: [{ name: "z", description: "" }] },
        ],
      },
      "3 herramientas en 2 servidores",
    ],
  ])("summary of %j", (info, text) => {
    expect(toolsSummary(info)).toBe(text);
  });
});

describe("external servers in the tools panel", () => {
  const tool = (name: string) => ({ name, description: "" });
  it("groups the external tools by the server their name carries", () => {
    const group = { id: "external", name: "Servidores Externos", tools: [
      tool("ext_notas_buscar"), tool("ext_agenda_crear_evento"), tool("ext_notas_leer_nota"), tool("ext_solo")] };
    expect(externalServers(group).map((s) => [s.name, s.tools.map((t) => t.name)])).toEqual([
      ["notas", ["ext_notas_buscar", "ext_notas_leer_nota"]],
      ["agenda", ["ext_agenda_crear_evento"]],
      ["solo", ["ext_solo"]],
    ]);
  });
});
