import { describe, expect, it } from "vitest";
import { compareVersions, loadAllNotes, parseNotes, versionOfPath } from "./release_notes";

const NOTE = `---
title: Nueva versión
description: Algo mejor
date: 2026-05-01
---

Intro sin sección.

## Novedades
- Uno

## Cambios
- Dos: con dos puntos
## Correcciones
- Tres
## Otros
- Cuatro
`;

describe("release notes", () => {
  it("reads the front matter and splits the body at second-level headings", () => {
    const notes = parseNotes("1.2.0", NOTE);
    expect(notes).toMatchObject({ version: "1.2.0", title: "Nueva versión", description: "Algo mejor", date: "2026-05-01" });
    expect(notes.sections.map((s) => [s.heading, s.badge, s.body])).toEqual([
      ["Novedades", "green", "- Uno"],
      ["Cambios", "yellow", "- Dos: con dos puntos"],
      ["Correcciones", "blue", "- Tres"],
      ["Otros", "grey", "- Cuatro"],
    ]);
  });

  it.each([
    ["no front matter", "## Novedades\n- x", { title: "Versión 2.0.0", date: null }],
    ["no date", "---\ntitle: T\ndescription: D\n---\n## Cambios\n- y", { title: "T", description: "D", date: null }],
    ["unclosed block", "---\ntitle: T\n## Novedades\n- z", { title: "Versión 2.0.0" }],
    ["CRLF lines", "---\r\ntitle: T\r\n---\r\n## Novedades\r\n- w", { title: "T" }],
  ])("%s", (_, text, expected) => {
    expect(parseNotes("2.0.0", text)).toMatchObject(expected);
  });

  it.each([
    ["1.10.0", "1.9.0", 1],
    ["1.0.0", "1.0.0", 0],
    ["1.0", "1.0.1", -1],
    ["2.0.0", "10.0.0", -1],
  ])("%s against %s", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });

  it("lists the versions newest first by number, not by text", async () => {
    const loaders = {
      "../changelogs/v1.9.0.md": async () => "## Novedades\n- a",
      "../changelogs/v1.10.0.md": async () => "## Novedades\n- b",
      "../changelogs/v1.0.0.md": async () => "## Novedades\n- c",
      "../changelogs/README.md": async () => "no version",
    };
    expect((await loadAllNotes(loaders)).map((n) => n.version)).toEqual(["1.10.0", "1.9.0", "1.0.0"]);
    expect(versionOfPath("../changelogs/v1.1.0.md")).toBe("1.1.0");
  });

  it("ships the notes of both versions, newest first", async () => {
    const notes = await loadAllNotes();
    expect(notes.map((n) => n.version)).toEqual(["1.1.0", "1.0.0"]);
    expect(notes.every((n) => n.title && n.sections.length > 0)).toBe(true);
  });
});
