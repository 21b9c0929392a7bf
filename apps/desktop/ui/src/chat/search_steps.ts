// Consecutive calls of the search tools shown as one search with its steps:
// scanning, selecting, analysing and the results.
import type { ToolCallPart } from "./types";
import type { ToolNode } from "./tools";

export const SEARCH_SOURCES: Record<string, string> = {
  search_files: "Archivos locales",
  search_calendar: "Calendario",
  search_emails: "Correo",
  search_messages: "Teams",
  search_notes: "OneNote",
  search_web: "Internet",
};

// The badge labels of the per-source counts of a combined search.
const COUNT_LABELS: Record<string, string> = {
  LocalFile: "Archivos locales",
  CalendarEvent: "Calendario",
  Email: "Correo",
  TeamsMessage: "Teams",
  OneNote: "OneNote",
};

const NOUNS: Record<string, [string, string]> = {
  search_files: ["archivo encontrado", "archivos encontrados"],
  search_calendar: ["evento encontrado", "eventos encontrados"],
  search_emails: ["correo encontrado", "correos encontrados"],
  search_messages: ["mensaje encontrado", "mensajes encontrados"],
  search_notes: ["página encontrada", "páginas encontradas"],
};
const ANY_NOUN: [string, string] = ["resultado encontrado", "resultados encontrados"];

export function isSearchTool(name: string): boolean {
  return name in SEARCH_SOURCES;
}

export type Grouped = { kind: "node"; node: ToolNode } | { kind: "search"; key: string; calls: ToolCallPart[] };

// Runs of search calls (without sub-agent children) become one group.
export function groupSearches(nodes: readonly ToolNode[]): Grouped[] {
  const out: Grouped[] = [];
  for (const node of nodes) {
    const last = out[out.length - 1];
    if (isSearchTool(node.part.name) && node.children.length === 0) {
      if (last?.kind === "search") last.calls.push(node.part);
      else out.push({ kind: "search", key: node.part.id, calls: [node.part] });
    } else {
      out.push({ kind: "node", node });
    }
  }
  return out;
}

export function formatCount(n: number): string {
  return n.toLocaleString("es-MX");
}

export function nounFor(names: readonly string[], count: number): string {
  const kinds = new Set(names);
  const pair = kinds.size === 1 ? (NOUNS[[...kinds][0]!] ?? ANY_NOUN) : ANY_NOUN;
  return count === 1 ? pair[0] : pair[1];
}

interface Stage {
  name: string;
  output_count: number;
  elapsed_ms: number | null;
}

interface Metadata {
  stages: Stage[];
  total_elapsed_ms: number | null;
  unique_files: number | null;
  source_counts: Record<string, number> | null;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function readStage(v: unknown): Stage | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const name = typeof o.name === "string" ? o.name : typeof o.stage === "string" ? o.stage : null;
  if (!name) return null;
  return { name, output_count: num(o.output_count) ?? 0, elapsed_ms: num(o.elapsed_ms) };
}

function readMetadata(v: unknown): Metadata | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const stages = Array.isArray(o.stages) ? o.stages.map(readStage).filter((s): s is Stage => s !== null) : [];
  const counts =
    o.source_counts && typeof o.source_counts === "object" ? (o.source_counts as Record<string, number>) : null;
  return { stages, total_elapsed_ms: num(o.total_elapsed_ms), unique_files: num(o.unique_files), source_counts: counts };
}

// The stages known for the group: the final report's, else those reported
// as they ended; a later call's stage of the same name wins.
function stagesOf(calls: readonly ToolCallPart[]): Map<string, Stage> {
  const byName = new Map<string, Stage>();
  for (const call of calls) {
    const meta = readMetadata(call.pipelineMetadata);
    const list = meta && meta.stages.length > 0 ? meta.stages : (call.completedStages ?? []).map(readStage);
    for (const s of list) if (s) byName.set(s.name, s);
  }
  return byName;
}

export type StepState = "running" | "done";

export interface SearchStep {
  id: "scan" | "select" | "analyze" | "results";
  state: StepState;
  text: string;
  detail?: string;
  badges?: { label: string; count: number }[];
}

const ms = (v: number | null | undefined) => (v == null ? "" : v < 1000 ? `${Math.round(v)}ms` : `${(v / 1000).toFixed(1)}s`);

export function searchSteps(calls: readonly ToolCallPart[]): SearchStep[] {
  const names = calls.map((c) => c.name);
  const sources = [...new Set(names.map((n) => SEARCH_SOURCES[n]!))];
  const running = calls.some((c) => c.stage === "running");
  const stages = stagesOf(calls);
  const retrieval = stages.get("Retrieval");
  const rrf = stages.get("RRF");
  const reranker = stages.get("Reranker");
  const total = calls.reduce((sum, c) => sum + (c.resultCount ?? 0), 0);
  const metas = calls.map((c) => readMetadata(c.pipelineMetadata)).filter((m): m is Metadata => m !== null);

  const steps: SearchStep[] = [];
  const scan: SearchStep = {
    id: "scan",
    state: running && !retrieval ? "running" : "done",
    text:
      running && !retrieval
        ? `Buscando en ${sources.length === 1 ? sources[0]!.toLowerCase() : "las fuentes seleccionadas"}`
        : retrieval
          ? `${formatCount(retrieval.output_count)} candidatos encontrados`
          : `${formatCount(total)} ${nounFor(names, total)}`,
  };
  if (sources.length > 1) {
    const counts: Record<string, number> = {};
    for (const m of metas)
      for (const [key, n] of Object.entries(m.source_counts ?? {})) counts[key] = (counts[key] ?? 0) + (Number(n) || 0);
    scan.badges = Object.entries(counts).map(([key, count]) => ({ label: COUNT_LABELS[key] ?? key, count }));
  }
  steps.push(scan);
  if (retrieval) {
    steps.push({
      id: "select",
      state: rrf ? "done" : "running",
      text: rrf ? `${formatCount(rrf.output_count)} archivos preseleccionados` : "Seleccionando archivos relevantes",
      detail: rrf && rrf.elapsed_ms != null ? `(${ms(rrf.elapsed_ms)})` : undefined,
    });
  }
  if (rrf) {
    steps.push({
      id: "analyze",
      state: reranker ? "done" : "running",
      text: reranker ? `${formatCount(reranker.output_count)} archivos relevantes` : "Analizando relevancia",
      detail: reranker && reranker.elapsed_ms != null ? `(${ms(reranker.elapsed_ms)})` : undefined,
    });
  }
  if (!running && retrieval) {
    const unique = metas.reduce<number | null>((sum, m) => (m.unique_files == null ? sum : (sum ?? 0) + m.unique_files), null);
    const lastStage = [...stages.values()].pop();
    const count = unique ?? lastStage?.output_count ?? total;
    const totalMs = metas.reduce<number | null>(
      (sum, m) => (m.total_elapsed_ms == null ? sum : (sum ?? 0) + m.total_elapsed_ms),
      null,
    );
    steps.push({
      id: "results",
      state: "done",
      text: `${formatCount(count)} ${nounFor(names, count)}${totalMs != null ? ` — ${ms(totalMs)}` : ""}`,
    });
  }
  return steps;
}

export function searchSourcesLabel(calls: readonly ToolCallPart[]): string[] {
  return [...new Set(calls.map((c) => SEARCH_SOURCES[c.name]!))];
}
