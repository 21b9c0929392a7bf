// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { render } from "../test/mount";
import { trapFocus } from "./focus";
let api: { setOuter(open: boolean): void; setInner(open: boolean): void };

// A page with a button behind, a dialog opened from it, and a confirmation
// opened from a button inside the dialog.
function Page() {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  api = { setOuter, setInner };
  return (
    <>
      <button id="behind">Detrás</button>
      <button id="opener" onClick={() => setOuter(true)}>Abrir</button>
      {outer && (
        <div role="dialog" aria-modal="true" id="outer" ref={trapFocus}>
          <h2>Diálogo</h2>
          <button id="first">Uno</button>
          <button id="ask" onClick={() => setInner(true)}>Preguntar</button>
          <button id="last">Tres</button>
        </div>
      )}
      {inner && (
        <div role="alertdialog" aria-modal="true" aria-label="Confirmación" id="inner" ref={trapFocus}>
          <p>¿Seguro?</p>
        </div>
      )}
    </>
  );
}

const el = (id: string) => document.getElementById(id)!;
const active = () => document.activeElement?.id;
const tab = (shiftKey = false) =>
  act(() => {
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true }));
  });

beforeEach(async () => {
  await render(<Page />);
  el("opener").focus();
  await act(async () => el("opener").click());
});

describe("a dialog's focus", () => {
  it("moves in on opening and is named by its heading", () => {
    expect(active()).toBe("first");
    const title = el("outer").querySelector("h2")!;
    expect(el("outer").getAttribute("aria-labelledby")).toBe(title.id);
    expect(document.getElementById("inner")).toBeNull();
  });

  it("goes round its own controls with Tab and Shift+Tab", async () => {
    el("last").focus();
    await tab();
    expect(active()).toBe("first");
    await tab(true);
    expect(active()).toBe("last");
  });

  it("comes back from the page behind", async () => {
    await act(async () => el("behind").focus());
    expect(el("outer").contains(document.activeElement)).toBe(true);
  });

  it("goes back to the opener on closing, and to the dialog's button from a layer over it", async () => {
    el("ask").focus();
    await act(async () => el("ask").click());
    // A layer with nothing to focus holds the focus itself, Tab included.
    expect(active()).toBe("inner");
    await tab();
    expect(active()).toBe("inner");
    await act(async () => api.setInner(false));
    expect(active()).toBe("ask");
    await act(async () => api.setOuter(false));
    expect(active()).toBe("opener");
  });
});
