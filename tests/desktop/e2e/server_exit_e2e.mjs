// End-to-end run of the real program under Xvfb with two external tool
// servers that outlive the end of their input, one of which also ignores
// SIGTERM. Asked to end by SIGTERM, the program quits as from its tray: each
// server gets SIGTERM, the stubborn one is killed after its grace, and the
// program ends with status 0. Killed with SIGKILL, it takes the servers with
// it.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node server_exit_e2e.mjs <velmor>

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { check, children, environment, runAndExit, until } from "./harness.mjs";

const [velmor] = process.argv.slice(2);
if (!velmor) {
  console.error("usage: server_exit_e2e.mjs <velmor binary>");
  process.exit(2);
}
const PEER = join(dirname(fileURLToPath(import.meta.url)), "exit_peer.mjs");

const noted = (log) => (existsSync(log) ? readFileSync(log, "utf8").split("\n") : []);
const pidIn = (log) => Number((noted(log).find((l) => l.startsWith("pid ")) ?? "pid 0").slice(4));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// A plain run with both servers connected; answers the program and the logs.
async function startWithServers(name) {
  const env = environment(name);
  const data = join(env.XDG_DATA_HOME, "Velmor");
  mkdirSync(data, { recursive: true });
  const logs = { gentle: join(env.HOME, "gentle.log"), stubborn: join(env.HOME, "stubborn.log") };
  const servers = Object.entries(logs).map(([server, log]) => ({ name: server, command: process.execPath,
    args: [PEER, log, ...(server === "stubborn" ? ["stubborn"] : [])], enabled: true, auto_connect: true }));
  writeFileSync(join(data, "external_servers.json"), JSON.stringify({ servers }, null, 2));
  const app = spawn(velmor, [], { env, stdio: ["ignore", "ignore", "inherit"] });
  children.push(app);
  const exited = new Promise((resolve) => app.on("exit", (code, signal) => resolve({ code, signal })));
  await until("both servers connected", () => Object.values(logs).every((l) => noted(l).includes("initialized")),
    60000);
  return { app, exited, logs };
}

async function endedBySigterm() {
  const { app, exited, logs } = await startWithServers("term");
  const stubborn = pidIn(logs.stubborn);
  app.kill("SIGTERM");
  const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 30000))]);
  check(end.code === 0, "SIGTERM ends the program with status 0", JSON.stringify(end));
  for (const [server, log] of Object.entries(logs))
    check(noted(log).includes("SIGTERM"), `the ${server} server was asked to end with SIGTERM`, noted(log).join("|"));
  check(!alive(stubborn), "the server that ignores SIGTERM did not outlive the program", String(stubborn));
}

async function killed() {
  const { app, exited, logs } = await startWithServers("kill");
  const pids = Object.values(logs).map(pidIn);
  app.kill("SIGKILL");
  await exited;
  const gone = await until("the servers to end", () => pids.every((p) => !alive(p)), 10000).catch(() => false);
  check(gone, "SIGKILL to the program takes its servers with it", JSON.stringify(pids.filter(alive)));
}

await runAndExit("velmor-server-exit-e2e-", async () => {
  await endedBySigterm();
  await killed();
});
