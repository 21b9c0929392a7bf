// Start-up of the program beside a bare WebKitGTK window that shows one
// letter, measured by the pixels of the screen (window_frames), not by a load
// signal: the first frame with content, and the frame of the usable screen
// (the first frame of the picture the window settles on; for the program
// without a session that is the sign-in screen). The strip at each window's
// right edge is left out of the pictures: an overlay scrollbar shows there at
// load and fades seconds later, which would count as the screen still
// changing. Each data folder is started twice: a first start on fresh data
// and a second start on the data the first one left (stopped as a logout
// would). The runs alternate: bare window, program with empty data, program
// with 1,000,000 chunks in velmor.db (the last argument; each run of it gets
// its copy just before it, so that only one copy is on the disk at a time). After it settles, the idle memory of each
// process tree (PSS). Run inside a D-Bus session under Xvfb; the script
// starts an unlocked keyring itself. With STARTUP_BENCH_FRAMES=<dir> each
// run's pictures are written there. With STARTUP_BENCH_BEFORE=<binary> an
// earlier build of the program also runs, with empty data, alternated with
// the others: its figures are the "before" of the same run. After the table,
// each program's own marks (the start's steps, the page's requests and calls,
// the page's performance marks; VELMOR_STARTUP_PROBE), as medians after the
// spawn: where the time before the usable screen goes. The page's fixed
// loading wait is timed in each start from the page's own marks of its
// beginning and end, and the usable screen is given with and without it.
// Usage: node startup_bench.mjs <velmor> <bare webview> <window_frames> <insert bench> [rounds] [chunks]
import { spawn, execFileSync } from "node:child_process";
import { closeSync, copyFileSync, fsyncSync, mkdtempSync, openSync, mkdirSync, chmodSync, readdirSync, readFileSync, rmSync, statfsSync, writeFileSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";

const [velmor, bare, framesBin, insertBench, roundsText, chunksText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 5);
const chunks = Number(chunksText ?? 1000000);
const framesDir = process.env.STARTUP_BENCH_FRAMES;
const scratch = mkdtempSync(join(tmpdir(), "velmor-bench-"));
const OBSERVE_MS = 10000;
// The picture is taken as settled once it has not changed for this long
// (a blinking caret alternates between pictures that all count as settled).
const SETTLE_MS = 3000;
// The pixels at each window's right edge left out of the pictures: wider
// than the overlay scrollbar.
const STRIP_PX = 16;
// How long a stopped program may take to end before it is killed.
const STOP_MS = 5000;
// The pause after a full copy is written out, before its run starts.
const COPY_SETTLE_MS = 3000;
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

// A watcher that cannot reach the screen (the X server may be between two
// clients) is started again a few times, never waited for without end.
async function startFrames() {
  for (let attempt = 1; ; attempt++) {
    const frames = await tryStartFrames();
    if (frames) return frames;
    if (attempt === 3) throw new Error("window_frames could not watch the screen");
    await sleep(200);
  }
}

async function tryStartFrames() {
  const child = spawn(framesBin, [String(STRIP_PX)], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  let ended = false;
  child.stdout.on("data", (d) => { out += d; });
  child.on("exit", () => { ended = true; });
  while (!out.includes("ready\n")) {
    if (ended) return null;
    await sleep(5);
  }
  return {
    async stop() {
      const exited = ended ? Promise.resolve() : new Promise((r) => child.on("exit", r));
      child.stdin.end();
      await exited;
      return out.split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
    },
  };
}

// Stops a start as a logout would (SIGTERM, the program's own quit), so the
// next start on the same data finds it as a user leaves it; whatever of its
// tree is left after a while is killed.
async function stopTree(child) {
  const tree = processTree(child.pid);
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((r) => child.once("exit", r));
    try { process.kill(child.pid, "SIGTERM"); } catch {}
    await Promise.race([ended, sleep(STOP_MS)]);
  }
  for (const pid of tree.reverse()) {
    try { process.kill(pid, "SIGKILL"); } catch {}
  }
}

// One start: the times (ms after the spawn) of the first frame with content,
// of the usable screen and of the page's own mark (the probe line), and the
// idle PSS. A start that ends early or never shows its page throws: a failed
// run gives no figure.
async function oneStart(name, binary, env) {
  const frames = await startFrames();
  const spawnedAt = process.hrtime.bigint();
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "ignore"] });
  let pageAt = NaN;
  let out = "";
  // The program's marks: "mark <name> <CLOCK_MONOTONIC ms>", the clock of
  // process.hrtime, so each is placed after this spawn.
  const marks = {};
  const spawnMs = Number(spawnedAt) / 1e6;
  child.stdout.on("data", (d) => {
    out += d;
    const lines = out.split("\n");
    out = lines.pop();
    for (const line of lines) {
      if (line.includes("velmor-startup-probe: first-paint") && Number.isNaN(pageAt))
        pageAt = Number(process.hrtime.bigint() - spawnedAt) / 1e6;
      const m = /^velmor-startup-probe: mark (.+) (\d+(?:\.\d+)?)$/.exec(line);
      if (m && !(m[1] in marks && !m[1].startsWith("page "))) marks[m[1]] = Number(m[2]) - spawnMs;
    }
  });
  // Long enough for either program to reach its settled picture and go idle.
  await sleep(OBSERVE_MS);
  const alive = child.exitCode === null && child.signalCode === null;
  const pss = pssMiB(child.pid);
  const stoppedAt = process.hrtime.bigint();
  await stopTree(child);
  const list = await frames.stop();
  const t0 = Number(spawnedAt);
  const ms = (t) => (t - t0) / 1e6;
  const stop = ms(Number(stoppedAt));
  if (framesDir) writeFileSync(join(framesDir, `${name}.json`), JSON.stringify(list.map((f) => ({ ...f, ms: ms(f.t) }))));
  // The pictures shown from the spawn until the stop.
  const before = list.map((f) => ({ ms: ms(f.t), hash: f.hash, content: f.content })).filter((f) => f.ms < stop);
  const after = before.filter((f) => f.ms >= 0);
  const firstContent = after.find((f) => f.content);
  // Settled pictures: the ones on screen during the last SETTLE_MS before the stop.
  const settled = new Set();
  for (let i = 0; i < before.length; i++) {
    const until = i + 1 < before.length ? before[i + 1].ms : stop;
    if (until > stop - SETTLE_MS) settled.add(before[i].hash);
  }
  const usable = after.find((f) => f.content && settled.has(f.hash));
  if (!alive) throw new Error(`${name}: the program ended before the measurement (exit ${child.exitCode})`);
  if (Number.isNaN(pageAt)) throw new Error(`${name}: the page never reported its first paint`);
  if (!firstContent || !usable) throw new Error(`${name}: no settled picture with content on the screen`);
  // The page's fixed wait as it ran in this start (NaN where the page has none).
  const wait = marks["page ready-wait-ended"] - marks["page ready-wait-begun"];
  return { firstContent: firstContent.ms, usable: usable.ms, page: pageAt, pss, marks, wait,
    usableNoWait: usable.ms - (Number.isNaN(wait) ? 0 : wait) };
}

// The machine's GL shader cache is one for all runs, warmed by the first
// pass: on the screen's software GL each shader first costs a compile, a cost
// of the machine (as warm for any other WebKitGTK program), not of a first
// start on fresh data.
const shaderCache = join(scratch, "shader-cache");

function freshEnv(name, withChunks) {
  const root = join(scratch, name);
  const env = { ...process.env, HOME: join(root, "home"), XDG_DATA_HOME: join(root, "xdg"),
    XDG_CACHE_HOME: join(root, "cache"), XDG_CONFIG_HOME: join(root, "config"), XDG_RUNTIME_DIR: join(root, "run"),
    NO_AT_BRIDGE: "1", VELMOR_STARTUP_PROBE: "1", MESA_SHADER_CACHE_DIR: shaderCache };
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"])
    mkdirSync(env[key], { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  if (withChunks) {
    mkdirSync(join(env.XDG_DATA_HOME, "Velmor"), { recursive: true });
    const copy = join(env.XDG_DATA_HOME, "Velmor", "velmor.db");
    copyFileSync(fullDb, copy);
    // Written out before the start: the copy's write-back would otherwise
    // run beside the first start and be counted as its own.
    const fd = openSync(copy, "r");
    fsyncSync(fd);
    closeSync(fd);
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

// The full database and one copy of it must fit beside what the disk holds
// for others (about 4.5 KiB a chunk each, and a margin): a run that would
// fill the disk gives no figure rather than failing everyone's writes.
{
  const fsInfo = statfsSync(scratch);
  const free = fsInfo.bavail * fsInfo.bsize;
  const needed = 2 * chunks * 4608 + 2 ** 30;
  if (free < needed) {
    rmSync(scratch, { recursive: true, force: true });
    killTree(keyring.pid);
    throw new Error(`${(needed / 2 ** 30).toFixed(1)} GiB of free disk needed for ${chunks} chunks, ` +
      `${(free / 2 ** 30).toFixed(1)} GiB free: no figure`);
  }
}

// The full database, written once by the insert benchmark's writer.
const fullDb = join(scratch, "full.db");
try {
  execFileSync(insertBench, ["--fill", fullDb, String(chunks)], { stdio: "inherit" });
} catch (e) {
  rmSync(scratch, { recursive: true, force: true });
  killTree(keyring.pid);
  throw e;
}

const kinds = [
  { key: "bare", label: "bare WebKitGTK, one letter (anchor)", binary: bare, chunks: false },
  { key: "empty", label: "velmor, empty data", binary: velmor, chunks: false },
  { key: "full", label: `velmor, ${chunks} chunks`, binary: velmor, chunks: true },
];
const before = process.env.STARTUP_BENCH_BEFORE;
if (before) kinds.push({ key: "before", label: "velmor before, empty data", binary: before, chunks: false });
const starts = ["first", "second"];
const results = Object.fromEntries(kinds.map((k) => [k.key, { first: [], second: [] }]));
const loads = [];
// The runs in turn: one of each kind that warms the file cache and is not
// counted, then the rounds, each beginning with another kind so that none
// always runs after the same one.
const plan = kinds.map((k) => ({ k, counted: false, roundStart: false }));
for (let i = 0; i < rounds; i++)
  for (let j = 0; j < kinds.length; j++)
    plan.push({ k: kinds[(i + j) % kinds.length], counted: true, roundStart: j === 0 });
try {
  // Every run's data folder is made before the first run: copying the full
  // database leaves the machine slower for a while after, which would be
  // counted as the next start's own. The full copies are the exception:
  // at a million chunks they would not all fit on the disk, so each is made
  // just before its run, written out, and removed after it.
  const envs = plan.map(({ k }, i) => (k.chunks ? null : freshEnv(`${k.key}-${i}`, false)));
  for (const [i, { k, counted, roundStart }] of plan.entries()) {
    if (roundStart) loads.push(loadavg()[0]);
    const env = envs[i] ?? freshEnv(`${k.key}-${i}`, true);
    if (!envs[i]) await sleep(COPY_SETTLE_MS);
    // A first start on fresh data, then a second start on what it left.
    for (const start of starts) {
      const r = await oneStart(`${k.key}-${i}-${start}`, k.binary, env);
      if (counted) results[k.key][start].push(r);
    }
    if (!envs[i]) rmSync(join(scratch, `${k.key}-${i}`), { recursive: true, force: true });
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
  killTree(keyring.pid);
}

const pad = (s, w) => String(s).padStart(w);
const f0 = (x) => (x === undefined ? "-" : x.toFixed(0));
console.log(`start-up by the screen's pixels, ${rounds} alternated runs each, ${cpus().length} cores, ` +
  `load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)} (medians, ms after the spawn; PSS MiB)`);
console.log(`${"program".padEnd(40)} ${"start".padEnd(6)} ${pad("content", 8)} ${pad("usable", 8)} ${pad("min", 6)} ` +
  `${pad("max", 6)} ${pad("page", 6)} ${pad("PSS", 7)}`);
const row = {};
for (const k of kinds) {
  row[k.key] = {};
  for (const start of starts) {
    const rs = results[k.key][start];
    const r = { first: stats(rs.map((x) => x.firstContent)), usable: stats(rs.map((x) => x.usable)),
      page: stats(rs.map((x) => x.page)), pss: stats(rs.map((x) => x.pss)), wait: stats(rs.map((x) => x.wait)),
      usableNoWait: stats(rs.map((x) => x.usableNoWait)) };
    row[k.key][start] = r;
    console.log(`${k.label.padEnd(40)} ${start.padEnd(6)} ${pad(f0(r.first.median), 8)} ${pad(f0(r.usable.median), 8)} ` +
      `${pad(f0(r.usable.min), 6)} ${pad(f0(r.usable.max), 6)} ${pad(f0(r.page.median), 6)} ` +
      `${pad(r.pss.median?.toFixed(1), 7)}`);
  }
}
// Each program's own marks (the bare window's steps too), in the order they
// come: where the time before the usable screen goes.
for (const k of kinds) {
  const names = new Map();
  for (const start of starts)
    for (const r of results[k.key][start])
      for (const [name, at] of Object.entries(r.marks)) if (!names.has(name) || names.get(name) > at) names.set(name, at);
  if (names.size === 0) continue;
  console.log(`marks of ${k.label} (medians, ms after the spawn): first / second start`);
  for (const [name] of [...names].sort((a, b) => a[1] - b[1])) {
    const at = (start) => stats(results[k.key][start].map((r) => r.marks[name] ?? NaN)).median;
    console.log(`  ${name.slice(0, 48).padEnd(48)} ${pad(f0(at("first")), 7)} ${pad(f0(at("second")), 7)}`);
  }
}
const ratio = (a, b) => (a / b).toFixed(2);
const goals = { first: 2, second: 1.5 };
for (const start of starts) {
  const ours = row.empty[start], anchor = row.bare[start];
  console.log(`${start} start: usable screen ${ratio(ours.usable.median, anchor.usable.median)}x the bare window ` +
    `(goal: at most ${goals[start]}x), first content ${ratio(ours.first.median, anchor.first.median)}x; ` +
    `with ${chunks} chunks ${ratio(row.full[start].usable.median, ours.usable.median)}x the start with empty data ` +
    `(goal at 1000000 chunks: at most 1.1x)`);
  // The page shows its loading screen for a fixed wait after its first
  // call: timed in each start from the page's marks, and the start's own
  // part (each start's usable screen less its own wait) beside a bare window
  // that has no such wait.
  for (const k of kinds.filter((k) => k.key !== "bare")) {
    const r = row[k.key][start];
    console.log(`${start} start, ${k.label}: the page's loading wait ${f0(r.wait.median)} ms ` +
      `(${f0(r.wait.min)}-${f0(r.wait.max)}, from its marks); usable screen with it ${f0(r.usable.median)} ms = ` +
      `${ratio(r.usable.median, anchor.usable.median)}x the bare window, without it ${f0(r.usableNoWait.median)} ms = ` +
      `${ratio(r.usableNoWait.median, anchor.usable.median)}x`);
  }
}
if (before)
  for (const start of starts)
    console.log(`${start} start before: usable screen ` +
      `${ratio(row.before[start].usable.median, row.bare[start].usable.median)}x the bare window, first content ` +
      `${ratio(row.before[start].first.median, row.bare[start].first.median)}x, idle PSS ` +
      `${ratio(row.before[start].pss.median, row.bare[start].pss.median)}x`);
for (const start of starts)
  console.log(`idle PSS after the ${start} start: velmor ${row.empty[start].pss.median?.toFixed(1)} MiB beside the ` +
    `bare window's ${row.bare[start].pss.median?.toFixed(1)} MiB ` +
    `(${ratio(row.empty[start].pss.median, row.bare[start].pss.median)}x; goal: at most 1.4x)`);
