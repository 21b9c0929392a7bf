import { describe, expect, it } from "vitest";
import { markdownAsPlainText } from "./markdown_text";

describe("markdown read as plain text", () => {
  it.each([
    ["a type line", "**Type:** Word Document **Pages:** 1 of 1", "Type: Word Document Pages: 1 of 1"],
    ["a Spanish type line", "**Tipo:** CSV | **Filas:** 12", "Tipo: CSV | Filas: 12"],
    ["headings", "# informe.docx\n\n## Contenido del Documento\n### Página 1", "informe.docx\n\nContenido del Documento\nPágina 1"],
    ["a table", "| Concepto | Monto |\n| --- | --- |\n| Libros | 200 |", "Concepto · Monto\nLibros · 200"],
    ["lists and quotes", "- uno\n* dos\n3. tres\n> cita\n- [x] hecho", "uno\ndos\ntres\ncita\nhecho"],
    ["links, images and code", "Ver [el plan](https://ejemplo.org/plan) y ![logo](a.png) con `npm run`", "Ver el plan y logo con npm run"],
    ["emphasis of every kind", "*una* _dos_ __tres__ ~~cuatro~~", "una dos tres cuatro"],
    ["rules, fences and comments", "<!-- Velmor-data: format=x -->\nantes\n---\n```\ncodigo\n```", "antes\ncodigo"],
    ["what is not syntax stays", "a_b_c 2 * 3 * 4 snake_case_name", "a_b_c 2 * 3 * 4 snake_case_name"],
  ])("%s", (_, markdown, text) => {
    expect(markdownAsPlainText(markdown)).toBe(text);
  });
});
