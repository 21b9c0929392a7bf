// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render as mount } from "../test/mount";
import { answers, called, Failure, resetBridge } from "../test/bridge";
import { useUi } from "../stores/ui";
import { Markdown } from "./Markdown";

async function render(text: string): Promise<void> {
  await mount(<Markdown text={text} />);
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  resetBridge();
  useUi.setState({ toasts: [] });
  answers.set("expand_path", ({ path }: Record<string, unknown>) => String(path).replace(/^~\//, "/home/ana/"));
});

describe("media in a rendered answer", () => {
  it("shows a generated image through the local-file route, loading first", async () => {
    await render('Aquí está.\n\n<generated-image path="~/Velmor/generated_images/sol.png" alt="Imagen generada"/>');
    await settle();
    const img = host.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("/local-file/%2Fhome%2Fana%2FVelmor%2Fgenerated_images%2Fsol.png");
    expect(host.textContent).toContain("Cargando imagen...");
    await act(async () => img.dispatchEvent(new Event("load")));
    expect(host.textContent).not.toContain("Cargando imagen...");
    expect(host.querySelector(".media-menu")).toBeTruthy();
  });

  it.each([
    [true, "No se puede previsualizar este archivo: fuera.png", "Abrir"],
    [false, "Archivo no encontrado: /etc/fuera.png", null],
  ])("a failed load asks whether the file exists (%s)", async (exists, notice, button) => {
    answers.set("path_exists", exists);
    await render("![x](/etc/fuera.png)");
    await settle();
    await act(async () => host.querySelector("img")!.dispatchEvent(new Event("error")));
    await settle();
    expect(called("path_exists")[0]!.args).toEqual({ path: "/etc/fuera.png" });
    expect(host.textContent).toContain(notice);
    expect(host.querySelector(".media-status button")?.textContent ?? null).toBe(button);
  });

  it("a video from a VIDEO: alt, and a path that cannot be expanded", async () => {
    answers.set("expand_path", new Failure("sin HOME"));
    await render("![VIDEO: demo](~/v.mp4)");
    await settle();
    expect(host.textContent).toContain("Error al cargar video: sin HOME");
  });

  it("never loads a remote image: it is a link", async () => {
    await render("![logo](https://img.example/logo.png)");
    expect(host.querySelector("img")).toBeNull();
    expect(host.querySelector("a")?.getAttribute("href")).toBe("https://img.example/logo.png");
  });

  it("saves a copy where the save dialog answers, and nothing when it is cancelled", async () => {
    await render('<generated-image path="/home/ana/Velmor/a.webp" alt="x"/>');
    await settle();
    await act(async () => host.querySelector("img")!.dispatchEvent(new Event("load")));
    const openMenu = () => act(async () => (host.querySelector(".media-menu > button") as HTMLElement).click());
    const choose = (label: string) =>
      act(async () => {
        [...host.querySelectorAll<HTMLButtonElement>(".media-menu .menu button")].find((b) => b.textContent === label)!.click();
      });
    answers.set("shell_save_dialog", null);
    await openMenu();
    await choose("Guardar como...");
    await settle();
    expect(called("shell_save_dialog")[0]!.args).toMatchObject({ defaultName: "imagen_generada.webp" });
    expect(called("copy_file_to_path")).toEqual([]);
    answers.set("shell_save_dialog", "/home/ana/Descargas/copia.webp");
    answers.set("copy_file_to_path", null);
    await openMenu();
    await choose("Guardar como...");
    await settle();
    expect(called("copy_file_to_path")[0]!.args).toEqual({
      source: "/home/ana/Velmor/a.webp",
      destination: "/home/ana/Descargas/copia.webp",
    });
    answers.set("open_file_in_system", null);
    await openMenu();
    await choose("Abrir en aplicación");
    expect(called("open_file_in_system")[0]!.args).toEqual({ path: "/home/ana/Velmor/a.webp" });
  });
});

describe("file links in a rendered answer", () => {
  it("shows the name, opens the local file, and leaves other code alone", async () => {
    answers.set("open_file_in_system", null);
    await render("Abre `~/Documentos/informe.pdf` o ejecuta `npm test`.");
    const link = host.querySelector<HTMLButtonElement>(".file-link")!;
    expect(link.textContent).toBe("informe.pdf");
    expect(link.title).toBe("~/Documentos/informe.pdf");
    expect(host.querySelector("code")?.textContent).toBe("npm test");
    await act(async () => link.click());
    await settle();
    expect(called("open_file_in_system")[0]!.args).toEqual({ path: "/home/ana/Documentos/informe.pdf" });
  });

  it("a OneDrive link asks for its address, and says so when there is none", async () => {
    answers.set("get_onedrive_file_url", new Failure("Command get_onedrive_file_url not found"));
    await render("Está en `OneDrive:/Clases/plan.docx`.");
    await act(async () => host.querySelector<HTMLButtonElement>(".file-link")!.click());
    await settle();
    expect(called("get_onedrive_file_url")[0]!.args).toEqual({ remotePath: "/Clases/plan.docx" });
    expect(useUi.getState().toasts.map((t) => t.title)).toContain("No se pudo abrir el archivo");
  });
});
