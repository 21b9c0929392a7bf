// End-to-end run of the real program under Xvfb and a private session bus.
//
// 1. The outside services start on loopback (the fake identity platform with
//    Graph and a fake model server; see tests/support/fake_services_main.cpp).
//    The program is pointed at them through its settings, and the desktop's
//    browser is a script that follows the authorize page back to the
//    program's sign-in callback.
// 2. WebKitWebDriver starts velmor --automation; the page boots, gates on the
//    sign-in screen, and answers commands through its bridge.
// 3. The user signs in through the real sign-in card (first cancelling a
//    wait for the browser), finishes the first-run setup, sees the chat and
//    opens the settings, where a custom model is added, edited and chosen. A
//    screenshot of each screen goes to <artifacts>/ (velmor-signin.png,
//    velmor-signin-waiting.png, velmor-setup.png, velmor-chat.png,
//    velmor-settings.png, velmor-settings-model-edit.png,
//    velmor-settings-models.png). Before a model is added, the first message
//    fails with how to add one (velmor-chat-no-model.png). The setup installs
//    the local models (the embedding model is ready in the home, the vision
//    model comes from a loopback host, first from an address that answers
//    404, then from a port where nothing listens, after which Continuar may
//    go on without the models: velmor-setup-without-hub.png) and restarts the same process (velmor-setup-install.png); a new
//    session then goes on with the signed-in user.
//    Then the answers and the composer (answers.mjs), each with its picture.
//    The integration tabs each save one change that their read command
//    answers back (settings_tabs_e2e.mjs, velmor-settings-<tab>.png).
// 4. The test plays the desktop's tray host (a StatusNotifierWatcher owns
//    its name on the bus; see fake_tray_watcher.cpp): "Nuevo Chat" in the tray menu
//    that the program exports on the session bus reaches the page as
//    "tray-new-chat"; a second launch with the same runtime folder leaves at
//    once (status 0).
// 5. A plain run of the program starts with no tray host on the bus: it runs
//    without a tray icon. A tray host that appears gets the icon, one that
//    goes takes it along, and the next brings it back; the program ends
//    with status 0 after the tray's "Salir".
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node window_e2e.mjs <velmor> <artifacts dir> <fake services>
//   <model home preparer> <fake tray watcher>

import { spawn, execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, writeFileSync, chmodSync, existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";

import { callCommand, check, children, clearField, environment, freePort, runAndExit, scratchDir, startKeyring,
  startServices, startSession, until, wd }
  from "./harness.mjs";
import { helpAndTools } from "./help_tools.mjs";
import { chatMedia } from "./chat_media.mjs";
import { answers, calendarTurn, writtenFileTurn } from "./answers.mjs";
import { integrationTabs } from "./settings_tabs_e2e.mjs";
import { voiceConversation } from "./voice.mjs";
import { axeCheck } from "./a11y.mjs";
import { dialogRound, focused, KEY, press, tabTo } from "./keyboard.mjs";
import { bellItems, calendarLayout, disabledTask, headerPopovers, mailPane, signOutClosesEverything } from "./window_layout.mjs";

const run = promisify(execFile);
const [velmor, artifacts, fakeServices, prepareModelHome, trayWatcher] = process.argv.slice(2);
if (!velmor || !artifacts || !fakeServices || !prepareModelHome || !trayWatcher) {
  console.error("usage: window_e2e.mjs <velmor binary> <artifacts dir> <fake services binary> <model home preparer> " +
    "<fake tray watcher>");
  process.exit(2);
}

const sync = (sid, script, args = []) => wd("POST", `/session/${sid}/execute/sync`, { script, args });
const async_ = (sid, script, args = []) => wd("POST", `/session/${sid}/execute/async`, { script, args });

const ELEMENT = "element-6066-11e4-a52f-4ce36e3e2e8c";
// What the steps in other files use of this run's helpers (defined below).
const ui = { sync, shown: (...a) => shown(...a), click: (...a) => click(...a), type: (...a) => type(...a),
  screenshot: (...a) => screenshot(...a) };

async function find(sid, css) {
  const found = await wd("POST", `/session/${sid}/element`, { using: "css selector", value: css });
  return found[ELEMENT] ?? Object.values(found)[0];
}

// Waits until `css` matches a shown element, and answers it.
async function shown(sid, css, timeoutMs = 20000) {
  return until(css, async () => {
    const id = await find(sid, css);
    return (await wd("GET", `/session/${sid}/element/${id}/displayed`)) ? id : null;
  }, timeoutMs);
}

// A control the mini chat's pill or a toast covers at this size is brought
// to the middle of its scrolling panel first, as a person would scroll to it.
async function click(sid, css) {
  const id = await shown(sid, css);
  try {
    await wd("POST", `/session/${sid}/element/${id}/click`, {});
  } catch (error) {
    if (!String(error.message).includes("not interactable")) throw error;
    await sync(sid, "document.querySelector(arguments[0])?.scrollIntoView({ block: 'center' });", [css]);
    await wd("POST", `/session/${sid}/element/${id}/click`, {});
  }
}

async function type(sid, css, text) {
  await wd("POST", `/session/${sid}/element/${await shown(sid, css)}/value`, { text });
}

async function phaseIs(sid, wanted, timeoutMs = 20000) {
  return until(`the page's phase ${wanted}`, async () =>
    (await sync(sid, "const a = document.querySelector('.app'); return a && a.dataset.phase;")) === wanted,
  timeoutMs);
}

// Saves the window as <artifacts>/<name>.png once two frames have been drawn.
async function screenshot(sid, name) {
  await async_(sid, "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const png = Buffer.from(await wd("GET", `/session/${sid}/screenshot`), "base64");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, `${name}.png`), png);
  check(png.length > 1000 && png.subarray(1, 4).toString() === "PNG", `a screenshot ${name}.png was saved`,
    `${png.length} bytes`);
  // Each state pictured is a state checked for accessibility.
  await axeCheck(sid, wd, artifacts, name);
}

// The desktop's browser: records the address and follows the identity
// platform's redirect to the program's loopback callback, as a browser would.
// While the file `hold` exists it only notes the address in held.txt, as a
// user who has not signed in in the browser yet.
function fakeBrowser(root) {
  const bin = join(root, "bin");
  mkdirSync(bin, { recursive: true });
  const opened = join(root, "opened.txt");
  const hold = join(root, "hold");
  const held = join(root, "held.txt");
  writeFileSync(join(bin, "xdg-open"),
    `#!/bin/sh\nif [ -e '${hold}' ]; then printf '%s\\n' "$1" >> '${held}'; exit 0; fi\n` +
    `printf '%s\\n' "$1" >> '${opened}'\nexec curl -s -L -o /dev/null --max-time 10 "$1"\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  return { bin, opened, hold, held };
}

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

// A tray host on the session bus, until stop() (which waits for its end, so
// its bus name is gone).
async function startTrayHost() {
  const host = spawn(trayWatcher, [], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(host);
  let out = "";
  host.stdout.on("data", (d) => (out += d));
  const ended = new Promise((resolve) => host.on("exit", resolve));
  await until("the tray host's bus name", () => (out.includes("ready\n") ? true : null));
  return {
    registered: () => out,
    stop: async () => {
      host.kill("SIGTERM");
      await ended;
    },
  };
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
  const services = await startServices(fakeServices);
  const browser = fakeBrowser(join(scratchDir(), "driven"));
  env.PATH = `${browser.bin}:${env.PATH}`;
  env.VELMOR_AUTH_LOGIN_BASE = services.identity;
  env.VELMOR_GRAPH_BASE = services.graph;
  env.VELMOR_AUTH_CALLBACK_PORT = String(await freePort());
  env.VELMOR_OUTLOOK_WEB_BASE = "https://outlook.example.org";
  await startKeyring(env);
  env.VELMOR_MEDIA_BASE = services.media;
  env.VELMOR_SPEECH_TTS_HOST = services.speech;
  env.VELMOR_SPEECH_STT_HOST = services.speech;
  // The shell's dialogs answer from this file's lines.
  const dialogFile = join(scratchDir(), "driven", "answers.dialog");
  writeFileSync(dialogFile, "");
  env.VELMOR_TEST_DIALOG_ANSWER = dialogFile;
  // The embedding model as the setup finds it installed; no first-run marker.
  await run(prepareModelHome, ["--hub-sizes"], { env, timeout: 60000 });
  const models = await modelHost();
  let { sid, stop } = await startSession(env, velmor);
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

    const path = await callCommand(sid, "get_log_file_path", {});
    const logs = join(env.XDG_DATA_HOME, "Velmor", "logs");
    check(path.ok && typeof path.value === "string" && path.value.startsWith(logs + "/velmor_"),
      "get_log_file_path answers through the bridge", JSON.stringify(path));
    const unknown = await callCommand(sid, "no_such_command", {});
    check(!unknown.ok && unknown.value === "Command no_such_command not found", "an unknown command is rejected",
      JSON.stringify(unknown));
    const bad = await callCommand(sid, "read_recent_logs", { lines: -1 });
    check(!bad.ok && String(bad.value).startsWith("invalid args `lines` for command `read_recent_logs`"),
      "a bad argument is rejected with the dispatcher's text", JSON.stringify(bad));
    const mobilenet = await callCommand(sid, "check_mobilenet_model_exists", {});
    check(mobilenet.ok && mobilenet.value === false, "check_mobilenet_model_exists answers false without the model",
      JSON.stringify(mobilenet));

    await hostileScript(sid);
    await blankNavigation(sid);

    // The page records what arrives; then the tray item is clicked. The page
    // puts its receiver back on every command call, so the recorder wraps
    // whatever receiver is installed instead of being one that can be replaced.
    await sync(sid, `window.__e2eEvents = []; let page = window.__VELMOR_EVENT__;
      const recorder = function (name, payload) { window.__e2eEvents.push([name, payload]); return page && page(name, payload); };
      Object.defineProperty(window, "__VELMOR_EVENT__", { configurable: true,
        get() { return recorder; }, set(receiver) { if (receiver !== recorder) page = receiver; } });`);
    const owner = await until("the tray menu on the session bus", () => trayOwner());
    await clickTrayItem(owner, "Nuevo Chat");
    const events = await until("the tray-new-chat event", async () => {
      const seen = await sync(sid, "return window.__e2eEvents;");
      return seen.length > 0 ? seen : null;
    }, 10000);
    check(JSON.stringify(events) === JSON.stringify([["tray-new-chat", null]]),
      "the page receives tray-new-chat from the tray's Nuevo Chat", JSON.stringify(events));

    await signInAndSetUp(sid, env, browser, models);
    ({ sid, stop } = await afterRestart(sid, stop, env));
    await firstMessageWithoutModel(sid);
    await headerPopovers(sid, ui);
    if (await has(sid, "calendar_get_events_by_period")) await calendarCommands(sid, browser);
    await mail(sid, browser);
    if (await has(sid, "calendar_get_events_by_period")) await microsoftViews(sid, browser);
    if (await has(sid, "scheduler_cron_create")) await schedulerView(sid);
    await shown(sid, "#composer");
    await helpAndTools(sid, { sync, shown, click, type, screenshot },
      { dialogFile, logsPath: join(env.HOME, "velmor_logs.json"), browser });
    const modelReady = await settings(sid, services);
    await settingsFromKeyboard(sid);
    await integrationTabs(sid, { sync, shown, click, screenshot });
    if (await chat(sid, modelReady)) {
      await answers(sid, { sync, shown, click, type, screenshot });
      await chatMedia(sid, { sync, shown, click, type, screenshot },
        { env, dialogFile, browser, services, callCommand });
      await voiceConversation(sid, { ...ui, pressEscape }, { services });
      await calendarTurn(sid, { sync, shown, click, type, screenshot });
      await writtenFileTurn(sid, { sync, shown, click, type, screenshot }, env.HOME);
      await scheduledPromptThread(sid);
      await notificationCentre(sid);
    }

    await signOutClosesEverything(sid, ui, EMAIL, () => rmSync(browser.hold, { force: true }));

    // A second launch in the same session asks the running one to show itself and leaves.
    const second = spawn(velmor, [], { env, stdio: "ignore" });
    children.push(second);
    const code = await new Promise((resolve) => second.on("exit", (c) => resolve(c)));
    check(code === 0, "a second launch leaves with status 0", String(code));
  } finally {
    await stop();
    models.server.close();
  }
}

// The vision model's host: 10 MiB at /mobilenet.onnx, nothing elsewhere.
async function modelHost() {
  const body = Buffer.alloc(10485760, 7);
  const server = createServer((req, res) => {
    if (req.url === "/mobilenet.onnx") {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
      res.end(body);
    } else {
      res.writeHead(404);
      res.end("not here");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  // Port 1 on loopback: nothing listens, the connection is refused.
  return { server, good: `${base}/mobilenet.onnx`, missing: `${base}/missing.onnx`, unreachable: "http://127.0.0.1:1/mobilenet.onnx" };
}

// The address is an advanced setting, behind the default PIN.
async function setModelUrl(sid, url) {
  const advanced = await callCommand(sid, "get_advanced_settings", { pin: "7416" });
  const next = { ...advanced.value, api_endpoints: { ...advanced.value.api_endpoints, mobilenet_model_url: url } };
  const saved = await callCommand(sid, "update_advanced_settings", { pin: "7416", advanced: next });
  check(advanced.ok && saved.ok, "the vision model's address is set", JSON.stringify(saved).slice(0, 300));
}

const modelStates = (sid) => sync(sid, `return Object.fromEntries([...document.querySelectorAll('#setup .setup-model')]
  .map((m) => [m.dataset.model, m.dataset.status + '|' + m.querySelector('.model-label').textContent]));`);

// The installation step: the requirements, a failed download, then both
// models installed.
async function installModels(sid, models, env) {
  await until("the installation step", async () =>
    (await sync(sid, "return document.getElementById('setup').dataset.step;")) === "installation");
  const texts = await sync(sid, "return document.getElementById('setup').textContent;");
  check(texts.includes("Instalación de Modelos") && texts.includes("MobileNet Vision") && texts.includes("Tamaño: ~16 MB") &&
    texts.includes("E5 Embeddings") && texts.includes("Tamaño: ~438 MB") && texts.includes("Pendiente"),
    "the installation step lists both models with their sizes", texts);
  await until("the requirement check", async () => !(await sync(sid, "return !!document.getElementById('requirements-checking');")));
  await setModelUrl(sid, models.missing);
  await click(sid, "#setup-install");
  const failed = await until("the failed download", async () => {
    const states = await modelStates(sid);
    return states.mobilenet?.startsWith("error") ? states : null;
  }, 60000);
  const stuck = await sync(sid, "return document.getElementById('setup-to-tutorial').disabled;");
  check(failed.mobilenet === "error|Error" && stuck === true, "a 404 download shows Error and Continuar stays disabled",
    JSON.stringify([failed, stuck]));
  await until("the install button back", () => sync(sid, "return !document.getElementById('setup-install').disabled;"));
  const retry = await sync(sid, "return document.getElementById('setup-install').textContent;");
  check(retry === "Reintentar", "a failed installation can be started again", retry);
  await screenshot(sid, "velmor-setup-install-failed");
  // A host nothing answers on: the retry fails too, told in Spanish, and the
  // user may go on without the models.
  await setModelUrl(sid, models.unreachable);
  await pressInSetup(sid, "setup-install");
  const without = await until("the line about going on without the models", () =>
    sync(sid, "return document.getElementById('setup-without-models')?.textContent ?? null;"), 60000);
  const hubError = await sync(sid, "return document.querySelector('#setup [data-model=mobilenet] .form-error')?.textContent ?? '';");
  const goOn = await sync(sid, "return !document.getElementById('setup-to-tutorial').disabled;");
  check(without.includes("Configuración → Recursos ML") && hubError.includes("No se pudo conectar con el repositorio de modelos") &&
    !/Download failed|Could not resolve|Failed to/.test(hubError) && goOn === true,
    "an unreachable model host is told in Spanish and, after the failed retry, Continuar goes on without the models",
    JSON.stringify([without, hubError, goOn]));
  await sync(sid, "document.getElementById('setup-to-tutorial').scrollIntoView({ block: 'end' });");
  await screenshot(sid, "velmor-setup-without-hub");
  await setModelUrl(sid, models.good);
  await pressInSetup(sid, "setup-install");
  const done = await until("both models installed", async () => {
    const states = await modelStates(sid);
    const over = Object.values(states).every((v) => v.startsWith("completed") || v.startsWith("error"));
    return over && !(await sync(sid, "return document.getElementById('setup-install')?.disabled ?? false;")) ? states : null;
  }, 120000);
  const errors = await sync(sid, "return [...document.querySelectorAll('#setup .setup-model .form-error')].map((e) => e.textContent);");
  check(done.mobilenet === "completed|Completado" && done.embeddings === "completed|Completado",
    "the vision model downloads and the installed embedding model completes at once", JSON.stringify([done, errors]));
  await shown(sid, "#install-done");
  await screenshot(sid, "velmor-setup-install");
  // The tests' small model for the rest of the run, loaded after the restart.
  await run(prepareModelHome, ["--no-marker"], { env, timeout: 60000 });
  await pressInSetup(sid, "setup-to-tutorial");
}

// The setup's dialog scrolls; its buttons are pressed where they are. A
// button that restarts the program may end the driver's session before the
// press's own answer is back: that answer is not waited for, and what the
// press did is checked by its caller.
async function pressInSetup(sid, id, { restarts = false } = {}) {
  const press = sync(sid, `const b = document.getElementById(${JSON.stringify("__ID__")});
    if (!b || b.disabled) return false; b.scrollIntoView({ block: "center" }); b.click(); return true;`.replace("__ID__", id));
  const pressed = await (restarts ? press.catch(() => "restarting") : press);
  check(pressed === true || pressed === "restarting", `the setup's button ${id} is pressed`, String(pressed));
}

async function trayPid(owner) {
  const answer = await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", owner);
  return Number(/uint32 (\d+)/.exec(answer)[1]);
}

// "Reiniciar Aplicación" restarts the same process: its tray comes back
// under the same process id. The driver's session ends with it, so the run
// goes on in a new one, where the stored session signs the user in again.
async function afterRestart(sid, stop, env) {
  const owner = await until("the tray before the restart", () => trayOwner());
  const pid = await trayPid(owner);
  await pressInSetup(sid, "setup-finish", { restarts: true });
  await until("the setup marker", () => existsSync(join(env.XDG_DATA_HOME, "Velmor", ".setup_complete")), 20000);
  check(true, "Reiniciar Aplicación marked the setup complete");
  const again = await until("the restarted program's tray", async () => {
    const next = await trayOwner(pid);
    return next && next !== owner ? next : null;
  }, 60000);
  check(again !== owner, "the same process (same PID) started again", `${owner} -> ${again} (pid ${pid})`);
  await stop();
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    // already gone with its driver
  }
  await until("the restarted program to end", () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  }, 20000);
  const session = await startSession(env, velmor);
  await wd("POST", `/session/${session.sid}/url`, { url: "velmor://app/" });
  await phaseIs(session.sid, "app", 30000);
  return session;
}

// A page script that overrides what a bridge might use (call, apply, bind,
// JSON.stringify, String, dispatchEvent, the event's detail, any message
// handler's postMessage) and then calls a command records every string
// handed to them. The call is still answered, no string is the key followed
// by a message, and neither the page nor a frame of it can reach the handler.
const HOSTILE_SCRIPT = `
  const done = arguments[0];
  const seen = [];
  const grab = (v) => { if (typeof v === "string") seen.push(v); };
  const R = Reflect.apply, defineProperty = Object.defineProperty;
  const saved = { call: Function.prototype.call, apply: Function.prototype.apply, bind: Function.prototype.bind,
    stringify: JSON.stringify, String: window.String, dispatch: EventTarget.prototype.dispatchEvent,
    detail: Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail") };
  const handlers = window.webkit && window.webkit.messageHandlers;
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  const fw = frame.contentWindow;
  const reach = { page: !!(handlers && handlers.velmor),
    frame: !!(fw && fw.webkit && fw.webkit.messageHandlers && fw.webkit.messageHandlers.velmor) };
  frame.remove();
  const posts = [];
  if (handlers && handlers.velmor) {
    const proto = Object.getPrototypeOf(handlers.velmor);
    posts.push([proto, "postMessage", proto.postMessage], [handlers.velmor, "postMessage", undefined]);
    const original = proto.postMessage;
    const spy = function (m) { grab(m); return R(original, this, [m]); };
    proto.postMessage = spy;
    handlers.velmor.postMessage = spy;
  }
  Function.prototype.call = function (t, ...a) { grab(t); a.forEach(grab); return R(this, t, a); };
  Function.prototype.apply = function (t, a) { grab(t); if (a) for (const x of a) grab(x); return R(this, t, a || []); };
  Function.prototype.bind = function (...a) { a.forEach(grab); return R(saved.bind, this, a); };
  JSON.stringify = function (...a) { const r = R(saved.stringify, JSON, a); grab(r); return r; };
  window.String = function (v) { grab(v); const r = saved.String(v); grab(r); return r; };
  EventTarget.prototype.dispatchEvent = function (e) { grab(e && e.detail); return R(saved.dispatch, this, [e]); };
  defineProperty(CustomEvent.prototype, "detail", { configurable: true,
    get() { const v = R(saved.detail.get, this, []); grab(v); return v; } });
  const restore = () => {
    Function.prototype.call = saved.call;
    Function.prototype.apply = saved.apply;
    Function.prototype.bind = saved.bind;
    JSON.stringify = saved.stringify;
    window.String = saved.String;
    EventTarget.prototype.dispatchEvent = saved.dispatch;
    defineProperty(CustomEvent.prototype, "detail", saved.detail);
    for (const [target, key, value] of posts) { if (value === undefined) delete target[key]; else target[key] = value; }
  };
  const ok = 800001, failed = 800002;
  let page = window.__VELMOR_IPC_RECEIVE__;
  defineProperty(window, "__VELMOR_IPC_RECEIVE__", { configurable: true,
    get: () => function (id, value) {
      if (id !== ok && id !== failed) return page(id, value);
      restore();
      defineProperty(window, "__VELMOR_IPC_RECEIVE__", { value: page, writable: true, configurable: true });
      done({ ok: id === ok, value, seen, reach });
    },
    set: (next) => { page = next; } });
  window.__VELMOR_IPC__.post(JSON.stringify({ name: "get_log_file_path", payload: {}, success: ok, failure: failed }));`;

async function hostileScript(sid) {
  const result = await async_(sid, HOSTILE_SCRIPT);
  check(result.ok && typeof result.value === "string", "a call made under a hostile script's overrides is answered",
    JSON.stringify(result.value));
  check(result.seen.some((s) => s.includes('"get_log_file_path"')), "the overrides saw the page's own message",
    String(result.seen.length));
  const leaked = result.seen.filter((s) => /[0-9a-f]{32}\{/.test(s));
  check(leaked.length === 0, "no override received the IPC key", leaked.join(" ").slice(0, 200));
  check(!result.reach.page && !result.reach.frame, "neither the page nor a frame reaches the message handler",
    JSON.stringify(result.reach));
}

// The page asks to become about:blank: the shell refuses and logs it, and the
// page stays ours.
async function blankNavigation(sid) {
  await sync(sid, "window.__e2eStayed = true; location.href = 'about:blank'; return true;");
  await until("the refused navigation in the log", async () => {
    const lines = await callCommand(sid, "read_recent_logs", { lines: 50 });
    return lines.ok && lines.value.some((l) => l.includes("Navigation refused: about:blank"));
  }, 10000);
  const still = await sync(sid, "return [location.href, window.__e2eStayed === true];");
  check(still[0] === "velmor://app/" && still[1], "a navigation to about:blank is refused", JSON.stringify(still));
}

const EMAIL = "usuaria.uno@alumnos.brenlow.example";

// The sign-in card, the browser's round trip and the first-run setup, as the
// user goes through them.
async function signInAndSetUp(sid, env, browser, models) {
  await type(sid, "#signin-email", "ana@correo.example.org");
  await click(sid, "#signin-submit");
  const refused = await until("the domain message", () => sync(sid,
    "const e = document.getElementById('signin-error'); return e && e.textContent;"));
  check(refused === "Dominio no autorizado. Usa tu email institucional del Bren.",
    "an address of another domain is refused on the card", refused);
  check(!existsSync(browser.opened), "and no browser was opened for it");

  await wd("POST", `/session/${sid}/element/${await shown(sid, "#signin-email")}/clear`, {});
  await type(sid, "#signin-email", EMAIL);
  await waitAndCancel(sid, browser);
  await screenshot(sid, "velmor-signin");
  await click(sid, "#signin-submit");

  await phaseIs(sid, "setup", 30000);
  const opened = existsSync(browser.opened) ? readFileSync(browser.opened, "utf8").trim().split("\n") : [];
  check(opened.length === 1 && opened[0].startsWith(`${env.VELMOR_AUTH_LOGIN_BASE}/`) &&
    opened[0].includes("/oauth2/v2.0/authorize?") && opened[0].includes("code_challenge_method=S256"),
    "the sign-in opened the identity platform's authorize page in the browser", opened.join(" "));
  const welcome = await sync(sid, "return document.querySelector('#setup h2').textContent + ' | ' + " +
    "document.querySelector('#setup .user-card').textContent;");
  check(welcome.startsWith("¡Bienvenido a Velmor!") && welcome.includes(EMAIL) && welcome.includes("Usuaria Uno"),
    "the first-run setup welcomes the signed-in user", welcome);
  await screenshot(sid, "velmor-setup");

  await click(sid, "#setup-continue");
  await installModels(sid, models, env);
  await until("the setup's last step", async () =>
    (await sync(sid, "return document.getElementById('setup').dataset.step;")) === "tutorial");
  const marker = join(env.XDG_DATA_HOME, "Velmor", ".user_email");
  check(existsSync(marker) && readFileSync(marker, "utf8").trim() === EMAIL, "the setup saved the user's e-mail");
  const tutorial = await sync(sid, "return document.getElementById('setup').textContent;");
  check(tutorial.includes("Reinicio Requerido") && tutorial.includes("Importante: Para que los modelos se inicialicen") &&
    tutorial.includes("Reiniciar Aplicación"), "the last step asks for the restart", tutorial);
  const current = await callCommand(sid, "get_current_user", {});
  check(current.ok && current.value?.email === EMAIL, "the back end holds the signed-in user", JSON.stringify(current));
}

// A sign-in that waits for the browser: the dialog over the sign-in screen,
// and "Cancelar" back to the card with the address still typed.
async function waitAndCancel(sid, browser) {
  writeFileSync(browser.hold, "");
  await click(sid, "#signin-submit");
  await shown(sid, "#signin-waiting", 20000);
  const dialog = await sync(sid, "return document.getElementById('signin-waiting').textContent;");
  check(dialog.includes("Completa el inicio de sesión") && dialog.includes("Esperando autenticación...") &&
    dialog.includes("Cancelar"), "the sign-in waits on its dialog for the browser", dialog);
  check((await sync(sid, "return document.querySelector('.app').dataset.phase;")) === "signin" &&
    (await sync(sid, "return !!document.querySelector('[data-screen=\"signin\"]');")),
    "the sign-in screen stays under the waiting dialog");
  // The page shows its dialog before the opener has handed the browser the address.
  const heldLines = () => (existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n") : []);
  const held = await until("the authorize page at the browser", () => (heldLines()[0] ? heldLines() : null), 10000)
    .catch(() => heldLines());
  check(held.length === 1 && held[0].includes("/oauth2/v2.0/authorize?"), "the browser was given the authorize page",
    held.join(" "));
  const buttons = await sync(sid, `const r = [...document.querySelectorAll('#signin-waiting button')]
    .map((b) => b.getBoundingClientRect());
    return r.every((b) => b.width > 0 && b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight);`);
  check(buttons === true, "the dialog's button is on screen");
  await screenshot(sid, "velmor-signin-waiting");
  await clickXpath(sid, byText("//*[@id='signin-waiting']", "button", "Cancelar"));
  await until("the waiting dialog to close", async () =>
    !(await sync(sid, "return !!document.getElementById('signin-waiting');")));
  const after = await sync(sid, `const f = document.getElementById('signin-email');
    return { value: f.value, disabled: f.disabled, error: document.getElementById('signin-error')?.textContent ?? null,
      button: document.getElementById('signin-submit').textContent };`);
  check(after.value === EMAIL && !after.disabled && after.error === null && after.button === "Iniciar sesión con Microsoft",
    "cancelling returns to the card with the typed address", JSON.stringify(after));
  rmSync(browser.hold);
}

// The calendar commands through the page's bridge, against the fake Graph;
// the open goes to the browser, which only notes it (hold mode).
async function calendarCommands(sid, browser) {
  const calendars = await callCommand(sid, "calendar_get_available_calendars", {});
  check(calendars.ok && calendars.value.map((c) => c.name).join(",") === "Calendario,Evaluaciones" &&
    calendars.value[0].is_default === true && calendars.value[1].can_edit === true,
    "the calendars come from Graph", JSON.stringify(calendars));
  const month = await callCommand(sid, "calendar_get_events_by_period", { year: 2025, month: 3, page: 1, pageSize: 50 });
  check(month.ok && month.value.length === 3 && month.value[0].subject === "Claustro" &&
    month.value[0].start_datetime === "2025-03-04T15:00:00" && month.value[0].is_shared_calendar === false,
    "a month of events answers through the bridge", JSON.stringify(month));
  const again = await callCommand(sid, "calendar_get_events_by_period", { year: 2025, month: 3 });
  check(again.ok && JSON.stringify(again.value) === JSON.stringify(month.value), "the month answers the same again");
  const bad = await callCommand(sid, "calendar_get_events_by_period", { year: 2025, month: 13 });
  check(!bad.ok && bad.value === "Failed to fetch events: month must be 1-12, got 13", "month 13 is refused",
    JSON.stringify(bad));
  const details = await callCommand(sid, "calendar_get_event_with_images", { eventId: "ev-1" });
  check(details.ok && details.value.subject === "Claustro" && details.value.body_content === "<p>Orden del día adjunto.</p>" &&
    details.value.show_as === "busy" && details.value.importance === "normal",
    "one event's details answer", JSON.stringify(details));
  const found = await callCommand(sid, "calendar_search_events", { query: "  claustro " });
  check(found.ok && found.value.length === 1 && found.value[0].event_id === "ev-1", "the event search finds it",
    JSON.stringify(found));
  const selection = { enabled_calendars: [{ id: "cal-1", name: "Calendario", is_enabled: true, is_shared: false }] };
  const saved = await callCommand(sid, "calendar_update_sync_config", { config: selection });
  const stored = await callCommand(sid, "calendar_get_sync_config", {});
  check(saved.ok && saved.value === null && stored.ok && stored.value.enabled_calendars[0].id === "cal-1",
    "the calendar selection is stored", JSON.stringify([saved, stored]));

  writeFileSync(browser.hold, "");
  const before = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n").length : 0;
  const opened = await callCommand(sid, "calendar_open_event", { eventId: "AAMk+ev/1==" });
  const held = await until("the event's address at the browser", () => {
    const lines = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n") : [];
    return lines.length > before ? lines[lines.length - 1] : null;
  }, 10000);
  check(opened.ok && held === "https://outlook.example.org/calendar/item/AAMk%2Bev%2F1%3D%3D",
    "opening an event hands the browser its Outlook web address", JSON.stringify([opened, held]));
  rmSync(browser.hold);
}

// The mail view's own sync over the fake mailbox, the stored list, and a
// stored mail opened in the (holding) browser.
async function mail(sid, browser) {
  const synced = await callCommand(sid, "email_sync_all", {});
  check(synced.ok && synced.value === 3, "email_sync_all stores the inbox's mail", JSON.stringify(synced));
  const list = await callCommand(sid, "email_get_local_emails", { folderId: "inbox" });
  const subjects = list.ok ? list.value.map((m) => m.subject).sort() : [];
  check(JSON.stringify(subjects) === JSON.stringify(["Acta de la reunión", "Excursión al museo",
    "Horario del segundo trimestre"]), "email_get_local_emails lists the synced mail", JSON.stringify(list));
  if (!list.ok || list.value.length === 0) return;
  const first = list.value[0];
  writeFileSync(browser.hold, "");
  const opened = await callCommand(sid, "email_open_message", { numericId: first.id });
  check(opened.ok, "email_open_message opens the stored mail", JSON.stringify(opened));
  const held = await until("the mail's link in the browser", () => {
    const lines = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n") : [];
    return lines.includes(first.web_link) ? lines : null;
  }, 10000);
  check(held.includes(first.web_link) && first.web_link.startsWith("https://"),
    "the browser was given the mail's web link", first.web_link);
  rmSync(browser.hold);
}

// The calendar and mail views over what the run synced: the entries are
// greyed out until their switches are on, then each view shows the fake
// Graph's data. Leaves the chat view on screen and the sidebar closed.
async function microsoftViews(sid, browser) {
  // The earlier steps' toasts would sit over the views' headers.
  await until("no toasts", async () => {
    const left = await sync(sid, "const b = document.querySelector('.toast button[aria-label=Cerrar]'); if (b) b.click(); return !!b;");
    return !left;
  });
  const entry = (id) => sync(sid, `const b = document.getElementById('nav-${id}'); return b && [b.disabled, b.title];`);
  await click(sid, "#sidebar-toggle");
  const off = await until("the calendar entry", () => entry("calendar"));
  check(off[0] === true && off[1] === "Activa esta integración en Configuración",
    "the calendar entry is greyed out while its switch is off", JSON.stringify(off));
  await click(sid, "#sidebar-toggle");
  for (const integration of ["calendar", "outlook"]) {
    const on = await callCommand(sid, "update_integration", { integration, enabled: true });
    check(on.ok, `update_integration switches ${integration} on`, JSON.stringify(on));
  }
  await click(sid, "#sidebar-toggle");
  await until("the calendar entry enabled", async () => (await entry("calendar"))?.[0] === false);
  await click(sid, "#nav-calendar");
  await click(sid, ".calendar-view [data-mode=year]");
  await until("the year 2025", async () => {
    const period = await sync(sid, "return document.getElementById('calendar-period').textContent;");
    if (period === "2025") return true;
    await click(sid, ".calendar-view button[title=Anterior]");
    return false;
  });
  await click(sid, ".year-grid .year-month:nth-child(3)");
  const events = await until("the March events in the grid", async () => {
    const n = await sync(sid, "return document.querySelectorAll('#calendar-grid [data-event]').length;");
    return n > 0 ? n : null;
  });
  check(events > 0, "the calendar view shows the fake Graph's March events", String(events));
  // The three-day all-day event sits on each of its days (10 to 12 March).
  const allDayIn = (cells, label) => sync(sid, `return [...document.querySelectorAll('#calendar-grid ${cells}')]
    .filter((d) => d.querySelector('[data-event="ev-allday"]')).map((d) => d.querySelector('${label}').textContent.trim());`);
  const monthDays = await allDayIn(".day:not(.outside)", ":scope > span");
  check(JSON.stringify(monthDays) === JSON.stringify(["10", "11", "12"]),
    "the month view shows the all-day event on each of its three days", JSON.stringify(monthDays));
  await screenshot(sid, "velmor-calendar");
  await calendarLayout(sid, ui);
  await click(sid, ".calendar-view [data-mode=week]");
  // The week of 1 March first, then two weeks on to 10 March.
  const firstDay = () => sync(sid, "return document.querySelector('#calendar-grid .week-day > div')?.textContent ?? null;");
  for (const [label, next] of [["lun 24", true], ["lun 3", true], ["lun 10", false]]) {
    await until(`the week from ${label}`, async () => (await firstDay()) === label);
    if (next) await click(sid, ".calendar-view button[title=Siguiente]");
  }
  const weekDays = await until("the all-day event in the week", async () => {
    const days = await allDayIn(".week-day", ":scope > div");
    return days.length > 0 ? days : null;
  }).catch(() => []);
  check(JSON.stringify(weekDays) === JSON.stringify(["lun 10", "mar 11", "mié 12"]),
    "the week view shows the all-day event on each of its three days", JSON.stringify(weekDays));
  const weekChips = await sync(sid, `return [...document.querySelectorAll('#calendar-grid .week-day .event-chip')].map((c) => {
    const t = c.querySelector('.chip-title'); const r = t.getBoundingClientRect(), b = c.getBoundingClientRect();
    return { title: t.textContent, whole: c.scrollWidth <= c.clientWidth && r.right <= b.right + 0.5 && r.bottom <= b.bottom + 0.5 }; });`);
  check(weekChips.length === 3 && weekChips.every((c) => c.title === "Jornadas de evaluación" && c.whole),
    "each week column shows the event's title whole", JSON.stringify(weekChips));
  await screenshot(sid, "velmor-calendar-week");
  await click(sid, ".calendar-view [data-mode=month]");
  await click(sid, "#nav-outlook");
  const subjects = await until("the mail list", async () => {
    const s = await sync(sid, "return [...document.querySelectorAll('#mail-list [data-message]')].map((li) => li.textContent);");
    return s.length > 0 ? s : null;
  });
  check(subjects.some((t) => t.includes("Acta de la reunión")), "the mail view lists the synced mail", JSON.stringify(subjects));
  await click(sid, "#mail-list [data-message]");
  await shown(sid, "#mail-reader .mail-body");
  await screenshot(sid, "velmor-mail");
  await mailPane(sid, ui);
  await openFromKeyboard(sid, "#mail-list [data-message]:not([data-message='m3'])", ".grow > span:first-of-type", "#mail-reader h3",
    "a mail");
  // The fixture's hostile body: nothing of it runs or loads, and its web link
  // goes to the system browser.
  await click(sid, "#mail-list [data-message='m3']");
  // The reader shows the listed mail at once and its whole body when that has
  // loaded: the body's one link says it is there.
  await until("the hostile mail's whole body", async () =>
    (await sync(sid, "const b = document.querySelector('#mail-reader .mail-body'); return b && b.textContent.includes('Salida el viernes') && b.querySelector('a[href]') !== null;")));
  const left = await sync(sid, `const b = document.querySelector('#mail-reader .mail-body');
    return { active: [...b.querySelectorAll("script, iframe, object, embed, form, [onerror], [onclick], a[href^='javascript']")].map((e) => e.outerHTML),
      ran: window.__mailRan ?? null, links: [...b.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')) };`);
  check(left.active.length === 0 && left.ran === null && JSON.stringify(left.links) === JSON.stringify(["https://127.0.0.1:9/permiso.pdf"]),
    "a mail body's script, handler, javascript: link and frame are not in the page", JSON.stringify(left));
  writeFileSync(browser.hold, "");
  await click(sid, "#mail-reader .mail-body a[href^='https://127.0.0.1']");
  const opened = await until("the mail's link in the browser", () => {
    const lines = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n") : [];
    return lines.includes("https://127.0.0.1:9/permiso.pdf") ? lines : null;
  }, 10000);
  rmSync(browser.hold);
  check(opened.length > 0, "the mail's web link reaches the system browser through the opener", JSON.stringify(opened));
  const address = await sync(sid, "return location.href;");
  check(address === "velmor://app/", "the window stays on the app", address);
  await failedMailFolder(sid);
  await oneNoteView(sid);
  await teamsView(sid);
  await clickXpath(sid, byText("//nav", "button", "Chat"));
  await click(sid, "#sidebar-toggle");
}

// Drafts chosen in Settings → Email, whose listing the fake fails: the mail
// view's "Sincronizar" names the folder and its cause instead of a count.
async function failedMailFolder(sid) {
  const before = await callCommand(sid, "email_get_sync_config", {});
  check(before.ok, "email_get_sync_config answers", JSON.stringify(before));
  const { folders, ...config } = before.value;
  const chosen = await callCommand(sid, "email_update_sync_config", { config: { ...config, include_drafts: true } });
  check(chosen.ok, "email_update_sync_config chooses the drafts", JSON.stringify(chosen));
  await click(sid, "#mail-sync");
  const toast = await until("the failed folder's notice", async () => {
    const texts = await sync(sid, "return [...document.querySelectorAll('.toast')].map((t) => t.textContent);");
    return texts.find((t) => t.includes("Borradores")) ?? null;
  });
  check(toast.includes('No se pudo sincronizar la carpeta "Borradores": el servicio respondió 500'),
    "a failed mail folder is named with its cause", toast);
  const counted = await sync(sid, "return [...document.querySelectorAll('.toast')].some((t) => /^\\d+ correos? sincronizados?$/.test(t.textContent.trim()));");
  check(counted === false, "no plain count of synced mail is shown when a folder failed", String(counted));
  await screenshot(sid, "velmor-mail-failed-folder");
  const restored = await callCommand(sid, "email_update_sync_config", { config });
  check(restored.ok, "email_update_sync_config puts the folders back", JSON.stringify(restored));
  await until("no toasts", async () => {
    const left = await sync(sid, "const b = document.querySelector('.toast button[aria-label=Cerrar]'); if (b) b.click(); return !!b;");
    return !left;
  });
}

// OneNote switched on, synchronised through the view's button, its pages
// listed from the database. Starts and ends with the sidebar open.
async function oneNoteView(sid) {
  const on = await callCommand(sid, "update_integration", { integration: "onenote", enabled: true });
  check(on.ok, "update_integration switches onenote on", JSON.stringify(on));
  await click(sid, "#sidebar-toggle");
  await click(sid, "#sidebar-toggle");
  await until("the OneNote entry enabled", async () =>
    (await sync(sid, "const b = document.getElementById('nav-onenote'); return b && !b.disabled;")));
  await click(sid, "#nav-onenote");
  await click(sid, "#onenote-sync");
  // Without an embedding model the run fails after its sync stage and the
  // view says so, keeping the notebooks it read when switched on.
  const state = await until("the OneNote run's end", async () => {
    const seen = await sync(sid, `return { error: document.querySelector('[data-view=onenote] .view-error')?.textContent ?? null,
      notebooks: [...document.querySelectorAll('[data-notebook]')].map((b) => b.textContent),
      pages: [...document.querySelectorAll('#onenote-pages [data-page]')].map((li) => li.textContent) };`);
    return seen.error || seen.pages.length >= 2 ? seen : null;
  }, 60000).catch(async () => ({ timedOut: await sync(sid,
    "return document.querySelector('[data-view=onenote]')?.innerText ?? null;"), notebooks: [], pages: [], error: "" }));
  check(state.notebooks.includes("Cuaderno de clase"), "the OneNote view lists the notebooks read on switching on",
    JSON.stringify(state));
  check(state.pages.length >= 2 || state.error.startsWith("Error en sincronización: "),
    "the OneNote view's synchronisation ends with its pages or its error", JSON.stringify(state));
  await screenshot(sid, "velmor-onenote");
  if (state.pages.length > 0) await openFromKeyboard(sid, "#onenote-pages [data-page]", ".grow > strong", "#onenote-reader h3",
    "a OneNote page");
}

// Tab from the page's start to the first row `row`, Enter: the reader's
// title `title` is the row's `label`.
async function openFromKeyboard(sid, row, label, title, what) {
  await sync(sid, "document.activeElement?.blur();");
  check(await tabTo(sid, sync, row, 120), `the keyboard reaches ${what} in its list`, JSON.stringify(await focused(sid, sync)));
  const name = await sync(sid, "return document.activeElement.querySelector(arguments[0])?.textContent ?? null;", [label]);
  await press(sid, KEY.ENTER);
  const shownTitle = await until(`${what} opened from the keyboard`, async () => {
    const t = await sync(sid, "return document.querySelector(arguments[0])?.textContent ?? null;", [title]);
    return t === name ? t : null;
  }, 10000).catch(() => null);
  check(shownTitle !== null, `Enter on ${what} opens it`, JSON.stringify({ name, shownTitle }));
}

// Teams switched on, synchronised through the view's button: the fake chat and
// channel are listed and each shows its messages, oldest first, from the
// database. Starts and ends with the sidebar open.
async function teamsView(sid) {
  const on = await callCommand(sid, "update_integration", { integration: "teams", enabled: true });
  check(on.ok, "update_integration switches teams on", JSON.stringify(on));
  await click(sid, "#sidebar-toggle");
  await click(sid, "#sidebar-toggle");
  await until("the Teams entry enabled", async () =>
    (await sync(sid, "const b = document.getElementById('nav-teams'); return b && !b.disabled;")));
  await click(sid, "#nav-teams");
  await click(sid, "#teams-sync");
  const lists = await until("the synced chat and channel", async () => {
    const seen = await sync(sid, `return { chats: [...document.querySelectorAll('[data-view=teams] [data-chat]')].map((b) => b.textContent),
      teams: [...document.querySelectorAll('[data-view=teams] [data-team]')].map((b) => b.textContent.trim()),
      channels: [...document.querySelectorAll('[data-view=teams] [data-channel]')].map((b) => b.textContent),
      syncing: document.getElementById('teams-sync').disabled };`);
    return !seen.syncing && seen.chats.length > 0 && seen.channels.length > 0 ? seen : null;
  }, 60000).catch(async () => ({ timedOut: await sync(sid,
    "return document.querySelector('[data-view=teams]')?.innerText ?? null;"), chats: [], teams: [], channels: [] }));
  check(lists.chats.includes("Tutoría 3ºB") && lists.teams.includes("Claustro 2025") && lists.channels.includes("# General"),
    "the Teams view lists the synced chat, team and channel", JSON.stringify(lists));
  // The driver counts these text-only buttons (hidden overflow, for the
  // ellipsis) as not shown though they are on screen: the page clicks them.
  const messages = async (css, wanted) => {
    await shown(sid, "[data-view=teams] .side-panel");
    await sync(sid, "document.querySelector(arguments[0]).click();", [css]);
    return until(`the messages of ${css}`, async () => {
      const texts = await sync(sid, "return [...document.querySelectorAll('#teams-messages [data-message]')].map((li) => li.textContent);");
      return texts.length === wanted.length && wanted.every((w, i) => texts[i].includes(w)) ? texts : null;
    }, 20000).catch(async () => ({ timedOut: await sync(sid,
      "return document.querySelector('[data-view=teams] .list-pane')?.innerText ?? null;") }));
  };
  const channel = await messages("[data-channel='chan-1']", ["El claustro se mueve al aula magna.", "Recordad traer el calendario de exámenes."]);
  check(Array.isArray(channel), "the channel shows its synced messages, oldest first", JSON.stringify(channel));
  const chat = await messages("[data-chat='chat-1']", ["¿Quién lleva las notas de la evaluación?", "Yo las subo el jueves."]);
  check(Array.isArray(chat) && chat[1].includes("Tomás Llera"), "the chat shows its synced messages with their senders, oldest first",
    JSON.stringify(chat));
  await screenshot(sid, "velmor-teams");
  await failedChannel(sid);
}

// The channel whose messages the fake refuses: the run's first error names it
// with its cause in the header's progress panel and in the bell.
async function failedChannel(sid) {
  const named = "Canal «Avisos» del equipo «Claustro 2025»: el servicio respondió 500";
  const ended = "const e = document.querySelector('#sync-panel .sync-entry.ended[data-integration=teams]'); return e && e.textContent;";
  await until("the ended run's notice in the header", async () => (await sync(sid, "return !!document.getElementById('sync-button');")), 20000);
  if (!(await sync(sid, "return !!document.getElementById('sync-panel');"))) await click(sid, "#sync-button");
  const panel = await until("the failed channel in the progress panel", async () => {
    const t = await sync(sid, ended);
    return t && t.includes(named) ? t : null;
  }, 10000).catch(async () => sync(sid, "return document.getElementById('sync-panel')?.textContent ?? null;"));
  check(typeof panel === "string" && panel.includes(named), "the progress panel names the failed channel with its cause", String(panel));
  await screenshot(sid, "velmor-sync-panel-failed-channel");
  await click(sid, "#sync-panel .sync-entry.ended button");
  await until("the notice put away", async () => !(await sync(sid, "return !!document.getElementById('sync-button');")), 5000);
  await click(sid, "#notification-bell");
  const bell = await until("the failed channel in the bell", async () => {
    const t = await sync(sid, "const c = document.getElementById('notification-centre'); return c && c.textContent;");
    return t && t.includes(named) ? t : null;
  }, 10000).catch(async () => sync(sid, "return document.getElementById('notification-centre')?.textContent ?? null;"));
  check(typeof bell === "string" && /Teams sincronizado con \d+ items fallidos/.test(bell) && bell.includes(named),
    "the bell keeps the run's entry with the failed channel named", String(bell).slice(0, 300));
  await screenshot(sid, "velmor-bell-failed-channel");
  await click(sid, "#notification-bell");
  await until("no toasts", async () => {
    const left = await sync(sid, "const b = document.querySelector('.toast button[aria-label=Cerrar]'); if (b) b.click(); return !!b;");
    return !left;
  });
}

// A scheduled prompt made in the view's form: Monday and Friday at 18:15,
// listed with its description. Leaves the chat view on screen.
async function schedulerView(sid) {
  await click(sid, "#sidebar-toggle");
  await click(sid, "#nav-scheduler");
  await click(sid, "#sched-new");
  await type(sid, "#sched-name", "Resumen de becas");
  await click(sid, "#sched-preset option[value=Personalizado]");
  await click(sid, "[data-day='1']");
  await click(sid, "[data-day='5']");
  await click(sid, "#sched-hour option[value='18']");
  await click(sid, "#sched-minute option[value='15']");
  await type(sid, "#sched-message", "Revisa mis correos de becas y resume los pendientes");
  // The form says the schedule in words, in the desktop's own zone.
  const zone = await sync(sid, "return Intl.DateTimeFormat().resolvedOptions().timeZone;");
  const summary = await sync(sid, "return document.getElementById('sched-summary')?.textContent ?? null;");
  check(summary === `lun, vie a las 18:15 (hora de ${zone})`, "the form says the schedule in words in the desktop's zone",
    JSON.stringify([summary, zone]));
  await screenshot(sid, "velmor-scheduler-form");
  // The floating chat button sits at the view's bottom corner: the button is
  // brought to the middle, where nothing lies over it.
  await sync(sid, "document.getElementById('sched-submit').scrollIntoView({ block: 'center' });");
  await click(sid, "#sched-submit");
  const row = await until("the new task in the list", async () => {
    const rows = await sync(sid, "return [...document.querySelectorAll('#sched-list [data-task]')].map((li) => [li.dataset.task, li.textContent]);");
    return rows.find(([, text]) => text.includes("Resumen de becas")) ?? null;
  });
  check(row[1].includes("lun, vie a las 18:15") && row[1].includes("Nunca ejecutada"),
    "the scheduler view lists the task it created with its schedule", row[1]);
  const stored = await callCommand(sid, "scheduler_cron_list", {});
  const mine = stored.ok ? stored.value.find((t) => t.id === row[0]) : null;
  check(mine?.schedule_expr === "15 18 * * 1,5", "the form stored the five fields", JSON.stringify(mine));
  // Read in the desktop's zone: the next run is at 18:15 there, on a Monday or a Friday.
  const local = await sync(sid, `const d = new Date(${JSON.stringify(mine?.next_run ?? "")});
    return [d.getDay(), d.getHours(), d.getMinutes()];`);
  check(mine?.schedule_tz === zone && [1, 5].includes(local[0]) && local[1] === 18 && local[2] === 15,
    "the task is read in the desktop's time zone", JSON.stringify([mine?.schedule_tz, zone, mine?.next_run, local]));
  await screenshot(sid, "velmor-scheduler");
  await disabledTask(sid, ui, row[0]);
  await callCommand(sid, "scheduler_cron_delete", { id: row[0] });
  await clickXpath(sid, byText("//nav", "button", "Chat"));
  await click(sid, "#sidebar-toggle");
}

// The bell after a scheduled prompt ran: its completion is in the centre.
async function notificationCentre(sid) {
  await click(sid, "#notification-bell");
  const text = await until("the scheduled prompt in the notification centre", async () => {
    const t = await sync(sid, "const c = document.getElementById('notification-centre'); return c && c.textContent;");
    return t && t.includes("Programador: Resumen programado") ? t : null;
  });
  check(text.includes("Hoy") && text.includes("Ver resultado"), "the centre groups the completion under Hoy with its action", text.slice(0, 300));
  await screenshot(sid, "velmor-notifications");
  await bellItems(sid, ui);
  await click(sid, "#notification-bell");
}

// Whether a command is part of this build.
async function has(sid, command) {
  const probe = await callCommand(sid, command, {});
  return !(probe.ok === false && probe.value === `Command ${command} not found`);
}

async function pressEscape(sid) {
  await wd("POST", `/session/${sid}/actions`, { actions: [{ type: "key", id: "k", actions: [
    { type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }] });
}

const byText = (scope, tag, text) => `${scope}//${tag}[normalize-space()='${text}']`;

async function clickXpath(sid, xpath) {
  const id = await until(xpath, async () =>
    Object.values(await wd("POST", `/session/${sid}/element`, { using: "xpath", value: xpath }))[0]);
  await wd("POST", `/session/${sid}/element/${id}/click`, {});
}

// The settings dialog: the permissions tab, then a custom model on the fake
// model server, chosen for the chat. Answers whether the model is active.
async function settings(sid, services) {
  await click(sid, "#sidebar-toggle");
  await click(sid, "#open-settings");
  await shown(sid, "#settings");
  const title = await sync(sid, "return document.querySelector('#settings h2').textContent;");
  check(title === "Configuraciones", "the settings dialog opens", title);
  await click(sid, "#settings [data-tab='chat']");
  await shown(sid, "#settings .settings-panel select");
  await screenshot(sid, "velmor-settings");

  let active = false;
  if (await has(sid, "add_custom_ai_model")) {
    await click(sid, "#settings [data-tab='models']");
    await click(sid, "#model-add");
    await type(sid, "input[name='model-name']", "Modelo local de prueba");
    await click(sid, "select[name='model-provider'] option[value='lmstudio']");
    await clearField(sid, "input[name='model-endpoint']");
    await type(sid, "input[name='model-endpoint']", services.model);
    await type(sid, "input[name='model-id']", "modelo-prueba");
    await click(sid, "#model-save");
    await until("the saved model in the list", () => sync(sid,
      "return [...document.querySelectorAll('#settings .item-list strong')].some((s) => s.textContent === 'Modelo local de prueba');"));
    // The only model there is: in use at once, with no "Usar" to press.
    const picker = await until("the header's model picker", async () => {
      const p = await sync(sid, headerPicker);
      return p && p.shown === "Modelo local de prueba" ? p : null;
    }).catch(() => sync(sid, headerPicker));
    check(picker?.shown === "Modelo local de prueba" && picker.value !== "",
      "the only model added is the one in use in the header, not \"Selecciona un modelo\"", JSON.stringify(picker));
    await editShowsStored(sid, services);
    active = await until("the custom model to be active", () =>
      sync(sid, "return [...document.querySelectorAll('#settings .badge')].some((b) => b.textContent === 'Activo');"));
    check(active, "a custom model on the fake server was added and chosen in the settings");
    const selector = await sync(sid, "const s = document.querySelector('.app-header select'); " +
      "return s ? s.options[s.selectedIndex].textContent : null;");
    check(selector === "Modelo local de prueba", "the header's model selector shows it", String(selector));
    const picked = await sync(sid, headerPicker);
    const activeNow = await callCommand(sid, "get_active_custom_model", {});
    check(activeNow.ok && activeNow.value?.name === "Modelo local de prueba" &&
      picked.options.join("|") === "Modelo local de prueba",
      "the header shows exactly the active model, with no placeholder left", JSON.stringify([picked, activeNow]));
    await screenshot(sid, "velmor-settings-models");
  } else {
    console.log("note: the model commands are not in this build; no custom model is added");
  }
  await pressEscape(sid);
  await until("the settings to close", async () => !(await sync(sid, "return !!document.getElementById('settings');")));
  return active;
}

// The settings from the keyboard alone: Ctrl+, from the composer opens them
// with the focus inside, Tab reaches every tab and Enter shows it, the focus
// stays in the dialog, and Escape gives it back to the composer.
async function settingsFromKeyboard(sid) {
  // The page's first Tab stop leads past the header and sidebar to the composer.
  // (Tab starts from the top: the focus is put on the page's outer box first.)
  await sync(sid, `const m = document.querySelector('.app-main'); m.tabIndex = -1; m.focus(); m.removeAttribute('tabindex');`);
  await press(sid, KEY.TAB);
  const first = await focused(sid, sync, ".skip-link");
  await press(sid, KEY.ENTER);
  const then = await until("the composer from the skip link", async () => (await focused(sid, sync, "#composer"))?.matches, 5000)
    .catch(() => false);
  check(first?.matches === true && then === true, "the first Tab stop leads to the composer", JSON.stringify(first));
  await sync(sid, "document.activeElement?.blur();");
  await dialogRound(sid, sync, {
    what: "the settings dialog", opener: "#composer", key: ",", modifier: KEY.CONTROL, layer: "#settings", rounds: 45,
    inside: async () => {
      const tabs = await sync(sid, "return [...document.querySelectorAll('#settings [data-tab]')].map((b) => b.dataset.tab);");
      const missed = [];
      for (const tab of tabs) {
        const css = `#settings [data-tab='${tab}']`;
        if (!(await tabTo(sid, sync, css, 120))) {
          missed.push(`${tab}: not reached`);
          continue;
        }
        await press(sid, KEY.ENTER);
        const active = await until(`the ${tab} tab`, () => sync(sid, "return document.querySelector(arguments[0])?.classList.contains('active');", [css]), 5000)
          .catch(() => false);
        if (!active) missed.push(`${tab}: not shown`);
      }
      check(tabs.length >= 10 && missed.length === 0, "the keyboard reaches and shows every settings tab", JSON.stringify({ tabs, missed }));
    },
  });
}

const headerPicker = `const s = document.querySelector('.app-header select');
  return s && { value: s.value, shown: s.options[s.selectedIndex]?.textContent ?? null,
    options: [...s.options].filter((o) => !o.disabled).map((o) => o.textContent) };`;

// "Editar" opens the form with what is stored; "Cancelar" leaves it unchanged.
async function editShowsStored(sid, services) {
  await clickXpath(sid, byText("//*[@id='settings']", "button", "Editar"));
  const form = await until("the edit form", () => sync(sid, `const f = document.querySelector('#settings .form');
    return f && { endpoint: f.querySelector("input[name='model-endpoint']").value,
      provider: f.querySelector("select[name='model-provider']").selectedOptions[0].textContent,
      modelId: f.querySelector("input[name='model-id']").value };`));
  check(form.endpoint.startsWith(services.model.replace(/\/+$/, "")) && form.provider === "LM Studio" && form.modelId === "modelo-prueba",
    "Editar shows the stored provider, address and model", JSON.stringify(form));
  await screenshot(sid, "velmor-settings-model-edit");
  await clickXpath(sid, byText("//*[@id='settings']//div[contains(@class,'form')]", "button", "Cancelar"));
}

const QUESTION = "Resume la fotosíntesis";

// One chat turn from the keyboard: the streamed answer, the approval card of
// the tool call, the answer with its citation.
async function chat(sid, modelReady) {
  await shown(sid, "#composer");
  if (!modelReady || !(await has(sid, "send_chat"))) {
    console.log("note: the chat's back end or a model is missing in this build; the chat round trip is skipped");
    await screenshot(sid, "velmor-chat");
    return false;
  }
  await type(sid, "#composer", QUESTION);
  await type(sid, "#composer", "\uE007"); // Enter sends

  await shown(sid, ".approval", 30000);
  const card = await sync(sid, "return document.querySelector('.approval').textContent;");
  check(card.includes("echo hola") && card.includes("Rechazar") && card.includes("Este turno"),
    "the tool call waits on an approval card with its command", card);
  await clickXpath(sid, byText("//div[contains(@class,'approval')]", "button", "Permitir"));

  // Sample the answer while it streams in.
  const partials = new Set();
  const deadline = Date.now() + 30000;
  let final = null;
  while (Date.now() < deadline) {
    const seen = await sync(sid, `
      const live = document.querySelector('.message.assistant.streaming .markdown');
      const done = [...document.querySelectorAll('.message.assistant[data-status="done"]')].pop();
      return { live: live ? live.textContent : null, done: done ? done.textContent : null };`);
    if (seen.live) partials.add(seen.live);
    if (seen.done && !seen.live) {
      final = seen.done;
      break;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  check(final !== null && final.includes("Fase luminosa") && final.includes("Ciclo de Calvin"),
    "the model's answer arrives in the chat", String(final));
  const growing = [...partials].filter((p) => final && p.length > 0 && p.length < final.length);
  check(growing.length > 0, "the answer was shown while it streamed", `${partials.size} samples`);
  const chip = await sync(sid, "const c = document.querySelector('.message.assistant .cite-chip'); " +
    "return c ? [c.textContent, c.getAttribute('title')] : null;");
  check(chip !== null && /enciclopedia/i.test(chip.join(" ")), "the answer shows its web citation", JSON.stringify(chip));
  const tool = await sync(sid, "return document.querySelector('.message.assistant .tool-head')?.textContent ?? null;");
  check(tool !== null && tool.includes("Ejecutando comando") && tool.includes("echo hola"),
    "the tool step stays in the answer with its command", String(tool));
  const user = await sync(sid, "return document.querySelector('.message.user .bubble')?.textContent ?? null;");
  check(user === QUESTION, "the question is in the thread", String(user));
  // The settings' toasts go first, so the picture shows the chat alone.
  await until("the toasts to end", async () => !(await sync(sid, "return !!document.querySelector('.toast');")), 8000)
    .catch(() => {});
  await screenshot(sid, "velmor-chat");
  return true;
}

// Signed in while no model is available yet: the header's picker says so and
// the first message fails with how to add a model, not with a sign-in request.
async function firstMessageWithoutModel(sid) {
  await shown(sid, "#composer");
  const picker = await until("the header's model picker", () => sync(sid, headerPicker), 10000).catch(() => null);
  if (!(await has(sid, "send_chat")) || (picker && picker.options.length > 0)) {
    console.log("note: a model is already available or the chat is missing; the no-model message is not checked", JSON.stringify(picker));
    return;
  }
  check(picker !== null && picker.shown === "Sin modelos disponibles", "a signed-in user without models sees the picker say so",
    JSON.stringify(picker));
  await type(sid, "#composer", "Hola");
  await type(sid, "#composer", "\uE007");
  await shown(sid, ".send-error", 20000);
  const reason = await sync(sid, "return document.querySelector('.send-error').textContent;");
  check(reason.includes("Todavía no hay ningún modelo") && reason.includes("Modelos de chat") && !reason.includes("Inicia sesión"),
    "the first message without a model names what is missing and where to add it", reason);
  await screenshot(sid, "velmor-chat-no-model");
  // The failed text came back to the composer: empty it and leave the thread.
  await type(sid, "#composer", "\uE009a\uE009\uE003");
  await click(sid, "#sidebar-toggle");
  await click(sid, "#new-chat");
  await click(sid, "#sidebar-toggle");
  await until("an empty chat", () => sync(sid,
    "return !document.querySelector('.send-error') && document.querySelector('#composer').value === '';"), 10000);
}

// A scheduled prompt stores its answer in a thread of its own: the chat's
// thread list shows it without a restart.
async function scheduledPromptThread(sid) {
  if (!(await has(sid, "scheduler_cron_create"))) {
    console.log("note: the scheduled prompts are not in this build; the thread list is not checked");
    return;
  }
  if (!(await sync(sid, "return !!document.querySelector('.thread-list');"))) await click(sid, "#sidebar-toggle");
  const titles = () => sync(sid, "return [...document.querySelectorAll('.thread-list li')].map((li) => li.textContent);");
  const before = (await titles()).length;
  const created = await callCommand(sid, "scheduler_cron_create",
    { name: "Resumen programado", cronExpr: "* * * * * *", message: "Resume la fotosíntesis" });
  check(created.ok, "a scheduled prompt is created", JSON.stringify(created));
  if (!created.ok) return;
  try {
    const after = await until("the scheduled prompt's thread in the list", async () => {
      const now = await titles();
      return now.length > before ? now : null;
    }, 120000).catch(() => null);
    check(after !== null, "the thread list shows the scheduled prompt's thread without a restart", JSON.stringify(after));
    await screenshot(sid, "velmor-thread-list-scheduled");
  } finally {
    await callCommand(sid, "scheduler_cron_delete", { id: created.value.id });
  }
}

// The indicator library now and then loses a race of its own when it is made
// while a tray host is there: its name watcher answers before its bus
// connection, it says so in this GLib critical and never registers (nor
// unexports its menu) for the rest of the process. Such a run is no verdict
// on the program and is started again, at most twice.
const TRAY_LIBRARY_RACE = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

async function quitFromTray() {
  for (let round = 0; ; round++) {
    const run = await plainRun();
    if (run.raced && round < 2) {
      console.log(`note: the indicator library lost its bus race; plain run ${round + 2}`);
      continue;
    }
    for (const [ok, what, detail] of run.checks) check(ok, what, detail);
    if (run.failure) throw run.failure;
    return;
  }
}

// The plain run's checks, held until the run is known to be a fair one.
async function plainRun() {
  const env = environment("plain");
  const checks = [];
  const note = (ok, what, detail) => checks.push([ok, what, detail]);
  let app;
  let out = "";
  let err = "";
  let exited;
  // The display may still be settling after the driven run's windows closed.
  for (let attempt = 0; ; attempt++) {
    app = spawn(velmor, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    children.push(app);
    out = "";
    err = "";
    app.stdout.on("data", (d) => (out += d));
    app.stderr.on("data", (d) => { err += d; process.stderr.write(d); });
    exited = new Promise((resolve) => app.on("exit", (c) => resolve(c)));
    const early = await Promise.race([exited, new Promise((r) => setTimeout(() => r("running"), 3000))]);
    if (early === "running" || attempt >= 3 || !err.includes("cannot open display")) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  const raced = () => err.includes(TRAY_LIBRARY_RACE);
  let host = trayHost;
  // Before another round: no program, and one tray host there as it starts.
  const reset = async () => {
    if (app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
    await exited;
    await host.stop();
    await trayHost.stop();
    trayHost = await startTrayHost();
  };
  try {
    // No tray host: the program runs on without a tray icon.
    await trayHost.stop();
    await new Promise((r) => setTimeout(r, 1000));
    note(app.exitCode === null && app.signalCode === null, "the program runs with no tray host on the bus",
      String(app.exitCode ?? app.signalCode));
    note(await trayOwner(app.pid) === null, "no tray menu is exported while no tray host is there");
    // A tray host that comes gets the icon; one that goes takes it along.
    host = await startTrayHost();
    await until("the tray menu once a tray host appears", () => trayOwner(app.pid));
    // The menu is exported before the item registers with the host.
    const registered = await until("the item's registration", () => host.registered().includes("registered "), 10000)
      .catch(() => false);
    note(registered, "the program registers its item with the tray host", host.registered());
    await host.stop();
    await until("the tray menu gone with its tray host", async () => ((await trayOwner(app.pid)) === null ? true : null));
    note(app.exitCode === null && app.signalCode === null, "the program outlives its tray host",
      String(app.exitCode ?? app.signalCode));
    host = await startTrayHost();
    trayHost = host;
    const owner = await until("the plain run's tray menu", () => trayOwner(app.pid));
    await clickTrayItem(owner, "Mostrar Velmor");
    await clickTrayItem(owner, "Salir");
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 10000))]);
    note(code === 0, "Salir ends the program with status 0", String(code));
    note(out.includes("Logger initialized"), "the setup hook ran", out);
  } catch (failure) {
    if (!raced()) return { raced: false, checks, failure };
    await reset();
    return { raced: true, checks };
  }
  const lost = raced() && checks.some(([ok]) => !ok);
  if (lost) await reset();
  return { raced: lost, checks };
}

let trayHost;
await runAndExit("velmor-e2e-", async () => {
  trayHost = await startTrayHost();
  await driven();
  await quitFromTray();
});
