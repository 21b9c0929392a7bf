// Front-end log: kept in memory, echoed to the console and sent to the back
// end's log in small batches.
import { invoke } from "./ipc";

export type LogLevel = "DEBUG" | "INFO" | "WARN" | "ERROR";

export interface LogEntry {
  timestamp: string;
  level: LogLevel;
  module: string;
  message: string;
  data?: unknown;
}

const KEEP = 1000;
const FLUSH_MS = 5000;

const entries: LogEntry[] = [];
let pendingEntries: LogEntry[] = [];
let timer: ReturnType<typeof setInterval> | null = null;
let flushing = false;

function consoleFor(level: LogLevel): (...args: unknown[]) => void {
  if (level === "ERROR") return console.error;
  if (level === "WARN") return console.warn;
  if (level === "DEBUG") return console.debug;
  return console.info;
}

export async function flushLogs(): Promise<void> {
  if (flushing) return;
  flushing = true;
  try {
    while (pendingEntries.length > 0) {
      const entry = pendingEntries.shift()!;
      try {
        await invoke("log_from_frontend", {
          level: entry.level,
          module: entry.module,
          message: entry.message,
          data: entry.data === undefined ? null : JSON.stringify(entry.data),
        });
      } catch (error) {
        // Never log the failure of the log command itself, or it would loop.
        if (!String(error).includes("log_from_frontend")) console.warn("[logger] send failed", error);
      }
    }
  } finally {
    flushing = false;
  }
}

function ensureTimer(): void {
  if (timer !== null || typeof window === "undefined") return;
  timer = setInterval(() => void flushLogs(), FLUSH_MS);
  window.addEventListener("beforeunload", () => void flushLogs());
}

function write(level: LogLevel, module: string, message: string, data?: unknown): void {
  const entry: LogEntry = { timestamp: new Date().toISOString(), level, module, message, data };
  entries.push(entry);
  if (entries.length > KEEP) entries.splice(0, entries.length - KEEP);
  pendingEntries.push(entry);
  consoleFor(level)(`${entry.timestamp} [${level}] [${module}] ${message}`, ...(data === undefined ? [] : [data]));
  ensureTimer();
  if (level === "ERROR") void flushLogs();
}

export const logger = {
  debug: (module: string, message: string, data?: unknown) => write("DEBUG", module, message, data),
  info: (module: string, message: string, data?: unknown) => write("INFO", module, message, data),
  warn: (module: string, message: string, data?: unknown) => write("WARN", module, message, data),
  error: (module: string, message: string, data?: unknown) => write("ERROR", module, message, data),
};

export function memoryLogs(): readonly LogEntry[] {
  return entries;
}

export function pendingLogCount(): number {
  return pendingEntries.length;
}
