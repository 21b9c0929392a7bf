// End-to-end run of the real program under Xvfb and a private session bus:
// a files run over a generated tree is killed (SIGKILL) during discovery,
// during the download of the files and during their embeddings. After each
// kill the database passes its integrity check and the next start goes on;
// the last run completes, and then every indexable file has one row with
// embeddings, the chunk, vector and full-text rows agree with no orphan, and
// each file's own word is in its chunks.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node files_crash_e2e.mjs <velmor> <prepare home> <vec0.so>

import { execFileSync } from "node:child_process";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { callCommand, check, childRunning, children, environment, runAndExit, scratchDir, startKeyring, startSession,
  until, wd } from "./harness.mjs";

const [velmor, prepareHome, vec0] = process.argv.slice(2);
if (!velmor || !prepareHome || !vec0) {
  console.error("usage: files_crash_e2e.mjs <velmor binary> <prepare home binary> <vec0.so>");
  process.exit(2);
}

// Walked but never indexed (an ignored extension): they make discovery last.
const IGNORED_FILES = 40000;
// Indexed: each holds a word of its own, and enough text that their
// download lasts long enough to be caught.
const FILES = 900;
const BODY = " El equipo revisó las cifras del trimestre con cuidado y atención.".repeat(40);

const wordOf = (i) => `palabra${String(i).padStart(4, "0")}unica`;

function makeTree(root) {
  for (let d = 0; d < IGNORED_FILES / 100; d++) {
    const dir = join(root, "registros", `r${d}`);
    mkdirSync(dir, { recursive: true });
    for (let f = 0; f < 100; f++) writeFileSync(join(dir, `linea${f}.log`), "x");
  }
  for (let i = 0; i < FILES; i++) {
    const dir = join(root, "notas", `n${i % 20}`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `nota${i}.txt`), `Nota ${i}: ${wordOf(i)} sobre el informe.${BODY}`);
  }
}

function sql(db, query) {
  // The vector table needs its module; sqlite3 adds the file suffix itself.
  const out = execFileSync("sqlite3", ["-json", "-cmd", `.load ${vec0.replace(/\.so$/, "")}`, db, query],
    { encoding: "utf8", maxBuffer: 1 << 28 });
  return out.trim() ? JSON.parse(out) : [];
}

async function openPage(sid) {
  await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
  await until("the page's bridge", async () =>
    wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }));
}

// Starts the files run without waiting for its answer.
async function startRun(sid) {
  await wd("POST", `/session/${sid}/execute/sync`, {
    script: `window.__VELMOR_IPC__.post(JSON.stringify({ name: "pipeline_start",
      payload: { integration: "files" }, success: 990001, failure: 990002 }));`,
    args: [],
  });
}

// Waits for the run to reach a phase, then kills the program. A run that
// ends before its phase was seen is started again over touched files, so
// the phase comes round once more; false when it never was seen.
async function killWhen(session, driver, what, reached, touch) {
  const { sid } = session;
  for (let attempt = 0; attempt < 4; attempt++) {
    const seen = await until(what, () => reached(sid), 40000).catch(() => null);
    if (!seen) {
      touch();
      await startRun(sid);
      continue;
    }
    const pid = childRunning(driver.pid, velmor);
    check(pid !== null, `the program is found ${what}`);
    process.kill(pid, "SIGKILL");
    await until("the program to end", () => childRunning(driver.pid, velmor) === null, 10000);
    await session.stop();
    check(true, `killed ${what}`, JSON.stringify(seen));
    return true;
  }
  check(false, `the run is seen ${what}`);
  await session.stop();
  return false;
}

async function run() {
  const env = environment("files");
  await startKeyring(env);
  execFileSync(prepareHome, [], { env, stdio: "inherit" });
  const root = join(scratchDir(), "Documentos");
  makeTree(root);
  const db = join(env.XDG_DATA_HOME, "Velmor", "velmor.db");
  // New text and a later modification time: the next run extracts and
  // embeds every note again.
  let round = 0;
  let stamp = Date.now() / 1000;
  const touch = () => {
    round++;
    stamp += 10;
    for (let i = 0; i < FILES; i++) {
      const file = join(root, "notas", `n${i % 20}`, `nota${i}.txt`);
      writeFileSync(file, `Nota ${i} (${round}): ${wordOf(i)} sobre el informe.${BODY}`);
      utimesSync(file, stamp, stamp);
    }
  };
  const status = (predicate) => async (sid) => {
    const answer = await callCommand(sid, "pipeline_get_status", { integration: "files" });
    return answer.ok && predicate(answer.value) ? answer.value : null;
  };
  // The database tells the embedding phase: some notes embedded, most not yet.
  const embedding = async () => {
    const [row] = sql(db, "SELECT COUNT(*) AS n FROM files WHERE has_embeddings = 1");
    return row && row.n >= 5 && row.n <= FILES - 100 ? row : null;
  };
  const integrity = () => {
    const rows = sql(db, "PRAGMA integrity_check");
    check(rows.length === 1 && rows[0].integrity_check === "ok", "the database passes its integrity check",
      JSON.stringify(rows).slice(0, 300));
  };

  // First start: the folder is configured and the run is killed in discovery.
  let session = await startSession(env, velmor);
  let driver = children[children.length - 1];
  await openPage(session.sid);
  const config = await callCommand(session.sid, "get_config");
  const folders = [{ path: root, name: "Documentos", is_onedrive: false, index_status: "Completed" }];
  const saved = await callCommand(session.sid, "update_config", { config: { ...config.value, folders } });
  check(saved.ok, "the folder is configured", JSON.stringify(saved).slice(0, 300));
  await startRun(session.sid);
  await killWhen(session, driver, "during discovery",
    status((s) => s.is_running && s.message.startsWith("Discovering")), touch);
  integrity();

  const phases = [
    ["during the download", status((s) => s.is_running && /^(Downloading|Extracting: )/.test(s.message))],
    ["during the embeddings", embedding],
  ];
  for (const [what, predicate] of phases) {
    session = await startSession(env, velmor);
    driver = children[children.length - 1];
    await openPage(session.sid);
    await startRun(session.sid);
    await killWhen(session, driver, what, predicate, touch);
    integrity();
  }

  session = await startSession(env, velmor);
  try {
    await openPage(session.sid);
    const done = await callCommand(session.sid, "pipeline_start", { integration: "files" });
    check(done.ok && done.value.success === true, "the run after the kills completes", JSON.stringify(done).slice(0, 400));
  } finally {
    await session.stop();
  }
  integrity();

  const files = sql(db, "SELECT path, has_embeddings, folder FROM files");
  check(files.length === FILES, "one row per indexable file", `${files.length} rows`);
  check(files.every((f) => f.has_embeddings === 1), "every row has its embeddings",
    JSON.stringify(files.filter((f) => f.has_embeddings !== 1).slice(0, 3)));
  check(files.every((f) => f.folder === root), "every row records the configured folder");
  const [counts] = sql(db, `SELECT (SELECT COUNT(*) FROM unified_embeddings) AS chunks,
    (SELECT COUNT(*) FROM unified_vec_embeddings) AS vectors, (SELECT COUNT(*) FROM unified_chunks_fts) AS words,
    (SELECT COUNT(*) FROM unified_embeddings WHERE content_id NOT IN (SELECT path FROM files)) AS orphans`);
  check(counts.chunks >= FILES && counts.chunks === counts.vectors && counts.chunks === counts.words,
    "chunk, vector and full-text rows agree", JSON.stringify(counts));
  check(counts.orphans === 0, "no chunk without its file", JSON.stringify(counts));
  const chunks = sql(db, "SELECT content_id, chunk_text FROM unified_embeddings");
  const text = new Map();
  for (const c of chunks) text.set(c.content_id, (text.get(c.content_id) ?? "") + c.chunk_text);
  const missing = [];
  for (let i = 0; i < FILES; i++) {
    const path = join(root, "notas", `n${i % 20}`, `nota${i}.txt`);
    if (!(text.get(path) ?? "").includes(wordOf(i))) missing.push(path);
  }
  check(missing.length === 0, "each file's own word is in its chunks", missing.slice(0, 3).join(", "));
}

await runAndExit("velmor-files-crash-e2e-", run);
