// End-to-end runs of the real program under Xvfb and a private session bus,
// one for each way a velmor.db can be found damaged: text with a junk -wal,
// an empty file with the -wal of earlier data, a database with three chat
// threads zeroed after its last checkpoint, and a sound database with a junk
// -wal beside it (the last two made by a first run of the program). Each time
// the window tells the user, before any sign-in, that the database was set
// aside and under which name and folder (a screenshot goes to
// <artifacts>/velmor-damaged-database-<variant>.png); the old files are kept
// beside, byte for byte; and a chat turn against the fake model server is
// stored in the fresh database and read back. What the web view's helper
// processes and the tray wrote in the data folder meanwhile is owner-only.
// Last, a database of another schema: refused, told in the page, unchanged.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node damaged_database_e2e.mjs <velmor> <artifacts dir> <fake services>

import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { callCommand, check, childRunning, children, environment, runAndExit, saveScreenshot, startKeyring,
  startServices, startSession, syncScript, until, wd } from "./harness.mjs";

const [velmor, artifacts, fakeServices] = process.argv.slice(2);
if (!velmor || !artifacts || !fakeServices) {
  console.error("usage: damaged_database_e2e.mjs <velmor binary> <artifacts dir> <fake services binary>");
  process.exit(2);
}

// Folders and files under `dir` that others could read or enter (links aside).
function readableByOthers(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isSymbolicLink()) continue;
    const mode = lstatSync(path).mode & 0o777;
    if (mode & 0o077) out.push(`${mode.toString(8)} ${path}`);
    if (entry.isDirectory()) out.push(...readableByOthers(path));
  }
  return out;
}

const sha = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

// A first run of the program in `env` that leaves a sound database with
// three chat threads, ended the way a user quits (SIGTERM).
async function seedThreads(env) {
  const session = await startSession(env, velmor);
  const driver = children[children.length - 1];
  try {
    await wd("POST", `/session/${session.sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge", () => syncScript(session.sid, "return !!window.__VELMOR_IPC__;"), 30000);
    for (const title of ["Apuntes de química", "Plan de viaje", "Receta de la abuela"]) {
      const created = await callCommand(session.sid, "create_chat_thread", { title });
      check(created.ok, `the first run stores the thread «${title}»`, JSON.stringify(created));
    }
    const pid = childRunning(driver.pid, velmor);
    check(pid !== null, "the first run's process is found");
    process.kill(pid, "SIGTERM");
    await until("the first run to end", () => childRunning(driver.pid, velmor) === null, 20000);
  } finally {
    await session.stop();
  }
}

const zeros = (file) => writeFileSync(file, Buffer.alloc(statSync(file).size));

// How each variant leaves the data folder before the checked run.
const variants = [
  { name: "texto", prepare: (db) => {
    writeFileSync(db, "Estas notas no son una base de datos.\n".repeat(300));
    writeFileSync(`${db}-wal`, Buffer.alloc(4096, 0x5a));
  } },
  { name: "vacia-con-wal", prepare: (db) => {
    writeFileSync(db, "");
    writeFileSync(`${db}-wal`, Buffer.alloc(8192, 0x17));
  } },
  { name: "ceros", seeded: true, prepare: (db) => zeros(db) },
  { name: "wal-basura", seeded: true, prepare: (db) => writeFileSync(`${db}-wal`, Buffer.alloc(4096, 0x5a)) },
];

async function checkVariant(variant, services) {
  const env = environment(`damaged-${variant.name}`);
  const data = join(env.XDG_DATA_HOME, "Velmor");
  mkdirSync(data, { recursive: true });
  const db = join(data, "velmor.db");
  if (variant.seeded) {
    await seedThreads(env);
    check(existsSync(db) && statSync(db).size > 0, `${variant.name}: the first run left a database`);
  }
  variant.prepare(db);
  const before = { db: sha(db), wal: existsSync(`${db}-wal`) ? sha(`${db}-wal`) : null };

  const { sid, stop } = await startSession(env, velmor);
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    const notice = await until(`${variant.name}: the start-up notice`, () => syncScript(sid, `
      const t = [...document.querySelectorAll(".toast")].find((e) => e.textContent.includes("velmor.db"));
      return t ? t.textContent : null;`), 30000);
    // The notice stays while the page goes on to the sign-in screen.
    const phase = await until("the sign-in screen", async () =>
      (await syncScript(sid, "return document.querySelector('.app')?.dataset.phase;")) === "signin", 30000)
      .catch(() => false);
    check(phase, `${variant.name}: the sign-in screen comes up under the notice`);
    const still = await syncScript(sid, `return [...document.querySelectorAll(".toast")]
      .some((e) => e.textContent.includes("velmor.db") && e.getBoundingClientRect().height > 0);`);
    check(still, `${variant.name}: the notice is still on screen`);
    await saveScreenshot(sid, artifacts, `velmor-damaged-database-${variant.name}`);

    const aside = readdirSync(data).filter((f) => /^velmor\.db\.broken-\d+(-\d+)?$/.test(f));
    check(aside.length === 1, `${variant.name}: the damaged database was set aside once`, readdirSync(data).join(", "));
    const kept = join(data, aside[0] ?? "missing");
    check(existsSync(kept) && sha(kept) === before.db, `${variant.name}: the old database is kept byte for byte`, kept);
    if (before.wal)
      check(existsSync(`${kept}-wal`) && sha(`${kept}-wal`) === before.wal, `${variant.name}: its -wal is kept beside it`);
    check(notice.includes("dañada") && notice.includes(aside[0]) && notice.includes(data),
      `${variant.name}: the window names the file set aside and its folder`, notice);

    const model = await callCommand(sid, "add_custom_ai_model", { name: "Modelo de prueba", provider: "lmstudio",
      endpoint: services.model, apiKey: "", modelId: "modelo-prueba" });
    check(model.ok, "a custom model on the fake server is added", JSON.stringify(model));
    const chosen = await callCommand(sid, "switch_to_custom_model", { modelId: model.value?.id });
    check(chosen.ok, "and chosen for the chat", JSON.stringify(chosen));
    const created = await callCommand(sid, "create_chat_thread", { title: "Base nueva" });
    check(created.ok, `${variant.name}: a thread is created on the fresh database`, JSON.stringify(created));
    const sent = await callCommand(sid, "send_chat", { threadId: created.value, message: "Explícame la fotosíntesis [largo]" });
    check(sent.ok, `${variant.name}: the chat turn completes`, JSON.stringify(sent).slice(0, 300));
    const rows = await callCommand(sid, "get_thread_messages", { threadId: created.value });
    const [question, answer] = rows.value ?? [];
    check(rows.ok && rows.value.length === 2 && question.role === "user" && answer.role === "assistant" &&
      answer.content.length > 100, `${variant.name}: the question and the answer are stored`,
      JSON.stringify(rows).slice(0, 300));
    const threads = await callCommand(sid, "get_chat_threads");
    check(threads.ok && threads.value.some((t) => t.id === created.value) && threads.value.length === 1,
      `${variant.name}: the thread list shows only the new thread`, JSON.stringify(threads).slice(0, 300));

    // WebKit's network process has written its stores by now (hsts-storage.sqlite among them).
    const webview = join(data, "webview");
    check(existsSync(join(webview, "cache", "hsts-storage.sqlite")), "the web view made its stores in this session");
    const open = [...readableByOthers(webview), ...readableByOthers(join(data, "icons"))];
    check(open.length === 0, "what the web view and the tray wrote in this session is owner-only", open.join(", "));
  } finally {
    await stop();
  }
}

// A database of another schema, left by another program in its default
// journal mode and readable by others: the start refuses it, the page says
// why (every call is answered with the failure, nothing waits on
// "Cargando..."), and the file keeps its bytes and its mode.
async function checkRefusedDatabase() {
  const env = environment("refused-schema");
  const data = join(env.XDG_DATA_HOME, "Velmor");
  mkdirSync(data, { recursive: true });
  const db = join(data, "velmor.db");
  execFileSync("python3", ["-c", `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT)")
c.execute("INSERT INTO files (path, name) VALUES (?, ?)", ("/docs/informe.txt", "informe.txt"))
c.close()`, db]);
  chmodSync(db, 0o644);
  const before = sha(db);

  const { sid, stop } = await startSession(env, velmor);
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    const shown = await until("the page's failure screen", () => syncScript(sid, `
      const app = document.querySelector(".app");
      return app?.dataset.phase === "failed" ? document.querySelector('[role="alert"]')?.textContent ?? "" : null;`),
    20000).catch(() => null);
    check(shown !== null && shown.includes("no such column: has_embeddings") && shown.includes("Restablecer aplicación"),
      "refused schema: the page names the cause and the way forward", String(shown));
    const answer = await callCommand(sid, "get_chat_threads");
    check(!answer.ok && answer.value?.startup_failed === true, "refused schema: a command is answered with the failure",
      JSON.stringify(answer).slice(0, 300));
    await saveScreenshot(sid, artifacts, "velmor-refused-database");
  } finally {
    await stop();
  }
  check(sha(db) === before, "refused schema: velmor.db is byte for byte as it was");
  check((statSync(db).mode & 0o777) === 0o644, "refused schema: velmor.db keeps its mode",
    (statSync(db).mode & 0o777).toString(8));
}

async function run() {
  const services = await startServices(fakeServices);
  // One Secret Service for the session bus, whichever HOME each run has.
  await startKeyring(environment("damaged-keyring"));
  for (const variant of variants) await checkVariant(variant, services);
  await checkRefusedDatabase();
}

await runAndExit("velmor-damaged-db-e2e-", run);
