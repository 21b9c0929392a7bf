// End-to-end runs of the real program against keyrings in the states that
// used to lose keys or stop the start: a config.json that cannot be read, a
// locked keyring that would prompt, a collection locked after the keys were
// saved, and no Secret Service at all. Each case has a session bus of its
// own, so the keyring of one never answers another.
//
// Usage (from CTest): xvfb-run -a node keyring_e2e.mjs <velmor>

import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { callCommand, check, children, environment, runAndExit, startBus, startCommand, startedAnswer, startKeyring,
  startSession, until, wd }
  from "./harness.mjs";

const [velmor] = process.argv.slice(2);
if (!velmor) {
  console.error("usage: keyring_e2e.mjs <velmor binary>");
  process.exit(2);
}

// Ends the keyring daemon that owns the Secret Service on this session's bus
// (it leaves its starter, so its id comes from the bus).
async function stopKeyring(env) {
  const query = spawn("dbus-send", ["--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"], {
    env, stdio: ["ignore", "pipe", "ignore"],
  });
  let text = "";
  query.stdout.on("data", (chunk) => (text += chunk));
  await new Promise((resolve) => query.once("exit", resolve));
  const pid = Number(/uint32 (\d+)/.exec(text)?.[1] ?? 0);
  if (pid === 0) return;
  process.kill(pid, "SIGTERM");
  await until("the keyring daemon to end", async () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  });
}

// The ids of this binary's processes running with `env`'s HOME.
function programsOf(env) {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv0 = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
      if (argv0 !== velmor) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${env.HOME}`)) pids.push(Number(entry));
    } catch {}
  }
  return pids;
}

// Starts the program, waits for the page's bridge and runs `body(call)`.
async function withProgram(env, body) {
  const { sid, stop } = await startSession(env, velmor);
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge", async () =>
      wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }), 30000);
    await body((name, payload = {}) => callCommand(sid, name, payload), sid);
  } finally {
    await stop();
  }
  // Closing the session may leave the program in the tray; the next start
  // must not find it holding the single-instance lock (it would hand over to
  // it and leave), so it is ended by its id.
  for (const pid of programsOf(env)) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {}
  }
  await until("the program to end", async () => programsOf(env).length === 0, 15000);
}

const dataDir = (env) => join(env.XDG_DATA_HOME, "Velmor");
const configFile = (env) => join(dataDir(env), "config.json");
const asideFiles = (env) => readdirSync(dataDir(env)).filter((f) => f.startsWith("config.json.broken-"));

// The keyring's state is logged once, as a warning.
async function checkLoggedOnce(call, what) {
  const recent = await call("read_recent_logs", { lines: 2000 });
  const lines = recent.ok ? recent.value.map((l) => JSON.parse(l)) : [];
  const said = lines.filter((e) => e.message.startsWith("Secrets unavailable"));
  check(said.length === 1 && said[0].level === "WARN", `the log says once that secrets are unavailable (${what})`,
    JSON.stringify(said));
}

async function addModel(call, name) {
  const added = await call("add_custom_ai_model", {
    name, provider: "openai", endpoint: "http://127.0.0.1:1", apiKey: `sk-${name}`, modelId: "m",
  });
  check(added.ok, `add_custom_ai_model ${name}`, JSON.stringify(added));
}

async function modelKeys(call) {
  const listed = await call("get_custom_ai_models");
  return listed.ok ? Object.fromEntries(listed.value.map((m) => [m.name, m.provider_config.has_api_key])) : {};
}

async function unreadableConfigKeepsTheKeys() {
  const env = environment("unreadable");
  const stopBus = await startBus(env, "unreadable", false);
  await startKeyring(env);

  await withProgram(env, async (call) => {
    await addModel(call, "uno");
    check((await modelKeys(call)).uno === true, "the model's key is in the keyring");
  });
  const good = readFileSync(configFile(env), "utf8");

  writeFileSync(configFile(env), "{ \"folders\": [");
  await withProgram(env, async (call) => {
    const config = await call("get_config");
    const aside = asideFiles(env);
    check(aside.length === 1, "the unreadable file is set aside", JSON.stringify(aside));
    const notice = config.ok ? (config.value.config_notices ?? []).join(" ") : "";
    check(aside.length === 1 && notice.includes(aside[0]) && notice.includes("No se pudo leer la configuración"),
      "the page is told, in Spanish, under which name", notice);
    const changed = { ...config.value, developer_mode: true };
    delete changed.config_notices;
    const saved = await call("update_config", { config: changed });
    check(saved.ok, "settings save over the defaults", JSON.stringify(saved));
  });

  writeFileSync(configFile(env), good);
  await withProgram(env, async (call) => {
    check((await modelKeys(call)).uno === true, "with the file restored the model has its key again");
  });

  const mistyped = JSON.parse(good);
  mistyped.appearance.font_size = "14";
  mistyped.appearance.theme = "dark";
  writeFileSync(configFile(env), JSON.stringify(mistyped));
  await withProgram(env, async (call) => {
    const config = await call("get_config");
    check(config.ok && config.value.appearance.theme === "dark" && config.value.appearance.font_size === 14,
      "one mistyped member takes its default and the rest stays", JSON.stringify(config.value?.appearance));
    const notice = config.ok ? (config.value.config_notices ?? []).join(" ") : "";
    check(notice.includes("appearance.font_size"), "the page is told which member was reset", notice);
    check((await modelKeys(call)).uno === true, "and the key is still there");
  });
  await stopKeyring(env);
  stopBus();
}

async function lockedKeyringDoesNotStopTheStart() {
  const env = environment("locked");
  // A login keyring with a password and a model's key in it, made in a first session ...
  let stopBus = await startBus(env, "locked-create", false);
  await startKeyring(env);
  await withProgram(env, (call) => addModel(call, "uno"));
  await stopKeyring(env);
  stopBus();

  // ... and a second session whose daemon was never told the password: every
  // read of the collection asks for it through the prompter, which nobody answers.
  stopBus = await startBus(env, "locked", true);
  const daemon = spawn("gnome-keyring-daemon", ["--start", "--components=secrets"], {
    env, stdio: ["ignore", "ignore", "inherit"],
  });
  children.push(daemon);
  await new Promise((resolve) => daemon.once("exit", resolve));

  await withProgram(env, async (call, sid) => {
    check(true, "the window is up with a locked keyring");
    await until("velmor.db", async () => existsSync(join(dataDir(env), "velmor.db")), 30000);
    check(true, "the database is created");
    const config = await call("get_config");
    const saved = await call("update_config", { config: { ...config.value, developer_mode: true } });
    check(saved.ok, "settings without secrets save with the keyring locked", JSON.stringify(saved));
    // A new key is the user's own save: the keyring is asked to unlock, which
    // nobody answers here, until the user cancels the wait.
    await startCommand(sid, "add_custom_ai_model", {
      name: "dos", provider: "openai", endpoint: "http://127.0.0.1:1", apiKey: "sk-dos", modelId: "m",
    });
    const added = await until("the save to end once cancelled", async () => {
      await call("cancel_keyring_prompt");
      await new Promise((r) => setTimeout(r, 500));
      return startedAnswer(sid);
    }, 30000).catch(() => null);
    check(added && !added.ok && String(added.value).includes("El llavero del sistema no está disponible"),
      "a new key is refused with the keyring's reason in Spanish", JSON.stringify(added));
    await checkLoggedOnce(call, "locked");
  });
  check(!readFileSync(configFile(env), "utf8").includes("sk-dos"), "no key is written in clear instead");
  await stopKeyring(env);
  stopBus();

  // Unlocked again, the first model still has its key.
  stopBus = await startBus(env, "locked-unlocked", false);
  await startKeyring(env);
  await withProgram(env, async (call) => {
    check((await modelKeys(call)).uno === true, "the locked session deleted no key");
  });
  await stopKeyring(env);
  stopBus();
}

// Locks the login collection through the Secret Service (no prompt needed).
async function lockCollection(env) {
  const locker = spawn("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
    "['/org/freedesktop/secrets/collection/login']"], { env, stdio: ["ignore", "ignore", "inherit"] });
  const code = await new Promise((resolve) => locker.once("exit", resolve));
  check(code === 0, "the login collection is locked");
}

// A collection locked after the keys were saved lists the items but will not
// give their values: the window says so, the chat does not send an empty key,
// and nothing is deleted.
async function lockedCollectionIsToldAndKeepsTheKeys() {
  const env = environment("locked-collection");
  const stopBus = await startBus(env, "locked-collection", false);
  await startKeyring(env);
  await withProgram(env, async (call) => {
    await addModel(call, "uno");
    const listed = await call("get_custom_ai_models");
    const id = listed.ok ? listed.value.find((m) => m.name === "uno")?.id : undefined;
    const chosen = await call("switch_to_custom_model", { modelId: id });
    check(chosen.ok, "the model is chosen for the chat", JSON.stringify(chosen));
  });
  await lockCollection(env);

  await withProgram(env, async (call) => {
    const config = await call("get_config");
    check((config.value?.config_notices ?? []).some((n) => n.startsWith("El llavero del sistema no está disponible")),
      "the window is told that the saved keys cannot be read", JSON.stringify(config.value?.config_notices));
    const thread = await call("create_chat_thread", { title: "Llavero" });
    const sent = await call("send_chat", { threadId: thread.value, message: "hola" });
    check(!sent.ok && String(sent.value).startsWith("El llavero del sistema no está disponible"),
      "the chat tells why instead of sending an empty key", JSON.stringify(sent));
    const changed = { ...config.value, developer_mode: true };
    delete changed.config_notices;
    const saved = await call("update_config", { config: changed });
    check(saved.ok, "settings save with the collection locked", JSON.stringify(saved));
  });
  await stopKeyring(env);
  stopBus();

  // Unlocked again (a new daemon on a new bus), the key is still there.
  const stopUnlockedBus = await startBus(env, "locked-collection-unlocked", false);
  await startKeyring(env);
  await withProgram(env, async (call) => {
    const keys = await modelKeys(call);
    const recent = await call("read_recent_logs", { lines: 2000 });
    const said = recent.ok ? recent.value.filter((l) => l.includes("Secrets unavailable")) : [];
    check(keys.uno === true, "unlocked again, the model still has its key", JSON.stringify({ keys, said }));
  });
  await stopKeyring(env);
  stopUnlockedBus();
}

async function noSecretServiceStillSaves() {
  const env = environment("none");
  const stopBus = await startBus(env, "none", false);
  await withProgram(env, async (call) => {
    const config = await call("get_config");
    check(config.ok, "get_config answers without a Secret Service", JSON.stringify(config).slice(0, 200));
    check((config.value?.config_notices ?? []).some((n) => n.startsWith("El llavero del sistema no está disponible")),
      "the window is told in Spanish that keys can be neither read nor saved", JSON.stringify(config.value?.config_notices));
    const changed = { ...config.value, appearance: { ...config.value.appearance, theme: "dark" } };
    const saved = await call("update_config", { config: changed });
    check(saved.ok, "update_config saves without a Secret Service", JSON.stringify(saved));
    await checkLoggedOnce(call, "absent");
  });
  const file = JSON.parse(readFileSync(configFile(env), "utf8"));
  check(file.appearance.theme === "dark", "the change is in config.json");
  check(file.advanced.pin === "", "with no PIN in clear text");
  stopBus();
}

async function run() {
  await unreadableConfigKeepsTheKeys();
  await lockedKeyringDoesNotStopTheStart();
  await lockedCollectionIsToldAndKeepsTheKeys();
  await noSecretServiceStillSaves();
}

await runAndExit("velmor-keyring-e2e-", run);
