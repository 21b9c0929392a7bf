// @vitest-environment jsdom
import { afterEach, expect, it } from "vitest";
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Row } from "./Row";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
const host = document.body.appendChild(document.createElement("div"));
let show: (on: boolean) => void;

function Rows() {
  const [extra, setExtra] = useState(false);
  show = setExtra;
  return (
    <>
      <Row title="Indexación automática" hint="Vigila las carpetas">
        <input type="checkbox" className="switch" />
        {extra && <select><option>Cada hora</option></select>}
      </Row>
      <Row title="Modelo">
        <select aria-label="Modelo propio"><option>Uno</option></select>
      </Row>
    </>
  );
}

afterEach(async () => {
  await act(async () => root.unmount());
});

it("a row's title names its controls, the hint describes them, and a control's own name stays", async () => {
  await act(async () => {
    root = createRoot(host);
    root.render(<Rows />);
  });
  const box = host.querySelector<HTMLInputElement>("input.switch")!;
  expect(box.labels?.[0]?.textContent).toBe("Indexación automática");
  expect(document.getElementById(box.getAttribute("aria-describedby")!)?.textContent).toBe("Vigila las carpetas");
  // A control that comes later is named too.
  await act(async () => show(true));
  const later = host.querySelector("select:not([aria-label])")!;
  expect(document.getElementById(later.getAttribute("aria-labelledby")!)?.textContent).toBe("Indexación automática");
  const own = host.querySelector("select[aria-label]")!;
  expect(own.hasAttribute("aria-labelledby")).toBe(false);
  expect(own.id).toBe("");
});
