import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";
import { BookOpen, Calendar, CalendarClock, Cloud, Mail, MessagesSquare } from "lucide-react";
import type { ReactNode } from "react";
import { isEnabled, registerIntegrationListeners, useIntegrations, type IntegrationKey } from "../stores/integrations";
import { registerSyncListeners, startAutomaticSync } from "../stores/sync";
import { registerNotificationListeners } from "../stores/notifications";
import { followCalendarConfig } from "../calendar/store";
import { useUi, type ViewKey } from "../stores/ui";
import { CalendarView } from "../calendar/CalendarView";
import { MailView } from "../mail/MailView";
import { TeamsView } from "../teams/TeamsView";
import { OneNoteView } from "../onenote/OneNoteView";
import { OneDriveView } from "../files/OneDriveView";
import { SchedulerView } from "../scheduler/SchedulerView";
import "./m365.css";

export const NOT_ENABLED = "Activa esta integración en Configuración";

const MICROSOFT: { view: ViewKey; label: string; integration: IntegrationKey; icon: ReactNode }[] = [
  { view: "onedrive", label: "OneDrive", integration: "onedrive", icon: <Cloud size={16} /> },
  { view: "calendar", label: "Calendario", integration: "calendar", icon: <Calendar size={16} /> },
  { view: "teams", label: "Teams", integration: "teams", icon: <MessagesSquare size={16} /> },
  { view: "outlook", label: "Email", integration: "outlook", icon: <Mail size={16} /> },
  { view: "onenote", label: "OneNote", integration: "onenote", icon: <BookOpen size={16} /> },
];

export function SchedulerEntry() {
  const { view, setView } = useUi(useShallow((s) => ({ view: s.view, setView: s.setView })));
  return (
    <button id="nav-scheduler" className={view === "scheduler" ? "active" : ""} onClick={() => setView("scheduler")}>
      <CalendarClock size={16} /> Programador
    </button>
  );
}

// Greyed out, unclickable and explained while the integration is off.
export function MicrosoftEntries() {
  const { view, setView } = useUi(useShallow((s) => ({ view: s.view, setView: s.setView })));
  const config = useIntegrations((s) => s.config);
  // Showing the sidebar reads the switches anew.
  useEffect(() => {
    void useIntegrations.getState().load();
  }, []);
  return (
    <div className="nav-group" role="group" aria-label="Microsoft">
      <span className="muted small nav-group-label">Microsoft</span>
      {MICROSOFT.map((m) => {
        const on = isEnabled(config, m.integration);
        return (
          <button
            key={m.view}
            id={`nav-${m.view}`}
            className={view === m.view ? "active" : ""}
            disabled={!on}
            aria-disabled={!on}
            title={on ? m.label : NOT_ENABLED}
            onClick={() => on && setView(m.view)}
          >
            {m.icon} {m.label}
          </button>
        );
      })}
    </div>
  );
}

export function MoreViews({ view }: { view: ViewKey }) {
  if (view === "scheduler") return <SchedulerView />;
  if (view === "calendar") return <CalendarView />;
  if (view === "outlook") return <MailView />;
  if (view === "teams") return <TeamsView />;
  if (view === "onenote") return <OneNoteView />;
  if (view === "onedrive") return <OneDriveView />;
  return null;
}

// Once signed in: integrations, synchronisation, notifications.
export function useBackgroundWork(): void {
  useEffect(() => {
    void useIntegrations.getState().load();
    void registerIntegrationListeners();
    void registerSyncListeners();
    void registerNotificationListeners();
    void followCalendarConfig();
    void startAutomaticSync();
  }, []);
}

// A view whose integration was switched off goes back to the chat.
export function useLeaveDisabledView(): void {
  const config = useIntegrations((s) => s.config);
  const view = useUi((s) => s.view);
  useEffect(() => {
    const entry = MICROSOFT.find((m) => m.view === view);
    if (entry && config !== null && !isEnabled(config, entry.integration)) useUi.getState().setView("chat");
  }, [config, view]);
}
