// End-to-end run of the real program with a keyring that prompts: a fresh
// HOME whose keyring daemon has no collection yet, so storing the session at
// sign-in makes it ask for a new keyring's password. The prompter is the
// test's own (it owns the system prompter's name on a private bus), so the
// test sees each prompt and answers or dismisses it. Second launches come at
// each moment of the first: while it starts, while its keyring prompt shows.
//
// Usage (from CTest): xvfb-run -a node keyring_prompt_e2e.mjs <velmor> <fake services> <fake prompter>

import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";

import { callCommand, check, children, clickElement, environment, runAndExit, shownElement,
  signInEnvironment, startBus, startCommand, startedAnswer, startSession, syncScript, typeInto, until, wd }
  from "./harness.mjs";

const [velmor, fakeServices, fakePrompter] = process.argv.slice(2);
if (!velmor || !fakeServices || !fakePrompter) {
  console.error("usage: keyring_prompt_e2e.mjs <velmor> <fake services> <fake prompter>");
  process.exit(2);
}

const KEYRING_TEXT = "Confirma el llavero del sistema en la ventana que se ha abierto";

// The test's prompter: its lines, and a way to answer.
async function startPrompter(env) {
  const prompter = spawn(fakePrompter, [], { env, stdio: ["pipe", "pipe", "inherit"] });
  children.push(prompter);
  const lines = [];
  createInterface({ input: prompter.stdout }).on("line", (line) => lines.push(line));
  await until("the prompter to own its name", async () => lines.includes("ready"));
  return {
    lines,
    count: (prefix) => lines.filter((l) => l.startsWith(prefix)).length,
    send: (text) => prompter.stdin.write(`${text}\n`),
  };
}

// One call to the keyring's service object; its printed answer.
async function secretService(env, method, ...args) {
  const query = spawn("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
    "/org/freedesktop/secrets", "--method", `org.freedesktop.Secret.Service.${method}`, ...args],
  { env, stdio: ["ignore", "pipe", "inherit"] });
  let text = "";
  query.stdout.on("data", (chunk) => (text += chunk));
  await new Promise((resolve) => query.once("exit", resolve));
  return text.trim();
}

// The unlocked items the keyring holds that match `attributes` (a GVariant dictionary).
async function storedItems(env, attributes) {
  const unlocked = /^\(\[([^\]]*)\]/.exec(await secretService(env, "SearchItems", attributes))?.[1] ?? "";
  return unlocked.split(",").map((s) => s.trim()).filter((s) => s.startsWith("objectpath") || s.startsWith("'/"));
}
const storedSessions = (env) => storedItems(env, "{'service': 'Velmor-Desktop', 'account': 'oauth-tokens'}");


// A second launch: it hands over to the running program and ends at once.
async function secondLaunch(env, what) {
  const second = spawn(velmor, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  children.push(second);
  let errors = "";
  second.stderr.on("data", (chunk) => (errors += chunk));
  const code = await new Promise((resolve) => second.once("exit", (c, signal) => resolve(signal ?? c)));
  check(code === 0, `a second launch ${what} hands over and ends`, `exit ${code}: ${errors.slice(-400)}`);
}

// The ids of this binary's processes running with `env`'s HOME.
function programsOf(env) {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0] !== velmor) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${env.HOME}`)) pids.push(Number(entry));
    } catch {}
  }
  return pids;
}

// The processes whose parent is `pid`, and a process's environment.
function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}
function environOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").filter(Boolean);
  } catch {
    return [];
  }
}

const phase = (sid) => syncScript(sid, "return document.querySelector('.app')?.dataset.phase ?? null;");
// Past the sign-in: the first-run set-up or the application.
const signedIn = async (sid) => ["setup", "app"].includes(await phase(sid));

async function run() {
  const env = environment("prompting");
  await startBus(env, "prompt", false);
  const prompter = await startPrompter(env);
  // No --unlock and a fresh HOME: the daemon has no keyring to store into yet.
  const daemon = spawn("gnome-keyring-daemon", ["--start", "--components=secrets"], {
    env, stdio: ["ignore", "ignore", "inherit"],
  });
  children.push(daemon);
  await new Promise((resolve) => daemon.once("exit", resolve));
  await signInEnvironment(env, fakeServices);

  const { sid, stop } = await startSession(env, velmor);
  try {
    // Second launches while the first starts (its window may not exist yet).
    for (let i = 0; i < 3; i++) await secondLaunch(env, `while the first starts (${i + 1})`);
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await until("the sign-in screen", async () => (await phase(sid)) === "signin", 30000);
    check(true, "the sign-in screen shows with a keyring that would prompt");

    check(prompter.count("prompting") === 0, "the start made the keyring ask nothing",
      JSON.stringify(prompter.lines));

    // First attempt: the prompt shows, the page says so, the user gives up.
    await typeInto(sid, "#signin-email", "usuaria.uno@alumnos.brenlow.example");
    await clickElement(sid, "#signin-submit");
    await until("the keyring's prompt", async () => prompter.count("prompting") === 1, 30000);
    const dialog = await shownElement(sid, "#signin-keyring", 20000);
    const text = await wd("GET", `/session/${sid}/element/${dialog}/text`);
    check(text.includes(KEYRING_TEXT), "the sign-in dialog asks to answer the keyring's window", text);
    // Past the short call limit (3 s) the prompt is still open and the window answers.
    for (let i = 0; i < 40 && prompter.count("closed") === 0; i++) await new Promise((r) => setTimeout(r, 100));
    check(prompter.count("closed") === 0, "the prompt stays open past the short call limit");
    const config = await callCommand(sid, "get_config");
    check(config.ok, "the window answers while the prompt is open", JSON.stringify(config).slice(0, 200));
    await secondLaunch(env, "while the keyring prompt shows");
    await clickElement(sid, "#signin-keyring-cancel");
    const error = await shownElement(sid, "#signin-error", 20000);
    const reason = await wd("GET", `/session/${sid}/element/${error}/text`);
    check(reason.includes("no se confirmó el llavero del sistema"), "the sign-in dialog says why", reason);
    await until("the prompt to close", async () => prompter.count("closed") >= 1, 20000);
    check((await storedSessions(env)).length === 0, "no session is stored");

    // Second attempt: the keyring is asked again, and the answer signs in.
    await clickElement(sid, "#signin-submit");
    await until("the keyring's second prompt", async () => prompter.count("prompting") === 2, 30000);
    const asked = Date.now();
    prompter.send("answer contraseña-de-prueba");
    const through = await until("the sign-in to go through", () => signedIn(sid), 10000).catch(() => false);
    check(through && Date.now() - asked < 10000, "the sign-in completes once the prompt is answered",
      JSON.stringify(prompter.lines));
    check((await storedSessions(env)).length === 1, "the session is in the new keyring");
    await secondLaunch(env, "after the sign-in");
    check(await signedIn(sid), "the first program still runs, signed in");

    // The web view's helper processes are started by the library from the
    // program's environment: none of the program's own settings reach them.
    const helpers = programsOf(env).flatMap((pid) => childrenOf(pid));
    const leaked = helpers.flatMap((pid) => environOf(pid).filter((e) => e.startsWith("VELMOR_")));
    check(helpers.length > 0 && leaked.length === 0, "the web view's processes get none of the program's settings",
      JSON.stringify({ helpers: helpers.length, leaked: leaked.map((e) => e.split("=")[0]) }));

    // A model key saved while the keyring is locked: the keyring asks to
    // unlock it, the window keeps answering, and the answer saves the key.
    const collection = /objectpath '([^']+)'/.exec(await secretService(env, "ReadAlias", "default"))?.[1];
    check(Boolean(collection), "the keyring has a default collection");
    await secretService(env, "Lock", `['${collection}']`);
    await startCommand(sid, "add_custom_ai_model", {
      name: "Modelo de prueba", provider: "openai", endpoint: "http://127.0.0.1:9/v1", apiKey: "clave-de-prueba",
      modelId: "modelo-prueba", supportsReasoning: false,
    });
    await until("the keyring's unlock prompt", async () => prompter.count("prompting") === 3, 30000);
    for (let i = 0; i < 40; i++) await new Promise((r) => setTimeout(r, 100));
    const during = await callCommand(sid, "get_config");
    check(during.ok, "the window answers while the keyring asks for the model key");
    check((await startedAnswer(sid)) === null, "the model key's save waits for the keyring past the short limit",
      JSON.stringify(await startedAnswer(sid)));
    prompter.send("answer contraseña-de-prueba");
    const added = await until("the model to be saved", () => startedAnswer(sid), 10000).catch(() => null);
    check(added?.ok === true, "the model is saved once the keyring is unlocked", JSON.stringify(added).slice(0, 300));
    check((await storedItems(env, "{'service': 'Velmor-Desktop-Config'}")).length >= 1,
      "the model key is in the keyring");
  } finally {
    // Closing the session may leave the program in the tray (its own window
    // was brought up by the second launches): the driver is not waited on
    // for long, and the program is ended by its id.
    await Promise.race([stop(), new Promise((r) => setTimeout(r, 10000))]);
    for (const pid of programsOf(env)) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {}
    }
    await until("the program to end", async () => programsOf(env).length === 0, 15000).catch(() => {});
  }
}

await runAndExit("velmor-keyring-prompt-e2e-", run);
