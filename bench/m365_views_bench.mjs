// Benchmark (not a test): the time from choosing the calendar and the mail
// entries to their fixture data painted in the real window (the fake Graph's
// March events, the three synced mails), measured by the page itself, beside
// the bare WebKitGTK view making the same navigation in a running page (from
// a chat view, a click on the entry to the same data painted), alternated
// round by round in one run. Run inside a D-Bus session under Xvfb.
// Usage: node m365_views_bench.mjs <velmor> <bare webview> <fake services> <prepare home> [rounds]
import { execFileSync } from "node:child_process";
import { loadavg } from "node:os";
import { join } from "node:path";

import { bareNavigation, navigationPage } from "./bare_navigation.mjs";

import { callCommand, clickElement, environment, runAndExit, scratchDir, signInEnvironment, signInToApp, startKeyring,
  startSession, syncScript, until, wd } from "../tests/desktop/e2e/harness.mjs";

const [velmor, bare, fakeServices, prepareHome, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 10);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const STYLE = ".g{display:grid;grid-template-columns:repeat(7,1fr);gap:2px;padding:1rem}" +
  ".d{min-height:5rem;border:1px solid #ccd;border-radius:6px;padding:.2rem}.e{font-size:.8rem;background:#dde8fb;border-radius:4px}" +
  ".m{padding:.5rem;border:1px solid #ccd;border-radius:10px;margin:.3rem 1rem}";

// The same data as the fixture's: two March events, three mails.
const DATA = {
  events: { 4: "15:00 - 16:00 Claustro", 5: "11:00 - 12:00 Evaluación" },
  mails: ["Acta de la reunión", "Horario del segundo trimestre", "Excursión al museo"],
};
const ANCHOR_VIEWS = {
  calendar: { entry: "nav-calendar", css: "#calendar-grid [data-event]", count: 2,
    html: `'<div id="calendar-grid" class="g">' + Array.from({ length: 35 }, (_, i) => '<div class="d">' + (i + 1) +
      (DATA.events[i + 1] ? '<div class="e" data-event>' + DATA.events[i + 1] + '</div>' : '') + '</div>').join("") + '</div>'` },
  mail: { entry: "nav-outlook", css: "#mail-list [data-message]", count: 3,
    html: `'<div id="mail-list">' + DATA.mails.map((s) => '<div class="m" data-message><b>Remitente</b><div>' + s +
      '</div><small>Adjunto el acta de la reunión.</small></div>').join("") + '</div>'` },
};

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
  { name: "calendar", entry: "nav-calendar", css: "#calendar-grid [data-event]", count: 2 },
  { name: "mail", entry: "nav-outlook", css: "#mail-list [data-message]", count: 3 },
];

async function run() {
  const env = environment("bench");
  await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  execFileSync(prepareHome, [], { env, stdio: "inherit" });
  const pages = Object.fromEntries(VIEWS.map((view) => [view.name, navigationPage(join(scratchDir(), `${view.name}.html`),
    { style: STYLE, data: DATA, views: ANCHOR_VIEWS, measure: view.name })]));
  const { sid, stop } = await startSession(env, velmor);
  const times = { calendar: [], mail: [] }, bareTimes = { calendar: [], mail: [] }, loads = [];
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
        if (i === 0) continue; // the first opening warms the caches
        times[view.name].push(ms);
        bareTimes[view.name].push(await bareNavigation(bare, pages[view.name]));
      }
      if (i > 0) loads.push(loadavg()[0]);
    }
  } finally {
    await stop();
  }
  console.log(`Microsoft 365 views, ${rounds} alternated rounds (median), ` +
    `load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`);
  for (const view of VIEWS) {
    const m = median(times[view.name]), b = median(bareTimes[view.name]);
    console.log(`  ${view.name}: velmor, entry to data painted            ${m.toFixed(1)} ms`);
    console.log(`  ${view.name}: bare WebKitGTK, the same navigation     ${b.toFixed(1)} ms (anchor), ratio ${(m / b).toFixed(2)}`);
  }
}

await runAndExit("velmor-m365-views-bench-", run);
