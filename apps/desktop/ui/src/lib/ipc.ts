// The page's only way to reach the back end: named commands answered once,
// and events pushed by the back end.
//
// The shell injects `window.__VELMOR_IPC__` into our own top frame. A call is
// posted as JSON text with two callback ids; the shell answers by calling
// `window.__VELMOR_IPC_RECEIVE__(id, value)` with the success id (the value)
// or the failure id (the error text). Events arrive through
// `window.__VELMOR_EVENT__(name, payload)`.
//
// Command names and argument keys are checked by `tsc` against the command
// table (commands.gen.ts); answers and event payloads come from ipc_types.ts.
import type { AnswerOf, ArgsOf, CommandName, EventMap, EventName, NoArgCommand } from "./ipc_types";

export type { AnswerOf, ArgsOf, CommandName, EventMap, EventName } from "./ipc_types";

export interface Bridge {
  // True once the shell's bridge has taken the message.
  post(message: string): boolean | void;
}

export interface BackendEvent<T, N extends string = string> {
  event: N;
  payload: T;
}

export type EventHandler<T, N extends string = string> = (event: BackendEvent<T, N>) => void;
export type UnlistenFn = () => void;

// What the transport can carry: a JSON object, or raw bytes sent as base64.
export type RawArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

interface PendingCall {
  successId: number;
  failureId: number;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
  timer?: ReturnType<typeof setTimeout>;
}

// The call public/start.js makes before the bundle has loaded, with the
// answers that came back before the bundle took it over.
interface StartCall {
  command: string;
  success: number;
  failure: number;
  answers: [number, unknown][];
  answeredAt?: number; // performance.now() of the first answer
}

interface IpcWindow {
  __VELMOR_IPC__?: Bridge;
  __VELMOR_IPC_RECEIVE__?: (id: number, value: unknown) => void;
  __VELMOR_EVENT__?: (event: string, payload: unknown) => void;
  __VELMOR_START__?: StartCall;
}

const NO_BRIDGE = "El puente con la aplicación no está disponible";

// A call the back end never answers (a message lost on the way) fails after
// this long instead of waiting for ever.
export const CALL_TIME_LIMIT_MS = 2 * 60 * 1000;
// Calls that wait on a model, a browser sign-in or a set-up step get longer.
export const LONG_CALL_TIME_LIMITS_MS: ReadonlyMap<string, number> = new Map<CommandName, number>([
  ["send_chat", 30 * 60 * 1000],
  ["start_microsoft_login", 15 * 60 * 1000],
  ["complete_microsoft_login", 15 * 60 * 1000],
  ["retry_python_init", 15 * 60 * 1000],
  ["install_update", 60 * 60 * 1000],
  // Answered when the work is done: indexing, embeddings, downloads, clean-ups.
  ["index_files", 30 * 60 * 1000],
  ["regenerate_file_embeddings", 30 * 60 * 1000],
  ["download_mobilenet", 30 * 60 * 1000],
  ["download_fastembed", 30 * 60 * 1000],
  ["download_pdfium", 30 * 60 * 1000],
  ["clear_all_embeddings", 30 * 60 * 1000],
  ["clear_indexed_files", 30 * 60 * 1000],
  ["clear_all_data", 30 * 60 * 1000],
  ["pipeline_start", 30 * 60 * 1000],
  ["email_sync_all", 30 * 60 * 1000],
  ["email_sync_folder", 30 * 60 * 1000],
  ["email_generate_folder_embeddings", 30 * 60 * 1000],
  ["email_generate_all_embeddings", 30 * 60 * 1000],
  ["email_regenerate_all_embeddings", 30 * 60 * 1000],
  ["email_generate_single_embeddings", 30 * 60 * 1000],
  ["teams_generate_chat_embeddings", 30 * 60 * 1000],
  ["teams_regenerate_chat_embeddings", 30 * 60 * 1000],
  ["teams_generate_channel_embeddings", 30 * 60 * 1000],
  ["teams_regenerate_channel_embeddings", 30 * 60 * 1000],
]);

export function noAnswerText(command: string): string {
  return `La aplicación no respondió a tiempo (${command})`;
}

function timeLimitOf(command: string): number {
  // The open dialog waits on the user, however long they take.
  if (command === OPEN_DIALOG_MESSAGE || command === SAVE_DIALOG_MESSAGE) return 24 * 60 * 60 * 1000;
  return LONG_CALL_TIME_LIMITS_MS.get(command) ?? CALL_TIME_LIMIT_MS;
}

let nextId = 1;
// Both ids of a call point at the same record; settling removes both.
const pending = new Map<number, PendingCall>();
const listeners = new Map<string, Set<EventHandler<unknown>>>();

function host(): IpcWindow {
  return globalThis as unknown as IpcWindow;
}

function forget(call: PendingCall): void {
  pending.delete(call.successId);
  pending.delete(call.failureId);
  if (call.timer !== undefined) clearTimeout(call.timer);
}

function receive(id: number, value: unknown): void {
  const call = pending.get(id);
  if (!call) return; // already settled, or not ours
  forget(call);
  if (id === call.successId) call.resolve(value);
  else call.reject(value);
}

function dispatchEvent(event: string, payload: unknown): void {
  const handlers = listeners.get(event);
  if (!handlers) return;
  // A handler that unlistens while we iterate must not skip the others.
  for (const handler of [...handlers]) {
    try {
      handler({ event, payload });
    } catch (error) {
      console.error(`[ipc] listener of ${event} failed`, error);
    }
  }
}

function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

// The start call taken over, until the page's first call of its command
// claims it.
let startCall: { command: string; answer: Promise<unknown> } | null = null;
let startAnsweredAt: number | undefined;

// When the start call was answered (performance.now()), if it was before the
// bundle took it over; told once.
export function takeStartCallAnsweredAt(): number | undefined {
  const at = startAnsweredAt;
  startAnsweredAt = undefined;
  return at;
}

// Takes over the page's start call: its ids become pending calls of ours
// (so no later call reuses them) and the answers it already got are
// delivered.
function adoptStartCall(w: IpcWindow): void {
  const start = w.__VELMOR_START__;
  if (!start) return;
  delete w.__VELMOR_START__;
  nextId = Math.max(nextId, start.success + 1, start.failure + 1);
  const answer = new Promise<unknown>((resolve, reject) => {
    const call: PendingCall = { successId: start.success, failureId: start.failure, resolve, reject };
    pending.set(call.successId, call);
    pending.set(call.failureId, call);
    call.timer = setTimeout(() => {
      if (pending.get(call.failureId) !== call) return;
      forget(call);
      reject(noAnswerText(start.command));
    }, timeLimitOf(start.command));
  });
  startCall = { command: start.command, answer };
  startAnsweredAt = start.answeredAt;
  for (const [id, value] of start.answers) receive(id, value);
}

// Installs the receivers once; called by invoke and listen.
export function installReceivers(): void {
  const w = host();
  if (w.__VELMOR_IPC_RECEIVE__ !== receive) {
    w.__VELMOR_IPC_RECEIVE__ = receive;
    adoptStartCall(w);
  }
  if (w.__VELMOR_EVENT__ !== dispatchEvent) w.__VELMOR_EVENT__ = dispatchEvent;
}

// Sends a command by any name: the transport under invoke, for the tests of
// the wire format. The page calls invoke.
export function invokeRaw(command: string, args: RawArgs = {}): Promise<unknown> {
  installReceivers();
  const bridge = host().__VELMOR_IPC__;
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return new Promise<unknown>((resolve, reject) => {
    const call: PendingCall = {
      successId: nextId++,
      failureId: nextId++,
      resolve,
      reject,
    };
    const message: Record<string, unknown> = {
      name: command,
      success: call.successId,
      failure: call.failureId,
    };
    if (args instanceof Uint8Array) message.bytes = bytesToBase64(args);
    else if (args instanceof ArrayBuffer) message.bytes = bytesToBase64(new Uint8Array(args));
    else message.payload = args;
    pending.set(call.successId, call);
    pending.set(call.failureId, call);
    try {
      bridge.post(JSON.stringify(message));
    } catch (error) {
      forget(call);
      reject(error instanceof Error ? error.message : String(error));
      return;
    }
    call.timer = setTimeout(() => {
      if (pending.get(call.failureId) !== call) return;
      forget(call);
      reject(noAnswerText(command));
    }, timeLimitOf(command));
  });
}

// Calls a back-end command by name. Resolves with the parsed answer; rejects
// with the back end's error text.
export function invoke<K extends NoArgCommand>(command: K, args?: ArgsOf<K>): Promise<AnswerOf<K>>;
export function invoke<K extends CommandName>(command: K, args: ArgsOf<K>): Promise<AnswerOf<K>>;
export function invoke(command: CommandName, args: Record<string, unknown> = {}): Promise<unknown> {
  installReceivers();
  if (startCall && startCall.command === command && Object.keys(args).length === 0) {
    const { answer } = startCall;
    startCall = null;
    return answer;
  }
  return invokeRaw(command, args);
}

// Subscribes to a back-end event. Resolves with the function that ends the
// subscription.
export function listen<E extends EventName>(event: E, handler: EventHandler<EventMap[E], E>): Promise<UnlistenFn> {
  installReceivers();
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  // Each subscription is its own entry, even for the same function.
  // The payload is the back end's, as the event map declares it.
  const entry: EventHandler<unknown> = (e) => handler(e as BackendEvent<EventMap[E], E>);
  handlers.add(entry);
  return Promise.resolve(() => {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(entry);
    if (set.size === 0) listeners.delete(event);
  });
}

// The shell's own open dialog (answered by the shell, not by a command).
// Resolves with the chosen paths, or null when the dialog was closed.
export interface OpenDialogOptions {
  folder?: boolean;
  multiple?: boolean;
  title?: string;
}

export const OPEN_DIALOG_MESSAGE = "shell_open_dialog";

export async function openDialog(options: OpenDialogOptions = {}): Promise<string[] | null> {
  const answer = await invokeRaw(OPEN_DIALOG_MESSAGE, { ...options });
  if (!Array.isArray(answer)) return null;
  const paths = answer.filter((p): p is string => typeof p === "string");
  return paths.length > 0 ? paths : null;
}

// The shell's save dialog: resolves with the chosen path, or null when the
// dialog was closed. Only that path may then be written with writeTextFile
// (or be the destination of copy_file_to_path), once.
export interface SaveDialogOptions {
  defaultName?: string;
  title?: string;
}

export const SAVE_DIALOG_MESSAGE = "shell_save_dialog";
export const WRITE_TEXT_FILE_MESSAGE = "shell_write_text_file";
export const RESTART_MESSAGE = "shell_restart";

export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer = await invokeRaw(SAVE_DIALOG_MESSAGE, { ...options });
  return typeof answer === "string" && answer ? answer : null;
}

export async function writeTextFile(path: string, contents: string): Promise<void> {
  await invokeRaw(WRITE_TEXT_FILE_MESSAGE, { path, contents });
}

// Ends the process and starts it again; the call is never answered.
export function restartApp(): Promise<unknown> {
  return invokeRaw(RESTART_MESSAGE, {});
}
