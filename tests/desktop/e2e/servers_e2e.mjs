// End-to-end run of the real program under Xvfb with four configured
// external tool servers: the published "everything" server over standard
// input and output, the same server over streamable HTTP, one whose program
// does not exist, and one that is switched off. The chat's "Herramientas"
// panel lists all four with their state, the failed one with its cause in
// Spanish, and the tools of both connected servers. Screenshot to the
// artifacts folder.
//
// Usage (from CTest): private_bus.sh -- xvfb-run -a node servers_e2e.mjs <velmor> <artifacts> <fake services> <everything index.js>

import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { openApp, callCommand, check, children, clickElement, environment, freePort, runAndExit, saveScreenshot,
  shownElement, signInEnvironment, signInToApp, startKeyring, startSession, syncScript, until, wd } from "./harness.mjs";

const [velmor, artifacts, fakeServices, everything] = process.argv.slice(2);
if (!velmor || !artifacts || !fakeServices || !everything) {
  console.error("usage: servers_e2e.mjs <velmor binary> <artifacts dir> <fake services> <everything index.js>");
  process.exit(2);
}

await runAndExit("velmor-servers-e2e-", async () => {
  const env = environment("servers");
  await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  const port = await freePort();
  const http = spawn(process.execPath, [everything, "streamableHttp"], { env: { ...process.env, PORT: String(port) },
    stdio: ["ignore", "ignore", "ignore"] });
  children.push(http);
  await until("the HTTP server", async () => {
    try {
      await fetch(`http://127.0.0.1:${port}/mcp`);
      return true;
    } catch {
      return false;
    }
  }, 20000);
  const data = join(env.XDG_DATA_HOME, "Velmor");
  mkdirSync(data, { recursive: true });
  const servers = [
    { name: "todo", command: process.execPath, args: [everything, "stdio"], env: {}, enabled: true, auto_connect: true },
    { name: "remoto", command: "", args: [], remote_url: `http://127.0.0.1:${port}/mcp`, env: {}, enabled: true,
      auto_connect: true },
    { name: "ausente", command: join(env.HOME, "no-existe", "servidor-mcp"), args: [], env: {}, enabled: true,
      auto_connect: true },
    { name: "apagado", command: process.execPath, args: [everything, "stdio"], env: {}, enabled: false,
      auto_connect: true },
  ];
  writeFileSync(join(data, "external_servers.json"), JSON.stringify({ servers }, null, 2));

  const { sid, stop } = await startSession(env, velmor);
  try {
    await openApp(sid);
    await signInToApp(sid);
    // Until the start's connections are done: each server connected or failed.
    const listed = await until("the servers' connections", async () => {
      const answer = await callCommand(sid, "list_external_servers");
      const states = answer.ok ? answer.value : [];
      const settled = states.filter((s) => s.status === "connected" || s.status.startsWith("error"));
      return settled.length >= 3 ? states : null;
    }, 60000);
    check(listed.length === 4, "every configured server is listed", JSON.stringify(listed));

    await clickElement(sid, "#tools");
    await shownElement(sid, "#tools-panel");
    await clickElement(sid, "#tools-panel [data-server='external'] .server-head");
    const rows = await until("the external servers in the panel", async () => {
      const r = await syncScript(sid, `return [...document.querySelectorAll('#tools-panel [data-external-server]')]
        .map((li) => ({ name: li.dataset.externalServer, state: li.dataset.state,
          cause: li.querySelector('.server-cause')?.textContent ?? null,
          tools: li.querySelectorAll('.server-tools button').length }));`);
      return r.length === 4 ? r : null;
    });
    const row = (name) => rows.find((r) => r.name === name) ?? {};
    check(row("todo").state === "conectado" && row("todo").tools > 0, "the stdio server is connected with its tools",
      JSON.stringify(row("todo")));
    check(row("remoto").state === "conectado" && row("remoto").tools > 0, "the HTTP server is connected with its tools",
      JSON.stringify(row("remoto")));
    check(row("ausente").state === "error" && (row("ausente").cause ?? "").startsWith("No se encontró el programa"),
      "the server whose program is missing shows the cause in Spanish", JSON.stringify(row("ausente")));
    check(row("apagado").state === "desconectado", "the switched-off server is listed as desconectado",
      JSON.stringify(row("apagado")));
    await syncScript(sid, `document.querySelector("#tools-panel [data-external-server='ausente']")
      .scrollIntoView({ block: "center" });`);
    await saveScreenshot(sid, artifacts, "velmor-tools-servers");
  } finally {
    await stop();
  }
});
