// Which Microsoft integrations are on, and switching them with the
// permission and sign-in round trip.
import { create } from "zustand";
import { invoke, listen } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { useAuth } from "./auth";
import { dialogs } from "./ui";

export type IntegrationKey = "calendar" | "outlook" | "teams" | "onedrive" | "sharepoint" | "onenote";
export type IntegrationsConfig = Partial<Record<`${IntegrationKey}_enabled`, boolean> & Record<`${IntegrationKey}_last_sync`, number | null>> &
  Record<string, unknown>;

export function isEnabled(config: IntegrationsConfig | null, key: IntegrationKey): boolean {
  return config?.[`${key}_enabled`] === true;
}

interface IntegrationsState {
  config: IntegrationsConfig | null;
  loading: boolean;
  updating: IntegrationKey | null;
  pendingOAuth: IntegrationKey | null;
  error: string | null;
  load(): Promise<void>;
  setEnabled(key: IntegrationKey, enabled: boolean): Promise<boolean>;
}

export const useIntegrations = create<IntegrationsState>((set, get) => ({
  config: null,
  loading: false,
  updating: null,
  pendingOAuth: null,
  error: null,
  async load() {
    set({ loading: true });
    try {
      const config = await invoke("get_integrations_config");
      set({ config: config ?? {} });
    } catch (error) {
      logger.warn("integrations", "Could not read the integrations", errorText(error));
    } finally {
      set({ loading: false });
    }
  },
  async setEnabled(key, enabled) {
    // One change at a time.
    if (get().updating !== null) return false;
    set({ updating: key, error: null });
    try {
      if (enabled) {
        let granted = false;
        try {
          granted = (await invoke("check_integration_permissions", { integration: key })) === true;
        } catch (error) {
          logger.warn("integrations", "Permission check failed", errorText(error));
        }
        if (!granted) {
          set({ pendingOAuth: key });
          try {
            await invoke("request_integration_permissions", { integration: key });
          } catch (error) {
            const text = errorText(error);
            set({ pendingOAuth: null, error: text });
            dialogs.error(text, "Permisos no disponibles");
          }
          return false;
        }
      }
      await invoke("update_integration", { integration: key, enabled });
      await get().load();
      return true;
    } catch (error) {
      const text = errorText(error);
      set({ error: text });
      dialogs.error(`No se pudo actualizar la integración: ${text}`, "Error al actualizar");
      return false;
    } finally {
      set({ updating: null });
    }
  },
}));

// The sign-in round trip of an enablement that lacked permission.
export function onOAuthRequired(payload: { integration?: string } | null = null): void {
  const { pendingOAuth } = useIntegrations.getState();
  const email = useAuth.getState().user?.email;
  if (!pendingOAuth || !email) return;
  if (payload?.integration && payload.integration !== pendingOAuth) return;
  // A sign-in that fails (now or when its callback comes) ends the wait
  // with its own error.
  const fail = (text: string | null) => {
    if (!text || useIntegrations.getState().pendingOAuth !== pendingOAuth) return;
    useIntegrations.setState({ pendingOAuth: null, error: text });
  };
  const stop = useAuth.subscribe((s) => {
    if (useIntegrations.getState().pendingOAuth !== pendingOAuth) stop();
    else if (s.error) {
      stop();
      fail(s.error);
    }
  });
  void useAuth
    .getState()
    .signIn(email)
    .then(() => fail(useAuth.getState().error))
    .catch((error: unknown) => fail(errorText(error)));
}

export function onOAuthComplete(payload: { success?: boolean; error?: string | null } | null): void {
  const pending = useIntegrations.getState().pendingOAuth;
  if (!pending) return;
  useIntegrations.setState({ pendingOAuth: null });
  if (payload?.success === true) void useIntegrations.getState().setEnabled(pending, true);
  else useIntegrations.setState({ error: payload?.error || "Authentication failed" });
}

let registered: Promise<void> | null = null;

export function registerIntegrationListeners(): Promise<void> {
  if (!registered) {
    registered = Promise.all([
      listen("oauth-login-required", ({ payload }) => onOAuthRequired(payload)),
      listen("oauth-login-complete", ({ payload }) => onOAuthComplete(payload)),
    ]).then(() => undefined);
  }
  return registered;
}
