// The anchor of the view benchmarks: the bare WebKitGTK view making the same
// navigation as the program's window, inside a page that is already running.
// The page starts on a stand-in chat view; the bench opens the view (a key or
// a click on its entry) and times it to `count` matches of `css` painted, in
// the same way as the program's side, once to warm and once measured, then
// back to the chat each time.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

// `views`: { name: { key?, entry?, html: a JS expression of the view's markup } }.
// `measure`: the name of the view the page's bench function opens.
export function navigationPage(path, { style, data, views, measure }) {
  const entries = Object.entries(views).filter(([, v]) => v.entry)
    .map(([name, v]) => `<button id="${v.entry}" data-entry="${name}">${name}</button>`).join("");
  const keys = Object.fromEntries(Object.entries(views).filter(([, v]) => v.key).map(([name, v]) => [v.key, name]));
  const renders = Object.entries(views).map(([name, v]) => `${JSON.stringify(name)}: () => ${v.html}`).join(",\n");
  const { css, count } = views[measure];
  const open = views[measure].key
    ? `window.dispatchEvent(new KeyboardEvent("keydown", { key: ${JSON.stringify(views[measure].key)}, ctrlKey: true, bubbles: true }))`
    : `document.getElementById(${JSON.stringify(views[measure].entry)}).click()`;
  const page = `<!doctype html><html><head><style>body{font-family:sans-serif;margin:0;display:flex}` +
    `nav{display:flex;flex-direction:column;width:12rem}#main{flex:1}${style}</style></head><body>` +
    `<nav>${entries}</nav><main id="main"></main><script>
const DATA = ${JSON.stringify(data)};
const CHAT = '<section data-view="chat"><p>Hola</p><textarea placeholder="Escribe un mensaje"></textarea></section>';
const KEYS = ${JSON.stringify({ 1: "chat", ...keys })};
const VIEWS = { chat: () => CHAT, ${renders} };
const main = document.getElementById("main");
const show = (name) => { main.innerHTML = VIEWS[name](); };
window.addEventListener("keydown", (e) => { if (e.ctrlKey && KEYS[e.key]) show(KEYS[e.key]); });
for (const b of document.querySelectorAll("[data-entry]")) b.addEventListener("click", () => show(b.dataset.entry));
show("chat");
const frame = () => new Promise((d) => requestAnimationFrame(d));
async function openOnce() {
  show("chat");
  await frame(); await frame();
  return new Promise((done) => {
    const t0 = performance.now();
    ${open};
    const wait = () => {
      if (document.querySelectorAll(${JSON.stringify(css)}).length >= ${count})
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
      else requestAnimationFrame(wait);
    };
    wait();
  });
}
window.velmorBench = async () => { await openOnce(); return openOnce(); };
</script></body></html>`;
  writeFileSync(path, page);
  return path;
}

// One bare window on `page`: its milliseconds for the measured opening.
export async function bareNavigation(bare, page) {
  const child = spawn(bare, [page], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const ms = await new Promise((resolve, reject) => {
    child.on("exit", (code) => reject(new Error(`bare webview ended (${code}) before its figure`)));
    lines.on("line", (line) => {
      const m = /^velmor-bench-painted ([\d.]+)/.exec(line);
      if (m) resolve(Number(m[1]));
    });
  });
  child.kill();
  return ms;
}
