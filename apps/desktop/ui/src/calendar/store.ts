// The calendar view's selection, events and calendar choice.
import { create } from "zustand";
import { invoke, listen } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { toast } from "../stores/ui";
import { readInt, STORAGE_KEYS, writeText } from "../lib/storage";
import {
  AT_LEAST_ONE, disableAll, enableAll, isoWeek, mergeById, mondayOf, mondayOfIsoWeek, refreshCalendars, toggleCalendar, weekMonths,
  type CalendarSelection, type ShownEvent, type CalendarMode, type CalendarSyncConfig, type EventType,
} from "./logic";

export const VIEW_KEYS = STORAGE_KEYS.calendar;

const writeInt = (key: string, value: number) => writeText(key, String(value));

// The stored selection as one date; with neither year nor month stored,
// today.
export function restoreCursor(today: Date = new Date()): Date {
  const year = readInt(VIEW_KEYS.year);
  const month = readInt(VIEW_KEYS.month);
  if (year === null && month === null) return new Date(today.getFullYear(), today.getMonth(), today.getDate());
  const y = year ?? today.getFullYear();
  const m = month !== null && month >= 1 && month <= 12 ? month : today.getMonth() + 1;
  const day = readInt(VIEW_KEYS.day);
  if (day === null) {
    // A stored week without its day: that week's Monday.
    const week = readInt(VIEW_KEYS.isoWeek);
    const isoYear = readInt(VIEW_KEYS.isoYear);
    if (week !== null && isoYear !== null && week >= 1 && week <= 53) return mondayOfIsoWeek(week, isoYear);
  }
  const lastDay = new Date(y, m, 0).getDate();
  return new Date(y, m - 1, day !== null && day >= 1 ? Math.min(day, lastDay) : 1);
}

function persistCursor(d: Date): void {
  const w = isoWeek(d);
  writeInt(VIEW_KEYS.year, d.getFullYear());
  writeInt(VIEW_KEYS.month, d.getMonth() + 1);
  writeInt(VIEW_KEYS.isoWeek, w.week);
  writeInt(VIEW_KEYS.isoYear, w.year);
  writeInt(VIEW_KEYS.day, d.getDate());
}

interface CalendarState {
  mode: CalendarMode;
  cursor: Date;
  events: ShownEvent[];
  loading: boolean;
  error: string | null;
  types: EventType[];
  calendars: string[];
  config: CalendarSyncConfig | null;
  query: string;
  results: ShownEvent[] | null;
  searching: boolean;
  setMode(mode: CalendarMode): Promise<void>;
  go(cursor: Date): Promise<void>;
  step(direction: 1 | -1): Promise<void>;
  today(): Promise<void>;
  load(): Promise<void>;
  search(query: string): Promise<void>;
  setFilters(types: EventType[], calendars: string[]): void;
  loadConfig(): Promise<void>;
  setConfig(config: CalendarSyncConfig): void;
  toggleCalendar(id: string): Promise<void>;
  enableAll(): Promise<void>;
  disableAll(): Promise<void>;
  refreshCalendars(): Promise<void>;
}

let serial = 0;

export const useCalendar = create<CalendarState>((set, get) => {
  const saveChoice = async (list: CalendarSelection[]) => {
    const config: CalendarSyncConfig = { ...(get().config ?? {}), enabled_calendars: list };
    get().setConfig(config);
    try {
      await invoke("calendar_update_sync_config", { config });
    } catch (error) {
      toast.error("No se pudo guardar la configuración del calendario", { description: errorText(error) });
    }
  };
  return {
    mode: "month",
    cursor: restoreCursor(),
    events: [],
    loading: false,
    error: null,
    types: [],
    calendars: [],
    config: null,
    query: "",
    results: null,
    searching: false,
    async setMode(mode) {
      set({ mode });
      await get().load();
    },
    async go(cursor) {
      persistCursor(cursor);
      set({ cursor });
      await get().load();
    },
    async step(direction) {
      const { mode, cursor } = get();
      const next = new Date(cursor);
      if (mode === "year") next.setFullYear(cursor.getFullYear() + direction, 0, 1);
      else if (mode === "month") next.setFullYear(cursor.getFullYear(), cursor.getMonth() + direction, 1);
      else next.setDate(cursor.getDate() + 7 * direction);
      await get().go(next);
    },
    async today() {
      const now = new Date();
      await get().go(new Date(now.getFullYear(), now.getMonth(), now.getDate()));
    },
    async load() {
      const { mode, cursor } = get();
      // The year view shows months only.
      if (mode === "year") return;
      const mine = ++serial;
      const months =
        mode === "month" ? [{ year: cursor.getFullYear(), month: cursor.getMonth() + 1 }] : weekMonths(mondayOf(cursor));
      set({ loading: true, error: null });
      try {
        const lists = await Promise.all(
          months.map(async (m) => (await invoke("calendar_get_events_by_period", m)) ?? []),
        );
        if (mine === serial) set({ events: mergeById(lists) });
      } catch (error) {
        if (mine === serial) set({ events: [], error: errorText(error) });
      } finally {
        if (mine === serial) set({ loading: false });
      }
    },
    async search(query) {
      set({ query });
      if (!query.trim()) {
        set({ results: null });
        return;
      }
      set({ searching: true });
      try {
        // A hit names its event by event_id; the list and the details take id.
        const hits = (await invoke("calendar_search_events", { query: query.trim() })) ?? [];
        const results: ShownEvent[] = hits.map((hit) => ({ ...hit, id: hit.event_id }));
        if (get().query === query) set({ results });
      } catch (error) {
        logger.warn("calendar", "Search failed", errorText(error));
        toast.error("Error al buscar eventos");
        set({ results: [] });
      } finally {
        set({ searching: false });
      }
    },
    setFilters: (types, calendars) => set({ types, calendars }),
    async loadConfig() {
      try {
        const config = await invoke("calendar_get_sync_config");
        if (config) set({ config: { ...config, enabled_calendars: config.enabled_calendars ?? [] } });
      } catch (error) {
        logger.warn("calendar", "Could not read the calendar choice", errorText(error));
      }
    },
    setConfig: (config) => set({ config }),
    async toggleCalendar(id) {
      const next = toggleCalendar(get().config?.enabled_calendars ?? [], id);
      if (typeof next === "string") {
        toast.error(AT_LEAST_ONE);
        return;
      }
      await saveChoice(next);
    },
    enableAll: () => saveChoice(enableAll(get().config?.enabled_calendars ?? [])),
    disableAll: () => saveChoice(disableAll(get().config?.enabled_calendars ?? [])),
    async refreshCalendars() {
      try {
        const available = (await invoke("calendar_get_available_calendars")) ?? [];
        const list = refreshCalendars(get().config?.enabled_calendars ?? [], available.map((c) => ({ ...c, is_enabled: true })));
        await saveChoice(list);
        toast.success("Lista de calendarios actualizada");
      } catch (error) {
        toast.error("No se pudo actualizar la lista de calendarios", { description: errorText(error) });
      }
    },
  };
});

let following: Promise<void> | null = null;

// The back end's integration switch also announces the calendar choice.
export function followCalendarConfig(): Promise<void> {
  if (!following) {
    following = listen("calendar-config-updated", ({ payload }) => {
      if (payload && typeof payload === "object" && Array.isArray((payload as CalendarSyncConfig).enabled_calendars)) {
        useCalendar.getState().setConfig(payload as CalendarSyncConfig);
      }
    }).then(() => undefined);
  }
  return following;
}
