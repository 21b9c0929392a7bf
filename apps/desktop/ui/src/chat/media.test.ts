import { describe, expect, it } from "vitest";
import { extractMedia, fileNameOf, isFilePath, localFileUrl, localPathOf, saveName, speechText } from "./media";

describe("media in answers", () => {
  it.each([
    [
      "a generated image tag with escaped entities",
      'Listo.\n\n<generated-image path="/home/ana/Velmor/img &amp; co.png" alt="Imagen generada"/>',
      [{ kind: "image", src: "/home/ana/Velmor/img & co.png", alt: "Imagen generada", remote: false }],
    ],
    [
      "a generated video tag",
      '<generated-video path="/tmp/v.webm" alt="Video generado"/>',
      [{ kind: "video", src: "/tmp/v.webm", alt: "Video generado", remote: false }],
    ],
    ["a Markdown image", "![Gráfica](/home/ana/g.png)", [{ kind: "image", src: "/home/ana/g.png", alt: "Gráfica", remote: false }]],
    ["a VIDEO: alt", "![VIDEO: demo](~/v.mp4)", [{ kind: "video", src: "~/v.mp4", alt: "demo", remote: false }]],
    [
      "a remote image stays a link",
      "![x](https://img.example/a.png)",
      [{ kind: "image", src: "https://img.example/a.png", alt: "x", remote: true }],
    ],
    ["an angle-bracket target with spaces", "![a](</home/ana/mi foto.jpg>)", [{ kind: "image", src: "/home/ana/mi foto.jpg", alt: "a", remote: false }]],
    ["a tag still arriving is hidden", 'Hola <generated-image path="/tmp/a', []],
  ])("%s", (_, text, media) => {
    const out = extractMedia(text);
    expect(out.media).toEqual(media);
    expect(out.text).not.toMatch(/generated-|!\[/);
  });

  it("replaces each with a link to its index", () => {
    expect(extractMedia("a ![x](/a.png) b ![y](/b.png)").text).toMatch(/\[media\]\(#media-0\)[\s\S]*\[media\]\(#media-1\)/);
  });

  it.each([
    ["file:///home/ana/mi%20foto.png", "/home/ana/mi foto.png"],
    ["/home/ana/a.png", "/home/ana/a.png"],
  ])("the local path of %s", (src, path) => {
    expect(localPathOf(src)).toBe(path);
  });

  it("percent-encodes the path into the local-file route", () => {
    expect(localFileUrl("/home/ana/a b#?.png")).toBe("/local-file/%2Fhome%2Fana%2Fa%20b%23%3F.png");
  });

  it.each([
    ["image", "/x/out.JPG", "imagen_generada.jpg"],
    ["video", "/x/clip.webm", "video_generado.webm"],
    ["image", "/x/noext", "imagen_generada.png"],
  ] as const)("a %s at %s saves as %s", (kind, path, name) => {
    expect(saveName(kind, path)).toBe(name);
  });
});

describe("file links", () => {
  it.each([
    ["OneDrive:/Docs/plan.docx", true],
    ["~/Documentos/a.txt", true],
    ["/home/ana/a.txt", true],
    ["C:\\Users\\ana\\a.txt", true],
    ["/home/.../a.txt", false],
    ["npm install", false],
    ["OneDrive:plan.docx", false],
    ["C:/Users/a.txt", false],
    ["", false],
  ])("%j is a path: %s", (code, yes) => {
    expect(isFilePath(code)).toBe(yes);
  });

  it.each([
    ["/home/ana/informe.pdf", "informe.pdf"],
    ["C:\\Users\\ana\\nota.txt", "nota.txt"],
    ["OneDrive:/Docs/", "Docs"],
  ])("the name of %s", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});

describe("speech text", () => {
  it.each([
    ["reasoning", "<think>pienso</think>Hola", "Hola"],
    ["code blocks", "Antes\n```js\nx()\n```\nDespués", "Antes\n\nDespués"],
    ["images", "Mira ![foto](/a.png) esto", "Mira esto"],
    ["link targets", "Ver [el informe](https://x.example/r)", "Ver el informe"],
    ["web addresses", "Visita https://x.example/a?b=1 hoy", "Visita hoy"],
    ["tags", 'Listo <generated-image path="/a.png"/> ya', "Listo ya"],
    ["citations of one to three digits", "Dato [1] y [23] y [456] pero [1234]", "Dato y y pero [1234]"],
    ["heading marks", "## Título\nTexto", "Título\nTexto"],
    ["emphasis", "**muy** _bien_ y *así*", "muy bien y así"],
  ])("drops %s", (_, text, spoken) => {
    expect(speechText(text)).toBe(spoken);
  });
});
