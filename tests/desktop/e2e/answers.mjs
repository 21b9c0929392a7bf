// The chat's answers and composer as the window shows them, after a first
// turn: the copy menu, long unbroken words, a long answer's end, a failed
// turn, the narrowest window, and a 5 MB answer that must leave the page
// answering. The fake model server answers the marks "[token]", "[largo]",
// "[falla]" and "[5mb]" in the question (tests/support/fake_services_main.cpp).

import { callCommand, check, until, wd } from "./harness.mjs";

// `ui`: the run's helpers { sync, shown, click, type, screenshot }.
export async function answers(sid, ui) {
  await copyMenu(sid, ui);
  await longToken(sid, ui);
  await longAnswer(sid, ui);
  await failedTurn(sid, ui);
  await narrowWindow(sid, ui);
  await hugeAnswer(sid, ui);
}

const rectOf = (sid, ui, css) => ui.sync(sid, `const e = document.querySelector(${JSON.stringify(css)});
  if (!e) return null; const r = e.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height,
    vw: window.innerWidth, vh: window.innerHeight };`);

const onScreen = (r) => r !== null && r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= r.vw && r.bottom <= r.vh;
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

async function newChat(sid, ui) {
  await ui.click(sid, "#new-chat");
  await until("an empty chat", () => ui.sync(sid, "return !!document.querySelector('.greeting');"));
}

async function ask(sid, ui, question) {
  await ui.type(sid, "#composer", question);
  await ui.type(sid, "#composer", "\uE007");
}

// Waits until the thread holds a finished answer whose last piece of text
// contains `mark`, and no answer streams.
async function answered(sid, ui, mark, timeoutMs = 30000) {
  return until(`the answer with ${mark}`, () => ui.sync(sid, `
    if (document.querySelector('.message.streaming')) return false;
    const done = [...document.querySelectorAll('.message.assistant[data-status="done"]')].pop();
    const pieces = done ? done.querySelectorAll('.plain-chunk') : [];
    const text = pieces.length ? pieces[pieces.length - 1].textContent : done ? done.textContent : '';
    return text.includes(${JSON.stringify(mark)});`), timeoutMs);
}

const endOfView = (sid, ui) => ui.sync(sid, `const m = document.querySelector('.messages');
  return { gap: m.scrollHeight - m.scrollTop - m.clientHeight, button: !!document.querySelector('.to-bottom') };`);

// A turn in which the model writes a file: the approval card names the file
// and shows its content as labelled text, and once allowed the file is the
// user's to open, like a file chosen by hand.
export async function writtenFileTurn(sid, ui, home) {
  const file = `${home}/resumenes/resumen_clase.md`;
  const before = await callCommand(sid, "get_file_metadata_for_chat", { path: file });
  await newChat(sid, ui);
  await ask(sid, ui, "Guarda un resumen de la clase [escribe]");
  await ui.shown(sid, ".approval", 30000);
  const card = await ui.sync(sid, "return document.querySelector('.approval').innerText;");
  check(card.includes("Archivo") && card.includes("resumen_clase.md") && card.includes("Contenido") &&
    card.includes("La luz se vuelve azúcar") && !card.includes('{"'),
  "the approval card names the file and shows its content, not raw JSON", card);
  await ui.screenshot(sid, "velmor-approval-write");
  await ui.click(sid, ".approval .approval-actions button.primary");
  await answered(sid, ui, "Guardé el resumen");
  const after = await callCommand(sid, "get_file_metadata_for_chat", { path: file });
  check(!before.ok && after.ok && after.value?.name === "resumen_clase.md",
    "a file the assistant wrote with approval can be opened", JSON.stringify([before, after]));
}

// A turn in which the model reads the calendar: the tool step and the
// answer with its citation of the event.
export async function calendarTurn(sid, ui) {
  const on = await callCommand(sid, "update_integration", { integration: "calendar", enabled: true });
  check(on.ok, "the calendar tools are switched on", JSON.stringify(on));
  await newChat(sid, ui);
  await ask(sid, ui, "¿Qué tengo el martes? [agenda]");
  await answered(sid, ui, "Claustro");
  // A calendar search is shown as a search group of its source.
  const step = await ui.sync(sid, "return [...document.querySelectorAll('.message.assistant .search-group')]" +
    ".map((e) => e.dataset.sources).pop() ?? null;");
  check(step === "Calendario", "the calendar step is shown in the answer", String(step));
  const chip = await ui.sync(sid, "const c = [...document.querySelectorAll('.message.assistant .cite-chip')].pop(); " +
    "return c ? [c.textContent, c.getAttribute('title')] : null;");
  check(chip !== null && /Claustro/.test(chip.join(" ")), "the answer cites the calendar event", JSON.stringify(chip));
  // The earlier turns' toasts go first, so the picture shows the answer alone.
  await until("the toasts to end", async () => !(await ui.sync(sid, "return !!document.querySelector('.toast');")), 8000)
    .catch(() => {});
  await ui.screenshot(sid, "velmor-chat-calendar");
}

async function keys(sid, ...actions) {
  await wd("POST", `/session/${sid}/actions`, { actions: [{ type: "key", id: "kb", actions }] });
}

async function copyMenu(sid, ui) {
  await ui.click(sid, ".message.assistant[data-status='done'] button[aria-label='Copiar']");
  const menu = await ui.shown(sid, ".copy-popover", 5000);
  const hit = await ui.sync(sid, `const m = document.querySelector('.copy-popover');
    const r = m.getBoundingClientRect();
    const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { inside: !!e && m.contains(e), width: r.width, height: r.height, text: m.textContent };`);
  check(hit.inside && hit.width > 50 && hit.height > 30 && hit.text.includes("Copiar texto"),
    "the copy menu of an answer is drawn on top and can be clicked", JSON.stringify(hit));
  await ui.screenshot(sid, "velmor-copy-menu");
  const item = Object.values(await wd("POST", `/session/${sid}/element/${menu}/element`,
    { using: "xpath", value: ".//button[normalize-space()='Copiar texto']" }))[0];
  await wd("POST", `/session/${sid}/element/${item}/click`, {});
  // What was copied comes back through the system clipboard into the composer.
  await ui.click(sid, "#composer");
  await keys(sid, { type: "keyDown", value: "\uE009" }, { type: "keyDown", value: "v" },
    { type: "keyUp", value: "v" }, { type: "keyUp", value: "\uE009" });
  const pasted = await until("the pasted answer", () =>
    ui.sync(sid, "return document.getElementById('composer').value;"), 5000).catch(() => "");
  check(pasted.includes("Fase luminosa: en los tilacoides") && !pasted.includes("**"),
    "Copiar texto puts the answer without Markdown on the clipboard", pasted);
  await wd("POST", `/session/${sid}/element/${await ui.shown(sid, "#composer")}/clear`, {});
}

async function longToken(sid, ui) {
  await newChat(sid, ui);
  const token = "t".repeat(500);
  await ui.type(sid, "#composer", `[token] ${token}`);
  const typed = await rectOf(sid, ui, "#send");
  check(onScreen(typed), "with a 500-character word typed the send button stays on screen", JSON.stringify(typed));
  await ui.type(sid, "#composer", "\uE007");
  await answered(sid, ui, "Fin de los tokens.");
  const layout = await ui.sync(sid, `const m = document.querySelector('.messages');
    return { page: document.documentElement.scrollWidth - window.innerWidth, messages: m.scrollWidth - m.clientWidth };`);
  const send = await rectOf(sid, ui, "#send");
  check(onScreen(send) && layout.page <= 0 && layout.messages <= 0,
    "a 500-character word and long code in the thread leave the chat inside the window",
    JSON.stringify({ send, layout }));
  const code = await ui.sync(sid, `const p = document.querySelector('.message.assistant[data-status="done"] pre');
    return p ? { scroll: p.scrollWidth > p.clientWidth, fits: p.getBoundingClientRect().right <= window.innerWidth } : null;`);
  check(code !== null && code.scroll && code.fits, "a long code line scrolls inside its block", JSON.stringify(code));
  await ui.screenshot(sid, "velmor-long-token");

  // Shift+Enter lines make the composer grow.
  const one = (await rectOf(sid, ui, "#composer")).height;
  for (const [i, line] of ["uno", "dos", "tres", "cuatro"].entries()) {
    if (i > 0) await keys(sid, { type: "keyDown", value: "\uE008" }, { type: "keyDown", value: "\uE007" },
      { type: "keyUp", value: "\uE007" }, { type: "keyUp", value: "\uE008" });
    await ui.type(sid, "#composer", line);
  }
  const lines = await ui.sync(sid, "return document.getElementById('composer').value;");
  const four = (await rectOf(sid, ui, "#composer")).height;
  check(lines === "uno\ndos\ntres\ncuatro" && four > one * 2.5, "the composer grows with its Shift+Enter lines",
    JSON.stringify({ lines, one, four }));
  await ui.screenshot(sid, "velmor-composer-rows");
  await wd("POST", `/session/${sid}/element/${await ui.shown(sid, "#composer")}/clear`, {});
}

async function longAnswer(sid, ui) {
  await newChat(sid, ui);
  await ask(sid, ui, "[largo] Dame un resumen largo");
  await answered(sid, ui, "Fin de la respuesta larga.");
  // The finished answer may still be laid out once more.
  const end = await until("the view at the end", async () => {
    const e = await endOfView(sid, ui);
    return e.gap < 40 && !e.button ? e : null;
  }, 3000).catch(async () => endOfView(sid, ui));
  check(end.gap < 40 && !end.button, "after a long answer the view shows its end", JSON.stringify(end));
  await ui.screenshot(sid, "velmor-long-answer");

  await ui.sync(sid, "document.querySelector('.messages').scrollTop = 0; return true;");
  await ui.shown(sid, ".to-bottom", 5000);
  const button = await rectOf(sid, ui, ".to-bottom");
  const style = await ui.sync(sid, "const s = getComputedStyle(document.querySelector('.to-bottom')); " +
    "return [s.backgroundColor, s.borderRadius];");
  check(onScreen(button) && style[0] !== "rgba(0, 0, 0, 0)",
    "scrolled up, the go-to-end button shows, drawn as a button", JSON.stringify({ button, style }));
  await ui.screenshot(sid, "velmor-to-end-button");
  await ui.click(sid, ".to-bottom");
  const back = await until("the end again", async () => {
    const e = await endOfView(sid, ui);
    return e.gap < 40 && !e.button ? e : null;
  }, 5000).catch(() => null);
  check(back !== null, "the button goes to the end and hides");

  // Another thread, then this one again: it opens at its end.
  await ui.sync(sid, "document.querySelector('.messages').scrollTop = 0; return true;");
  await ui.click(sid, ".thread-list li:not(.active) button.thread");
  await until("the other thread", () => ui.sync(sid,
    "return !document.querySelector('.thread-list li.active')?.textContent.includes('[largo]');"));
  const titles = await ui.sync(sid, "return [...document.querySelectorAll('.thread-list li button.thread .title')]" +
    ".map((t) => t.textContent);");
  const at = titles.findIndex((t) => t.includes("[largo]"));
  await ui.click(sid, `.thread-list li:nth-child(${at + 1}) button.thread`);
  let last = null;
  const reopened = await until("the long thread at its end", async () => {
    last = await ui.sync(sid, `const m = document.querySelector('.messages');
      return { title: document.querySelector('.chat-title').textContent, height: m.scrollHeight,
        client: m.clientHeight, gap: m.scrollHeight - m.scrollTop - m.clientHeight };`);
    return last.title.includes("[largo]") && last.height > last.client * 2 && last.gap < 40;
  }, 10000).catch(() => false);
  check(reopened, "a thread opens at its end", JSON.stringify({ titles, last }));
}

async function failedTurn(sid, ui) {
  await newChat(sid, ui);
  const question = "[falla] hola";
  await ask(sid, ui, question);
  const error = await until("the error under the question", () =>
    ui.sync(sid, "return document.querySelector('.message.user .send-error')?.textContent;"), 30000);
  const state = await ui.sync(sid, "return { bubble: document.querySelector('.message.user .bubble')?.textContent, " +
    "draft: document.getElementById('composer').value };");
  check(error.includes("Error") && state.bubble === question && state.draft === question,
    "a failed turn keeps the question with its error, and the draft can be sent again",
    JSON.stringify({ error, ...state }));
  await ui.shown(sid, ".toast", 5000);
  const toast = await rectOf(sid, ui, ".toast");
  const send = await rectOf(sid, ui, "#send");
  const composer = await rectOf(sid, ui, ".composer");
  check(toast && send && !overlap(toast, send) && !overlap(toast, composer), "the error toast leaves the composer clear",
    JSON.stringify({ toast, send }));
  await ui.screenshot(sid, "velmor-failed-turn");
  await wd("POST", `/session/${sid}/element/${await ui.shown(sid, "#composer")}/clear`, {});
}

async function narrowWindow(sid, ui) {
  const before = await wd("GET", `/session/${sid}/window/rect`);
  await wd("POST", `/session/${sid}/window/rect`, { width: 900, height: 600 });
  if (!(await ui.sync(sid, "return !!document.querySelector('.sidebar');"))) await ui.click(sid, "#sidebar-toggle");
  await until("the narrow layout", async () => (await ui.sync(sid, "return window.innerWidth;")) <= 900);
  const field = await rectOf(sid, ui, "#composer");
  const send = await rectOf(sid, ui, "#send");
  check(field.width >= 250 && onScreen(send), "at 900×600 with the side panel open the composer keeps a usable width",
    JSON.stringify({ field, send }));
  await ui.screenshot(sid, "velmor-narrow");
  await wd("POST", `/session/${sid}/window/rect`, { width: before.width, height: before.height });
}

// A page that takes longer than this to run a one-line script is frozen.
const kFrozen = 10000;

// Under heavy load WebKit's driver now and then fails to read back a script's
// result ("Could not parse script result") though the page answered; the
// probes below only read the page, so they are asked again.
async function probe(sid, ui, script) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await ui.sync(sid, script);
    } catch (error) {
      if (attempt >= 3 || !String(error).includes("Could not parse script result")) throw error;
    }
  }
}

async function hugeAnswer(sid, ui) {
  await newChat(sid, ui);
  await ask(sid, ui, "[5mb] Una respuesta enorme");
  await ui.shown(sid, ".message.streaming", 30000);
  // While it streams the page keeps answering a WebDriver command (a script
  // run in the page) and the bridge keeps answering commands. The bound only
  // tells a frozen page (minutes) from a busy one on a loaded machine; speed
  // itself is not this test's business.
  const rounds = [];
  while (rounds.length < 40 && (await probe(sid, ui, "return !!document.querySelector('.message.streaming');"))) {
    const t0 = Date.now();
    await probe(sid, ui, "return document.querySelectorAll('.message').length;");
    const t1 = Date.now();
    const answer = await callCommand(sid, "get_log_file_path", {});
    // A round that saw the answer end measured its completion, not the stream.
    const streaming = await probe(sid, ui, "return !!document.querySelector('.message.streaming');");
    if (streaming) rounds.push({ page: t1 - t0, bridge: Date.now() - t1, ok: answer.ok });
    await new Promise((r) => setTimeout(r, 100));
  }
  const slowest = rounds.reduce((m, r) => Math.max(m, r.page), 0);
  check(rounds.length >= 3 && rounds.every((r) => r.ok) && slowest < kFrozen,
    "while a 5 MB answer streams the page keeps answering", JSON.stringify(rounds));
  await answered(sid, ui, "FIN-5MB", 120000);
  // The answer is in the thread as pieces of 16,000 characters (4,947,555
  // characters: the fake server's 5 MB of UTF-8), put into the page as they
  // come into view.
  const pieces = await ui.sync(sid, "return document.querySelectorAll('.message.assistant[data-status=\"done\"] " +
    ".plain-chunk').length;");
  const thread = await ui.sync(sid, "return document.querySelector('.thread-list li.active') ? 1 : 0;");
  const threads = await callCommand(sid, "get_chat_threads", {});
  const current = threads.ok ? threads.value.find((t) => t.title.startsWith("[5mb]")) : null;
  const stored = current ? await callCommand(sid, "get_thread_messages", { threadId: current.id }) : null;
  const length = stored?.ok ? stored.value.at(-1).content.length : -1;
  check(thread === 1 && pieces === Math.ceil(4_947_555 / 16_000) && length === 4_947_555,
    "the whole 5 MB answer is stored and in the thread", JSON.stringify({ pieces, length }));
  const t0 = Date.now();
  await ui.sync(sid, "return 1;");
  check(Date.now() - t0 < kFrozen, "the page still answers after it");
  const end = await endOfView(sid, ui);
  check(end.gap < 40, "the view is at the end of the 5 MB answer", JSON.stringify(end));
  await ui.screenshot(sid, "velmor-5mb");
}
