// A tool server over standard input and output for server_exit_e2e.mjs: it
// answers the handshake and the tool list, outlives the end of its input and
// notes in <log> what reaches it. "stubborn" ignores SIGTERM as well.
//
// Usage: node exit_peer.mjs <log> [stubborn]

import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [log, mode] = process.argv.slice(2);
const note = (line) => appendFileSync(log, `${line}\n`);
note(`pid ${process.pid}`);
process.on("SIGTERM", () => {
  note("SIGTERM");
  if (mode !== "stubborn") process.exit(0);
});

const send = (m) => process.stdout.write(`${JSON.stringify(m)}\n`);
createInterface({ input: process.stdin }).on("line", (line) => {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  if (m.method === "initialize") {
    send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: m.params?.protocolVersion ?? "2025-06-18",
      capabilities: { tools: {} }, serverInfo: { name: "despedida", version: "1.0" } } });
  } else if (m.method === "notifications/initialized") {
    note("initialized");
  } else if (m.method === "tools/list") {
    send({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "saludo", inputSchema: { type: "object" } }] } });
  } else if (m.id !== undefined) {
    send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});
setInterval(() => {}, 1 << 30);  // the end of the input does not end it
