// The help menu's state (which window is open) and its log download.
import { create } from "zustand";
import { invoke, saveDialog, writeTextFile } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger, memoryLogs } from "../lib/logger";
import { toast } from "../stores/ui";

// The guide's address is a build setting, like the survey's.
export const GUIDE_URL: string =
  (import.meta.env.VITE_VELMOR_GUIDE_URL as string | undefined) || "https://ayuda.brenlow.example/velmor/guia-rapida.pdf";

interface HelpState {
  notesOpen: boolean;
  // The version the notes open at, or null for the newest.
  notesVersion: string | null;
  aboutOpen: boolean;
  openNotes(version?: string | null): void;
  closeNotes(): void;
  setAbout(open: boolean): void;
}

export const useHelp = create<HelpState>((set) => ({
  notesOpen: false,
  notesVersion: null,
  aboutOpen: false,
  openNotes: (version = null) => set({ notesOpen: true, notesVersion: version }),
  closeNotes: () => set({ notesOpen: false, notesVersion: null }),
  setAbout: (aboutOpen) => set({ aboutOpen }),
}));

export function logFileName(now: number): string {
  return `velmor_logs_${now}.json`;
}

// Answers whether a file was written; cancelling the dialog writes nothing.
export async function downloadLogs(now: () => number = Date.now): Promise<boolean> {
  try {
    const backend = await invoke("read_recent_logs", { lines: 500 });
    const stamp = now();
    const contents = JSON.stringify({ frontend: memoryLogs(), backend, timestamp: new Date(stamp).toISOString() }, null, 2);
    const path = await saveDialog({ defaultName: logFileName(stamp), title: "Guardar registros" });
    if (!path) return false;
    await writeTextFile(path, contents);
    toast.success("Registros guardados", { description: path });
    return true;
  } catch (error) {
    logger.error("help", "Log download failed", errorText(error));
    toast.error("No se pudieron descargar los registros", { description: errorText(error) });
    return false;
  }
}
