// @vitest-environment jsdom
// The integration tabs over fixture answers: what each saves, what it refuses
// and what a failed save leaves on screen.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act, type ReactNode } from "react";
import { host, render } from "../test/mount";
import { answers, called, Failure, resetBridge } from "../test/bridge";
import { EmailSettings, OneDriveSettings, OneNoteSettings, TeamsSettings } from "./IntegrationTabs";
import { Settings } from "./Settings";
import { useIntegrations } from "../stores/integrations";
import { resetSync, useSync } from "../stores/sync";
import { useUi } from "../stores/ui";
import { TEAMS_DEFAULTS } from "./integration_logic";
import { SWITCH_OFF_WORDS } from "../lib/switch_off.gen";

async function draw(node: ReactNode) {
  await render(node);
}

const q = <T extends HTMLElement = HTMLElement>(css: string) => host.querySelector<T>(css);
const toasts = () => useUi.getState().toasts.map((t) => [t.kind, t.title]);

async function change(el: HTMLSelectElement | HTMLInputElement, value?: string) {
  await act(async () => {
    if (el instanceof HTMLSelectElement) {
      el.value = value!;
      el.dispatchEvent(new Event("change", { bubbles: true }));
    } else {
      el.click();
    }
  });
}

function integrations(enabled: Record<string, boolean>) {
  answers.set("get_integrations_config", Object.fromEntries(Object.entries(enabled).map(([k, v]) => [`${k}_enabled`, v])));
}

beforeEach(() => {
  resetBridge();
  resetSync();
  useUi.setState({ toasts: [], dialog: null, settingsOpen: false });
  useIntegrations.setState({ config: null, updating: null, pendingOAuth: null, error: null });
  answers.set("scheduler_update", null);
  answers.set("scheduler_get_status", new Failure("Scheduler not initialized"));
});

describe("settings tabs", () => {
  it("lists the thirteen tabs in order", async () => {
    useUi.setState({ settingsOpen: true });
    answers.set("get_current_user", null);
    await draw(<Settings />);
    const labels = [...host.querySelectorAll(".settings-tabs button")].map((b) => b.textContent);
    expect(labels).toEqual([
      "Cuenta", "Apariencia", "Chat", "Mis Archivos", "Calendario", "Teams", "Email", "OneNote", "OneDrive",
      "Almacenamiento", "Recursos ML", "Modelos de chat", "Estilos IA",
    ]);
  });
});

describe("Teams", () => {
  it("saves the whole record with one change and re-plans the automatic sync", async () => {
    integrations({ teams: true });
    answers.set("teams_get_sync_config", { ...TEAMS_DEFAULTS, history_days: 30 });
    answers.set("teams_update_sync_config", null);
    await draw(<TeamsSettings />);
    await change(q<HTMLSelectElement>('select[name="sync-interval"]')!, "60");
    expect(called("teams_update_sync_config").map((c) => c.args)).toEqual([
      { config: { ...TEAMS_DEFAULTS, history_days: 30, sync_interval_minutes: 60 } },
    ]);
    expect(called("scheduler_update").map((c) => c.args)).toEqual([{ integration: "teams", intervalMinutes: 60, enabled: true }]);
    expect(useSync.getState().intervals.teams).toBe(60);
  });

  it("a failed save keeps the previous value on screen", async () => {
    integrations({ teams: true });
    answers.set("teams_get_sync_config", TEAMS_DEFAULTS);
    answers.set("teams_update_sync_config", new Failure("disco lleno"));
    await draw(<TeamsSettings />);
    const chats = q<HTMLInputElement>('input[name="include-chats"]')!;
    await change(chats);
    expect(chats.checked).toBe(true);
    expect(toasts()).toContainEqual(["error", "Error al guardar configuración"]);
    expect(called("scheduler_update")).toHaveLength(0);
  });

  it("a load failure shows the tab's error and leaves the defaults", async () => {
    integrations({ teams: true });
    answers.set("teams_get_sync_config", new Failure("x"));
    await draw(<TeamsSettings />);
    expect(toasts()).toContainEqual(["error", "Error al cargar configuración de Teams"]);
    expect(q<HTMLSelectElement>('select[name="history-days"]')!.value).toBe("15");
  });

  it("dims and disables the controls while the switch is off", async () => {
    integrations({ teams: false });
    answers.set("teams_get_sync_config", TEAMS_DEFAULTS);
    await draw(<TeamsSettings />);
    expect(q<HTMLFieldSetElement>("fieldset.integration-controls")!.disabled).toBe(true);
    expect(q<HTMLInputElement>('input[name="teams-enabled"]')!.checked).toBe(false);
  });
});

describe("Email", () => {
  it("a folder switch saves its kind and follows the stored folder with both flags", async () => {
    integrations({ outlook: true });
    answers.set("email_get_sync_config", {
      history_days: 15, sync_interval_minutes: 0, include_inbox: true, include_sent: true, include_drafts: false, include_archive: false,
      folders: [{ id: "AR-1", display_name: "Archivo", folder_type: "archive", sync_enabled: false, include_in_rag: false }],
    });
    answers.set("email_update_sync_config", null);
    answers.set("email_set_folder_sync", null);
    await draw(<EmailSettings />);
    await change(q<HTMLInputElement>('input[name="folder-archive"]')!);
    const saved = called("email_update_sync_config").map((c) => c.args.config);
    expect(saved).toEqual([
      { history_days: 15, sync_interval_minutes: 0, include_inbox: true, include_sent: true, include_drafts: false, include_archive: true },
    ]);
    expect(called("email_set_folder_sync").map((c) => c.args)).toEqual([{ folderId: "AR-1", syncEnabled: true, includeInRag: true }]);
  });

  it("a folder not yet listed only changes the configuration", async () => {
    integrations({ outlook: true });
    answers.set("email_get_sync_config", { folders: [] });
    answers.set("email_update_sync_config", null);
    await draw(<EmailSettings />);
    await change(q<HTMLInputElement>('input[name="folder-drafts"]')!);
    expect(called("email_update_sync_config")).toHaveLength(1);
    expect(called("email_set_folder_sync")).toHaveLength(0);
  });

  it("a folder update that fails says so", async () => {
    integrations({ outlook: true });
    answers.set("email_get_sync_config", { folders: [{ id: "IN-1", display_name: "Inbox", folder_type: "inbox" }] });
    answers.set("email_update_sync_config", null);
    answers.set("email_set_folder_sync", new Failure("no"));
    await draw(<EmailSettings />);
    await change(q<HTMLInputElement>('input[name="folder-inbox"]')!);
    expect(toasts()).toContainEqual(["error", "Error al actualizar carpeta"]);
  });
});

describe("OneNote", () => {
  beforeEach(() => {
    integrations({ onenote: true });
    answers.set("onenote_get_stats", { total_notebooks: 2, total_sections: 3, total_pages: 9, pages_with_embeddings: 4 });
    answers.set("onenote_list_notebooks", [
      { id: "nb-1", display_name: "Álgebra" },
      { id: "nb-2", display_name: "Historia" },
    ]);
    answers.set("onenote_update_sync_config", null);
  });

  it("refuses to leave no notebook selected", async () => {
    answers.set("onenote_get_sync_config", { enabled_notebook_ids: ["nb-2"] });
    await draw(<OneNoteSettings />);
    expect(q<HTMLInputElement>('input[name="notebook-nb-1"]')!.checked).toBe(false);
    await change(q<HTMLInputElement>('input[name="notebook-nb-2"]')!);
    expect(toasts()).toContainEqual(["error", "Debes mantener al menos una libreta seleccionada"]);
    expect(called("onenote_update_sync_config")).toHaveLength(0);
  });

  it("with no list stored every notebook is on; turning one off stores the rest", async () => {
    answers.set("onenote_get_sync_config", { enabled_notebook_ids: [] });
    await draw(<OneNoteSettings />);
    await change(q<HTMLInputElement>('input[name="notebook-nb-1"]')!);
    expect(called("onenote_update_sync_config").map((c) => (c.args.config as { enabled_notebook_ids: string[] }).enabled_notebook_ids)).toEqual([
      ["nb-2"],
    ]);
  });

  it("refreshing the list fetches the notebooks and says so", async () => {
    answers.set("onenote_get_sync_config", {});
    answers.set("onenote_fetch_notebooks", []);
    await draw(<OneNoteSettings />);
    await act(async () => q("#onenote-refresh")!.click());
    expect(called("onenote_fetch_notebooks")).toHaveLength(1);
    expect(toasts()).toContainEqual(["success", "Libretas actualizadas"]);
  });
});

describe("OneDrive", () => {
  it("while off says how to see the folders and lists none", async () => {
    integrations({ onedrive: false });
    answers.set("onedrive_get_sync_config", { synced_folders: [] });
    await draw(<OneDriveSettings />);
    expect(q("#onedrive-off")!.textContent).toBe("Activa OneDrive para ver las carpetas disponibles");
    expect(called("list_onedrive_folders")).toHaveLength(0);
  });

  it("lists the root, selects a folder and refuses to drop the last one", async () => {
    integrations({ onedrive: true });
    answers.set("onedrive_get_sync_config", { max_file_size_mb: 50, synced_folders: [], sync_interval_minutes: 0 });
    answers.set("list_onedrive_folders", (args: Record<string, unknown>) =>
      args.parentId === null ? [{ id: "r1", name: "Clases", path: "/Clases", child_count: 1 }] : [{ id: "c1", name: "2025", path: "/Clases/2025", child_count: 0 }],
    );
    answers.set("onedrive_update_sync_config", null);
    await draw(<OneDriveSettings />);
    expect(called("list_onedrive_folders").map((c) => c.args)).toEqual([{ parentId: null }]);
    await change(q<HTMLInputElement>('input[name="drive-folder-r1"]')!);
    expect(called("onedrive_update_sync_config").at(-1)!.args.config).toMatchObject({
      synced_folders: [{ id: "r1", path: "/Clases", name: "Clases", is_enabled: true }],
    });
    await change(q<HTMLInputElement>('input[name="drive-folder-r1"]')!);
    expect(toasts()).toContainEqual(["error", "Debes mantener al menos una carpeta seleccionada"]);
    expect(called("onedrive_update_sync_config")).toHaveLength(1);

    // Its subfolder, shown once it is expanded, can be excluded.
    await act(async () => q<HTMLButtonElement>('[data-folder="r1"] button[aria-label="Expandir"]')!.click());
    expect(called("list_onedrive_folders").at(-1)!.args).toEqual({ parentId: "r1" });
    const sub = q<HTMLInputElement>('input[name="drive-folder-c1"]')!;
    expect(sub.checked).toBe(true);
    await change(sub);
    expect(called("onedrive_update_sync_config").at(-1)!.args.config).toMatchObject({
      synced_folders: [
        { id: "r1", is_enabled: true },
        { id: "c1", is_enabled: false },
      ],
    });
  });

  it("saves a folder's filters from its dialog", async () => {
    integrations({ onedrive: true });
    answers.set("onedrive_get_sync_config", {
      max_file_size_mb: 50, sync_interval_minutes: 0, synced_folders: [{ id: "r1", path: "/Clases", name: "Clases", is_enabled: true }],
    });
    answers.set("list_onedrive_folders", [{ id: "r1", name: "Clases", path: "/Clases", child_count: 0 }]);
    answers.set("onedrive_update_sync_config", null);
    await draw(<OneDriveSettings />);
    await act(async () => q<HTMLButtonElement>('button[aria-label="Filtros de indexación"]')!.click());
    expect(q("#drive-folder-filters h2")!.textContent).toBe("Filtros de indexación — Clases");
    const allowed = q<HTMLInputElement>('#drive-folder-filters input[name="allowed-extensions"]')!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(allowed, "*.PDF, .md .md");
      allowed.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => q("#drive-filters-save")!.click());
    expect(called("onedrive_update_sync_config").at(-1)!.args.config).toMatchObject({
      synced_folders: [{ id: "r1", filters: { allowed_extensions: [".pdf", ".md"], max_file_size_mb: null } }],
    });
    expect(q("#drive-folder-filters")).toBeNull();
  });
});

describe("switching a source off", () => {
  it.each([
    ["Teams", <TeamsSettings />, "teams"],
    ["OneNote", <OneNoteSettings />, "onenote"],
    ["Email", <EmailSettings />, "outlook"],
  ])("%s asks first, saying what the back end deletes, and only the confirmation switches it off", async (_, tab, key) => {
    integrations({ [key]: true });
    answers.set("update_integration", null);
    await draw(tab);
    await act(async () => {
      await vi.waitFor(() => expect(q<HTMLInputElement>(`input[name='${key}-enabled']`)?.checked).toBe(true));
    });
    await change(q<HTMLInputElement>(`input[name='${key}-enabled']`)!);
    const dialog = useUi.getState().dialog;
    // The words come from the table the switch deletes by.
    const words = SWITCH_OFF_WORDS.get(key)!;
    expect(dialog?.message).toBe(
      `Se eliminarán de este equipo ${words.deletes}. Tus datos en Microsoft 365 no se modifican. ${words.afterwards}`,
    );
    expect(called("update_integration")).toHaveLength(0);
    await act(async () => dialog!.onConfirm!());
    await vi.waitFor(() => expect(called("update_integration").map((c) => c.args)).toEqual([{ integration: key, enabled: false }]));
  });

  it("switches OneDrive off without a question: nothing of it is deleted", async () => {
    integrations({ onedrive: true });
    answers.set("update_integration", null);
    await draw(<OneDriveSettings />);
    await act(async () => {
      await vi.waitFor(() => expect(q<HTMLInputElement>("input[name='onedrive-enabled']")?.checked).toBe(true));
    });
    await change(q<HTMLInputElement>("input[name='onedrive-enabled']")!);
    expect(useUi.getState().dialog).toBeFalsy();
    await vi.waitFor(() =>
      expect(called("update_integration").map((c) => c.args)).toEqual([{ integration: "onedrive", enabled: false }]),
    );
  });
});
