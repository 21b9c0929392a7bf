// One host element per test for a React tree: `render` mounts into it, and
// after the test the tree is unmounted and the host removed. `host` is a live
// binding, so a test file imports it once and always sees the current test's.
import { afterEach, beforeEach } from "vitest";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export let host: HTMLDivElement;
let root: Root | null = null;

export async function render(node: ReactNode): Promise<void> {
  await act(async () => {
    root ??= createRoot(host);
    root.render(node);
  });
}

export async function unmount(): Promise<void> {
  const mounted = root;
  root = null;
  if (mounted) await act(async () => mounted.unmount());
}

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
});

afterEach(async () => {
  await unmount();
  host.remove();
});
