// What the files, storage and local-model tabs decide without the back end.
import type { AnswerOf, TaskStatusUpdate } from "../lib/ipc_types";

// The local resources that have a download command.
export const DOWNLOAD_COMMANDS = {
  mobilenetv3_small: "download_mobilenet",
  multilingual_e5_small: "download_fastembed",
  pdfium: "download_pdfium",
} as const;

export type DownloadCommand = (typeof DOWNLOAD_COMMANDS)[keyof typeof DOWNLOAD_COMMANDS];

export function downloadCommandOf(variant: string): DownloadCommand | null {
  return (DOWNLOAD_COMMANDS as Record<string, DownloadCommand>)[variant] ?? null;
}

export const ALREADY_INSTALLED = "Model already installed";

// A download in progress: its percentage and message, until it ends.
export interface DownloadProgress {
  percentage: number;
  message: string;
}

export type DownloadStep =
  | { kind: "progress"; progress: DownloadProgress }
  | { kind: "completed" }
  | { kind: "failed"; error: string }
  | { kind: "ignored" };

// What one "task-status-update" event means for a running download.
export function downloadStep(update: TaskStatusUpdate | null | undefined): DownloadStep {
  if (!update || update.task_type !== "downloadfile") return { kind: "ignored" };
  if (update.status === "completed") return { kind: "completed" };
  if (update.status === "failed" || update.status === "cancelled")
    return { kind: "failed", error: String(update.error ?? update.status) };
  return {
    kind: "progress",
    progress: {
      percentage: Math.round(Number(update.progress?.percentage ?? 0)),
      message: String(update.progress?.message ?? ""),
    },
  };
}

// Whether a download command's answer ends the busy state at once.
export function endsAtOnce(answer: AnswerOf<DownloadCommand> | null): boolean {
  return answer?.message === ALREADY_INSTALLED;
}

// Every folder's watcher is started or stopped; one failure does not stop the others.
export async function switchWatchers(
  folders: string[],
  on: boolean,
  call: (command: "start_file_watcher" | "stop_file_watcher", folderPath: string) => Promise<unknown>,
  onFailure: (folder: string, error: unknown) => void,
): Promise<void> {
  for (const folder of folders) {
    try {
      await call(on ? "start_file_watcher" : "stop_file_watcher", folder);
    } catch (error) {
      onFailure(folder, error);
    }
  }
}

export const RESET_RELOAD_DELAY_MS = 1500;

// The files' last run: the latest of the configured folders' indexing times, the
// last run the files view saw (seconds) and the last run of the sync store,
// which also sees the automatic ones (milliseconds).
export function filesLastSync(
  configured: readonly { last_indexed?: number | null }[] | null | undefined,
  seenSeconds: number | null,
  runMs: number | null | undefined,
): number | null {
  const folders = configured ?? [];
  const run = runMs ? Math.floor(runMs / 1000) : 0;
  const times = [...folders.map((f) => f.last_indexed ?? 0), seenSeconds ?? 0, run].filter((t) => t > 0);
  return times.length > 0 ? Math.max(...times) : null;
}
