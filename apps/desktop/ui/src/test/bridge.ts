// A stand-in for the IPC client: commands answer from a table, events are
// delivered by hand.
import { vi } from "vitest";
import type { AnswerOf, ArgsOf, CommandName, EventMap, EventName } from "../lib/ipc";

// A stand-in answer may leave fields out, but every field it gives is one the
// back end sends, with the back end's type (answers.gen.ts): a field renamed
// on either side fails the type check of the tests that answer with it.
export type MockOf<T> = T extends (infer U)[]
  ? MockOf<U>[]
  : T extends object
    ? { [P in keyof T]?: MockOf<T[P]> }
    : T;
// What a stand-in gives for K: an answer or a failure.
export type Given<K extends CommandName> = MockOf<AnswerOf<K>> | Failure;
export type MockAnswer<K extends CommandName> = Given<K> | Promise<Given<K>> | ((args: ArgsOf<K>) => Given<K> | Promise<Given<K>>);
// The shell's own messages, answered from the same table.
type ShellMessage = "shell_open_dialog" | "shell_save_dialog" | "shell_write_text_file" | "shell_restart";

interface AnswerTable {
  set<K extends CommandName>(command: K, answer: MockAnswer<K>): AnswerTable;
  set(command: ShellMessage, answer: unknown): AnswerTable;
  has(command: string): boolean;
  get(command: string): unknown;
  delete(command: string): boolean;
  clear(): void;
}

export const calls: { command: string; args: Record<string, unknown> }[] = [];
const table = new Map<string, unknown>();
export const answers: AnswerTable = {
  set(command: string, answer: unknown) {
    table.set(command, answer);
    return answers;
  },
  has: (command) => table.has(command),
  get: (command) => table.get(command),
  delete: (command) => table.delete(command),
  clear: () => table.clear(),
};
const handlers = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();

// Listeners stay: the page registers its own once for its lifetime.
export function resetBridge(): void {
  calls.length = 0;
  answers.clear();
}

// No start call in these tests: the page's own get_config starts the wait.
export const takeStartCallAnsweredAt = (): number | undefined => undefined;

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

// The payload may leave fields out, as a stand-in answer may.
export function emit<E extends EventName>(event: E, payload: MockOf<EventMap[E]>): void {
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
