// The tools panel: the servers and tools the agent can use, and each tool's
// parameters read from its JSON schema.
import type { ToolInfo, ServerInfo, McpServersInfo } from "../lib/ipc_types";
export type { ToolInfo, ServerInfo, McpServersInfo };

export interface ToolParam {
  name: string;
  description: string;
  type: string;
  required: boolean;
}

// An array of T is "T[]", a choice joins its non-null types, else "any".
export function schemaType(schema: unknown): string {
  if (!schema || typeof schema !== "object") return "any";
  const s = schema as Record<string, unknown>;
  const type = s.type;
  if (Array.isArray(type)) {
    const kinds = type.filter((t): t is string => typeof t === "string" && t !== "null");
    if (kinds.length === 0) return "any";
    return kinds.map((k) => (k === "array" ? `${schemaType(s.items)}[]` : k)).join(" | ");
  }
  if (type === "array") return `${schemaType(s.items)}[]`;
  if (typeof type === "string") return type;
  const choice = (s.anyOf ?? s.oneOf) as unknown;
  if (Array.isArray(choice)) {
    const kinds = choice
      .filter((c) => !(c && typeof c === "object" && (c as Record<string, unknown>).type === "null"))
      .map(schemaType);
    return kinds.length > 0 ? kinds.join(" | ") : "any";
  }
  if (Array.isArray(s.enum) && s.enum.length > 0) return typeof s.enum[0];
  return "any";
}

// Required parameters first, then the optional ones, each in schema order.
export function toolParams(schema: unknown): { required: ToolParam[]; optional: ToolParam[] } {
  const s = schema && typeof schema === "object" ? (schema as Record<string, unknown>) : {};
  const props = s.properties && typeof s.properties === "object" ? (s.properties as Record<string, unknown>) : {};
  const needed = new Set(Array.isArray(s.required) ? s.required.filter((r): r is string => typeof r === "string") : []);
  const all = Object.entries(props).map(([name, p]) => {
    const prop = p && typeof p === "object" ? (p as Record<string, unknown>) : {};
    return {
      name,
      description: typeof prop.description === "string" ? prop.description : "",
      type: schemaType(prop),
      required: needed.has(name),
    };
  });
  return { required: all.filter((p) => p.required), optional: all.filter((p) => !p.required) };
}

export function toolsSummary(info: McpServersInfo | null): string {
  const servers = info?.servers ?? [];
  const tools = servers.reduce((sum, s) => sum + (s.tools?.length ?? 0), 0);
  if (tools === 0) return "No hay herramientas disponibles";
  return `${tools} herramientas en ${servers.length} servidores`;
}

export interface ExternalServerTools {
  name: string;
  tools: ToolInfo[];
}

// The external group's tools by their server: an exposed name is "ext_",
// the server's name, "_" and the tool's own name, split at the first "_"
// as the router splits it.
export function externalServers(group: ServerInfo): ExternalServerTools[] {
  const out: ExternalServerTools[] = [];
  for (const tool of group.tools) {
    const rest = tool.name.startsWith("ext_") ? tool.name.slice(4) : tool.name;
    const cut = rest.indexOf("_");
    const name = cut > 0 ? rest.slice(0, cut) : rest;
    let entry = out.find((s) => s.name === name);
    if (!entry) out.push((entry = { name, tools: [] }));
    entry.tools.push(tool);
  }
  return out;
}

// One configured external server as the panel shows it: its state in
// Spanish and the tools it offers now.
export interface ExternalServerView {
  name: string;
  state: "conectado" | "conectando" | "desconectado" | "error";
  cause: string | null;
  tools: ToolInfo[];
}

export interface ExternalServerState {
  name: string;
  status: string;
  tool_count: number;
  cause?: string;
}

// Every configured server, in the back end's order, with the tools whose
// exposed name carries it ("ext_" + server + "_"); the longest server name
// that fits wins, as the router resolves it.
export function externalServerViews(states: ExternalServerState[], group: ServerInfo | undefined): ExternalServerView[] {
  const tools = group?.tools ?? [];
  const owner = (tool: string) =>
    states
      .filter((s) => tool.startsWith(`ext_${s.name}_`))
      .reduce<string | null>((best, s) => (best === null || s.name.length > best.length ? s.name : best), null);
  return states.map((s) => {
    const kind = s.status === "connected" ? "conectado" : s.status === "connecting" ? "conectando"
      : s.status.startsWith("error") ? "error" : "desconectado";
    return {
      name: s.name,
      state: kind,
      cause: kind === "error" ? (s.cause ?? null) : null,
      tools: tools.filter((t) => owner(t.name) === s.name),
    };
  });
}
