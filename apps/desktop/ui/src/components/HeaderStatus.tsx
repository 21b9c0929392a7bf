import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { AlertTriangle, Bell, CheckCircle2, Info, Loader2, RefreshCw, Trash2, X, XCircle } from "lucide-react";
import { grouped, unreadBadge, useNotifications, type AppNotification } from "../stores/notifications";
import { PHASE_LABELS, integrationLabel, phaseMarks, useProgress, useSync, type PipelineKey, type RunResult } from "../stores/sync";
import { relativeTime } from "./ChatView";
import { OutsideText } from "./OutsideText";
import { dialogs, useUi } from "../stores/ui";
import { useChat } from "../chat/store";
import { usePopover } from "../lib/layers";
import { trapFocus } from "../lib/focus";

function TypeIcon({ n }: { n: AppNotification }) {
  if (n.isActive) return <Loader2 size={14} className="spin" />;
  if (n.type === "task_completed") return <CheckCircle2 size={14} className="ok" />;
  if (n.type === "task_failed" || n.type === "error") return <XCircle size={14} className="err" />;
  if (n.type === "warning" || n.type === "task_cancelled") return <AlertTriangle size={14} />;
  return <Info size={14} />;
}

function Entry({ n }: { n: AppNotification }) {
  const remove = useNotifications((s) => s.remove);
  const act = () => {
    if (n.threadId === undefined) return;
    useUi.getState().setView("chat");
    void useChat.getState().openThread(n.threadId);
  };
  return (
    <li className={`notification${n.read ? "" : " unread"}`} data-type={n.type}>
      <TypeIcon n={n} />
      <div className="grow">
        <strong>{n.title}</strong>
        {n.isActive && n.progress ? (
          <>
            <div className="small">{n.progress.current}/{n.progress.total} - {n.message}</div>
            <div className="bar"><span style={{ width: `${Math.round(n.progress.percentage)}%` }} /></div>
          </>
        ) : (
          <>
            <div className="small">{n.message}</div>
            {n.actionLabel && <button className="small" onClick={act}>{n.actionLabel}</button>}
          </>
        )}
      </div>
      <span className="muted small">{n.isActive && n.progress ? `${Math.round(n.progress.percentage)}%` : relativeTime(n.timestamp)}</span>
      <button className="icon" title="Quitar" onClick={() => remove(n.id)}><X size={12} /></button>
    </li>
  );
}

export function NotificationBell() {
  const { notifications, markAllRead, clearAll } = useNotifications(
    useShallow((s) => ({ notifications: s.notifications, markAllRead: s.markAllRead, clearAll: s.clearAll })),
  );
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  usePopover(ref, open, () => setOpen(false));
  const unread = notifications.filter((n) => !n.read).length;
  const toggle = () => {
    const next = !open;
    setOpen(next);
    // Opening the centre reads everything in it.
    if (next) markAllRead();
  };
  return (
    <div className="user-menu" ref={ref}>
      <button id="notification-bell" className="icon" title="Notificaciones" onClick={toggle}>
        <Bell size={18} />
        {unread > 0 && <span className="badge count" id="notification-count">{unreadBadge(unread)}</span>}
      </button>
      {open && (
        <div className="menu panel" id="notification-centre" ref={trapFocus}>
          <div className="menu-head row">
            <strong className="grow">Notificaciones</strong>
            {notifications.length > 0 && (
              <button
                className="icon"
                title="Borrar todo"
                onClick={() => dialogs.confirm({ title: "Borrar notificaciones", message: "¿Borrar todas las notificaciones?", confirmLabel: "Borrar", onConfirm: clearAll })}
              >
                <Trash2 size={14} />
              </button>
            )}
          </div>
          {notifications.length === 0 ? (
            <div className="empty small"><Bell size={20} /><p>No hay notificaciones</p></div>
          ) : (
            grouped(notifications, Date.now()).map((g) => (
              <section key={g.group}>
                <h5 className="muted small">{g.group}</h5>
                <ul className="item-list">{g.items.map((n) => <Entry key={n.id} n={n} />)}</ul>
              </section>
            ))
          )}
        </div>
      )}
    </div>
  );
}

export function SyncPanel() {
  const { progress, cancelling, notices, panelOpen, setPanelOpen, dismissNotice } = useProgress(
    useShallow((s) => ({
      progress: s.progress, cancelling: s.cancelling, notices: s.notices, panelOpen: s.panelOpen, setPanelOpen: s.setPanelOpen,
      dismissNotice: s.dismissNotice,
    })),
  );
  const cancelSync = useSync((s) => s.cancelSync);
  const running = Object.entries(progress) as [PipelineKey, NonNullable<(typeof progress)[PipelineKey]>][];
  const ended = (Object.entries(notices) as [PipelineKey, RunResult][]).filter(([key]) => !progress[key]);
  const shown = running.length + ended.length;
  const ref = useRef<HTMLDivElement>(null);
  usePopover(ref, panelOpen && shown > 0, () => setPanelOpen(false));
  // Once every run is over the panel closes with them, unless one of them
  // ended with an error it still shows.
  useEffect(() => {
    if (shown === 0 && panelOpen) setPanelOpen(false);
  }, [shown, panelOpen, setPanelOpen]);
  if (shown === 0) return null;
  const title = running.length > 0 ? "Sincronizando" : "Sincronización con errores";
  return (
    <div className="user-menu" ref={ref}>
      <button id="sync-button" className="icon" title={title} onClick={() => setPanelOpen(!panelOpen)}>
        {running.length > 0 ? <RefreshCw size={18} className="spin" /> : <AlertTriangle size={18} className="warn" />}
        {running.length > 1 && <span className="badge count">{running.length}</span>}
      </button>
      {panelOpen && (
        <div className="menu panel" id="sync-panel" ref={trapFocus}>
          <div className="menu-head"><strong>{title}</strong></div>
          {running.map(([key, p]) => (
            <div key={key} className="sync-entry" data-integration={key}>
              <strong>{integrationLabel(key)}</strong>
              <div className="phases">
                {phaseMarks(p).map((state, i) => (
                  <span key={PHASE_LABELS[i]} className={`phase ${state}`} data-state={state}>{PHASE_LABELS[i]}</span>
                ))}
              </div>
              <div className="bar"><span style={{ width: `${Math.round(p.percentage ?? 0)}%` }} /></div>
              <div className="small">{Math.round(p.percentage ?? 0)}% · {p.message}</div>
              {p.cancellable && !cancelling[key] && <button className="small" onClick={() => void cancelSync(key)}>Cancelar</button>}
            </div>
          ))}
          {ended.map(([key, r]) => (
            <div key={key} className="sync-entry ended" data-integration={key} data-status={r.status}>
              <div className="row">
                <strong className="grow">{integrationLabel(key)}</strong>
                <button className="icon" title="Quitar" onClick={() => dismissNotice(key)}><X size={12} /></button>
              </div>
              <div className="small sync-error"><OutsideText text={r.error ?? ""} /></div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
