// End-to-end update of the real program installed by scripts/install.sh,
// through the page's own flow: signed in, the page asks a fake update server
// on 127.0.0.1 for the manifest, offers the newer version in a toast, shows
// the download's percentage once "Actualizar" is clicked, and the program
// installs the signed package and restarts into it in the same process. A
// new driver then connects to the restarted program, whose page says which
// version now runs. The root holds the package's files; the newer program
// reads its resources, scripts included, from the root. Screenshots of the
// offer, the progress and the notice go to <artifacts>/
// (velmor-update-offer.png, velmor-update-progress.png,
// velmor-update-done.png).
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node update_e2e.mjs <velmor> <newer velmor>
//   <newer version> <artifacts> <fake services> <build folder>

import { execFileSync } from "node:child_process";
import { appendFileSync, chmodSync, copyFileSync, cpSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createServer } from "node:http";
import { join } from "node:path";

import { attachSession, callCommand, check, childRunning, children, clickElement, environment, runAndExit,
  saveScreenshot, scratchDir, shownElement, signInEnvironment, signInToApp, startKeyring, startSession, syncScript,
  until, wd } from "./harness.mjs";

const [velmor, newer, newVersion, artifacts, fakeServices, buildDir] = process.argv.slice(2);
if (!velmor || !newer || !newVersion || !artifacts || !fakeServices || !buildDir) {
  console.error("usage: update_e2e.mjs <velmor> <newer velmor> <newer version> <artifacts> <fake services> " +
    "<build folder>");
  process.exit(2);
}

// The toast whose title is `title`, as an XPath.
const toast = (title) => `//div[contains(concat(" ", @class, " "), " toast ")][.//strong="${title}"]`;

// A copy of the source tree's resources at `to`, with `version` in version.txt.
function resources(to, version) {
  cpSync(fileURLToPath(new URL("../../../resources", import.meta.url)), to, { recursive: true });
  writeFileSync(join(to, "version.txt"), `${version}\n`);
}

async function run() {
  const scratch = scratchDir();
  const env = environment("run");
  await signInEnvironment(env, fakeServices);
  await startKeyring(env);

  // The program installed into a prefix of the run's own, as `make install` does.
  const prefix = join(scratch, "prefix");
  execFileSync("bash", [fileURLToPath(new URL("../../../scripts/install.sh", import.meta.url)), "install", buildDir,
    prefix], { env, stdio: ["ignore", "ignore", "inherit"] });
  const root = join(prefix, "lib", "velmor");
  check(readFileSync(join(root, "velmor")).equals(readFileSync(velmor)), "the install root holds the program");
  writeFileSync(join(root, "resources", "version.txt"), "old\n");
  writeFileSync(join(root, "resources", "left-behind.txt"), "only in the old version\n");

  // The new version: the newer program and its resources, whose document
  // scripts ask for their modules again.
  const tree = join(scratch, "package");
  resources(join(tree, "resources"), newVersion);
  appendFileSync(join(tree, "resources", "python-runtime", "scripts", "requirements.txt"), `# ${newVersion}\n`);
  copyFileSync(newer, join(tree, "velmor"));
  chmodSync(join(tree, "velmor"), 0o755);
  const pkg = join(scratch, `velmor-${newVersion}.tar.gz`);
  execFileSync("tar", ["-I", "gzip -1", "-cf", pkg, "-C", tree, "velmor", "resources"]);
  execFileSync("minisign", ["-G", "-W", "-p", join(scratch, "k.pub"), "-s", join(scratch, "k.key")], { stdio: "ignore" });
  // The release signs its version into the trusted comment.
  execFileSync("minisign", ["-S", "-s", join(scratch, "k.key"), "-t", `velmor ${newVersion}`, "-m", pkg],
    { stdio: "ignore" });
  const signature = readFileSync(`${pkg}.minisig`).toString("base64");
  const packageBytes = readFileSync(pkg);

  // The package's first half goes out at once, the rest once the test has
  // seen the progress.
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const half = Math.floor(packageBytes.length / 2);
  const server = createServer((req, res) => {
    if (req.url === "/latest.json") {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({
        version: newVersion, notes: "Mejoras de prueba", pub_date: "2026-12-01T00:00:00Z",
        platforms: { "linux-x86_64": { url: `http://127.0.0.1:${server.address().port}/pkg.tar.gz`, signature } },
      }));
    } else if (req.url === "/pkg.tar.gz") {
      res.setHeader("Content-Type", "application/octet-stream");
      res.setHeader("Content-Length", packageBytes.length);
      res.write(packageBytes.subarray(0, half));
      void released.then(() => res.end(packageBytes.subarray(half)));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  env.VELMOR_UPDATE_MANIFEST_URL = `http://127.0.0.1:${port}/latest.json`;
  env.VELMOR_UPDATE_BETA_MANIFEST_URL = `http://127.0.0.1:${port}/beta.json`;
  env.VELMOR_UPDATE_PUBLIC_KEY = readFileSync(join(scratch, "k.pub")).toString("base64");

  const first = await startSession(env, join(root, "velmor"));
  let after = null;
  let pid = null;
  try {
    const { sid } = first;
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge", async () => syncScript(sid, "return !!window.__VELMOR_IPC__;"));
    const driverPid = children.find((c) => c.spawnfile === "WebKitWebDriver")?.pid;
    pid = await until("the program's process", async () => childRunning(driverPid, join(root, "velmor")));
    const logs = await callCommand(sid, "read_recent_logs", { lines: 300 });
    check(logs.ok && !logs.value.some((l) => l.includes("Failed to resolve resource_dir")),
      "the installed copy starts with a resource folder");

    // Before the page's first check.
    const none = await callCommand(sid, "install_update");
    check(!none.ok && none.value === "No pending update", "install_update before a check is refused",
      JSON.stringify(none));
    const found = await callCommand(sid, "check_for_update");
    check(found.ok && found.value?.version === newVersion && found.value?.body === "Mejoras de prueba",
      `check_for_update offers ${newVersion}`, JSON.stringify(found));

    const marked = await callCommand(sid, "mark_setup_complete");
    check(marked.ok, "the first-run setup is marked complete", JSON.stringify(marked));
    await signInToApp(sid);
    await until("the document scripts' runtime", async () => {
      const recent = await callCommand(sid, "read_recent_logs", { lines: 500 });
      return recent.ok && recent.value.some((l) => l.includes("Python runtime initialized"));
    }, 60000);

    // The page's own check, a few seconds after the sign-in, offers the update.
    const offer = toast(`Velmor v${newVersion} disponible`);
    await shownElement(sid, offer, 30000);
    const install = `${offer}//button[normalize-space()="Actualizar"]`;
    await shownElement(sid, install);
    check(true, `the page offers v${newVersion} with "Actualizar"`);
    await saveScreenshot(sid, artifacts, "velmor-update-offer");

    // The download stops at the first half until the picture is taken.
    await clickElement(sid, install);
    const percent = Math.round((half / packageBytes.length) * 100);
    await shownElement(sid, toast(`Descargando actualización... ${percent}%`), 30000);
    check(true, `the toast shows the download at ${percent}%`);
    await saveScreenshot(sid, artifacts, "velmor-update-progress");
    release();

    // The files are swapped, then the same process runs the root's new program.
    const program = readFileSync(newer);
    await until("the new program in the root", async () => readFileSync(join(root, "velmor")).equals(program), 60000);
    check(true, "the root holds the new program");
    const running = await until("the new program running", async () => childRunning(driverPid, join(root, "velmor")),
      60000);
    check(running === pid, "the same process runs the new program", `${running} vs ${pid}`);
    check(readFileSync(join(root, "resources", "version.txt"), "utf8") === `${newVersion}\n` &&
      !existsSync(join(root, "resources", "left-behind.txt")), "and the new resources in place of the old");

    // The restarted program: its page, signed in still, names the new version.
    after = await attachSession(env, pid);
    const [major, minor] = newVersion.split(".");
    check(after.capabilities?.browserVersion?.startsWith(`${major}.${minor}`), "the restarted program is the new version",
      JSON.stringify(after.capabilities?.browserVersion));
    await wd("POST", `/session/${after.sid}/url`, { url: "velmor://app/" });
    await until("the application after the restart", async () =>
      (await syncScript(after.sid, "return document.querySelector('.app')?.dataset.phase;")) === "app", 40000);
    await shownElement(after.sid, toast(`Velmor actualizado a v${newVersion}`));
    check(true, `after the restart the page says "Velmor actualizado a v${newVersion}"`);
    await saveScreenshot(after.sid, artifacts, "velmor-update-done");
    await until("the new program's document scripts", async () => {
      const recent = await callCommand(after.sid, "read_recent_logs", { lines: 500 });
      return recent.ok && recent.value.some((l) => l.includes("Requirements changed, checking dependencies..."));
    });
    check(true, "the new program reads its document scripts from the root (their requirements changed)");
  } finally {
    if (after) await after.stop();
    await first.stop();
    server.close();
    if (pid) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // gone with its driver
      }
    }
  }
}

await runAndExit("velmor-update-e2e-", run);
