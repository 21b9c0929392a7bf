// The help menu (guide, release notes, update entry, logs, About) and the
// chat's tools panel in the real window, each with its picture
// (velmor-help.png, velmor-release-notes.png, velmor-tools.png).

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { check, until, wd } from "./harness.mjs";
import { ESCAPE, inside, overlap, pressKey, rects } from "./layout.mjs";

const WORD = Buffer.from("bHVtZW4=", "base64").toString();

const menuTexts = (sid, ui) =>
  ui.sync(sid, "return [...document.querySelectorAll('.help-menu .menu button')].map((b) => b.textContent.trim());");

async function openMenu(sid, ui) {
  if (!(await ui.sync(sid, "return !!document.querySelector('.help-menu .menu');"))) await ui.click(sid, "#help-menu");
  return until("the help menu", async () => {
    const texts = await menuTexts(sid, ui);
    return texts.length > 0 ? texts : null;
  });
}

async function typeWord(sid) {
  const actions = [];
  for (const key of WORD) actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
  await wd("POST", `/session/${sid}/actions`, { actions: [{ type: "key", id: "word", actions }] });
}

// `dialogFile` is the file whose lines the shell's dialogs answer.
async function dismissToasts(sid, ui) {
  await ui.sync(sid, "document.querySelectorAll('.toast [aria-label=\"Cerrar\"]').forEach((b) => b.click()); return true;");
  await until("the toasts to go", async () => !(await ui.sync(sid, "return !!document.querySelector('.toast');")), 10000);
}

export async function helpAndTools(sid, ui, { dialogFile, logsPath, browser }) {
  await dismissToasts(sid, ui);
  const entries = await openMenu(sid, ui);
  check(JSON.stringify(entries) === JSON.stringify(["Guía rápida", "Novedades", "Buscar actualizaciones",
    "Descargar registros", "About"]), "the help menu lists its entries", JSON.stringify(entries));
  await ui.screenshot(sid, "velmor-help");

  // The guide opens in the browser, which only notes it.
  writeFileSync(browser.hold, "");
  const before = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n").length : 0;
  await ui.click(sid, "#help-guide");
  const guide = await until("the guide at the browser", () => {
    const lines = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n") : [];
    return lines.length > before ? lines[lines.length - 1] : null;
  }, 10000);
  check(/^https:\/\/.+\.pdf$/.test(guide), "Guía rápida opens the PDF guide in the browser", guide);

  await openMenu(sid, ui);
  await ui.click(sid, "#help-about");
  const about = await until("the About window", () =>
    ui.sync(sid, "return document.getElementById('about')?.textContent ?? null;"));
  check(about.includes("Velmor") && about.includes("Versión 1.1.0"), "About names the product and its version", about);
  // A toast over an open dialog keeps clear of its title (the developer word
  // gives one; typed twice, the mode is as it was).
  await ui.sync(sid, "document.activeElement && document.activeElement.blur(); return true;");
  await typeWord(sid);
  await until("the developer mode toast", () => ui.sync(sid, "return !!document.querySelector('.toast');"), 10000);
  const [toast, title, box] = await rects(sid, ui.sync, [".toast", "#about h2", "#about"]);
  check(toast && title && !overlap(toast, title) && !overlap(toast, { ...box, bottom: box.top + box.height / 3 }),
    "a toast over a dialog leaves its title and top clear", JSON.stringify({ toast, title, box }));
  await ui.screenshot(sid, "velmor-toast-over-dialog");
  await typeWord(sid);
  await pressKey(sid, ESCAPE);
  const closed = await until("About to close on Escape", async () => !(await ui.sync(sid, "return !!document.getElementById('about');")), 5000)
    .catch(() => false);
  check(closed, "Escape closes About");
  await dismissToasts(sid, ui);

  await openMenu(sid, ui);
  await ui.click(sid, "#help-notes");
  const versions = await until("the release notes", async () => {
    const v = await ui.sync(sid, "return [...document.querySelectorAll('#release-notes .notes-versions button')].map((b) => b.dataset.version);");
    return v.length > 0 ? v : null;
  });
  const badges = await ui.sync(sid, "return [...document.querySelectorAll('#release-notes .badge')].map((b) => b.className + ':' + b.textContent);");
  check(JSON.stringify(versions) === JSON.stringify(["1.1.0", "1.0.0"]) && badges.includes("badge green:Novedades") &&
    badges.includes("badge yellow:Cambios") && badges.includes("badge blue:Correcciones"),
    "the release notes list both versions newest first, with their section badges", JSON.stringify([versions, badges]));
  await ui.screenshot(sid, "velmor-release-notes");
  await ui.click(sid, "#release-notes [aria-label='Cerrar']");

  // The developer word, typed outside any field, marks the update entry.
  await ui.sync(sid, "document.activeElement && document.activeElement.blur(); return true;");
  await typeWord(sid);
  const beta = await until("the update entry in developer mode", async () => {
    const texts = await openMenu(sid, ui);
    return texts.find((t) => t.endsWith(" (Beta)")) ?? (await ui.click(sid, "#help-menu"), null);
  }, 15000);
  check(beta === "Buscar actualizaciones (Beta)", "developer mode adds (Beta) to the update entry", beta);

  // The logs through the save dialog.
  writeFileSync(dialogFile, `${logsPath}\n`);
  await ui.click(sid, "#help-logs");
  // The file is there before its last byte is: read until it parses.
  const logs = await until("the saved logs",
    () => (existsSync(logsPath) ? JSON.parse(readFileSync(logsPath, "utf8")) : null), 15000);
  check(Array.isArray(logs.frontend) && Array.isArray(logs.backend) && logs.backend.length > 0 &&
    typeof logs.timestamp === "string", "Descargar registros writes the page's and the back end's logs",
    JSON.stringify(logs).slice(0, 200));
  // Nothing else may be written through the shell with that answer.
  const again = await ui.sync(sid, `return new Promise((done) => {
    const ok = 700001, failed = 700002, page = window.__VELMOR_IPC_RECEIVE__;
    window.__VELMOR_IPC_RECEIVE__ = (id, value) => { if (id !== ok && id !== failed) return page(id, value);
      window.__VELMOR_IPC_RECEIVE__ = page; done({ ok: id === ok, value }); };
    window.__VELMOR_IPC__.post(JSON.stringify({ name: "shell_write_text_file",
      payload: { path: ${JSON.stringify(logsPath)}, contents: "x" }, success: ok, failure: failed }));
  });`).catch((e) => ({ ok: "error", value: String(e) }));
  check(again.ok === false && JSON.parse(readFileSync(logsPath, "utf8")).timestamp === logs.timestamp,
    "a second write to the same answer is refused", JSON.stringify(again));
  await typeWord(sid); // developer mode off again
  await until("developer mode off", async () => !(await ui.sync(sid,
    "return [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Modo desarrollador desactivado'));")) === false, 10000)
    .catch(() => {});
  await dismissToasts(sid, ui);

  // The tools panel from the composer.
  await ui.click(sid, "#tools");
  const summary = await until("the tools summary", async () => {
    const t = await ui.sync(sid, "return document.getElementById('tools-summary')?.textContent ?? null;");
    return t && t !== "Cargando..." ? t : null;
  });
  check(/^\d+ herramientas en \d+ servidores$/.test(summary), "the tools panel counts the tools and servers", summary);
  await ui.sync(sid, `[...document.querySelectorAll('#tools-panel .server-head')]
    .find((b) => Number(b.querySelector('.muted').textContent) > 0).click(); return true;`);
  await ui.click(sid, "#tools-panel .server-tools button");
  const sheet = await until("a tool's sheet", () => ui.sync(sid, "return document.getElementById('tool-sheet')?.textContent ?? null;"));
  check(sheet.includes("Parametros") || sheet.includes("Opcionales"), "a tool's side sheet lists its parameters", sheet.slice(0, 200));
  const [head, sheetBox] = await rects(sid, ui.sync, ["#tool-sheet h3", "#tool-sheet"]);
  check(head && head.scrollWidth <= head.clientWidth && inside(head, sheetBox), "the tool sheet's title is shown whole",
    JSON.stringify({ head, sheetBox }));
  await ui.screenshot(sid, "velmor-tools");
  // Escape closes the sheet first, then the panel.
  await pressKey(sid, ESCAPE);
  const afterOne = await until("the sheet to close", () => ui.sync(sid,
    "return document.getElementById('tool-sheet') ? null : { panel: !!document.getElementById('tools-panel') };"), 5000).catch(() => null);
  check(afterOne?.panel === true, "Escape closes the tool sheet and leaves the tools panel", JSON.stringify(afterOne));
  await pressKey(sid, ESCAPE);
  const gone = await until("the tools panel to close", async () => !(await ui.sync(sid, "return !!document.getElementById('tools-panel');")), 5000)
    .catch(() => false);
  check(gone, "a second Escape closes the tools panel");
  // The toasts of this step go, so they cover nothing later.
  await dismissToasts(sid, ui);
}
