import { useShallow } from "zustand/react/shallow";
import { CheckCircle2, Info, Loader2, TriangleAlert, X, XCircle } from "lucide-react";
import { useUi } from "../stores/ui";
import { SHORTCUTS } from "../lib/shortcuts";
import { useLayer, useLayerCount } from "../lib/layers";
import { trapFocus } from "../lib/focus";

const ICONS = {
  success: CheckCircle2,
  info: Info,
  warning: TriangleAlert,
  error: XCircle,
  loading: Loader2,
  plain: Info,
} as const;

export function Toasts() {
  const { toasts, dismissToast } = useUi(useShallow((s) => ({ toasts: s.toasts, dismissToast: s.dismissToast })));
  // Over an open dialog or panel they go to the bottom, clear of its title.
  const low = useLayerCount((s) => s.count > 0);
  return (
    <div className={low ? "toasts low" : "toasts"} aria-live="polite">
      {toasts.map((t) => {
        const Icon = ICONS[t.kind];
        return (
          <div key={t.id} className={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
            <Icon size={18} className={t.kind === "loading" ? "spin" : ""} aria-hidden />
            <div className="toast-body">
              <strong>{t.title}</strong>
              {t.description && <span>{t.description}</span>}
            </div>
            {t.action && (
              <button
                onClick={() => {
                  // First: the action may put up a toast of the same id.
                  dismissToast(t.id);
                  t.action!.onClick();
                }}
              >
                {t.action.label}
              </button>
            )}
            <button className="icon" aria-label="Cerrar" onClick={() => dismissToast(t.id)}>
              <X size={14} />
            </button>
          </div>
        );
      })}
    </div>
  );
}

export function DialogHost() {
  const { dialog, closeDialog } = useUi(useShallow((s) => ({ dialog: s.dialog, closeDialog: s.closeDialog })));
  const cancel = () => {
    closeDialog();
    dialog?.onCancel?.();
  };
  useLayer(dialog !== null, "dialog", cancel);
  if (!dialog) return null;
  const confirm = () => {
    closeDialog();
    dialog.onConfirm?.();
  };
  return (
    <div className="modal-backdrop">
      <div className={`modal ${dialog.kind}`} role="alertdialog" aria-modal="true" ref={trapFocus}>
        <h2>{dialog.title}</h2>
        <p className="pre">{dialog.message}</p>
        <div className="modal-actions">
          {dialog.kind === "confirm" && <button onClick={cancel}>{dialog.cancelLabel ?? "Cancelar"}</button>}
          <button className={dialog.kind === "confirm" ? "danger" : "primary"} onClick={confirm}>
            {dialog.kind === "confirm" ? (dialog.confirmLabel ?? "Aceptar") : "Aceptar"}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ShortcutHelp() {
  const { shortcutsOpen, setShortcutsOpen } = useUi(
    useShallow((s) => ({ shortcutsOpen: s.shortcutsOpen, setShortcutsOpen: s.setShortcutsOpen })),
  );
  useLayer(shortcutsOpen, "dialog", () => setShortcutsOpen(false));
  if (!shortcutsOpen) return null;
  return (
    <div className="modal-backdrop" onClick={() => setShortcutsOpen(false)}>
      <div className="modal" role="dialog" aria-modal="true" id="shortcut-help" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
        <h2>Atajos de teclado</h2>
        <table className="shortcuts">
          <tbody>
            {SHORTCUTS.map((s) => (
              <tr key={s.keys}>
                <td>
                  <kbd>{s.keys}</kbd>
                </td>
                <td>{s.description}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <div className="modal-actions">
          <button onClick={() => setShortcutsOpen(false)}>Cerrar</button>
        </div>
      </div>
    </div>
  );
}
