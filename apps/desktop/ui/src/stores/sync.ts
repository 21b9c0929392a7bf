// Pipeline runs per integration: starting and cancelling them, their
// progress for the header's panel, and the automatic schedule the back
// end's scheduler keeps.
import { create } from "zustand";
import { invoke, listen, type EventMap } from "../lib/ipc";
import type { PipelineCompleted, PipelineProgressEvent, ScheduleStatus } from "../lib/ipc_types";
import { neutralizeBidi } from "../lib/bidi";
import { errorText, pipelineFailureText } from "../lib/errors";
import { logger } from "../lib/logger";
import { isEnabled, useIntegrations, type IntegrationKey } from "./integrations";
import { useNotifications } from "./notifications";
import { toast } from "./ui";

export type PipelineKey = "email" | "teams" | "onenote" | "onedrive" | "files";
export const PIPELINES: PipelineKey[] = ["email", "teams", "onenote", "onedrive", "files"];
export const SCHEDULED: Exclude<PipelineKey, "files">[] = ["email", "teams", "onenote", "onedrive"];

const LABELS: Record<string, string> = {
  calendar: "Calendario", email: "Correo", teams: "Teams", onenote: "OneNote", onedrive: "OneDrive", files: "Archivos",
};

// Every spelling the back end uses for one integration, as the pipeline's key.
export function pipelineKey(name: string | null | undefined): PipelineKey | null {
  const n = (name ?? "").toLowerCase();
  const map: Record<string, PipelineKey> = {
    email: "email", outlook: "email", mail: "email", teams: "teams", onenote: "onenote", one_note: "onenote",
    onedrive: "onedrive", one_drive: "onedrive", files: "files",
  };
  return map[n] ?? null;
}

export function integrationLabel(name: string): string {
  const key = pipelineKey(name) ?? name;
  return LABELS[key] ?? name;
}

// The integration whose switch allows a pipeline; files need none.
export function integrationOf(key: PipelineKey): IntegrationKey | null {
  if (key === "files") return null;
  return key === "email" ? "outlook" : key;
}

export function pipelineAllowed(key: PipelineKey): boolean {
  const integration = integrationOf(key);
  return integration === null || isEnabled(useIntegrations.getState().config, integration);
}

export type MarkState = "done" | "active" | "pending" | "failed";
export const PHASE_LABELS = ["Sync", "Index", "Embeddings"] as const;

const BY_PIPELINE_PHASE: Record<string, number> = { syncing: 0, indexing: 1, generating_embeddings: 2 };
const BY_PHASE: Record<string, number> = { discovery: 0, download: 0, storage: 1, embeddings: 2 };
// Names a completed phase may carry, by mark.
const NAMES = [["syncing", "discovery", "download", "sync"], ["indexing", "storage", "index"], ["generating_embeddings", "embeddings"]];

export function phaseMarks(p: Pick<PipelineProgressEvent, "phase" | "pipelinePhase" | "completedPhases">): MarkState[] {
  if (p.phase === "failed" || p.pipelinePhase === "failed") return ["failed", "failed", "failed"];
  const byPipeline = p.pipelinePhase ? BY_PIPELINE_PHASE[p.pipelinePhase] : undefined;
  const current: number = byPipeline ?? (p.phase ? BY_PHASE[p.phase] : undefined) ?? 0;
  const completed = new Set((p.completedPhases ?? []).map((c) => c.toLowerCase()));
  return PHASE_LABELS.map((_, i) => {
    if (i < current || NAMES[i].some((n) => completed.has(n))) return "done";
    return i === current ? "active" : "pending";
  });
}

export interface SyncStatus {
  isSyncing: boolean;
  lastSync: number | null;
  lastError: string | null;
}

export interface RunResult {
  status: "completed" | "failed";
  items_created: number;
  items_deleted: number;
  items_failed: number;
  error: string | null;
  at: number;
}

// What the page knows of an integration's schedule: the scheduler's answer,
// or only what its events told since.
export type KnownSchedule = Partial<ScheduleStatus> & { backedOff?: boolean };

const idle = (): SyncStatus => ({ isSyncing: false, lastSync: null, lastError: null });

interface SyncState {
  status: Record<PipelineKey, SyncStatus>;
  intervals: Record<PipelineKey, number>;
  schedules: Partial<Record<PipelineKey, KnownSchedule>>;
  paused: boolean;
  triggerSync(key: PipelineKey): Promise<void>;
  cancelSync(key: PipelineKey): Promise<void>;
}

export const useSync = create<SyncState>(() => ({
  status: { email: idle(), teams: idle(), onenote: idle(), onedrive: idle(), files: idle() },
  intervals: { email: 0, teams: 0, onenote: 0, onedrive: 0, files: 0 },
  schedules: {},
  paused: false,
  triggerSync: (key) => triggerSync(key),
  cancelSync: (key) => cancelSync(key),
}));

interface ProgressState {
  progress: Partial<Record<PipelineKey, PipelineProgressEvent>>;
  results: Partial<Record<PipelineKey, RunResult>>;
  history: Partial<Record<PipelineKey, RunResult[]>>;
  cancelling: Partial<Record<PipelineKey, boolean>>;
  // A finished run whose first error the panel still shows, until the user
  // puts it away or the integration runs again.
  notices: Partial<Record<PipelineKey, RunResult>>;
  panelOpen: boolean;
  setPanelOpen(open: boolean): void;
  dismissNotice(key: PipelineKey): void;
}

export const HISTORY_MAX = 50;

export const useProgress = create<ProgressState>((set) => ({
  progress: {},
  results: {},
  history: {},
  cancelling: {},
  notices: {},
  panelOpen: false,
  setPanelOpen: (open) => set({ panelOpen: open }),
  dismissNotice: (key) => clearNotice(key, set),
}));

function clearNotice(key: PipelineKey, set = useProgress.setState): void {
  set((s) => {
    if (!s.notices[key]) return {};
    const notices = { ...s.notices };
    delete notices[key];
    return { notices };
  });
}

function setStatus(key: PipelineKey, patch: Partial<SyncStatus>): void {
  useSync.setState((s) => ({ status: { ...s.status, [key]: { ...s.status[key], ...patch } } }));
}

export function setProgress(key: PipelineKey, p: PipelineProgressEvent | null): void {
  useProgress.setState((s) => {
    const progress = { ...s.progress };
    const first = Object.keys(progress).length === 0;
    if (p) progress[key] = p;
    else delete progress[key];
    // The panel opens by itself when the first run starts.
    return { progress, panelOpen: p && first ? true : s.panelOpen };
  });
}

function clearCancel(key: PipelineKey): void {
  useProgress.setState((s) => ({ cancelling: { ...s.cancelling, [key]: false } }));
}

function recordResult(key: PipelineKey, result: RunResult): void {
  useProgress.setState((s) => ({
    results: { ...s.results, [key]: result },
    history: { ...s.history, [key]: [result, ...(s.history[key] ?? [])].slice(0, HISTORY_MAX) },
  }));
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

function stampSyncTime(key: PipelineKey): void {
  const integration = integrationOf(key);
  if (!integration) return;
  void invoke("update_integration_sync_time", { integration, timestamp: nowSeconds() }).catch((e) =>
    logger.warn("sync", "Could not store the sync time", errorText(e)),
  );
}

export async function triggerSync(key: PipelineKey): Promise<void> {
  if (useSync.getState().status[key].isSyncing || !pipelineAllowed(key)) return;
  setStatus(key, { isSyncing: true, lastError: null });
  clearNotice(key);
  setProgress(key, {
    integration: key, phase: "discovery", pipelinePhase: "syncing", current: 0, total: 0, percentage: 0,
    message: "Iniciando pipeline...", cancellable: true,
  });
  try {
    const answer = await invoke("pipeline_start", { integration: key });
    stampSyncTime(key);
    setProgress(key, null);
    const errors = Array.isArray(answer?.errors) ? answer.errors.map(String) : [];
    setStatus(key, { isSyncing: false, lastSync: Date.now(), lastError: errors.length ? errors.join(", ") : null });
  } catch (error) {
    setProgress(key, null);
    setStatus(key, { isSyncing: false, lastError: pipelineFailureText(error) });
  }
}

export async function cancelSync(key: PipelineKey): Promise<void> {
  useProgress.setState((s) => ({ cancelling: { ...s.cancelling, [key]: true } }));
  try {
    await invoke("pipeline_cancel", { integration: key });
  } catch (error) {
    clearCancel(key);
    logger.warn("sync", "Cancel failed", errorText(error));
  }
}

export const eventHandlers = {
  started(p: EventMap["pipeline://started"]) {
    const key = pipelineKey(p?.integration);
    if (!key) return;
    setStatus(key, { isSyncing: true });
    clearNotice(key);
  },
  progress(p: PipelineProgressEvent | null) {
    const key = pipelineKey(p?.integration);
    if (key && p) setProgress(key, p);
  },
  completed(p: PipelineCompleted | null) {
    const key = pipelineKey(p?.integration);
    if (!key || !p) return;
    setProgress(key, null);
    clearCancel(key);
    const errors = Array.isArray(p.errors) ? p.errors.map(String) : [];
    const failed = Number(p.items_failed ?? 0);
    const result: RunResult = {
      status: p.success ? "completed" : "failed", items_created: Number(p.items_synced ?? 0),
      items_deleted: Number(p.items_deleted ?? 0), items_failed: failed, error: errors[0] ?? null, at: Date.now(),
    };
    recordResult(key, result);
    const partial = p.success && failed > 0;
    const title = partial ? `${integrationLabel(key)} sincronizado con ${failed} items fallidos` : `No se pudo sincronizar ${integrationLabel(key)}`;
    if (partial) toast.warning(title, { description: "Revisa los logs para más detalles" });
    // The first error names what failed and why: the bell keeps it, and the
    // progress panel shows it once the run is over.
    if (result.error) {
      useProgress.setState((s) => ({ notices: { ...s.notices, [key]: result } }));
      useNotifications.getState().add({ type: p.success ? "warning" : "error", title, message: neutralizeBidi(result.error) });
    }
    setStatus(key, { isSyncing: false, lastSync: Date.now(), lastError: errors[0] ?? null });
    stampSyncTime(key);
  },
  failed(p: EventMap["pipeline://failed"]) {
    const key = pipelineKey(p?.integration);
    if (!key) return;
    setProgress(key, null);
    clearCancel(key);
    const error = p?.error ?? "Error desconocido";
    recordResult(key, { status: "failed", items_created: 0, items_deleted: 0, items_failed: 0, error, at: Date.now() });
    setStatus(key, { isSyncing: false, lastError: error });
    // A background run fails unseen otherwise; the detail is in the log.
    toast.error(`No se pudo sincronizar ${integrationLabel(key)}`, { description: "Revisa los logs para más detalles" });
  },
  cancelled(p: EventMap["pipeline://cancelled"]) {
    const key = pipelineKey(p?.integration);
    if (!key) return;
    setProgress(key, null);
    clearCancel(key);
    setStatus(key, { isSyncing: false, lastError: "Sincronización cancelada" });
  },
  scheduler(p: EventMap["scheduler://event"]) {
    const data = p?.data ?? {};
    if (p?.type === "PauseStateChanged") {
      useSync.setState({ paused: data.is_paused === true });
      return;
    }
    const key = pipelineKey(typeof data.integration === "string" ? data.integration : null);
    if (!key) return;
    const patch: KnownSchedule | null =
      p?.type === "ScheduleUpdated" ? { next_sync_at: (data.next_sync_at as string | null) ?? null }
      : p?.type === "RateLimitBackoff" ? { backedOff: true, next_sync_at: (data.retry_at as string | null) ?? null }
      : null;
    if (patch) useSync.setState((s) => ({ schedules: { ...s.schedules, [key]: { ...s.schedules[key], ...patch } } }));
  },
};

// The watcher's changes start one files run, 5 s after the last of them.
export const FILES_SETTLE_MS = 5000;
let filesTimer: ReturnType<typeof setTimeout> | null = null;

export function onFilesPendingChanges(): void {
  if (filesTimer !== null) clearTimeout(filesTimer);
  filesTimer = setTimeout(() => {
    filesTimer = null;
    void triggerSync("files");
  }, FILES_SETTLE_MS);
}

async function refreshSchedule(key: PipelineKey): Promise<void> {
  try {
    const status = await invoke("scheduler_get_status", { integration: key });
    if (status) useSync.setState((s) => ({ schedules: { ...s.schedules, [key]: status } }));
  } catch {
    // the schedule shows what it had
  }
}

export async function updateSchedule(key: PipelineKey, intervalMinutes: number, enabled: boolean): Promise<void> {
  try {
    await invoke("scheduler_update", { integration: key, intervalMinutes, enabled });
    await refreshSchedule(key);
  } catch {
    // failures of the schedule are not the user's to handle
  }
}

// A saved sync configuration: its interval becomes the schedule.
export function onSyncConfigSaved(key: PipelineKey, config: unknown): void {
  const minutes = (config as { sync_interval_minutes?: unknown } | null)?.sync_interval_minutes;
  if (typeof minutes !== "number") return;
  useSync.setState((s) => ({ intervals: { ...s.intervals, [key]: minutes } }));
  void updateSchedule(key, minutes, minutes > 0);
}

const SYNC_CONFIG_COMMANDS = {
  email: "email_get_sync_config", teams: "teams_get_sync_config", onenote: "onenote_get_sync_config", onedrive: "onedrive_get_sync_config",
} as const;

export async function startAutomaticSync(): Promise<void> {
  const intervals = { ...useSync.getState().intervals };
  await Promise.all(
    SCHEDULED.map(async (key) => {
      try {
        const config = await invoke(SYNC_CONFIG_COMMANDS[key]);
        intervals[key] = typeof config?.sync_interval_minutes === "number" ? config.sync_interval_minutes : 0;
      } catch {
        intervals[key] = 0;
      }
    }),
  );
  useSync.setState({ intervals });
  try {
    await invoke("scheduler_initialize");
    const all = await invoke("scheduler_get_all_statuses");
    const schedules: Partial<Record<PipelineKey, KnownSchedule>> = {};
    for (const s of Array.isArray(all) ? all : []) {
      const key = pipelineKey(s.integration);
      if (key) schedules[key] = s;
    }
    useSync.setState({ schedules });
  } catch (error) {
    logger.warn("sync", "Scheduler start failed", errorText(error));
  }
}

// Pausing holds every automatic run; the scheduler's event sets the flag.
export async function setSchedulerPaused(paused: boolean): Promise<void> {
  try {
    await invoke(paused ? "scheduler_pause" : "scheduler_resume");
    useSync.setState({ paused });
  } catch (error) {
    logger.warn("sync", "Scheduler pause failed", errorText(error));
  }
}

// A switch that changes in the integrations store moves its schedule.
export function followIntegrationSwitches(): () => void {
  let before = useIntegrations.getState().config;
  return useIntegrations.subscribe((s) => {
    const after = s.config;
    if (after === before) return;
    const previous = before;
    before = after;
    if (previous === null) return; // the first read is not a change
    for (const key of SCHEDULED) {
      const integration = integrationOf(key)!;
      const was = isEnabled(previous, integration);
      const now = isEnabled(after, integration);
      if (was !== now) void updateSchedule(key, useSync.getState().intervals[key], now);
    }
  });
}

let wired: Promise<void> | null = null;

// Listeners of the synchronisation, for the page's lifetime.
export function registerSyncListeners(): Promise<void> {
  if (!wired) {
    followIntegrationSwitches();
    wired = Promise.all([
      listen("pipeline://started", ({ payload }) => eventHandlers.started(payload)),
      listen("pipeline://progress", ({ payload }) => eventHandlers.progress(payload)),
      listen("pipeline://completed", ({ payload }) => eventHandlers.completed(payload)),
      listen("pipeline://failed", ({ payload }) => eventHandlers.failed(payload)),
      listen("pipeline://cancelled", ({ payload }) => eventHandlers.cancelled(payload)),
      listen("scheduler://event", ({ payload }) => eventHandlers.scheduler(payload)),
      listen("files-pending-changes", () => onFilesPendingChanges()),
    ]).then(() => undefined);
  }
  return wired;
}

// For tests.
export function resetSync(): void {
  if (filesTimer !== null) clearTimeout(filesTimer);
  filesTimer = null;
  useSync.setState({
    status: { email: idle(), teams: idle(), onenote: idle(), onedrive: idle(), files: idle() },
    intervals: { email: 0, teams: 0, onenote: 0, onedrive: 0, files: 0 }, schedules: {}, paused: false,
  });
  useProgress.setState({ progress: {}, results: {}, history: {}, cancelling: {}, notices: {}, panelOpen: false });
}
