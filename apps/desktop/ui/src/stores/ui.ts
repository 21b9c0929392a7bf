// View, toasts and dialogs shared by every screen.
import { create } from "zustand";
import { isTechnicalError, userErrorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { readText, STORAGE_KEYS, writeText } from "../lib/storage";

export type ViewKey = "chat" | "files" | "scheduler" | "onedrive" | "calendar" | "teams" | "outlook" | "onenote";

export type ToastKind = "success" | "info" | "warning" | "error" | "loading" | "plain";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  kind: ToastKind;
  title: string;
  description?: string;
  duration: number; // milliseconds; Infinity keeps it
  action?: ToastAction;
}

export interface ToastOptions {
  id?: string;
  description?: string;
  // Shown as given, where the error's own text is what the user must read.
  verbatim?: boolean;
  duration?: number;
  action?: ToastAction;
}

export interface Dialog {
  kind: "alert" | "error" | "confirm";
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm?: () => void;
  onCancel?: () => void;
}

interface UiState {
  view: ViewKey;
  sidebarOpen: boolean;
  shortcutsOpen: boolean;
  settingsOpen: boolean;
  toasts: Toast[];
  dialog: Dialog | null;
  setView(view: ViewKey): void;
  toggleSidebar(): void;
  setShortcutsOpen(open: boolean): void;
  setSettingsOpen(open: boolean): void;
  dismissToast(id: string): void;
  closeDialog(): void;
}

// The main navigation is open by default where the window leaves room for it.
export const SIDEBAR_OPEN_WIDTH = 1280;

// The user's last choice, or the default for this window's width.
export function initialSidebarOpen(stored: string | null, width: number): boolean {
  if (stored === "true" || stored === "false") return stored === "true";
  return width >= SIDEBAR_OPEN_WIDTH;
}

export const useUi = create<UiState>((set) => ({
  view: "chat",
  sidebarOpen: initialSidebarOpen(readText(STORAGE_KEYS.sidebarOpen), typeof window === "undefined" ? 0 : window.innerWidth),
  shortcutsOpen: false,
  settingsOpen: false,
  toasts: [],
  dialog: null,
  setView: (view) => set({ view }),
  toggleSidebar: () =>
    set((s) => {
      writeText(STORAGE_KEYS.sidebarOpen, String(!s.sidebarOpen));
      return { sidebarOpen: !s.sidebarOpen };
    }),
  setShortcutsOpen: (open) => set({ shortcutsOpen: open }),
  setSettingsOpen: (open) => set({ settingsOpen: open }),
  dismissToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
  closeDialog: () => set({ dialog: null }),
}));

let toastCounter = 0;
const toastTimers = new Map<string, ReturnType<typeof setTimeout>>();

// A back-end detail in a toast is logged and read to the user as a sentence.
function readable(title: string, description: string | undefined): [string, string | undefined] {
  const technical = [title, description].filter((t): t is string => !!t && isTechnicalError(t));
  if (technical.length === 0) return [title, description];
  logger.warn("ui", "Error shown to the user", technical.join(" | "));
  if (isTechnicalError(title)) return [userErrorText(title), description && !isTechnicalError(description) ? description : undefined];
  return [title, userErrorText(description)];
}

function show(kind: ToastKind, rawTitle: string, options: ToastOptions = {}): string {
  const [title, description] = options.verbatim ? [rawTitle, options.description] : readable(rawTitle, options.description);
  const id = options.id ?? `toast-${++toastCounter}`;
  const duration = options.duration ?? (kind === "loading" ? Infinity : 5000);
  const next: Toast = { id, kind, title, description, duration, action: options.action };
  // A toast with a known id replaces the earlier one in place.
  useUi.setState((s) => {
    const at = s.toasts.findIndex((t) => t.id === id);
    if (at < 0) return { toasts: [...s.toasts, next] };
    const toasts = [...s.toasts];
    toasts[at] = next;
    return { toasts };
  });
  const old = toastTimers.get(id);
  if (old) clearTimeout(old);
  toastTimers.delete(id);
  if (Number.isFinite(duration)) {
    toastTimers.set(
      id,
      setTimeout(() => {
        toastTimers.delete(id);
        useUi.getState().dismissToast(id);
      }, duration),
    );
  }
  return id;
}

export const toast = {
  success: (title: string, o?: ToastOptions) => show("success", title, o),
  info: (title: string, o?: ToastOptions) => show("info", title, o),
  warning: (title: string, o?: ToastOptions) => show("warning", title, o),
  error: (title: string, o?: ToastOptions) => show("error", title, o),
  loading: (title: string, o?: ToastOptions) => show("loading", title, o),
  plain: (title: string, o?: ToastOptions) => show("plain", title, o),
  dismiss: (id: string) => useUi.getState().dismissToast(id),
};

export const dialogs = {
  alert: (message: string, title = "Aviso") => useUi.setState({ dialog: { kind: "alert", title, message } }),
  error: (message: string, title = "Error") => useUi.setState({ dialog: { kind: "error", title, message } }),
  confirm: (options: Omit<Dialog, "kind">) => useUi.setState({ dialog: { kind: "confirm", ...options } }),
};
