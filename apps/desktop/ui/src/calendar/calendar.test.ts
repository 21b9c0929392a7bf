// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, emit, Failure, resetBridge } from "../test/bridge";
import type { CalendarEvent as StoredEvent } from "../lib/ipc_types";
import {
  AT_LEAST_ONE, disableAll, enableAll, filterEvents, isoWeek, meetingLink, mondayOf, mondayOfIsoWeek, monthGrid, onDay, refreshCalendars, weekDays,
  startTimeText, timeText, toggleCalendar, weekMonths, type CalendarSelection,
} from "./logic";
import { followCalendarConfig, restoreCursor, useCalendar, VIEW_KEYS } from "./store";
import { useUi } from "../stores/ui";

// Shaped as the back end lists an event.
const ev = (id: string, start: string, extra: Partial<StoredEvent> = {}) => ({
  id, subject: id, start_datetime: start, end_datetime: start, ...extra,
});

describe("weeks and months", () => {
  it.each([
    ["2026-04-01", [[2026, 3], [2026, 4]]],
    ["2026-03-30", [[2026, 3], [2026, 4]]],
    ["2026-04-15", [[2026, 4]]],
    ["2026-12-31", [[2026, 12], [2027, 1]]],
  ])("the week of %s touches %j", (day, months) => {
    const [y, m, d] = day.split("-").map(Number);
    const monday = mondayOf(new Date(y, m - 1, d));
    expect(monday.getDay()).toBe(1);
    expect(weekMonths(monday).map((x) => [x.year, x.month])).toEqual(months);
  });

  it("ISO weeks go both ways", () => {
    expect(isoWeek(new Date(2026, 0, 1))).toEqual({ week: 1, year: 2026 });
    expect(isoWeek(new Date(2027, 0, 1))).toEqual({ week: 53, year: 2026 });
    const monday = mondayOfIsoWeek(14, 2026);
    expect([monday.getMonth() + 1, monday.getDate()]).toEqual([3, 30]);
  });

  it("a month grid starts on a Monday and covers the month", () => {
    const grid = monthGrid(2026, 3);
    expect(grid[0][0].getDay()).toBe(1);
    expect(grid.flat().some((d) => d.getMonth() === 2 && d.getDate() === 31)).toBe(true);
    expect(grid.every((w) => w.length === 7)).toBe(true);
  });
});

describe("event texts and links", () => {
  it.each([
    [{ start_datetime: "2026-05-10T09:05:00Z", end_datetime: "2026-05-10T10:30:00Z" }, /^\d{2}:05 - \d{2}:30$/],
    [{ start_datetime: "2026-05-10T00:00:00", end_datetime: "2026-05-11T00:00:00", is_all_day: true }, /^Todo el día$/],
  ])("%j", (e, text) => {
    expect(timeText(e)).toMatch(text);
  });

  it.each([
    [{ start_datetime: "2026-05-10T09:05:00Z", end_datetime: "2026-05-10T10:30:00Z" }, /^\d{2}:05$/],
    [{ start_datetime: "2026-05-10T00:00:00", is_all_day: true }, /^$/],
    [{ start_datetime: "" }, /^$/],
  ])("a month cell's chip starts with the start time only: %j", (e, text) => {
    expect(startTimeText(e)).toMatch(text);
  });

  it("reads a time without zone as UTC", () => {
    const withZone = timeText({ start_datetime: "2026-05-10T09:05:00Z", end_datetime: "2026-05-10T10:00:00Z" });
    expect(timeText({ start_datetime: "2026-05-10T09:05:00.0000000", end_datetime: "2026-05-10T10:00:00" })).toBe(withZone);
  });

  it.each([
    ["the meeting address first", { online_meeting_url: "https://meet.example/a", body_content: "x" }, "https://meet.example/a"],
    ["else a join link of the description", { body_content: '<a href="https://teams.microsoft.com/l/meetup-join/19%3a1?a=1&amp;b=2">Unirse</a>' }, "https://teams.microsoft.com/l/meetup-join/19%3a1?a=1&b=2"],
    ["else none", { body_content: "<p>Sala 3</p>" }, null],
  ])("%s", (_, e, link) => {
    expect(meetingLink(e)).toBe(link);
  });

  it("puts an all-day event on its own date", () => {
    const list = [ev("a", "2026-05-10T00:00:00", { is_all_day: true }), ev("b", "2026-05-11T12:00:00Z")];
    expect(onDay(list, new Date(2026, 4, 10)).map((e) => e.id)).toEqual(["a"]);
  });

  // The service gives an all-day event its first date and the day after its
  // last one; every date between shows it, whatever the zone.
  it.each([
    ["a three-day event", "2027-01-01T00:00:00.0000000", "2027-01-04T00:00:00.0000000", ["2027-01-01", "2027-01-02", "2027-01-03"]],
    ["with a zone mark", "2027-01-01T00:00:00Z", "2027-01-04T00:00:00Z", ["2027-01-01", "2027-01-02", "2027-01-03"]],
    ["a one-day event", "2026-12-31T00:00:00", "2027-01-01T00:00:00", ["2026-12-31"]],
    ["an end not after the start", "2027-01-02T00:00:00", "2027-01-02T00:00:00", ["2027-01-02"]],
  ])("shows %s on every day it covers", (_, start, end, days) => {
    const list = [ev("all", start, { end_datetime: end, is_all_day: true })];
    const week = weekDays(mondayOf(new Date(2026, 11, 28))).concat(weekDays(mondayOf(new Date(2027, 0, 4))));
    const shown = week
      .filter((d) => onDay(list, d).length > 0)
      .map((d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`);
    expect(shown).toEqual(days);
  });
});

describe("filters", () => {
  const list = [
    ev("online", "2026-05-10T10:00:00Z", { is_online_meeting: true, calendar_name: "Trabajo" }),
    ev("people", "2026-05-10T10:00:00Z", { attendee_count: 3 }),
    ev("off", "2026-05-10T10:00:00Z", { is_cancelled: true, calendar_name: "Trabajo" }),
  ];
  it.each([
    [[], [], ["online", "people", "off"]],
    [["online", "cancelled"], [], ["online", "off"]],
    [["attendees"], [], ["people"]],
    [[], ["Sin calendario"], ["people"]],
    [["online"], ["Trabajo"], ["online"]],
  ] as const)("types %j, calendars %j", (types, cals, ids) => {
    expect(filterEvents(list, [...types], [...cals]).map((e) => e.id)).toEqual(ids);
  });
});

describe("calendar choice", () => {
  const cals = (...flags: boolean[]): CalendarSelection[] => flags.map((f, i) => ({ id: `c${i}`, name: `C${i}`, is_enabled: f, is_shared: false }));
  it("keeps at least one enabled", () => {
    expect(toggleCalendar(cals(true, false), "c0")).toBe(AT_LEAST_ONE);
    expect((toggleCalendar(cals(true, true), "c0") as CalendarSelection[]).map((c) => c.is_enabled)).toEqual([false, true]);
    expect(disableAll(cals(true, true, true)).map((c) => c.is_enabled)).toEqual([true, false, false]);
    expect(enableAll(cals(false, true)).map((c) => c.is_enabled)).toEqual([true, true]);
  });

  it("a refreshed list keeps known flags and enables new calendars", () => {
    const out = refreshCalendars(cals(false, true), [...cals(true, true), { id: "new", name: "N", is_enabled: false, is_shared: false }]);
    expect(out.map((c) => [c.id, c.is_enabled])).toEqual([["c0", false], ["c1", true], ["new", true]]);
  });
});

describe("calendar store", () => {
  beforeEach(() => {
    resetBridge();
    localStorage.clear();
    useUi.setState({ toasts: [] });
    useCalendar.setState({ mode: "month", events: [], error: null, config: null, results: null, query: "" });
  });

  it("the week of 30 March loads March and April and shows each event once", async () => {
    answers.set("calendar_get_events_by_period", ({ month }: Record<string, unknown>) =>
      month === 3 ? [ev("shared", "2026-03-31T10:00:00Z"), ev("m", "2026-03-30T10:00:00Z")] : [ev("shared", "2026-03-31T10:00:00Z"), ev("a", "2026-04-02T10:00:00Z")],
    );
    useCalendar.setState({ mode: "week" });
    await useCalendar.getState().go(new Date(2026, 3, 1));
    expect(called("calendar_get_events_by_period").map((c) => c.args)).toEqual([{ year: 2026, month: 3 }, { year: 2026, month: 4 }]);
    expect(useCalendar.getState().events.map((e) => e.id).sort()).toEqual(["a", "m", "shared"]);
    expect(localStorage.getItem(VIEW_KEYS.isoWeek)).toBe("14");
  });

  it("the year view loads nothing; a failure shows the error and empties the list", async () => {
    useCalendar.setState({ mode: "year", events: [ev("x", "2026-01-01T00:00:00Z")] });
    await useCalendar.getState().load();
    expect(called("calendar_get_events_by_period")).toHaveLength(0);
    answers.set("calendar_get_events_by_period", new Failure("Failed to fetch events: 500"));
    await useCalendar.getState().setMode("month");
    expect(useCalendar.getState()).toMatchObject({ events: [], error: "Failed to fetch events: 500" });
  });

  it("restores the stored month, else today", () => {
    const today = new Date(2026, 6, 20);
    expect(restoreCursor(today).toDateString()).toBe(today.toDateString());
    localStorage.setItem(VIEW_KEYS.year, "2025");
    localStorage.setItem(VIEW_KEYS.month, "2");
    localStorage.setItem(VIEW_KEYS.day, "31");
    expect(restoreCursor(today).toDateString()).toBe(new Date(2025, 1, 28).toDateString());
    localStorage.removeItem(VIEW_KEYS.day);
    localStorage.setItem(VIEW_KEYS.isoWeek, "14");
    localStorage.setItem(VIEW_KEYS.isoYear, "2026");
    expect(restoreCursor(today).toDateString()).toBe(new Date(2026, 2, 30).toDateString());
  });

  it("saves every choice and takes the configuration the back end announces", async () => {
    answers.set("calendar_update_sync_config", null);
    useCalendar.setState({ config: { enabled_calendars: [{ id: "a", name: "A", is_enabled: true, is_shared: false }, { id: "b", name: "B", is_enabled: true, is_shared: false }] } });
    await useCalendar.getState().disableAll();
    expect(called("calendar_update_sync_config")[0].args).toEqual({
      config: { enabled_calendars: [{ id: "a", name: "A", is_enabled: true, is_shared: false }, { id: "b", name: "B", is_enabled: false, is_shared: false }] },
    });
    await useCalendar.getState().toggleCalendar("a");
    expect(called("calendar_update_sync_config")).toHaveLength(1);
    expect(useUi.getState().toasts[0].title).toBe(AT_LEAST_ONE);
    await followCalendarConfig();
    emit("calendar-config-updated", { enabled_calendars: [{ id: "z", name: "Z", is_enabled: true, is_shared: false }] });
    expect(useCalendar.getState().config?.enabled_calendars.map((c) => c.id)).toEqual(["z"]);
  });

  it("a failed search says so", async () => {
    answers.set("calendar_search_events", new Failure("x"));
    await useCalendar.getState().search("junta");
    expect(useUi.getState().toasts[0].title).toBe("Error al buscar eventos");
    expect(useCalendar.getState().results).toEqual([]);
  });
});
