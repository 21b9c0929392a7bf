import { describe, expect, it } from "vitest";
import { formatElapsed, keyArgument, toolLabel } from "./tools";

describe("tool steps", () => {
  it.each([
    ["shell_exec", { command: "ls -la" }, "ls -la"],
    ["search_files", { query: "x".repeat(45) }, `${"x".repeat(40)}...`],
    ["read_file", { path: "/home/ana/Documentos/tesis.docx" }, "tesis.docx"],
    ["docx_edit", { file_path: "C:\\Users\\ana\\informe.docx" }, "informe.docx"],
    ["scrape_url", { url: "https://es.wikipedia.org/wiki/X" }, "es.wikipedia.org"],
    ["sync_integration", { integration: "outlook" }, "outlook"],
    ["get_email_thread", { email_id: "m-1" }, "m-1"],
    ["delegate_researcher", { prompt: "Investiga" }, "Investiga"],
    ["generate_image", { prompt: "un gato" }, null],
    ["search_files", {}, null],
  ])("%s shows %j as %j", (name, args, shown) => {
    expect(keyArgument(name, JSON.stringify(args))).toBe(shown);
  });

  it("labels unknown tools generically", () => {
    expect(toolLabel("search_emails")).toBe("Buscando correos");
    expect(toolLabel("ext_server_tool")).toBe("Ejecutando herramienta");
  });

  it.each([
    [850, "850ms"],
    [1234, "1.2s"],
  ])("elapsed %d is %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});
