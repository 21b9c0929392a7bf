// The chat's searches, generated images, file links, dropped files and
// spoken answers in the real window, with their pictures
// (velmor-search-steps.png, velmor-media.png, velmor-file-link.png,
// velmor-drop.png).

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, until } from "./harness.mjs";

async function answerDone(sid, ui, mark) {
  try {
    return await until(`the answer with ${mark}`, () => ui.sync(sid, `
      const done = [...document.querySelectorAll('.message.assistant[data-status="done"]')].pop();
      return !document.querySelector('.message.assistant.streaming') && done && done.textContent.includes(${JSON.stringify(mark)});`), 60000);
  } catch (error) {
    await ui.screenshot(sid, "velmor-chat-media-failed").catch(() => {});
    const seen = await ui.sync(sid, `return { last: [...document.querySelectorAll('.message')].slice(-3).map((m) => m.dataset.role + ':' + m.dataset.status + ':' + m.textContent.slice(0, 300)),
      toasts: [...document.querySelectorAll('.toast')].map((t) => t.textContent) };`).catch(() => null);
    console.log("the thread when the answer did not come:", JSON.stringify(seen));
    throw error;
  }
}

export async function chatMedia(sid, ui, { env, dialogFile, browser, services, callCommand }) {
  const notes = join(env.HOME, "Documentos", "velmor-e2e", "apuntes.txt");
  mkdirSync(join(env.HOME, "Documentos", "velmor-e2e"), { recursive: true });
  writeFileSync(notes, "Apuntes de fotosíntesis\n");

  // A conversation of its own: the thread before holds a 5 MB answer.
  if (!(await ui.sync(sid, "return !!document.querySelector('#new-chat');"))) await ui.click(sid, "#sidebar-toggle");
  await ui.click(sid, "#new-chat");
  await until("an empty chat", () => ui.sync(sid, "return !!document.querySelector('.greeting');"));

  // Attached through the dialog: the file is now one the user picked.
  writeFileSync(dialogFile, `${notes}\n`);
  await ui.click(sid, "#attach");
  await until("the attached file", () => ui.sync(sid,
    "return [...document.querySelectorAll('.composer-wrap .chip')].some((c) => c.textContent.includes('apuntes.txt'));"));

  await ui.type(sid, "#composer", "[imagen] Dibuja un sol y dime dónde están mis apuntes");
  await ui.type(sid, "#composer", "\uE007");
  await answerDone(sid, ui, "Aquí tienes la imagen.");

  const group = await ui.sync(sid, "return document.querySelector('.message.assistant .search-group')?.textContent ?? null;");
  check(group !== null && group.includes("Archivos locales") && /archivos? encontrados?|candidatos encontrados/.test(group),
    "the file search shows as a search group with its steps", String(group));
  await ui.screenshot(sid, "velmor-search-steps");

  const image = await until("the generated image", () => ui.sync(sid, `
    const m = document.querySelector('.message.assistant .media[data-media="image"]');
    return m && m.dataset.state !== 'resolving' && m.dataset.state !== 'loading' ? [m.dataset.state, m.querySelector('img')?.getAttribute('src') ?? null] : null;`), 20000);
  check(image[0] === "shown" && image[1].startsWith("/local-file/"), "the generated image loads through the local-file route",
    JSON.stringify(image));
  await ui.screenshot(sid, "velmor-media");

  // Its saved copy, through the save dialog.
  const source = decodeURIComponent(image[1].slice("/local-file/".length));
  const copy = join(env.HOME, "copia.png");
  writeFileSync(dialogFile, `${copy}\n`);
  await ui.sync(sid, "document.querySelector('.message.assistant .media-menu > button').click(); return true;");
  await ui.sync(sid, `[...document.querySelectorAll('.media-menu .menu button')].find((b) => b.textContent === 'Guardar como...').click(); return true;`);
  await until("the saved copy", () => existsSync(copy), 15000);
  check(Buffer.compare(readFileSync(copy), readFileSync(source)) === 0, "the saved copy has the image's bytes", copy);

  // The route refuses what is not an image of the user's folders.
  const refused = await ui.sync(sid, `return fetch('/local-file/' + encodeURIComponent('/etc/passwd')).then((r) => r.status, (e) => 'error ' + e);`);
  check(refused === 403, "the local-file route refuses /etc/passwd", String(refused));

  // The file link opens the file (the desktop's opener only notes it).
  const link = await ui.sync(sid, "const l = document.querySelector('.message.assistant .file-link'); return l && [l.textContent, l.title];");
  check(link && link[0] === "apuntes.txt" && link[1] === "~/Documentos/velmor-e2e/apuntes.txt",
    "a path in the answer shows as a file link with its name", JSON.stringify(link));
  writeFileSync(browser.hold, "");
  const before = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n").length : 0;
  await ui.click(sid, ".message.assistant .file-link");
  const opened = await until("the file at the opener", () => {
    const lines = existsSync(browser.held) ? readFileSync(browser.held, "utf8").trim().split("\n") : [];
    return lines.length > before ? lines[lines.length - 1] : null;
  }, 10000).catch(() => null);
  check(opened !== null && opened.endsWith("apuntes.txt"), "clicking the file link opens the file", String(opened));
  await ui.screenshot(sid, "velmor-file-link");

  // Files dragged over the window: the overlay, then the shell's event attaches them.
  await ui.sync(sid, `const dt = new DataTransfer(); dt.items.add(new File(['x'], 'apuntes.txt'));
    window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true })); return true;`);
  const overlay = await until("the drop overlay", () => ui.sync(sid, "return document.getElementById('drop-overlay')?.textContent ?? null;"));
  check(overlay.includes("Suelta archivos aquí") && overlay.includes("Cualquier archivo (máx. 5)"), "dragging files shows the drop overlay", overlay);
  await ui.screenshot(sid, "velmor-drop");
  await ui.sync(sid, `window.dispatchEvent(new DragEvent('drop', { bubbles: true }));
    window.__VELMOR_EVENT__('files-dropped', { paths: [${JSON.stringify(notes)}] }); return true;`);
  await until("the dropped file attached", () => ui.sync(sid,
    "return !document.getElementById('drop-overlay') && [...document.querySelectorAll('.composer-wrap .chip')].some((c) => c.textContent.includes('apuntes.txt'));"));
  check(true, "a dropped file is attached to the composer");
  await ui.sync(sid, "document.querySelector('.composer-wrap .chip [aria-label=\"Quitar\"]').click(); return true;");

  // Reading the answer aloud, with voice on and a speech key.
  const config = await callCommand(sid, "get_config", {});
  const next = { ...config.value, voice: { ...config.value.voice, enabled: true, speech_key: "clave-de-prueba", speech_region: "eastus" } };
  delete next.config_notices;
  const saved = await callCommand(sid, "update_config", { config: next });
  check(saved.ok, "voice is switched on with a speech key", JSON.stringify(saved).slice(0, 200));
  // The page reads the configuration at start: load it again and reopen the thread.
  await ui.sync(sid, "location.reload(); return true;");
  await until("the page back", () => ui.sync(sid, "return document.querySelector('.app')?.dataset.phase === 'app';"), 30000);
  if (!(await ui.sync(sid, "return !!document.querySelector('.thread-list');"))) await ui.click(sid, "#sidebar-toggle");
  await ui.sync(sid, `[...document.querySelectorAll('.thread-list li .thread')].find((b) => b.textContent.includes('[imagen]'))?.click(); return true;`);
  await until("the answer's play button", () => ui.sync(sid, "return !!document.querySelector('.message.assistant .speak');"), 20000);
  await ui.sync(sid, "[...document.querySelectorAll('.message.assistant .speak')].pop().click(); return true;");
  const spoken = await until("the text at the speech service", async () => {
    const r = await fetch(`${services.speech.replace(/\/+$/, "")}/last`);
    const body = await r.text();
    return body.includes("Aquí tienes la imagen") ? body : null;
  }, 20000).catch(async () => {
    console.log("toasts:", JSON.stringify(await ui.sync(sid, "return [...document.querySelectorAll('.toast')].map((t) => t.textContent);")));
    return null;
  });
  check(spoken !== null && spoken.includes("Tus apuntes están en ~/Documentos/velmor-e2e/apuntes.txt") && !spoken.includes("`"),
    "play sends the answer's cleaned text to the speech service", String(spoken).slice(0, 400));
}
