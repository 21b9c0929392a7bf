// Benchmark (not a test): the time from choosing the calendar and the mail
// entries to their fixture data painted in the real window (the fake Graph's
// March events, the three synced mails), measured by the page itself, beside
// the bare WebKitGTK view painting the same data as static HTML (its time from
// the page's start to the painted frame), in one run. Run inside a D-Bus
// session under Xvfb.
// Usage: node m365_views_bench.mjs <velmor> <bare webview> <fake services> <prepare home> [rounds]
import { execFileSync, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { callCommand, clickElement, environment, runAndExit, scratchDir, signInEnvironment, signInToApp, startKeyring,
  startSession, syncScript, until, wd } from "../tests/desktop/e2e/harness.mjs";

const [velmor, bare, fakeServices, prepareHome, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 10);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const STYLE = "<style>body{font-family:sans-serif;margin:0}.g{display:grid;grid-template-columns:repeat(7,1fr);gap:2px;padding:1rem}" +
  ".d{min-height:5rem;border:1px solid #ccd;border-radius:6px;padding:.2rem}.e{font-size:.8rem;background:#dde8fb;border-radius:4px}" +
  ".m{padding:.5rem;border:1px solid #ccd;border-radius:10px;margin:.3rem 1rem}</style>";

function staticCalendar() {
  const days = Array.from({ length: 35 }, (_, i) =>
    `<div class="d">${i + 1}${i === 3 ? '<div class="e">15:00 - 16:00 Claustro</div>' : ""}${i === 4 ? '<div class="e">11:00 - 12:00 Evaluación</div>' : ""}</div>`).join("");
  return `<!doctype html><html><head>${STYLE}</head><body><div class="g">${days}</div></body></html>`;
}

function staticMail() {
  const rows = ["Acta de la reunión", "Horario del segundo trimestre", "Excursión al museo"].map((s) =>
    `<div class="m"><b>Remitente</b><div>${s}</div><small>Adjunto el acta de la reunión.</small></div>`).join("");
  return `<!doctype html><html><head>${STYLE}</head><body>${rows}</body></html>`;
}

async function bareRound(page) {
  const child = spawn(bare, [page], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const ms = await new Promise((resolve) => {
    lines.on("line", (line) => {
      const m = /^velmor-bench-painted ([\d.]+)/.exec(line);
      if (m) resolve(Number(m[1]));
    });
  });
  child.kill();
  return ms;
}

// Chooses an entry and answers the page's milliseconds to `count` matches painted.
const OPEN_AND_WAIT = `
  const [entry, css, count, done] = arguments;
  const t0 = performance.now();
  document.getElementById(entry).click();
  const wait = () => {
    if (document.querySelectorAll(css).length >= count)
      requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
    else requestAnimationFrame(wait);
  };
  wait();`;

const VIEWS = [
  { name: "calendar", entry: "nav-calendar", css: "#calendar-grid [data-event]", count: 2, page: staticCalendar },
  { name: "mail", entry: "nav-outlook", css: "#mail-list [data-message]", count: 3, page: staticMail },
];

async function run() {
  const env = environment("bench");
  await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  execFileSync(prepareHome, [], { env, stdio: "inherit" });
  const { sid, stop } = await startSession(env, velmor);
  const times = { calendar: [], mail: [] };
  try {
    await signInToApp(sid);
    for (const integration of ["calendar", "outlook"]) {
      const on = await callCommand(sid, "update_integration", { integration, enabled: true });
      if (!on.ok) throw new Error(`update_integration ${integration}: ${JSON.stringify(on.value)}`);
    }
    const synced = await callCommand(sid, "email_sync_all", {});
    if (!synced.ok) throw new Error(`email_sync_all: ${JSON.stringify(synced.value)}`);
    await clickElement(sid, "#sidebar-toggle");
    await until("the calendar entry", async () => syncScript(sid, "return document.getElementById('nav-calendar')?.disabled === false;"));
    // The fixture's month, once: the view keeps it between openings.
    await clickElement(sid, "#nav-calendar");
    await clickElement(sid, ".calendar-view [data-mode=year]");
    await until("the year 2025", async () => {
      if ((await syncScript(sid, "return document.getElementById('calendar-period').textContent;")) === "2025") return true;
      await clickElement(sid, ".calendar-view button[title=Anterior]");
      return false;
    });
    await clickElement(sid, ".year-grid .year-month:nth-child(3)");
    for (let i = 0; i < rounds + 1; i++) {
      for (const view of VIEWS) {
        await syncScript(sid, "window.dispatchEvent(new KeyboardEvent('keydown', { key: '1', ctrlKey: true })); return true;");
        await until("the chat view", async () => syncScript(sid, "return !!document.querySelector('[data-view=\"chat\"]');"));
        const ms = await wd("POST", `/session/${sid}/execute/async`, { script: OPEN_AND_WAIT, args: [view.entry, view.css, view.count] });
        if (i > 0) times[view.name].push(ms); // the first opening warms the caches
      }
    }
  } finally {
    await stop();
  }
  console.log(`Microsoft 365 views, ${rounds} rounds (median)`);
  for (const view of VIEWS) {
    const page = join(scratchDir(), `${view.name}.html`);
    writeFileSync(page, view.page());
    const bareTimes = [];
    for (let i = 0; i < rounds; i++) bareTimes.push(await bareRound(page));
    console.log(`  ${view.name}: velmor, entry to data painted   ${median(times[view.name]).toFixed(1)} ms`);
    console.log(`  ${view.name}: bare WebKitGTK, static page     ${median(bareTimes).toFixed(1)} ms (page start to frame)`);
  }
}

await runAndExit("velmor-m365-views-bench-", run);
