// The update check: a few seconds after start, then hourly until an update
// turns up; the offer toast, the download progress and, after the restart,
// the notice of the new version.
import { create } from "zustand";
import { invoke, listen } from "./ipc";
import { errorText } from "./errors";
import { logger } from "./logger";
import { STORAGE_KEYS } from "./storage";
import { toast } from "../stores/ui";
import { useHelp } from "../help/help";

export const FIRST_CHECK_MS = 3_000;
export const CHECK_INTERVAL_MS = 60 * 60 * 1000;
export const UPDATED_FROM_KEY = STORAGE_KEYS.updatedFrom;
export const UPDATED_NOTICE_MS = 10_000;
const TOAST_ID = "velmor-update";

export interface UpdateInfo {
  version: string;
  body: string | null;
}

export interface DownloadProgress {
  chunk_length: number;
  content_length: number | null;
}

type Phase = "idle" | "checking" | "downloading";

interface UpdaterState {
  phase: Phase;
  percent: number;
  found: UpdateInfo | null;
}

export const useUpdater = create<UpdaterState>(() => ({ phase: "idle", percent: 0, found: null }));

// Sums the chunks against the first total the server announced.
export class DownloadMeter {
  private received = 0;
  private total = 0;

  add(progress: DownloadProgress): number {
    this.received += progress.chunk_length;
    if (this.total === 0 && progress.content_length) this.total = progress.content_length;
    return this.percent();
  }

  percent(): number {
    return this.total > 0 ? Math.round((this.received / this.total) * 100) : 0;
  }
}

export function downloadingText(percent: number): string {
  return `Descargando actualización... ${percent}%`;
}

// The help menu's entry for the manual check.
export function updateMenuLabel(phase: Phase, percent: number, developerMode: boolean): string {
  if (phase === "checking") return "Buscando...";
  if (phase === "downloading") return `Descargando... ${percent}%`;
  return developerMode ? "Buscar actualizaciones (Beta)" : "Buscar actualizaciones";
}

function offer(update: UpdateInfo, version: string): void {
  const notes = update.body?.trim();
  toast.info(`Velmor v${update.version} disponible`, {
    id: TOAST_ID,
    duration: Infinity,
    // The manifest's release notes, as they were written.
    ...(notes ? { description: notes, verbatim: true } : {}),
    action: { label: "Actualizar", onClick: () => void installUpdate(version) },
  });
}

// One check; answers the update found, if any. A failure is logged.
export async function checkForUpdate(version: string): Promise<UpdateInfo | null> {
  useUpdater.setState({ phase: "checking" });
  try {
    const found = await invoke("check_for_update");
    useUpdater.setState({ found });
    if (found) offer(found, version);
    return found;
  } catch (error) {
    logger.warn("updater", "Update check failed", errorText(error));
    throw error;
  } finally {
    if (useUpdater.getState().phase === "checking") useUpdater.setState({ phase: "idle" });
  }
}

// The help menu's check: says so when there is nothing newer.
export async function checkManually(version: string): Promise<void> {
  if (useUpdater.getState().phase !== "idle") return;
  try {
    if (!(await checkForUpdate(version))) toast.success("Estás en la última versión");
  } catch (error) {
    toast.error("Error al buscar actualizaciones", { description: errorText(error) });
  }
}

// 3 s after start, then every hour, until an update is found. Answers a stop.
export function startUpdateChecks(version: string): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = async () => {
    if (stopped) return;
    let found: UpdateInfo | null = null;
    try {
      found = await checkForUpdate(version);
    } catch {
      // logged; the next hour tries again
    }
    if (!found && !stopped) timer = setTimeout(() => void run(), CHECK_INTERVAL_MS);
  };
  timer = setTimeout(() => void run(), FIRST_CHECK_MS);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

export async function installUpdate(version: string): Promise<void> {
  if (useUpdater.getState().phase === "downloading") return;
  localStorage.setItem(UPDATED_FROM_KEY, version);
  const meter = new DownloadMeter();
  useUpdater.setState({ phase: "downloading", percent: 0 });
  toast.loading(downloadingText(0), { id: TOAST_ID });
  const stop = await listen("update-progress", ({ payload }) => {
    const percent = meter.add(payload);
    useUpdater.setState({ percent });
    toast.loading(downloadingText(percent), { id: TOAST_ID });
  });
  try {
    // On success the program restarts and this call never answers.
    await invoke("install_update");
  } catch (error) {
    localStorage.removeItem(UPDATED_FROM_KEY);
    logger.error("updater", "Update install failed", errorText(error));
    // The install's failure is shown with its own error text.
    toast.error("Error al actualizar", { id: TOAST_ID, description: errorText(error), verbatim: true });
  } finally {
    stop();
    useUpdater.setState({ phase: "idle", found: null });
  }
}

// At start: after an update, says which version now runs; the key goes in any case.
export function announceUpdatedVersion(version: string): void {
  const from = localStorage.getItem(UPDATED_FROM_KEY);
  localStorage.removeItem(UPDATED_FROM_KEY);
  if (from !== null && from !== version)
    toast.success(`Velmor actualizado a v${version}`, {
      duration: UPDATED_NOTICE_MS,
      action: { label: "Ver novedades", onClick: () => useHelp.getState().openNotes(version) },
    });
}
