// The voice conversation in the real window: WebKit's mock microphone (the
// program turns it on only under automation) records, the fake speech
// service receives the WAV and answers its transcript, the transcript goes
// out as a spoken message and the answer is read aloud.

import { check, until } from "./harness.mjs";

export async function voiceConversation(sid, ui, { services }) {
  const speech = services.speech.replace(/\/+$/, "");
  const state = () => ui.sync(sid, "return document.getElementById('voice-state')?.textContent ?? null;");
  // Voice is on (the media run switched it on): the microphone sits beside the composer.
  await ui.shown(sid, "#voice-open", 20000);
  await ui.click(sid, "#voice-open");
  await ui.shown(sid, "#voice-screen");
  check((await state()) === "Toca para hablar", "the voice screen waits with Toca para hablar", String(await state()));
  await ui.screenshot(sid, "velmor-voice");

  // Every state the screen passes through, sampled from the page itself.
  await ui.sync(sid, `window.__voiceStates = []; const s = document.getElementById('voice-state');
    const seen = () => { const t = s.textContent; if (window.__voiceStates.at(-1) !== t) window.__voiceStates.push(t); };
    seen(); new MutationObserver(seen).observe(s, { childList: true, characterData: true, subtree: true }); return true;`);
  await ui.click(sid, "#voice-tap");
  const errorText = () => ui.sync(sid, "return document.getElementById('voice-error')?.textContent ?? null;");
  const listening = await until("the screen listening", async () => {
    const now = await state();
    return now === "Escuchando..." || (await errorText()) !== null ? now : null;
  }, 10000).catch(() => null);
  const error = await errorText();
  check(listening === "Escuchando..." && error === null, "tapping starts listening through the web view's capture",
    JSON.stringify({ listening, error }));
  if (listening !== "Escuchando...") {
    await ui.pressEscape(sid);
    return;
  }
  await ui.screenshot(sid, "velmor-voice-listening");
  await new Promise((r) => setTimeout(r, 1500)); // a second and a half of the mock microphone
  await ui.click(sid, "#voice-tap");

  const heard = await until("the recording at the speech service", async () => {
    const r = await fetch(`${speech}/last-audio`);
    const body = await r.json();
    return body.riff ? body : null;
  }, 20000).catch(() => null);
  check(heard !== null && heard.format === 1 && heard.rate === 16000 && heard.channels === 1 && heard.bits === 16 &&
      heard.data_bytes > 16000 && heard.data_bytes <= 120 * 32000 && heard.bytes === heard.data_bytes + 44,
    "the mock microphone's sound reaches the speech service as 16 kHz mono 16-bit WAV", JSON.stringify(heard));
  check(heard !== null && heard.content_type === "audio/wav; codecs=audio/pcm; samplerate=16000",
    "the recording is sent with its WAV content type", JSON.stringify(heard?.content_type));

  const said = await until("the spoken message in the chat", () => ui.sync(sid,
    "return [...document.querySelectorAll('.message.user .bubble')].map((b) => b.textContent).find((t) => t.includes('[voz]')) ?? null;"),
  30000).catch(() => null);
  check(said === "[voz] ¿Qué tengo mañana?", "the transcript appears in the chat as the user's message", String(said));
  const read = await until("the answer at the speech service", async () => {
    const body = await (await fetch(`${speech}/last`)).text();
    return body.includes("práctica de laboratorio") ? body : null;
  }, 30000).catch(() => null);
  check(read !== null, "the answer to the spoken message is read aloud", String(read).slice(0, 300));
  const states = await until("the screen back to listening", async () => {
    const seen = await ui.sync(sid, "return window.__voiceStates;");
    return seen.at(-1) === "Toca para hablar" && seen.length > 2 ? seen : null;
  }, 20000).catch(async () => ui.sync(sid, "return window.__voiceStates;"));
  const order = ["Escuchando...", "Procesando...", "Pensando...", "Respondiendo..."];
  check(order.every((s) => states.includes(s)) && order.map((s) => states.indexOf(s)).every((v, i, a) => i === 0 || v > a[i - 1]),
    "the screen goes through Escuchando..., Procesando..., Pensando... and Respondiendo... in order", JSON.stringify(states));
  await ui.screenshot(sid, "velmor-voice-answered");
  await ui.pressEscape(sid);
  await until("the voice screen to close on Escape", async () => !(await ui.sync(sid, "return !!document.getElementById('voice-screen');")), 5000)
    .then(() => check(true, "Escape closes the voice screen"))
    .catch(() => check(false, "Escape closes the voice screen"));
}
