// The window's popovers, dialogs and layout in the real window: the header's
// menus close on a press outside and on Escape and close each other, the
// calendar's side panel fits its column at 1280 and 900 px, month cells show
// their titles, the mail folder pane keeps names, counts and boxes apart, a
// disabled task has no next run, and signing out closes every dialog.

import { check, until } from "./harness.mjs";
import { atWidth, ESCAPE, inside, overlap, pressKey, rects } from "./layout.mjs";

const isOpen = (sid, ui, css) => ui.sync(sid, `return !!document.querySelector(${JSON.stringify(css)});`);

async function waitClosed(sid, ui, css, what) {
  const closed = await until(what, async () => !(await isOpen(sid, ui, css)), 5000).catch(() => false);
  check(closed, what);
}

export async function headerPopovers(sid, ui) {
  await ui.click(sid, "#user-menu");
  await ui.shown(sid, "#user-menu-panel");
  await ui.screenshot(sid, "velmor-user-menu");
  // A press on the header's name, outside the menu.
  await ui.click(sid, ".app-header .app-name");
  await waitClosed(sid, ui, "#user-menu-panel", "the user menu closes on a click outside it");
  await ui.click(sid, "#user-menu");
  await ui.shown(sid, "#user-menu-panel");
  await pressKey(sid, ESCAPE);
  await waitClosed(sid, ui, "#user-menu-panel", "the user menu closes on Escape");

  await ui.click(sid, "#user-menu");
  await ui.shown(sid, "#user-menu-panel");
  await ui.click(sid, "#notification-bell");
  await ui.shown(sid, "#notification-centre");
  check(!(await isOpen(sid, ui, "#user-menu-panel")), "opening the bell closes the user menu");
  await ui.click(sid, "#user-menu");
  await ui.shown(sid, "#user-menu-panel");
  check(!(await isOpen(sid, ui, "#notification-centre")), "opening the user menu closes the bell");
  await pressKey(sid, ESCAPE);
  await waitClosed(sid, ui, "#user-menu-panel", "Escape closes the menu opened last");
}

// In the calendar's month view (the caller opened it); then at 900 px.
export async function calendarLayout(sid, ui) {
  const fits = async (width) => {
    const [panel] = await rects(sid, ui.sync, [".calendar-view .side-panel"]);
    const button = await ui.sync(sid, `const b = [...document.querySelectorAll('.side-panel button')].find((x) => x.textContent.trim() === 'Actualizar lista');
      if (!b) return null; const r = b.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };`);
    check(panel && panel.scrollWidth <= panel.clientWidth && button && button.left >= panel.left - 0.5 && button.right <= panel.right + 0.5,
      `the calendar's side panel fits its column with Actualizar lista whole at ${width} px`, JSON.stringify({ panel, button }));
  };
  await fits("full width");
  const chips = await ui.sync(sid, `return [...document.querySelectorAll('#calendar-grid .event-chip')].map((c) => {
    const t = c.querySelector('.chip-title'); const r = t && t.getBoundingClientRect();
    return { title: t ? t.textContent : null, width: r ? r.width : 0, text: c.textContent.trim() }; });`);
  check(chips.length > 0 && chips.every((c) => c.title && c.title !== "(sin asunto)" ? c.width >= 30 : true) &&
      chips.every((c) => c.title && c.text.includes(c.title)),
    "each month cell shows its event's title", JSON.stringify(chips));
  await atWidth(sid, ui.sync, 900, async () => {
    await fits(900);
    const narrow = await ui.sync(sid, `return [...document.querySelectorAll('#calendar-grid .event-chip .chip-title')]
      .map((t) => t.getBoundingClientRect().width);`);
    check(narrow.length > 0 && narrow.every((w) => w >= 30), "at 900 px the month cells still show a readable title", JSON.stringify(narrow));
    await ui.screenshot(sid, "velmor-calendar-900");
  });
  // The event's detail: its close button has a label, and Escape closes it.
  await ui.sync(sid, "document.querySelector('#calendar-grid .event-chip').click(); return true;");
  await ui.shown(sid, "#event-details");
  const label = await ui.sync(sid, "return document.getElementById('event-details-close')?.getAttribute('aria-label') ?? null;");
  check(label === "Cerrar", "the event detail's close button is labelled", String(label));
  await pressKey(sid, ESCAPE);
  await waitClosed(sid, ui, "#event-details", "Escape closes the event detail");
}

// In the mail view: each folder row keeps its name, count and boxes apart.
export async function mailPane(sid, ui) {
  const rows = await ui.sync(sid, `return [...document.querySelectorAll('.side-panel .folder-row')].map((l) => {
    const r = (e) => { if (!e) return null; const b = e.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; };
    const row = l.parentElement;
    const n = l.querySelector('.folder-name');
    return { cut: n ? n.scrollWidth > n.clientWidth : true, name: r(n), count: r(l.querySelector('.folder-count')),
      box: r(row.querySelector(':scope > input[type=checkbox]')), own: r(l.querySelector('input[type=checkbox]')),
      text: l.textContent, panel: r(row.closest('.side-panel')) }; });`);
  const bad = rows.filter((r) => r.cut || overlap(r.name, r.count) || overlap(r.name, r.box) || overlap(r.count, r.box) ||
    overlap(r.own, r.name) || !inside(r.box, r.panel) || !inside(r.count, r.panel));
  check(rows.length > 0 && bad.length === 0, "the mail folder pane shows whole names, apart from their counts and boxes", JSON.stringify(bad.length ? bad : rows.length));
}

// A task switched off in the list shows no next run.
export async function disabledTask(sid, ui, taskId) {
  const row = `#sched-list [data-task='${taskId}']`;
  await ui.sync(sid, `[...document.querySelectorAll(${JSON.stringify(row + " button")})].find((b) => b.textContent === 'Desactivar').click(); return true;`);
  const text = await until("the task switched off", () => ui.sync(sid,
    `const li = document.querySelector(${JSON.stringify(row)}); return li && li.textContent.includes('(deshabilitada)') ? li.textContent : null;`), 10000)
    .catch(() => null);
  check(text !== null && text.includes("Próxima: —") && !text.includes("Próxima: En"), "a disabled task shows no next run", String(text));
}

// The bell's centre (open): its first item is whole inside it.
export async function bellItems(sid, ui) {
  const [panel, first] = await rects(sid, ui.sync, ["#notification-centre", "#notification-centre .notification"]);
  check(first && inside({ ...first, bottom: Math.min(first.bottom, panel.bottom) }, panel) && first.left >= panel.left,
    "the bell's first item is not cut at the panel's edge", JSON.stringify({ panel, first }));
  const toast = (await rects(sid, ui.sync, [".toast"]))[0];
  if (toast) check(!overlap(toast, first) && !overlap(toast, { ...panel, bottom: panel.top + 80 }),
    "a toast over the open bell leaves its top and first item clear", JSON.stringify({ toast, first }));
}

// Signing out with the settings open, then in again: nothing is left open.
// `release` lets the desktop's browser follow the sign-in again.
export async function signOutClosesEverything(sid, ui, email, release) {
  // The sidebar may be open already from an earlier step.
  if (!(await ui.sync(sid, "return !!document.getElementById('open-settings');"))) await ui.click(sid, "#sidebar-toggle");
  await ui.click(sid, "#open-settings");
  await ui.shown(sid, "#settings");
  // The settings cover the header: the menu's sign-out is reached by the page.
  await ui.sync(sid, "document.getElementById('user-menu').click(); return true;");
  await until("the user menu", () => isOpen(sid, ui, "#user-menu-panel"), 5000);
  await ui.sync(sid, `[...document.querySelectorAll('#user-menu-panel button')].find((b) => b.textContent.includes('Cerrar sesión')).click(); return true;`);
  await until("the sign-in screen", async () => (await ui.sync(sid, "return document.querySelector('.app')?.dataset.phase;")) === "signin", 20000);
  release();
  await ui.type(sid, "#signin-email", email);
  await ui.click(sid, "#signin-submit");
  await until("the application again", async () => (await ui.sync(sid, "return document.querySelector('.app')?.dataset.phase;")) === "app", 40000);
  const left = await ui.sync(sid, "return [...document.querySelectorAll('.modal, .menu')].map((m) => m.id || m.className);");
  check(left.length === 0, "after signing out and in again no dialog or menu is open", JSON.stringify(left));
}
