// A stand-in for the IPC client: commands answer from a table, events are
// delivered by hand.
import { vi } from "vitest";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export const calls: { command: string; args: Record<string, unknown> }[] = [];
export const answers = new Map<string, Answer>();
const handlers = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();

// Listeners stay: the page registers its own once for its lifetime.
export function resetBridge(): void {
  calls.length = 0;
  answers.clear();
}

export class Failure {
  constructor(readonly reason: unknown) {}
}

export const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
  calls.push({ command, args });
  if (!answers.has(command)) throw `Command ${command} not found`;
  let value = answers.get(command);
  if (typeof value === "function") value = (value as (a: Record<string, unknown>) => unknown)(args);
  value = await value;
  if (value instanceof Failure) throw value.reason;
  return value;
});

export const listen = vi.fn(async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
});

export function emit(event: string, payload: unknown): void {
  for (const h of [...(handlers.get(event) ?? [])]) h({ event, payload });
}

export function called(command: string) {
  return calls.filter((c) => c.command === command);
}

// The shell's own messages, answered from the same table under their names.
export const openDialog = vi.fn(async (options: Record<string, unknown> = {}) => invoke("shell_open_dialog", options));
export const saveDialog = vi.fn(async (options: Record<string, unknown> = {}) => invoke("shell_save_dialog", options));
export const writeTextFile = vi.fn(async (path: string, contents: string) =>
  invoke("shell_write_text_file", { path, contents }),
);
export const restartApp = vi.fn(async () => invoke("shell_restart", {}));
