// Labels and argument views of tool calls.
import type { Part, ToolCallPart } from "./types";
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
  get_file_info: "Consultando archivo",
  list_recent_files: "Listando archivos recientes",
  list_folder_contents: "Explorando carpeta",
  get_statistics: "Consultando estadísticas",
  search_calendar: "Buscando en el calendario",
  get_event_details: "Consultando evento",
  search_emails: "Buscando correos",
  get_email_content: "Leyendo correo",
  get_email_thread: "Leyendo conversación de correo",
  search_messages: "Buscando mensajes de Teams",
  get_message_content: "Leyendo mensaje",
  list_meeting_transcripts: "Listando transcripciones",
  get_meeting_transcript_segment: "Leyendo transcripción",
  search_meeting_transcript: "Buscando en la transcripción",
  search_notes: "Buscando notas",
  get_note_content: "Leyendo nota",
  get_my_profile: "Consultando tu perfil",
  get_my_manager: "Consultando tu responsable",
  get_my_direct_reports: "Consultando tu equipo",
  get_user_profile: "Consultando perfil",
  search_people: "Buscando personas",
  search_web: "Buscando en internet",
  scrape_url: "Leyendo página web",
  excel_create: "Creando hoja de cálculo",
  excel_read: "Leyendo hoja de cálculo",
  excel_edit: "Editando hoja de cálculo",
  excel_find: "Buscando en hoja de cálculo",
  docx_create: "Creando documento",
  docx_read: "Leyendo documento",
  docx_table_read: "Leyendo tabla del documento",
  docx_edit: "Editando documento",
  docx_extract_images: "Extrayendo imágenes",
  pptx_create: "Creando presentación",
  pptx_read: "Leyendo presentación",
  pptx_edit: "Editando presentación",
  pdf_read: "Leyendo PDF",
  pdf_merge: "Uniendo PDF",
  pdf_extract_pages: "Extrayendo páginas",
  pdf_rotate: "Girando páginas",
  pdf_delete_pages: "Eliminando páginas",
  pdf_reorder: "Reordenando páginas",
  pdf_ocr: "Reconociendo texto",
  describe_document: "Describiendo documento",
  sync_integration: "Sincronizando",
  generate_image: "Generando imagen",
  edit_image: "Editando imagen",
  generate_video: "Generando video",
  scheduler_create: "Creando tarea programada",
  scheduler_list: "Listando tareas programadas",
  scheduler_update: "Actualizando tarea programada",
  scheduler_delete: "Eliminando tarea programada",
  scheduler_set_enabled: "Cambiando estado de la tarea",
};

const QUERY_TOOLS = new Set([
  "search_files", "search_calendar", "search_emails", "search_messages", "search_notes", "search_web",
  "search_meeting_transcript", "search_people", "excel_find", "search_tools", "search_skills",
]);
const PATH_TOOLS = new Set([
  "read_file", "fs_write_file", "fs_edit_file", "get_file_info", "list_folder_contents", "excel_create",
  "excel_read", "excel_edit", "excel_find", "docx_create", "docx_read", "docx_table_read", "docx_edit",
  "docx_extract_images", "pptx_create", "pptx_read", "pptx_edit", "pdf_read", "pdf_merge", "pdf_extract_pages",
  "pdf_rotate", "pdf_delete_pages", "pdf_reorder", "pdf_ocr", "describe_document",
]);

const short = (text: string) => (text.length > 40 ? `${text.slice(0, 40)}...` : text);

// The argument a step shows next to its label, or null.
export function keyArgument(name: string, args: string | null | undefined): string | null {
  const a = parseArgs(args);
  if (!a) return null;
  const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);
  let value: string | null = null;
  if (name === "shell_exec") value = text(a.command);
  else if (name === "sync_integration") value = text(a.integration);
  else if (name === "get_email_thread") value = text(a.email_id);
  else if (name.startsWith("delegate_")) value = text(a.prompt);
  else if (name === "scrape_url") {
    const url = text(a.url);
    if (!url) return null;
    try {
      return new URL(url).host || url.slice(0, 40);
    } catch {
      return url.slice(0, 40);
    }
  } else if (PATH_TOOLS.has(name) && (text(a.path) || text(a.file_path))) {
    const path = (text(a.path) ?? text(a.file_path))!;
    return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
  } else if (QUERY_TOOLS.has(name)) value = text(a.query);
  return value === null ? null : short(value);
}

// A failed tool's text as the step shows it: the tool router's error form
// ({"error": true, "message": ...}) by its message, any other text as it is.
export function toolErrorText(text: string | null | undefined): string {
  if (!text) return "Error";
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
      const { error, message } = parsed as { error?: unknown; message?: unknown };
      if ((error === true || (typeof error === "string" && error !== "")) && typeof message === "string" && message)
        return message;
    }
  } catch {
    // not JSON: shown as it is
  }
  return text;
}

// "850ms" below a second, else "1.2s".
export function formatElapsed(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`;
}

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

export interface ApprovalField {
  label: string;
  value: string;
}

export type ApprovalView =
  | { kind: "edit"; path: string | null; old: string; new: string }
  | { kind: "write"; path: string | null; content: string }
  | { kind: "shell"; cwd: string | null; command: string }
  | { kind: "fields"; fields: ApprovalField[]; raw: string };

// The labels of the arguments the writing tools take; others keep their key.
const FIELD_LABELS: Record<string, string> = {
  path: "Archivo",
  file_path: "Archivo",
  output_path: "Destino",
  destination: "Destino",
  source: "Origen",
  command: "Comando",
  cwd: "Directorio",
  working_dir: "Directorio",
  content: "Contenido",
  title: "Título",
  sheets: "Hojas",
  slides: "Diapositivas",
  paragraphs: "Párrafos",
  prompt: "Instrucción",
};

export const FIELD_LINES = 6;
const FIELD_CHARS = 600;

// A value cut to a few lines: what a card can show at a glance.
export function fieldPreview(text: string, lines = FIELD_LINES, chars = FIELD_CHARS): string {
  const all = text.split("\n");
  let shown = all.slice(0, lines).join("\n");
  const cutLines = all.length > lines;
  if (shown.length > chars) return `${shown.slice(0, chars)}…`;
  return cutLines ? `${shown}\n…` : shown;
}

// A structured argument as a person reads it: the texts of a document's
// blocks (a heading, a paragraph, a list's items, a table's rows), a slide's
// title and its blocks, and any other value's texts one per line; never JSON.
export function readableValue(value: unknown): string {
  if (value == null) return "";
  if (typeof value === "string") return value;
  if (typeof value !== "object") return String(value);
  if (Array.isArray(value)) return value.map(readableValue).filter((t) => t !== "").join("\n");
  const o = value as Record<string, unknown>;
  const text = (v: unknown) => readableValue(v);
  const list = (v: unknown) => (Array.isArray(v) ? v : []);
  switch (o.type) {
    case "heading":
      return `${"#".repeat(Math.min(6, Math.max(1, Number(o.level) || 1)))} ${text(o.text)}`;
    case "paragraph":
      return text(o.text);
    case "list":
      return list(o.items).map((item, i) => `${o.ordered === true ? `${i + 1}.` : "•"} ${text(item)}`).join("\n");
    case "table":
      return [o.headers, ...list(o.rows)].filter(Array.isArray).map((row) => (row as unknown[]).map(text).join(" | ")).join("\n");
    case "image":
      return `[Imagen: ${text(o.path)}]`;
    case "page_break":
      return "— Salto de página —";
  }
  return Object.entries(o)
    .filter(([, v]) => v != null && v !== "")
    .map(([key, v]) => (typeof v === "object" || key === "text" ? readableValue(v) : `${FIELD_LABELS[key] ?? key}: ${text(v)}`))
    .filter((t) => t !== "")
    .join("\n");
}

export function approvalView(name: string, args: string | null | undefined): ApprovalView {
  const parsed = parseArgs(args);
  const a = parsed ?? {};
  const str = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : JSON.stringify(v));
  const path = typeof a.path === "string" ? a.path : null;
  if (name === "fs_edit_file") {
    // The tool takes a list of edits; each is shown, one after another.
    const edits = Array.isArray(a.edits) ? (a.edits as Record<string, unknown>[]) : [a];
    const side = (keys: string[]) =>
      edits
        .map((e) => (e && typeof e === "object" ? str(keys.map((k) => e[k]).find((v) => v != null)) : ""))
        .join("\n⋯\n");
    return { kind: "edit", path, old: cut(side(["old_text", "old_string"]), 1500), new: cut(side(["new_text", "new_string"]), 1500) };
  }
  if (name === "fs_write_file") return { kind: "write", path, content: cut(readableValue(a.content), 2000) };
  if (name === "shell_exec") return { kind: "shell", cwd: a.cwd ? str(a.cwd) : a.working_dir ? str(a.working_dir) : null, command: cut(str(a.command), 600) };
  const fields = Object.entries(a)
    .filter(([, v]) => v != null && v !== "")
    .map(([key, v]) => ({
      label: FIELD_LABELS[key] ?? key,
      value: fieldPreview(readableValue(v)),
    }));
  return { kind: "fields", fields, raw: parsed ? JSON.stringify(parsed, null, 2) : (args ?? "") };
}

export const DECISION_TEXT = { reject: "Rechazado", allow_once: "Permitido", allow_turn: "Permitido en este turno" } as const;

// Tool steps as shown: consecutive tool calls (step marks between them do not
// break a run) form one block; a block spanning several iterations is split
// under "Iteración N"; calls of a sub-agent sit inside the delegate step that
// started them.
export interface ToolNode {
  part: ToolCallPart;
  children: ToolCallPart[];
}

export type Segment =
  | { kind: "part"; part: Part; index: number }
  | { kind: "tools"; key: string; iterations: { iteration: number; nodes: ToolNode[] }[]; split: boolean };

export function segmentParts(parts: readonly Part[]): Segment[] {
  const out: Segment[] = [];
  let run: ToolCallPart[] = [];
  const flush = () => {
    if (run.length === 0) return;
    const nodes: ToolNode[] = [];
    let delegate: ToolNode | null = null;
    for (const part of run) {
      if (part.subAgent && delegate) {
        delegate.children.push(part);
        continue;
      }
      const node = { part, children: [] };
      if (part.name.startsWith("delegate_")) delegate = node;
      nodes.push(node);
    }
    const iterations: { iteration: number; nodes: ToolNode[] }[] = [];
    for (const node of nodes) {
      const it = node.part.iteration ?? 0;
      const last = iterations[iterations.length - 1];
      if (last && last.iteration === it) last.nodes.push(node);
      else iterations.push({ iteration: it, nodes: [node] });
    }
    out.push({ kind: "tools", key: run[0]!.id, iterations, split: iterations.length > 1 });
    run = [];
  };
  parts.forEach((part, index) => {
    if (part.kind === "tool") run.push(part);
    else if (part.kind === "step" && run.length > 0) return;
    else {
      flush();
      out.push({ kind: "part", part, index });
    }
  });
  flush();
  return out;
}
