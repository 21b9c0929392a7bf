// End-to-end run of the real program under Xvfb, signed in, while the
// institution's back end cannot be reached: once on a loopback port that
// nothing listens on, once on one that accepts and never answers. Asked to
// end by SIGTERM (the tray's "Salir" takes the same path), the process ends;
// the bound below is a liveness check, not a speed goal. A second start made
// while the first is still ending does not open the same data folder.
//
// Usage (from CTest): private_bus.sh -- xvfb-run -a node quit_e2e.mjs <velmor> <fake services>

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";

import { callCommand, check, children, childRunning, environment, freePort, runAndExit, signInEnvironment,
  signInToApp, startKeyring, startSession, syncScript, until, wd } from "./harness.mjs";

const [velmor, fakeServices] = process.argv.slice(2);
if (!velmor || !fakeServices) {
  console.error("usage: quit_e2e.mjs <velmor binary> <fake services>");
  process.exit(2);
}

// A back end that takes connections and never says a word; answers its
// address and how many requests for the configuration it has seen.
async function silentBackEnd() {
  const held = [];
  let configRequests = 0;
  const server = createServer((socket) => {
    held.push(socket);
    socket.on("data", (chunk) => {
      if (chunk.toString("latin1").includes("GET /v1/config")) configRequests++;
    });
    socket.on("error", () => {});
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen: () => configRequests,
    close: () => {
      for (const socket of held) socket.destroy();
      server.close();
    },
  };
}

// True once `pid` has ended (a zombie left for its parent counts as ended).
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

async function quitWith(kind) {
  const env = environment(kind);
  await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  const silent = kind === "silent" ? await silentBackEnd() : null;
  const backend = silent ? silent.url : `http://127.0.0.1:${await freePort()}`;

  const { sid, stop } = await startSession(env, velmor);
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge", async () => syncScript(sid, "return !!window.__VELMOR_IPC__;"));
    const driverPid = children.filter((c) => c.spawnfile === "WebKitWebDriver").at(-1)?.pid;
    const pid = await until("the program's process", async () => childRunning(driverPid, velmor));
    const marked = await callCommand(sid, "mark_setup_complete");
    check(marked.ok, `${kind}: the first-run setup is marked complete`, JSON.stringify(marked));
    // The institution's back end: the address the sign-in's refresh will use.
    const { config_notices: _, ...config } = (await callCommand(sid, "get_config")).value;
    const saved = await callCommand(sid, "update_config", { config: { ...config, backend_url: backend } });
    const now = (await callCommand(sid, "get_config")).value;
    check(saved.ok && now.backend_url === backend, `${kind}: the back end's address is set`,
      JSON.stringify(saved.ok ? now.backend_url : saved.value));
    await signInToApp(sid);

    // The refresh of the remote configuration has begun: failed against the
    // closed port, or waiting inside its request on the silent one.
    if (silent) {
      await until("the configuration request", () => silent.seen() > 0, 30000).catch(async (error) => {
        const logs = await callCommand(sid, "read_recent_logs", { lines: 400 });
        console.log((logs.value ?? []).filter((l) => /config|telemetry|remote|backend/i.test(l)).join("\n"));
        throw error;
      });
    } else {
      await until("the failed configuration fetch", async () => {
        const logs = await callCommand(sid, "read_recent_logs", { lines: 400 });
        return logs.ok && logs.value.some((l) => l.includes("Failed to fetch remote config"));
      }, 30000);
    }
    check(true, `${kind}: the program retries the back end that cannot be reached`);

    const asked = Date.now();
    process.kill(pid, "SIGTERM");
    // Copies started while the first one ends, one every half second until
    // it has gone: each must hand over to it and end. One that runs its
    // set-up (it prints its logger line) while the first still lives would
    // open the same data folder.
    const copies = [];
    const beside = [];
    const launch = () => {
      const copy = spawn(velmor, [], { env, stdio: ["ignore", "pipe", "inherit"] });
      children.push(copy);
      copies.push(copy);
      let out = "";
      copy.stdout.on("data", (chunk) => {
        out += chunk;
        if (!beside.includes(copy.pid) && out.includes("Logger initialized") && !ended(pid)) beside.push(copy.pid);
      });
    };
    launch();
    const launcher = setInterval(() => !ended(pid) && copies.length < 30 && launch(), 500);
    const gone = await until("the program's end", () => ended(pid), 15000).catch(() => false);
    clearInterval(launcher);
    check(gone, `${kind}: the process ends after SIGTERM`,
      gone ? "" : `still running ${Math.round((Date.now() - asked) / 1000)} s after SIGTERM`);
    // The copies still asking the first to answer end within their 3 s.
    await until("the copies to settle", () => copies.every((c) => c.exitCode !== null || c.signalCode !== null ||
      beside.includes(c.pid) || ended(pid)), 10000).catch(() => false);
    check(beside.length === 0, `${kind}: no copy runs beside the ending one (${copies.length} started)`,
      JSON.stringify(beside));
    for (const copy of copies) if (copy.exitCode === null) copy.kill("SIGKILL");
  } finally {
    await stop();
    silent?.close();
  }
}

await runAndExit("velmor-quit-e2e-", async () => {
  await quitWith("closed");
  await quitWith("silent");
});
