// What the end-to-end runs of the real program share: checks and their
// tally, waiting, fresh folders, the keyring, plain HTTP WebDriver calls and
// command calls through the page's bridge.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, chmodSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync }
  from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

// Every child a run starts; killed when the run ends.
export const children = [];
let scratch = "";
let failures = 0;
let passed = 0;

export function check(ok, what, detail = "") {
  if (ok) {
    passed++;
    console.log(`ok: ${what}`);
  } else {
    failures++;
    console.log(`FAILED: ${what}${detail ? `: ${detail}` : ""}`);
  }
}

// Runs `body(scratch)` in a fresh temporary folder, then kills what is left,
// removes the folder, prints the tally and exits with its status.
export async function runAndExit(prefix, body) {
  scratch = mkdtempSync(join(tmpdir(), prefix));
  try {
    await body(scratch);
  } catch (error) {
    check(false, "the run completed", error.stack ?? String(error));
  } finally {
    for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
    await endStragglers();
    // The program under test is the driver's child and may still be writing
    // its last log lines while it ends: retry, and never fail the run over it.
    try {
      rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
    } catch (error) {
      console.warn(`could not remove ${scratch}: ${error.message}`);
    }
  }
  console.log(`${passed} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
}

// The processes that outlived the children killed above, found by a HOME
// under the run's folder: the program and its web processes, left to the
// system when the driver ended, would otherwise keep writing into that HOME
// (its shader cache) until the X server goes, and the removal below would
// retry in vain for most of a minute.
async function endStragglers() {
  const prefix = `HOME=${scratch}/`;
  const ours = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").some((entry) => entry.startsWith(prefix));
    } catch {
      return false;  // gone already, or not ours to read
    }
  };
  const left = readdirSync("/proc").filter((name) => /^\d+$/.test(name) && Number(name) !== process.pid && ours(name));
  for (const pid of left) {
    try {
      process.kill(Number(pid), "SIGKILL");
    } catch {}
  }
  // Until the kills have landed: a dead process shows no environment.
  for (let i = 0; i < 50 && left.some(ours); i++) await new Promise((r) => setTimeout(r, 100));
}

// The run's temporary folder.
export function scratchDir() {
  return scratch;
}

// A fresh HOME, data folder and runtime folder under the run's folder; the
// other XDG folders inside that HOME.
export function environment(name) {
  const root = join(scratch, name);
  const home = join(root, "home");
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(root, "xdg"),
    XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local", "state"), XDG_RUNTIME_DIR: join(root, "run"), NO_AT_BRIDGE: "1" };
  delete env.VELMOR_E2E_TIME_SCALE;  // the runs' own, not the program's
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"]) mkdirSync(env[key], { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return env;
}

// How many times slower than usual the program runs in this build (the
// sanitizer builds set it): every time limit of the runs grows by it.
export const timeScale = Number(process.env.VELMOR_E2E_TIME_SCALE) || 1;

export async function until(what, fn, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs * timeScale;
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

// The fake identity platform, Graph and model server: one helper program
// that prints its addresses and serves until its input closes.
export async function startServices(binary) {
  const services = spawn(binary, [], { stdio: ["pipe", "pipe", "inherit"] });
  children.push(services);
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: services.stdout });
    lines.once("line", resolve);
    services.once("exit", (code) => reject(new Error(`the fake services ended (${code})`)));
  });
  return JSON.parse(first);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The secrets need a Secret Service: an unlocked keyring in this session,
// kept under the run's own HOME.
export async function startKeyring(env) {
  const daemon = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
    env, stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(daemon);
  daemon.stdin.end("test\n");
  await new Promise((resolve) => daemon.stdout.on("end", resolve));
}

// A private session bus; with `activation` the desktop's services (the
// keyring's prompter among them) start on demand as on a desktop.
export async function startBus(env, name, activation) {
  const config = join(scratchDir(), `${name}-bus.conf`);
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${scratchDir()}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  ${activation ? "<standard_session_servicedirs/>" : ""}
</busconfig>`);
  const bus = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    env, stdio: ["ignore", "pipe", "inherit"],
  });
  children.push(bus);
  const address = await new Promise((resolve, reject) => {
    let text = "";
    bus.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    bus.once("exit", () => reject(new Error("dbus-daemon ended")));
  });
  env.DBUS_SESSION_BUS_ADDRESS = address;
  return () => bus.kill();
}

// ---- WebDriver over plain HTTP ------------------------------------------------

let base = "";
export function useDriver(port) {
  base = `http://127.0.0.1:${port}`;
}

// Starts WebKitWebDriver in `env` (with `args`) and answers it once it is ready.
async function startDriver(env, args = []) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, ...args], { env, stdio: ["ignore", "inherit", "inherit"] });
  children.push(driver);
  useDriver(port);
  await until("the WebDriver", async () => (await wd("GET", "/status")).ready);
  return driver;
}

// A new session of `driver`: answers its id, its capabilities and a stop function.
async function newSession(driver, capabilities) {
  const session = await wd("POST", "/session", { capabilities });
  const sid = session.sessionId;
  // The driver's own limit on a script (30 s unless set).
  if (timeScale !== 1) await wd("POST", `/session/${sid}/timeouts`, { script: 30000 * timeScale });
  const stop = async () => {
    await wd("DELETE", `/session/${sid}`).catch(() => {});
    driver.kill();
  };
  return { sid, capabilities: session.capabilities, stop };
}

// Starts WebKitWebDriver in `env` and a session that runs `binary
// --automation`; answers the session id and a stop function.
export async function startSession(env, binary) {
  const driver = await startDriver(env);
  return newSession(driver, { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } });
}

// A session on the program that runs as process `pid` (one restarted in
// place): a new driver connects to the inspector address that the first
// driver gave the program.
export async function attachSession(env, pid) {
  // A process in the middle of its exec already names the new program but
  // shows no environment until the exec has laid it out.
  const address = await until(`the inspector address of process ${pid}`, async () =>
    readFileSync(`/proc/${pid}/environ`, "utf8").split("\0")
      .find((entry) => entry.startsWith("WEBKIT_INSPECTOR_SERVER="))?.slice("WEBKIT_INSPECTOR_SERVER=".length),
  10000);
  return newSession(await startDriver(env, [`--target=${address}`]), {});
}

export async function wd(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// The test's own calls through the page's bridge. One hook per page answers
// them by their ids and passes every other answer to the page's receiver of
// the moment (the page re-installs its receiver whenever it calls a command
// itself). The hook stays: one put back per answered call would drop the
// answer of a call still waiting when calls overlap, as a started command and
// a call made meanwhile do. A script that replaced the hook gets it again.
const TEST_CALLS = `
  const calls = (window.__velmorTestCalls ??= new Map());
  const hooked = Object.getOwnPropertyDescriptor(window, "__VELMOR_IPC_RECEIVE__");
  if (!window.__velmorTestHook || hooked?.get !== window.__velmorTestHook) {
    let page = window.__VELMOR_IPC_RECEIVE__, before = page;
    const receive = function (id, value) {
      const call = calls.get(id);
      if (!call) return page?.(id, value);
      calls.delete(call.ok);
      calls.delete(call.failed);
      call.answer({ ok: id === call.ok, value });
    };
    // A script that saved the receiver and puts it back hands us our own:
    // the one it replaced is the page's again.
    const replace = (next) => {
      if (next === receive) page = before;
      else [before, page] = [page, next];
    };
    window.__velmorTestHook = () => receive;
    Object.defineProperty(window, "__VELMOR_IPC_RECEIVE__", {
      configurable: true, get: window.__velmorTestHook, set: replace,
    });
  }
  const testCall = (first, span, name, payload, answer) => {
    const ok = first + 2 * Math.floor(Math.random() * span), failed = ok + 1;
    const call = { ok, failed, answer };
    calls.set(ok, call).set(failed, call);
    window.__VELMOR_IPC__.post(JSON.stringify({ name, payload, success: ok, failure: failed }));
  };`;

export const CALL_SCRIPT = `${TEST_CALLS}
  const [name, payload, done] = arguments;
  testCall(900001, 1e6, name, payload, done);`;

// `{ok, value}` of one command called from the page of session `sid`.
export function callCommand(sid, name, payload = {}) {
  return wd("POST", `/session/${sid}/execute/async`, { script: CALL_SCRIPT, args: [name, payload] });
}

// Calls a command from the page without waiting for it (the driver runs one
// script at a time): its {ok, value} lands in the page, read by startedAnswer.
const START_SCRIPT = `${TEST_CALLS}
  const [name, payload] = arguments;
  window.__velmorStarted = undefined;
  testCall(800001, 1e5, name, payload, (answer) => { window.__velmorStarted = answer; });`;
export const startCommand = (sid, name, payload = {}) => syncScript(sid, START_SCRIPT, [name, payload]);
// The started command's {ok, value}, or null while it runs.
export const startedAnswer = (sid) => syncScript(sid, "return window.__velmorStarted ?? null;");

// The program the WebDriver started: the child of `parent` that runs `binary`.
export function childRunning(parent, binary) {
  const wanted = realpathSync(binary);
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === parent && readlinkSync(`/proc/${entry}/exe`) === wanted) return Number(entry);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null;
}

// ---- the page's elements, through the WebDriver ------------------------------------

const ELEMENT_KEY = "element-6066-11e4-a52f-4ce36e3e2e8c";

export const syncScript = (sid, script, args = []) => wd("POST", `/session/${sid}/execute/sync`, { script, args });

// A selector that starts with "/" is an XPath, any other a CSS selector.
async function findElement(sid, selector) {
  const using = selector.startsWith("/") ? "xpath" : "css selector";
  const found = await wd("POST", `/session/${sid}/element`, { using, value: selector });
  return found[ELEMENT_KEY] ?? Object.values(found)[0];
}

// Waits until `selector` matches a shown element, and answers it.
export async function shownElement(sid, selector, timeoutMs = 20000) {
  return until(selector, async () => {
    const id = await findElement(sid, selector);
    return (await wd("GET", `/session/${sid}/element/${id}/displayed`)) ? id : null;
  }, timeoutMs);
}

export async function clickElement(sid, selector) {
  await wd("POST", `/session/${sid}/element/${await shownElement(sid, selector)}/click`, {});
}

// Empties a field the way a user does (select all, delete), so the page sees
// the change: WebDriver's own clear need not reach the page's state, and a
// render before the next keys then puts the old text back.
export async function clearField(sid, selector) {
  await clickElement(sid, selector);
  await wd("POST", `/session/${sid}/actions`, { actions: [{ type: "key", id: "k", actions: [
    { type: "keyDown", value: "\uE009" }, { type: "keyDown", value: "a" }, { type: "keyUp", value: "a" },
    { type: "keyUp", value: "\uE009" }, { type: "keyDown", value: "\uE003" }, { type: "keyUp", value: "\uE003" }] }] });
}

export async function typeInto(sid, css, text) {
  await wd("POST", `/session/${sid}/element/${await shownElement(sid, css)}/value`, { text });
}

// Saves the window as <dir>/<name>.png once two frames have been drawn.
export async function saveScreenshot(sid, dir, name) {
  await wd("POST", `/session/${sid}/execute/async`, {
    script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    args: [],
  });
  const png = Buffer.from(await wd("GET", `/session/${sid}/screenshot`), "base64");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), png);
  check(png.length > 1000 && png.subarray(1, 4).toString() === "PNG", `a screenshot ${name}.png was saved`,
    `${png.length} bytes`);
}

// The desktop's browser for a sign-in: follows the identity platform's
// redirect back to the program's loopback callback. Answers the folder to
// put first on the PATH.
export function followingBrowser(root) {
  const bin = join(root, "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "xdg-open"), '#!/bin/sh\nexec curl -s -L -o /dev/null --max-time 10 "$1"\n');
  chmodSync(join(bin, "xdg-open"), 0o755);
  return bin;
}

// Points `env` at the fake services and its own browser, for a sign-in.
export async function signInEnvironment(env, fakeServices) {
  const services = await startServices(fakeServices);
  env.PATH = `${followingBrowser(join(scratch, "browser"))}:${env.PATH}`;
  env.VELMOR_AUTH_LOGIN_BASE = services.identity;
  env.VELMOR_GRAPH_BASE = services.graph;
  env.VELMOR_AUTH_CALLBACK_PORT = String(await freePort());
  return services;
}

// The page loaded with its bridge up and the first-run setup marked complete.
export async function openApp(sid) {
  await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
  await until("the page's bridge", async () => syncScript(sid, "return !!window.__VELMOR_IPC__;"));
  const marked = await callCommand(sid, "mark_setup_complete");
  check(marked.ok, "the first-run setup is marked complete", JSON.stringify(marked));
}

// Signs in on the card with an address of the allowed domain and waits for
// the application (the first-run setup already marked complete).
export async function signInToApp(sid, email = "usuaria.uno@alumnos.brenlow.example") {
  await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
  await typeInto(sid, "#signin-email", email);
  await clickElement(sid, "#signin-submit");
  await until("the application after the sign-in", async () =>
    (await syncScript(sid, "return document.querySelector('.app')?.dataset.phase;")) === "app", 40000);
}
