// Layout checks the window runs share: where elements sit on screen, and
// runs of a step at another window width.

import { until, wd } from "./harness.mjs";

// The page rectangles of each selector's first shown match (null when none).
export function rects(sid, sync, selectors) {
  return sync(sid, `return arguments[0].map((css) => {
    const e = [...document.querySelectorAll(css)].find((x) => x.getClientRects().length > 0);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height,
      scrollWidth: e.scrollWidth, clientWidth: e.clientWidth };
  });`, [selectors]);
}

export const overlap = (a, b) =>
  !!a && !!b && a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

export const inside = (inner, outer) =>
  !!inner && !!outer && inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
  inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

// Runs `body` with the window `width` wide (and `height` high), then puts it back.
export async function atWidth(sid, sync, width, body, height = null) {
  const before = await wd("GET", `/session/${sid}/window/rect`);
  await wd("POST", `/session/${sid}/window/rect`, { width, height: height ?? before.height });
  await until(`the window ${width} px wide`, async () => (await sync(sid, "return window.innerWidth;")) <= width);
  try {
    return await body();
  } finally {
    await wd("POST", `/session/${sid}/window/rect`, { width: before.width, height: before.height });
    await until("the window back", async () => (await sync(sid, "return window.innerWidth;")) > width, 10000).catch(() => {});
  }
}

export async function pressKey(sid, key) {
  await wd("POST", `/session/${sid}/actions`, { actions: [{ type: "key", id: "k", actions: [
    { type: "keyDown", value: key }, { type: "keyUp", value: key }] }] });
}

export const ESCAPE = "\uE00C";
