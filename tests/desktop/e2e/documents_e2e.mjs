// End-to-end run of the document commands in the real program under Xvfb:
// the page previews a workbook-like CSV, a web page and a PDF, reads the PDF
// debug report, asks for a picture's thumbnail inside a configured folder
// (and is refused one outside it), and reads the machine, model and task
// facts the settings show.
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node documents_e2e.mjs <velmor>

import { mkdirSync, writeFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { pdf, png } from "./fixtures.mjs";
import { callCommand, check, environment, runAndExit, scratchDir, startKeyring, startSession, until, wd } from "./harness.mjs";

const [velmor] = process.argv.slice(2);
if (!velmor) {
  console.error("usage: documents_e2e.mjs <velmor binary>");
  process.exit(2);
}

async function run() {
  const env = environment("run");
  await startKeyring(env);
  const docs = join(scratchDir(), "Documentos");
  const elsewhere = join(scratchDir(), "Fuera");
  mkdirSync(docs, { recursive: true });
  mkdirSync(elsewhere, { recursive: true });
  const csv = join(docs, "notas.csv");
  writeFileSync(csv, "Alumno,Nota\nAna,9.5\nLuis,7\n");
  const html = join(docs, "guia.html");
  writeFileSync(html, "<html><head><title>Guía</title></head><body><h1>Horario</h1><p>Lunes a viernes.</p></body></html>");
  const paper = join(docs, "apuntes.pdf");
  writeFileSync(paper, pdf("Hola apuntes"));
  const picture = join(docs, "foto.png");
  writeFileSync(picture, png(64, 32));
  const outside = join(elsewhere, "otra.png");
  writeFileSync(outside, png(8, 8));

  const { sid, stop } = await startSession(env, velmor);
  const call = (name, payload = {}) => callCommand(sid, name, payload);
  try {
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await until("the page's bridge", async () =>
      wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }));

    // The previews read only what the path rule admits: the folder comes first.
    const config = await call("get_config");
    const folders = [{ path: docs, name: "Documentos", is_onedrive: false, index_status: "Pending" }];
    const saved = await call("update_config", { config: { ...config.value, folders } });
    check(saved.ok, "a folder is configured", JSON.stringify(saved).slice(0, 300));
    const sheet = await call("get_document_preview", { file_path: csv });
    check(sheet.ok && sheet.value.format === "CSV" && sheet.value.content.includes("| Alumno | Nota |"),
      "the CSV preview is a table", JSON.stringify(sheet).slice(0, 400));
    const page = await call("get_document_preview", { file_path: html });
    check(page.ok && page.value.content.includes("# Guía") && page.value.content.includes("Horario"),
      "the web page preview is Markdown with its title", JSON.stringify(page).slice(0, 400));
    const doc = await call("get_document_preview", { file_path: paper });
    check(doc.ok && doc.value.format === "PDF" && doc.value.content.includes("Hola apuntes"),
      "the PDF preview holds the page's text", JSON.stringify(doc).slice(0, 400));
    const debug = await call("debug_pdf_extraction", { filePath: paper });
    check(debug.ok && debug.value.method === "pdfium-v2" && debug.value.error === null &&
      debug.value.first_500_chars.includes("Hola apuntes") && debug.value.first_500_chars.includes("**Pages:** 1 of 1"),
      "the PDF debug report reads the page", JSON.stringify(debug).slice(0, 400));
    const missing = await call("debug_pdf_extraction", { filePath: join(docs, "no.pdf") });
    check(missing.ok, "the PDF debug report answers for a missing file too", JSON.stringify(missing).slice(0, 300));

    const before = new Set(readdirSync(tmpdir()));
    const thumb = await call("generate_preview_thumbnail", { filePath: picture, maxSize: 32 });
    check(thumb.ok && typeof thumb.value === "string" && thumb.value.length > 0,
      "a picture in the folder has a thumbnail", JSON.stringify(thumb).slice(0, 200));
    // Other runs share the temporary folder: only the thumbnail layer's own folders count.
    const left = readdirSync(tmpdir()).filter((name) => !before.has(name) && name.startsWith("velmor-thumb-"));
    check(left.length === 0, "the thumbnail leaves nothing in the temporary folder", left.join(", "));
    const refused = await call("generate_preview_thumbnail", { filePath: outside });
    check(!refused.ok, "a picture outside every configured folder is refused", JSON.stringify(refused).slice(0, 200));

    const hardware = await call("get_hardware_capabilities");
    check(hardware.ok && hardware.value.cpu_cores > 0, "the machine's facts", JSON.stringify(hardware).slice(0, 300));
    const models = await call("get_available_models");
    check(models.ok && Array.isArray(models.value) && models.value.length > 0, "the local model catalogue",
      JSON.stringify(models).slice(0, 300));
    const tasks = await call("get_all_tasks");
    check(tasks.ok && Array.isArray(tasks.value), "the task list", JSON.stringify(tasks).slice(0, 200));
  } finally {
    await stop();
  }
}

await runAndExit("documents", run);
