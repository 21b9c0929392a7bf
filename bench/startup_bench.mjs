// Start-up of the program beside a bare WebKitGTK window that shows one
// letter, measured by the pixels of the screen (window_frames), not by a load
// signal: the first frame with content, and the frame of the usable screen
// (the first frame of the picture the window settles on; for the program
// without a session that is the sign-in screen). The runs alternate: bare
// window, program with empty data, program with 100,000 chunks in velmor.db.
// After it settles, the idle memory of each process tree (PSS). Run inside a
// D-Bus session under Xvfb; the script starts an unlocked keyring itself.
// Usage: node startup_bench.mjs <velmor> <bare webview> <window_frames> <insert bench> [rounds] [chunks]
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, mkdirSync, chmodSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { join } from "node:path";

const [velmor, bare, framesBin, insertBench, roundsText, chunksText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 5);
const chunks = Number(chunksText ?? 100000);
const scratch = mkdtempSync(join(tmpdir(), "velmor-bench-"));
const OBSERVE_MS = 14000;
// The picture is taken as settled once it has not changed for this long
// (a blinking caret alternates between pictures that all count as settled).
const SETTLE_MS = 3000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {}
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++)
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree;
}

// PSS of the process and all its descendants, in MiB.
function pssMiB(root) {
  let kib = 0;
  for (const pid of processTree(root)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (m) kib += Number(m[1]);
    } catch {}
  }
  return kib / 1024;
}

function killTree(root) {
  for (const pid of processTree(root).reverse()) {
    try { process.kill(pid, "SIGKILL"); } catch {}
  }
}

async function startFrames() {
  const child = spawn(framesBin, [], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  while (!out.includes("ready\n")) await sleep(5);
  return {
    async stop() {
      const ended = new Promise((r) => child.on("exit", r));
      child.stdin.end();
      await ended;
      return out.split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
    },
  };
}

// One start: the times (ms after the spawn) of the first frame with content
// and of the usable screen, and the idle PSS.
async function oneStart(binary, env) {
  const frames = await startFrames();
  const spawnedAt = process.hrtime.bigint();
  const child = spawn(binary, [], { env, stdio: ["ignore", "ignore", "ignore"] });
  // Long enough for either program to reach its settled picture and go idle.
  await sleep(OBSERVE_MS);
  const pss = pssMiB(child.pid);
  const killedAt = process.hrtime.bigint();
  killTree(child.pid);
  const list = await frames.stop();
  const t0 = Number(spawnedAt);
  const ms = (t) => (t - t0) / 1e6;
  const stop = ms(Number(killedAt));
  // The pictures shown from the spawn until the kill.
  const before = list.map((f) => ({ ms: ms(f.t), hash: f.hash, content: f.content })).filter((f) => f.ms < stop);
  const after = before.filter((f) => f.ms >= 0);
  const firstContent = after.find((f) => f.content);
  // Settled pictures: the ones on screen during the last SETTLE_MS before the kill.
  const settled = new Set();
  for (let i = 0; i < before.length; i++) {
    const until = i + 1 < before.length ? before[i + 1].ms : stop;
    if (until > stop - SETTLE_MS) settled.add(before[i].hash);
  }
  const usable = after.find((f) => f.content && settled.has(f.hash));
  return { firstContent: firstContent?.ms ?? NaN, usable: usable?.ms ?? NaN, pss };
}

function freshEnv(name, withChunks) {
  const root = join(scratch, name);
  const env = { ...process.env, HOME: join(root, "home"), XDG_DATA_HOME: join(root, "xdg"),
    XDG_CACHE_HOME: join(root, "cache"), XDG_CONFIG_HOME: join(root, "config"), XDG_RUNTIME_DIR: join(root, "run"),
    NO_AT_BRIDGE: "1" };
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"])
    mkdirSync(env[key], { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  if (withChunks) {
    mkdirSync(join(env.XDG_DATA_HOME, "Velmor"), { recursive: true });
    copyFileSync(fullDb, join(env.XDG_DATA_HOME, "Velmor", "velmor.db"));
  }
  return env;
}

const stats = (xs) => {
  const s = [...xs].filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1], n: s.length };
};

// The unlocked keyring of this session, under a home of its own.
const keyringHome = join(scratch, "keyring-home");
mkdirSync(keyringHome, { recursive: true });
const keyring = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets"],
  { env: { ...process.env, HOME: keyringHome }, stdio: ["pipe", "pipe", "inherit"] });
keyring.stdin.end("test\n");
await new Promise((r) => keyring.stdout.on("end", r));

// The full database, written once by the insert benchmark's writer.
const fullDb = join(scratch, "full.db");
execFileSync(insertBench, ["--fill", fullDb, String(chunks)], { stdio: "inherit" });

const kinds = [
  { key: "bare", label: "bare WebKitGTK, one letter (anchor)", binary: bare, chunks: false },
  { key: "empty", label: "velmor, empty data", binary: velmor, chunks: false },
  { key: "full", label: `velmor, ${chunks} chunks`, binary: velmor, chunks: true },
];
const results = Object.fromEntries(kinds.map((k) => [k.key, []]));
let n = 0;
try {
  for (const k of kinds) await oneStart(k.binary, freshEnv(`warm-${n++}`, k.chunks));  // warms the file cache
  for (let i = 0; i < rounds; i++)
    for (const k of kinds) results[k.key].push(await oneStart(k.binary, freshEnv(`run-${n++}`, k.chunks)));
} finally {
  rmSync(scratch, { recursive: true, force: true });
}

const pad = (s, w) => String(s).padStart(w);
console.log(`start-up by the screen's pixels, ${rounds} alternated runs each, ${cpus().length} cores (medians, ms; PSS MiB)`);
console.log(`${"program".padEnd(40)} ${pad("content", 8)} ${pad("usable", 8)} ${pad("min", 6)} ${pad("max", 6)} ${pad("PSS", 7)}`);
const row = {};
for (const k of kinds) {
  const first = stats(results[k.key].map((r) => r.firstContent));
  const usable = stats(results[k.key].map((r) => r.usable));
  const pss = stats(results[k.key].map((r) => r.pss));
  row[k.key] = { first, usable, pss };
  console.log(`${k.label.padEnd(40)} ${pad(first.median?.toFixed(0), 8)} ${pad(usable.median?.toFixed(0), 8)} ` +
    `${pad(usable.min?.toFixed(0), 6)} ${pad(usable.max?.toFixed(0), 6)} ${pad(pss.median?.toFixed(1), 7)}`);
}
const ratio = (a, b) => (a / b).toFixed(2);
console.log(`first content: velmor ${ratio(row.empty.first.median, row.bare.first.median)}x the bare window; ` +
  `usable screen: ${ratio(row.empty.usable.median, row.bare.usable.median)}x the bare window`);
console.log(`usable screen with ${chunks} chunks: ${ratio(row.full.usable.median, row.empty.usable.median)}x the ` +
  `start with empty data (goal: at most 1.05x)`);
console.log(`idle PSS: velmor ${row.empty.pss.median?.toFixed(1)} MiB beside the bare window's ` +
  `${row.bare.pss.median?.toFixed(1)} MiB (${ratio(row.empty.pss.median, row.bare.pss.median)}x)`);
killTree(keyring.pid);
