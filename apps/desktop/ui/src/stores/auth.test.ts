import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, calls, emit, Failure, resetBridge, type Given } from "../test/bridge";
import { resetAllowedDomains } from "../lib/domains";
import { setNavigator } from "../lib/opener";
import {
  DOMAIN_ERROR_AFTER_LOGIN,
  DOMAIN_ERROR_AT_START,
  OFFLINE_RETRY_MS,
  SESSION_EXPIRED_TEXT,
  SIGN_IN_TIMEOUT_MS,
  checkEmailField,
  displayName,
  resetAuth,
  useAuth,
} from "./auth";

const good = { email: "usuaria.uno@alumnos.brenlow.example", name: "usuaria uno", given_name: null };
const outsider = { email: "usuaria.dos@correo.example.org", name: "Usuaria Dos" };
const opened: string[] = [];
setNavigator((url) => opened.push(url));

beforeEach(() => {
  resetBridge();
  resetAllowedDomains();
  resetAuth();
  vi.useFakeTimers();
  answers.set("get_allowed_domains", ["@alumnos.brenlow.example", "@brenlow.example"]);
  answers.set("logout_microsoft", null);
  opened.length = 0;
});

afterEach(() => {
  resetAuth();
  vi.useRealTimers();
});

describe("session at start", () => {
  it.each([
    ["a stored user of an allowed domain", good, undefined, true, null],
    ["a stored user of another domain", outsider, undefined, false, DOMAIN_ERROR_AT_START],
    ["no user, a restored session", null, good, true, null],
    ["no user, a restored user of another domain", null, outsider, false, DOMAIN_ERROR_AT_START],
    ["no user, restoring fails", null, new Failure("no token"), false, null],
    ["the user check fails", new Failure("db"), undefined, false, "Error al verificar la sesión"],
  ])("%s", async (_, current, restored, signedIn, error) => {
    answers.set("get_current_user", current);
    if (restored !== undefined) answers.set("restore_microsoft_session", restored);
    await useAuth.getState().checkSession();
    const s = useAuth.getState();
    expect(s.isAuthenticated).toBe(signedIn);
    expect(s.error).toBe(error);
    expect(s.loading).toBe(false);
    expect(called("logout_microsoft").length > 0).toBe(error !== null && error !== "Error al verificar la sesión");
  });
});

describe("stored session at start", () => {
  it("a stored session that Microsoft refuses shows the sign-in card with the reason", async () => {
    answers.set("get_current_user", null);
    answers.set("restore_microsoft_session", () => {
      emit("microsoft-session", { state: "expired" });
      return new Failure("Failed to refresh authentication session: Token refresh failed (400): invalid_grant");
    });
    await useAuth.getState().checkSession();
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: false, checking: false, error: SESSION_EXPIRED_TEXT });
  });

  it("without a network shows the signed-in window, says it is offline, and reconnects", async () => {
    answers.set("get_current_user", null);
    answers.set("restore_microsoft_session", () => {
      emit("microsoft-session", { state: "offline" });
      return good;
    });
    answers.set("refresh_microsoft_session", new Failure("Failed to send token refresh request: connect"));
    await useAuth.getState().checkSession();
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: true, offline: true, error: null });
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    expect(called("refresh_microsoft_session").length).toBe(1);
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: true, offline: true });
    answers.set("refresh_microsoft_session", true);
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: true, offline: false });
    await vi.advanceTimersByTimeAsync(OFFLINE_RETRY_MS);
    expect(called("refresh_microsoft_session").length).toBe(2);
  });
});

it("a build without the sign-in back end shows the sign-in card without an error", async () => {
  await useAuth.getState().checkSession();
  expect(useAuth.getState()).toMatchObject({ isAuthenticated: false, loading: false, error: null });
});

describe("sign-in card", () => {
  it.each([
    ["", "Ingresa tu email institucional."],
    ["   ", "Ingresa tu email institucional."],
    ["ana", "Ingresa un email válido."],
    ["usuaria.dos@correo.example.org", "Dominio no autorizado. Usa tu email institucional del Bren."],
    [" Ana@Brenlow.example ", null],
  ])("%j gives %j", (email, message) => {
    expect(checkEmailField(email)).toBe(message);
  });

  // The secondary directory's addresses pass as the back end's domain check
  // passes them: from its answered list, and from the built-in copy when the
  // back end cannot answer.
  it.each([
    ["the back end's list", ["@brenlow.example", "@quellon.example", "@alumnos.quellon.example"]],
    ["the built-in copy", new Failure("no back end")],
  ])("takes a secondary directory's address with %s", async (_, list) => {
    answers.set("get_allowed_domains", list);
    answers.set("start_microsoft_login", "https://login.example/authorize");
    await useAuth.getState().signIn("usuaria.tres@alumnos.quellon.example");
    expect(useAuth.getState().error).toBeNull();
    expect(called("start_microsoft_login").map((c) => c.args)).toEqual([{ email: "usuaria.tres@alumnos.quellon.example" }]);
  });

  it("refuses another domain before any sign-in command is sent", async () => {
    await useAuth.getState().signIn("usuaria.dos@correo.example.org");
    expect(calls.map((c) => c.command)).toEqual(["get_allowed_domains"]);
    expect(useAuth.getState().error).toMatch(/Dominio no autorizado/);
  });
});

describe("browser sign-in", () => {
  beforeEach(() => {
    answers.set("start_microsoft_login", "https://login.example/authorize");
  });

  it("opens the address and completes once for two callbacks", async () => {
    answers.set("complete_microsoft_login", good);
    await useAuth.getState().signIn(good.email);
    // The authorisation address goes to the browser command; a build without
    // it hands the address to the system opener.
    expect(called("open_url_in_browser").map((c) => c.args)).toEqual([{ url: "https://login.example/authorize" }]);
    expect(opened).toEqual(["https://login.example/authorize"]);
    expect(useAuth.getState().waiting).toBe(true);
    expect(useAuth.getState().manualUrl).toBeNull();
    emit("microsoft-oauth-callback", { code: "c1", state: "s1" });
    emit("microsoft-oauth-callback", { code: "c2", state: "s1" });
    await vi.advanceTimersByTimeAsync(0);
    expect(called("complete_microsoft_login").map((c) => c.args)).toEqual([{ code: "c1", state: "s1" }]);
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: true, waiting: false, error: null });
  });

  it("offers the address to copy when no browser opens, and still completes from its callback", async () => {
    answers.set("open_url_in_browser", new Failure("Failed to open URL: xdg-open ended with status 3"));
    answers.set("complete_microsoft_login", good);
    await useAuth.getState().signIn(good.email);
    expect(opened).toEqual([]);
    expect(useAuth.getState()).toMatchObject({ waiting: true, manualUrl: "https://login.example/authorize",
      error: null });
    emit("microsoft-oauth-callback", { code: "c1", state: "s1" });
    await vi.advanceTimersByTimeAsync(0);
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: true, waiting: false, manualUrl: null });
  });

  it.each([
    ["an error callback", { error: "access_denied" }, "Error al iniciar sesión: access_denied"],
    ["a callback without code", {}, "Error al iniciar sesión: No authorization code received"],
  ])("fails on %s", async (_, payload, message) => {
    await useAuth.getState().signIn(good.email);
    emit("microsoft-oauth-callback", payload);
    await vi.advanceTimersByTimeAsync(0);
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: false, loading: false, error: message });
  });

  it("signs out a signed-in user of another domain", async () => {
    answers.set("complete_microsoft_login", outsider);
    await useAuth.getState().signIn(good.email);
    emit("microsoft-oauth-callback", { code: "c" });
    await vi.advanceTimersByTimeAsync(0);
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: false, error: DOMAIN_ERROR_AFTER_LOGIN });
    expect(called("logout_microsoft")).toHaveLength(1);
  });

  it("gives up after the time limit and ignores a late callback", async () => {
    answers.set("complete_microsoft_login", good);
    await useAuth.getState().signIn(good.email);
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS);
    expect(useAuth.getState().error).toBe("Tiempo de espera agotado. Por favor, intenta nuevamente.");
    emit("microsoft-oauth-callback", { code: "late" });
    await vi.advanceTimersByTimeAsync(0);
    expect(called("complete_microsoft_login")).toHaveLength(0);
  });

  it.each([
    ["answered", false],
    ["dismissed from the dialog", true],
  ])("follows the keyring's prompt while the session is stored: %s", async (_, dismissed) => {
    const refused =
      "No se pudo completar el inicio de sesión: no se confirmó el llavero del sistema en la ventana que se abrió, " +
      "así que la sesión no se guardó. Inténtalo de nuevo.";
    let settle: (answer: Given<"complete_microsoft_login">) => void = () => {};
    answers.set("complete_microsoft_login", () => new Promise((resolve) => (settle = resolve)));
    answers.set("cancel_keyring_prompt", () => {
      settle(new Failure(refused));
      return null;
    });
    await useAuth.getState().signIn(good.email);
    emit("microsoft-oauth-callback", { code: "c" });
    await vi.advanceTimersByTimeAsync(0);
    emit("keyring-prompt", { waiting: true });
    expect(useAuth.getState().keyringPrompt).toBe(true);
    if (dismissed) {
      useAuth.getState().cancelKeyringPrompt();
    } else {
      emit("keyring-prompt", { waiting: false });
      settle(good);
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(called("cancel_keyring_prompt")).toHaveLength(dismissed ? 1 : 0);
    expect(useAuth.getState()).toMatchObject({
      isAuthenticated: !dismissed,
      keyringPrompt: false,
      loading: false,
      error: dismissed ? `Error al iniciar sesión: ${refused}` : null,
    });
    // The watch ends with the sign-in.
    emit("keyring-prompt", { waiting: true });
    expect(useAuth.getState().keyringPrompt).toBe(false);
  });

  it("cancelling drops the listener and clears the state", async () => {
    await useAuth.getState().signIn(good.email);
    useAuth.getState().cancelSignIn();
    expect(useAuth.getState()).toMatchObject({ loading: false, waiting: false, error: null });
    emit("microsoft-oauth-callback", { code: "c" });
    expect(called("complete_microsoft_login")).toHaveLength(0);
  });

  it("reports a back end without sign-in calmly", async () => {
    answers.delete("start_microsoft_login");
    await useAuth.getState().signIn(good.email);
    expect(useAuth.getState().error).toBe(
      "Error al iniciar sesión: Esta función todavía no está disponible en esta versión.",
    );
  });
});

describe("session refresh and sign-out", () => {
  // Only Microsoft's refusal ends the session: the back end then signs out
  // and says "expired". No network or a locked keyring leaves it as it is.
  const refusedRenewal = () => {
    emit("microsoft-session", { state: "expired" });
    return new Failure("Failed to refresh token: Token refresh failed (400): invalid_grant");
  };
  it.each([
    ["true keeps the user", true, true, null],
    ["false signs out", false, false, null],
    ["a failure without the session's end keeps the user", new Failure("net"), true, null],
    ["the service's refusal signs out", refusedRenewal, false, SESSION_EXPIRED_TEXT],
  ])("a refresh answering %s", async (_, answer, signedIn, error) => {
    answers.set("get_current_user", good);
    await useAuth.getState().checkSession();
    answers.set("refresh_microsoft_session", answer);
    await vi.advanceTimersByTimeAsync(3_000_000);
    expect(useAuth.getState().isAuthenticated).toBe(signedIn);
    expect(useAuth.getState().error).toBe(error);
  });

  it("a session the back end ends mid-sync shows the sign-in card with the reason", async () => {
    answers.set("get_current_user", good);
    await useAuth.getState().checkSession();
    emit("microsoft-session", { state: "expired" });
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: false, user: null, error: SESSION_EXPIRED_TEXT });
    answers.set("refresh_microsoft_session", true);
    await vi.advanceTimersByTimeAsync(3_000_000);
    expect(called("refresh_microsoft_session")).toEqual([]);
  });

  it("an old session's end leaves a sign-in under way alone", async () => {
    answers.set("get_current_user", null);
    answers.set("restore_microsoft_session", new Failure("no token"));
    await useAuth.getState().checkSession();
    useAuth.setState({ error: "Ingresa un email válido." });
    emit("microsoft-session", { state: "expired" });
    expect(useAuth.getState().error).toBe("Ingresa un email válido.");
  });

  it("a failed logout still clears the user", async () => {
    answers.set("get_current_user", good);
    await useAuth.getState().checkSession();
    answers.set("logout_microsoft", new Failure("x"));
    await useAuth.getState().signOut();
    expect(useAuth.getState()).toMatchObject({ isAuthenticated: false, user: null, error: "Error al cerrar sesión" });
  });
});

describe("display name", () => {
  it.each([
    [{ email: "a@b.c", given_name: "maría", name: "María Prueba" }, "María"],
    [{ email: "a@b.c", name: "josé usuario prueba" }, "José"],
    [{ email: "usuaria.uno@b.c" }, "Usuaria.uno"],
  ])("%j → %j", (user, name) => {
    expect(displayName(user)).toBe(name);
  });
});
