import { describe, expect, it } from "vitest";
import { MAX_PINNED, addAttachments, fileKind, pinItem, pinnedContextText, type AttachedFile, type PinnedItem } from "./attachments";

const MiB = 1024 * 1024;
const file = (name: string, size = 1000): AttachedFile => ({ path: `/tmp/${name}`, name, size, type: fileKind(name) });

describe("attachments", () => {
  it.each([
    ["foto.PNG", "image"],
    ["a.webp", "image"],
    ["informe.pdf", "document"],
    ["sin_extension", "document"],
  ])("%s is an %s", (name, kind) => {
    expect(fileKind(name)).toBe(kind);
  });

  it.each([
    ["a sixth file", [1, 2, 3, 4, 5].map((n) => file(`${n}.pdf`)), [file("6.pdf")], 5, ["Máximo 5 archivos permitidos"]],
    ["more files than places", [file("1.pdf"), file("2.pdf"), file("3.pdf")], [file("4.pdf"), file("5.pdf"), file("6.pdf")], 5, ["Solo se pueden agregar 2 archivo(s) más"]],
    ["a 21 MiB image", [], [file("big.jpg", 21 * MiB)], 0, ["big.jpg excede 20MB"]],
    ["a 21 MiB document", [], [file("big.pdf", 21 * MiB)], 1, []],
    ["a duplicate, silently", [file("a.pdf")], [file("a.pdf"), file("b.pdf"), file("b.pdf")], 2, []],
  ])("%s", (_, current, incoming, count, errors) => {
    const result = addAttachments(current, incoming);
    expect(result.files).toHaveLength(count);
    expect(result.errors).toEqual(errors);
  });
});

describe("pinned context", () => {
  const item = (id: string, type: PinnedItem["type"] = "email"): PinnedItem => ({ id, type, title: id, addedAt: 0 });

  it("keeps at most ten items and no two of the same id and type", () => {
    let items: PinnedItem[] = [];
    for (let i = 0; i < 12; i++) items = pinItem(items, item(String(i)));
    expect(items).toHaveLength(MAX_PINNED);
    const few = pinItem(pinItem([item("x")], item("x")), item("x", "file"));
    expect(few.map((p) => `${p.type}:${p.id}`)).toEqual(["email:x", "file:x"]);
  });

  it("joins the items without a local file into one text", () => {
    const text = pinnedContextText([
      { id: "1", item_type: "email", title: "Hola", content: "cuerpo" },
      { id: "2", item_type: "file", title: "f", content: "", local_path: "/tmp/f.pdf" },
      { id: "3", item_type: "calendar", title: "Clase", content: "lunes" },
    ]);
    expect(text).toBe("### EMAIL [ID:1]: Hola\ncuerpo\n\n---\n\n### CALENDAR [ID:3]: Clase\nlunes");
  });
});
