// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { resetBridge } from "../test/bridge";
import {
  KEEP_MS, NOTIFICATIONS_KEY, groupOf, grouped, loadSaved, onCronCompleted, onCronEnded, onCronFailed, onCronStarted, toSaved, unreadBadge, useNotifications,
  type AppNotification, type TaskPayload,
} from "./notifications";
import { resetNotifications } from "../lib/notify";
import { useUi } from "./ui";

const sent: { title: string; body?: string }[] = [];
class FakeNotification {
  static permission = "granted";
  static requestPermission = async () => "granted";
  constructor(title: string, options?: { body?: string }) {
    sent.push({ title, body: options?.body });
  }
}

beforeEach(() => {
  resetBridge();
  resetNotifications();
  sent.length = 0;
  (globalThis as { Notification?: unknown }).Notification = FakeNotification;
  localStorage.clear();
  useNotifications.setState({ notifications: [], activeTasks: new Set() });
  useUi.setState({ toasts: [] });
});
afterEach(() => vi.useRealTimers());

const task = (status: string, extra: Partial<TaskPayload> = {}): TaskPayload => ({ id: "k1", task_type: "downloadfile", status, ...extra });
const state = () => useNotifications.getState();

describe("task notifications", () => {
  it("follows a task from start to end in one entry", () => {
    state().handleTask(task("running", { display_name: "Modelo", progress: { current: 1, total: 4, percentage: 25, message: "Bajando" } }), false, 1000);
    state().handleTask(task("running", { display_name: "Modelo", progress: { current: 2, total: 4, percentage: 50, message: "Mitad" } }), false, 2000);
    expect(state().notifications).toHaveLength(1);
    expect(state().notifications[0]).toMatchObject({ type: "task_started", title: "Modelo", message: "Mitad", isActive: true, progress: { current: 2, percentage: 50 } });
    state().handleTask(task("completed", { display_name: "Modelo" }), false, 3000);
    expect(state().notifications[0]).toMatchObject({ type: "task_completed", title: "Modelo", message: "Finalizada exitosamente", isActive: false, timestamp: 3000 });
    expect(state().notifications[0].progress).toBeUndefined();
    expect(state().activeTasks.size).toBe(0);
  });

  it.each([
    ["completed", false, 0],
    ["completed", true, 1],
    ["failed", true, 1],
    ["cancelled", false, 0],
  ])("a %s task never seen, as notification=%s, adds %d", (status, asNotification, n) => {
    state().handleTask(task(status), asNotification);
    expect(state().notifications).toHaveLength(n);
  });

  it.each([
    ["completed", {}, "task_completed", "Tarea completada", "Finalizada exitosamente"],
    ["failed", { error: "disco lleno" }, "task_failed", "Tarea fallida", "disco lleno"],
    ["failed", {}, "task_failed", "Tarea fallida", "Error desconocido"],
    ["cancelled", {}, "task_cancelled", "Tarea cancelada", "Cancelada por el usuario"],
  ])("%s %j ends as %s", (status, extra, type, title, message) => {
    state().handleTask(task("running"), false);
    expect(state().notifications[0]).toMatchObject({ title: "Tarea en progreso", message: "Procesando..." });
    state().handleTask(task(status, extra), false);
    expect(state().notifications[0]).toMatchObject({ type, title, message });
  });

  it("removing a task's entry makes it inactive", () => {
    state().handleTask(task("running"), false);
    state().remove(state().notifications[0].id);
    expect(state().activeTasks.has("k1")).toBe(false);
  });
});

describe("saving and loading", () => {
  it("saves without progress and inactive, and drops entries older than 7 days", () => {
    const now = Date.UTC(2026, 4, 10);
    state().handleTask(task("running", { progress: { current: 1, total: 2, percentage: 50 } }), false, now);
    const saved = JSON.parse(localStorage.getItem(NOTIFICATIONS_KEY)!);
    expect(saved[0].progress).toBeUndefined();
    expect(saved[0].isActive).toBe(false);
    const old = { ...saved[0], id: "old", timestamp: now - 8 * 86_400_000 };
    const edge = { ...saved[0], id: "edge", timestamp: now - KEEP_MS };
    localStorage.setItem(NOTIFICATIONS_KEY, JSON.stringify([saved[0], old, edge]));
    state().load(now);
    expect(state().notifications.map((n) => n.id)).toEqual([saved[0].id, "edge"]);
  });

  it.each([[null], ["not json"], ['{"a":1}']])("a broken saved list %j loads empty", (raw) => {
    expect(loadSaved(raw, 0)).toEqual([]);
  });

  it("writes the list as JSON text", () => {
    const n: AppNotification = { id: "a", type: "x", title: "t", message: "m", timestamp: 1, read: false, isActive: true, progress: { current: 1, total: 1, percentage: 1 } };
    expect(JSON.parse(toSaved([n]))).toEqual([{ id: "a", type: "x", title: "t", message: "m", timestamp: 1, read: false, isActive: false }]);
  });
});

describe("the bell and its groups", () => {
  it.each([[0, "0"], [99, "99"], [100, "99+"], [5000, "99+"]])("%d unread shows %j", (n, text) => {
    expect(unreadBadge(n)).toBe(text);
  });

  it("groups by day, newest groups first", () => {
    const now = new Date(2026, 4, 10, 15, 0).getTime();
    const at = (y: number, m: number, d: number, h: number) => new Date(y, m, d, h).getTime();
    const cases: [number, string][] = [
      [at(2026, 4, 10, 0), "Hoy"],
      [at(2026, 4, 9, 23), "Ayer"],
      [at(2026, 4, 9, 0), "Ayer"],
      [at(2026, 4, 8, 23), "Esta semana"],
      [now - 7 * 86_400_000 + 1, "Esta semana"],
      [now - 7 * 86_400_000 - 1, "Anterior"],
    ];
    for (const [ts, group] of cases) expect(groupOf(ts, now)).toBe(group);
    const list = cases.map(([timestamp], i) => ({ id: String(i), type: "x", title: "", message: "", timestamp, read: false }));
    expect(grouped([...list].reverse(), now).map((g) => [g.group, g.items.length])).toEqual([["Hoy", 1], ["Ayer", 2], ["Esta semana", 2], ["Anterior", 1]]);
  });
});

describe("scheduled prompts", () => {
  it("a completion adds an entry with its action, a toast and a desktop notification", () => {
    onCronCompleted({ task_id: "c1", name: "Resumen", thread_id: 7, response_preview: "x".repeat(150) });
    expect(state().notifications[0]).toMatchObject({ type: "task_completed", title: "Programador: Resumen", actionLabel: "Ver resultado", threadId: 7 });
    expect(useUi.getState().toasts[0]).toMatchObject({ kind: "success", title: "Resumen", description: "Tarea completada" });
    expect(sent).toEqual([{ title: "Tarea completada: Resumen", body: "x".repeat(100) }]);
  });

  it("a failure that disabled the task is forced through within the minute", () => {
    onCronFailed({ task_id: "c1", name: "Resumen", error: "sin modelo", auto_disabled: false });
    onCronFailed({ task_id: "c1", name: "Resumen", error: "sin modelo", auto_disabled: false });
    onCronFailed({ task_id: "c1", name: "Resumen", error: "sin modelo", auto_disabled: true });
    expect(sent.map((s) => s.title)).toEqual(["Error: Resumen", "Tarea deshabilitada: Resumen"]);
    expect(state().notifications[0]).toMatchObject({ type: "task_failed", title: "Programador: Deshabilitada: Resumen", message: "sin modelo" });
    expect(useUi.getState().toasts.at(-1)).toMatchObject({ kind: "error", description: "Deshabilitada tras 5 fallos consecutivos" });
  });

  it.each([
    ["a completion", () => onCronCompleted({ task_id: "c1", name: "Resumen", thread_id: 7, response_preview: "listo" }), ["task_completed"]],
    ["a failure", () => onCronFailed({ task_id: "c1", name: "Resumen", error: "sin modelo" }), ["task_failed"]],
    ["a skip", () => onCronEnded({ task_id: "c1" }), []],
  ])("a run shows in the bell as running until %s ends it", (_, end, after) => {
    onCronStarted({ task_id: "c1", name: "Resumen" });
    // A repeated start does not add a second running entry.
    onCronStarted({ task_id: "c1", name: "Resumen" });
    expect(state().notifications).toHaveLength(1);
    expect(state().notifications[0]).toMatchObject({ type: "task_started", title: "Programador: Resumen", isActive: true, read: false });
    expect(state().activeTasks.has("cron:c1")).toBe(true);
    // Another task's end leaves this run running.
    onCronEnded({ task_id: "c2" });
    expect(state().notifications[0]!.isActive).toBe(true);
    end();
    expect(state().notifications.map((n) => n.type)).toEqual(after);
    expect(state().activeTasks.has("cron:c1")).toBe(false);
  });

  it("names a nameless task", () => {
    onCronFailed({ task_id: "c2", error: "e" });
    expect(state().notifications[0].title).toBe("Programador: Error: Tarea programada");
  });
});
