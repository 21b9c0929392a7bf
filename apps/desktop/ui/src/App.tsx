import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { FolderOpen, LogOut, MessageSquare, PanelLeft, RefreshCw, Settings as SettingsIcon } from "lucide-react";
import { invoke, listen } from "./lib/ipc";
import { errorText } from "./lib/errors";
import { logger } from "./lib/logger";
import { openInBrowser } from "./lib/opener";
import { requestNotificationPermission } from "./lib/notify";
import { wordWatcher } from "./lib/devmode";
import { nowSeconds, SURVEY_URL, surveyStep } from "./lib/survey";
import { shortcutFor } from "./lib/shortcuts";
import { closeAllLayers, closeTopLayer, usePopover } from "./lib/layers";
import { useHelp } from "./help/help";
import { useProgress } from "./stores/sync";
import { displayName, useAuth } from "./stores/auth";
import { applyFontScale, applyTheme, followSystemTheme, readFontScale, readTheme, useConfig } from "./stores/config";
import { needsSetup, useSetup } from "./stores/setup";
import { dialogs, toast, useUi } from "./stores/ui";
import { registerChatListeners, useChat } from "./chat/store";
import { followActiveModel } from "./chat/generation_model";
import { ChatView } from "./components/ChatView";
import { FilesView } from "./files/FilesView";
import { SignIn } from "./components/SignIn";
import { Setup } from "./components/Setup";
import { DialogHost, ShortcutHelp, Toasts } from "./components/Overlays";
import { Settings } from "./settings/Settings";
import { ModelSelector } from "./components/ModelSelector";
import { AboutDialog, HelpMenu, ReleaseNotesDialog } from "./components/HelpMenu";
import { DropOverlay } from "./components/DropOverlay";
import { announceUpdatedVersion, startUpdateChecks } from "./lib/updater";
import { MicrosoftEntries, MoreViews, SchedulerEntry, useBackgroundWork, useLeaveDisabledView } from "./components/Nav";
import { NotificationBell, SyncPanel } from "./components/HeaderStatus";
import { MiniChat, useMiniChat } from "./components/MiniChat";

export const READY_DELAY_MS = 500;

function Loading() {
  return (
    <div className="loading-screen" data-screen="loading">
      <img className="app-logo" src="/velmor.svg" alt="" width={96} height={96} />
      <p id="status" role="status">
        Cargando...
      </p>
    </div>
  );
}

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
          <div className="menu" id="user-menu-panel">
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

function Main() {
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
      <Header />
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
function SurveyReminder({ onDone }: { onDone: () => void }) {
  const open = async () => {
    await openInBrowser(SURVEY_URL);
    const { config, save } = useConfig.getState();
    await save({ ...config, survey_last_shown_at: nowSeconds() });
    onDone();
  };
  return (
    <div className="modal-backdrop">
      <div className="modal" role="alertdialog" aria-modal="true" id="survey">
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

async function toggleDeveloperMode(): Promise<void> {
  try {
    const current = await invoke("get_config");
    const on = !current.developer_mode;
    await invoke("update_config", { config: { ...current, developer_mode: on } });
    await useConfig.getState().load();
    toast.success(on ? "Modo desarrollador activado" : "Modo desarrollador desactivado");
  } catch (error) {
    logger.warn("shell", "Developer mode toggle failed", errorText(error));
  }
}

// Signing out leaves nothing open for the next user: no dialog, menu or panel.
export function closeEverything(): void {
  closeAllLayers();
  useUi.setState({ settingsOpen: false, shortcutsOpen: false, dialog: null });
  useHelp.setState({ aboutOpen: false, notesOpen: false, notesVersion: null });
  useProgress.getState().setPanelOpen(false);
}

type Phase = "loading" | "signin" | "checking" | "setup" | "app";

export default function App() {
  const [ready, setReady] = useState(false);
  const [setupPending, setSetupPending] = useState<boolean | null>(null);
  const [surveyDue, setSurveyDue] = useState(false);
  // A sign-in in progress keeps the sign-in screen (and its waiting dialog).
  const { isAuthenticated, checking } = useAuth(useShallow((s) => ({ isAuthenticated: s.isAuthenticated, checking: s.checking })));
  const loadConfig = useConfig((s) => s.load);

  // Start-up: appearance at once, configuration, then a short settle.
  useEffect(() => {
    applyTheme(readTheme());
    applyFontScale(readFontScale());
    const stopFollowing = followSystemTheme();
    let timer: ReturnType<typeof setTimeout> | undefined;
    void loadConfig().finally(() => {
      timer = setTimeout(() => setReady(true), READY_DELAY_MS);
    });
    return () => {
      clearTimeout(timer);
      stopFollowing();
    };
  }, [loadConfig]);

  useEffect(() => {
    if (ready) void useAuth.getState().checkSession();
  }, [ready]);

  useEffect(() => {
    if (!isAuthenticated) {
      setSetupPending(null);
      closeEverything();
      return;
    }
    let active = true;
    void needsSetup().then((pending) => {
      if (!active) return;
      setSetupPending(pending);
      if (pending) useSetup.getState().start();
    });
    return () => {
      active = false;
    };
  }, [isAuthenticated]);

  // The survey reminder, once the user is in the application.
  useEffect(() => {
    if (!isAuthenticated || setupPending !== false) return;
    const { config, loaded, save } = useConfig.getState();
    if (!loaded) return; // never write the defaults over a configuration we could not read
    const step = surveyStep(config.survey_last_shown_at, nowSeconds());
    if (step === "store") void save({ ...config, survey_last_shown_at: nowSeconds() });
    else if (step === "show") setSurveyDue(true);
  }, [isAuthenticated, setupPending]);

  // Listeners that live as long as the page.
  useEffect(() => {
    void registerChatListeners();
    void requestNotificationPermission();
    const stopFollowingModel = followActiveModel();
    const onWordKey = wordWatcher(() => void toggleDeveloperMode());
    const onTyping = (e: KeyboardEvent) => onWordKey(e);
    window.addEventListener("keydown", onTyping);
    const stops = [
      listen("tray-new-chat", () => {
        useUi.getState().setView("chat");
        useChat.getState().newChat();
      }),
      listen("database-check-failed", ({ payload }) =>
        toast.warning("Aviso", { id: "database-check-failed", description: payload.message, duration: Infinity }),
      ),
      listen("python-init-failed", ({ payload }) =>
        dialogs.confirm({
          title: "Error de Python",
          message: `No se pudo inicializar el entorno de Python. Las funciones de Office (Excel, Word, PowerPoint, PDF) no estarán disponibles.\n\nError: ${payload?.error ?? ""}`,
          confirmLabel: "Reintentar",
          cancelLabel: "Continuar sin Python",
          onConfirm: () =>
            void invoke("retry_python_init")
              .then(() => toast.success("Python inicializado correctamente"))
              .catch((e) => toast.error(`Reintento fallido: ${errorText(e)}`)),
        }),
      ),
    ];
    return () => {
      window.removeEventListener("keydown", onTyping);
      stopFollowingModel();
      stops.forEach((s) => void s.then((stop) => stop()));
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ui = useUi.getState();
      const modal = ui.shortcutsOpen || ui.settingsOpen;
      const action = shortcutFor(e, modal);
      if (!action) return;
      e.preventDefault();
      if (action === "close") closeTopLayer();
      else if (action === "help") ui.setShortcutsOpen(true);
      else if (action === "chat") ui.setView("chat");
      else if (action === "files") ui.setView("files");
      else if (action === "settings") {
        if (useAuth.getState().isAuthenticated) ui.setSettingsOpen(true);
      }
      else if (action === "sidebar") ui.toggleSidebar();
      else if (action === "miniChat" && ui.view !== "chat") useMiniChat.getState().toggle();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Links in answers open in the system browser.
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      const link = (e.target as Element | null)?.closest?.("a[href]");
      const href = link?.getAttribute("href") ?? "";
      if (!/^https?:\/\//i.test(href)) return;
      e.preventDefault();
      void openInBrowser(href);
    };
    document.addEventListener("click", onClick);
    return () => document.removeEventListener("click", onClick);
  }, []);

  let phase: Phase;
  if (!ready || checking) phase = "loading";
  else if (!isAuthenticated) phase = "signin";
  else if (setupPending === null) phase = "checking";
  else if (setupPending) phase = "setup";
  else phase = "app";

  return (
    <div className="app" data-phase={phase}>
      {phase === "loading" || phase === "checking" ? <Loading /> : phase === "signin" ? <SignIn /> : <Main />}
      {phase === "setup" && <Setup onDone={() => setSetupPending(false)} />}
      {phase === "app" && <Settings />}
      {phase === "app" && surveyDue && <SurveyReminder onDone={() => setSurveyDue(false)} />}
      {phase === "app" && <DropOverlay />}
      {phase === "app" && <ReleaseNotesDialog />}
      {phase === "app" && <AboutDialog />}
      <ShortcutHelp />
      <DialogHost />
      <Toasts />
    </div>
  );
}
