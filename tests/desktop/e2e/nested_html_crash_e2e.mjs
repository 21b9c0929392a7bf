// End-to-end run of the real program under Xvfb and a private session bus:
// a configured folder holds pages nested half a million elements deep. The
// files run is killed (SIGKILL) while it extracts one of them; after the kill
// the database passes its integrity check, and on the next start the run
// completes with every page and note indexed, its own word in its chunks.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node nested_html_crash_e2e.mjs <velmor> <prepare home> <vec0.so>

import { execFileSync } from "node:child_process";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { callCommand, check, childRunning, children, environment, runAndExit, scratchDir, startKeyring, startSession,
  until, wd } from "./harness.mjs";

const [velmor, prepareHome, vec0] = process.argv.slice(2);
if (!velmor || !prepareHome || !vec0) {
  console.error("usage: nested_html_crash_e2e.mjs <velmor binary> <prepare home binary> <vec0.so>");
  process.exit(2);
}

const DEPTH = 500000;
// Enough deep pages that their extraction lasts long enough to be caught.
const PAGES = 24;
const NOTES = 20;
const pageWord = (i) => `profundidad${String(i).padStart(2, "0")}unica`;
const noteWord = (i) => `apunte${String(i).padStart(2, "0")}unico`;

function sql(db, query) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", `.load ${vec0.replace(/\.so$/, "")}`, db, query],
    { encoding: "utf8", maxBuffer: 1 << 28 });
  return out.trim() ? JSON.parse(out) : [];
}

async function openPage(sid) {
  await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
  await until("the page's bridge", async () =>
    wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }));
}

async function startRun(sid) {
  await wd("POST", `/session/${sid}/execute/sync`, {
    script: `window.__VELMOR_IPC__.post(JSON.stringify({ name: "pipeline_start",
      payload: { integration: "files" }, success: 990001, failure: 990002 }));`,
    args: [],
  });
}

async function run() {
  const env = environment("nested");
  await startKeyring(env);
  execFileSync(prepareHome, [], { env, stdio: "inherit" });
  const root = join(scratchDir(), "Paginas");
  const deep = "<div>".repeat(DEPTH);
  const pagePath = (i) => join(root, "web", `profundo${i}.html`);
  const notePath = (i) => join(root, "notas", `nota${i}.txt`);
  mkdirSync(join(root, "web"), { recursive: true });
  mkdirSync(join(root, "notas"), { recursive: true });
  let stamp = Date.now() / 1000;
  const writeAll = () => {
    stamp += 10;
    for (let i = 0; i < PAGES; i++) {
      writeFileSync(pagePath(i), `<html><body>${deep}${pageWord(i)} al fondo de la página</body></html>`);
      utimesSync(pagePath(i), stamp, stamp);
    }
  };
  writeAll();
  for (let i = 0; i < NOTES; i++) writeFileSync(notePath(i), `Nota ${i}: ${noteWord(i)} del curso.`);
  const db = join(env.XDG_DATA_HOME, "Velmor", "velmor.db");

  let session = await startSession(env, velmor);
  const driver = children[children.length - 1];
  try {
    const { sid } = session;
    await openPage(sid);
    const config = await callCommand(sid, "get_config");
    const folders = [{ path: root, name: "Paginas", is_onedrive: false, index_status: "Completed" }];
    const saved = await callCommand(sid, "update_config", { config: { ...config.value, folders } });
    check(saved.ok, "the folder is configured", JSON.stringify(saved).slice(0, 300));
    // A run that ends before its extraction was seen goes again over touched pages.
    let seen = null;
    for (let attempt = 0; attempt < 4 && !seen; attempt++) {
      if (attempt > 0) writeAll();
      await startRun(sid);
      seen = await until("the extraction of a deep page", async () => {
        const s = await callCommand(sid, "pipeline_get_status", { integration: "files" });
        return s.ok && s.value.is_running && /^Extracting: profundo\d+\.html$/.test(s.value.message) ? s.value : null;
      }, 60000).catch(() => null);
    }
    check(seen !== null, "the run is seen extracting a deep page", JSON.stringify(seen));
    if (seen) console.log(`killed at: ${JSON.stringify(seen)}`);
    const pid = childRunning(driver.pid, velmor);
    check(pid !== null, "the program is found");
    if (pid !== null) process.kill(pid, "SIGKILL");
    await until("the program to end", () => childRunning(driver.pid, velmor) === null, 10000);
  } finally {
    await session.stop();
  }
  const integrity = () => {
    const rows = sql(db, "PRAGMA integrity_check");
    check(rows.length === 1 && rows[0].integrity_check === "ok", "the database passes its integrity check",
      JSON.stringify(rows).slice(0, 300));
  };
  integrity();

  session = await startSession(env, velmor);
  try {
    const { sid } = session;
    await openPage(sid);
    const done = await callCommand(sid, "pipeline_start", { integration: "files" });
    check(done.ok && done.value.success === true, "the run after the kill completes", JSON.stringify(done).slice(0, 400));
    const again = await callCommand(sid, "pipeline_start", { integration: "files" });
    check(again.ok, "and a new run can start after it", JSON.stringify(again).slice(0, 300));
  } finally {
    await session.stop();
  }
  integrity();

  const files = sql(db, "SELECT path, has_embeddings FROM files");
  check(files.length === PAGES + NOTES, "one row per page and note", `${files.length} rows`);
  check(files.every((f) => f.has_embeddings === 1), "every row has its embeddings",
    JSON.stringify(files.filter((f) => f.has_embeddings !== 1).slice(0, 3)));
  const [counts] = sql(db, `SELECT (SELECT COUNT(*) FROM unified_embeddings) AS chunks,
    (SELECT COUNT(*) FROM unified_vec_embeddings) AS vectors, (SELECT COUNT(*) FROM unified_chunks_fts) AS words,
    (SELECT COUNT(*) FROM unified_embeddings WHERE content_id NOT IN (SELECT path FROM files)) AS orphans`);
  check(counts.chunks === counts.vectors && counts.chunks === counts.words && counts.orphans === 0,
    "chunk, vector and full-text rows agree with no orphan", JSON.stringify(counts));
  const text = new Map();
  for (const c of sql(db, "SELECT content_id, chunk_text FROM unified_embeddings"))
    text.set(c.content_id, (text.get(c.content_id) ?? "") + c.chunk_text);
  const missing = [];
  for (let i = 0; i < PAGES; i++) if (!(text.get(pagePath(i)) ?? "").includes(pageWord(i))) missing.push(pagePath(i));
  for (let i = 0; i < NOTES; i++) if (!(text.get(notePath(i)) ?? "").includes(noteWord(i))) missing.push(notePath(i));
  check(missing.length === 0, "each page's word under its nesting, and each note's, is in its chunks",
    missing.slice(0, 3).join(", "));
}

await runAndExit("velmor-nested-crash-e2e-", run);
