// Calendar rules that need no store: weeks and months, event times, the
// meeting link, filters and the choice of calendars.
import { parseDate } from "../lib/dates";
import type { CalendarEvent, CalendarEventDetails, CalendarSelection, CalendarSyncConfig } from "../lib/ipc_types";

export type { CalendarSelection, CalendarSyncConfig };

// An event as the view shows it: one of the month's events, a search hit
// under its event's id, or either with its details merged in.
export type ShownEvent = Pick<CalendarEvent, "id" | "start_datetime" | "end_datetime"> &
  Partial<CalendarEvent> &
  Partial<CalendarEventDetails>;

export type CalendarMode = "year" | "month" | "week";

// Local midnight of the Monday of the date's week.
export function mondayOf(date: Date): Date {
  const d = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  const back = (d.getDay() + 6) % 7;
  d.setDate(d.getDate() - back);
  return d;
}

export function weekDays(monday: Date): Date[] {
  return Array.from({ length: 7 }, (_, i) => new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i));
}

// The months (1 to 12) a Monday-to-Sunday week touches, in order.
export function weekMonths(monday: Date): { year: number; month: number }[] {
  const out: { year: number; month: number }[] = [];
  for (const d of weekDays(monday)) {
    const ym = { year: d.getFullYear(), month: d.getMonth() + 1 };
    if (!out.some((o) => o.year === ym.year && o.month === ym.month)) out.push(ym);
  }
  return out;
}

export function mergeById<T extends { id: string }>(lists: T[][]): T[] {
  const seen = new Map<string, T>();
  for (const list of lists) for (const item of list) if (!seen.has(item.id)) seen.set(item.id, item);
  return [...seen.values()];
}

export function isoWeek(date: Date): { week: number; year: number } {
  const d = new Date(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()));
  const day = d.getUTCDay() || 7;
  d.setUTCDate(d.getUTCDate() + 4 - day);
  const year = d.getUTCFullYear();
  const week = Math.ceil(((d.getTime() - Date.UTC(year, 0, 1)) / 86_400_000 + 1) / 7);
  return { week, year };
}

export function mondayOfIsoWeek(week: number, year: number): Date {
  const jan4 = new Date(year, 0, 4);
  const monday = mondayOf(jan4);
  monday.setDate(monday.getDate() + (week - 1) * 7);
  return monday;
}

export function eventStart(e: Pick<ShownEvent, "start_datetime">): Date {
  return new Date(parseDate(e.start_datetime) ?? 0);
}

const TIME = new Intl.DateTimeFormat("es-MX", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

export function timeText(e: Pick<ShownEvent, "start_datetime" | "end_datetime" | "is_all_day">): string {
  if (e.is_all_day) return "Todo el día";
  const start = parseDate(e.start_datetime);
  const end = parseDate(e.end_datetime);
  if (start === null) return "";
  return `${TIME.format(start)} - ${end === null ? "" : TIME.format(end)}`;
}

// A month cell's chip: the start time only, so the title keeps the room.
export function startTimeText(e: Pick<ShownEvent, "start_datetime" | "is_all_day">): string {
  if (e.is_all_day) return "";
  const start = parseDate(e.start_datetime);
  return start === null ? "" : TIME.format(start);
}

// The calendar date an all-day boundary names ("2027-01-01T00:00:00"), as a
// local midnight: all-day events are dates, not instants, so no zone moves them.
function calendarDate(text: string | null | undefined): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text ?? "");
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

// Whether an all-day event covers the local day: from its start date up to,
// not including, its end date (the service's end is the day after the last);
// without a later end, its start date alone.
function allDayCovers(e: ShownEvent, day: Date): boolean {
  const first = calendarDate(e.start_datetime);
  if (!first) return false;
  const want = new Date(day.getFullYear(), day.getMonth(), day.getDate()).getTime();
  const end = calendarDate(e.end_datetime);
  if (!end || end.getTime() <= first.getTime()) return want === first.getTime();
  return want >= first.getTime() && want < end.getTime();
}

// Events of one local day (an all-day event counts on every date it covers).
export function onDay(events: ShownEvent[], day: Date): ShownEvent[] {
  const key = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
  const want = key(day);
  return events
    .filter((e) => (e.is_all_day ? allDayCovers(e, day) : key(eventStart(e)) === want))
    .sort((a, b) => eventStart(a).getTime() - eventStart(b).getTime());
}

const TEAMS_JOIN = /https:\/\/teams\.microsoft\.com\/l\/meetup-join\/[^\s"'<>]+/i;

export function meetingLink(e: Pick<ShownEvent, "online_meeting_url" | "body_content">): string | null {
  if (e.online_meeting_url) return e.online_meeting_url;
  const found = TEAMS_JOIN.exec(e.body_content ?? "");
  return found ? found[0].replace(/&amp;/g, "&") : null;
}

export type EventType = "online" | "allDay" | "attendees" | "cancelled";
export const EVENT_TYPES: { key: EventType; label: string }[] = [
  { key: "online", label: "Reuniones en línea" },
  { key: "allDay", label: "Todo el día" },
  { key: "attendees", label: "Con asistentes" },
  { key: "cancelled", label: "Cancelados" },
];
export const NO_CALENDAR = "Sin calendario";

function hasType(e: ShownEvent, t: EventType): boolean {
  if (t === "online") return e.is_online_meeting === true;
  if (t === "allDay") return e.is_all_day === true;
  if (t === "attendees") return (e.attendee_count ?? 0) > 0;
  return e.is_cancelled === true;
}

export function calendarOf(e: ShownEvent): string {
  return e.calendar_name || NO_CALENDAR;
}

// Any chosen type matches; no choice lets everything through.
export function filterEvents(events: ShownEvent[], types: EventType[], calendars: string[]): ShownEvent[] {
  return events.filter(
    (e) => (types.length === 0 || types.some((t) => hasType(e, t))) && (calendars.length === 0 || calendars.includes(calendarOf(e))),
  );
}

export const AT_LEAST_ONE = "Debes tener al menos un calendario habilitado";

export function toggleCalendar(list: CalendarSelection[], id: string): CalendarSelection[] | string {
  const target = list.find((c) => c.id === id);
  if (!target) return list;
  if (target.is_enabled && list.filter((c) => c.is_enabled).length <= 1) return AT_LEAST_ONE;
  return list.map((c) => (c.id === id ? { ...c, is_enabled: !c.is_enabled } : c));
}

export function enableAll(list: CalendarSelection[]): CalendarSelection[] {
  return list.map((c) => ({ ...c, is_enabled: true }));
}

// At least one stays: the first.
export function disableAll(list: CalendarSelection[]): CalendarSelection[] {
  return list.map((c, i) => ({ ...c, is_enabled: i === 0 }));
}

// A fresh list from the account: known calendars keep their flag, new ones
// come enabled.
export function refreshCalendars(known: CalendarSelection[], available: CalendarSelection[]): CalendarSelection[] {
  return available.map((a) => {
    const k = known.find((c) => c.id === a.id);
    return { ...a, is_enabled: k ? k.is_enabled : true };
  });
}

// The month grid: weeks from the Monday on or before the first.
export function monthGrid(year: number, month: number): Date[][] {
  const first = new Date(year, month - 1, 1);
  let cursor = mondayOf(first);
  const weeks: Date[][] = [];
  do {
    weeks.push(weekDays(cursor));
    cursor = new Date(cursor.getFullYear(), cursor.getMonth(), cursor.getDate() + 7);
  } while (cursor.getMonth() === month - 1 && cursor.getFullYear() === year);
  return weeks;
}

export const MONTHS = new Array(12).fill(0).map((_, i) => new Date(2026, i, 1).toLocaleDateString("es-MX", { month: "long" }));
