import { describe, expect, it } from "vitest";
import {
  customExpression, defaultForm, describeSchedule, formExpression, intervalValue, lastRunText, nextRunText, taskNextRunText,
  readExpression, statusMark, taskTitle, zoneNote, type CustomForm,
} from "./cron";
import { parseDate } from "../lib/dates";

describe("building a schedule from the custom form", () => {
  it.each<[string, CustomForm, string]>([
    ["no day at 7:30", { mode: "time", days: [], hour: 7, minute: 30 }, "30 7 * * *"],
    ["Monday and Friday at 18:15", { mode: "time", days: [5, 1], hour: 18, minute: 15 }, "15 18 * * 1,5"],
    ["all seven days is every day", { mode: "time", days: [0, 1, 2, 3, 4, 5, 6], hour: 9, minute: 0 }, "0 9 * * *"],
    ["Sunday goes last", { mode: "time", days: [0, 6], hour: 8, minute: 45 }, "45 8 * * 6,0"],
    ["every 15 minutes", { mode: "interval", every: 15, unit: "minutes" }, "*/15 * * * *"],
    ["every 3 hours", { mode: "interval", every: 3, unit: "hours" }, "0 */3 * * *"],
    ["90 minutes is refused and counts as 1", { mode: "interval", every: 90, unit: "minutes" }, "*/1 * * * *"],
    ["24 hours is refused and counts as 1", { mode: "interval", every: 24, unit: "hours" }, "0 */1 * * *"],
  ])("%s", (_, form, expr) => {
    expect(customExpression(form)).toBe(expr);
  });

  it.each([["abc", "minutes", 1], ["0", "minutes", 1], ["59", "minutes", 59], ["23", "hours", 23], ["2.5", "hours", 2]] as const)(
    "interval %j of %s reads as %d",
    (raw, unit, n) => expect(intervalValue(raw, unit)).toBe(n),
  );
});

describe("reading an expression back into the form", () => {
  it.each([
    "0 9 * * 1",
    "*/15 * * * *",
    "0 */2 * * *",
    "30 7 * * *",
    "15 18 * * 1,5",
    "45 6 * * 6,0",
  ])("%s comes back unchanged", (expr) => {
    expect(formExpression(readExpression(expr))).toBe(expr);
  });

  it("selects presets, intervals and times", () => {
    expect(readExpression("0 17 * * 5").preset).toBe("Cada viernes a las 5pm");
    expect(readExpression("*/15 * * * *")).toMatchObject({ preset: "Personalizado", mode: "interval", interval: { every: 15, unit: "minutes" } });
    expect(readExpression("15 18 * * 1,5")).toMatchObject({ mode: "time", time: { days: [1, 5], hour: 18, minute: 15 } });
    // Not five fields: custom with the defaults.
    expect(readExpression("@daily")).toEqual({ ...defaultForm(), preset: "Personalizado" });
  });
});

describe("specific times are quarters of an hour", () => {
  it.each([
    ["a minute between quarters builds the quarter before it", { mode: "time", days: [], hour: 0, minute: 52 } as CustomForm, "45 0 * * *"],
    ["a minute out of range builds :00", { mode: "time", days: [1], hour: 8, minute: 75 } as CustomForm, "0 8 * * 1"],
  ])("%s", (_, form, expr) => expect(customExpression(form)).toBe(expr));

  it("an expression with another minute opens on a quarter the form offers", () => {
    expect(readExpression("7 9 * * *").time).toMatchObject({ hour: 9, minute: 0 });
    expect(readExpression("44 9 * * 1").time).toMatchObject({ hour: 9, minute: 30 });
  });
});

describe("the zone a task is read in", () => {
  it.each([
    ["a task in the desktop's zone says nothing more", { schedule_expr: "45 0 * * *", schedule_tz: "UTC" }, "UTC", ""],
    ["a task in another zone names it", { schedule_expr: "45 0 * * *", schedule_tz: "America/Mexico_City" }, "UTC",
      " (hora de America/Mexico_City)"],
    ["an interval does not depend on the zone", { schedule_expr: "*/15 * * * *", schedule_tz: "America/Mexico_City" }, "UTC", ""],
    ["an unknown desktop zone says nothing", { schedule_expr: "0 9 * * *", schedule_tz: "America/Mexico_City" }, null, ""],
  ])("%s", (_, task, desktop, note) => expect(zoneNote(task, desktop)).toBe(note));
});

describe("schedule descriptions", () => {
  it.each([
    ["0 * * * *", "Cada hora"],
    ["*/15 * * * *", "Cada 15 minutos"],
    ["0 */4 * * *", "Cada 4 horas"],
    ["30 7 * * *", "Cada día a las 7:30"],
    ["15 18 * * 1,5", "lun, vie a las 18:15"],
    ["5 9 * * 0,3,6", "dom, mié, sáb a las 9:05"],
    ["bad", "bad"],
    ["0 9 1 * mon", "0 9 1 * mon"],
  ])("%s is %j", (expr, text) => {
    expect(describeSchedule(expr)).toBe(text);
  });
});

describe("run times", () => {
  const now = Date.UTC(2026, 4, 10, 12, 0, 0);
  const at = (ms: number) => new Date(now + ms).toISOString();
  it.each([
    [null, "—"],
    [at(-1000), "Pendiente"],
    [at(30_000), "En menos de 1 min"],
    [at(25 * 60_000), "En 25 min"],
    [at(5 * 3_600_000 + 10 * 60_000), "En 5 hrs"],
  ])("next run %s is %j", (next, text) => {
    expect(nextRunText(next, now)).toBe(text);
  });

  it.each([
    [null, "Nunca ejecutada"],
    [at(-20_000), "Hace menos de 1 min"],
    [at(-7 * 60_000), "Hace 7 min"],
    [at(-3 * 3_600_000), "Hace 3 hrs"],
  ])("last run %s is %j", (last, text) => {
    expect(lastRunText(last, now)).toBe(text);
  });

  it.each([
    [true, at(30_000), "En menos de 1 min"],
    [false, at(30_000), "—"],
    [false, null, "—"],
  ])("a task enabled=%s with next run %s shows %j", (enabled, next_run, text) => {
    expect(taskNextRunText({ enabled, next_run }, now)).toBe(text);
  });

  it("reads a date without zone as UTC", () => {
    expect(parseDate("2026-05-10 12:00:00")).toBe(now);
    expect(parseDate("2026-05-10T12:00:00")).toBe(now);
    expect(parseDate("2026-05-10T14:00:00+02:00")).toBe(now);
    expect(nextRunText("2026-05-10T12:10:00", now)).toBe("En 10 min");
  });

  it("falls back to a long date a day or more away", () => {
    expect(nextRunText(at(3 * 86_400_000), now)).toMatch(/\d/);
    expect(nextRunText(at(3 * 86_400_000), now)).not.toMatch(/^En /);
  });
});

describe("status and names", () => {
  it.each([
    ["success", "2026-01-01T00:00:00Z", { kind: "success", text: "" }],
    ["error: sin modelo", "2026-01-01T00:00:00Z", { kind: "error", text: "sin modelo" }],
    ["skipped: ya en curso", "2026-01-01T00:00:00Z", { kind: "skipped", text: "ya en curso" }],
    ["skipped: ya en curso", null, { kind: "skipped", text: "Saltada" }],
    [null, null, null],
  ])("%j", (status, last, mark) => {
    expect(statusMark(status, last)).toEqual(mark);
  });

  it("names a task without name", () => {
    expect(taskTitle({ name: null })).toBe("Sin nombre");
    expect(taskTitle({ name: "  " })).toBe("Sin nombre");
    expect(taskTitle({ name: "Resumen" })).toBe("Resumen");
  });
});
