// Benchmark (not a test): with 10,000 indexed files, the time from opening
// the files view (Ctrl+2) to its first 50 rows painted in the real window,
// measured by the page itself, beside the bare WebKitGTK view making the same
// navigation in a running page (Ctrl+2 from a chat view to 50 rows out of the
// same 10,000 names held by the page), alternated round by round in one run.
// Run inside a D-Bus session under Xvfb.
// Usage: node files_view_bench.mjs <velmor> <bare webview> <files_listing_bench> <fake services> <prepare home> [rounds] [files]
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";

import { bareNavigation, navigationPage } from "./bare_navigation.mjs";

import { callCommand, environment, runAndExit, scratchDir, signInEnvironment, signInToApp, startKeyring, startSession,
  syncScript, until, wd } from "../tests/desktop/e2e/harness.mjs";

const [velmor, bare, listingBench, fakeServices, prepareHome, roundsText, filesText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 10);
const files = Number(filesText ?? 10000);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The same names as the fill mode writes, on disk too: the view's refresh
// drops rows whose file is gone.
function makeTree(root) {
  for (let i = 0; i < files; i++) {
    const dir = join(root, `area-${String(i % 20).padStart(2, "0")}`);
    if (i < 20) mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `file-${String(i).padStart(6, "0")}.${i % 3 ? "txt" : "pdf"}`), "x");
  }
}

const fileName = (i) => `file-${String(i).padStart(6, "0")}.${i % 3 ? "txt" : "pdf"}`;

function anchorPage() {
  return navigationPage(join(scratchDir(), "files.html"), {
    style: ".g{display:grid;grid-template-columns:repeat(auto-fill,minmax(9.5rem,1fr));gap:.6rem;padding:1rem}" +
      ".c{display:flex;flex-direction:column;align-items:center;padding:.7rem;border:1px solid #ccd;border-radius:10px;background:#fff}",
    data: Array.from({ length: files }, (_, i) => fileName(i)),
    views: {
      files: { key: "2", css: "#files-list .file-card", count: 50,
        html: `'<div id="files-list" class="g">' + DATA.slice(0, 50).map((n, i) =>
          '<button class="file-card c"><span>' + n + '</span><small>' + (1000 + i) + ' B</small></button>').join("") + '</div>'` },
    },
    measure: "files",
  });
}

// Opens the view from the chat and answers the page's milliseconds to 50 painted rows.
const OPEN_AND_WAIT = `
  const done = arguments[0];
  const t0 = performance.now();
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "2", ctrlKey: true, bubbles: true }));
  const wait = () => {
    if (document.querySelectorAll("#files-list .file-card").length >= 50)
      requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
    else requestAnimationFrame(wait);
  };
  wait();`;

async function run() {
  const env = environment("bench");
  await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  execFileSync(prepareHome, [], { env, stdio: "inherit" });
  const root = join(scratchDir(), "Documentos");
  makeTree(root);

  const page = anchorPage();
  const { sid, stop } = await startSession(env, velmor);
  const times = [], bareTimes = [], loads = [];
  try {
    await signInToApp(sid);
    // Stored as already indexed, so no files run starts over the tree.
    const config = (await callCommand(sid, "get_config")).value;
    delete config.config_notices;
    const saved = await callCommand(sid, "update_config", { config: { ...config,
      folders: [{ path: root, name: "Documentos", is_onedrive: false, index_status: "Completed" }] } });
    if (!saved.ok) throw new Error(`update_config: ${JSON.stringify(saved.value)}`);
    execFileSync(listingBench, ["--fill", join(env.XDG_DATA_HOME, "Velmor", "velmor.db"), String(files), root],
      { stdio: "inherit" });
    for (let i = 0; i < rounds + 1; i++) {
      await syncScript(sid, "window.dispatchEvent(new KeyboardEvent('keydown', { key: '1', ctrlKey: true })); return true;");
      await until("the chat view", async () => !(await syncScript(sid, "return !!document.querySelector('[data-view=\"files\"]');")));
      const ms = await wd("POST", `/session/${sid}/execute/async`, { script: OPEN_AND_WAIT, args: [] });
      if (i === 0) continue; // the first opening warms the caches
      times.push(ms);
      bareTimes.push(await bareNavigation(bare, page));
      loads.push(loadavg()[0]);
    }
  } finally {
    await stop();
  }

  const m = median(times), b = median(bareTimes);
  console.log(`files view with ${files} indexed files, ${rounds} alternated rounds (median), ` +
    `load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`);
  console.log(`  velmor: Ctrl+2 to 50 rows painted                  ${m.toFixed(1)} ms`);
  console.log(`  bare WebKitGTK: the same navigation, 50 rows     ${b.toFixed(1)} ms (anchor), ratio ${(m / b).toFixed(2)}`);
}

await runAndExit("velmor-files-view-bench-", run);
