// End-to-end run of the files view and the local settings tabs in the real
// window under Xvfb. The user signs in against the fake services (with the
// small embedding model in the run's HOME), opens "Mis archivos" with
// Ctrl+2, adds a folder with an allowed-extension filter through the shell's
// open dialog (answered by the test seam), synchronises it from the window,
// finds files by name and by meaning, opens each preview kind, is refused a
// folder inside and one around the indexed one, sees a removed file's
// failure text, attaches a chosen file to the composer, and changes one thing
// in each new settings tab; the reset comes last. Screenshots go to
// <artifacts>/.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node files_view_e2e.mjs <velmor> <artifacts> <fake services>
//   <prepare home> <xlsx package dir>

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

import { axeCheck } from "./a11y.mjs";
import { pdf, png } from "./fixtures.mjs";
import { dialogRound, KEY } from "./keyboard.mjs";
import { atWidth, overlap, rects } from "./layout.mjs";
import { callCommand, check, clearField, clickElement, environment, runAndExit, saveScreenshot, scratchDir,
  shownElement, signInEnvironment, signInToApp, startKeyring, startSession, syncScript, typeInto, until, wd }
  from "./harness.mjs";

const [velmor, artifacts, fakeServices, prepareHome, xlsxDir] = process.argv.slice(2);
if (!velmor || !artifacts || !fakeServices || !prepareHome || !xlsxDir) {
  console.error("usage: files_view_e2e.mjs <velmor> <artifacts> <fake services> <prepare home> <xlsx dir>");
  process.exit(2);
}
const XLSX = createRequire(import.meta.url)(xlsxDir);

function makeTree(root) {
  const docs = join(root, "Documentos");
  mkdirSync(join(docs, "Tareas"), { recursive: true });
  writeFileSync(join(docs, "notas.txt"), "Repaso de fotosíntesis: la clorofila capta la luz del sol.\n");
  writeFileSync(join(docs, "guia.md"), "# Guía de estudio\n\nLeer el **capítulo 3** antes del examen.\n");
  writeFileSync(join(docs, "calificaciones.csv"), "Alumno,Nota\nUsuaria Uno,9.5\nUsuario Dos,7\n");
  writeFileSync(join(docs, "foto.png"), png(64, 32));
  writeFileSync(join(docs, "apuntes.pdf"), pdf("Hola apuntes de historia"));
  writeFileSync(join(docs, "borrar.txt"), "Este archivo se borra del disco durante la prueba.\n");
  const rows = [["Materia", "Horas"], ...Array.from({ length: 12 }, (_, i) => [`Materia ${i + 1}`, i + 2])];
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), "Horario");
  XLSX.writeFile(book, join(docs, "horario.xlsx"));
  // Not among the allowed extensions: never listed.
  writeFileSync(join(docs, "datos.json"), '{"nota": 1}\n');
  writeFileSync(join(docs, "Tareas", "tarea1.txt"), "Tarea uno.\n");
  const elsewhere = join(root, "Fuera");
  mkdirSync(elsewhere, { recursive: true });
  writeFileSync(join(elsewhere, "adjunto.txt"), "Un archivo fuera de las carpetas indexadas.\n");
  return { docs, elsewhere };
}

const ctrlKey = (sid, key) => wd("POST", `/session/${sid}/actions`, { actions: [{ type: "key", id: "k", actions: [
  { type: "keyDown", value: "\uE009" }, { type: "keyDown", value: key }, { type: "keyUp", value: key },
  { type: "keyUp", value: "\uE009" }] }] });

const toastTexts = (sid) => syncScript(sid, "return [...document.querySelectorAll('.toast')].map((t) => t.textContent);");

async function toastSaying(sid, text, timeoutMs = 20000) {
  return until(`the toast "${text}"`, async () => (await toastTexts(sid)).find((t) => t.includes(text)), timeoutMs);
}

async function dismissToasts(sid) {
  await syncScript(sid, "document.querySelectorAll('.toast button.icon').forEach((b) => b.click()); return true;");
}

const listed = (sid) => syncScript(sid, "return [...document.querySelectorAll('#files-list .file-card')].map((c) => c.dataset.file);");

async function confirmDialog(sid) {
  await clickElement(sid, ".modal.confirm button.danger");
}

async function run() {
  const env = environment("files-view");
  await signInEnvironment(env, fakeServices);
  const answers = join(scratchDir(), "answers.dialog");
  writeFileSync(answers, "");
  env.VELMOR_TEST_DIALOG_ANSWER = answers;
  const answer = (...paths) => writeFileSync(answers, paths.map((p) => `${p}\n`).join(""));
  await startKeyring(env);
  execFileSync(prepareHome, [], { env, stdio: "inherit" });
  const { docs, elsewhere } = makeTree(scratchDir());

  const { sid, stop } = await startSession(env, velmor);
  const call = (name, payload = {}) => callCommand(sid, name, payload);
  const sync = (script, args) => syncScript(sid, script, args);
  // Each state pictured is a state checked for accessibility.
  const shot = async (name) => {
    await saveScreenshot(sid, artifacts, name);
    await axeCheck(sid, wd, artifacts, name);
  };
  try {
    await signInToApp(sid);

    // Before any dialog: a file outside every folder is refused to the page.
    const outside = join(elsewhere, "adjunto.txt");
    const refused = await call("get_file_metadata_for_chat", { path: outside });
    check(!refused.ok, "a file never chosen is refused to the page", JSON.stringify(refused));

    // ---- the view, from its shortcut ----
    await ctrlKey(sid, "2");
    await shownElement(sid, "[data-view='files']");
    check(true, "Ctrl+2 opens Mis archivos");
    const empty = await sync("return document.querySelector('.files-tree .empty')?.textContent;");
    check(empty?.includes("No hay carpetas indexadas"), "without folders the tree says so", String(empty));

    // ---- adding the folder with its filter ----
    answer(docs);
    await clickElement(sid, "#add-folder");
    await shownElement(sid, "#folder-filters");
    const heading = await sync("return document.querySelector('#folder-filters h2').textContent;");
    check(heading === "Filtros de indexación — Documentos", "the filters dialog names the folder", heading);
    await typeInto(sid, "input[name='allowed-extensions']", "*.PDF, .md .md txt csv PNG xlsx");
    await clickElement(sid, "#folder-filters-save");
    await toastSaying(sid, 'Carpeta "Documentos" agregada');
    const config = await call("get_config");
    const folder = config.value.folders?.find((f) => f.path === docs);
    check(folder && JSON.stringify(folder.filters.allowed_extensions) ===
      JSON.stringify([".pdf", ".md", ".txt", ".csv", ".png", ".xlsx"]) && folder.index_status === "Pending" &&
      folder.filters.max_file_size_mb === null,
    "the folder is stored with its normalised extensions and the global size limit", JSON.stringify(folder));

    // ---- synchronising from the window ----
    await dismissToasts(sid);
    await clickElement(sid, "#files-sync");
    const names = await until("the synchronised files in the list", async () => {
      const shown = await listed(sid);
      return shown.length >= 8 ? shown : null;
    }, 120000).catch(async () => listed(sid));
    const expected = ["apuntes.pdf", "borrar.txt", "calificaciones.csv", "foto.png", "guia.md", "horario.xlsx", "notas.txt",
      "tarea1.txt"];
    check(JSON.stringify([...names].sort()) === JSON.stringify(expected),
      "the folder's allowed files are listed, the others left out", JSON.stringify(names));
    await until("the list's total", async () => Number(await sync("return document.getElementById('files-list').dataset.total;")) === 8);
    await shot("velmor-files");

    // ---- the header's progress panel, fed a run's progress as the back end sends it ----
    const feed = (name, payload) => sync("window.__VELMOR_EVENT__(arguments[0], arguments[1]); return true;", [name, payload]);
    await feed("pipeline://progress", { integration: "onenote", phase: "storage", pipelinePhase: "indexing", current: 40,
      total: 100, percentage: 40, message: "Storing 40 items...", cancellable: true, completedPhases: ["syncing"] });
    const panel = await until("the progress panel", () => sync(`const p = document.querySelector('#sync-panel .sync-entry');
      if (!p) return null; const r = (e) => { const b = e.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; };
      return { phases: [...p.querySelectorAll('.phase')].map(r), bar: r(p.querySelector('.bar')) };`), 10000).catch(() => null);
    check(panel && panel.phases.length === 3 && panel.phases.every((m) => m.bottom <= panel.bar.top + 0.5),
      "the progress panel opens with the run, its bar below the phase marks", JSON.stringify(panel));
    await shot("velmor-progress-panel");
    // Closed by a press outside, the first press on the spinning button shows it again.
    await clickElement(sid, ".app-header .app-name");
    await until("the panel closed", async () => !(await sync("return !!document.getElementById('sync-panel');")), 5000);
    await clickElement(sid, "#sync-button");
    const again = await sync("return !!document.getElementById('sync-panel');");
    check(again, "the first press on the spinning header button shows the panel at once");
    await feed("pipeline://cancelled", { integration: "onenote" });
    await until("the panel gone with the run", async () => !(await sync("return !!document.getElementById('sync-button');")), 5000);

    // ---- at 900 px: in the list layout the list scrolls; its end leaves the mini chat's chip clear ----
    await atWidth(sid, syncScript, 900, async () => {
      await clickElement(sid, "[data-view='files'] [aria-label='Lista']");
      await until("the list layout", () => sync("return document.getElementById('files-list').classList.contains('list');"));
      const scrolls = await sync("const l = document.getElementById('files-list'); return l.scrollHeight > l.clientHeight;");
      check(scrolls, "at 900 × 600 the eight files overflow the list", String(scrolls));
      await sync("const l = document.getElementById('files-list'); l.scrollTop = l.scrollHeight; return true;");
      await new Promise((r) => setTimeout(r, 200));
      const cards = await sync(`return [...document.querySelectorAll('#files-list .file-card')].map((c) => {
        const b = c.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; });`);
      const [chip, list] = await rects(sid, syncScript, ["#mini-chat", "#files-list"]);
      const covered = cards.filter((c) => overlap(c, chip) && c.top < list.bottom);
      check(chip && cards.length === 8 && covered.length === 0, "at the end of the list no file card is under the mini chat's chip",
        JSON.stringify({ chip, covered }));
      await shot("velmor-files-900-end");
      await clickElement(sid, "[data-view='files'] [aria-label='Cuadrícula']");
      // A name that matches nothing: the empty state reads in lines, not a word a line.
      await typeInto(sid, "#files-search", "zzzz-nada");
      await until("the empty list", async () => (await listed(sid)).length === 0);
      const lines = await sync(`return [...document.querySelectorAll('#files-list .empty p')].map((p) => {
        const lh = parseFloat(getComputedStyle(p).lineHeight) || parseFloat(getComputedStyle(p).fontSize) * 1.3;
        return { text: p.textContent, lines: Math.round(p.getBoundingClientRect().height / lh) }; });`);
      check(lines.length > 0 && lines.every((l) => l.lines <= 2), "at 900 px the files view's empty state wraps in whole lines",
        JSON.stringify(lines));
      await shot("velmor-files-900-empty");
      await clearField(sid, "#files-search");
      await until("the whole list again", async () => (await listed(sid)).length === 8);
    }, 600);

    // ---- by name, then by meaning ----
    await typeInto(sid, "#files-search", "GUIA");
    const byName = await until("the name search", async () => {
      const shown = await listed(sid);
      return shown.length === 1 ? shown : null;
    }).catch(async () => listed(sid));
    check(JSON.stringify(byName) === '["guia.md"]', "a name search ignores case", JSON.stringify(byName));
    await clearField(sid, "#files-search");
    // A name that matches nothing: no hint to add folders, the folder is there.
    await typeInto(sid, "#files-search", "zzznadacoincide");
    const noMatch = await until("the empty name search", () =>
      sync("return document.querySelector('#files-list .empty')?.innerText ?? null;")).catch(() => null);
    check(noMatch?.includes("No se encontraron archivos") && !noMatch.includes("Agrega una carpeta"),
      "a name that matches nothing shows no hint to add folders", String(noMatch));
    await shot("velmor-files-no-match");
    await clearField(sid, "#files-search");
    await until("the whole list after the empty search", async () => (await listed(sid)).length === 8);
    await clickElement(sid, "#files-semantic");
    await typeInto(sid, "#files-search", "fotosíntesis clorofila");
    // The hits come in the back end's ranking, the sort control on "Relevancia".
    const ranked = await call("rag_search", { query: "fotosíntesis clorofila", limit: 100 });
    const best = ranked.ok ? ranked.value.filter((h) => h.relevance_score >= 0.3).map((h) => h.file_name) : [];
    const byMeaning = await until("the meaning search in the back end's order", async () => {
      const shown = await listed(sid);
      return best.length > 0 && JSON.stringify(shown) === JSON.stringify(best) ? shown : null;
    }, 30000).catch(async () => listed(sid));
    check(byMeaning.includes("notas.txt"), "a search by meaning finds the note", JSON.stringify(byMeaning));
    const sortNow = await sync("return document.querySelector('.files-toolbar select[aria-label=\"Ordenar por\"]')?.value ?? null;");
    check(JSON.stringify(byMeaning) === JSON.stringify(best) && byMeaning[0] === "notas.txt" && sortNow === "relevance",
      "a search by meaning shows the back end's best hit first, sorted by relevance", JSON.stringify([byMeaning, best, sortNow]));
    await shot("velmor-files-search-first-hit");
    await clearField(sid, "#files-search");
    await clickElement(sid, "#files-semantic");
    await until("the whole list again", async () => (await listed(sid)).length === 8);

    // ---- each preview ----
    const open = async (name) => {
      await clickElement(sid, `#files-list .file-card[data-file='${name}']`);
      await shownElement(sid, "#file-details");
    };
    const close = () => clickElement(sid, "#file-details button[aria-label='Cerrar']");
    const previews = [
      ["notas.txt", "pre.preview-text", (t) => t.includes("la clorofila capta la luz")],
      ["guia.md", ".markdown-preview h1", (t) => t === "Guía de estudio"],
      ["calificaciones.csv", "pre.preview-text", (t) => t.includes("Usuaria Uno,9.5")],
      ["horario.xlsx", ".preview-sheet", (t) => t.includes("Materia") && t.includes("Horario") && t.includes("Materia 8") && !t.includes("Materia 9") && t.includes("+ 4 filas más")],
      ["foto.png", ".preview-image img", null],
    ];
    for (const [name, css, ok] of previews) {
      await open(name);
      const text = await until(`the preview of ${name}`, async () => {
        const value = await sync(`const e = document.querySelector("#file-details ${css}");
          return e ? (e.tagName === 'IMG' ? (e.complete && e.naturalWidth > 0 ? e.src.slice(0, 22) : null) : e.textContent) : null;`);
        return value ?? null;
      }).catch(() => null);
      check(text !== null && (ok ? ok(text) : text.startsWith("data:image/")), `the preview of ${name} shows`, String(text).slice(0, 200));
      await close();
    }
    // From the keyboard alone: Space on a card opens its preview, which holds
    // the focus until Escape gives it back to the card.
    await syncScript(sid, "document.activeElement?.blur();");
    await dialogRound(sid, (id, script, args) => syncScript(id, script, args), {
      what: "a file's preview", opener: "#files-list .file-card[data-file='notas.txt'] .file-open", key: KEY.SPACE,
      layer: "#file-details",
      inside: async () => {
        const text = await until("the preview from the keyboard", () => sync(`return document.querySelector("#file-details pre.preview-text")?.textContent ?? null;`))
          .catch(() => null);
        check(String(text).includes("la clorofila capta la luz"), "Space on a file card opens its preview", String(text).slice(0, 100));
        await shot("velmor-file-preview");
      },
    });
    // The content tab shows an extracted document's text, not its Markdown.
    await open("horario.xlsx");
    await clickElement(sid, "#file-details [data-details-tab='content']");
    const content = await until("the content tab", () =>
      sync("const e = document.querySelector('#file-details [data-content=markdown]'); return e ? e.innerText : null;"))
      .catch(() => null);
    check(typeof content === "string" && content.includes("Materia") && !content.includes("**") && !/^#/m.test(content),
      "the content tab renders the extracted Markdown as text", String(content).slice(0, 200));
    await shot("velmor-files-content");
    await close();
    await open("apuntes.pdf");
    const page = await until("the PDF page", () => sync(
      "const c = document.querySelector('#file-details .pdf-preview canvas'); return c && c.dataset.rendered;"), 30000)
      .catch(() => null);
    const pages = await sync("return document.querySelector('#file-details .pdf-pages')?.textContent;");
    const drawn = await sync(`const c = document.querySelector('#file-details .pdf-preview canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let dark = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] < 128) dark++; return [c.width, dark];`);
    check(page === "1" && pages?.includes("1 / 1") && drawn[0] === 280 && drawn[1] > 0,
      "the PDF page is drawn 280 pixels wide with its page count", JSON.stringify([page, pages, drawn]));
    await shot("velmor-files-preview");
    await close();

    // ---- a file gone from the disk ----
    rmSync(join(docs, "borrar.txt"));
    await open("borrar.txt");
    const gone = await until("the failure text", () => sync("return document.querySelector('#file-details .preview-error')?.textContent;"));
    check(typeof gone === "string" && gone.length > 0, "a removed file's preview shows its failure", String(gone));
    await close();

    // ---- refused folders ----
    await dismissToasts(sid);
    answer(join(docs, "Tareas"));
    await clickElement(sid, "#add-folder");
    const inner = await toastSaying(sid, "Esta carpeta ya está contenida en");
    check(inner.includes('Esta carpeta ya está contenida en "Documentos"'), "a subfolder is refused with the folder's name", inner);
    answer(scratchDir());
    await clickElement(sid, "#add-folder");
    const outer = await toastSaying(sid, "Esta carpeta contiene carpetas ya indexadas");
    check(outer.includes("Esta carpeta contiene carpetas ya indexadas: Documentos"), "a folder around it is refused", outer);
    const kept = await call("get_config");
    check(kept.value.folders.length === 1 && kept.value.folders[0].path === docs, "the configuration keeps its one folder",
      JSON.stringify(kept.value.folders));

    // ---- removing a file from the index through the list's menu ----
    await dismissToasts(sid);
    await clickElement(sid, "#files-list .file-card[data-file='tarea1.txt'] button[aria-label='Opciones de archivo']");
    await clickElement(sid, "#file-remove");
    await confirmDialog(sid);
    await toastSaying(sid, "Archivo eliminado");
    const after = await until("the list without the file", async () => {
      const shown = await listed(sid);
      return shown.includes("tarea1.txt") ? null : shown;
    }).catch(async () => listed(sid));
    check(!after.includes("tarea1.txt") && existsSync(join(docs, "Tareas", "tarea1.txt")),
      "a file removed from the index leaves the list and stays on the disk", JSON.stringify(after));

    // ---- the index follows the folder without a manual run ----
    writeFileSync(join(docs, "nuevo_tema.txt"), "Tema nuevo: la mitosis y sus fases.\n");
    rmSync(join(docs, "guia.md"));
    const followed = await until("the watched changes in the list", async () => {
      const shown = await listed(sid);
      return shown.includes("nuevo_tema.txt") && !shown.includes("guia.md") ? shown : null;
    }, 90000).catch(async () => listed(sid));
    check(followed.includes("nuevo_tema.txt") && !followed.includes("guia.md"),
      "a file added to the folder is indexed and a deleted one leaves, with no manual run", JSON.stringify(followed));

    // ---- a changed filter applies at once: what no longer passes leaves ----
    await dismissToasts(sid);
    await clickElement(sid, `[data-folder-menu='${docs}']`);
    await clickElement(sid, "#folder-edit");
    await shownElement(sid, "#folder-filters");
    await clearField(sid, "input[name='allowed-extensions']");
    await typeInto(sid, "input[name='allowed-extensions']", "txt");
    await clickElement(sid, "#folder-filters-save");
    await toastSaying(sid, 'Filtros de "Documentos" actualizados');
    const onlyText = await until("the list with the text files alone", async () => {
      const shown = await listed(sid);
      return shown.length > 0 && shown.every((n) => n.endsWith(".txt")) ? shown : null;
    }, 90000).catch(async () => listed(sid));
    check(onlyText.includes("notas.txt") && onlyText.every((n) => n.endsWith(".txt")),
      "files that no longer pass a changed filter leave the index", JSON.stringify(onlyText));
    await shot("velmor-files-refiltered");

    // ---- the OneDrive view lists what a OneDrive run brought ----
    const driveFolder = { id: "fold-clases", path: "/Clases", name: "Clases", is_enabled: true, filters: {} };
    const saved = await call("onedrive_update_sync_config",
      { config: { max_file_size_mb: 50, synced_folders: [driveFolder], sync_interval_minutes: 0 } });
    const enabled = await call("update_integration", { integration: "onedrive", enabled: true });
    check(saved.ok && enabled.ok, "OneDrive is switched on with a folder to sync", JSON.stringify({ saved, enabled }));
    await clickElement(sid, "#sidebar-toggle");
    await until("the OneDrive entry enabled", async () =>
      sync("const b = document.getElementById('nav-onedrive'); return b && !b.disabled;"));
    await clickElement(sid, "#nav-onedrive");
    // Nothing synced yet: the view's own Sincronizar runs OneDrive, and the
    // view reads its files again when the run completes.
    await until("the empty OneDrive view", () => sync("return document.querySelector('#onedrive-list .empty')?.textContent ?? null;"));
    await clickElement(sid, "#onedrive-sync");
    const driveList = await until("the OneDrive files", async () => {
      const names = await sync("return [...document.querySelectorAll('#onedrive-list .file-card')].map((c) => c.dataset.file);");
      return names.length === 2 ? names : null;
    }).catch(async () => sync("return document.querySelector('[data-view=onedrive]')?.textContent ?? null;"));
    check(Array.isArray(driveList) && driveList.includes("programa_biologia.txt") && driveList.includes("rubrica_ensayo.txt"),
      "the OneDrive view lists the synced files", JSON.stringify(driveList));
    await typeInto(sid, "#onedrive-search", "RUBRICA");
    const filtered = await until("the OneDrive search", async () => {
      const names = await sync("return [...document.querySelectorAll('#onedrive-list .file-card')].map((c) => c.dataset.file);");
      return names.length === 1 ? names : null;
    }).catch(() => null);
    check(JSON.stringify(filtered) === JSON.stringify(["rubrica_ensayo.txt"]), "the OneDrive search keeps the matching file",
      JSON.stringify(filtered));
    await dismissToasts(sid);
    await shot("velmor-onedrive");
    await clickElement(sid, "#sidebar-toggle");

    // ---- the attach button takes a chosen file from anywhere ----
    await ctrlKey(sid, "1");
    answer(outside);
    await clickElement(sid, "#attach");
    const chip = await until("the attached file", () => sync(
      "return [...document.querySelectorAll('.composer-wrap .chip')].map((c) => c.textContent).join('|') || null;"));
    check(chip.includes("adjunto.txt"), "the attach button attaches the chosen file", chip);

    // ---- the settings tabs ----
    await dismissToasts(sid);
    await clickElement(sid, "#sidebar-toggle");
    await clickElement(sid, "#open-settings");
    const tabs = await sync("return [...document.querySelectorAll('#settings .settings-tabs button')].map((b) => b.textContent);");
    check(JSON.stringify(tabs) === JSON.stringify(["Cuenta", "Apariencia", "Chat", "Mis Archivos", "Calendario",
      "Teams", "Email", "OneNote", "OneDrive", "Almacenamiento", "Recursos ML", "Modelos de chat", "Estilos IA"]), "the tabs in their order", JSON.stringify(tabs));

    await clickElement(sid, "#settings [data-tab='files']");
    await clickElement(sid, "select[name='max-file-size'] option[value='25']");
    await until("the stored size limit", async () => (await call("get_config")).value.max_file_size_mb === 25);
    check(true, "the files tab stores the size limit");
    await dismissToasts(sid);
    await shot("velmor-settings-files");

    // The OneDrive tab: the stored interval, and the picker's folder names in full.
    await call("onedrive_update_sync_config",
      { config: { max_file_size_mb: 50, synced_folders: [driveFolder], sync_interval_minutes: 30 } });
    await clickElement(sid, "#settings [data-tab='onedrive']");
    const picker = await until("the OneDrive folders", async () => {
      const rows = await sync(`return [...document.querySelectorAll("[data-settings='onedrive'] .drive-folder")].map((r) => ({
        name: r.querySelector('.drive-folder-name')?.textContent,
        nameWidth: r.querySelector('.drive-folder-name')?.getBoundingClientRect().width,
        boxWidth: r.querySelector('input[type=checkbox]')?.getBoundingClientRect().width }));`);
      return rows.length === 2 ? rows : null;
    }).catch(() => []);
    check(picker.length === 2 && picker.every((r) => r.nameWidth > 40 && r.boxWidth < 40),
      "the OneDrive picker shows its folders' names beside small checkboxes", JSON.stringify(picker));
    // The tab reads the stored settings after it opens.
    let interval = null;
    await until("the stored interval", async () => {
      interval = await sync("return document.querySelector(\"[data-settings='onedrive'] select[name='sync-interval']\")?.value ?? null;");
      return interval === "30";
    }).catch(() => {});
    check(interval === "30", "the OneDrive tab shows the stored interval", String(interval));
    await dismissToasts(sid);
    await shot("velmor-settings-onedrive");

    await clickElement(sid, "#settings [data-tab='local-models']");
    const models = await until("the local resources", async () => {
      const variants = await sync(
        "return [...document.querySelectorAll('[data-settings=\"local-models\"] li')].map((l) => l.dataset.variant);");
      return variants.length > 0 ? variants : null;
    }).catch(() => []);
    check(models.length > 0, "the local resources are listed", JSON.stringify(models));
    await shot("velmor-settings-local-models");

    await clickElement(sid, "#settings [data-tab='storage']");
    await until("the storage figures", async () => (await sync("return document.getElementById('storage-total')?.textContent;")) !== "—");
    await shot("velmor-settings-storage");
    await clickElement(sid, "#storage-clear-embeddings");
    await confirmDialog(sid);
    await toastSaying(sid, "embeddings eliminados");
    const stats = await call("get_storage_stats");
    check(stats.ok && stats.value.total_embeddings === 0, "the embeddings are cleared after the confirmation",
      JSON.stringify(stats.value));

    // The reset comes last: the page reloads by itself.
    await sync("window.__beforeReset = true; return true;");
    await clickElement(sid, "#storage-reset");
    await confirmDialog(sid);
    await toastSaying(sid, "Aplicación restablecida. Recargando...");
    await until("the page's reload", async () => (await sync("return window.__beforeReset === undefined;")), 20000);
    const reset = await call("get_config");
    check(reset.ok && (reset.value.folders ?? []).length === 0, "after the reset no folder is configured",
      JSON.stringify(reset.value?.folders));
  } finally {
    await stop();
  }
}

await runAndExit("files-view", run);
