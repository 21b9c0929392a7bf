// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./lib/ipc", () => import("./test/bridge"));

import { act } from "react";
import { host, render } from "./test/mount";
import { answers, called, emit, Failure, resetBridge, type Given } from "./test/bridge";
import { resetAuth, useAuth } from "./stores/auth";
import { dialogs, useUi } from "./stores/ui";
import { useHelp } from "./help/help";
import { resetAllowedDomains } from "./lib/domains";
import { setNavigator } from "./lib/opener";
import { DEFAULT_CONFIG, useConfig } from "./stores/config";
import App, { READY_DELAY_MS } from "./App";
// Loaded here, so the page's own load of it is answered at once under the fake timers.
import "./SignedIn";

const user = { email: "ana@alumnos.brenlow.example", name: "Usuaria Uno" };

async function mount(): Promise<void> {
  await render(<App />);
}

async function start(): Promise<void> {
  await mount();
  await act(async () => {
    await vi.advanceTimersByTimeAsync(READY_DELAY_MS + 10);
  });
  await act(async () => {
    await vi.advanceTimersByTimeAsync(10);
  });
}

const phase = () => host.querySelector<HTMLElement>(".app")?.dataset.phase;

beforeEach(() => {
  vi.useFakeTimers();
  resetBridge();
  resetAuth();
  resetAllowedDomains();
  useConfig.setState({ config: DEFAULT_CONFIG, loaded: false, startFailure: null });
  answers.set("get_allowed_domains", ["@alumnos.brenlow.example"]);
});

afterEach(async () => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it("becomes ready with the defaults when get_config fails", async () => {
    answers.set("get_config", new Failure("boom"));
    answers.set("get_current_user", null);
    answers.set("restore_microsoft_session", null);
    await start();
    expect(phase()).toBe("signin");
    expect(useConfig.getState().config).toBe(DEFAULT_CONFIG);
  });

  it("says why the back end could not start instead of loading on", async () => {
    const message = "La aplicación no ha podido iniciarse: no ha podido preparar la base de datos (velmor.db).";
    // Every call is answered so once the start has failed.
    const refused = new Failure({ startup_failed: true, message });
    answers.set("get_config", refused);
    answers.set("get_current_user", refused);
    answers.set("restore_microsoft_session", refused);
    await start();
    expect(phase()).toBe("failed");
    const alert = host.querySelector('[role="alert"]');
    expect(alert?.textContent).toBe(message);
    expect(host.textContent).not.toContain("Cargando...");
  });

  it("lays the sign-in screen out unseen while it waits and shows that same screen when ready", async () => {
    answers.set("get_config", DEFAULT_CONFIG);
    answers.set("get_current_user", null);
    answers.set("restore_microsoft_session", null);
    await mount();
    expect(phase()).toBe("loading");
    expect(host.querySelector("[data-screen='loading']")).not.toBeNull();
    const prepared = host.querySelector<HTMLElement>(".signin")!;
    expect(prepared.classList.contains("prepared")).toBe(true);
    expect(prepared.hasAttribute("inert")).toBe(true);
    expect(host.querySelector("[data-screen='signin']")).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(READY_DELAY_MS + 20);
    });
    expect(phase()).toBe("signin");
    expect(host.querySelector("[data-screen='loading']")).toBeNull();
    expect(host.querySelector("[data-screen='signin']")).toBe(prepared);
    expect(prepared.classList.contains("prepared")).toBe(false);
    expect(prepared.hasAttribute("inert")).toBe(false);
  });

  it.each([
    ["a first start stores the time and shows no survey", null, true, false],
    ["a reminder 31 days later is shown", Math.floor(Date.now() / 1000) - 31 * 86_400, false, true],
  ])("%s", async (_, lastShown, stores, shows) => {
    answers.set("get_config", { ...DEFAULT_CONFIG, survey_last_shown_at: lastShown });
    answers.set("get_current_user", user);
    answers.set("check_setup_complete", true);
    answers.set("update_config", null);
    await start();
    expect(phase()).toBe("app");
    const saved = called("update_config").map((c) => (c.args.config as { survey_last_shown_at: number | null }).survey_last_shown_at);
    expect(saved.length > 0).toBe(stores);
    if (stores) expect(saved[0]).toBeGreaterThan(0);
    expect(!!host.querySelector("#survey")).toBe(shows);
  });

  it("opens the first-run setup when it is not complete", async () => {
    answers.set("get_config", DEFAULT_CONFIG);
    answers.set("get_current_user", user);
    answers.set("check_setup_complete", false);
    await start();
    expect(phase()).toBe("setup");
    expect(host.querySelector("#setup h2")?.textContent).toBe("¡Bienvenido a Velmor!");
  });
});

describe("sign-in screen", () => {
  beforeEach(() => {
    answers.set("get_config", DEFAULT_CONFIG);
    answers.set("get_current_user", null);
    answers.set("restore_microsoft_session", null);
  });

  const field = () => host.querySelector<HTMLInputElement>("#signin-email")!;
  async function typeAndSubmit(email: string): Promise<void> {
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(field(), email);
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      host.querySelector<HTMLButtonElement>("#signin-submit")!.click();
      await vi.advanceTimersByTimeAsync(0);
    });
  }

  it("waits for the browser over the sign-in screen, and cancelling keeps the typed address", async () => {
    answers.set("start_microsoft_login", "https://login.example/authorize");
    const opened: string[] = [];
    setNavigator((url) => opened.push(url));
    await start();
    await typeAndSubmit("ana@alumnos.brenlow.example");
    expect(phase()).toBe("signin");
    expect(opened).toEqual(["https://login.example/authorize"]);
    const dialog = host.querySelector("#signin-waiting");
    expect(dialog?.textContent).toContain("Completa el inicio de sesión");
    expect(dialog?.textContent).toContain("Esperando autenticación...");
    await act(async () => {
      [...dialog!.querySelectorAll("button")].find((b) => b.textContent === "Cancelar")!.click();
    });
    expect(host.querySelector("#signin-waiting")).toBeNull();
    expect(phase()).toBe("signin");
    expect(field().value).toBe("ana@alumnos.brenlow.example");
    expect(field().disabled).toBe(false);
  });

  it("says that no browser could be opened and shows the address to copy", async () => {
    answers.set("start_microsoft_login", "https://login.example/authorize");
    answers.set("open_url_in_browser", new Failure("Failed to open URL: xdg-open could not be started"));
    await start();
    await typeAndSubmit("ana@alumnos.brenlow.example");
    const dialog = host.querySelector("#signin-waiting");
    expect(dialog?.textContent).toContain("No se pudo abrir el navegador");
    expect(dialog?.textContent).not.toContain("Se ha abierto una ventana en tu navegador");
    expect(dialog?.querySelector<HTMLInputElement>("#signin-url")?.value).toBe("https://login.example/authorize");
    expect(dialog?.textContent).toContain("Esperando autenticación...");
  });

  it("asks to answer the keyring's window while the session is stored, and its Cancelar gives up", async () => {
    answers.set("start_microsoft_login", "https://login.example/authorize");
    setNavigator(() => {});
    let settle: (answer: Given<"complete_microsoft_login">) => void = () => {};
    answers.set("complete_microsoft_login", () => new Promise((resolve) => (settle = resolve)));
    answers.set("cancel_keyring_prompt", () => {
      settle(new Failure("No se confirmó el llavero del sistema"));
      return null;
    });
    await start();
    await typeAndSubmit("ana@alumnos.brenlow.example");
    await act(async () => {
      emit("microsoft-oauth-callback", { code: "c" });
      await vi.advanceTimersByTimeAsync(0);
      emit("keyring-prompt", { waiting: true });
    });
    const dialog = host.querySelector("#signin-keyring");
    expect(dialog?.textContent).toContain("Confirma el llavero del sistema en la ventana que se ha abierto");
    expect(host.querySelector("#signin-waiting")).toBeNull();
    await act(async () => {
      host.querySelector<HTMLButtonElement>("#signin-keyring-cancel")!.click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(called("cancel_keyring_prompt")).toHaveLength(1);
    expect(host.querySelector("#signin-keyring")).toBeNull();
    expect(host.querySelector("#signin-error")?.textContent).toBe(
      "Error al iniciar sesión: No se confirmó el llavero del sistema");
    expect(phase()).toBe("signin");
  });

  it("checks the address itself, in Spanish", async () => {
    await start();
    expect(host.querySelector<HTMLFormElement>(".signin-card")!.noValidate).toBe(true);
    await typeAndSubmit("ana");
    expect(host.querySelector("#signin-error")?.textContent).toBe("Ingresa un email válido.");
    expect(called("start_microsoft_login")).toEqual([]);
  });

  it("shows the institutions' logos", async () => {
    await start();
    const logos = [...host.querySelectorAll<HTMLImageElement>(".institution-logos img")].map((i) => i.alt);
    expect(logos).toEqual(["Sendaro", "Brenlow de Halvard", "QUELLON"]);
  });
});

describe("the session as the back end tells it", () => {
  beforeEach(() => {
    answers.set("get_config", DEFAULT_CONFIG);
    answers.set("get_current_user", null);
    answers.set("check_setup_complete", true);
    answers.set("update_config", null);
  });

  it("a start without a network shows the signed-in window with the offline notice until it reconnects", async () => {
    answers.set("restore_microsoft_session", () => {
      emit("microsoft-session", { state: "offline" });
      return user;
    });
    await start();
    expect(phase()).toBe("app");
    expect(host.querySelector("#offline-notice")?.getAttribute("role")).toBe("status");
    expect(host.querySelector("#offline-notice")?.textContent).toMatch(/Sin conexión/);
    await act(async () => emit("microsoft-session", { state: "online" }));
    expect(host.querySelector("#offline-notice")).toBeNull();
  });

  it("a session Microsoft refused mid-sync shows the sign-in screen with the reason", async () => {
    answers.set("get_current_user", user);
    await start();
    expect(phase()).toBe("app");
    await act(async () => emit("microsoft-session", { state: "expired" }));
    expect(phase()).toBe("signin");
    expect(host.textContent).toContain("Tu sesión de Microsoft expiró. Vuelve a iniciar sesión.");
  });
});

describe("notices from behind the window", () => {
  it("tells a damaged database that the full check found, and keeps it on screen", async () => {
    answers.set("get_current_user", null);
    answers.set("restore_microsoft_session", null);
    await start();
    await act(async () => emit("database-check-failed", { message: "La comprobación encontró daños." }));
    const shown = useUi.getState().toasts.find((t) => t.id === "database-check-failed");
    expect(shown?.description).toBe("La comprobación encontró daños.");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(useUi.getState().toasts.some((t) => t.id === "database-check-failed")).toBe(true);
  });
});

describe("popovers and dialogs", () => {
  beforeEach(() => {
    answers.set("get_config", DEFAULT_CONFIG);
    answers.set("get_current_user", user);
    answers.set("check_setup_complete", true);
    answers.set("update_config", null);
    answers.set("logout_microsoft", null);
  });

  const press = async (el: Element | null, type = "click") =>
    act(async () => {
      el!.dispatchEvent(new MouseEvent(type === "click" ? "mousedown" : type, { bubbles: true }));
      if (type === "click") (el as HTMLElement).click();
    });
  const escape = async () =>
    act(async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
  const userMenu = () => host.querySelector("#user-menu-panel");
  const bell = () => host.querySelector("#notification-centre");
  const helpMenu = () => host.querySelector(".help-menu .menu");
  const item = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;

  it.each([
    ["a press outside", async () => press(host.querySelector(".app-content"))],
    ["Escape", escape],
  ])("the user menu closes on %s", async (_, close) => {
    await start();
    await press(host.querySelector("#user-menu"));
    expect(userMenu()).not.toBeNull();
    await close();
    expect(userMenu()).toBeNull();
  });

  it("opening one popover closes the other, either way round", async () => {
    await start();
    await press(host.querySelector("#user-menu"));
    await press(host.querySelector("#notification-bell"));
    expect([!!userMenu(), !!bell()]).toEqual([false, true]);
    await press(host.querySelector("#help-menu"));
    expect([!!bell(), !!helpMenu()]).toEqual([false, true]);
    await press(host.querySelector("#user-menu"));
    expect([!!helpMenu(), !!userMenu()]).toEqual([false, true]);
  });

  it.each([
    ["About", "About", "#about"],
    ["the shortcuts", null, ".modal h2"],
  ])("Escape closes %s", async (_, menuItem, selector) => {
    await start();
    if (menuItem) {
      await press(host.querySelector("#help-menu"));
      await press(item(menuItem));
    } else {
      await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "F1" })));
    }
    expect(host.querySelector(selector)).not.toBeNull();
    await escape();
    expect(host.querySelector(selector)).toBeNull();
  });

  it("Escape closes the topmost dialog first", async () => {
    await start();
    await act(async () => useUi.getState().setSettingsOpen(true));
    await act(async () => dialogs.confirm({ title: "¿Seguro?", message: "Se borrará." }));
    await escape();
    expect([!!host.querySelector(".modal.confirm"), !!host.querySelector("#settings")]).toEqual([false, true]);
    await escape();
    expect(host.querySelector("#settings")).toBeNull();
  });

  it("signing out closes every dialog and panel, so the next sign-in starts clean", async () => {
    await start();
    await act(async () => useUi.getState().setSettingsOpen(true));
    await act(async () => useHelp.getState().setAbout(true));
    await press(host.querySelector("#user-menu"));
    await press(item("Cerrar sesión"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(phase()).toBe("signin");
    await act(async () => {
      await useAuth.getState().checkSession();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(phase()).toBe("app");
    expect([!!host.querySelector("#settings"), !!host.querySelector("#about"), !!userMenu()]).toEqual([false, false, false]);
  });
});
