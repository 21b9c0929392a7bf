// What the page shows once a user is signed in: the application's views,
// settings, first-run setup and their dialogs. Its own chunk: the sign-in
// screen needs none of it, so the page's start parses and runs only what that
// screen needs, and App loads this while the start waits (no view of it is
// ever shown before it has loaded, with its styles).
import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { FolderOpen, LogOut, MessageSquare, PanelLeft, RefreshCw, Settings as SettingsIcon, WifiOff } from "lucide-react";
import { openInBrowser } from "./lib/opener";
import { nowSeconds, SURVEY_URL } from "./lib/survey";
import { usePopover } from "./lib/layers";
import { displayName, OFFLINE_TEXT, useAuth } from "./stores/auth";
import { useConfig } from "./stores/config";
import { useUi } from "./stores/ui";
import { ChatView } from "./components/ChatView";
import { FilesView } from "./files/FilesView";
import { ModelSelector } from "./components/ModelSelector";
import { HelpMenu } from "./components/HelpMenu";
import { announceUpdatedVersion, startUpdateChecks } from "./lib/updater";
import { MicrosoftEntries, MoreViews, SchedulerEntry, useBackgroundWork, useLeaveDisabledView } from "./components/Nav";
import { NotificationBell, SyncPanel } from "./components/HeaderStatus";
import { MiniChat } from "./components/MiniChat";
import { trapFocus } from "./lib/focus";

export { Setup } from "./components/Setup";
export { Settings } from "./settings/Settings";
export { DropOverlay } from "./components/DropOverlay";
export { AboutDialog, ReleaseNotesDialog } from "./components/HelpMenu";
export { useMiniChat } from "./components/MiniChat";

function Header() {
  const toggleSidebar = useUi((s) => s.toggleSidebar);
  const user = useAuth((s) => s.user);
  const { refreshSession, signOut } = useAuth(useShallow((s) => ({ refreshSession: s.refreshSession, signOut: s.signOut })));
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  usePopover(menuRef, menu, () => setMenu(false));
  return (
    <header className="app-header">
      <button id="sidebar-toggle" className="icon" title="Mostrar/ocultar panel lateral" onClick={toggleSidebar}>
        <PanelLeft size={18} />
      </button>
      <span className="app-name small">Velmor</span>
      <div className="spacer" />
      <ModelSelector />
      <div className="spacer" />
      <HelpMenu />
      <SyncPanel />
      <NotificationBell />
      <div className="user-menu" ref={menuRef}>
        <button id="user-menu" className="avatar small" title={user?.email} onClick={() => setMenu(!menu)}>
          {displayName(user).slice(0, 1) || "?"}
        </button>
        {menu && (
          <div className="menu" id="user-menu-panel" ref={trapFocus}>
            <div className="menu-head">
              <strong>{user?.name ?? displayName(user)}</strong>
              <span className="muted">{user?.email}</span>
            </div>
            <button
              onClick={() => {
                setMenu(false);
                void refreshSession(true);
              }}
            >
              <RefreshCw size={14} /> Actualizar sesión
            </button>
            <button
              onClick={() => {
                setMenu(false);
                void signOut();
              }}
            >
              <LogOut size={14} /> Cerrar sesión
            </button>
          </div>
        )}
      </div>
    </header>
  );
}

// Signed in from the stored session while Microsoft cannot be reached.
function OfflineNotice() {
  const offline = useAuth((s) => s.offline);
  if (!offline) return null;
  return (
    <div className="offline-notice" id="offline-notice" role="status">
      <WifiOff size={14} aria-hidden="true" /> {OFFLINE_TEXT}
    </div>
  );
}

// The first Tab stop: straight to the message box, past the header and the
// sidebar. Outside the chat view (and its mini chat) it goes to the chat.
function SkipToComposer() {
  const focusComposer = () => document.getElementById("composer")?.focus();
  return (
    <button
      className="skip-link"
      onClick={() => {
        if (document.getElementById("composer")) return focusComposer();
        useUi.getState().setView("chat");
        requestAnimationFrame(focusComposer);
      }}
    >
      Ir al cuadro de mensaje
    </button>
  );
}

export function Main() {
  const { view, setView, sidebarOpen, setSettingsOpen } = useUi(
    useShallow((s) => ({ view: s.view, setView: s.setView, sidebarOpen: s.sidebarOpen, setSettingsOpen: s.setSettingsOpen })),
  );
  // Once signed in: the notice after an update, then the update checks.
  useEffect(() => {
    announceUpdatedVersion(__APP_VERSION__);
    return startUpdateChecks(__APP_VERSION__);
  }, []);
  useBackgroundWork();
  useLeaveDisabledView();
  return (
    <div className="app-main" data-screen="app">
      <SkipToComposer />
      <Header />
      <OfflineNotice />
      <div className="app-content">
        {sidebarOpen && (
          <nav className="sidebar">
            <button className={view === "chat" ? "active" : ""} onClick={() => setView("chat")}>
              <MessageSquare size={16} /> Chat
            </button>
            <button id="nav-files" className={view === "files" ? "active" : ""} onClick={() => setView("files")}>
              <FolderOpen size={16} /> Mis archivos
            </button>
            <SchedulerEntry />
            <MicrosoftEntries />
            <button id="open-settings" onClick={() => setSettingsOpen(true)}>
              <SettingsIcon size={16} /> Configuración
            </button>
          </nav>
        )}
        <main className="view">
          {view === "chat" && <ChatView />}
          {view === "files" && <FilesView />}
          <MoreViews view={view} />
        </main>
        {view !== "chat" && <MiniChat />}
      </div>
    </div>
  );
}

// Cannot be dismissed except through its button.
export function SurveyReminder({ onDone }: { onDone: () => void }) {
  const open = async () => {
    await openInBrowser(SURVEY_URL);
    const { config, save } = useConfig.getState();
    await save({ ...config, survey_last_shown_at: nowSeconds() });
    onDone();
  };
  return (
    <div className="modal-backdrop">
      <div className="modal" role="alertdialog" aria-modal="true" id="survey" ref={trapFocus}>
        <h2>Tu opinión nos ayuda</h2>
        <p>
          Para seguir mejorando la aplicación necesitamos tu retroalimentación. Responde la encuesta de uso para
          continuar.
        </p>
        <div className="modal-actions">
          <button className="primary" onClick={() => void open()}>
            Abrir encuesta
          </button>
        </div>
      </div>
    </div>
  );
}
