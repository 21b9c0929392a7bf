// The scheduled prompts' five-field schedules: built from the form, read back
// into it, and described for the list.
import { parseDate } from "../lib/dates";
import type { CronTask } from "../lib/ipc_types";

export type { CronTask };

export const PRESETS: { label: string; expr: string }[] = [
  { label: "Cada hora", expr: "0 * * * *" },
  { label: "Cada día a las 9am", expr: "0 9 * * *" },
  { label: "Cada lunes a las 9am", expr: "0 9 * * 1" },
  { label: "Cada viernes a las 5pm", expr: "0 17 * * 5" },
];
export const CUSTOM = "Personalizado";

// Buttons in order Monday to Sunday; cron counts Sunday as 0.
export const DAY_BUTTONS: { label: string; value: number }[] = [
  { label: "L", value: 1 }, { label: "M", value: 2 }, { label: "X", value: 3 }, { label: "J", value: 4 },
  { label: "V", value: 5 }, { label: "S", value: 6 }, { label: "D", value: 0 },
];
const DAY_NAMES = ["dom", "lun", "mar", "mié", "jue", "vie", "sáb"];
export const MINUTES = [0, 15, 30, 45];

// A specific time's minute is a quarter: any other reads as the quarter
// before it, so the form shows what it will store.
export function quarterMinute(m: number): number {
  return Number.isInteger(m) && m >= 0 && m <= 59 ? m - (m % 15) : 0;
}

// The desktop's own time zone, in which the page's times are picked; null
// when the web view cannot tell (the back end's default zone then applies).
export function desktopZone(): string | null {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || null;
  } catch {
    return null;
  }
}

// Whether a schedule names a time of day (and so depends on the zone).
export function atTimeOfDay(expr: string): boolean {
  const fields = expr.trim().split(/\s+/);
  return fields.length === 5 && /^\d+$/.test(fields[0]!) && /^\d+$/.test(fields[1]!);
}

// A task read in another zone than the desktop's says which one.
export function zoneNote(task: { schedule_expr: string; schedule_tz?: string }, desktop: string | null): string {
  if (!task.schedule_tz || !desktop || task.schedule_tz === desktop || !atTimeOfDay(task.schedule_expr)) return "";
  return ` (hora de ${task.schedule_tz})`;
}

export type CustomForm =
  | { mode: "time"; days: number[]; hour: number; minute: number }
  | { mode: "interval"; every: number; unit: "minutes" | "hours" };

export interface ScheduleForm {
  preset: string; // a preset's label or CUSTOM
  time: { days: number[]; hour: number; minute: number };
  interval: { every: number; unit: "minutes" | "hours" };
  mode: "time" | "interval";
}

export function defaultForm(): ScheduleForm {
  return { preset: PRESETS[0].label, mode: "time", time: { days: [], hour: 9, minute: 0 }, interval: { every: 30, unit: "minutes" } };
}

// An invalid number counts as 1; the range keeps 90 minutes out.
export function intervalValue(raw: number | string, unit: "minutes" | "hours"): number {
  const n = typeof raw === "number" ? raw : Number.parseInt(raw, 10);
  const max = unit === "minutes" ? 59 : 23;
  if (!Number.isInteger(n) || n < 1 || n > max) return 1;
  return n;
}

export function customExpression(form: CustomForm): string {
  if (form.mode === "interval") {
    const n = intervalValue(form.every, form.unit);
    return form.unit === "minutes" ? `*/${n} * * * *` : `0 */${n} * * *`;
  }
  const days = [...new Set(form.days)].filter((d) => d >= 0 && d <= 6);
  // None or all seven: every day.
  const dayField = days.length === 0 || days.length === 7 ? "*" : sortDays(days).join(",");
  return `${quarterMinute(form.minute)} ${form.hour} * * ${dayField}`;
}

// Monday first, Sunday last, as the buttons show them.
function sortDays(days: number[]): number[] {
  return [...days].sort((a, b) => (a === 0 ? 7 : a) - (b === 0 ? 7 : b));
}

export function formExpression(form: ScheduleForm): string {
  const preset = PRESETS.find((p) => p.label === form.preset);
  if (preset) return preset.expr;
  return customExpression(form.mode === "time" ? { mode: "time", ...form.time } : { mode: "interval", ...form.interval });
}

const STEP = /^\*\/(\d+)$/;

// An existing expression back into the form it came from.
export function readExpression(expr: string): ScheduleForm {
  const form = defaultForm();
  const trimmed = expr.trim();
  const preset = PRESETS.find((p) => p.expr === trimmed);
  if (preset) return { ...form, preset: preset.label };
  form.preset = CUSTOM;
  const fields = trimmed.split(/\s+/);
  if (fields.length !== 5) return form;
  const [minute, hour, , , dow] = fields;
  const minuteStep = STEP.exec(minute);
  if (minuteStep) return { ...form, mode: "interval", interval: { every: Number(minuteStep[1]), unit: "minutes" } };
  const hourStep = STEP.exec(hour);
  if (hourStep) return { ...form, mode: "interval", interval: { every: Number(hourStep[1]), unit: "hours" } };
  const days = dow === "*" ? [] : dow.split(",").map(Number).filter((d) => Number.isInteger(d) && d >= 0 && d <= 7).map((d) => d % 7);
  const h = Number(hour);
  const m = Number(minute);
  return {
    ...form,
    mode: "time",
    time: { days, hour: Number.isInteger(h) ? h : 9, minute: quarterMinute(m) },
  };
}

export function describeSchedule(expr: string): string {
  const trimmed = expr.trim();
  const preset = PRESETS.find((p) => p.expr === trimmed);
  if (preset) return preset.label;
  const fields = trimmed.split(/\s+/);
  if (fields.length !== 5) return expr;
  const [minute, hour, , , dow] = fields;
  const minuteStep = STEP.exec(minute);
  if (minuteStep) return `Cada ${minuteStep[1]} minutos`;
  const hourStep = STEP.exec(hour);
  if (hourStep) return `Cada ${hourStep[1]} horas`;
  const h = Number(hour);
  const m = Number(minute);
  if (!/^\d+$/.test(hour) || !/^\d+$/.test(minute) || h > 23 || m > 59) return expr;
  const time = `${h}:${String(m).padStart(2, "0")}`;
  if (dow === "*") return `Cada día a las ${time}`;
  const days = dow.split(",");
  if (!days.every((d) => /^[0-7]$/.test(d))) return expr;
  return `${days.map((d) => DAY_NAMES[Number(d) % 7]).join(", ")} a las ${time}`;
}

export function nextRunText(next: string | null, now: number): string {
  const at = parseDate(next);
  if (at === null) return "—";
  const diff = at - now;
  if (diff < 0) return "Pendiente";
  if (diff < 60_000) return "En menos de 1 min";
  if (diff < 3_600_000) return `En ${Math.round(diff / 60_000)} min`;
  if (diff < 86_400_000) return `En ${Math.round(diff / 3_600_000)} hrs`;
  return new Date(at).toLocaleString("es-MX", { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

// A disabled task has no next run, whatever time the store still holds.
export function taskNextRunText(task: Pick<CronTask, "enabled" | "next_run">, now: number): string {
  return nextRunText(task.enabled ? task.next_run : null, now);
}

export function lastRunText(last: string | null, now: number): string {
  const at = parseDate(last);
  if (at === null) return "Nunca ejecutada";
  const diff = Math.max(0, now - at);
  if (diff < 60_000) return "Hace menos de 1 min";
  if (diff < 3_600_000) return `Hace ${Math.round(diff / 60_000)} min`;
  if (diff < 86_400_000) return `Hace ${Math.round(diff / 3_600_000)} hrs`;
  return new Date(at).toLocaleString("es-MX", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

export type StatusMark = { kind: "success" | "error" | "skipped"; text: string } | null;

export function statusMark(status: string | null, lastRun: string | null): StatusMark {
  if (!status) return null;
  if (status === "success") return { kind: "success", text: "" };
  if (status.startsWith("error: ")) return { kind: "error", text: status.slice(7) };
  if (status.startsWith("skipped: ")) return { kind: "skipped", text: lastRun ? status.slice(9) : "Saltada" };
  return null;
}

export function taskTitle(task: Pick<CronTask, "name">): string {
  return task.name?.trim() ? task.name : "Sin nombre";
}
