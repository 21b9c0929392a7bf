// The notification centre: background tasks and scheduled prompts, kept in
// local storage for a week.
import { create } from "zustand";
import { listen, type EventMap } from "../lib/ipc";
import type { TaskStatusUpdate } from "../lib/ipc_types";
import { sendNotification } from "../lib/notify";
import { readText, STORAGE_KEYS, writeText } from "../lib/storage";
import { toast, useUi } from "./ui";
import { useChat } from "../chat/store";

export const NOTIFICATIONS_KEY = STORAGE_KEYS.notifications;
export const KEEP_MS = 10_080 * 60_000;

export interface NotificationProgress {
  current: number;
  total: number;
  percentage: number;
}

export interface AppNotification {
  id: string;
  type: string; // task_started, task_completed, task_failed, task_cancelled, warning, error, or information
  title: string;
  message: string;
  timestamp: number;
  read: boolean;
  taskId?: string;
  progress?: NotificationProgress;
  isActive?: boolean;
  actionLabel?: string;
  threadId?: number;
}

// The task events' payload, read field by field: a part of one is shown too.
export type TaskPayload = TaskStatusUpdate;

let counter = 0;
const newId = () => `n-${Date.now()}-${++counter}`;

export function loadSaved(raw: string | null, now: number): AppNotification[] {
  if (!raw) return [];
  try {
    const list = JSON.parse(raw) as AppNotification[];
    if (!Array.isArray(list)) return [];
    return list.filter((n) => n && typeof n.timestamp === "number" && now - n.timestamp <= KEEP_MS);
  } catch {
    return [];
  }
}

// What is saved: no progress, nothing active (a task does not survive a restart).
export function toSaved(list: AppNotification[]): string {
  return JSON.stringify(list.map(({ progress: _progress, ...rest }) => ({ ...rest, isActive: false })));
}

export function unreadBadge(count: number): string {
  return count > 99 ? "99+" : String(count);
}

export type Group = "Hoy" | "Ayer" | "Esta semana" | "Anterior";
export const GROUPS: Group[] = ["Hoy", "Ayer", "Esta semana", "Anterior"];

export function groupOf(timestamp: number, now: number): Group {
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const start = today.getTime();
  if (timestamp >= start) return "Hoy";
  if (timestamp >= start - 86_400_000) return "Ayer";
  if (timestamp >= now - 7 * 86_400_000) return "Esta semana";
  return "Anterior";
}

export function grouped(list: AppNotification[], now: number): { group: Group; items: AppNotification[] }[] {
  return GROUPS.map((group) => ({ group, items: list.filter((n) => groupOf(n.timestamp, now) === group) })).filter((g) => g.items.length > 0);
}

interface NotificationsState {
  notifications: AppNotification[];
  activeTasks: Set<string>;
  load(now?: number): void;
  add(n: Omit<AppNotification, "id" | "timestamp" | "read"> & { timestamp?: number }): void;
  remove(id: string): void;
  markAllRead(): void;
  clearAll(): void;
  handleTask(task: TaskPayload, asNotification: boolean, now?: number): void;
}

function save(list: AppNotification[]): void {
  // Storage full or unavailable: the centre still works for this session.
  writeText(NOTIFICATIONS_KEY, toSaved(list));
}

const TERMINAL: Record<string, { type: string; title: string; message: (t: TaskPayload) => string }> = {
  completed: { type: "task_completed", title: "Tarea completada", message: (t) => t.progress?.message || "Finalizada exitosamente" },
  cancelled: { type: "task_cancelled", title: "Tarea cancelada", message: () => "Cancelada por el usuario" },
  failed: { type: "task_failed", title: "Tarea fallida", message: (t) => (typeof t.error === "string" && t.error) || "Error desconocido" },
};

function progressOf(task: TaskPayload): NotificationProgress | undefined {
  const p = task.progress;
  if (!p) return undefined;
  return { current: Number(p.current ?? 0), total: Number(p.total ?? 0), percentage: Number(p.percentage ?? 0) };
}

export const useNotifications = create<NotificationsState>((set, get) => {
  const commit = (notifications: AppNotification[], activeTasks = get().activeTasks) => {
    set({ notifications, activeTasks });
    save(notifications);
  };
  return {
    notifications: [],
    activeTasks: new Set(),
    load(now = Date.now()) {
      const raw = readText(NOTIFICATIONS_KEY);
      set({ notifications: loadSaved(raw, now), activeTasks: new Set() });
    },
    add(n) {
      const entry: AppNotification = { ...n, id: newId(), timestamp: n.timestamp ?? Date.now(), read: false };
      commit([entry, ...get().notifications]);
    },
    remove(id) {
      const gone = get().notifications.find((n) => n.id === id);
      const active = new Set(get().activeTasks);
      if (gone?.taskId) active.delete(gone.taskId);
      commit(get().notifications.filter((n) => n.id !== id), active);
    },
    markAllRead() {
      commit(get().notifications.map((n) => (n.read ? n : { ...n, read: true })));
    },
    clearAll() {
      commit([], new Set());
    },
    handleTask(task, asNotification, now = Date.now()) {
      const id = task.id;
      if (!id || !task.status) return;
      const name = typeof task.display_name === "string" && task.display_name ? task.display_name : null;
      const list = get().notifications;
      const active = new Set(get().activeTasks);
      const existing = list.find((n) => n.taskId === id);
      if (task.status === "running" || task.status === "pending") {
        if (active.has(id) && existing) {
          commit(list.map((n) => (n === existing ? { ...n, progress: progressOf(task), message: task.progress?.message || n.message } : n)));
          return;
        }
        active.add(id);
        const entry: AppNotification = {
          id: newId(), type: "task_started", title: name ?? "Tarea en progreso", message: task.progress?.message || "Procesando...",
          timestamp: now, read: false, taskId: id, progress: progressOf(task), isActive: true,
        };
        commit([entry, ...list], active);
        return;
      }
      const end = TERMINAL[task.status];
      if (!end) return;
      const ended = { type: end.type, title: name ?? end.title, message: end.message(task), progress: undefined, isActive: false };
      if (active.has(id)) {
        active.delete(id);
        if (existing) commit(list.map((n) => (n === existing ? { ...n, ...ended, timestamp: now } : n)), active);
        else commit([{ id: newId(), ...ended, timestamp: now, read: false, taskId: id }, ...list], active);
      } else if (existing) {
        commit(list.map((n) => (n === existing ? { ...n, ...ended } : n)), active);
      } else if (asNotification) {
        commit([{ id: newId(), ...ended, timestamp: now, read: false, taskId: id }, ...list], active);
      }
    },
  };
});

const firstChars = (text: string, n: number) => Array.from(text).slice(0, n).join("");

// A scheduled prompt's run shows in the bell as a running task until it ends.
const cronTaskId = (taskId: string | undefined) => `cron:${taskId ?? ""}`;

export function onCronStarted(p: Partial<EventMap["cron://task-started"]>): void {
  const taskId = cronTaskId(p?.task_id);
  const state = useNotifications.getState();
  if (state.activeTasks.has(taskId)) return;
  const active = new Set(state.activeTasks).add(taskId);
  const entry: AppNotification = {
    id: newId(), type: "task_started", title: `Programador: ${p?.name || "Tarea programada"}`, message: "Ejecutando...",
    timestamp: Date.now(), read: false, taskId, isActive: true,
  };
  useNotifications.setState({ notifications: [entry, ...state.notifications], activeTasks: active });
  save(useNotifications.getState().notifications);
}

// The run's end: its running entry goes; the end's own notice follows.
export function onCronEnded(p: { task_id?: string } | null): void {
  const taskId = cronTaskId(p?.task_id);
  const state = useNotifications.getState();
  const running = state.notifications.find((n) => n.taskId === taskId && n.isActive);
  if (running) state.remove(running.id);
}

export function onCronCompleted(p: Partial<EventMap["cron://task-completed"]>): void {
  onCronEnded(p);
  const name = p?.name || "Tarea programada";
  const preview = p?.response_preview ?? "";
  const threadId = typeof p?.thread_id === "number" ? p.thread_id : undefined;
  const openThread = () => {
    if (threadId === undefined) return;
    useUi.getState().setView("chat");
    void useChat.getState().openThread(threadId);
  };
  useNotifications.getState().add({
    type: "task_completed", title: `Programador: ${name}`, message: preview, actionLabel: "Ver resultado", threadId,
  });
  toast.success(name, { description: "Tarea completada", action: { label: "Ver resultado", onClick: openThread } });
  sendNotification(p?.task_id ?? name, `Tarea completada: ${name}`, firstChars(preview, 100));
}

export function onCronFailed(p: Partial<EventMap["cron://task-failed"]>): void {
  onCronEnded(p);
  const name = p?.name || "Tarea programada";
  const disabled = p?.auto_disabled === true;
  const error = p?.error ?? "";
  const title = `Programador: ${disabled ? "Deshabilitada: " : "Error: "}${name}`;
  useNotifications.getState().add({ type: "task_failed", title, message: error });
  toast.error(title, { description: disabled ? "Deshabilitada tras 5 fallos consecutivos" : error });
  sendNotification(p?.task_id ?? name, `${disabled ? "Tarea deshabilitada: " : "Error: "}${name}`, firstChars(error, 100), { force: disabled });
}

let registered: Promise<() => void> | null = null;

// Registered once the user is signed in; lives as long as the page.
export function registerNotificationListeners(): Promise<() => void> {
  if (!registered) {
    useNotifications.getState().load();
    registered = Promise.all([
      listen("task-status-update", ({ payload }) => payload && useNotifications.getState().handleTask(payload, false)),
      listen("task-notification", ({ payload }) => payload && useNotifications.getState().handleTask(payload, true)),
      listen("cron://task-completed", ({ payload }) => onCronCompleted(payload)),
      listen("cron://task-failed", ({ payload }) => onCronFailed(payload)),
      listen("cron://task-started", ({ payload }) => onCronStarted(payload)),
      listen("cron://task-skipped", ({ payload }) => onCronEnded(payload)),
    ]).then((stops) => () => stops.forEach((s) => s()));
  }
  return registered;
}
