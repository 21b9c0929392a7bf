// End-to-end update of a copy of the real program in a marked install root:
// the page's bridge asks a fake update server on 127.0.0.1 for the manifest,
// then installs the signed package; the root then holds the package's files
// and the same process runs the new program, which writes its PID.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node update_e2e.mjs <velmor>

import { execFileSync } from "node:child_process";
import { copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, writeFileSync, chmodSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createServer } from "node:http";
import { join } from "node:path";

import { callCommand, check, childRunning, children, environment, runAndExit, scratchDir, startKeyring,
  startSession, until, wd } from "./harness.mjs";

const [velmor] = process.argv.slice(2);
if (!velmor) {
  console.error("usage: update_e2e.mjs <velmor binary>");
  process.exit(2);
}

async function run() {
  const scratch = scratchDir();
  const env = environment("run");
  await startKeyring(env);

  // The install root: a copy of the program and the installer's marker.
  const root = join(scratch, "opt", "Velmor");
  // An installed copy reads its resources from the root.
  cpSync(fileURLToPath(new URL("../../../resources", import.meta.url)), join(root, "resources"), { recursive: true });
  copyFileSync(velmor, join(root, "velmor"));
  chmodSync(join(root, "velmor"), 0o755);
  writeFileSync(join(root, ".velmor-install-root"), "");
  writeFileSync(join(root, "resources", "version.txt"), "1.1.0\n");

  // The new version: a program that records which process runs it.
  const marker = join(scratch, "new-program-ran");
  const tree = join(scratch, "package");
  mkdirSync(join(tree, "resources"), { recursive: true });
  const program = `#!/bin/sh\necho "$$" > '${marker}'\nexec sleep 3\n`;
  writeFileSync(join(tree, "velmor"), program);
  chmodSync(join(tree, "velmor"), 0o755);
  writeFileSync(join(tree, "resources", "version.txt"), "1.2.0\n");
  const pkg = join(scratch, "velmor-1.2.0.tar.gz");
  execFileSync("tar", ["-czf", pkg, "-C", tree, "velmor", "resources"]);
  execFileSync("minisign", ["-G", "-W", "-p", join(scratch, "k.pub"), "-s", join(scratch, "k.key")], { stdio: "ignore" });
  execFileSync("minisign", ["-S", "-s", join(scratch, "k.key"), "-m", pkg], { stdio: "ignore" });
  const signature = readFileSync(`${pkg}.minisig`).toString("base64");
  const packageBytes = readFileSync(pkg);

  const server = createServer((req, res) => {
    if (req.url === "/latest.json") {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({
        version: "1.2.0", notes: "Mejoras de prueba", pub_date: "2026-12-01T00:00:00Z",
        platforms: { "linux-x86_64": { url: `http://127.0.0.1:${server.address().port}/pkg.tar.gz`, signature } },
      }));
    } else if (req.url === "/pkg.tar.gz") {
      res.setHeader("Content-Type", "application/octet-stream");
      res.setHeader("Content-Length", packageBytes.length);
      res.end(packageBytes);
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

  const { sid, stop } = await startSession(env, join(root, "velmor"));
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge", async () =>
      wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }));
    const driverPid = children.find((c) => c.spawnfile === "WebKitWebDriver")?.pid;
    const pid = await until("the program's process", async () => childRunning(driverPid, join(root, "velmor")));
    const logs = await callCommand(sid, "read_recent_logs", { lines: 300 });
    check(logs.ok && !logs.value.some((l) => l.includes("Failed to resolve resource_dir")),
      "the installed copy starts with a resource folder");

    const none = await callCommand(sid, "install_update");
    check(!none.ok && none.value === "No pending update", "install_update before a check is refused",
      JSON.stringify(none));
    const found = await callCommand(sid, "check_for_update");
    check(found.ok && found.value?.version === "1.2.0" && found.value?.body === "Mejoras de prueba",
      "check_for_update offers 1.2.0", JSON.stringify(found));

    // The install never answers: the program restarts. Post it and go on.
    await wd("POST", `/session/${sid}/execute/sync`, {
      script: `window.__VELMOR_IPC__.post(JSON.stringify({ name: "install_update", payload: {}, success: 990001, failure: 990002 })); return true;`,
      args: [],
    });
    const ran = await until("the new program", async () => existsSync(marker) && readFileSync(marker, "utf8").trim(),
      60000);
    check(Number(ran) === pid, "the same process runs the new program", `${ran} vs ${pid}`);
    check(readFileSync(join(root, "velmor")).equals(Buffer.from(program)), "the root holds the new program");
    check(readFileSync(join(root, "resources", "version.txt"), "utf8") === "1.2.0\n" &&
      !existsSync(join(root, "resources", "prompts")), "and the new resources in place of the old");
  } finally {
    await stop();
    server.close();
  }
}

await runAndExit("velmor-update-e2e-", run);
