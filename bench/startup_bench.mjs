// Times each program from its start to the line "velmor-startup-probe:
// first-paint" on its standard output, alternating the two programs so that
// both see the same machine state. Run under Xvfb.
// Usage: node startup_bench.mjs <velmor> <bare webview> [rounds]
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [velmor, bare, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 7);
const scratch = mkdtempSync(join(tmpdir(), "velmor-bench-"));
const LIMIT_MS = 30000;

function firstPaint(binary, env) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${binary} did not paint within ${LIMIT_MS} ms`));
    }, LIMIT_MS);
    child.stdout.on("data", (data) => {
      out += data;
      if (!out.includes("velmor-startup-probe: first-paint")) return;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      clearTimeout(timer);
      child.kill("SIGKILL");
      child.on("exit", () => resolve(ms));
    });
  });
}

// Every run starts from empty folders: no data, no web cache, no running instance.
function freshEnv(n) {
  const root = join(scratch, String(n));
  const env = { ...process.env, HOME: join(root, "home"), XDG_DATA_HOME: join(root, "xdg"),
    XDG_CACHE_HOME: join(root, "cache"), XDG_RUNTIME_DIR: join(root, "run"), VELMOR_STARTUP_PROBE: "1",
    NO_AT_BRIDGE: "1" };
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"]) mkdirSync(env[key], { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return env;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
};

const times = { velmor: [], bare: [] };
let n = 0;
try {
  await firstPaint(bare, freshEnv(n++)); // warm the file cache for both
  await firstPaint(velmor, freshEnv(n++));
  for (let i = 0; i < rounds; i++) {
    times.bare.push(await firstPaint(bare, freshEnv(n++)));
    times.velmor.push(await firstPaint(velmor, freshEnv(n++)));
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}

const v = stats(times.velmor), b = stats(times.bare);
const row = (name, s) => `${name.padEnd(28)} ${s.median.toFixed(0).padStart(7)} ${s.min.toFixed(0).padStart(7)} ${s.max.toFixed(0).padStart(7)}`;
console.log(`start to first paint, ${rounds} runs each (ms)`);
console.log(`${"program".padEnd(28)} ${"median".padStart(7)} ${"min".padStart(7)} ${"max".padStart(7)}`);
console.log(row("velmor (embedded page)", v));
console.log(row("bare WebKitGTK, empty page", b));
console.log(`velmor's extra start-up time (medians): ${(v.median - b.median).toFixed(0)} ms`);
