// Labels and argument views of tool calls.
const LABELS: Record<string, string> = {
  search_files: "Buscando archivos",
  read_file: "Leyendo archivo",
  shell_exec: "Ejecutando comando",
  fs_write_file: "Creando archivo",
  fs_edit_file: "Editando archivo",
  search_tools: "Buscando herramientas",
  search_skills: "Cargando SKILLS",
  delegate_researcher: "Delegando investigación",
  delegate_analyst: "Delegando análisis",
  search_web: "Buscando en internet",
  scrape_url: "Leyendo página web",
};

export function toolLabel(name: string): string {
  return LABELS[name] ?? "Ejecutando herramienta";
}

export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

export function parseArgs(args: string | null | undefined): Record<string, unknown> | null {
  if (!args) return null;
  try {
    const value = JSON.parse(args) as unknown;
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export type ApprovalView =
  | { kind: "edit"; old: string; new: string }
  | { kind: "write"; content: string }
  | { kind: "shell"; cwd: string | null; command: string }
  | { kind: "json"; text: string };

export function approvalView(name: string, args: string | null | undefined): ApprovalView {
  const a = parseArgs(args) ?? {};
  const str = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : JSON.stringify(v));
  if (name === "fs_edit_file") return { kind: "edit", old: cut(str(a.old_text ?? a.old_string), 1500), new: cut(str(a.new_text ?? a.new_string), 1500) };
  if (name === "fs_write_file") return { kind: "write", content: cut(str(a.content), 2000) };
  if (name === "shell_exec") return { kind: "shell", cwd: a.cwd ? str(a.cwd) : a.working_dir ? str(a.working_dir) : null, command: cut(str(a.command), 600) };
  const parsed = parseArgs(args);
  return { kind: "json", text: parsed ? JSON.stringify(parsed, null, 2) : (args ?? "") };
}

export const DECISION_TEXT = { reject: "Rechazado", allow_once: "Permitido", allow_turn: "Permitido en este turno" } as const;
