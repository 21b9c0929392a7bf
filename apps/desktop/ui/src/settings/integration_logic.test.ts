import { describe, expect, it } from "vitest";
import {
  EMAIL_DEFAULTS,
  EMAIL_FOLDERS,
  EXPAND_PARENT_FIRST,
  folderState,
  historyChoices,
  KEEP_ONE_FOLDER,
  KEEP_ONE_NOTEBOOK,
  lastSyncSeconds,
  notebookEnabled,
  notebookLabel,
  ONEDRIVE_OFF,
  readConfig,
  storedFolderOf,
  SYNC_FREQUENCIES,
  TEAMS_DEFAULTS,
  toggleFolder,
  toggleNotebook,
  withStored,
  type DriveFolder,
  type SyncedFolder,
} from "./integration_logic";

const pairs = (choices: { value: number; label: string }[]) => choices.map((c) => [c.value, c.label]);

describe("choices", () => {
  it("sync frequency is manual, 30 minutes, 1 hour or 2 hours", () => {
    expect(pairs(SYNC_FREQUENCIES)).toEqual([[0, "Manual"], [30, "30 minutos"], [60, "1 hora"], [120, "2 horas"]]);
  });

  it.each([
    ["teams", [[7, "7 días"], [15, "15 días"], [30, "30 días"], [90, "90 días"], [365, "1 año"]]],
    ["email", [[7, "7 días"], [15, "15 días"], [30, "30 días"], [90, "90 días"], [365, "1 año"]]],
    ["onenote", [[15, "15 días"], [30, "1 mes"], [90, "3 meses"], [180, "6 meses"], [365, "1 año"], [0, "Todo"]]],
  ] as const)("%s history offers %j", (tab, expected) => {
    expect(pairs(historyChoices(tab))).toEqual(expected);
  });

  it.each([
    [15, 5],
    [45, 6],
  ])("a stored history of %i days leaves %i choices on screen", (stored, count) => {
    const shown = withStored(historyChoices("email"), stored, (n) => `${n} días`);
    expect(shown).toHaveLength(count);
    expect(shown.some((c) => c.value === stored)).toBe(true);
  });
});

describe("reading a sync configuration", () => {
  it.each([
    ["null answer", null, TEAMS_DEFAULTS],
    ["partial answer", { include_chats: false, history_days: 30 }, { ...TEAMS_DEFAULTS, include_chats: false, history_days: 30 }],
    // A wrong type must not reach the update, which would refuse it.
    ["wrong types", { include_chats: "no", history_days: null }, TEAMS_DEFAULTS],
  ])("%s", (_, answer, expected) => {
    expect(readConfig(TEAMS_DEFAULTS, answer)).toEqual(expected);
  });

  it("keeps only the fields the update takes back (the mail folders stay out)", () => {
    const read = readConfig(EMAIL_DEFAULTS, { ...EMAIL_DEFAULTS, include_archive: true, folders: [{ id: "f1" }] });
    expect(read).toEqual({ ...EMAIL_DEFAULTS, include_archive: true });
    expect(read).not.toHaveProperty("folders");
  });
});

describe("mail folders", () => {
  const stored = [
    { id: "A1", display_name: "Bandeja de entrada", folder_type: "inbox" },
    { id: "S1", display_name: "Elementos enviados", folder_type: null },
    { id: "D1", display_name: "Borradores viejos", folder_type: "drafts" },
  ];
  it.each([
    ["inbox", "A1"],
    ["sent", "S1"],
    ["drafts", "D1"],
    ["archive", null],
  ])("the %s switch follows stored folder %j", (type, id) => {
    const kind = EMAIL_FOLDERS.find((k) => k.type === type)!;
    expect(storedFolderOf(stored, kind)?.id ?? null).toBe(id);
  });

  it("offers the four folders in order with their configuration keys", () => {
    expect(EMAIL_FOLDERS.map((k) => [k.label, k.key])).toEqual([
      ["Bandeja de entrada", "include_inbox"],
      ["Enviados", "include_sent"],
      ["Borradores", "include_drafts"],
      ["Archivo", "include_archive"],
    ]);
  });
});

describe("OneNote notebooks", () => {
  const all = ["n1", "n2", "n3"];
  it.each([
    ["no list stored: all on, one off", [], "n2", false, { ids: ["n1", "n3"] }],
    ["one more on, kept in list order", ["n3"], "n1", true, { ids: ["n1", "n3"] }],
    ["the last one off is refused", ["n2"], "n2", false, { error: KEEP_ONE_NOTEBOOK }],
    ["a stale id does not count as selected", ["gone", "n1"], "n1", false, { error: KEEP_ONE_NOTEBOOK }],
  ])("%s", (_, enabled, id, on, expected) => {
    expect(toggleNotebook(enabled, all, id, on)).toEqual(expected);
  });

  it.each([
    [[], "n1", true],
    [["n2"], "n1", false],
    [["n1"], "n1", true],
  ])("stored %j: %s enabled is %s", (enabled, id, expected) => {
    expect(notebookEnabled(enabled, id)).toBe(expected);
  });

  it.each([
    ["Apuntes", 12, "Apuntes · 12 páginas"],
    ["Apuntes", 0, "Apuntes · 0 páginas"],
    ["Apuntes", null, "Apuntes"],
  ])("%s with %j pages reads %j", (name, pages, label) => {
    expect(notebookLabel(name, pages)).toBe(label);
  });
});

describe("OneDrive folders", () => {
  const docs: DriveFolder = { id: "d", name: "Docs", path: "/Docs" };
  const clases: DriveFolder = { id: "c", name: "Clases", path: "/Docs/Clases" };
  const deep: DriveFolder = { id: "x", name: "2025", path: "/Docs/Clases/2025" };
  const fotos: DriveFolder = { id: "f", name: "Fotos", path: "/Fotos" };
  const docsOther: DriveFolder = { id: "o", name: "Docs viejos", path: "/Docs viejos" };
  const on = (f: DriveFolder): SyncedFolder => ({ id: f.id, path: f.path, name: f.name, is_enabled: true });
  const off = (f: DriveFolder): SyncedFolder => ({ ...on(f), is_enabled: false });

  it.each([
    ["own entry", [on(docs)], docs, "selected"],
    ["under a selected folder", [on(docs)], clases, "inherited"],
    ["two levels under", [on(docs)], deep, "inherited"],
    ["a sibling whose name starts the same", [on(docs)], docsOther, "none"],
    ["excluded", [on(docs), off(clases)], clases, "excluded"],
    ["under an excluded folder", [on(docs), off(clases)], deep, "none"],
    ["nothing stored", [], fotos, "none"],
  ])("%s: %s", (_, stored, folder, state) => {
    expect(folderState(stored, folder)).toBe(state);
  });

  it.each([
    ["selecting a root folder", [on(docs)], fotos, true, { folders: [on(docs), on(fotos)] }],
    ["the last selected folder cannot go", [on(docs)], docs, true, { error: KEEP_ONE_FOLDER }],
    ["another selected folder left: it goes, with its exclusions", [on(docs), off(clases), on(fotos)], docs, true, { folders: [on(fotos)] }],
    ["excluding a subfolder with its parent expanded", [on(docs)], clases, true, { folders: [on(docs), off(clases)] }],
    ["excluding a subfolder with its parent closed", [on(docs)], clases, false, { error: EXPAND_PARENT_FIRST }],
    ["taking an exclusion back", [on(docs), off(clases)], clases, true, { folders: [on(docs)] }],
    ["checking under an excluded folder", [on(docs), off(clases)], deep, true, { folders: [on(docs), off(clases), on(deep)] }],
    ["a selected folder under a selected one is excluded on uncheck", [on(docs), on(clases)], clases, true, { folders: [on(docs), off(clases)] }],
    ["selecting a parent covers selections below it", [on(clases), on(fotos)], docs, true, { folders: [on(fotos), on(docs)] }],
  ])("%s", (_, stored, folder, parentExpanded, expected) => {
    expect(toggleFolder(stored, folder, parentExpanded)).toEqual(expected);
  });

  it("says how to see the folders while OneDrive is off", () => {
    expect(ONEDRIVE_OFF).toBe("Activa OneDrive para ver las carpetas disponibles");
  });
});

describe("last sync", () => {
  it.each([
    [null, null, null],
    [null, 1_700_000_000, 1_700_000_000],
    [1_700_000_500_000, 1_700_000_000, 1_700_000_500],
    [1_600_000_000_000, 1_700_000_000, 1_700_000_000],
  ])("seen %j ms, stored %j s: %j", (seen, stored, expected) => {
    expect(lastSyncSeconds(seen, stored)).toBe(expected);
  });
});
