import { describe, expect, it } from "vitest";
import {
  citationTooltip,
  citedSources,
  extractTypedCitations,
  linkCitations,
  mathDelimiters,
  openStep,
  sourcesLabel,
} from "./citations";

const sources = [
  { ref_number: 1, name: "a.pdf" },
  { ref_number: 2, name: "b.docx" },
  { ref_number: 7, name: "c.xlsx" },
];

describe("numbered citations", () => {
  it.each([
    ["a known number becomes a chip link", "Dato [1].", "Dato [1](#cite-1)."],
    ["an unknown number is removed", "Dato [9].", "Dato ."],
    ["a Markdown link stays a link", "[1](https://x.org)", "[1](https://x.org)"],
    ["three digits are not a citation", "año [123]", "año [123]"],
    ["several in a row", "[1][2]", "[1](#cite-1)[2](#cite-2)"],
    ["inline code stays code", "usa `a[1]` y [2]", "usa `a[1]` y [2](#cite-2)"],
    ["a longer code span holds a backtick", "``x`[1]`` [1]", "``x`[1]`` [1](#cite-1)"],
    ["a lone backtick is no code", "a ` b [1]", "a ` b [1](#cite-1)"],
    ["a fenced block stays code", "antes [1]\n```py\nv = a[1]\n```\ndespués [2]", "antes [1](#cite-1)\n```py\nv = a[1]\n```\ndespués [2](#cite-2)"],
    ["a tilde fence too", "~~~\n[7]\n~~~\n[7]", "~~~\n[7]\n~~~\n[7](#cite-7)"],
    ["an unclosed fence runs to the end", "[1]\n```\nx[2]", "[1](#cite-1)\n```\nx[2]"],
  ])("%s", (_, text, linked) => {
    expect(linkCitations(text, sources)).toBe(linked);
  });

  it("counts only the markers outside code", () => {
    const text = "ver [1]\n```c\nint v[2]; v[7] = 0;\n```\ny `m[2]`";
    expect(citedSources(text, sources).map((s) => s.ref_number)).toEqual([1]);
  });

  it("lists only the sources the text refers to, in number order", () => {
    expect(citedSources("ver [7] y [1] y [1] y [4]", sources).map((s) => s.name)).toEqual(["a.pdf", "c.xlsx"]);
    expect(citedSources("sin citas", sources)).toEqual([]);
  });

  it.each([
    [1, "1 fuente consultada"],
    [3, "3 fuentes consultadas"],
  ])("%i sources read %j", (n, label) => {
    expect(sourcesLabel(n)).toBe(label);
  });
});

describe("math delimiters", () => {
  it.each([
    ["inline", "sea \\(x^2\\) par", "sea $x^2$ par"],
    ["display", "\\[ a+b \\]", "\n$$\na+b\n$$\n"],
    ["plain brackets stay", "[1] y (a)", "[1] y (a)"],
  ])("%s", (_, text, out) => {
    expect(mathDelimiters(text)).toBe(out);
  });
});

describe("typed citations", () => {
  it.each([
    ["[DOC:42|Informe.pdf] listo", "[Informe.pdf](#tcite-0) listo", { kind: "file", id: "42", label: "Informe.pdf" }],
    ["ver [EVENT:abc]", "ver [abc](#tcite-0)", { kind: "event", id: "abc", label: "abc" }],
    ["[EMAIL:m1|Re: notas]", "[Re: notas](#tcite-0)", { kind: "email", id: "m1" }],
    ["[WEB:https://enciclopedia.example.org/wiki/X]", "[enciclopedia.example.org](#tcite-0)", { kind: "web", label: "enciclopedia.example.org" }],
    ['<cite type="note" id="n7" name="Clase 3"/>', "[Clase 3](#tcite-0)", { kind: "note", id: "n7", label: "Clase 3" }],
    ["[ONEDRIVE:docs/a.docx]", "[docs/a.docx](#tcite-0)", { kind: "file", attrs: { path: "OneDrive:docs/a.docx" } }],
  ])("%s", (text, linked, chip) => {
    const { text: out, chips } = extractTypedCitations(text);
    expect(out).toBe(linked);
    expect(chips[0]).toMatchObject(chip);
  });

  it("hides a tag that is still arriving", () => {
    expect(extractTypedCitations("Hola [WEB:https://es.wiki").text).toBe("Hola ");
    expect(extractTypedCitations("Hola <cite type=").text).toBe("Hola ");
  });

  it("leaves plain brackets alone", () => {
    expect(extractTypedCitations("[nota] y [1]").text).toBe("[nota] y [1]");
  });
});

describe("opening a source", () => {
  it.each([
    ["web", "web", "https://x.org", null, null, { how: "browser", url: "https://x.org" }],
    ["a file by path", "file", "7", "/home/a/t.pdf", null, { how: "file", path: "/home/a/t.pdf" }],
    ["a file known by a number", "file", "7", null, null, { how: "file-by-id", id: 7 }],
    ["a OneDrive file", "file", "abc", "OneDrive:/t.pdf", null, { how: "resolve", citationType: "file", citationId: "abc" }],
    ["a file with another id", "file", "abc", null, null, { how: "resolve", citationType: "file", citationId: "abc" }],
    ["mail with its web path", "email", "m1", "https://outlook.example/m1", null, { how: "browser", url: "https://outlook.example/m1" }],
    ["mail without a path", "email", "m1", null, null, { how: "resolve", citationType: "email", citationId: "m1" }],
    ["a note with a local path", "note", "n1", "/notes/n1.md", null, { how: "resolve", citationType: "note", citationId: "n1" }],
    ["teams", "teams", "t1", null, null, { how: "resolve", citationType: "teams", citationId: "t1" }],
  ] as const)("%s", (_, kind, id, path, url, step) => {
    expect(openStep(kind, id, path, url)).toEqual(step);
  });
});

describe("a source's tooltip", () => {
  it.each([
    [
      "a file with section, page and excerpt",
      { ref_number: 1, name: "t.pdf", path: "/a/t.pdf", citation_type: "file", section_title: "Intro", page_number: 3, excerpt: "La luz", origin: "toolresult" },
      ["t.pdf", "Archivo", "Intro", "p. 3", "La luz", "/a/t.pdf", "Resultado de búsqueda", "Click para abrir"],
    ],
    [
      "an event with its time and place",
      { ref_number: 2, name: "Clase", citation_type: "calendar", start_datetime: "2026-03-02T10:00:00Z", location: "Aula 4", origin: "recall" },
      ["Clase", "Evento", new Date(Date.parse("2026-03-02T10:00:00Z")).toLocaleString("es-MX", { dateStyle: "medium", timeStyle: "short" }), "Aula 4", "Contexto automático", "Click para abrir"],
    ],
    [
      "a first chunk shows its passage, not the extractor's header",
      {
        ref_number: 3,
        name: "presupuesto.xlsx",
        citation_type: "file",
        excerpt: '<!-- Velmor-data: format=markdown-with-pages, method=spreadsheet-excel-v2 -->\n# presupuesto.xlsx\n\n### Página 1\n| Concepto | Monto |\n| Libros | 200 |',
        origin: "toolresult",
      },
      ["presupuesto.xlsx", "Archivo", "Página 1 Concepto · Monto Libros · 200", "Resultado de búsqueda", "Click para abrir"],
    ],
    [
      "a passage shows the text of its Markdown, not its syntax",
      {
        ref_number: 5,
        name: "datos.csv",
        citation_type: "file",
        excerpt: "<!-- Velmor-data: format=markdown-with-pages, method=csv-v2 -->\n# datos.csv\n\n**Tipo:** CSV | **Filas:** 2\n\n---\n\n- *uno* y `dos`",
        origin: "toolresult",
      },
      ["datos.csv", "Archivo", "Tipo: CSV | Filas: 2 uno y dos", "Resultado de búsqueda", "Click para abrir"],
    ],
    [
      "a header alone leaves no passage line",
      { ref_number: 4, name: "foto.png", excerpt: '<!-- Velmor-data: type="image" format="PNG" -->\n# Información de la imagen', origin: "recall" },
      ["foto.png", "Archivo", "Contexto automático", "Click para abrir"],
    ],
  ])("%s", (_, source, lines) => {
    expect(citationTooltip(source).split("\n")).toEqual(lines);
  });
});
