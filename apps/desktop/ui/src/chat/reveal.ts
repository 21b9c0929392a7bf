// The live answer's last text is revealed a few characters at a time so that
// bursts of chunks read smoothly.
import { useEffect, useRef, useState } from "react";

export const REVEAL_STEP = 8;
export const REVEAL_TICK_MS = 16;
// A large backlog is shown within about this many ticks, so a fast or huge
// answer never trails behind what has arrived.
export const REVEAL_CATCH_UP_TICKS = 12;

// Next length to show on one tick: one step, or a share of the backlog when
// that is larger; never more than there is (the text may have been replaced).
export function nextRevealLength(shown: number, target: number): number {
  if (shown >= target) return target;
  const step = Math.max(REVEAL_STEP, Math.ceil((target - shown) / REVEAL_CATCH_UP_TICKS));
  return Math.min(target, shown + step);
}

export function useRevealed(text: string, active: boolean): string {
  const [length, setLength] = useState(active ? 0 : text.length);
  const target = useRef(text.length);
  target.current = text.length;
  useEffect(() => {
    if (!active) {
      setLength(text.length);
      return;
    }
    if (length >= text.length) {
      if (length > text.length) setLength(text.length);
      return;
    }
    const timer = setTimeout(() => setLength((l) => nextRevealLength(l, target.current)), REVEAL_TICK_MS);
    return () => clearTimeout(timer);
  }, [active, length, text.length]);
  return active ? text.slice(0, length) : text;
}
