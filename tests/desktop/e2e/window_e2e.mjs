// End-to-end run of the real program under Xvfb and a private session bus.
//
// 1. WebKitWebDriver starts velmor --automation; the page in the driven view
//    boots, reads its configuration and session through the bridge and shows
//    the sign-in screen; the test calls more commands through the same bridge.
// 2. The test plays the desktop's tray host: it clicks "Nuevo Chat" in the
//    tray menu that the program exports on the session bus, and the page
//    receives "tray-new-chat".
// 3. A second launch with the same runtime folder leaves at once (status 0).
// 4. A screenshot of the window goes to <artifacts>/velmor-window.png.
// 5. A plain run of the program ends with status 0 after the tray's "Salir".
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node window_e2e.mjs <velmor> <artifacts dir>

import { spawn, execFile } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
const [velmor, artifacts] = process.argv.slice(2);
if (!velmor || !artifacts) {
  console.error("usage: window_e2e.mjs <velmor binary> <artifacts dir>");
  process.exit(2);
}

const children = [];
const scratch = mkdtempSync(join(tmpdir(), "velmor-e2e-"));
let failures = 0;
let passed = 0;

function check(ok, what, detail = "") {
  if (ok) {
    passed++;
    console.log(`ok: ${what}`);
  } else {
    failures++;
    console.log(`FAILED: ${what}${detail ? `: ${detail}` : ""}`);
  }
}

// A fresh HOME, data folder and runtime folder for one program.
function environment(name) {
  const root = join(scratch, name);
  const env = { ...process.env, HOME: join(root, "home"), XDG_DATA_HOME: join(root, "xdg"),
    XDG_RUNTIME_DIR: join(root, "run"), NO_AT_BRIDGE: "1" };
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"]) mkdirSync(env[key], { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return env;
}

async function until(what, fn, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`${what}: ${error.message}`);
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// ---- WebDriver over plain HTTP ------------------------------------------------

let base = "";
async function wd(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const sync = (sid, script, args = []) => wd("POST", `/session/${sid}/execute/sync`, { script, args });
const async_ = (sid, script, args = []) => wd("POST", `/session/${sid}/execute/async`, { script, args });

// Calls a command through the page's bridge with ids of the test's own.
const CALL_SCRIPT = `
  const [name, payload, done] = arguments;
  const ok = 900001, failed = 900002, page = window.__VELMOR_IPC_RECEIVE__;
  window.__VELMOR_IPC_RECEIVE__ = function (id, value) {
    if (id !== ok && id !== failed) return page(id, value);
    window.__VELMOR_IPC_RECEIVE__ = page;
    done({ ok: id === ok, value });
  };
  window.__VELMOR_IPC__.post(JSON.stringify({ name, payload, success: ok, failure: failed }));`;

// ---- the tray, as a desktop's tray host sees it -----------------------------------

const MENU_PATH = "/org/ayatana/NotificationItem/velmor/Menu";

async function gdbus(...args) {
  const { stdout } = await run("gdbus", ["call", "--session", ...args], { timeout: 5000 });
  return stdout;
}

// The bus name of the process whose tray menu we want (by its process id).
async function trayOwner(pid) {
  const names = (await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.ListNames")).match(/':[0-9.]+'/g) ?? [];
  for (const quoted of names) {
    const name = quoted.slice(1, -1);
    try {
      const owner = await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
        "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name);
      if (pid !== undefined && !owner.includes(`uint32 ${pid},`)) continue;
      await gdbus("--dest", name, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.GetLayout",
        "0", "int32 -1", "@as []");
      return name;
    } catch {
      // not ours, or not exported yet
    }
  }
  return null;
}

async function clickTrayItem(owner, label) {
  const layout = await gdbus("--dest", owner, "--object-path", MENU_PATH, "--method",
    "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []");
  const match = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`).exec(layout);
  if (!match) throw new Error(`no tray item "${label}" in ${layout}`);
  await gdbus("--dest", owner, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.Event",
    match[1], "clicked", "<int32 0>", "0");
}

// ---- the run --------------------------------------------------------------------------

async function driven() {
  const env = environment("driven");
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "inherit"] });
  children.push(driver);
  base = `http://127.0.0.1:${port}`;
  await until("the WebDriver", async () => (await wd("GET", "/status")).ready);

  const session = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: velmor, args: ["--automation"] } } },
  });
  const sid = session.sessionId;
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    const phase = await until("the page's start-up", async () => {
      const value = await sync(sid, "const a = document.querySelector('.app'); return a && a.dataset.phase;");
      return value && value !== "loading" ? value : null;
    });
    check(phase === "signin", "without a session the page gates on the sign-in screen", phase);
    const field = await sync(sid, "return !!document.getElementById('signin-email');");
    check(field === true, "the sign-in card asks for the institutional e-mail");
    check((await sync(sid, "return document.title;")) === "Velmor", "the page is the embedded UI");
    const layout = await sync(sid, "return getComputedStyle(document.querySelector('.app')).display;");
    check(layout === "flex", "the page's style sheet applies", layout);
    const logo = await sync(sid, "const i = document.querySelector('.app-logo'); return i.complete && i.naturalWidth;");
    check(logo > 0, "the page's image loads from the app's scheme", String(logo));

    const path = await async_(sid, CALL_SCRIPT, ["get_log_file_path", {}]);
    const logs = join(env.XDG_DATA_HOME, "Velmor", "logs");
    check(path.ok && typeof path.value === "string" && path.value.startsWith(logs + "/velmor_"),
      "get_log_file_path answers through the bridge", JSON.stringify(path));
    const unknown = await async_(sid, CALL_SCRIPT, ["no_such_command", {}]);
    check(!unknown.ok && unknown.value === "Command no_such_command not found", "an unknown command is rejected",
      JSON.stringify(unknown));
    const bad = await async_(sid, CALL_SCRIPT, ["read_recent_logs", { lines: -1 }]);
    check(!bad.ok && String(bad.value).startsWith("invalid args `lines` for command `read_recent_logs`"),
      "a bad argument is rejected with the dispatcher's text", JSON.stringify(bad));

    // The page records what arrives; then the tray item is clicked.
    await sync(sid, `window.__e2eEvents = []; const page = window.__VELMOR_EVENT__;
      window.__VELMOR_EVENT__ = function (name, payload) { window.__e2eEvents.push([name, payload]); return page(name, payload); };`);
    const owner = await until("the tray menu on the session bus", () => trayOwner());
    await clickTrayItem(owner, "Nuevo Chat");
    const events = await until("the tray-new-chat event", async () => {
      const seen = await sync(sid, "return window.__e2eEvents;");
      return seen.length > 0 ? seen : null;
    }, 10000);
    check(JSON.stringify(events) === JSON.stringify([["tray-new-chat", null]]),
      "the page receives tray-new-chat from the tray's Nuevo Chat", JSON.stringify(events));

    // A second launch in the same session asks the running one to show itself and leaves.
    const second = spawn(velmor, [], { env, stdio: "ignore" });
    children.push(second);
    const code = await new Promise((resolve) => second.on("exit", (c) => resolve(c)));
    check(code === 0, "a second launch leaves with status 0", String(code));

    await async_(sid, "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const png = Buffer.from(await wd("GET", `/session/${sid}/screenshot`), "base64");
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "velmor-window.png"), png);
    check(png.length > 1000 && png.subarray(1, 4).toString() === "PNG", "a screenshot was saved", `${png.length} bytes`);
  } finally {
    await wd("DELETE", `/session/${sid}`).catch(() => {});
    driver.kill();
  }
}

async function quitFromTray() {
  const env = environment("plain");
  const app = spawn(velmor, [], { env, stdio: ["ignore", "pipe", "inherit"] });
  children.push(app);
  let out = "";
  app.stdout.on("data", (d) => (out += d));
  const exited = new Promise((resolve) => app.on("exit", (c) => resolve(c)));
  const owner = await until("the plain run's tray menu", () => trayOwner(app.pid));
  await clickTrayItem(owner, "Mostrar Velmor");
  await clickTrayItem(owner, "Salir");
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 10000))]);
  check(code === 0, "Salir ends the program with status 0", String(code));
  check(out.includes("Logger initialized"), "the setup hook ran", out);
}

try {
  await driven();
  await quitFromTray();
} catch (error) {
  check(false, "the run completed", error.stack ?? String(error));
} finally {
  for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
