// End-to-end run of the real program's back end under Xvfb, a private session
// bus and a fresh keyring: the setup hook runs its steps in order, and the
// page reads and changes the configuration and the response styles and uses
// the log commands through the bridge.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node settings_e2e.mjs <velmor>

import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { callCommand, check, environment, runAndExit, startKeyring, startSession, until, wd } from "./harness.mjs";

const [velmor] = process.argv.slice(2);
if (!velmor) {
  console.error("usage: settings_e2e.mjs <velmor binary>");
  process.exit(2);
}

async function run() {
  const env = environment("run");
  await startKeyring(env);

  const { sid, stop } = await startSession(env, velmor);
  const call = (name, payload = {}) => callCommand(sid, name, payload);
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
    const features = messages.findIndex((m) => m.startsWith("MCP EnabledFeatures: calendar="));
    check(features > messages.indexOf("Using placeholder LLM client (models load after authentication)") &&
      features < messages.indexOf("Managed states registered"), "the tool catalogue logs its feature switches",
      messages[features] ?? "missing");
    const retried = await call("retry_python_init");
    check(retried.ok && retried.value === null, "retry_python_init answers null", JSON.stringify(retried));
    // The retry waited for the first set-up, which ran behind the window: after the setup hook.
    const later = await call("read_recent_logs", { lines: 500 });
    const all = later.ok ? later.value.map((l) => JSON.parse(l).message) : [];
    const python = all.indexOf("Python runtime initialized");
    check(python > all.indexOf("Managed states registered"), "the Python runtime is made after the setup hook",
      JSON.stringify(all.slice(0, 60)));
  } finally {
    await stop();
  }

  // An interpreter setting that points nowhere: the start goes on without the
  // runtime, and a retry answers why.
  const broken = environment("no-python");
  broken.VELMOR_SYSTEM_PYTHON = join(broken.HOME, "no-python");
  await startKeyring(broken);
  const second = await startSession(broken, velmor);
  try {
    await wd("POST", `/session/${second.sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge without Python", async () =>
      wd("POST", `/session/${second.sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }));
    // The set-up runs once the window is up, a moment after the page loads.
    let lines = [];
    const failed = (m) => m.startsWith("Python init failed: Falló la configuración del entorno Python");
    await until("the start logs the Python failure", async () => {
      const recent = await callCommand(second.sid, "read_recent_logs", { lines: 500 });
      lines = recent.ok ? recent.value.map((l) => JSON.parse(l).message) : [];
      return lines.some(failed);
    }).catch(() => {});
    check(lines.some(failed), "the start logs the Python failure", JSON.stringify(lines.slice(0, 20)));
    const retried = await callCommand(second.sid, "retry_python_init");
    check(!retried.ok && String(retried.value).includes("Python interpreter not found"),
      "retry_python_init answers the set-up's failure", JSON.stringify(retried));
  } finally {
    await second.stop();
  }
}

await runAndExit("velmor-settings-e2e-", run);
