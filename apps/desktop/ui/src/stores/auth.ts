// Who is signed in. Every view reads `isAuthenticated` and `user` from here.
import { create } from "zustand";
import { invoke, listen, type ArgsOf, type UnlistenFn } from "../lib/ipc";
import { isAllowedEmail, loadAllowedDomains } from "../lib/domains";
import { errorText, isMissingCommand, SESSION_EXPIRED } from "../lib/errors";
import { logger } from "../lib/logger";
import { openWithSystem } from "../lib/opener";
import type { User } from "../lib/ipc_types";
export type { User };

export const DOMAIN_ERROR_AT_START = "Dominio no autorizado. Por favor, usa tu email institucional del Bren.";
export const DOMAIN_ERROR_AFTER_LOGIN = "Dominio no autorizado. Solo se permiten emails institucionales del Bren.";
export const SIGN_IN_TIMEOUT_MS = 300_000;
export const REFRESH_MS = 3_000_000;
export const KEYRING_PROMPT_TEXT = "Confirma el llavero del sistema en la ventana que se ha abierto";
// The session ended because Microsoft refused to renew it.
export const SESSION_EXPIRED_TEXT = SESSION_EXPIRED;
export const OFFLINE_TEXT =
  "Sin conexión con Microsoft 365: se muestra tu sesión guardada. Se reconectará cuando vuelva la conexión.";
// While offline, how often the session tries to reach the service again.
export const OFFLINE_RETRY_MS = 60_000;

// Reads only the names and the address, so a partly known user fits too.
export function displayName(
  user: (Pick<User, "email"> & Partial<Pick<User, "name" | "given_name">>) | null | undefined,
): string {
  if (!user) return "";
  const raw = user.given_name?.trim() || user.name?.trim().split(/\s+/)[0] || user.email.split("@")[0] || "";
  return raw
    .split(/\s+/)
    .map((word) => (word ? word[0].toUpperCase() + word.slice(1) : word))
    .join(" ");
}

export function checkEmailField(email: string): string | null {
  const value = email.trim();
  if (!value) return "Ingresa tu email institucional.";
  if (!value.includes("@")) return "Ingresa un email válido.";
  if (!isAllowedEmail(value)) return "Dominio no autorizado. Usa tu email institucional del Bren.";
  return null;
}

interface AuthState {
  isAuthenticated: boolean;
  user: User | null;
  loading: boolean;
  checking: boolean; // the session check at start: the only time the page shows its loading screen
  error: string | null;
  waiting: boolean; // a browser sign-in is in progress
  keyringPrompt: boolean; // the sign-in waits for the user's answer to the keyring's window
  offline: boolean; // signed in from the stored session; Microsoft cannot be reached
  // The sign-in address to copy, when no browser could be opened for it.
  manualUrl: string | null;
  checkSession(): Promise<void>;
  signIn(email: string): Promise<void>;
  cancelSignIn(): void;
  cancelKeyringPrompt(): void;
  refreshSession(reload?: boolean): Promise<boolean>;
  signOut(error?: string | null): Promise<void>;
  clearError(): void;
}

// The one sign-in attempt that may be waiting for its callback.
let attempt: { stop: UnlistenFn | null; timer: ReturnType<typeof setTimeout> | null; done: boolean } | null = null;
let refreshTimer: ReturnType<typeof setInterval> | null = null;
// Follows the keyring's prompt while a sign-in completes.
let keyringWatch: UnlistenFn | null = null;
// Follows what the back end says of the session (online, offline, expired).
let sessionWatch: Promise<UnlistenFn> | null = null;
let offlineTimer: ReturnType<typeof setInterval> | null = null;
// Set when the back end ended the session during the check at start.
let endedByService = false;

function stopOfflineRetry(): void {
  if (offlineTimer !== null) clearInterval(offlineTimer);
  offlineTimer = null;
}

function stopKeyringWatch(): void {
  keyringWatch?.();
  keyringWatch = null;
}

function endAttempt(): void {
  if (!attempt) return;
  attempt.done = true;
  attempt.stop?.();
  if (attempt.timer !== null) clearTimeout(attempt.timer);
  attempt = null;
}

export const useAuth = create<AuthState>((set, get) => {
  const accept = async (user: User | null, domainError: string): Promise<void> => {
    await loadAllowedDomains();
    if (!user || !isAllowedEmail(user.email)) {
      await invoke("logout_microsoft").catch(() => {});
      set({ isAuthenticated: false, user: null, loading: false, checking: false, waiting: false, keyringPrompt: false,
        manualUrl: null, error: domainError });
      return;
    }
    set({ isAuthenticated: true, user, loading: false, checking: false, waiting: false, keyringPrompt: false,
      manualUrl: null, error: null });
    followSession();
    startRefresh();
  };

  const startRefresh = () => {
    if (refreshTimer !== null) return;
    refreshTimer = setInterval(() => void get().refreshSession(), REFRESH_MS);
  };

  const stopRefresh = () => {
    if (refreshTimer !== null) clearInterval(refreshTimer);
    refreshTimer = null;
    stopOfflineRetry();
  };

  // The back end signs the session out itself when Microsoft refuses to renew
  // it, and says when the service cannot be reached; only the refusal ends
  // the window's session.
  const followSession = () => {
    if (sessionWatch) return;
    sessionWatch = listen("microsoft-session", ({ payload }) => {
      const state = payload?.state;
      if (state === "expired") {
        // A sign-in under way is a new session: an old one's end leaves it be.
        if (!get().isAuthenticated && !get().checking) return;
        endedByService = true;
        stopRefresh();
        set({ isAuthenticated: false, user: null, loading: false, waiting: false, offline: false,
          error: SESSION_EXPIRED_TEXT });
      } else if (state === "offline") {
        set({ offline: true });
        if (offlineTimer === null) offlineTimer = setInterval(() => void get().refreshSession(), OFFLINE_RETRY_MS);
      } else if (state === "online") {
        stopOfflineRetry();
        set({ offline: false });
      }
    }).catch((error) => {
      sessionWatch = null;
      logger.warn("auth", "Session events unavailable", errorText(error));
      return () => {};
    });
  };

  const failSignIn = (reason: unknown) => {
    endAttempt();
    stopKeyringWatch();
    set({ loading: false, waiting: false, keyringPrompt: false, manualUrl: null,
      error: `Error al iniciar sesión: ${errorText(reason)}` });
  };

  return {
    isAuthenticated: false,
    user: null,
    loading: true,
    checking: true,
    error: null,
    waiting: false,
    keyringPrompt: false,
    offline: false,
    manualUrl: null,

    async checkSession() {
      set({ loading: true, checking: true });
      followSession();
      await sessionWatch;
      endedByService = false;
      try {
        const current = await invoke("get_current_user");
        if (current) return await accept(current, DOMAIN_ERROR_AT_START);
        let restored: User | null = null;
        try {
          restored = await invoke("restore_microsoft_session");
        } catch (error) {
          logger.info("auth", "No session to restore", errorText(error));
        }
        if (restored) return await accept(restored, DOMAIN_ERROR_AT_START);
        // A stored session that Microsoft refused is told; no session at all is not.
        set({ isAuthenticated: false, user: null, loading: false, checking: false,
          error: endedByService ? SESSION_EXPIRED_TEXT : null });
      } catch (error) {
        logger.warn("auth", "Session check failed", errorText(error));
        // A build without the sign-in back end is simply "not signed in".
        const message = isMissingCommand(error) ? null : "Error al verificar la sesión";
        set({ isAuthenticated: false, user: null, loading: false, checking: false, error: message });
      }
    },

    async signIn(email) {
      await loadAllowedDomains();
      const problem = checkEmailField(email);
      if (problem) {
        set({ error: problem });
        return;
      }
      endAttempt();
      const mine: NonNullable<typeof attempt> = { stop: null, timer: null, done: false };
      attempt = mine;
      set({ loading: true, error: null });
      try {
        const stop = await listen(
          "microsoft-oauth-callback",
          ({ payload }) => {
            if (mine.done) return; // a second callback for the same attempt
            endAttempt();
            if (payload?.error) return failSignIn(payload.error);
            if (!payload?.code) return failSignIn("No authorization code received");
            const args: ArgsOf<"complete_microsoft_login"> = { code: payload.code };
            if (payload.state) args.state = payload.state;
            invoke("complete_microsoft_login", args)
              .then((user) => accept(user, DOMAIN_ERROR_AFTER_LOGIN))
              .catch(failSignIn)
              .finally(stopKeyringWatch);
          },
        );
        if (mine.done) {
          stop();
          return;
        }
        mine.stop = stop;
        // Storing the session may open the keyring's own window: the page says
        // so while the back end waits for the user's answer.
        stopKeyringWatch();
        keyringWatch = await listen("keyring-prompt", ({ payload }) => set({ keyringPrompt: payload?.waiting === true }));
        if (mine.done && !get().loading) {
          stopKeyringWatch();  // cancelled meanwhile
          return;
        }
        mine.timer = setTimeout(() => {
          if (mine.done) return;
          endAttempt();
          stopKeyringWatch();
          set({ loading: false, waiting: false, manualUrl: null,
            error: "Tiempo de espera agotado. Por favor, intenta nuevamente." });
        }, SIGN_IN_TIMEOUT_MS);
        const url = await invoke("start_microsoft_login", { email: email.trim() });
        if (mine.done) return;
        set({ waiting: true, manualUrl: null });
        try {
          await invoke("open_url_in_browser", { url });
        } catch (error) {
          if (isMissingCommand(error)) {
            openWithSystem(url);
          } else if (!mine.done) {
            // No browser on this desktop: the user opens the address elsewhere
            // and the sign-in goes on waiting for its callback.
            logger.warn("auth", "No browser could be opened for the sign-in", errorText(error));
            set({ manualUrl: url });
          }
        }
      } catch (error) {
        if (attempt === mine) failSignIn(error);
      }
    },

    cancelSignIn() {
      endAttempt();
      stopKeyringWatch();
      set({ loading: false, waiting: false, keyringPrompt: false, manualUrl: null, error: null });
    },

    cancelKeyringPrompt() {
      // The completing call then fails with the reason, shown on the card.
      invoke("cancel_keyring_prompt").catch((error) => logger.warn("auth", "Keyring cancel failed", errorText(error)));
    },

    async refreshSession(reload = false) {
      try {
        const ok = await invoke("refresh_microsoft_session");
        if (!ok) {
          await get().signOut();
          return false;
        }
        stopOfflineRetry();
        set({ offline: false });
        if (reload) {
          const user = await invoke("get_current_user");
          if (user) set({ user });
        }
        return true;
      } catch (error) {
        // Not a reason to sign out by itself: no network, or a keyring that
        // is locked, leave the session as it is. When Microsoft refused the
        // renewal the back end has signed out and says so ("expired").
        logger.warn("auth", "Session refresh failed", errorText(error));
        return false;
      }
    },

    async signOut(error = null) {
      stopRefresh();
      let failure: string | null = error;
      try {
        await invoke("logout_microsoft");
      } catch (e) {
        logger.warn("auth", "Logout failed", errorText(e));
        failure = "Error al cerrar sesión";
      }
      set({ isAuthenticated: false, user: null, loading: false, waiting: false, offline: false, error: failure });
    },

    clearError() {
      set({ error: null });
    },
  };
});

// For tests: forget timers and any waiting attempt.
export function resetAuth(): void {
  endAttempt();
  stopKeyringWatch();
  if (refreshTimer !== null) clearInterval(refreshTimer);
  refreshTimer = null;
  stopOfflineRetry();
  const watch = sessionWatch;
  sessionWatch = null;
  void watch?.then((stop) => stop());
  endedByService = false;
  useAuth.setState({ isAuthenticated: false, user: null, loading: true, checking: true, error: null, waiting: false,
    keyringPrompt: false, offline: false, manualUrl: null });
}
