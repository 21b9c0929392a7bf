// Benchmark (not a test): a 2,000-delta answer (about 26 KB) from the fake
// model server, sent as fast as the connection takes it, shown in the real
// window, measured by the page's own marks and frames against the server's
// times of writing the first delta and the last byte; beside a plain client
// (this script's fetch) reading the same stream, alternated round by round,
// median of the rounds. Run inside a D-Bus session under Xvfb.
//
// The page and the server count on the same system clock: the page's time
// origin plus performance.now(), the server in milliseconds since the epoch.
// A handshake through the driver measures what the two still differ by and
// takes it off; the figure that needs no clocks at all (the page's span from
// the first delta to the end shown, less the server's send time) is printed
// beside it.
//
// Usage: node chat_window_bench.mjs <velmor> <fake services> [rounds]
import { loadavg } from "node:os";

import { callCommand, check, clickElement, environment, openApp, runAndExit, shownElement, signInEnvironment,
  signInToApp, startKeyring, startSession, syncScript, typeInto, until } from "../tests/desktop/e2e/harness.mjs";

const [velmor, fakeServices, roundsText] = process.argv.slice(2);
if (!velmor || !fakeServices) {
  console.error("usage: chat_window_bench.mjs <velmor> <fake services> [rounds]");
  process.exit(2);
}
const rounds = Number(roundsText ?? 7);
const QUESTION = "Escribe la lista completa [rafaga]";
const END = "FIN-RAFAGA";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const epochNow = () => performance.timeOrigin + performance.now();

// What the page's clock reads minus this process's, from the driver round
// trip that brackets the page's reading most tightly.
async function clockOffset(sid) {
  let best = null;
  for (let i = 0; i < 9; i++) {
    const before = epochNow();
    const page = await syncScript(sid, "return performance.timeOrigin + performance.now();");
    const after = epochNow();
    const sample = { offset: page - (before + after) / 2, spread: (after - before) / 2 };
    if (!best || sample.spread < best.spread) best = sample;
  }
  return best;
}

// Watches one turn in the page: the store's marks as they are made, and each
// frame's look at the thread (the first text of the answer drawn; the live
// answer gone and the kept one ending with the end mark). Times in the
// page's epoch milliseconds.
const WATCH = `
  const [end] = arguments;
  const abs = (t) => performance.timeOrigin + t;
  window.__benchObserver?.disconnect();
  const w = (window.__benchTurn = { arrived: null, applied: null, flushes: 0, finalArrived: null, finalText: null,
    firstShown: null, endShown: null, endGap: null, text: null });
  let last = null;
  // The answer's window events, counted on their way in (the page puts its
  // receiver back on every call; the wrapper stays in front of it).
  if (!window.__benchEvents) {
    let inner = window.__VELMOR_EVENT__;
    const wrapped = (name, payload) => {
      if (name === "chat-stream-chunk") {
        window.__benchEvents.chunks++;
        window.__benchEvents.lastChunk = performance.now();
      }
      return inner?.(name, payload);
    };
    window.__benchEvents = {};
    Object.defineProperty(window, "__VELMOR_EVENT__", { configurable: true, get: () => wrapped,
      set: (f) => { if (f !== wrapped) inner = f; } });
  }
  Object.assign(window.__benchEvents, { chunks: 0, lastChunk: null });
  const observer = (window.__benchObserver = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name === "chat-delta-arrived") w.arrived ??= abs(e.startTime);
      else if (e.name === "chat-delta-applied") { w.applied ??= abs(e.startTime); w.flushes++; }
      else if (e.name === "chat-final-arrived") w.finalArrived ??= abs(e.startTime);
      else if (e.name === "chat-final-text") w.finalText ??= abs(e.startTime);
    }
  }));
  observer.observe({ type: "mark" });
  const frame = () => {
    const now = abs(performance.now());
    const live = document.querySelector(".message.streaming");
    // The answer's first text, live or, when the whole answer came before
    // the first flush, in the kept message.
    if (w.firstShown === null &&
        (live ?? [...document.querySelectorAll(".message.assistant")].pop())?.textContent.includes("pieza")) w.firstShown = now;
    // Not gated on the observer's entries: they are delivered later, in a
    // task of their own. A fresh chat has no kept answer before this one, and
    // the live one may never be drawn when the whole answer comes at once.
    if (!live) {
      const kept = [...document.querySelectorAll(".message.assistant")].pop();
      const text = kept?.textContent ?? "";
      if (text.includes(end)) {
        w.endShown = now;
        w.endGap = now - last;
        w.chunkEvents = window.__benchEvents.chunks;
        w.lastChunk = abs(window.__benchEvents.lastChunk);
        w.text = { length: text.length, last: text.includes("pieza 01999") };
        return;
      }
    }
    last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;`;

async function serverTimes(speech) {
  const response = await fetch(`${speech}/last-stream-times`);
  return response.json();
}

// One turn in the window: the page's times moved onto this process's clock,
// and the server's times of the same stream.
async function windowRound(sid, speech) {
  await clickElement(sid, "#new-chat");
  await until("an empty chat", () => syncScript(sid, "return !!document.querySelector('.greeting');"));
  const clock = await clockOffset(sid);
  await syncScript(sid, WATCH, [END]);
  await typeInto(sid, "#composer", QUESTION);
  await typeInto(sid, "#composer", "\uE007");
  const page = await until("the whole answer shown", () => syncScript(sid,
    "const w = window.__benchTurn; return w.endShown !== null && w.finalText !== null ? w : null;"), 60000);
  const moved = Object.fromEntries(Object.entries(page).map(([k, v]) =>
    [k, typeof v === "number" && k !== "flushes" && k !== "endGap" && k !== "chunkEvents" ? v - clock.offset : v]));
  return { page: moved, server: await serverTimes(speech), clock };
}

// The same stream read by a plain client: when its first delta and its end
// came, beside the server's times of writing them.
async function anchorRound(model, speech) {
  const response = await fetch(`${model}/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model: "modelo-prueba", stream: true, messages: [{ role: "user", content: QUESTION }] }),
  });
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let firstByte = null, firstDelta = null, text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const now = epochNow();
    firstByte ??= now;
    text += decoder.decode(value, { stream: true });
    if (firstDelta === null && text.includes("pieza")) firstDelta = now;
  }
  const end = epochNow();
  check(text.includes(END), "the plain client read the whole stream");
  return { firstDelta, firstByte, end, server: await serverTimes(speech) };
}

async function run() {
  const env = environment("bench");
  const services = await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  const { sid, stop } = await startSession(env, velmor);
  const win = [], anchor = [], loads = [], clocks = [];
  try {
    await openApp(sid);
    await signInToApp(sid);
    const added = await callCommand(sid, "add_custom_ai_model", { name: "Modelo de prueba", provider: "lmstudio",
      endpoint: services.model, apiKey: "", modelId: "modelo-prueba" });
    if (!added.ok) throw new Error(`add_custom_ai_model: ${JSON.stringify(added.value)}`);
    const used = await callCommand(sid, "switch_to_custom_model", { modelId: added.value?.id ?? "" });
    if (!used.ok) throw new Error(`switch_to_custom_model: ${JSON.stringify(used.value)}`);
    await shownElement(sid, "#composer");
    for (let i = 0; i < rounds + 1; i++) {
      const w = await windowRound(sid, services.speech);
      const a = await anchorRound(services.model, services.speech);
      if (i === 0) continue; // the first turn warms the page and the caches
      check(w.page.text?.last === true, `round ${i}: the window shows the whole answer`, JSON.stringify(w.page.text));
      win.push(w);
      anchor.push(a);
      clocks.push(w.clock);
      loads.push(loadavg()[0]);
    }
  } finally {
    await stop();
  }
  const m = (rows, f) => median(rows.map(f));
  const fmt = (x) => x.toFixed(1);
  const endShown = m(win, (r) => r.page.endShown - r.server.last_byte_ms);
  const anchorEnd = m(anchor, (r) => r.end - r.server.last_byte_ms);
  const firstShown = m(win, (r) => r.page.firstShown - r.page.arrived);
  const firstFromServer = m(win, (r) => r.page.firstShown - r.server.first_delta_ms);
  const anchorFirst = m(anchor, (r) => r.firstDelta - r.server.first_delta_ms);
  const clientRead = m(anchor, (r) => r.end - r.firstByte);
  const sent = m(win, (r) => r.server.last_byte_ms - r.server.first_delta_ms);
  const unaligned = m(win, (r) => (r.page.endShown - r.page.arrived) - (r.server.last_byte_ms - r.server.first_delta_ms));
  console.log(`Chat answer in the window, 2,000 deltas (26 KB) as fast as sent, ${rounds} alternated rounds (median), ` +
    `load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`);
  console.log(`  answer's end shown after the model's last byte   ${fmt(endShown)} ms (goal <= 30 ms) | ` +
    `plain client has it ${fmt(anchorEnd)} ms after (anchor), its whole read ${fmt(clientRead)} ms`);
  console.log(`  first delta shown after its arrival in the page  ${fmt(firstShown)} ms (goal <= 16.7 ms) | ` +
    `after the server wrote it ${fmt(firstFromServer)} ms, plain client ${fmt(anchorFirst)} ms (anchor)`);
  const endEvent = m(win, (r) => r.page.finalArrived - r.server.last_byte_ms);
  console.log(`  where it goes: last byte -> end event in the page ${fmt(endEvent)} ms, ` +
    `-> final text in the store ${fmt(m(win, (r) => r.page.finalText - r.page.finalArrived))} ms, ` +
    `-> frame showing it ${fmt(m(win, (r) => r.page.endShown - r.page.finalText))} ms; ` +
    `the frame before the one showing it ${fmt(m(win, (r) => r.page.endGap))} ms earlier`);
  const flushes = m(win, (r) => r.page.flushes);
  const firstEvent = m(win, (r) => r.page.arrived - r.server.first_delta_ms);
  console.log(`  first delta: server write -> event in the page ${fmt(firstEvent)} ms, ` +
    (flushes > 0 ? `-> live text in the store ${fmt(m(win, (r) => r.page.applied - r.page.arrived))} ms, ` +
      `-> frame ${fmt(m(win, (r) => r.page.firstShown - r.page.applied))} ms; ` : "none drawn live before the end; ") +
    `${flushes} live text flushes a turn; server's send of the stream ${fmt(sent)} ms; ` +
    `${m(win, (r) => r.page.chunkEvents)} "chat-stream-chunk" events a turn, the last ` +
    `${fmt(m(win, (r) => r.page.lastChunk - r.server.last_byte_ms))} ms after the last byte`);
  console.log(`  without the clocks: page's first delta to end shown less the server's send  ${fmt(unaligned)} ms; ` +
    `clock offset page - here ${fmt(m(clocks, (c) => c.offset))} ms (+-${fmt(m(clocks, (c) => c.spread))})`);
}

await runAndExit("velmor-chat-window-bench-", run);
