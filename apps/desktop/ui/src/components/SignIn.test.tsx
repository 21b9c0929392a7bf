// @vitest-environment jsdom
import { afterEach, beforeEach, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { resetBridge } from "../test/bridge";
import { closeTopLayer } from "../lib/layers";
import { useAuth } from "../stores/auth";
import { SignIn } from "./SignIn";

beforeEach(() => {
  resetBridge();
});

afterEach(async () => {
  useAuth.setState({ waiting: false, keyringPrompt: false });
});

it.each([
  ["the wait for the browser", { waiting: true, keyringPrompt: false }, "#signin-waiting", "cancelSignIn"],
  ["the wait for the keyring", { waiting: true, keyringPrompt: true }, "#signin-keyring", "cancelKeyringPrompt"],
] as const)("Escape cancels %s, whose dialog holds the focus and is named", async (_, state, dialog, cancel) => {
  const cancelled = vi.fn();
  useAuth.setState({ ...state, [cancel]: cancelled });
  await render(<SignIn />);
  const layer = host.querySelector<HTMLElement>(dialog)!;
  expect(layer.contains(document.activeElement)).toBe(true);
  expect(document.getElementById(layer.getAttribute("aria-labelledby")!)?.tagName).toBe("H2");
  act(() => {
    expect(closeTopLayer()).toBe(true);
  });
  expect(cancelled).toHaveBeenCalledTimes(1);
});
