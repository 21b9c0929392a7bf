// The window at a small size and at twice the scale: a 900x700 window, and
// GDK_SCALE=2 filling a 1920x1080 and a 1280x800 screen (960x540 and
// 640x400 of page). In each, every view
// scrolls to all of its content: the scheduler form's "Crear" and
// "Cancelar", the calendar month's last week, the oldest of many chats, a
// mail reader's embeddings button and the settings' title and close button
// on the chat models are reached by scrolling and are then inside the
// window, and the open mini chat holds its whole send button. Each state is
// pictured (velmor-<size>-<state>.png in <artifacts>/) and checked with the
// accessibility rule engine.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node sizes_e2e.mjs <velmor>
//   <artifacts> <fake services> <prepare home>

import { execFileSync } from "node:child_process";

import { axeCheck } from "./a11y.mjs";
import { callCommand, check, clickElement, environment, runAndExit, saveScreenshot, shownElement, signInEnvironment,
  signInToApp, startKeyring, startSession, syncScript, until, wd } from "./harness.mjs";

const [velmor, artifacts, fakeServices, prepareHome] = process.argv.slice(2);
if (!velmor || !artifacts || !fakeServices || !prepareHome) {
  console.error("usage: sizes_e2e.mjs <velmor> <artifacts> <fake services> <prepare home>");
  process.exit(2);
}

const CHATS = 30;

// Scrolls `css` into view the way the wheel would reach it (its scrolling
// boxes move) and answers whether it is then wholly inside the window and
// not under anything else.
const REACHED = `const e = document.querySelector(arguments[0]);
  if (!e) return { found: false };
  e.scrollIntoView({ block: "nearest", inline: "nearest" });
  const r = e.getBoundingClientRect();
  const inside = r.width > 0 && r.height > 0 && r.top >= -0.5 && r.left >= -0.5 &&
    r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
  // Its middle and points towards each side (a fifth in, clear of rounded
  // corners and scroll bars) are its own, not another element's.
  const [cx, cy, dx, dy] = [r.left + r.width / 2, r.top + r.height / 2, r.width * 0.3, r.height * 0.3];
  const points = [[cx, cy], [cx - dx, cy], [cx + dx, cy], [cx, cy - dy], [cx, cy + dy]];
  const over = (x, y) => { const t = document.elementFromPoint(x, y); return t && !(t === e || e.contains(t)) ? t : null; };
  const covered = inside ? points.filter(([x, y]) => over(x, y) !== null || document.elementFromPoint(x, y) === null) : points;
  return { found: true, inside, onTop: covered.length === 0,
    covered: covered.map(([x, y]) => [Math.round(x), Math.round(y), over(x, y)?.className ?? "nothing"]),
    rect: [r.left, r.top, r.right, r.bottom].map(Math.round), window: [innerWidth, innerHeight] };`;

async function reached(sid, css, what, size) {
  const seen = await until(`${what} at ${size}`, async () => {
    const r = await syncScript(sid, REACHED, [css]);
    return r.found ? r : null;
  }, 20000).catch(() => ({ found: false }));
  check(seen.found && seen.inside && seen.onTop, `${what} is reached by scrolling at ${size}`, JSON.stringify(seen));
}

// The sidebar keeps the user's last choice across reloads: open it only when shut.
async function openSidebar(sid) {
  if (!(await syncScript(sid, "return !!document.querySelector('.sidebar');"))) await clickElement(sid, "#sidebar-toggle");
}

async function reopenSidebar(sid) {
  await openSidebar(sid);
  await clickElement(sid, "#sidebar-toggle");
  await clickElement(sid, "#sidebar-toggle");
}

async function picture(sid, name) {
  await saveScreenshot(sid, artifacts, name);
  await axeCheck(sid, wd, artifacts, name);
}

// `window`: the window's size in the desktop's units (the screen's pixels
// divided by the scale).
async function round(size, { scale = null, window }) {
  const env = environment(size);
  if (scale) env.GDK_SCALE = scale;
  await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  execFileSync(prepareHome, [], { env, stdio: "inherit" });
  const { sid, stop } = await startSession(env, velmor);
  const call = (name, payload = {}) => callCommand(sid, name, payload);
  try {
    await wd("POST", `/session/${sid}/window/rect`, { width: window[0], height: window[1] });
    await signInToApp(sid);
    await openSidebar(sid);
    const page = await syncScript(sid, "return [innerWidth, innerHeight, devicePixelRatio];");
    console.log(`note: the page at ${size} is ${page[0]}x${page[1]} at ${page[2]}x`);
    if (scale) check(page[2] === Number(scale), `the window draws at ${scale}x`, JSON.stringify(page));

    // Many chats, the oldest made first: the list reaches it.
    for (let i = 1; i <= CHATS; i++) {
      const made = await call("create_chat_thread", { title: `Conversación ${String(i).padStart(2, "0")}` });
      if (!made.ok) {
        check(false, "the chats are made", JSON.stringify(made));
        break;
      }
    }
    await syncScript(sid, "location.reload();");
    await until("the application again", async () =>
      (await syncScript(sid, "return document.querySelector('.app')?.dataset.phase;")) === "app", 40000);
    await openSidebar(sid);
    await until("the chat list", async () =>
      (await syncScript(sid, "return document.querySelectorAll('.thread-list li').length;")) >= CHATS, 20000).catch(() => {});
    const oldest = await syncScript(sid, `const items = [...document.querySelectorAll('.thread-list li')];
      const last = items.find((li) => li.textContent.includes('Conversación 01'));
      if (last) last.setAttribute('data-oldest', ''); return !!last;`);
    check(oldest, `the oldest chat is in the list at ${size}`);
    await reached(sid, ".thread-list li[data-oldest]", "the oldest chat", size);
    await picture(sid, `velmor-${size}-chats`);

    // The calendar's month, every week of it.
    const on = await call("update_integration", { integration: "calendar", enabled: true });
    check(on.ok, "the calendar is switched on", JSON.stringify(on));
    // The sidebar reads the switches when it opens.
    await reopenSidebar(sid);
    await until("the calendar entry", async () =>
      (await syncScript(sid, "const b = document.getElementById('nav-calendar'); return b && !b.disabled;")), 20000);
    await clickElement(sid, "#nav-calendar");
    await shownElement(sid, ".calendar-view [data-mode=month]");
    await clickElement(sid, ".calendar-view [data-mode=month]");
    await shownElement(sid, "#calendar-grid .day");
    await reached(sid, "#calendar-grid .day:last-child", "the calendar month's last week", size);
    await picture(sid, `velmor-${size}-calendar`);

    // The scheduler's form, down to its buttons.
    const ran = await call("scheduler_cron_list");
    if (ran.ok) {
      await clickElement(sid, "#nav-scheduler");
      await clickElement(sid, "#sched-new");
      await shownElement(sid, "#scheduler-form");
      const buttons = await syncScript(sid, `return [...document.querySelectorAll('#scheduler-form button')].map((b, i) => {
        const t = b.textContent.trim(); if (t === 'Crear' || t === 'Cancelar') b.setAttribute('data-end', t); return t; });`);
      check(buttons.includes("Crear") && buttons.includes("Cancelar"), "the scheduler form has Crear and Cancelar", JSON.stringify(buttons));
      await reached(sid, "#scheduler-form [data-end='Cancelar']", "the scheduler form's Cancelar", size);
      await reached(sid, "#scheduler-form [data-end='Crear']", "the scheduler form's Crear", size);
      await picture(sid, `velmor-${size}-scheduler`);
    } else {
      console.log("note: the scheduler is not in this build; its form is not checked");
    }

    // Outside the chat: the mini chat opens whole, its send button inside its box.
    await clickElement(sid, "#mini-chat");
    await shownElement(sid, ".mini-chat.expanded #send");
    const box = await syncScript(sid, `const b = document.querySelector('.mini-chat.expanded').getBoundingClientRect();
      const s = document.querySelector('.mini-chat.expanded #send').getBoundingClientRect();
      return { inside: s.left >= b.left - 0.5 && s.right <= b.right + 0.5 && s.top >= b.top - 0.5 && s.bottom <= b.bottom + 0.5 &&
        b.right <= innerWidth + 0.5 && b.bottom <= innerHeight + 0.5 && b.top >= -0.5, box: [b.left, b.top, b.right, b.bottom], send: [s.left, s.top, s.right, s.bottom] };`);
    check(box.inside, `the mini chat's send button is whole inside its box at ${size}`, JSON.stringify(box));
    await picture(sid, `velmor-${size}-mini-chat`);
    await clickElement(sid, ".mini-chat.expanded header button");

    // A mail's reader keeps its actions whole.
    const mail = await call("update_integration", { integration: "outlook", enabled: true });
    const synced = mail.ok ? await call("email_sync_all", {}) : mail;
    if (synced.ok) {
      await reopenSidebar(sid);
      await until("the mail entry", async () =>
        (await syncScript(sid, "const b = document.getElementById('nav-outlook'); return b && !b.disabled;")), 20000);
      await clickElement(sid, "#nav-outlook");
      await clickElement(sid, "#mail-list [data-message]");
      await shownElement(sid, "#mail-reader");
      await syncScript(sid, `for (const b of document.querySelectorAll('#mail-reader button'))
        if (/embeddings/.test(b.textContent)) b.setAttribute('data-embeddings', '');`);
      await reached(sid, "#mail-reader [data-embeddings]", "the mail reader's embeddings button", size);
      await picture(sid, `velmor-${size}-mail`);
    } else {
      check(false, "the mail is synced", JSON.stringify(synced));
    }

    // The settings' chat models keep the dialog's title and its close button.
    await clickElement(sid, "#open-settings");
    await clickElement(sid, "#settings [data-tab='models']");
    await reached(sid, "#settings .settings-head h2", "the settings' title on the chat models", size);
    await reached(sid, "#settings .settings-head button[aria-label='Cerrar']", "the settings' close button on the chat models", size);
    await picture(sid, `velmor-${size}-settings-models`);
  } finally {
    await stop();
  }
}

await runAndExit("velmor-sizes-e2e-", async () => {
  await round("900x700", { window: [900, 700] });
  // A 1920x1080 screen at twice the scale, and a 1280x800 one.
  await round("scale2", { scale: "2", window: [960, 540] });
  await round("scale2-small", { scale: "2", window: [640, 400] });
});
