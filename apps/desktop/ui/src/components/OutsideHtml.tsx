import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { sanitizeOutsideHtml } from "../lib/sanitize";
import { openInBrowser } from "../lib/opener";
import { isTechnicalError, userErrorText } from "../lib/errors";
import { logger } from "../lib/logger";

// HTML from mail, Teams, OneNote or the calendar: sanitised, and its links go
// to the system browser; the window never follows them.
export function OutsideHtml({ html, className }: { html: string; className?: string }) {
  const clean = useMemo(() => sanitizeOutsideHtml(html), [html]);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const link = (e.target as Element | null)?.closest?.("a");
    if (!link) return;
    e.preventDefault();
    e.stopPropagation();
    const href = link.getAttribute("href") ?? "";
    if (/^(https?:|mailto:)/i.test(href)) void openInBrowser(href);
  };
  return <div className={`outside-html ${className ?? ""}`} onClick={onClick} dangerouslySetInnerHTML={{ __html: clean }} />;
}

// A value that settles 300 ms after its last change (search boxes).
export const SEARCH_DELAY_MS = 300;

export function useSettled<T>(value: T, delay = SEARCH_DELAY_MS): T {
  const [settled, setSettled] = useState(value);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const t = setTimeout(() => setSettled(value), delay);
    return () => clearTimeout(t);
  }, [value, delay]);
  return settled;
}

export function ViewError({ error }: { error: string | null }) {
  // The detail goes to the log once; the view says it in a sentence.
  useEffect(() => {
    if (error && isTechnicalError(error)) logger.warn("ui", "Error shown to the user", error);
  }, [error]);
  if (!error) return null;
  return (
    <div className="view-error" role="alert">
      {userErrorText(error)}
    </div>
  );
}
