// End-to-end run of the real program's back end under Xvfb, a private session
// bus and a fresh keyring: the setup hook runs its steps in order, and the
// page reads and changes the configuration and the response styles and uses
// the log commands through the bridge.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node settings_e2e.mjs <velmor>

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, chmodSync, existsSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [velmor] = process.argv.slice(2);
if (!velmor) {
  console.error("usage: settings_e2e.mjs <velmor binary>");
  process.exit(2);
}

const children = [];
const scratch = mkdtempSync(join(tmpdir(), "velmor-settings-e2e-"));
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

// Calls a command through the page's bridge with ids of the test's own.
const CALL_SCRIPT = `
  const [name, payload, done] = arguments;
  const ok = 900101, failed = 900102, page = window.__VELMOR_IPC_RECEIVE__;
  window.__VELMOR_IPC_RECEIVE__ = function (id, value) {
    if (id !== ok && id !== failed) return page(id, value);
    window.__VELMOR_IPC_RECEIVE__ = page;
    done({ ok: id === ok, value });
  };
  window.__VELMOR_IPC__.post(JSON.stringify({ name, payload, success: ok, failure: failed }));`;

// The configuration's secrets need a Secret Service: an unlocked keyring in
// this session, kept under the test's own HOME.
async function startKeyring(env) {
  const daemon = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(daemon);
  daemon.stdin.end("test\n");
  await new Promise((resolve) => daemon.stdout.on("end", resolve));
}

async function run() {
  const root = join(scratch, "run");
  const env = { ...process.env, HOME: join(root, "home"), XDG_DATA_HOME: join(root, "xdg"),
    XDG_RUNTIME_DIR: join(root, "run"), NO_AT_BRIDGE: "1" };
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"]) mkdirSync(env[key], { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  await startKeyring(env);

  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "inherit"] });
  children.push(driver);
  base = `http://127.0.0.1:${port}`;
  await until("the WebDriver", async () => (await wd("GET", "/status")).ready);

  const session = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: velmor, args: ["--automation"] } } },
  });
  const sid = session.sessionId;
  const call = (name, payload = {}) => wd("POST", `/session/${sid}/execute/async`, { script: CALL_SCRIPT, args: [name, payload] });
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge", async () =>
      wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }));

    const setup = await call("check_setup_complete");
    check(setup.ok && setup.value === false, "check_setup_complete answers false on a first start", JSON.stringify(setup));

    const config = await call("get_config");
    check(config.ok && Object.keys(config.value).length === 20, "get_config answers the 20 keys", JSON.stringify(config).slice(0, 300));
    check(config.ok && config.value.advanced.pin === "", "get_config does not send the PIN");
    check(existsSync(join(env.XDG_DATA_HOME, "Velmor", "config.json")), "the first start wrote config.json");

    const changed = { ...config.value, appearance: { ...config.value.appearance, theme: "dark" } };
    const updated = await call("update_config", { config: changed });
    check(updated.ok && updated.value === null, "update_config answers null", JSON.stringify(updated));
    const reread = await call("get_config");
    check(reread.ok && reread.value.appearance.theme === "dark", "the change is in memory");
    const file = JSON.parse(readFileSync(join(env.XDG_DATA_HOME, "Velmor", "config.json"), "utf8"));
    check(file.appearance.theme === "dark", "and in config.json");
    check(file.advanced.pin === "", "config.json holds no PIN in clear text");
    const bad = await call("update_config", { config: { folders: 3 } });
    check(!bad.ok && String(bad.value).startsWith("invalid args `config` for command `update_config`"),
      "a malformed configuration is refused", JSON.stringify(bad));

    const styles = await call("get_ai_styles");
    check(styles.ok && styles.value.length === 4 && styles.value[0].id === "preset-conciso", "the four presets",
      JSON.stringify(styles).slice(0, 200));
    const added = await call("add_custom_style", { name: "Breve", description: "d", instructions: "i" });
    check(added.ok && added.value.is_preset === false, "add_custom_style answers the new entry", JSON.stringify(added));
    const active = await call("set_active_style", { styleId: added.value?.id });
    check(active.ok && active.value === null, "set_active_style answers null", JSON.stringify(active));
    const got = await call("get_active_style");
    check(got.ok && got.value?.name === "Breve", "get_active_style answers it", JSON.stringify(got));
    const preset = await call("update_custom_style", { id: "preset-formal", name: "x", description: "y", instructions: "z" });
    check(!preset.ok && preset.value === "No se pueden editar los estilos predefinidos", "presets stay as they are",
      JSON.stringify(preset));
    const deleted = await call("delete_custom_style", { styleId: added.value?.id });
    check(deleted.ok && (await call("get_active_style")).value === null, "deleting the active style clears it");

    const logged = await call("log_from_frontend", { level: "INFO", module: "e2e", message: "settings e2e", data: "{\"k\":1}" });
    check(logged.ok && logged.value === null, "log_from_frontend answers null", JSON.stringify(logged));
    const recent = await call("read_recent_logs", { lines: 500 });
    const entries = recent.ok ? recent.value.map((l) => JSON.parse(l)) : [];
    const messages = entries.map((e) => e.message);
    const mine = entries.find((e) => e.message === "settings e2e");
    check(mine?.module === "Frontend:e2e" && mine?.data?.k === 1, "the page's entry carries its module and data",
      JSON.stringify(mine));
    const steps = ["Cleared chat_paste_cache", "sqlite-vec extension loaded globally",
      "Database pool created with WAL mode and busy timeout configured", "Running consistency check on indexed files",
      "Creating TokenManager with 300s refresh buffer", "LLM Provider: Azure OpenAI",
      "Using placeholder LLM client (models load after authentication)", "Managed states registered", "settings e2e"];
    let at = -1;
    const inOrder = steps.every((step) => {
      const next = messages.indexOf(step, at + 1);
      if (next < 0) return false;
      at = next;
      return true;
    });
    check(inOrder, "the log shows the setup hook's steps in order", JSON.stringify(messages.slice(0, 40)));
  } finally {
    await wd("DELETE", `/session/${sid}`).catch(() => {});
    driver.kill();
  }
}

try {
  await run();
} catch (error) {
  check(false, "the run completed", error.stack ?? String(error));
} finally {
  for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
