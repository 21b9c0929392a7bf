// Benchmark (not a test): with 10,000 indexed files, the time from opening
// the files view (Ctrl+2) to its first 50 rows painted in the real window,
// measured by the page itself, beside the bare WebKitGTK view painting the
// same 50 rows as static HTML (its time from the page's start to the painted
// frame), in one run. Run inside a D-Bus session under Xvfb.
// Usage: node files_view_bench.mjs <velmor> <bare webview> <files_listing_bench> <fake services> <prepare home> [rounds] [files]
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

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

function staticRows() {
  const cards = Array.from({ length: 50 }, (_, i) =>
    `<button class="c"><span>file-${String(i).padStart(6, "0")}.txt</span><small>${1000 + i} B</small></button>`).join("");
  return `<!doctype html><html><head><style>body{font-family:sans-serif;margin:0}` +
    `.g{display:grid;grid-template-columns:repeat(auto-fill,minmax(9.5rem,1fr));gap:.6rem;padding:1rem}` +
    `.c{display:flex;flex-direction:column;align-items:center;padding:.7rem;border:1px solid #ccd;border-radius:10px;background:#fff}` +
    `</style></head><body><div class="g">${cards}</div></body></html>`;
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

  const { sid, stop } = await startSession(env, velmor);
  const times = [];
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
      if (i > 0) times.push(ms); // the first opening warms the caches
    }
  } finally {
    await stop();
  }

  const page = join(scratchDir(), "rows.html");
  writeFileSync(page, staticRows());
  const bareTimes = [];
  for (let i = 0; i < rounds; i++) bareTimes.push(await bareRound(page));

  console.log(`files view with ${files} indexed files, ${rounds} rounds (median)`);
  console.log(`  velmor: Ctrl+2 to 50 rows painted       ${median(times).toFixed(1)} ms`);
  console.log(`  bare WebKitGTK: 50 static rows painted  ${median(bareTimes).toFixed(1)} ms (page start to frame)`);
}

await runAndExit("velmor-files-view-bench-", run);
