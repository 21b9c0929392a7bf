// @vitest-environment jsdom
import { expect, it } from "vitest";
import { act, useState } from "react";
import { host, render } from "../test/mount";
import { Row } from "./Row";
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

it("a row's title names its controls, the hint describes them, and a control's own name stays", async () => {
  await render(<Rows />);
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
