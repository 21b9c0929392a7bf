// What sits over the page: popovers (menus, the bell and progress panels)
// and dialogs. Escape closes the topmost one; opening a popover closes the
// other popovers; signing out closes them all.
import { useEffect, useRef, type RefObject } from "react";
import { create } from "zustand";

export type LayerKind = "popover" | "dialog";

interface Layer {
  id: number;
  kind: LayerKind;
  close: () => void;
}

let stack: Layer[] = [];
let nextId = 0;

// How many layers are open, for what must keep clear of them (the toasts).
export const useLayerCount = create<{ count: number }>(() => ({ count: 0 }));
function changed(): void {
  useLayerCount.setState({ count: stack.length });
}

// Registers an open layer; answers the function that unregisters it.
export function openLayer(kind: LayerKind, close: () => void): () => void {
  if (kind === "popover") {
    const others = stack.filter((l) => l.kind === "popover");
    stack = stack.filter((l) => l.kind !== "popover");
    for (const other of others) other.close();
  }
  const layer = { id: ++nextId, kind, close };
  stack.push(layer);
  changed();
  return () => {
    stack = stack.filter((l) => l.id !== layer.id);
    changed();
  };
}

// Closes the topmost layer; answers whether there was one.
export function closeTopLayer(): boolean {
  const top = stack.pop();
  if (!top) return false;
  changed();
  top.close();
  return true;
}

export function closeAllLayers(): void {
  const all = [...stack].reverse();
  stack = [];
  changed();
  for (const layer of all) layer.close();
}

export function openLayerCount(): number {
  return stack.length;
}

// While `open`: the layer is on the stack, closed by `close`. The latest
// `close` is used, so callers may pass a fresh closure each render.
export function useLayer(open: boolean, kind: LayerKind, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    return openLayer(kind, () => latest.current());
  }, [open, kind]);
}

// A popover: a layer that also closes on a press outside `ref`.
export function usePopover(ref: RefObject<HTMLElement | null>, open: boolean, close: () => void): void {
  useLayer(open, "popover", close);
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (ref.current && target && !ref.current.contains(target)) latest.current();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open, ref]);
}
