// The program installed for a user as `make install` does (scripts/install.sh
// with the default prefix, in the run's own HOME), started from its menu
// entry's Exec line under Xvfb, then uninstalled. Checks the entry's fields,
// the icon's sizes, that the window's class is the entry's StartupWMClass,
// that the running program is the install root's and loads its native
// libraries from the root, and that the uninstall leaves nothing of the
// install but keeps the data folder.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node install_e2e.mjs <build folder>

import { execFileSync, spawn } from "node:child_process";
import { existsSync, lstatSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync, mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

import { check, children, environment, runAndExit, until } from "./harness.mjs";

const [buildDir] = process.argv.slice(2);
if (!buildDir) {
  console.error("usage: install_e2e.mjs <build folder>");
  process.exit(2);
}
const installer = fileURLToPath(new URL("../../../scripts/install.sh", import.meta.url));
const sizes = [16, 22, 24, 32, 48, 64, 128, 256, 512];

// Every path below `dir` (folders included), relative to it.
function tree(dir, base = dir, out = new Set()) {
  if (!existsSync(dir)) return out;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    out.add(path.slice(base.length + 1));
    if (entry.isDirectory()) tree(path, base, out);
  }
  return out;
}

// The [Desktop Entry] group's keys.
function desktopEntry(file) {
  const fields = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) fields[line.slice(0, at)] = line.slice(at + 1);
  }
  return fields;
}

// The argument vector of an Exec value: double-quoted words with \ escapes, %% for %.
function execArgs(value) {
  const args = [];
  const re = /"((?:[^"\\]|\\.)*)"|(\S+)/g;
  for (const m of value.matchAll(re)) {
    const word = m[1] !== undefined ? m[1].replace(/\\(.)/g, "$1") : m[2];
    if (/^%[a-zA-Z]$/.test(word)) continue;
    args.push(word.replaceAll("%%", "%"));
  }
  return args;
}

// A PNG's width and height from its header.
function pngSize(file) {
  const bytes = readFileSync(file);
  return bytes.subarray(1, 4).toString() === "PNG" ? [bytes.readUInt32BE(16), bytes.readUInt32BE(20)] : null;
}

// The WM_CLASS pairs of the display's windows, as xwininfo prints them.
function windowClasses() {
  const out = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  return [...out.matchAll(/\("([^"]*)" "([^"]*)"\)/g)].map((m) => [m[1], m[2]]);
}

function install(env, quiet = true) {
  return execFileSync("bash", [installer, "install", buildDir], { env, encoding: "utf8",
    stdio: ["ignore", "pipe", quiet ? "pipe" : "inherit"] });
}

async function run() {
  const env = environment("user");
  // A desktop session's data home: the one the menu reads.
  env.XDG_DATA_HOME = join(env.HOME, ".local", "share");
  const prefix = join(env.HOME, ".local");
  const root = join(prefix, "lib", "velmor");
  const before = tree(env.HOME);

  install(env, false);
  // Installing again replaces the first install.
  const said = install(env, false);
  check(said.includes(root), "the install says where it went", said.trim());
  const installed = [...tree(env.HOME)].filter((p) => !before.has(p));

  const program = join(root, "velmor");
  check(readFileSync(program).equals(readFileSync(
    readFileSync(join(buildDir, "install-files.txt"), "utf8").match(/^program=(.*)$/m)[1])),
  "the install root holds the built program");
  check(existsSync(join(root, ".velmor-install-root")), "the root carries the installer's marker");
  for (const lib of ["vec0.so", "libonnxruntime.so.1"])
    check(existsSync(join(root, "resources", "lib", lib)), `the root carries ${lib}`);
  for (const dir of ["prompts", "python-runtime", "skills"])
    check(existsSync(join(root, "resources", dir)), `the root carries resources/${dir}`);
  const launcher = join(prefix, "bin", "velmor");
  check(lstatSync(launcher).isSymbolicLink() && realpathSync(launcher) === realpathSync(program),
    "the launcher on the PATH starts the root's program", existsSync(launcher) ? readlinkSync(launcher) : "missing");

  const entryFile = join(env.XDG_DATA_HOME, "applications", "velmor.desktop");
  const entry = existsSync(entryFile) ? desktopEntry(entryFile) : {};
  check(readFileSync(entryFile, "utf8").startsWith("[Desktop Entry]\n"), "the menu entry is a desktop entry");
  const expected = { Type: "Application", Name: "Velmor", Icon: "velmor", Terminal: "false",
    Comment: "Asistente de inteligencia artificial para estudiantes y personal de la institución",
    StartupWMClass: "Velmor" };
  for (const [key, value] of Object.entries(expected))
    check(entry[key] === value, `the entry's ${key} is ${value}`, entry[key]);
  check((entry.Categories ?? "").split(";").includes("Education"), "the entry is in the Education category",
    entry.Categories);
  // One main category, or the menu may list the program twice.
  const MAIN = ["AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network", "Office",
    "Science", "Settings", "System", "Utility"];
  const mains = (entry.Categories ?? "").split(";").filter((c) => MAIN.includes(c));
  check(mains.length === 1, "the entry has one main category", entry.Categories);
  let validated = "";
  try {
    validated = execFileSync("desktop-file-validate", [entryFile], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (error) {
    validated = `${error.stdout ?? ""}${error.stderr ?? ""}` || String(error);
  }
  check(validated.trim() === "", "desktop-file-validate finds nothing to say of the entry", validated.trim());
  const args = execArgs(entry.Exec ?? "");
  check(args.length === 1 && args[0] === launcher, "the entry's Exec starts the launcher", entry.Exec);

  const theme = join(env.XDG_DATA_HOME, "icons", "hicolor");
  for (const size of sizes) {
    const file = join(theme, `${size}x${size}`, "apps", "velmor.png");
    const got = existsSync(file) ? pngSize(file) : null;
    check(got && got[0] === size && got[1] === size, `the ${size}x${size} icon is a PNG of that size`,
      JSON.stringify(got));
  }
  check(existsSync(join(theme, "scalable", "apps", "velmor.svg")), "the scalable icon is installed");

  // Started as the menu starts it: the Exec line's program, no shell.
  // An ordinary run makes itself non-dumpable, which closes its /proc entries
  // to this test; the developer's setting keeps them readable.
  const started = spawn(args[0], args.slice(1), { env: { ...env, VELMOR_ALLOW_CORE_DUMPS: "1" }, cwd: env.HOME,
    stdio: ["ignore", "ignore", "inherit"] });
  children.push(started);
  const exited = new Promise((resolve) => started.on("exit", resolve));
  try {
    const windowClass = await until("the installed program's window", () => {
      const found = windowClasses().find(([, cls]) => cls === entry.StartupWMClass);
      return found ?? null;
    }, 60000);
    check(windowClass !== null, "the window's class is the entry's StartupWMClass", JSON.stringify(windowClass));
    check(realpathSync(`/proc/${started.pid}/exe`) === realpathSync(program), "the running program is the root's");
    const maps = await until("the vector library loaded", () => {
      const text = readFileSync(`/proc/${started.pid}/maps`, "utf8");
      return text.includes("vec0.so") ? text : null;
    }, 30000);
    check(maps.includes(join(realpathSync(root), "resources", "lib", "vec0.so")),
      "the program loads the vector library from its own root, not the build's");
    check(existsSync(join(env.XDG_DATA_HOME, "Velmor")), "the program made its data folder");
  } finally {
    started.kill("SIGTERM");
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 15000))]);
    if (started.exitCode === null) started.kill("SIGKILL");
  }

  const removed = execFileSync("bash", [installer, "uninstall"], { env, encoding: "utf8" });
  check(removed.includes("removed"), "the uninstall says what it did", removed.trim());
  const data = join(".local", "share", "Velmor");
  const left = installed.filter((p) => existsSync(join(env.HOME, p)) && !(data === p || data.startsWith(`${p}/`)));
  check(left.length === 0, "the uninstall leaves nothing of the install", left.join(", "));
  check(!existsSync(root) && !existsSync(launcher), "the root and the launcher are gone");
  check(existsSync(join(env.HOME, data)), "the data folder is kept");
  const again = execFileSync("bash", [installer, "uninstall"], { env, encoding: "utf8" });
  check(again.includes("not installed"), "a second uninstall finds nothing to do", again.trim());

  // A launcher of the user's own in the way: the install refuses and leaves it.
  mkdirSync(dirname(launcher), { recursive: true });
  writeFileSync(launcher, "#!/bin/sh\necho mine\n");
  let refused = false;
  try {
    install(env);
  } catch (error) {
    refused = String(error.stderr).includes(launcher);
  }
  check(refused && readFileSync(launcher, "utf8") === "#!/bin/sh\necho mine\n" && !existsSync(root),
    "an install that would replace a file of the user's refuses and leaves it");
}

await runAndExit("velmor-install-e2e-", run);
