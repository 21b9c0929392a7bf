// Keyboard-only steps in the real window: Tab reaches a control, Enter or
// Space works it, a dialog holds the focus while Tab goes round it and gives
// it back to its opener on Escape.

import { check, until, wd } from "./harness.mjs";

export const KEY = { TAB: "\uE004", ENTER: "\uE007", SPACE: "\uE00D", ESCAPE: "\uE00C", SHIFT: "\uE008", CONTROL: "\uE009" };

export async function press(sid, key, modifier = null) {
  const actions = [];
  if (modifier) actions.push({ type: "keyDown", value: modifier });
  actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
  if (modifier) actions.push({ type: "keyUp", value: modifier });
  await wd("POST", `/session/${sid}/actions`, { actions: [{ type: "key", id: "k", actions }] });
  await wd("DELETE", `/session/${sid}/actions`).catch(() => {});
}

const FOCUSED = `const a = document.activeElement;
  return a && a !== document.body ? { tag: a.tagName, id: a.id, text: (a.getAttribute('aria-label') || a.textContent || '').trim().slice(0, 60),
    matches: a.matches(arguments[0]), inside: arguments[1] ? !!a.closest(arguments[1]) : null } : null;`;

export const focused = (sid, sync, css = "*", within = null) => sync(sid, FOCUSED, [css, within]);

// Presses Tab until the focus is on `css`; answers whether it got there.
export async function tabTo(sid, sync, css, limit = 80) {
  for (let i = 0; i < limit; i++) {
    if ((await focused(sid, sync, css))?.matches) return true;
    await press(sid, KEY.TAB);
  }
  return (await focused(sid, sync, css))?.matches === true;
}

// Tab `rounds` times in the layer `layer`: the focus never leaves it.
export async function staysInside(sid, sync, layer, rounds) {
  const left = [];
  for (let i = 0; i < rounds; i++) {
    await press(sid, KEY.TAB, i % 5 === 4 ? KEY.SHIFT : null);
    const at = await focused(sid, sync, "*", layer);
    if (!at?.inside) left.push(at);
  }
  return left;
}

// Opens `opener` (focused by Tab) with `key`, checks the layer `layer` takes
// and keeps the focus, runs `inside`, closes it with Escape and checks the
// focus is back on the opener.
export async function dialogRound(sid, sync, { what, opener, key = KEY.ENTER, modifier = null, layer, rounds = 30, inside = null }) {
  check(await tabTo(sid, sync, opener), `the keyboard reaches ${what}'s opener`, opener);
  const before = await focused(sid, sync);
  await press(sid, key, modifier);
  const took = await until(`${layer} with the focus`, async () => (await focused(sid, sync, "*", layer))?.inside, 10000)
    .catch(() => false);
  check(took === true, `${what} takes the focus when it opens`, JSON.stringify(await focused(sid, sync)));
  if (inside) await inside();
  const left = await staysInside(sid, sync, layer, rounds);
  check(left.length === 0, `Tab and Shift+Tab stay inside ${what}`, JSON.stringify(left.slice(0, 3)));
  await press(sid, KEY.ESCAPE);
  await until(`${layer} closed`, async () => !(await sync(sid, "return !!document.querySelector(arguments[0]);", [layer])), 10000)
    .catch(() => {});
  const after = await focused(sid, sync);
  check(after !== null && before !== null && after.tag === before.tag && after.id === before.id && after.text === before.text,
    `closing ${what} gives the focus back to its opener`, JSON.stringify({ before, after }));
}
