import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast, useUi } from "./ui";
import { shortcutFor } from "../lib/shortcuts";
import { errorText } from "../lib/errors";

beforeEach(() => {
  vi.useFakeTimers();
  useUi.setState({ toasts: [] });
});
afterEach(() => vi.useRealTimers());

describe("toasts", () => {
  it("replaces a toast with the same id in place and expires it", () => {
    toast.loading("Descargando... 10%", { id: "upd" });
    toast.info("otro");
    toast.success("Listo", { id: "upd", duration: 1000 });
    expect(useUi.getState().toasts.map((t) => [t.title, t.kind])).toEqual([
      ["Listo", "success"],
      ["otro", "info"],
    ]);
    vi.advanceTimersByTime(1000);
    expect(useUi.getState().toasts.map((t) => t.title)).toEqual(["otro"]);
  });

  it("keeps a loading toast until dismissed", () => {
    const id = toast.loading("Cargando");
    vi.advanceTimersByTime(60_000);
    expect(useUi.getState().toasts).toHaveLength(1);
    toast.dismiss(id);
    expect(useUi.getState().toasts).toHaveLength(0);
  });
});

describe("shortcuts", () => {
  const key = (k: string, ctrl = false) => ({ key: k, ctrlKey: ctrl, metaKey: false });
  it.each([
    [key("1", true), false, "chat"],
    [key("2", true), false, "files"],
    [key("2", true), true, null],
    [key("b", true), false, "sidebar"],
    [key(",", true), false, "settings"],
    [key("F1"), false, "help"],
    [key("Escape"), true, "close"],
    [key("1", true), true, null],
    [key("1"), false, null],
    [key("x", true), false, null],
    [key(".", true), false, "miniChat"],
    [key(".", true), true, null],
  ])("%j with a modal %s acts %s", (e, modal, action) => {
    expect(shortcutFor(e, modal)).toBe(action);
  });
});

describe("error texts", () => {
  it.each([
    ["Command get_chat_threads not found", "Esta función todavía no está disponible en esta versión."],
    ["Modelo no encontrado", "Modelo no encontrado"],
    [new Error("boom"), "boom"],
    [{ message: "obj" }, "obj"],
  ])("%j reads %j", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe("a back-end error in a toast", () => {
  const GRAPH_404 = 'Failed to list OneDrive folders: Graph API returned error: 404 Not Found - {"error":{}}';
  it.each([
    ["as the description", () => toast.error("Error al cargar carpetas de OneDrive", { description: GRAPH_404 }),
      ["Error al cargar carpetas de OneDrive", "No se encontró el recurso en Microsoft 365 (quizá tu cuenta aún no lo tiene disponible)."]],
    ["as the title", () => toast.error(GRAPH_404),
      ["No se encontró el recurso en Microsoft 365 (quizá tu cuenta aún no lo tiene disponible).", undefined]],
    ["shown verbatim where asked", () => toast.error("Error al actualizar", { description: GRAPH_404, verbatim: true }),
      ["Error al actualizar", GRAPH_404]],
  ])("is read as a Spanish sentence %s", (_, raise, shown) => {
    raise();
    const t = useUi.getState().toasts[0];
    expect([t.title, t.description]).toEqual(shown);
  });
});
