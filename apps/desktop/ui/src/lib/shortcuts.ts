// Keyboard shortcuts of the window. Ctrl stands for the meta key on Linux.
export type ShortcutAction = "chat" | "files" | "settings" | "help" | "close" | "sidebar" | "miniChat";

export const SHORTCUTS: { keys: string; description: string }[] = [
  { keys: "Ctrl + 1", description: "Ir al Chat" },
  { keys: "Ctrl + 2", description: "Ir a Mis archivos" },
  { keys: "Ctrl + ,", description: "Abrir configuración" },
  { keys: "F1", description: "Mostrar atajos de teclado" },
  { keys: "Escape", description: "Cerrar modales" },
  { keys: "Ctrl + B", description: "Mostrar/ocultar panel lateral" },
  { keys: "Ctrl + .", description: "Abrir/cerrar mini chat" },
];

export interface KeyInfo {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
}

// Answers the action of a key press, or null. While a modal is open only
// Escape acts.
export function shortcutFor(e: KeyInfo, modalOpen: boolean): ShortcutAction | null {
  const meta = e.ctrlKey || e.metaKey;
  if (e.key === "Escape") return "close";
  if (modalOpen) return null;
  if (e.key === "F1") return "help";
  if (meta && !e.altKey && e.key === "1") return "chat";
  if (meta && !e.altKey && e.key === "2") return "files";
  if (meta && !e.altKey && e.key === ",") return "settings";
  if (meta && !e.altKey && (e.key === "b" || e.key === "B")) return "sidebar";
  if (meta && !e.altKey && e.key === ".") return "miniChat";
  return null;
}
