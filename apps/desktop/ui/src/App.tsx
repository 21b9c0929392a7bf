import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { invoke, listen, takeStartCallAnsweredAt } from "./lib/ipc";
import { errorText } from "./lib/errors";
import { logger } from "./lib/logger";
import { openInBrowser } from "./lib/opener";
import { requestNotificationPermission } from "./lib/notify";
import { wordWatcher } from "./lib/devmode";
import { nowSeconds, surveyStep } from "./lib/survey";
import { shortcutFor } from "./lib/shortcuts";
import { closeAllLayers, closeTopLayer } from "./lib/layers";
import { useHelp } from "./help/help";
import { useProgress } from "./stores/sync";
import { useAuth } from "./stores/auth";
import { applyFontScale, applyTheme, followSystemTheme, readFontScale, readTheme, useConfig } from "./stores/config";
import { needsSetup, useSetup } from "./stores/setup";
import { dialogs, toast, useUi } from "./stores/ui";
import { registerChatListeners, useChat } from "./chat/store";
import { followActiveModel } from "./chat/generation_model";
import { prepareSignIn, SignIn } from "./components/SignIn";
import { DialogHost, ShortcutHelp, Toasts } from "./components/Overlays";

type SignedInModule = typeof import("./SignedIn");
const loadSignedIn = () => import("./SignedIn");

export const READY_DELAY_MS = 500;
// After the sign-in screen is shown: its first frames come first.
const SIGNED_IN_LOAD_DELAY_MS = 300;

// The start's configuration call, made as soon as the page's script runs
// (main.tsx, before the first render) rather than after the loading screen's
// first paint: the ready wait counts from its answer.
let startReady: Promise<void> | null = null;

// Resolves READY_DELAY_MS after the configuration call ends: the wait counts
// from its answer, which may have come before the page's script ran (the
// start call), not from the page's first render.
function readyAfter(load: Promise<void>): Promise<void> {
  return load.catch(() => undefined).then(() => {
    performance.mark("config-loaded");
    const answeredAt = takeStartCallAnsweredAt();
    const now = performance.now();
    const waited = answeredAt === undefined ? 0 : Math.max(0, now - answeredAt);
    // The wait's own span, for the start-up measurements.
    performance.mark("ready-wait-begun", { startTime: now - waited });
    return new Promise<void>((resolve) =>
      setTimeout(() => {
        performance.mark("ready-wait-ended");
        resolve();
      }, Math.max(0, READY_DELAY_MS - waited)),
    );
  });
}

export function beginStartLoad(): void {
  startReady ??= readyAfter(useConfig.getState().load());
}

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

// The back end could not start: the page says why instead of loading on.
function StartFailure({ message }: { message: string }) {
  return (
    <div className="loading-screen" data-screen="start-failed">
      <img className="app-logo" src="/velmor.svg" alt="" width={96} height={96} />
      <h1>Velmor no puede iniciarse</h1>
      <p id="status" role="alert" style={{ whiteSpace: "pre-line" }}>
        {message}
      </p>
    </div>
  );
}

async function toggleDeveloperMode(): Promise<void> {
  try {
    const { config_notices: _notices, ...current } = await invoke("get_config");
    const on = !current.developer_mode;
    await invoke("update_config", { config: { ...current, developer_mode: on }, base: current });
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

type Phase = "loading" | "failed" | "signin" | "checking" | "setup" | "app";

export default function App() {
  const [ready, setReady] = useState(false);
  const [setupPending, setSetupPending] = useState<boolean | null>(null);
  const [surveyDue, setSurveyDue] = useState(false);
  // A sign-in in progress keeps the sign-in screen (and its waiting dialog).
  const { isAuthenticated, checking } = useAuth(useShallow((s) => ({ isAuthenticated: s.isAuthenticated, checking: s.checking })));
  const loadConfig = useConfig((s) => s.load);
  const startFailure = useConfig((s) => s.startFailure);
  const [signedIn, setSignedIn] = useState<SignedInModule | null>(null);
  const signedInRef = useRef<SignedInModule | null>(null);

  // Start-up: appearance at once, configuration, then a short settle.
  useEffect(() => {
    applyTheme(readTheme());
    applyFontScale(readFontScale());
    const stopFollowing = followSystemTheme();
    let active = true;
    const readyWait = startReady ?? readyAfter(loadConfig());
    startReady = null;
    performance.mark("app-mounted");
    void readyWait.then(() => active && setReady(true));
    prepareSignIn();
    return () => {
      active = false;
      stopFollowing();
    };
  }, [loadConfig]);

  useEffect(() => {
    if (!ready) return;
    performance.mark("ready");
    void useAuth.getState().checkSession().finally(() => performance.mark("session-checked"));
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
    signedInRef.current = signedIn;
  }, [signedIn]);

  // The signed-in part of the page: at once for a user who is signed in;
  // otherwise once the sign-in screen is on screen, so that reading it never
  // holds up the start's wait or the sign-in screen's first frame.
  const signedInLoad = useRef<Promise<void> | null>(null);
  const signInShown = ready && !checking && !isAuthenticated;
  useEffect(() => {
    if (signedInLoad.current || !(isAuthenticated || signInShown)) return;
    let cancelled = false;
    const load = () => {
      if (cancelled || signedInLoad.current) return;
      signedInLoad.current = loadSignedIn().then(setSignedIn, (error) =>
        logger.error("shell", "The application's views failed to load", errorText(error)),
      );
    };
    if (isAuthenticated) {
      load();
      return;
    }
    const timer = setTimeout(load, SIGNED_IN_LOAD_DELAY_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [isAuthenticated, signInShown]);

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
      else if (action === "miniChat" && ui.view !== "chat") signedInRef.current?.useMiniChat.getState().toggle();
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
  if (startFailure !== null) phase = "failed";
  else if (!ready || checking) phase = "loading";
  else if (!isAuthenticated) phase = "signin";
  else if (setupPending === null || !signedIn) phase = "checking";
  else if (setupPending) phase = "setup";
  else phase = "app";
  const views = phase === "setup" || phase === "app" ? signedIn : null;

  return (
    <div className="app" data-phase={phase}>
      {phase === "failed" ? (
        <StartFailure message={startFailure ?? ""} />
      ) : views ? (
        <views.Main />
      ) : (
        <>
          {phase !== "signin" && <Loading />}
          {(phase === "signin" || (phase === "loading" && !isAuthenticated)) && (
            <SignIn prepared={phase !== "signin"} />
          )}
        </>
      )}
      {views && phase === "setup" && <views.Setup onDone={() => setSetupPending(false)} />}
      {views && phase === "app" && (
        <>
          <views.Settings />
          {surveyDue && <views.SurveyReminder onDone={() => setSurveyDue(false)} />}
          <views.DropOverlay />
          <views.ReleaseNotesDialog />
          <views.AboutDialog />
        </>
      )}
      <ShortcutHelp />
      <DialogHost />
      <Toasts />
    </div>
  );
}
